// End-to-end runs of the built image as a child process, each with its own
// scratch temporary directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ListDirectory;
using test_support::RunImage;
using test_support::ScratchDirectory;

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
  for (const wchar_t* arguments : {L"--cleanup=1", L"cleanup", L"--cleanups"}) {
    ScratchDirectory temp;
    const test_support::ChildRun run = RunImage(BuiltProgram(L"bootstrapper.exe"), arguments, temp.path());
    ASSERT_TRUE(run.started);
    EXPECT_NE(0u, run.exit_code) << test_support::Narrow(arguments);
  }
}

}  // namespace
