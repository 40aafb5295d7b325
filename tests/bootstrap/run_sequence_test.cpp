// End-to-end runs of the built image as a child process, each with its own
// scratch temporary directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/private_access.h"
#include "support/registry_scratch.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ListDirectory;
using test_support::RunImage;
using test_support::ScratchDirectory;

using test_support::ClientStateGuard;

TEST(RunSequence, CleanupInAnyLetterCaseAndAmongOtherArgumentsEndsWithZeroAndCreatesNothing) {
  const wchar_t* argument_lines[] = {
      L"--cleanup", L"--CleanUp", L"--CLEANUP", L"--system-level --cleanup", L"x \"--cleanup\" --multi-install y",
  };
  for (const wchar_t* arguments : argument_lines) {
    ScratchDirectory temp;
    ScratchDirectory reports;
    const std::wstring report = reports.Child(L"demo-report.txt");
    const test_support::ChildRun run =
        RunImage(BuiltProgram(L"test_bootstrapper.exe"), arguments, temp.path(), {{L"KOLVEX_DEMO_REPORT", report}});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(0u, run.exit_code) << test_support::Narrow(arguments);
    EXPECT_TRUE(ListDirectory(temp.path()).empty()) << test_support::Narrow(arguments);
    // An install run ends with 0 and an empty temporary directory too; only
    // its setup program writes the report.
    EXPECT_FALSE(test_support::FileExists(report)) << test_support::Narrow(arguments);
  }
}

TEST(RunSequence, CleanupLookalikesAreNotCleanupRuns) {
  const ClientStateGuard guard;
  for (const wchar_t* arguments : {L"--cleanup=1", L"cleanup", L"--cleanups"}) {
    ScratchDirectory temp;
    ScratchDirectory reports;
    const std::wstring report = reports.Child(L"demo-report.txt");
    const test_support::ChildRun run =
        RunImage(BuiltProgram(L"test_bootstrapper.exe"), arguments, temp.path(), {{L"KOLVEX_DEMO_REPORT", report}});
    ASSERT_TRUE(run.started);
    // An install run: the demo setup program ran and reported.
    EXPECT_EQ(0u, run.exit_code) << test_support::Narrow(arguments);
    EXPECT_TRUE(test_support::FileExists(report)) << test_support::Narrow(arguments);
  }
}

// Leftover removal comes before the command line is looked at, so a cleanup
// run removes leftovers too; an install run removes them, then makes, uses
// and removes a work directory of its own.
TEST(RunSequence, EveryRunFirstRemovesLeftoverDirectoriesFromItsTemporaryDirectory) {
  const ClientStateGuard guard;
  const struct {
    const wchar_t* arguments;
    DWORD exit_code;
  } cases[] = {{L"", 0u}, {L"--cleanup", 0u}, {L"x --CLEANUP", 0u}, {L"--system-level", 0u}};
  for (const auto& c : cases) {
    ScratchDirectory temp;
    // The "KV_" leftover with the rights a run gives its work directory.
    PrivateAccess access;
    ASSERT_TRUE(MakePrivateAccess(access));
    ASSERT_TRUE(CreateDirectoryW(temp.Child(L"KV_1A2B3.tmp").c_str(), &access.attributes));
    for (const wchar_t* directory :
         {L"KV_1A2B3.tmp\\sub", L"kolvex_abc", L"kolvex_abc\\x", L"kolvex_abc\\x\\y", L"keep"}) {
      ASSERT_TRUE(CreateDirectoryW(temp.Child(directory).c_str(), nullptr));
    }
    for (const wchar_t* file : {L"KV_1A2B3.tmp\\kolvex.packed.7z", L"KV_1A2B3.tmp\\sub\\setup.exe",
                                L"kolvex_abc\\x\\y\\z", L"keep\\a", L"KV_FILE.tmp"}) {
      ASSERT_TRUE(test_support::WriteFileBytes(temp.Child(file), "content"));
    }
    const test_support::ChildRun run = RunImage(BuiltProgram(L"test_bootstrapper.exe"), c.arguments, temp.path());
    ASSERT_TRUE(run.started);
    EXPECT_EQ(c.exit_code, run.exit_code) << test_support::Narrow(c.arguments);
    EXPECT_EQ((std::vector<std::wstring>{L"KV_FILE.tmp", L"keep"}), ListDirectory(temp.path()))
        << test_support::Narrow(c.arguments);
    EXPECT_TRUE(test_support::FileExists(temp.Child(L"keep\\a")));
  }
}

using test_support::DeleteOstrelTree;
using test_support::OSTREL_KEY;
using test_support::PrimaryStateKey;

class RunSequenceClientState : public ::testing::Test {
 protected:
  void SetUp() override { DeleteOstrelTree(); }
  void TearDown() override { DeleteOstrelTree(); }

  test_support::ChildRun Run(const std::wstring& arguments) {
    ScratchDirectory temp;
    return RunImage(BuiltProgram(L"test_bootstrapper.exe"), arguments, temp.path());
  }

  const ClientStateGuard guard_;
};

TEST_F(RunSequenceClientState, InstallRunsAppendFullToAnExistingClientStateOnce) {
  ASSERT_TRUE(test_support::SetRawValue(HKEY_CURRENT_USER, PrimaryStateKey(), L"ap", REG_SZ,
                                        test_support::TextBytes(L"1.0-beta")));
  ASSERT_TRUE(Run(L"").started);
  ASSERT_TRUE(Run(L"").started);
  const test_support::RawValue ap = test_support::ReadRawValue(HKEY_CURRENT_USER, PrimaryStateKey(), L"ap");
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), ap.type);
  EXPECT_EQ(test_support::TextBytes(L"1.0-beta-full"), ap.bytes);
  EXPECT_EQ(1, test_support::ValueCount(HKEY_CURRENT_USER, PrimaryStateKey()));
}

TEST_F(RunSequenceClientState, InstallRunWithoutClientStateCreatesNothing) {
  for (const wchar_t* arguments : {L"", L"--multi-install", L"--kolvex-frame --kolvex-sxs", L"--system-level"}) {
    SCOPED_TRACE(test_support::Narrow(arguments));
    ASSERT_TRUE(Run(arguments).started);
    EXPECT_FALSE(test_support::KeyExists(HKEY_CURRENT_USER, OSTREL_KEY));
    EXPECT_FALSE(test_support::KeyExists(HKEY_LOCAL_MACHINE, OSTREL_KEY));
  }
}

TEST_F(RunSequenceClientState, CleanupRunLeavesTheRegistryAlone) {
  ASSERT_TRUE(Run(L"--cleanup").started);
  EXPECT_FALSE(test_support::KeyExists(HKEY_CURRENT_USER, OSTREL_KEY));

  ASSERT_TRUE(
      test_support::SetRawValue(HKEY_CURRENT_USER, PrimaryStateKey(), L"ap", REG_SZ, test_support::TextBytes(L"1.0")));
  const test_support::ChildRun run = Run(L"--cleanup");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_EQ(test_support::TextBytes(L"1.0"),
            test_support::ReadRawValue(HKEY_CURRENT_USER, PrimaryStateKey(), L"ap").bytes);
  EXPECT_EQ(1, test_support::ValueCount(HKEY_CURRENT_USER, PrimaryStateKey()));
}

}  // namespace
