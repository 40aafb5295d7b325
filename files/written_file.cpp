/*
 * Swaps a writing handle for a read-sharing hold through a bridge, because a hold refusing writers
 * cannot open beside the writer.
 */
#include "files/written_file.h"

HANDLE HoldWrittenFile(HANDLE written, DWORD held_access, bool* closed) {
  HANDLE bridge = ReOpenFile(written, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  *closed = CloseHandle(written) != FALSE;
  if (bridge == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  HANDLE held = ReOpenFile(bridge, held_access, FILE_SHARE_READ, 0);
  CloseHandle(bridge);
  return held;
}
