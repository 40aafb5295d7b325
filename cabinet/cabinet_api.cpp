#include "cabinet/cabinet_api.h"

CabinetApi cabinet_api;

const WideChar* const CABINET_LIBRARY_PATHS[3] = {
    L"%WINDIR%\\system32\\cabinet.dll",
    L"%SYSTEMROOT%\\system32\\cabinet.dll",
    L"C:\\Windows\\system32\\cabinet.dll",
};

static const uint32_t EXPANDED_CAPACITY = 260;

bool LoadCabinetLibraryFrom(const WideChar* const* paths, uint32_t count) {
  if (cabinet_api.library != nullptr) return true;
  WideChar expanded[EXPANDED_CAPACITY];
  FillBytes(expanded, 0, sizeof expanded);
  for (uint32_t i = 0; i < count && cabinet_api.library == nullptr; ++i) {
    const DWORD stored = ExpandEnvironmentStringsW(paths[i], expanded, EXPANDED_CAPACITY);
    if (stored == 0 || stored > EXPANDED_CAPACITY) continue;
    // Its own dependencies are looked for in the library's directory first.
    cabinet_api.library = LoadLibraryExW(expanded, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return cabinet_api.library != nullptr;
}

// Through the generic function pointer type, which converts to any other
// without a warning.
typedef void (*AnyFunction)();

template <typename Function>
static Function EntryPoint(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<AnyFunction>(GetProcAddress(cabinet_api.library, name)));
}

bool LoadCabinetApi() {
  if (!LoadCabinetLibraryFrom(CABINET_LIBRARY_PATHS, 3)) return false;
  cabinet_api.fdi_create = EntryPoint<FdiCreateFunction>("FDICreate");
  cabinet_api.fdi_destroy = EntryPoint<FdiDestroyFunction>("FDIDestroy");
  cabinet_api.fdi_copy = EntryPoint<FdiCopyFunction>("FDICopy");
  return cabinet_api.fdi_create != nullptr && cabinet_api.fdi_destroy != nullptr && cabinet_api.fdi_copy != nullptr;
}
