// End-to-end runs of the built image, copied into a directory of the test's
// choosing: where the work directory of an install run can be made, and that
// the run takes it away again. An install run that got its work directory
// ends with the demo setup program's 0, one that did not with 101.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "workdir/workdir_test_support.h"

namespace {

using test_support::DirectoryExists;
using test_support::ListDirectory;
using test_support::MakeDirectoryOfLength;
using test_support::ScratchDirectory;

// An image directory of 249 characters (250 with its backslash) leaves fewer
// than 22 code units behind "KV_", so no work directory can be made there;
// a temporary directory of 246 characters refuses for the same reason.
TEST(WorkDirectoryRun, IsMadeWhereTheTemporaryOrTheImageDirectoryAllowsAndRemovedAgain) {
  // Install runs may tag client state that other tests set up.
  const test_support::ClientStateGuard guard;
  const struct {
    const char* name;
    bool temp_exists;
    bool temp_refuses;
    bool image_dir_refuses;
    DWORD exit_code;
  } cases[] = {
      {"both allow", true, false, false, 0},
      {"only the temporary directory allows", true, false, true, 0},
      {"the temporary directory is missing", false, false, false, 0},
      {"the temporary directory is too long", true, true, false, 0},
      {"both refuse", true, true, true, 101},
      {"missing temporary directory, image directory refuses", false, false, true, 101},
  };
  for (const auto& c : cases) {
    ScratchDirectory scratch;
    std::wstring temp = scratch.Child(L"temp");
    if (c.temp_refuses) {
      temp = MakeDirectoryOfLength(temp, 246);
    } else if (c.temp_exists) {
      ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
    }
    const std::wstring image_dir =
        c.image_dir_refuses ? MakeDirectoryOfLength(scratch.Child(L"image"), 249) : scratch.Child(L"image");
    CreateDirectoryW(image_dir.c_str(), nullptr);
    const std::wstring image = image_dir + L"\\b.exe";
    ASSERT_TRUE(CopyFileW(test_support::BuiltProgram(L"test_bootstrapper.exe").c_str(), image.c_str(), TRUE));

    const test_support::ChildRun run = test_support::RunImage(image, L"", temp);
    ASSERT_TRUE(run.started) << c.name;
    EXPECT_EQ(c.exit_code, run.exit_code) << c.name;
    // A missing temporary directory is not made; one that exists is empty
    // again, whichever place the work directory took.
    EXPECT_EQ(c.temp_exists, DirectoryExists(temp)) << c.name;
    if (c.temp_exists) {
      EXPECT_TRUE(ListDirectory(temp).empty()) << c.name;
    }
    EXPECT_EQ(std::vector<std::wstring>{L"b.exe"}, ListDirectory(image_dir)) << c.name;
  }
}

}  // namespace
