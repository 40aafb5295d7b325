// End-to-end runs of the built image as a child process, each with its own
// scratch temporary directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/registry_scratch.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ListDirectory;
using test_support::RunImage;
using test_support::ScratchDirectory;

// A child process cannot be given a redirected registry, so these runs use
// the real keys of the build tree's private prefix. Every test that creates
// client state there, or starts an install run that may tag it, holds this
// lock of the prefix's wineserver for its whole length.
class ClientStateGuard {
 public:
  ClientStateGuard() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\BootstrapperTestsClientState")) {
    if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
  }
  ~ClientStateGuard() {
    if (mutex_ == nullptr) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  ClientStateGuard(const ClientStateGuard&) = delete;
  ClientStateGuard& operator=(const ClientStateGuard&) = delete;

 private:
  HANDLE mutex_;
};

TEST(RunSequence, CleanupInAnyLetterCaseAndAmongOtherArgumentsEndsWithZeroAndCreatesNothing) {
  const wchar_t* argument_lines[] = {
      L"--cleanup", L"--CleanUp", L"--CLEANUP", L"--system-level --cleanup", L"x \"--cleanup\" --multi-install y",
  };
  for (const wchar_t* arguments : argument_lines) {
    ScratchDirectory temp;
    const test_support::ChildRun run = RunImage(BuiltProgram(L"bootstrapper.exe"), arguments, temp.path());
    ASSERT_TRUE(run.started);
    EXPECT_EQ(0u, run.exit_code) << test_support::Narrow(arguments);
    EXPECT_TRUE(ListDirectory(temp.path()).empty()) << test_support::Narrow(arguments);
  }
}

TEST(RunSequence, CleanupLookalikesAreNotCleanupRuns) {
  const ClientStateGuard guard;
  for (const wchar_t* arguments : {L"--cleanup=1", L"cleanup", L"--cleanups"}) {
    ScratchDirectory temp;
    const test_support::ChildRun run = RunImage(BuiltProgram(L"bootstrapper.exe"), arguments, temp.path());
    ASSERT_TRUE(run.started);
    EXPECT_NE(0u, run.exit_code) << test_support::Narrow(arguments);
  }
}

const wchar_t OSTREL_KEY[] = L"Software\\Ostrel";
const wchar_t PRIMARY_STATE_KEY[] = L"Software\\Ostrel\\Update\\ClientState\\{5C3E0B71-2A9D-4f68-B1E4-7D20C95A3F18}";

void DeleteOstrelTree() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    RegDeleteTreeW(root, OSTREL_KEY);
    RegDeleteKeyW(root, OSTREL_KEY);
  }
}

class RunSequenceClientState : public ::testing::Test {
 protected:
  void SetUp() override { DeleteOstrelTree(); }
  void TearDown() override { DeleteOstrelTree(); }

  test_support::ChildRun Run(const std::wstring& arguments) {
    ScratchDirectory temp;
    return RunImage(BuiltProgram(L"bootstrapper.exe"), arguments, temp.path());
  }

  const ClientStateGuard guard_;
};

TEST_F(RunSequenceClientState, InstallRunsAppendFullToAnExistingClientStateOnce) {
  ASSERT_TRUE(registry_scratch::SetRawValue(HKEY_CURRENT_USER, PRIMARY_STATE_KEY, L"ap", REG_SZ,
                                            registry_scratch::TextBytes(L"1.0-beta")));
  ASSERT_TRUE(Run(L"").started);
  ASSERT_TRUE(Run(L"").started);
  const registry_scratch::RawValue ap = registry_scratch::ReadRawValue(HKEY_CURRENT_USER, PRIMARY_STATE_KEY, L"ap");
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), ap.type);
  EXPECT_EQ(registry_scratch::TextBytes(L"1.0-beta-full"), ap.bytes);
  EXPECT_EQ(1, registry_scratch::ValueCount(HKEY_CURRENT_USER, PRIMARY_STATE_KEY));
}

TEST_F(RunSequenceClientState, InstallRunWithoutClientStateCreatesNothing) {
  for (const wchar_t* arguments : {L"", L"--multi-install", L"--kolvex-frame --kolvex-sxs", L"--system-level"}) {
    SCOPED_TRACE(test_support::Narrow(arguments));
    ASSERT_TRUE(Run(arguments).started);
    EXPECT_FALSE(registry_scratch::KeyExists(HKEY_CURRENT_USER, OSTREL_KEY));
    EXPECT_FALSE(registry_scratch::KeyExists(HKEY_LOCAL_MACHINE, OSTREL_KEY));
  }
}

TEST_F(RunSequenceClientState, CleanupRunLeavesTheRegistryAlone) {
  ASSERT_TRUE(Run(L"--cleanup").started);
  EXPECT_FALSE(registry_scratch::KeyExists(HKEY_CURRENT_USER, OSTREL_KEY));

  ASSERT_TRUE(registry_scratch::SetRawValue(HKEY_CURRENT_USER, PRIMARY_STATE_KEY, L"ap", REG_SZ,
                                            registry_scratch::TextBytes(L"1.0")));
  const test_support::ChildRun run = Run(L"--cleanup");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_EQ(registry_scratch::TextBytes(L"1.0"),
            registry_scratch::ReadRawValue(HKEY_CURRENT_USER, PRIMARY_STATE_KEY, L"ap").bytes);
  EXPECT_EQ(1, registry_scratch::ValueCount(HKEY_CURRENT_USER, PRIMARY_STATE_KEY));
}

}  // namespace
