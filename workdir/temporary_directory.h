// The temporary directory in which runs make their work directories and
// remove those that earlier runs left. Where the system has GetTempPath2W,
// that gives it: for SYSTEM (the update client's system-level runs) a
// directory that only SYSTEM and Administrators can write to, for everyone
// else what GetTempPathW gives. Elsewhere GetTempPathW gives it, for SYSTEM
// a directory that every user can write to.
#pragma once

#include <windows.h>

#include "text/bounded_string.h"

// Finds a loaded system library by name, as GetModuleHandleW does.
typedef HMODULE(WINAPI* ModuleLookup)(LPCWSTR name);

// True when the directory fits; directory then holds it with its trailing
// backslash. GetTempPath2W is looked for in the module that lookup gives for
// "kernel32.dll".
bool TemporaryDirectory(PathBuffer& directory, ModuleLookup lookup = GetModuleHandleW);

// As TemporaryDirectory, with GetTempPath2W looked up in the module given
// instead of KERNEL32.
bool TemporaryDirectoryFrom(HMODULE kernel, PathBuffer& directory);
