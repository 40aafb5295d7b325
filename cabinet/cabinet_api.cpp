#include "cabinet/cabinet_api.h"

#include "system/system_library.h"

CabinetApi cabinet_api;

// The library is taken from the system directory and from nowhere else: a
// path built from WINDIR or SYSTEMROOT would let whoever sets the environment
// of a run, an elevated one included, choose the code it loads.
bool LoadCabinetLibrary() {
  if (cabinet_api.library != nullptr) return true;
  PathBuffer path;
  const UINT length = GetSystemDirectoryW(path.text, PathBuffer::CAPACITY);
  if (length == 0 || length >= PathBuffer::CAPACITY || !path.Append(L"\\cabinet.dll")) return false;
  // Its own dependencies are looked for in the system directory only where
  // the system can be told so, else there first.
  cabinet_api.library = LoadSystemLibrary(path.text);
  return cabinet_api.library != nullptr;
}

template <typename Function>
static Function EntryPoint(const char* name) {
  return ExportedFunction<Function>(cabinet_api.library, name);
}

bool LoadCabinetApi() {
  if (!LoadCabinetLibrary()) return false;
  cabinet_api.fdi_create = EntryPoint<FdiCreateFunction>("FDICreate");
  cabinet_api.fdi_destroy = EntryPoint<FdiDestroyFunction>("FDIDestroy");
  cabinet_api.fdi_copy = EntryPoint<FdiCopyFunction>("FDICopy");
  return cabinet_api.fdi_create != nullptr && cabinet_api.fdi_destroy != nullptr && cabinet_api.fdi_copy != nullptr;
}
