// The image's entry point. No runtime start-up code runs before it and none
// runs after it: the process ends inside.
#include <windows.h>

#include "bootstrap/run_sequence.h"

extern "C" void __stdcall BootstrapperEntry() {
  HMODULE module = GetModuleHandleW(nullptr);
  ExitProcess(RunBootstrapper(module));
}
