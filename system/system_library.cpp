#include "system/system_library.h"

bool SearchFlagsAvailable() {
  return ExportedFunction<void (*)()>(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories") != nullptr;
}

DWORD SystemLibraryLoadFlags(bool search_flags_available) {
  return search_flags_available ? LOAD_LIBRARY_SEARCH_SYSTEM32 : LOAD_WITH_ALTERED_SEARCH_PATH;
}

HMODULE LoadSystemLibrary(const wchar_t* path) {
  return LoadLibraryExW(path, nullptr, SystemLibraryLoadFlags(SearchFlagsAvailable()));
}
