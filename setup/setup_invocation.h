// Running a setup program: the install command line, the passing on of the
// bootstrapper's own arguments, and starting a child process that is waited
// for without a time limit.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "options/launch_options.h"
#include "text/bounded_string.h"

// Runs setup_path on archive_path with the bootstrapper's own arguments and
// stores the setup program's exit code. False when the command line did not
// fit, or the program was not started, waited for, or its exit code read;
// nothing is started with a command line short of any argument.
// *setup_hold (if given and not null) is closed once CreateProcessW has
// returned, as StartChildAndWait does.
bool RunInstallCommand(const LaunchOptions& options, const WideChar* archive_path, const WideChar* setup_path,
                       uint32_t& exit_code, HANDLE* setup_hold = nullptr);

// Ends command with the arguments with which the bootstrapper was started,
// exactly as the process received them. False when they do not all fit (a
// command buffer holds the longest command line a child process can be
// given), or when the bootstrapper's own file name, which tells where they
// begin, cannot be read; command then reads as it did before.
bool AppendBootstrapperArguments(const LaunchOptions& options, CommandBuffer& command);

// The same, for an executable whose file name (no directory) is given.
bool AppendArgumentsBehindProgram(const LaunchOptions& options, const WideChar* file_name, CommandBuffer& command);

// Starts command_line (writable; the platform may change it) without a window
// and without inherited handles, waits for its end, and reads its exit code
// when exit_code is not null. *held_file (if given and not null: a handle
// that keeps the program's file from being rewritten or renamed) is closed
// as soon as CreateProcessW has returned, and made null.
bool StartChildAndWait(const WideChar* application, WideChar* command_line, uint32_t* exit_code,
                       HANDLE* held_file = nullptr);
