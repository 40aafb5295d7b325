#include "support/handle_count.h"

namespace test_support {

namespace {

// Handle values are multiples of 4, and Wine gives out the lowest free one:
// an operation's handle is never above the handles already open, so the
// search ends after a long run of free values behind the last open one.
const ULONG_PTR HANDLE_STEP = 4;
const ULONG_PTR FREE_RUN_THAT_ENDS_THE_SEARCH = 4096;

long CountByTryingHandleValues() {
  long count = 0;
  ULONG_PTR free_run = 0;
  for (ULONG_PTR value = HANDLE_STEP; free_run < FREE_RUN_THAT_ENDS_THE_SEARCH; value += HANDLE_STEP) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      free_run = 0;
    } else {
      ++free_run;
    }
  }
  return count;
}

}  // namespace

long OpenHandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return static_cast<long>(count);
  return CountByTryingHandleValues();
}

}  // namespace test_support
