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

// The callbacks that the caller gave, for one context and one copy at a time.
PFNALLOC given_alloc;
PFNFREE given_free;
PFNOPEN given_open;
PFNCLOSE given_close;
PFNFDINOTIFY given_notify;

void* __cdecl CountedAlloc(ULONG size) {
  void* block = given_alloc(size);
  if (block != nullptr) ++recorded.live_blocks, ++recorded.blocks_allocated;
  return block;
}

void __cdecl CountedFree(void* block) {
  if (block != nullptr) --recorded.live_blocks;
  given_free(block);
}

INT_PTR __cdecl CountedOpen(char* path, int flags, int mode) {
  const INT_PTR file = given_open(path, flags, mode);
  if (file != -1) ++recorded.live_handles, ++recorded.handles_opened;
  return file;
}

int __cdecl CountedClose(INT_PTR file) {
  --recorded.live_handles;
  return given_close(file);
}

INT_PTR __cdecl CountedNotify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* record) {
  // The close notification hands the handle to the caller, who closes it.
  if (type == fdintCLOSE_FILE_INFO) --recorded.live_handles;
  const INT_PTR result = given_notify(type, record);
  if (type == fdintCOPY_FILE && result != 0 && result != -1) ++recorded.live_handles, ++recorded.handles_opened;
  return result;
}

}  // namespace

extern "C" __declspec(dllexport) RecordedCabinetCalls* __cdecl RecordedCalls() { return &recorded; }

extern "C" __declspec(dllexport) HFDI
    __cdecl FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread, PFNWRITE pfnwrite,
                      PFNCLOSE pfnclose, PFNSEEK pfnseek, int cpuType, ERF* perf) {
  ++recorded.creates;
  given_alloc = pfnalloc;
  given_free = pfnfree;
  given_open = pfnopen;
  given_close = pfnclose;
  recorded.created = RealEntry<FdiCreateFunction>("FDICreate")(CountedAlloc, CountedFree, CountedOpen, pfnread,
                                                               pfnwrite, CountedClose, pfnseek, cpuType, perf);
  return recorded.created;
}

extern "C" __declspec(dllexport) BOOL __cdecl FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int flags,
                                                      PFNFDINOTIFY pfnfdin, PFNFDIDECRYPT pfnfdid, void* pvUser) {
  ++recorded.copies;
  CopyText(recorded.cabinet_name, pszCabinet);
  CopyText(recorded.cabinet_path, pszCabPath);
  recorded.user_value = pvUser;
  recorded.destination_name =
      pvUser == nullptr ? nullptr : static_cast<const ExpansionTarget*>(pvUser)->destination_name;
  given_notify = pfnfdin;
  recorded.copy_result =
      RealEntry<FdiCopyFunction>("FDICopy")(hfdi, pszCabinet, pszCabPath, flags, CountedNotify, pfnfdid, pvUser);
  return recorded.copy_result;
}

extern "C" __declspec(dllexport) BOOL __cdecl FDIDestroy(HFDI hfdi) {
  ++recorded.destroys;
  recorded.destroyed = hfdi;
  return RealEntry<FdiDestroyFunction>("FDIDestroy")(hfdi);
}
