// The platform's splitting of a command line, CommandLineToArgvW, taken at
// run time from the lightest system library that exports it: shcore.dll
// (Windows 8.1 and later), else shell32.dll, whose own imports bring in the
// windowing libraries. The image imports neither: a library imported at load
// time brings in its own imports before the entry point can restrict the
// search, and those are looked for beside the image first, in a download
// folder among anybody's files. Each library is loaded from the system
// directory by its full path, never by name, so that nothing planted beside
// the image or in the current directory under either name is loaded.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"

typedef WideChar**(WINAPI* CommandLineToArgvFunction)(const WideChar*, int*);

// The file names of the libraries that export the splitter, lightest first.
extern const WideChar* const SPLITTER_LIBRARIES[2];

// The platform as the choice of library sees it.
struct SplitterCalls {
  // The library at the full path, or null when it cannot be loaded.
  HMODULE (*load_library)(const WideChar* path);
  // Its CommandLineToArgvW, or null when it exports none.
  CommandLineToArgvFunction (*find_splitter)(HMODULE library);
  void (*free_library)(HMODULE library);
};

// The platform's calls: each library loaded by its full path as
// LoadSystemLibrary loads it (system/system_library.h).
extern const SplitterCalls PLATFORM_SPLITTER_CALLS;

// Splits text with the splitter of the first of the libraries, each in
// system_directory (without a trailing backslash), that loads and exports
// it; a library that loads without it is freed and the next one tried. Null
// when none serves or the splitting fails; otherwise the array of *count
// elements, one block of local memory that LocalFree releases and that
// outlasts the library.
WideChar** SplitCommandLineWith(const SplitterCalls& calls, const WideChar* system_directory,
                                const WideChar* const* libraries, uint32_t library_count, const WideChar* text,
                                int* count);

// SplitCommandLineWith the platform's calls, the system directory and
// SPLITTER_LIBRARIES.
WideChar** SplitCommandLine(const WideChar* text, int* count);
