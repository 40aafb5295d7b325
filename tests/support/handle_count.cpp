#include "support/handle_count.h"

#include <algorithm>

namespace test_support {

namespace {

template <typename Value>
void Remove(std::vector<Value>& open, Value value) {
  const auto found = std::find(open.begin(), open.end(), value);
  if (found != open.end()) open.erase(found);
}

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

std::vector<HANDLE> UnclosedHandles(const std::vector<RecordedCall>& calls) {
  std::vector<HANDLE> open;
  for (const RecordedCall& call : calls) {
    if (call.function == "CreateFileW" && call.succeeded) open.push_back(call.handle);
    if (call.function == "CreateProcessW" && call.succeeded) {
      open.push_back(call.handle);
      open.push_back(call.second_handle);
    }
    if (call.function == "CloseHandle" && call.succeeded) Remove(open, call.handle);
  }
  return open;
}

size_t HandlesGiven(const std::vector<RecordedCall>& calls) {
  size_t given = 0;
  for (const RecordedCall& call : calls) {
    if (call.function == "CreateFileW" && call.succeeded) given += 1;
    if (call.function == "CreateProcessW" && call.succeeded) given += 2;
  }
  return given;
}

std::vector<const void*> UnfreedBlocks(const std::vector<RecordedCall>& calls) {
  std::vector<const void*> live;
  for (const RecordedCall& call : calls) {
    if (call.function == "HeapAlloc" && call.succeeded) live.push_back(call.block);
    if (call.function == "HeapFree" && call.succeeded) Remove(live, call.block);
  }
  return live;
}

std::vector<HANDLE> UnendedSearches(const std::vector<RecordedCall>& calls) {
  std::vector<HANDLE> open;
  for (const RecordedCall& call : calls) {
    if ((call.function == "FindFirstFileW" || call.function == "FindFirstFileExW") && call.succeeded)
      open.push_back(call.handle);
    if (call.function == "FindClose" && call.succeeded) Remove(open, call.handle);
  }
  return open;
}

long OpenHandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return static_cast<long>(count);
  // A running process always holds some handles: none found means the
  // values could not be tried.
  const long tried = CountByTryingHandleValues();
  return tried > 0 ? tried : -1;
}

}  // namespace test_support
