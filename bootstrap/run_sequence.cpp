#include "bootstrap/run_sequence.h"

#include "options/exit_codes.h"
#include "options/launch_options.h"
#include "registry/client_state.h"

uint32_t RunBootstrapper(HMODULE module) {
  (void)module;
  uint32_t exit_code = EXIT_NO_WORK_DIR;
  LaunchOptions options;
  if (!options.ParseProcessCommandLine()) return exit_code;
  if (options.IsCleanupOnly(exit_code)) return exit_code;
  // After the work directory is made, before unpacking: the tag stays whatever follows.
  MarkFullInstaller(options);
  // No work directory is made yet, so an install run ends as one without it.
  return exit_code;
}
