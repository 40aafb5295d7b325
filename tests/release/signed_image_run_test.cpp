// The signed image, built in a scratch tree by the Release.SignedBuild test
// with a throwaway certificate and the demo payload, runs exactly as the
// tests' unsigned image of that payload: the same exit code and the same
// temporary directory afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ListDirectory;
using test_support::RunImage;
using test_support::ScratchDirectory;

struct Outcome {
  bool started;
  DWORD exit_code;
  std::vector<std::wstring> left;
};

Outcome RunInScratchTemp(const std::wstring& image, const wchar_t* arguments) {
  ScratchDirectory temp;
  const test_support::ChildRun run = RunImage(image, arguments, temp.path());
  return Outcome{run.started, run.exit_code, ListDirectory(temp.path())};
}

TEST(SignedImage, RunsWithTheExitCodeAndLeftoversOfTheUnsignedImage) {
  // Install runs may tag the client state of the prefix's registry.
  const test_support::ClientStateGuard guard;
  ASSERT_TRUE(test_support::FileExists(BuiltProgram(L"signed_bootstrapper.exe")));
  for (const wchar_t* arguments : {L"--cleanup", L"", L"--system-level"}) {
    const Outcome unsigned_run = RunInScratchTemp(BuiltProgram(L"test_bootstrapper.exe"), arguments);
    const Outcome signed_run = RunInScratchTemp(BuiltProgram(L"signed_bootstrapper.exe"), arguments);
    ASSERT_TRUE(unsigned_run.started);
    ASSERT_TRUE(signed_run.started);
    EXPECT_EQ(unsigned_run.exit_code, signed_run.exit_code) << test_support::Narrow(arguments);
    EXPECT_EQ(unsigned_run.left, signed_run.left) << test_support::Narrow(arguments);
  }
}

// An image that never started has the exit code 0 too: the run must have
// started for its code to count. An install run ends with 0 as well, and
// leaves an empty temporary directory: only its setup program writes the
// report.
TEST(SignedImage, CleanupRunOfTheSignedImageEndsWithZero) {
  ScratchDirectory reports;
  const std::wstring report = reports.Child(L"demo-report.txt");
  ScratchDirectory temp;
  const test_support::ChildRun run =
      RunImage(BuiltProgram(L"signed_bootstrapper.exe"), L"--cleanup", temp.path(), {{L"KOLVEX_DEMO_REPORT", report}});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_TRUE(ListDirectory(temp.path()).empty());
  EXPECT_FALSE(test_support::FileExists(report));
}

}  // namespace
