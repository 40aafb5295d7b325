#include "workdir/directory_removal.h"

#include <windows.h>
#include <stddef.h>

#include "workdir/private_access.h"
#include "workdir/removal_listing.h"
#include "workdir/removal_walk.h"
#include "workdir/temporary_directory.h"
#include "workdir/work_directory.h"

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
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(buffer, &control, &revision)) return false;
  security.owner = owner;
  security.dacl = dacl;
  security.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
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
    read = SecurityByHandle(inspecting, buffer, bytes, security);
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

BOOL WINAPI SetInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID record, DWORD bytes) {
  return SetFileInformationByHandle(handle, kind, record, bytes);
}

bool MarkForDeletion(HANDLE handle) { return MarkForDeletionWith(SetInformationByHandle, handle); }

void CloseEntry(HANDLE handle) { CloseHandle(handle); }

const WideChar* EntryName(const WIN32_FIND_DATAW& record) {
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
    if (IsDotEntry(EntryName(record))) continue;
    if (!path.Assign(directory) || !path.Append(EntryName(record))) continue;
    // The search gives no file id: the kind, the owner and the rights decide.
    listed.attributes = record.dwFileAttributes;
    RemoveLeftoverWith(removal, path, listed, made_by_a_run);
  } while (calls.find_next(search, &record));
  calls.find_close(search);
}

}  // namespace

const RemovalCalls PLATFORM_CALLS = {OpenFile,   ReopenFile,      IdentifyByHandle,        SecurityByHandle, ReadEntry,
                                     EndListing, MarkForDeletion, SecurityOfMadeDirectory, CloseEntry};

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

bool IsWorkDirectoryName(const WideChar* name) {
  const WideChar* prefix = LEFTOVER_PREFIXES[0];
  uint32_t at = 0;
  for (; prefix[at] != 0; ++at) {
    if (name[at] != prefix[at]) return false;
  }
  for (const uint32_t end = at + 5; at < end; ++at) {
    const WideChar c = name[at];
    if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
  }
  const WideChar* tail = L".tmp";
  for (uint32_t k = 0; tail[k] != 0; ++k, ++at) {
    if (name[at] != tail[k]) return false;
  }
  return name[at] == 0;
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

namespace {

// Opens the entry of the held directory whose name (a directory listing
// entry: counted, no terminator) equals the file name part of path, by its
// file id: nothing in path beyond its last component is looked at.
bool IsNamedEntry(const FILE_ID_BOTH_DIR_INFO& entry, const PathBuffer& path) {
  const uint32_t length = path.Length();
  if (length == 0) return false;
  const WideChar* name = FileNamePart(path.text, length);
  if (name == nullptr) return false;
  const uint32_t name_length = length - static_cast<uint32_t>(name - path.text);
  if (entry.FileNameLength != name_length * sizeof(WideChar)) return false;
  return CompareStringOrdinal(entry.FileName, static_cast<int>(name_length), name, static_cast<int>(name_length),
                              TRUE) == CSTR_EQUAL;
}

void DeleteById(HANDLE hold, const LARGE_INTEGER& file_id) {
  FILE_ID_DESCRIPTOR descriptor;
  FillBytes(&descriptor, 0, sizeof descriptor);
  descriptor.dwSize = sizeof descriptor;
  descriptor.Type = FileIdType;
  descriptor.FileId = file_id;
  HANDLE file =
      OpenFileById(hold, &descriptor, DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   nullptr, FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) return;
  MarkForDeletion(file);
  CloseHandle(file);
}

}  // namespace

void DiscardUnpackedFiles(HANDLE& work_dir_hold, const PathBuffer& archive_path, const PathBuffer& setup_path) {
  // Without the hold nothing is known to be the directory this run made.
  if (work_dir_hold == nullptr || work_dir_hold == INVALID_HANDLE_VALUE) return;
  // The held directory's own listing gives each file's id, and the file is
  // opened by that id from the hold: nothing is followed by path, so a
  // directory swapped in anywhere along the path (beside the image, where
  // others may rename entries) is never reached. A link under one of the two
  // names goes as a link.
  uint64_t records[512];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(work_dir_hold, kind, records, sizeof records)) {
    kind = FileIdBothDirectoryInfo;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(records);
    for (;;) {
      const FILE_ID_BOTH_DIR_INFO& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          (IsNamedEntry(entry, archive_path) || IsNamedEntry(entry, setup_path))) {
        DeleteById(work_dir_hold, entry.FileId);
      }
      if (entry.NextEntryOffset == 0) break;
      at += entry.NextEntryOffset;
    }
  }
  // The hold refuses deletion to every other open, so the directory is
  // reopened for deletion from a handle that asks for its attributes alone,
  // itself opened from the hold before it ends: the same object, wherever it
  // lies by then. It goes if the two deletions left it empty; anything else
  // keeps it until a later run's leftover removal.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE looking = ReOpenFile(work_dir_hold, FILE_READ_ATTRIBUTES | SYNCHRONIZE, share, flags);
  CloseHandle(work_dir_hold);
  work_dir_hold = nullptr;
  if (looking == INVALID_HANDLE_VALUE) return;
  HANDLE doomed = ReOpenFile(looking, DELETE | SYNCHRONIZE, share, flags);
  if (doomed != INVALID_HANDLE_VALUE) {
    MarkForDeletion(doomed);
    CloseHandle(doomed);
  }
  CloseHandle(looking);
}
