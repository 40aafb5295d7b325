// The bootstrapper's own exit codes, which the run sequence alone decides.
// Any other exit code of a run is the setup program's, passed on unchanged.
#pragma once

#include <stdint.h>

enum : uint32_t {
  // A cleanup run, done.
  EXIT_OK = 0,
  // The platform could not split the command line: no run was possible.
  EXIT_COMMAND_LINE_UNSPLIT = 101,
  // Neither the temporary directory nor the image's own one took a work
  // directory: no run was possible either, hence the same code.
  EXIT_NO_WORK_DIR = 101,
  // The payload could not be unpacked into the work directory: a resource
  // missing or unreadable, a file that could not be written, a cabinet that
  // did not expand, or a patch the installed setup program did not apply.
  EXIT_EXTRACT_FAILED = 102,
  // The setup program could not be started, waited for or its exit code read,
  // or the bootstrapper's own arguments did not all fit on a command line
  // (the install one, or the installed setup program's on a patch).
  EXIT_SETUP_LAUNCH_FAILED = 103,
};
