// The entry point's restriction of the library search, and the libraries
// that a whole install run loads after it, as they reach the system (through
// the entry probe, entry_probe.cpp). Wine's loader prefers its builtin
// libraries and shows none of this; the planted-library tests show what it
// can.
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/call_recorder.h"
#include "support/registry_scratch.h"
#include "support/setup_report.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ChildRun;
using test_support::RecordedCall;
using test_support::ScratchDirectory;

std::vector<RecordedCall> ReadProbeReport(const std::wstring& path) {
  std::string bytes;
  std::vector<RecordedCall> calls;
  if (!test_support::ReadFileBytes(path, &bytes)) return calls;
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    RecordedCall call;
    call.function = line.substr(0, first);
    call.text = test_support::Widen(line.substr(first + 1, second - first - 1));
    call.flags = static_cast<DWORD>(std::stoul(line.substr(second + 1), nullptr, 16));
    calls.push_back(call);
  }
  return calls;
}

// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) makes Windows look
// for every library loaded at run time, by the system's own libraries too,
// in the system directory only; LOAD_LIBRARY_SEARCH_DEFAULT_DIRS would add
// the executable's directory, where a download lies among anybody's files,
// and SetDllDirectoryW("") takes the current directory out of the search
// where the first is missing. Both come before the first load; every load of
// the run names a library of the system directory (LoadsFromSystemDirectory).
TEST(EntryPoint, RestrictsTheLibrarySearchBeforeTheRunLoadsAnyLibrary) {
  const test_support::ClientStateGuard guard;
  test_support::DeleteOstrelTree();
  ScratchDirectory temp;
  ScratchDirectory reports;
  const std::wstring probe_report = reports.Child(L"probe.txt");
  const std::wstring setup_report = reports.Child(L"setup.txt");
  const ChildRun run = test_support::RunImage(
      BuiltProgram(L"entry_probe.exe"), L"--system-level", temp.path(),
      {{L"ENTRY_PROBE_REPORT", probe_report}, {L"KOLVEX_DEMO_REPORT", setup_report}, {L"KOLVEX_DEMO_EXIT_CODE", L"0"}});
  test_support::DeleteOstrelTree();
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  // The whole run: the setup program came out of the cabinet and ran.
  EXPECT_EQ(1u, test_support::ReadSetupReport(setup_report).size());

  const std::vector<RecordedCall> calls = ReadProbeReport(probe_report);
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ("SetDllDirectoryW", calls[0].function);
  EXPECT_EQ(L"", calls[0].text);
  EXPECT_EQ("SetDefaultDllDirectories", calls[1].function);
  EXPECT_EQ(static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32), calls[1].flags);
  // The splitter's library and the cabinet library at least.
  size_t loads = 0;
  for (size_t i = 2; i < calls.size(); ++i) {
    EXPECT_EQ("LoadLibraryExW", calls[i].function);
    if (calls[i].function != "LoadLibraryExW") continue;
    ++loads;
    EXPECT_TRUE(test_support::LoadsFromSystemDirectory(calls[i]))
        << test_support::Narrow(calls[i].text) << " flags " << calls[i].flags;
  }
  EXPECT_GE(loads, 2u);
}

}  // namespace
