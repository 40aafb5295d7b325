#include "options/command_line_splitter.h"

const WideChar* const SPLITTER_LIBRARIES[2] = {L"shcore.dll", L"shell32.dll"};

namespace {

// Through the generic function pointer type, which converts to any other
// without a warning.
typedef void (*AnyFunction)();

// The documented test for the search flags: the system exports
// SetDefaultDllDirectories exactly where LoadLibraryExW takes them.
bool SearchFlagsAvailable() {
  return GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories") != nullptr;
}

HMODULE LoadSystemLibrary(const WideChar* path) {
  return LoadLibraryExW(path, nullptr, SplitterLoadFlags(SearchFlagsAvailable()));
}

CommandLineToArgvFunction FindSplitter(HMODULE library) {
  return reinterpret_cast<CommandLineToArgvFunction>(
      reinterpret_cast<AnyFunction>(GetProcAddress(library, "CommandLineToArgvW")));
}

void FreeSystemLibrary(HMODULE library) { FreeLibrary(library); }

}  // namespace

const SplitterCalls PLATFORM_SPLITTER_CALLS = {LoadSystemLibrary, FindSplitter, FreeSystemLibrary};

DWORD SplitterLoadFlags(bool search_flags_available) {
  return search_flags_available ? LOAD_LIBRARY_SEARCH_SYSTEM32 : LOAD_WITH_ALTERED_SEARCH_PATH;
}

WideChar** SplitCommandLineWith(const SplitterCalls& calls, const WideChar* system_directory,
                                const WideChar* const* libraries, uint32_t library_count, const WideChar* text,
                                int* count) {
  for (uint32_t i = 0; i < library_count; ++i) {
    PathBuffer path;
    if (!path.Assign(system_directory) || !path.Append(L"\\") || !path.Append(libraries[i])) continue;
    HMODULE library = calls.load_library(path.text);
    if (library == nullptr) continue;
    const CommandLineToArgvFunction split = calls.find_splitter(library);
    WideChar** argv = split != nullptr ? split(text, count) : nullptr;
    calls.free_library(library);
    // A library that has the splitter has decided: its failure (memory ran
    // out) is not retried with another.
    if (split != nullptr) return argv;
  }
  return nullptr;
}

WideChar** SplitCommandLine(const WideChar* text, int* count) {
  PathBuffer system_directory;
  const UINT length = GetSystemDirectoryW(system_directory.text, PathBuffer::CAPACITY);
  if (length == 0 || length >= PathBuffer::CAPACITY) return nullptr;
  return SplitCommandLineWith(PLATFORM_SPLITTER_CALLS, system_directory.text, SPLITTER_LIBRARIES,
                              sizeof SPLITTER_LIBRARIES / sizeof SPLITTER_LIBRARIES[0], text, count);
}
