// The comparison of a handle's final path with the path a run builds on, fed
// the final paths Windows gives.
#include "files/final_path.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// Windows' final paths of a directory, beside the paths a run may build on.
TEST(IsSamePlace, TheFinalPathMustNameTheDirectoryItselfInAnyLetterCase) {
  const struct {
    const wchar_t* final_path;
    const wchar_t* path;
    bool same;
  } cases[] = {
      {L"C:\\Users\\u\\AppData\\Local\\Temp", L"C:\\Users\\u\\AppData\\Local\\Temp\\", true},
      {L"C:\\Users\\u\\AppData\\Local\\Temp", L"c:\\users\\U\\appdata\\local\\temp", true},
      {L"C:\\Users\\u\\AppData\\Local\\Temp", L"\\\\?\\C:\\Users\\u\\AppData\\Local\\Temp\\", true},
      {L"\\\\server\\share\\temp", L"\\\\server\\share\\temp\\", true},
      // A mount point at C:\Temp: the final path is on the mounted volume.
      {L"D:\\elsewhere", L"C:\\Temp\\", false},
      // A link at C:\Temp to a directory of somebody else's.
      {L"C:\\Users\\other\\Temp", L"C:\\Temp\\", false},
      {L"C:\\Temp\\inner", L"C:\\Temp\\", false},
      {L"C:\\Temp", L"C:\\Temp\\inner\\", false},
      {L"C:\\", L"C:\\", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.same, IsSamePlace(c.final_path, c.path)) << test_support::Narrow(c.path);
  }
}

}  // namespace
