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
// nothing is started with a command line short of any argument. Given
// *setup_hold (not null), the program runs only when its image is the file
// held, as StartChildAndWait decides, and the hold is closed meanwhile.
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

// Whether the image of process (created suspended) is the file open on
// held: the path the system recorded for the image it mapped
// (QueryFullProcessImageNameW) names the held file's final path (GetFinalPathNameByHandleW), in any letter case, and
// the file that path opens now has the held file's volume and file id. A
// directory of the path renamed away and a mount point put in its place
// between the write and the start lead the image elsewhere: Windows records
// the resolved path, which differs; a system that records the path as given
// (Wine) fails the second test. What remains open there: a retarget undone
// between CreateProcessW and that open.
typedef bool (*ImageCheck)(HANDLE process, HANDLE held);
bool IsImageOfHeldFile(HANDLE process, HANDLE held);

// Starts command_line (writable; the platform may change it) without a window
// and without inherited handles, waits for its end, and reads its exit code
// when exit_code is not null. Given *held_file (not null: a handle that keeps
// the program's file from being rewritten or renamed), the process is created
// suspended and resumed only when is_image says its image is that file;
// otherwise it is ended before it has run a single instruction of its own,
// and the result is false. *held_file is closed once that is decided, and
// made null.
bool StartChildAndWait(WideChar* command_line, uint32_t* exit_code, HANDLE* held_file = nullptr,
                       ImageCheck is_image = IsImageOfHeldFile);
