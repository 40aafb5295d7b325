// Reading the records that the demo setup program (tools/demo_setup) appends
// to the report that KOLVEX_DEMO_REPORT names.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct SetupRecord {
  std::wstring command_line;
  std::wstring cwd;
  int pointer_bits = 0;  // 32 or 64: whether an x86 or an x64 build ran
  // Bytes the setup program could read from its archive; -1 when it could
  // not open it, -2 when it was given none.
  long long archive_bytes = -2;
  std::vector<std::pair<std::wstring, unsigned long long>> files;  // name, size
  unsigned long exit_code = 0;                                     // the code it meant to end with
};

// The records of a report file, in the order the runs wrote them; empty when
// the file is missing.
std::vector<SetupRecord> ReadSetupReport(const std::wstring& path);

// The path between the quotation marks behind option= in a command line the
// setup program received (--install-archive="...", --new-setup-exe="..."),
// or empty.
std::wstring QuotedValue(const std::wstring& command_line, const std::wstring& option);

// The directory that holds path: all before its last backslash.
std::wstring Parent(const std::wstring& path);

}  // namespace test_support
