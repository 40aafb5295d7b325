// The temporary directory in which runs make their work directories and
// remove those that earlier runs left. Where the system has GetTempPath2W,
// that gives it: for SYSTEM (the update client's system-level runs) a
// directory that only SYSTEM and Administrators can write to, for everyone
// else what GetTempPathW gives. Elsewhere GetTempPathW gives it, for SYSTEM
// a directory that every user can write to.
#pragma once

#include <windows.h>

#include "text/bounded_string.h"

// True when the directory fits; directory then holds it with its trailing
// backslash.
bool TemporaryDirectory(PathBuffer& directory);

// As TemporaryDirectory, with GetTempPath2W looked up in the module given
// instead of KERNEL32.
bool TemporaryDirectoryFrom(HMODULE kernel, PathBuffer& directory);
