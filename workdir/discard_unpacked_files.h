// The end of an install run: its own two unpacked files and its work
// directory go. Silent; a failure only leaves its entry in place, and the
// directory with it.
#pragma once

#include <windows.h>

#include "text/bounded_string.h"

// Deletes the two unpacked files, then the work directory if that left it
// empty, and ends work_dir_hold (MakeWorkDirectory's hold; null afterwards).
// Both go through handles opened from the hold, never by path: each file by
// the id the held directory's listing gives it, or, where that id is of no
// use (0 or all ones: none the file system can give, or one that does not
// fit 64 bits, as on ReFS) or its open is refused (SMB shares), by its name
// relative to the hold, and then only a file, never a link. Anything else in
// the directory keeps it; an empty path is a no-op, and without a hold
// nothing is deleted.
void DiscardUnpackedFiles(HANDLE& work_dir_hold, const PathBuffer& archive_path, const PathBuffer& setup_path);

// The opens the discard makes for deletion; tests give the refusals of file
// systems that cannot be had here.
struct DiscardCalls {
  // OpenFileById from the hold, for deletion, the object itself (a link as a
  // link); INVALID_HANDLE_VALUE when refused.
  HANDLE (*open_by_id)(HANDLE hold, const LARGE_INTEGER& file_id);
  // The file of that name relative to the hold (files/relative_open.h), for
  // deletion and to read its attributes, the object itself.
  HANDLE (*open_by_name)(HANDLE hold, const WideChar* name);
};

extern const DiscardCalls PLATFORM_DISCARD;

// False for the ids that name no file: 0 (none given) and all ones
// (FILE_INVALID_FILE_ID, which a file system lists where the real id does
// not fit 64 bits).
bool IsUsableFileId(const LARGE_INTEGER& file_id);

// DiscardUnpackedFiles through the calls given.
void DiscardUnpackedFilesWith(const DiscardCalls& calls, HANDLE& work_dir_hold, const PathBuffer& archive_path,
                              const PathBuffer& setup_path);
