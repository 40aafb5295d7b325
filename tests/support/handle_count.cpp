#include "support/handle_count.h"

#include <vector>

namespace test_support {

namespace {

// The system's handle table as ntdll gives it (the extended form, whose
// process identifiers are not cut to 16 bits).
const int SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
const LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);

struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};

struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

typedef LONG(NTAPI* QuerySystemInformationFunction)(int, PVOID, ULONG, PULONG);

long CountInSystemTable() {
  const auto query = reinterpret_cast<QuerySystemInformationFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<char> buffer(1 << 16);
  ULONG needed = 0;
  LONG status;
  while ((status = query(SYSTEM_EXTENDED_HANDLE_INFORMATION, buffer.data(), static_cast<ULONG>(buffer.size()),
                         &needed)) == STATUS_INFO_LENGTH_MISMATCH) {
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) return -1;
  const HandleTable* table = reinterpret_cast<const HandleTable*>(buffer.data());
  long count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    if (table->entries[i].process_id == GetCurrentProcessId()) ++count;
  }
  return count;
}

}  // namespace

long OpenHandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return static_cast<long>(count);
  return CountInSystemTable();
}

}  // namespace test_support
