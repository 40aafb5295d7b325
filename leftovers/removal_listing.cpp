#include "leftovers/removal_listing.h"

#include <stddef.h>

#include "access/deletion_mark.h"

namespace {

// The table holds functions of this image: an imported function's address
// is known only once the image is loaded, and the image runs no initialisers.
BOOL WINAPI ReadRecordsByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID buffer, DWORD bytes) {
  return GetFileInformationByHandleEx(handle, kind, buffer, bytes);
}
HANDLE WINAPI FindFirstByName(LPCWSTR pattern, LPWIN32_FIND_DATAW record) { return FindFirstFileW(pattern, record); }
BOOL WINAPI FindNextByName(HANDLE search, LPWIN32_FIND_DATAW record) { return FindNextFileW(search, record); }
BOOL WINAPI EndSearch(HANDLE search) { return FindClose(search); }

}  // namespace

const ListingCalls PLATFORM_LISTING = {ReadRecordsByHandle, FindFirstByName, FindNextByName, EndSearch};

namespace {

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

bool ReadByName(const ListingCalls& calls, const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry) {
  if (directory.ended) return false;
  if (directory.search == INVALID_HANDLE_VALUE) {
    PathBuffer pattern;
    directory.ended = true;
    if (!pattern.Assign(path) || !pattern.Append(L"\\*.*")) return false;
    FillBytes(&directory.found, 0, sizeof directory.found);
    directory.search = calls.find_first(pattern.text, &directory.found);
    if (directory.search == INVALID_HANDLE_VALUE) return false;
    directory.ended = false;
  } else if (!calls.find_next(directory.search, &directory.found)) {
    directory.ended = true;
    return false;
  }
  const WIN32_FIND_DATAW& found = directory.found;
  CopyName(found.cFileName, BoundedLength(found.cFileName, MAX_PATH), entry.name, 256);
  CopyName(found.cAlternateFileName, BoundedLength(found.cAlternateFileName, 14), entry.short_name, 13);
  entry.attributes = found.dwFileAttributes;
  entry.has_id = false;
  entry.file_id = 0;
  return true;
}

// Fills records from the handle, a few at a time; false at the end.
bool ReadRecords(const ListingCalls& calls, OpenDirectory& directory) {
  if (directory.ended) return false;
  const bool first = !directory.started;
  const FILE_INFO_BY_HANDLE_CLASS kind = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
  directory.started = true;
  if (!calls.read_records(directory.handle, kind, directory.records, sizeof directory.records)) {
    if (first && IsListingRefused(GetLastError())) {
      directory.by_name = true;
    } else {
      directory.ended = true;
    }
    return false;
  }
  directory.next = 0;
  directory.remaining = sizeof directory.records;
  return true;
}

}  // namespace

bool IsListingRefused(DWORD error) { return IsInformationClassRefused(error); }

bool ReadEntryWith(const ListingCalls& calls, const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry) {
  if (!directory.by_name && directory.remaining == 0 && !ReadRecords(calls, directory) && !directory.by_name) {
    return false;
  }
  if (directory.by_name) return ReadByName(calls, path, directory, entry);
  const uint32_t name_offset = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(directory.records) + directory.next;
  const FILE_ID_BOTH_DIR_INFO* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
  // A record that would reach behind the buffer ends the listing.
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
  entry.has_id = true;
  entry.file_id = static_cast<uint64_t>(record->FileId.QuadPart);
  const uint32_t step = record->NextEntryOffset;
  if (step == 0 || step >= directory.remaining) {
    directory.remaining = 0;
  } else {
    directory.next += step;
    directory.remaining -= step;
  }
  return true;
}

void EndListingWith(const ListingCalls& calls, OpenDirectory& directory) {
  if (directory.search != INVALID_HANDLE_VALUE) calls.find_close(directory.search);
  directory.search = INVALID_HANDLE_VALUE;
}
