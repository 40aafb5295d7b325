#include "options/command_line_splitter.h"

#include "system/system_library.h"

const WideChar* const SPLITTER_LIBRARIES[2] = {L"shcore.dll", L"shell32.dll"};

namespace {

CommandLineToArgvFunction FindSplitter(HMODULE library) {
  return ExportedFunction<CommandLineToArgvFunction>(library, "CommandLineToArgvW");
}

void FreeSystemLibrary(HMODULE library) { FreeLibrary(library); }

}  // namespace

const SplitterCalls PLATFORM_SPLITTER_CALLS = {LoadSystemLibrary, FindSplitter, FreeSystemLibrary};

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
