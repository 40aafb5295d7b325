// How many handles this process holds, for tests that show an operation
// leaves none open.
#pragma once

#include <windows.h>

namespace test_support {

// GetProcessHandleCount where the platform keeps the count. Wine answers 0
// there; then this process's handle values are tried one by one with
// GetHandleInformation, which asks only about this process. (Wine 8's
// wineserver crashes, walking past the end of a process's handle table, when
// asked for the system's whole handle table while many processes come and
// go, as in a parallel test run, and takes every program of the prefix with
// it.)
long OpenHandleCount();

}  // namespace test_support
