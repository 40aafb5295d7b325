// What the product's code left open, read from the calls that a CallRecorder
// kept (call_recorder.h): counted from the product's own calls, so that
// whatever the platform's threads or libraries open and close meanwhile does
// not count. And, where no recorder can see the calls, this process's open
// handles counted one by one.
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

// The searches that FindFirstFileW or FindFirstFileExW began and FindClose
// did not end. (Wine closes a search's handle once the search has run to its
// end, so a count of open handles misses them, but keeps the search's record
// on the heap until FindClose.)
std::vector<HANDLE> UnendedSearches(const std::vector<RecordedCall>& calls);

// GetProcessHandleCount where the platform keeps the count. Wine answers 0
// there; then this process's handle values are tried one by one with
// GetHandleInformation, which asks only about this process. (Wine 8's
// wineserver crashes, walking past the end of a process's handle table, when
// asked for the system's whole handle table while many processes come and
// go, as in a parallel test run, and takes every program of the prefix with
// it.) -1 when neither way counts any.
long OpenHandleCount();

}  // namespace test_support
