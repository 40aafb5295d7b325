// How many handles this process holds, for tests that show an operation
// leaves none open.
#pragma once

#include <windows.h>

namespace test_support {

// GetProcessHandleCount where the platform keeps the count; Wine answers 0
// there, and then the entries of this process in the system's handle table
// are counted. -1 when neither answers.
long OpenHandleCount();

}  // namespace test_support
