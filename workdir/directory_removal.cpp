#include "workdir/directory_removal.h"

#include <windows.h>

const WideChar* const LEFTOVER_PREFIXES[2] = {L"KV_", L"kolvex_"};

namespace {

// The short name keeps deep paths within the buffer; it is empty when the
// entry's own name already has the 8.3 form.
const WideChar* EntryName(const WIN32_FIND_DATAW& record) {
  return record.cAlternateFileName[0] != 0 ? record.cAlternateFileName : record.cFileName;
}

bool IsDirectory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// The entry that path names, whose find record carried attributes.
void RemoveEntry(PathBuffer& path, DWORD attributes) {
  if (IsDirectory(attributes) && IsReparsePoint(attributes)) {
    // Only the link goes; the directory it leads to is somebody else's.
    RemoveDirectoryW(path.text);
  } else if (IsDirectory(attributes)) {
    RemoveDirectoryTree(path);
  } else {
    DeleteFileW(path.text);
  }
}

// True when a running bootstrapper holds the directory (see work_directory.h):
// an open for deletion then meets a sharing violation. Under Wine an open
// enumeration of the directory refuses the probe the same way, so the probe
// is only ever made while this removal has no enumeration of it open.
bool IsHeld(const WideChar* directory) {
  HANDLE probe = CreateFileW(directory, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(probe);
  return false;
}

// Finds the first entry of directory (dots aside) behind the `kept` ones
// that earlier steps could not remove, and closes the enumeration again. Its
// path goes to entry. An entry whose path does not fit is passed over and
// counted as kept, as the walk of a tree passes it over.
bool NextEntry(const PathBuffer& directory, uint32_t& kept, PathBuffer& entry, DWORD* attributes) {
  if (!entry.Assign(directory.text) || !entry.Append(L"\\*.*")) return false;
  WIN32_FIND_DATAW record;
  FillBytes(&record, 0, sizeof record);
  HANDLE search = FindFirstFileW(entry.text, &record);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  uint32_t skip = kept;
  do {
    if (IsDotEntry(EntryName(record))) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    entry.Truncate(directory.Length() + 1);
    if (!entry.Append(EntryName(record))) {
      ++kept;
      continue;
    }
    *attributes = record.dwFileAttributes;
    found = true;
    break;
  } while (FindNextFileW(search, &record));
  FindClose(search);
  return found;
}

// A leftover directory is removed entry by entry, and before each removal,
// with no enumeration open, it is asked whether a running bootstrapper holds
// it. A run writes into its new work directory only once it holds it, so an
// entry found before a probe that finds the directory free cannot be the
// run's; once the directory is held, the rest stays. Entries that cannot be
// removed are passed over, so the walk ends. A directory whose search pattern
// does not fit keeps all its content, as in RemoveDirectoryTree.
void RemoveUnlessHeld(PathBuffer& path) {
  if (path.Length() + 4 >= PathBuffer::CAPACITY) return;
  uint32_t kept = 0;
  PathBuffer entry;
  DWORD attributes = 0;
  for (;;) {
    if (IsHeld(path.text)) return;
    if (!NextEntry(path, kept, entry, &attributes)) break;
    if (IsHeld(path.text)) return;
    RemoveEntry(entry, attributes);
    if (GetFileAttributesW(entry.text) != INVALID_FILE_ATTRIBUTES) ++kept;
  }
  // An empty directory goes, one that still holds anything stays; a held one
  // refuses.
  RemoveDirectoryW(path.text);
}

}  // namespace

bool IsDotEntry(const WideChar* name) {
  if (name == nullptr || name[0] != L'.') return false;
  return name[1] == 0 || (name[1] == L'.' && name[2] == 0);
}

void RemoveDirectoryTree(PathBuffer& path) {
  const uint32_t a = path.Length();
  if (!path.Append(L"\\*.*")) return;

  WIN32_FIND_DATAW record;
  FillBytes(&record, 0, sizeof record);
  HANDLE search = FindFirstFileW(path.text, &record);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (IsDotEntry(EntryName(record))) continue;
      path.Truncate(a + 1);
      if (!path.Append(EntryName(record))) continue;
      RemoveEntry(path, record.dwFileAttributes);
    } while (FindNextFileW(search, &record));
    FindClose(search);
  }
  // Tried even when the enumeration did not start: an empty directory goes,
  // one that still holds anything stays.
  path.Truncate(a);
  RemoveDirectoryW(path.text);
}

void PurgePrefixedDirectories(const WideChar* directory, const WideChar* prefix) {
  PathBuffer pattern;
  if (!pattern.Assign(directory) || !pattern.Append(prefix) || !pattern.Append(L"*.*")) return;

  WIN32_FIND_DATAW record;
  FillBytes(&record, 0, sizeof record);
  // Flags 0: names match without regard to letter case. The directory limit
  // is only a hint, so files of matching names still arrive and are skipped.
  HANDLE search =
      FindFirstFileExW(pattern.text, FindExInfoStandard, &record, FindExSearchLimitToDirectories, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  PathBuffer path;
  do {
    if (!IsDirectory(record.dwFileAttributes)) continue;
    if (IsDotEntry(EntryName(record))) continue;
    if (!path.Assign(directory) || !path.Append(EntryName(record))) continue;
    if (IsReparsePoint(record.dwFileAttributes)) {
      RemoveEntry(path, record.dwFileAttributes);
    } else {
      RemoveUnlessHeld(path);
    }
  } while (FindNextFileW(search, &record));
  FindClose(search);
}

void RemoveLeftoverWorkDirectories() {
  PathBuffer temp_dir;
  const DWORD length = GetTempPathW(PathBuffer::CAPACITY, temp_dir.text);
  if (length == 0 || length >= PathBuffer::CAPACITY) return;
  for (const WideChar* prefix : LEFTOVER_PREFIXES) PurgePrefixedDirectories(temp_dir.text, prefix);
}

void DiscardUnpackedFiles(const PathBuffer& work_dir, const PathBuffer& archive_path, const PathBuffer& setup_path) {
  // Each step runs whatever the one before achieved; the directory goes only
  // when the two deletions left it empty, and otherwise waits for a later
  // run's leftover removal.
  DeleteFileW(archive_path.text);
  DeleteFileW(setup_path.text);
  RemoveDirectoryW(work_dir.text);
}
