#include "bootstrap/run_sequence.h"

#include "options/exit_codes.h"
#include "options/launch_options.h"
#include "registry/client_state.h"
#include "text/bounded_string.h"
#include "workdir/directory_removal.h"
#include "workdir/work_directory.h"

uint32_t RunBootstrapper(HMODULE module) {
  // Before the command line is looked at, so that cleanup runs and runs
  // whose command line cannot be split remove leftovers too.
  RemoveLeftoverWorkDirectories();
  uint32_t exit_code = EXIT_NO_WORK_DIR;
  LaunchOptions options;
  if (!options.ParseProcessCommandLine()) return exit_code;
  if (options.IsCleanupOnly(exit_code)) return exit_code;
  PathBuffer work_dir;
  if (!MakeWorkDirectory(module, work_dir)) return exit_code;
  // The tag stays whatever happens from here on.
  MarkFullInstaller(options);
  PathBuffer archive_path;
  PathBuffer setup_path;
  // The payload stage takes this place. Until it exists nothing is unpacked,
  // so an install run must end as a failed unpack, never as a success.
  exit_code = EXIT_EXTRACT_FAILED;
  if (UnpackedFilesRemovable()) DiscardUnpackedFiles(work_dir, archive_path, setup_path);
  return exit_code;
}
