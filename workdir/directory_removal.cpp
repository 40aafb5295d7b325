#include "workdir/directory_removal.h"

#include <windows.h>
#include <stddef.h>

#include "workdir/private_access.h"
#include "workdir/removal_listing.h"
#include "workdir/removal_walk.h"
#include "workdir/temporary_directory.h"

const WideChar* const LEFTOVER_PREFIXES[2] = {L"KV_", L"kolvex_"};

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

// Owner and DACL in one read. A DACL that is absent reads as a null one: in
// both cases everybody has full access.
bool SecurityByHandle(HANDLE handle, DWORD* buffer, DWORD bytes, EntrySecurity& security) {
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, buffer, bytes,
                               &needed)) {
    return false;
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(buffer, &owner, &defaulted) || owner == nullptr || !IsValidSid(owner)) return false;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted)) return false;
  if (!present) dacl = nullptr;
  if (dacl != nullptr && !IsValidAcl(dacl)) return false;
  security.owner = owner;
  security.dacl = dacl;
  return true;
}

bool ReadEntry(const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry) {
  return ReadEntryWith(PLATFORM_LISTING, path, directory, entry);
}

void EndListing(OpenDirectory& directory) { EndListingWith(PLATFORM_LISTING, directory); }

BOOL WINAPI SetInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID record, DWORD bytes) {
  return SetFileInformationByHandle(handle, kind, record, bytes);
}

bool MarkForDeletion(HANDLE handle) { return MarkForDeletionWith(SetInformationByHandle, handle); }

void CloseEntry(HANDLE handle) { CloseHandle(handle); }

const WideChar* EntryName(const WIN32_FIND_DATAW& record) {
  return record.cAlternateFileName[0] != 0 ? record.cAlternateFileName : record.cFileName;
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
  do {
    if (removal.budget == 0 || handed_over == LEFTOVER_LISTING_LIMIT) break;
    ++handed_over;
    if (!IsLeftoverDirectory(record, prefix)) continue;
    if (IsDotEntry(EntryName(record))) continue;
    if (!path.Assign(directory) || !path.Append(EntryName(record))) continue;
    // The search gives no file id: the kind and the owner decide.
    listed.attributes = record.dwFileAttributes;
    RemoveEntryWith(removal, path, listed, nullptr);
  } while (calls.find_next(search, &record));
  calls.find_close(search);
}

}  // namespace

const RemovalCalls PLATFORM_CALLS = {OpenFile,  ReopenFile, IdentifyByHandle, SecurityByHandle,
                                     ReadEntry, EndListing, MarkForDeletion,  CloseEntry};

const LeftoverSearchCalls PLATFORM_SEARCH = {FindFirstLeftover, FindNextLeftover, EndLeftoverSearch};

bool MarkForDeletionWith(SetInformationFunction set, HANDLE handle) {
  DWORD flags = DISPOSITION_EX_FLAGS;
  if (set(handle, DISPOSITION_EX_CLASS, &flags, sizeof flags)) return true;
  // A system or file system that does not take the class or a flag answers
  // as for a listing class it does not take.
  if (!IsListingRefused(GetLastError())) return false;
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  return set(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

EntryIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& information) {
  EntryIdentity identity;
  identity.attributes = information.dwFileAttributes;
  identity.volume = information.dwVolumeSerialNumber;
  identity.file_id = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return identity;
}

bool IsDotEntry(const WideChar* name) {
  if (name == nullptr || name[0] != L'.') return false;
  return name[1] == 0 || (name[1] == L'.' && name[2] == 0);
}

bool IsLeftoverDirectory(const WIN32_FIND_DATAW& record, const WideChar* prefix) {
  // The search matches short names as well: "KV+my photos" is found as
  // KV_MYP~1, and is somebody else's.
  return (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && StartsWithIgnoreCase(record.cFileName, prefix);
}

void RemoveDirectoryTree(PathBuffer& path) {
  // Without the owners to compare with, nothing is removed.
  PrivateAccess owners;
  if (!MakePrivateAccess(owners)) return;
  Removal removal = {PLATFORM_CALLS, owners, REMOVAL_ENTRY_LIMIT};
  RemoveTreeWith(removal, path);
}

void PurgePrefixedDirectoriesWith(const RemovalCalls& calls, const WideChar* directory, const WideChar* prefix,
                                  const LeftoverSearchCalls& search) {
  PrivateAccess owners;
  if (!MakePrivateAccess(owners)) return;
  Removal removal = {calls, owners, REMOVAL_ENTRY_LIMIT};
  PurgeWith(removal, search, directory, prefix);
}

void PurgePrefixedDirectories(const WideChar* directory, const WideChar* prefix) {
  PurgePrefixedDirectoriesWith(PLATFORM_CALLS, directory, prefix);
}

void RemoveLeftoverWorkDirectoriesWith(const RemovalCalls& calls) {
  PathBuffer temp_dir;
  if (!TemporaryDirectory(temp_dir)) return;
  // Each prefix has a budget of its own: a tree of one cannot starve the other.
  for (const WideChar* prefix : LEFTOVER_PREFIXES) PurgePrefixedDirectoriesWith(calls, temp_dir.text, prefix);
}

void RemoveLeftoverWorkDirectories() { RemoveLeftoverWorkDirectoriesWith(PLATFORM_CALLS); }

void DiscardUnpackedFiles(const PathBuffer& work_dir, const PathBuffer& archive_path, const PathBuffer& setup_path) {
  // Each step runs whatever the one before achieved; the directory goes only
  // when the two deletions left it empty, and otherwise waits for a later
  // run's leftover removal.
  DeleteFileW(archive_path.text);
  DeleteFileW(setup_path.text);
  RemoveDirectoryW(work_dir.text);
}
