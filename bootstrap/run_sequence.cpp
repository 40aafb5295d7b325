#include "bootstrap/run_sequence.h"

#include "bootstrap/exit_codes.h"
#include "bootstrap/keep_files.h"
#include "leftovers/leftover_removal.h"
#include "options/launch_options.h"
#include "payload/unpack_payload.h"
#include "registry/client_state.h"
#include "setup/patch_command.h"
#include "setup/setup_invocation.h"
#include "text/bounded_string.h"
#include "timing/stage_timing.h"
#include "workdir/discard_unpacked_files.h"
#include "workdir/work_directory.h"

namespace {

// The patch route's second half: the installed setup program builds the new
// setup program from the patch. The patch stays in the work directory when it
// did, and goes otherwise.
PatchOutcome PatchSetupProgram(const LaunchOptions& options, const PathBuffer& work_dir, HANDLE work_dir_hold,
                               PathBuffer& setup_path, HANDLE* setup_hold) {
  PathBuffer new_setup_path;
  const PatchOutcome patched = PatchedSetupPath(work_dir, new_setup_path)
                                   ? RunPatchCommand(options, setup_path.text, new_setup_path.text)
                                   : PatchOutcome::NOT_PATCHED;
  const bool taken =
      TakePatchedSetup(patched == PatchOutcome::PATCHED, work_dir_hold, new_setup_path, setup_path, setup_hold);
  return (patched == PatchOutcome::PATCHED && !taken) ? PatchOutcome::NOT_PATCHED : patched;
}

}  // namespace

uint32_t RunBootstrapper(HMODULE module) {
  // Before the command line is looked at, so that cleanup runs and runs
  // whose command line cannot be split remove leftovers too.
  STAGE_MARK("start");
  RemoveLeftoverWorkDirectories();
  STAGE_MARK("leftover_removal");
  LaunchOptions options;
  if (!options.ParseProcessCommandLine()) return EXIT_COMMAND_LINE_UNSPLIT;
  if (options.IsCleanupOnly()) return EXIT_OK;
  STAGE_MARK("command_line");
  PathBuffer work_dir;
  // Held from its creation until the discard, so that the leftover removal
  // of bootstrappers started meanwhile passes it by, and everything the run
  // writes and deletes is opened relative to it; the place it lies in is held
  // as long, so that nobody can redirect its path.
  HANDLE work_dir_hold = nullptr;
  HANDLE place_hold = nullptr;
  if (!MakeWorkDirectory(module, work_dir, &work_dir_hold, &place_hold)) return EXIT_NO_WORK_DIR;
  STAGE_MARK("work_directory");
  // The tag stays whatever happens from here on.
  MarkFullInstaller(options);
  STAGE_MARK("registry_tag");
  PathBuffer archive_path;
  PathBuffer setup_path;
  // Nobody can rewrite or rename the setup program from its write until its
  // process has been created and its image compared with the file held.
  HANDLE setup_hold = nullptr;
  const UnpackOutcome unpacked = UnpackPayload(module, work_dir, work_dir_hold, archive_path, setup_path, &setup_hold);
  PatchOutcome patched = PatchOutcome::PATCHED;
  if (unpacked == UnpackOutcome::PATCH_UNPACKED) {
    patched = PatchSetupProgram(options, work_dir, work_dir_hold, setup_path, &setup_hold);
  }
  uint32_t exit_code = EXIT_EXTRACT_FAILED;
  if (patched == PatchOutcome::ARGUMENTS_LEFT_OUT) {
    // Own arguments that no command line can hold end the run as a setup
    // program that cannot be started does.
    exit_code = EXIT_SETUP_LAUNCH_FAILED;
  } else if (unpacked != UnpackOutcome::NOT_UNPACKED && patched == PatchOutcome::PATCHED) {
    // The payload is on disk: give its pages back before the long wait.
    SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
    STAGE_MARK("working_set_release");
    if (!RunInstallCommand(options, archive_path.text, setup_path.text, exit_code, &setup_hold)) {
      exit_code = EXIT_SETUP_LAUNCH_FAILED;
    }
    // Still open only where the command line was not built.
    if (setup_hold != nullptr) CloseHandle(setup_hold);
    STAGE_MARK("setup_run");
  }
  // Only the two unpacked files and then the directory, if it is empty by
  // now; anything else keeps it until a later run's leftover removal. Still
  // held, so that what is removed is what this run made; the discard ends
  // the hold.
  if (UnpackedFilesRemovable()) DiscardUnpackedFiles(work_dir_hold, archive_path, setup_path);
  ReleaseWorkDirectory(work_dir_hold);
  ReleaseWorkDirectory(place_hold);
  STAGE_MARK("discard");
  STAGE_TIMES_WRITE();
  return exit_code;
}
