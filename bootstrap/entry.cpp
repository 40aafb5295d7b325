// The image's entry point. No runtime start-up code runs before it and none
// runs after it: the process ends inside.
#include <windows.h>

#include "bootstrap/run_sequence.h"
#include "system/system_library.h"

namespace {

typedef BOOL(WINAPI* SetDefaultDllDirectoriesFunction)(DWORD);

// The image is started from download folders, where anybody's files lie
// beside it, and from whatever current directory its starter had. Libraries
// that get loaded at run time (by the system's own libraries too) are looked
// for in the system directory only where the system can be told so (Windows
// 8, and Vista and 7 with their loader update); elsewhere the current
// directory at least leaves the search.
void RestrictLibrarySearch() {
  SetDllDirectoryW(L"");
  const SetDefaultDllDirectoriesFunction restrict_search =
      ExportedFunction<SetDefaultDllDirectoriesFunction>(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
  if (restrict_search != nullptr) restrict_search(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

extern "C" void __stdcall BootstrapperEntry() {
  RestrictLibrarySearch();
  HMODULE module = GetModuleHandleW(nullptr);
  ExitProcess(RunBootstrapper(module));
}
