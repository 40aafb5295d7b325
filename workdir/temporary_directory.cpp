#include "workdir/temporary_directory.h"

namespace {

typedef DWORD(WINAPI* TempPathFunction)(DWORD, LPWSTR);

}  // namespace

bool TemporaryDirectoryFrom(HMODULE kernel, PathBuffer& directory) {
  // Looked up at run time: systems before it lack the export, and the image
  // still starts there.
  TempPathFunction read_path = nullptr;
  if (kernel != nullptr) {
    read_path =
        reinterpret_cast<TempPathFunction>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GetTempPath2W")));
  }
  if (read_path == nullptr) read_path = GetTempPathW;
  const DWORD length = read_path(PathBuffer::CAPACITY, directory.text);
  return length > 0 && length < PathBuffer::CAPACITY;
}

bool TemporaryDirectory(PathBuffer& directory, ModuleLookup lookup) {
  return TemporaryDirectoryFrom(lookup(L"kernel32.dll"), directory);
}
