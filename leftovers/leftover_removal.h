// The leftover removal: at the start of every run, the directories that
// earlier runs (and others of ours) left in the temporary directory go, with
// their content. Every removal is silent, and a failure only leaves its
// entry (and the directories above it) in place.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "leftovers/removal_walk.h"
#include "text/bounded_string.h"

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

// As RemoveLeftoverWorkDirectories, through the calls given.
void RemoveLeftoverWorkDirectoriesWith(const RemovalCalls& calls);

// Removes, through calls and search, the directories in directory (which
// ends with a backslash) whose own names begin with prefix; one whose short
// name alone begins so is not one of them. For the prefix "KV_" only
// directories of a run's exact name and rights (DACL and label) are taken
// (RemoveLeftoverWith). Files of such names stay. A junction or directory
// link is removed as a link; what it leads to is not entered. A directory
// that a running bootstrapper holds as its work directory is left whole, and
// so is one that anybody else owns (removal_walk.h). Nothing is removed when
// this process's owners cannot be read.
void PurgePrefixedDirectoriesWith(const RemovalCalls& calls, const WideChar* directory, const WideChar* prefix,
                                  const LeftoverSearchCalls& search = PLATFORM_SEARCH);

// True for a directory whose own (long) name begins with prefix, in any
// letter case.
bool IsLeftoverDirectory(const WIN32_FIND_DATAW& record, const WideChar* prefix);
