#include "cabinet/recording_cabinet.h"

#include <cstring>

namespace {

RecordedCabinetCalls recorded;

FARPROC Real(const char* name) {
  static HMODULE library = LoadLibraryW(L"cabinet.dll");
  return GetProcAddress(library, name);
}

template <typename Function>
Function RealEntry(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(Real(name)));
}

void CopyText(char* destination, const char* source) {
  std::strncpy(destination, source == nullptr ? "(null)" : source, 1023);
  destination[1023] = 0;
}

}  // namespace

extern "C" __declspec(dllexport) RecordedCabinetCalls* __cdecl RecordedCalls() { return &recorded; }

extern "C" __declspec(dllexport) HFDI
    __cdecl FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread, PFNWRITE pfnwrite,
                      PFNCLOSE pfnclose, PFNSEEK pfnseek, int cpuType, ERF* perf) {
  ++recorded.creates;
  recorded.created = RealEntry<FdiCreateFunction>("FDICreate")(pfnalloc, pfnfree, pfnopen, pfnread, pfnwrite, pfnclose,
                                                               pfnseek, cpuType, perf);
  return recorded.created;
}

extern "C" __declspec(dllexport) BOOL __cdecl FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int flags,
                                                      PFNFDINOTIFY pfnfdin, PFNFDIDECRYPT pfnfdid, void* pvUser) {
  ++recorded.copies;
  CopyText(recorded.cabinet_name, pszCabinet);
  CopyText(recorded.cabinet_path, pszCabPath);
  recorded.user_value = pvUser;
  recorded.copy_result =
      RealEntry<FdiCopyFunction>("FDICopy")(hfdi, pszCabinet, pszCabPath, flags, pfnfdin, pfnfdid, pvUser);
  return recorded.copy_result;
}

extern "C" __declspec(dllexport) BOOL __cdecl FDIDestroy(HFDI hfdi) {
  ++recorded.destroys;
  recorded.destroyed = hfdi;
  return RealEntry<FdiDestroyFunction>("FDIDestroy")(hfdi);
}
