#include "workdir/discard_unpacked_files.h"

#include <stdint.h>

#include "access/deletion_mark.h"
#include "files/relative_open.h"

namespace {

// Whether the held directory's listing entry (its name counted, with no
// terminator) names the file name part of path: nothing in path beyond its
// last component is looked at.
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

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenById(HANDLE hold, const LARGE_INTEGER& file_id) {
  FILE_ID_DESCRIPTOR descriptor;
  FillBytes(&descriptor, 0, sizeof descriptor);
  descriptor.dwSize = sizeof descriptor;
  descriptor.Type = FileIdType;
  descriptor.FileId = file_id;
  return OpenFileById(hold, &descriptor, DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, FILE_FLAG_OPEN_REPARSE_POINT);
}

HANDLE OpenByName(HANDLE hold, const WideChar* name) {
  return OpenFileInDirectory(hold, name, DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL,
                             EntryDisposition::OPEN_EXISTING_ONLY);
}

// By name the object is opened afresh: only a file that is no link goes.
bool IsPlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  return (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

void DeleteListed(const DiscardCalls& calls, HANDLE hold, const FILE_ID_BOTH_DIR_INFO& entry, const PathBuffer& path) {
  HANDLE file = IsUsableFileId(entry.FileId) ? calls.open_by_id(hold, entry.FileId) : INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) {
    if ((entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return;
    const WideChar* name = FileNamePart(path.text, path.Length());
    if (name == nullptr) return;
    file = calls.open_by_name(hold, name);
    if (file == INVALID_HANDLE_VALUE) return;
    if (!IsPlainFile(file)) {
      CloseHandle(file);
      return;
    }
  }
  MarkForDeletion(file);
  CloseHandle(file);
}

}  // namespace

const DiscardCalls PLATFORM_DISCARD = {OpenById, OpenByName};

bool IsUsableFileId(const LARGE_INTEGER& file_id) { return file_id.QuadPart != 0 && file_id.QuadPart != -1; }

void DiscardUnpackedFiles(HANDLE& work_dir_hold, const PathBuffer& archive_path, const PathBuffer& setup_path) {
  DiscardUnpackedFilesWith(PLATFORM_DISCARD, work_dir_hold, archive_path, setup_path);
}

void DiscardUnpackedFilesWith(const DiscardCalls& calls, HANDLE& work_dir_hold, const PathBuffer& archive_path,
                              const PathBuffer& setup_path) {
  // Without the hold nothing is known to be the directory this run made.
  if (work_dir_hold == nullptr || work_dir_hold == INVALID_HANDLE_VALUE) return;
  // The held directory's own listing gives each file's id, and the file is
  // opened by that id from the hold, or by its name relative to the hold:
  // nothing is followed by path, so a directory swapped in anywhere along the
  // path (beside the image, where others may rename entries) is never
  // reached. A link under one of the two names goes as a link by id, and
  // stays where only its name can open it.
  uint64_t records[512];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(work_dir_hold, kind, records, sizeof records)) {
    kind = FileIdBothDirectoryInfo;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(records);
    for (;;) {
      const FILE_ID_BOTH_DIR_INFO& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (IsNamedEntry(entry, archive_path)) DeleteListed(calls, work_dir_hold, entry, archive_path);
        if (IsNamedEntry(entry, setup_path)) DeleteListed(calls, work_dir_hold, entry, setup_path);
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
