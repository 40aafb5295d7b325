// The patch route's run of the setup program already installed: it builds the
// new setup program from the patch that the payload unpacked.
#pragma once

#include <stdint.h>

#include "options/launch_options.h"
#include "text/bounded_string.h"

// What the installed setup program's run on the patch came to.
enum class PatchOutcome : uint32_t {
  // Started, and ended with 0.
  PATCHED,
  // No installed setup program recorded, its command line and the two paths
  // did not fit, or it was not started or waited for, or it ended otherwise.
  NOT_PATCHED,
  // The bootstrapper's own arguments did not all fit behind its command line:
  // nothing was started.
  ARGUMENTS_LEFT_OUT,
};

// Runs the installed setup program's command (FindPreviousSetupCommand) with
// " --update-setup-exe=\"<patch_path>\"", " --new-setup-exe=\"<new_setup_path>\""
// and the bootstrapper's own arguments, and waits for its end.
PatchOutcome RunPatchCommand(const LaunchOptions& options, const WideChar* patch_path, const WideChar* new_setup_path);
