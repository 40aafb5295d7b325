#include "access/deletion_mark.h"

namespace {

// A function of this image: an imported function's address is known only
// once the image is loaded, and the image runs no initialisers.
BOOL WINAPI SetInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID record, DWORD bytes) {
  return SetFileInformationByHandle(handle, kind, record, bytes);
}

}  // namespace

bool IsInformationClassRefused(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_INVALID_LEVEL;
}

bool MarkForDeletionWith(SetInformationFunction set, HANDLE handle) {
  DWORD flags = DISPOSITION_EX_FLAGS;
  if (set(handle, DISPOSITION_EX_CLASS, &flags, sizeof flags)) return true;
  if (!IsInformationClassRefused(GetLastError())) return false;
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  return set(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

bool MarkForDeletion(HANDLE handle) { return MarkForDeletionWith(SetInformationByHandle, handle); }
