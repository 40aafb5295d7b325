// Runs that meet faults: a temporary directory that fills up part way through
// the payload, and setup programs that crash or end with their archive open.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/setup_report.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ChildRun;
using test_support::ClientStateGuard;
using test_support::ListDirectory;
using test_support::ScratchDirectory;

class FaultRun : public ::testing::Test {
 protected:
  ChildRun Run(const std::wstring& temp, const std::map<std::wstring, std::wstring>& extra = {}) {
    const std::wstring image = home_.Child(L"installer.exe");
    CopyFileW(BuiltProgram(L"install_cabinet.exe").c_str(), image.c_str(), FALSE);
    std::map<std::wstring, std::wstring> environment = {{L"KOLVEX_DEMO_REPORT", reports_.Child(L"report.txt")}};
    for (const auto& item : extra) environment[item.first] = item.second;
    return test_support::RunImage(image, L"", temp, environment);
  }
  std::vector<test_support::SetupRecord> Records() {
    return test_support::ReadSetupReport(reports_.Child(L"report.txt"));
  }

  const ClientStateGuard guard_;
  ScratchDirectory temp_;
  ScratchDirectory home_;
  ScratchDirectory reports_;
};

TEST_F(FaultRun, ACrashingSetupProgramsExceptionCodeIsTheExitCodeAndItsFilesAreDiscarded) {
  const ChildRun run = Run(temp_.path(), {{L"KOLVEX_DEMO_CRASH", L"1"}});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(static_cast<DWORD>(0xC0000005), run.exit_code);
  ASSERT_EQ(1u, Records().size());
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

// The system closes the archive when the setup program ends, before the
// bootstrapper's wait returns: the discard finds nothing open.
TEST_F(FaultRun, ASetupProgramThatEndsWithItsArchiveOpenLeavesNothing) {
  const ChildRun run = Run(temp_.path(), {{L"KOLVEX_DEMO_LEAK_ARCHIVE", L"1"}, {L"KOLVEX_DEMO_EXIT_CODE", L"7"}});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(7u, run.exit_code);
  const auto records = Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(42000, records[0].archive_bytes);
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

// FAULT_TMPFS_DIR names (as a Windows path) a directory with two small file
// systems mounted by the CTest fixture: "small" cannot hold the archive,
// "medium" holds the archive but not the setup program's cabinet. Under Wine
// the write that fills the disk reports success with fewer bytes; the
// bootstrapper takes that as the failure it is. Whatever file was being
// written stays, partly written and unrecorded, with its work directory; the
// archive, when complete and recorded, is discarded.
TEST_F(FaultRun, ATemporaryDirectoryThatFillsUpEndsWith102AndKeepsOnlyThePartlyWrittenFile) {
  const char* mounts = std::getenv("FAULT_TMPFS_DIR");
  if (mounts == nullptr || !test_support::FileExists(test_support::Widen(mounts) + L"\\mounted"))
    GTEST_SKIP() << "no small file systems mounted (needs root and mount)";
  const struct {
    const wchar_t* name;
    const wchar_t* partly_written;
    unsigned long long full_size;
  } cases[] = {{L"small", L"KOLVEX.PACKED.7Z", 42000}, {L"medium", L"SETUP.EX_", 0}};
  for (const auto& c : cases) {
    const std::wstring temp = test_support::Widen(mounts) + L"\\" + c.name;
    const ChildRun run = Run(temp);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(102u, run.exit_code) << test_support::Narrow(c.name);
    EXPECT_TRUE(Records().empty());
    const auto left = ListDirectory(temp);
    ASSERT_EQ(1u, left.size()) << test_support::Narrow(c.name);
    const std::wstring work_dir = temp + L"\\" + left[0];
    EXPECT_EQ(std::vector<std::wstring>{c.partly_written}, ListDirectory(work_dir)) << test_support::Narrow(c.name);
    std::string bytes;
    ASSERT_TRUE(test_support::ReadFileBytes(work_dir + L"\\" + c.partly_written, &bytes));
    EXPECT_GT(bytes.size(), 0u);
    if (c.full_size != 0) {
      EXPECT_LT(bytes.size(), c.full_size);
    }
    test_support::RemoveTree(work_dir);
  }
}

}  // namespace
