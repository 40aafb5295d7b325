// Removing what runs unpack: at the start of every run, the directories that
// earlier runs left in the temporary directory; at the end of an install run,
// its own two files and its work directory. Every removal is silent, and a
// failure only leaves its entry (and the directories above it) in place.
#pragma once

#include <windows.h>

#include "text/bounded_string.h"
#include "workdir/removal_walk.h"

// Name prefixes of leftover directories in the temporary directory, in the
// order they are purged.
extern const WideChar* const LEFTOVER_PREFIXES[2];

// Removes, with their content, the directories in the temporary directory
// (temporary_directory.h) whose names begin with one of LEFTOVER_PREFIXES
// (in any letter case), as removal_walk.h describes; each prefix may look at
// REMOVAL_ENTRY_LIMIT entries.
void RemoveLeftoverWorkDirectories();

// The platform's calls, as the removal makes them.
extern const RemovalCalls PLATFORM_CALLS;

// What a handle's information shows of its object, as the walk compares it.
EntryIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& information);

// As RemoveLeftoverWorkDirectories and PurgePrefixedDirectories, through
// the calls given.
void RemoveLeftoverWorkDirectoriesWith(const RemovalCalls& calls);
void PurgePrefixedDirectoriesWith(const RemovalCalls& calls, const WideChar* directory, const WideChar* prefix);

// Removes the directories in directory (which ends with a backslash) whose
// own names begin with prefix; one whose short name alone begins so is not
// one of them. Files of such names stay. A junction or directory link is
// removed as a link; what it leads to is not entered. A directory that a
// running bootstrapper holds as its work directory is left whole, and so is
// one that anybody else owns (removal_walk.h).
void PurgePrefixedDirectories(const WideChar* directory, const WideChar* prefix);

// True for a directory whose own (long) name begins with prefix, in any
// letter case.
bool IsLeftoverDirectory(const WIN32_FIND_DATAW& record, const WideChar* prefix);

// Removes the directory that path names (no trailing backslash) with all its
// content, depth first, as removal_walk.h describes. A directory whose path
// with "\*.*" does not fit is left whole. Nothing has its attributes
// changed, so a read-only file stays, and with it every directory above it.
// On return path reads as on entry.
void RemoveDirectoryTree(PathBuffer& path);

// True for exactly "." and "..".
bool IsDotEntry(const WideChar* name);

// Deletes the two unpacked files, then the work directory if that left it
// empty, and ends work_dir_hold (MakeWorkDirectory's hold; null afterwards).
// Both go through handles opened from the hold, never by path. Anything else
// in the directory keeps it; an empty path is a no-op, and without a hold
// nothing is deleted.
void DiscardUnpackedFiles(HANDLE& work_dir_hold, const PathBuffer& archive_path, const PathBuffer& setup_path);
