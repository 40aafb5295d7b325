#include "support/handle_count.h"

#include <algorithm>

namespace test_support {

namespace {

template <typename Value>
void Remove(std::vector<Value>& open, Value value) {
  const auto found = std::find(open.begin(), open.end(), value);
  if (found != open.end()) open.erase(found);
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

}  // namespace test_support
