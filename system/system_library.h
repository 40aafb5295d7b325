// The system's own libraries as the run takes them at run time: by their full
// path in the system directory, with the one set of load flags that keeps
// their own imports to the system directory, and their functions looked up
// under the type the caller names. A library imported at load time would
// bring in its own imports before the entry point can restrict the search,
// and those are looked for beside the image first, in a download folder
// among anybody's files.
#pragma once

#include <windows.h>

// The function that module exports as name, as the type Function (through
// the generic function pointer type, which converts to any other without a
// warning); null when module is null (GetProcAddress would then search the
// image itself) or exports no such function.
template <typename Function>
Function ExportedFunction(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The documented test for the search flags: the system exports
// SetDefaultDllDirectories exactly where LoadLibraryExW takes them (Windows
// 8 and later, Vista and 7 with their loader update).
bool SearchFlagsAvailable();

// The flags of a load by full path. Where the system takes the search flags,
// the library's own imports are looked for in the system directory only;
// elsewhere a load with those flags fails outright, and the imports are
// looked for in the library's directory (the system directory) first.
DWORD SystemLibraryLoadFlags(bool search_flags_available);

// The library at path (a full path in the system directory), loaded with
// SystemLibraryLoadFlags for the running system; null when it cannot be.
HMODULE LoadSystemLibrary(const wchar_t* path);
