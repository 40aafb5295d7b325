// The do-nothing program of the benchmark: ends at once with 0. Alone it is
// the cost of starting any image under the platform; padded with an
// incompressible resource it is the setup program of the measured runs.
#include <windows.h>

extern "C" void __stdcall NoopEntry() { ExitProcess(0); }
