#include "bootstrap/keep_files.h"

#include <windows.h>

#include "registry/client_state.h"
#include "registry/registry_key.h"
#include "text/bounded_string.h"

bool UnpackedFilesRemovable() {
  // Two characters hold "0" and its terminator and nothing longer, so only
  // the text "0" itself keeps the files.
  WideChar setting[2] = {0, 0};
  const bool read = ReadRegistryString(HKEY_CURRENT_USER, VENDOR_KEY, L"KolvexInstallerCleanup", setting, 2);
  return !(read && setting[0] == L'0');
}
