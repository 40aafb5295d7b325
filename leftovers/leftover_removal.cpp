#include "leftovers/leftover_removal.h"

#include <windows.h>
#include <stddef.h>

#include "access/deletion_mark.h"
#include "access/entry_security.h"
#include "access/private_access.h"
#include "leftovers/removal_listing.h"
#include "leftovers/removal_walk.h"
#include "workdir/temporary_directory.h"
#include "workdir/work_directory.h"

const WideChar* const LEFTOVER_PREFIXES[2] = {WORK_DIRECTORY_PREFIX, L"kolvex_"};

namespace {

HANDLE OpenFile(const WideChar* path, DWORD access, DWORD share, DWORD flags) {
  return CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

// As every entry of the table, a function of this image: an imported
// function's address is known only once the image is loaded, and the image
// runs no initialisers.
HANDLE WINAPI ReopenFile(HANDLE handle, DWORD access, DWORD share, DWORD flags) {
  return ReOpenFile(handle, access, share, flags);
}

bool IdentifyByHandle(HANDLE handle, EntryIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  identity = IdentityFrom(information);
  return true;
}

// A work directory made in directory, held while its rights are read and
// removed again; it is empty, and one that cannot be removed is a leftover
// of ours like any other.
bool SecurityOfMadeDirectory(const WideChar* directory, DWORD* buffer, DWORD bytes, EntrySecurity& security) {
  PathBuffer made;
  HANDLE hold = nullptr;
  if (!CreateUniqueSubdirectory(directory, made, &hold)) return false;
  bool read = false;
  HANDLE inspecting = ReOpenFile(hold, INSPECT_ACCESS, LOOK_SHARE, OPEN_FLAGS);
  if (inspecting != INVALID_HANDLE_VALUE) {
    read = ReadEntrySecurity(inspecting, buffer, bytes, security);
    CloseHandle(inspecting);
  }
  ReleaseWorkDirectory(hold);
  RemoveDirectoryW(made.text);
  return read;
}

bool ReadEntry(const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry) {
  return ReadEntryWith(PLATFORM_LISTING, path, directory, entry);
}

void EndListing(OpenDirectory& directory) { EndListingWith(PLATFORM_LISTING, directory); }

void CloseEntry(HANDLE handle) { CloseHandle(handle); }

// The short name where there is one: it keeps deep paths within the buffer.
const WideChar* NameForPath(const WIN32_FIND_DATAW& record) {
  return record.cAlternateFileName[0] != 0 ? record.cAlternateFileName : record.cFileName;
}

bool IsWorkDirectoryPrefix(const WideChar* prefix) {
  return StartsWithIgnoreCase(prefix, LEFTOVER_PREFIXES[0]) && prefix[BoundedLength(LEFTOVER_PREFIXES[0], 8)] == 0;
}

// Flags 0: names match without regard to letter case. The directory limit
// is only a hint, so files of matching names still arrive and are skipped.
HANDLE WINAPI FindFirstLeftover(LPCWSTR pattern, LPWIN32_FIND_DATAW record) {
  return FindFirstFileExW(pattern, FindExInfoStandard, record, FindExSearchLimitToDirectories, nullptr, 0);
}
BOOL WINAPI FindNextLeftover(HANDLE search, LPWIN32_FIND_DATAW record) { return FindNextFileW(search, record); }
BOOL WINAPI EndLeftoverSearch(HANDLE search) { return FindClose(search); }

void PurgeWith(Removal& removal, const LeftoverSearchCalls& calls, const WideChar* directory, const WideChar* prefix) {
  PathBuffer pattern;
  if (!pattern.Assign(directory) || !pattern.Append(prefix) || !pattern.Append(L"*.*")) return;

  WIN32_FIND_DATAW record;
  FillBytes(&record, 0, sizeof record);
  HANDLE search = calls.find_first(pattern.text, &record);
  if (search == INVALID_HANDLE_VALUE) return;
  PathBuffer path;
  DirectoryEntry listed;
  FillBytes(&listed, 0, sizeof listed);
  // Anybody who may add entries to the temporary directory chooses how many
  // it holds and, on file systems that list in name order, which come
  // first: they are counted here, apart from the budget, which only entries
  // within leftovers taken use up.
  uint32_t handed_over = 0;
  // Work directories are taken only when they look like what a run makes;
  // "kolvex_" directories are made by others of ours, whose names and rights
  // are theirs.
  const bool made_by_a_run = IsWorkDirectoryPrefix(prefix);
  removal.made_in = directory;
  do {
    if (removal.budget == 0 || handed_over == LEFTOVER_LISTING_LIMIT) break;
    ++handed_over;
    if (!IsLeftoverDirectory(record, prefix)) continue;
    if (made_by_a_run && !IsWorkDirectoryName(record.cFileName)) continue;
    if (!path.Assign(directory) || !path.Append(NameForPath(record))) continue;
    // The search gives no file id: the kind, the owner and the rights decide.
    listed.attributes = record.dwFileAttributes;
    RemoveLeftoverWith(removal, path, listed, made_by_a_run);
  } while (calls.find_next(search, &record));
  calls.find_close(search);
}

}  // namespace

const RemovalCalls PLATFORM_CALLS = {OpenFile,   ReopenFile,      IdentifyByHandle,        ReadEntrySecurity, ReadEntry,
                                     EndListing, MarkForDeletion, SecurityOfMadeDirectory, CloseEntry};

const LeftoverSearchCalls PLATFORM_SEARCH = {FindFirstLeftover, FindNextLeftover, EndLeftoverSearch};

EntryIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& information) {
  EntryIdentity identity;
  identity.attributes = information.dwFileAttributes;
  identity.volume = information.dwVolumeSerialNumber;
  identity.file_id = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return identity;
}

bool IsLeftoverDirectory(const WIN32_FIND_DATAW& record, const WideChar* prefix) {
  // The search matches short names as well: "KV+my photos" is found as
  // KV_MYP~1, and is somebody else's.
  return (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && StartsWithIgnoreCase(record.cFileName, prefix);
}

void PurgePrefixedDirectoriesWith(const RemovalCalls& calls, const WideChar* directory, const WideChar* prefix,
                                  const LeftoverSearchCalls& search) {
  PrivateAccess rights;
  if (!MakePrivateAccess(rights)) return;
  Removal removal = {calls, rights, REMOVAL_ENTRY_LIMIT};
  PurgeWith(removal, search, directory, prefix);
}

void RemoveLeftoverWorkDirectoriesWith(const RemovalCalls& calls) {
  PathBuffer temp_dir;
  if (!TemporaryDirectory(temp_dir)) return;
  // Each prefix has a budget of its own: a tree of one cannot starve the other.
  for (const WideChar* prefix : LEFTOVER_PREFIXES) PurgePrefixedDirectoriesWith(calls, temp_dir.text, prefix);
}

void RemoveLeftoverWorkDirectories() { RemoveLeftoverWorkDirectoriesWith(PLATFORM_CALLS); }
