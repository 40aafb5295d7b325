// How the removal walk lists a directory: through the directory's own
// handle, with the file id of each entry; where the file system refuses that
// (old network servers, some third-party file systems), by name through
// FindFirstFileW below the directory's path, without file ids.
#pragma once

#include <windows.h>

#include "leftovers/removal_walk.h"

// The platform calls a listing makes.
struct ListingCalls {
  BOOL(WINAPI* read_records)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID buffer, DWORD bytes);
  HANDLE(WINAPI* find_first)(LPCWSTR pattern, LPWIN32_FIND_DATAW record);
  BOOL(WINAPI* find_next)(HANDLE search, LPWIN32_FIND_DATAW record);
  BOOL(WINAPI* find_close)(HANDLE search);
};

// GetFileInformationByHandleEx, FindFirstFileW, FindNextFileW, FindClose.
extern const ListingCalls PLATFORM_LISTING;

// True for the answers of a file system that does not take the listing by
// handle at all (as opposed to one that fails for this directory).
bool IsListingRefused(DWORD error);

// The next entry of the directory open in directory, whose path is path
// (with room for "\*.*"); false at its end or on failure. The first read by
// handle that the file system refuses switches the directory to the listing
// by name.
bool ReadEntryWith(const ListingCalls& calls, const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry);

// Closes the listing by name, if one was started.
void EndListingWith(const ListingCalls& calls, OpenDirectory& directory);
