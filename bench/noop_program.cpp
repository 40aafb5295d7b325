// The do-nothing program of the benchmark: ends at once with 0. It is the
// cost of starting any image under the platform.
#include <windows.h>

extern "C" void __stdcall NoopEntry() { ExitProcess(0); }
