#include "options/launch_options.h"

#include <windows.h>

#include "options/command_line_splitter.h"
#include "options/product_ids.h"
#include "text/bounded_string.h"

namespace {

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

bool LaunchOptions::IsCleanupOnly() const { return operation == CLEANUP; }
