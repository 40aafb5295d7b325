// The bootstrapper's own exit codes. Any other exit code of a run is the
// setup program's, passed on unchanged. They live on this floor because the
// cleanup test of the launch options already decides EXIT_OK.
#pragma once

#include <stdint.h>

enum : uint32_t {
  EXIT_OK = 0,
  EXIT_NO_WORK_DIR = 101,
  EXIT_EXTRACT_FAILED = 102,
  EXIT_SETUP_LAUNCH_FAILED = 103,
};
