// The bootstrapper's command line, split by the platform and interpreted for
// the eight option names that concern the bootstrapper itself. Every argument,
// recognised or not, still goes on to the setup program.
#pragma once

#include <stdint.h>

#include "text/bounded_string.h"

enum LaunchOperation : uint32_t { INSTALL = 0, CLEANUP = 1 };

struct LaunchOptions {
  WideChar** argv;  // owned; released with LocalFree
  const WideChar* product_id;
  const WideChar* command_line;  // borrowed: the text that was split
  int32_t argc;
  LaunchOperation operation;
  bool frame_product;
  bool launcher_product;
  bool multi_install;
  bool system_level;

  LaunchOptions();
  ~LaunchOptions();
  LaunchOptions(const LaunchOptions&) = delete;
  LaunchOptions& operator=(const LaunchOptions&) = delete;

  // Releases the argument array and restores the defaults.
  void Reset();
  // Splits text and interprets it; false when the platform could not split it.
  bool Parse(const WideChar* text);
  bool ParseProcessCommandLine();
  // The program's name as written on the command line, or null.
  const WideChar* ProgramArgument() const;
  // True for a cleanup run ("--cleanup"), which ends once the leftovers are
  // removed; the run sequence gives it its exit code.
  bool IsCleanupOnly() const;
};
