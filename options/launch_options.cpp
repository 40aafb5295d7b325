#include "options/launch_options.h"

#include <windows.h>

#include "options/exit_codes.h"
#include "options/product_ids.h"
#include "text/bounded_string.h"

namespace {

typedef WideChar**(WINAPI* CommandLineToArgvFunction)(const WideChar*, int*);

// The image imports nothing but KERNEL32 and ADVAPI32: a library imported at
// load time brings in its own imports before the entry point can restrict the
// search, and those are looked for beside the image first, in a download
// folder among anybody's files. The splitter's library is therefore loaded
// here, after the restriction, from the system directory, its own imports
// searched there first. A library that cannot be loaded leaves the command
// line unsplit.
WideChar** SplitCommandLine(const WideChar* text, int* count) {
  PathBuffer path;
  const UINT length = GetSystemDirectoryW(path.text, PathBuffer::CAPACITY);
  if (length == 0 || length >= PathBuffer::CAPACITY || !path.Append(L"\\shell32.dll")) return nullptr;
  HMODULE library = LoadLibraryExW(path.text, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) return nullptr;
  const CommandLineToArgvFunction split = reinterpret_cast<CommandLineToArgvFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "CommandLineToArgvW")));
  // The array is local memory, freed with LocalFree, and outlasts the library.
  WideChar** argv = split != nullptr ? split(text, count) : nullptr;
  FreeLibrary(library);
  return argv;
}

enum OptionEffect { SELECT_SXS, NO_EFFECT, FRAME, LAUNCHER, MULTI_INSTALL, SYSTEM_LEVEL, CLEANUP_ONLY };

struct OptionName {
  const WideChar* name;
  OptionEffect effect;
};

// Tested in this order; the names differ as whole strings, so at most one
// matches an argument.
const OptionName OPTION_NAMES[] = {
    {L"--kolvex-sxs", SELECT_SXS},     {L"--kolvex", NO_EFFECT},         {L"--kolvex-frame", FRAME},
    {L"--ruvelo-host", LAUNCHER},      {L"--ruvelo-launcher", LAUNCHER}, {L"--multi-install", MULTI_INSTALL},
    {L"--system-level", SYSTEM_LEVEL}, {L"--cleanup", CLEANUP_ONLY},
};

void ApplyOption(LaunchOptions& options, OptionEffect effect) {
  switch (effect) {
    case SELECT_SXS: options.product_id = PRODUCT_ID_SXS; break;
    case NO_EFFECT: break;
    case FRAME: options.frame_product = true; break;
    case LAUNCHER: options.launcher_product = true; break;
    case MULTI_INSTALL: options.multi_install = true; break;
    case SYSTEM_LEVEL: options.system_level = true; break;
    case CLEANUP_ONLY: options.operation = CLEANUP; break;
  }
}

}  // namespace

LaunchOptions::LaunchOptions() : argv(nullptr) { Reset(); }

LaunchOptions::~LaunchOptions() { Reset(); }

void LaunchOptions::Reset() {
  if (argv != nullptr) {
    LocalFree(argv);
    argv = nullptr;
  }
  command_line = nullptr;
  argc = 0;
  operation = INSTALL;
  frame_product = false;
  launcher_product = false;
  multi_install = false;
  system_level = false;
  product_id = PRODUCT_ID_PRIMARY;
}

bool LaunchOptions::Parse(const WideChar* text) {
  Reset();
  command_line = text;
  int count = 0;
  argv = SplitCommandLine(text, &count);
  if (argv == nullptr) return false;
  argc = count;
  for (int32_t i = 1; i < argc; ++i) {
    for (const OptionName& option : OPTION_NAMES) {
      if (lstrcmpiW(argv[i], option.name) == 0) {
        ApplyOption(*this, option.effect);
        break;
      }
    }
  }
  return true;
}

bool LaunchOptions::ParseProcessCommandLine() { return Parse(GetCommandLineW()); }

const WideChar* LaunchOptions::ProgramArgument() const { return (argv != nullptr && argc >= 1) ? argv[0] : nullptr; }

bool LaunchOptions::IsCleanupOnly(uint32_t& exit_code) const {
  if (operation != CLEANUP) return false;
  exit_code = EXIT_OK;
  return true;
}
