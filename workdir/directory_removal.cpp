#include "workdir/directory_removal.h"

#include <windows.h>
#include <stddef.h>

#include "workdir/removal_walk.h"
#include "workdir/temporary_directory.h"

const WideChar* const LEFTOVER_PREFIXES[2] = {L"KV_", L"kolvex_"};

namespace {

// Deletion access without delete sharing: while the handle is open nobody
// can rename, replace or remove the directory, and a run's hold on it as its
// work directory (which shares no deletion either) meets a sharing
// violation, so the run moves on to another name. A run that holds it
// already makes this open fail the same way, and the directory stays whole.
bool OpenToWork(const WideChar* path, OpenDirectory& directory) {
  directory.handle = CreateFileW(path, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return directory.handle != INVALID_HANDLE_VALUE;
}

DWORD AttributesByHandle(const OpenDirectory& directory) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(directory.handle, &information)) return INVALID_FILE_ATTRIBUTES;
  return information.dwFileAttributes;
}

// count code units of source into destination with a terminator; empty when
// they do not fit or hold a terminator of their own.
void CopyName(const WCHAR* source, uint32_t count, WideChar* destination, uint32_t capacity) {
  destination[0] = 0;
  if (count >= capacity) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (source[i] == 0) {
      destination[0] = 0;
      return;
    }
    destination[i] = source[i];
  }
  destination[count] = 0;
}

// The entries are read through the directory's own handle, never by its
// path again, a few records at a time.
bool ReadEntry(OpenDirectory& directory, DirectoryEntry& entry) {
  const uint32_t name_offset = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  if (directory.remaining == 0) {
    if (directory.ended) return false;
    const FILE_INFO_BY_HANDLE_CLASS kind = directory.started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
    directory.started = true;
    if (!GetFileInformationByHandleEx(directory.handle, kind, directory.records, sizeof directory.records)) {
      directory.ended = true;
      return false;
    }
    directory.next = 0;
    directory.remaining = sizeof directory.records;
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(directory.records) + directory.next;
  const FILE_ID_BOTH_DIR_INFO* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
  // A record that would reach behind the buffer ends the enumeration.
  if (directory.remaining < name_offset || record->FileNameLength > directory.remaining - name_offset) {
    directory.remaining = 0;
    directory.ended = true;
    return false;
  }
  CopyName(record->FileName, record->FileNameLength / 2, entry.name, sizeof entry.name / sizeof entry.name[0]);
  const uint32_t short_length = static_cast<uint8_t>(record->ShortNameLength) / 2;
  CopyName(record->ShortName, short_length <= 12 ? short_length : 13, entry.short_name,
           sizeof entry.short_name / sizeof entry.short_name[0]);
  entry.attributes = record->FileAttributes;
  const uint32_t step = record->NextEntryOffset;
  if (step == 0 || step >= directory.remaining) {
    directory.remaining = 0;
  } else {
    directory.next += step;
    directory.remaining -= step;
  }
  return true;
}

void CloseDirectory(OpenDirectory& directory) {
  CloseHandle(directory.handle);
  directory.handle = INVALID_HANDLE_VALUE;
}
bool DeleteEntryFile(const WideChar* path) { return DeleteFileW(path) != FALSE; }
bool RemoveEntryDirectory(const WideChar* path) { return RemoveDirectoryW(path) != FALSE; }

const RemovalCalls PLATFORM_CALLS = {OpenToWork,     AttributesByHandle, ReadEntry,
                                     CloseDirectory, DeleteEntryFile,    RemoveEntryDirectory};

const WideChar* EntryName(const WIN32_FIND_DATAW& record) {
  return record.cAlternateFileName[0] != 0 ? record.cAlternateFileName : record.cFileName;
}

void PurgeWith(const WideChar* directory, const WideChar* prefix, uint32_t& budget) {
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
    if (budget == 0) break;
    --budget;
    if (!IsLeftoverDirectory(record, prefix)) continue;
    if (IsDotEntry(EntryName(record))) continue;
    if (!path.Assign(directory) || !path.Append(EntryName(record))) continue;
    RemoveEntryWith(PLATFORM_CALLS, path, record.dwFileAttributes, budget);
  } while (FindNextFileW(search, &record));
  FindClose(search);
}

}  // namespace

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
  uint32_t budget = REMOVAL_ENTRY_LIMIT;
  RemoveTreeWith(PLATFORM_CALLS, path, budget);
}

void PurgePrefixedDirectories(const WideChar* directory, const WideChar* prefix) {
  uint32_t budget = REMOVAL_ENTRY_LIMIT;
  PurgeWith(directory, prefix, budget);
}

void RemoveLeftoverWorkDirectories() {
  PathBuffer temp_dir;
  if (!TemporaryDirectory(temp_dir)) return;
  uint32_t budget = REMOVAL_ENTRY_LIMIT;
  for (const WideChar* prefix : LEFTOVER_PREFIXES) PurgeWith(temp_dir.text, prefix, budget);
}

void DiscardUnpackedFiles(const PathBuffer& work_dir, const PathBuffer& archive_path, const PathBuffer& setup_path) {
  // Each step runs whatever the one before achieved; the directory goes only
  // when the two deletions left it empty, and otherwise waits for a later
  // run's leftover removal.
  DeleteFileW(archive_path.text);
  DeleteFileW(setup_path.text);
  RemoveDirectoryW(work_dir.text);
}
