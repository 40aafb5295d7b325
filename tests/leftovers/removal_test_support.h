// What the leftover removal's tests share: the walk started on a directory
// found by name, as the search of the temporary directory starts it on a
// leftover, but on any directory a test names.
#pragma once

#include "leftovers/removal_walk.h"
#include "text/bounded_string.h"

namespace test_support {

// RemoveEntryWith for the directory that path names (no trailing
// backslash), with no listing and no parent to compare with.
void RemoveTreeWith(Removal& removal, PathBuffer& path);

// RemoveTreeWith through the platform's calls, with this process's owners
// and the whole budget; nothing is removed when the owners cannot be read.
void RemoveDirectoryTree(PathBuffer& path);

}  // namespace test_support
