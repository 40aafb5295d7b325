#include "workdir/discard_unpacked_files.h"

#include <stdint.h>

#include "workdir/deletion_mark.h"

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
