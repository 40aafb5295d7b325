// The run's private work directory: "KV_", five upper-case hex digits and
// ".tmp", made in the user's temporary directory or, failing that, in the
// directory of the bootstrapper's own executable. Later runs find the ones
// left in the temporary directory by the "KV_" prefix and remove them.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"

// True when a directory was created; work_dir then holds its full path with a
// trailing backslash. On false nothing was created.
bool MakeWorkDirectory(HMODULE module, PathBuffer& work_dir);

// parent names an existing directory and ends with a backslash. True when a
// directory was created; path then holds parent + name + backslash. On false
// nothing was created and path is of no use.
bool CreateUniqueSubdirectory(const WideChar* parent, PathBuffer& path);

// As CreateUniqueSubdirectory, with the name value given instead of drawn
// from the tick count: tries name_value, name_value + 1, ... + 9.
bool CreateUniqueSubdirectoryFrom(const WideChar* parent, uint32_t name_value, PathBuffer& path);

// The first name value for a tick count: t XOR (t >> 12).
uint32_t WorkDirectoryNameValue(uint32_t tick_count);
