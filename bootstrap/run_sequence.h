// The run sequence: every stage of a run in its fixed order, and the one place
// where what the stages report becomes the process's exit code.
#pragma once

#include <windows.h>
#include <stdint.h>

uint32_t RunBootstrapper(HMODULE module);
