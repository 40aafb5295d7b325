// What the product's code left open, read from the calls that a CallRecorder
// kept (call_recorder.h): counted from the product's own calls, so that
// whatever the platform's threads or libraries open and close meanwhile does
// not count.
#pragma once

#include <windows.h>

#include <vector>

#include "support/call_recorder.h"

namespace test_support {

// The handles that CreateFileW or CreateProcessW (process and thread) gave
// and CloseHandle did not close, in the order they were given.
std::vector<HANDLE> UnclosedHandles(const std::vector<RecordedCall>& calls);

// How many handles those calls gave.
size_t HandlesGiven(const std::vector<RecordedCall>& calls);

// The blocks that HeapAlloc gave and HeapFree did not free.
std::vector<const void*> UnfreedBlocks(const std::vector<RecordedCall>& calls);

}  // namespace test_support
