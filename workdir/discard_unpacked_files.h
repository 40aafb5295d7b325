// The end of an install run: its own two unpacked files and its work
// directory go. Silent; a failure only leaves its entry in place, and the
// directory with it.
#pragma once

#include <windows.h>

#include "text/bounded_string.h"

// Deletes the two unpacked files, then the work directory if that left it
// empty, and ends work_dir_hold (MakeWorkDirectory's hold; null afterwards).
// Both go through handles opened from the hold, never by path. Anything else
// in the directory keeps it; an empty path is a no-op, and without a hold
// nothing is deleted.
void DiscardUnpackedFiles(HANDLE& work_dir_hold, const PathBuffer& archive_path, const PathBuffer& setup_path);
