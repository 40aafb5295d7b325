// Removing what runs unpack: at the start of every run, the directories that
// earlier runs left in the temporary directory; at the end of an install run,
// its own two files and its work directory. Every removal is silent, and a
// failure only leaves its entry (and the directories above it) in place.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"
#include "workdir/removal_walk.h"

// Name prefixes of leftover directories in the temporary directory, in the
// order they are purged.
extern const WideChar* const LEFTOVER_PREFIXES[2];

// The most entries the search of the temporary directory for one prefix
// hands over, whatever their names: far more than the entries within
// leftovers that REMOVAL_ENTRY_LIMIT allows, so that names others choose
// hide a leftover only when there are millions of them, and still the
// search ends.
const uint32_t LEFTOVER_LISTING_LIMIT = 1u << 22;

// Removes, with their content, the directories in the temporary directory
// (temporary_directory.h) whose names begin with one of LEFTOVER_PREFIXES
// (in any letter case), as removal_walk.h describes. For each prefix the
// search of the temporary directory hands over at most
// LEFTOVER_LISTING_LIMIT entries, and the walk looks at most at
// REMOVAL_ENTRY_LIMIT entries within the leftovers it takes: entries of the
// temporary directory, whatever their names, are never charged to that
// budget, so nobody who may only add entries there can use it up.
void RemoveLeftoverWorkDirectories();

// The platform's calls, as the removal makes them.
extern const RemovalCalls PLATFORM_CALLS;

// SetFileInformationByHandle, or a test's stand-in for it.
typedef BOOL(WINAPI* SetInformationFunction)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID record, DWORD bytes);

// FileDispositionInfoEx and its flags, as Windows 10 documents them (the
// headers give them only to programs that need Windows 10): delete; POSIX
// semantics, so the name goes as soon as this handle closes, even while
// others still hold the object open with delete sharing, and its directory
// can go after it; and the read-only attribute ignored.
const FILE_INFO_BY_HANDLE_CLASS DISPOSITION_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
const DWORD DISPOSITION_EX_FLAGS = 0x1 | 0x2 | 0x10;

// Marks the object open on handle for deletion through set: first with
// DISPOSITION_EX_CLASS and DISPOSITION_EX_FLAGS; where the system does not
// know that class or a flag (before Windows 10 1709 and 1809) or the file
// system does not take it (ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED,
// ERROR_INVALID_FUNCTION, ERROR_INVALID_LEVEL), with the plain
// FileDispositionInfo, which refuses a read-only file and leaves an object
// that others hold open listed until they close it. Any other refusal is
// the answer.
bool MarkForDeletionWith(SetInformationFunction set, HANDLE handle);

// What a handle's information shows of its object, as the walk compares it.
EntryIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& information);

// The search of the temporary directory for one prefix's leftovers.
struct LeftoverSearchCalls {
  // FindFirstFileExW(pattern, FindExInfoStandard, record,
  // FindExSearchLimitToDirectories, no filter, additional flags 0).
  HANDLE(WINAPI* find_first)(LPCWSTR pattern, LPWIN32_FIND_DATAW record);
  BOOL(WINAPI* find_next)(HANDLE search, LPWIN32_FIND_DATAW record);
  BOOL(WINAPI* find_close)(HANDLE search);
};

extern const LeftoverSearchCalls PLATFORM_SEARCH;

// As RemoveLeftoverWorkDirectories and PurgePrefixedDirectories, through
// the calls given.
void RemoveLeftoverWorkDirectoriesWith(const RemovalCalls& calls);
void PurgePrefixedDirectoriesWith(const RemovalCalls& calls, const WideChar* directory, const WideChar* prefix,
                                  const LeftoverSearchCalls& search = PLATFORM_SEARCH);

// Removes the directories in directory (which ends with a backslash) whose
// own names begin with prefix; one whose short name alone begins so is not
// one of them. For the prefix "KV_" only directories of a run's exact name
// and rights are taken (RemoveLeftoverWith). Files of such names stay. A junction or directory link is
// removed as a link; what it leads to is not entered. A directory that a
// running bootstrapper holds as its work directory is left whole, and so is
// one that anybody else owns (removal_walk.h).
void PurgePrefixedDirectories(const WideChar* directory, const WideChar* prefix);

// True for exactly the names runs give their work directories: "KV_", five
// of "0123456789ABCDEF" and ".tmp", in these letter cases.
bool IsWorkDirectoryName(const WideChar* name);

// True for a directory whose own (long) name begins with prefix, in any
// letter case.
bool IsLeftoverDirectory(const WIN32_FIND_DATAW& record, const WideChar* prefix);

// Removes the directory that path names (no trailing backslash) with all its
// content, depth first, as removal_walk.h describes. A directory whose path
// with "\*.*" does not fit is left whole. Nothing has its attributes
// changed: a read-only file goes where the system takes the extended
// disposition (MarkForDeletionWith), and elsewhere stays, and with it every
// directory above it.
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
