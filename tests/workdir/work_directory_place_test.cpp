// The places a work directory is made in, and the work directory itself,
// checked through their holds before anything is written: a place reached
// through a link (under Wine a Linux link stands in for a mount point or a
// directory link) is passed over, a held place cannot be renamed, and a
// directory swapped in under a new work directory's name is never taken.
#include "workdir/work_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/call_recorder.h"
#include "support/test_support.h"
#include "workdir/workdir_test_support.h"

namespace {

using test_support::DirectoryExists;
using test_support::ListDirectory;
using test_support::LoadedImageCopy;
using test_support::MakeLinuxLink;
using test_support::ScratchDirectory;
using test_support::TempDirectoryOverride;
using test_support::WorkDirectoriesIn;

TEST(IsUnredirectedPlace, APlaceReachedThroughALinkIsRefused) {
  ScratchDirectory scratch;
  const std::wstring real = scratch.Child(L"real");
  const std::wstring link = scratch.Child(L"link");
  ASSERT_TRUE(CreateDirectoryW(real.c_str(), nullptr));
  if (!MakeLinuxLink(real, link)) GTEST_SKIP() << "no Linux links here";
  for (const auto& c : {std::make_pair(real, true), std::make_pair(link, false)}) {
    HANDLE place = HoldPlace((c.first + L"\\").c_str());
    ASSERT_NE(INVALID_HANDLE_VALUE, place);
    EXPECT_EQ(c.second, IsUnredirectedPlace(place, (c.first + L"\\").c_str())) << test_support::Narrow(c.first);
    CloseHandle(place);
  }
}

// TMP set to a directory that another user may rename or replace, and found
// redirected: the run's work directory is made beside the image, and nothing
// is made where the link leads.
TEST(MakeWorkDirectoryPlace, ATemporaryDirectoryReachedThroughALinkIsPassedOver) {
  ScratchDirectory scratch;
  const std::wstring real = scratch.Child(L"real");
  const std::wstring link = scratch.Child(L"temp");
  const std::wstring image_dir = scratch.Child(L"image");
  ASSERT_TRUE(CreateDirectoryW(real.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(image_dir.c_str(), nullptr));
  if (!MakeLinuxLink(real, link)) GTEST_SKIP() << "no Linux links here";
  LoadedImageCopy image(image_dir + L"\\b.exe");
  ASSERT_NE(nullptr, image.module());
  TempDirectoryOverride override_temp(link);
  PathBuffer work_dir;
  HANDLE hold = nullptr;
  HANDLE place = nullptr;
  ASSERT_TRUE(MakeWorkDirectory(image.module(), work_dir, &hold, &place));
  EXPECT_TRUE(ListDirectory(real).empty());
  const std::vector<std::wstring> made = WorkDirectoriesIn(image_dir);
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ(image_dir + L"\\" + made[0] + L"\\", work_dir.text);
  // The image's directory is held as the place: nobody renames it meanwhile.
  EXPECT_FALSE(MoveFileW(image_dir.c_str(), scratch.Child(L"renamed").c_str()));
  ReleaseWorkDirectory(hold);
  ReleaseWorkDirectory(place);
  EXPECT_TRUE(MoveFileW(image_dir.c_str(), scratch.Child(L"renamed").c_str()));
}

// A temporary directory given by its short name (as GetTempPathW may give
// it) is the same place as its final path: it is taken, and the run builds on
// its long form.
TEST(MakeWorkDirectoryPlace, ATemporaryDirectoryGivenByItsShortNameIsTakenInItsLongForm) {
  ScratchDirectory scratch;
  const std::wstring temp = scratch.Child(L"a temporary directory of a long name");
  const std::wstring image_dir = scratch.Child(L"image");
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(image_dir.c_str(), nullptr));
  wchar_t short_path[MAX_PATH];
  const DWORD length = GetShortPathNameW(temp.c_str(), short_path, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  if (std::wstring(short_path).find(L'~') == std::wstring::npos) GTEST_SKIP() << "no short names here";
  LoadedImageCopy image(image_dir + L"\\b.exe");
  ASSERT_NE(nullptr, image.module());
  TempDirectoryOverride override_temp(short_path);
  PathBuffer work_dir;
  ASSERT_TRUE(MakeWorkDirectory(image.module(), work_dir));
  const std::vector<std::wstring> made = WorkDirectoriesIn(temp);
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ(temp + L"\\" + made[0] + L"\\", work_dir.text);
  EXPECT_EQ(std::vector<std::wstring>{L"b.exe"}, ListDirectory(image_dir));
  RemoveDirectoryW(work_dir.text);
}

// The place's hold as the system receives it: the directory itself, never
// what a junction or link there leads to (FILE_FLAG_OPEN_REPARSE_POINT, so
// that on Windows a junction at the place shows as a reparse point and is
// refused; Wine has no junctions), listed and looked at, and shared with
// everybody but those who would delete or rename it.
TEST(MakeWorkDirectoryPlace, TheHoldOpensThePlaceItselfWithoutDeleteSharing) {
  ScratchDirectory scratch;
  const std::wstring temp = scratch.Child(L"temp");
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
  std::vector<test_support::RecordedCall> opens;
  HANDLE place = INVALID_HANDLE_VALUE;
  {
    test_support::CallRecorder recorder({"CreateFileW"});
    ASSERT_TRUE(recorder.active());
    place = HoldPlace((temp + L"\\").c_str());
    opens = recorder.CallsOf("CreateFileW");
  }
  ASSERT_NE(INVALID_HANDLE_VALUE, place);
  EXPECT_TRUE(IsUnredirectedPlace(place, (temp + L"\\").c_str()));
  CloseHandle(place);
  ASSERT_EQ(1u, opens.size());
  EXPECT_EQ(static_cast<DWORD>(FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE), opens[0].access);
  EXPECT_EQ(static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE), opens[0].share);
  EXPECT_EQ(static_cast<DWORD>(OPEN_EXISTING), opens[0].disposition);
  EXPECT_EQ(static_cast<DWORD>(FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT), opens[0].flags);
}

// The place is held until it is released: it cannot be renamed away (for a
// mount point to be put at its path) while the run lasts.
TEST(MakeWorkDirectoryPlace, TheTemporaryDirectoryIsHeldAgainstRenamingUntilReleased) {
  ScratchDirectory scratch;
  const std::wstring temp = scratch.Child(L"temp");
  const std::wstring image_dir = scratch.Child(L"image");
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(image_dir.c_str(), nullptr));
  LoadedImageCopy image(image_dir + L"\\b.exe");
  ASSERT_NE(nullptr, image.module());
  TempDirectoryOverride override_temp(temp);
  PathBuffer work_dir;
  HANDLE hold = nullptr;
  HANDLE place = nullptr;
  ASSERT_TRUE(MakeWorkDirectory(image.module(), work_dir, &hold, &place));
  ASSERT_NE(nullptr, place);
  EXPECT_EQ(1u, WorkDirectoriesIn(temp).size());
  EXPECT_FALSE(MoveFileW(temp.c_str(), scratch.Child(L"renamed").c_str()));
  ReleaseWorkDirectory(hold);
  RemoveDirectoryW(work_dir.text);
  ReleaseWorkDirectory(place);
  EXPECT_TRUE(MoveFileW(temp.c_str(), scratch.Child(L"renamed").c_str()));
}

// Between the new directory's creation and its hold, somebody renames it away
// and puts a directory of theirs under the name, made with other rights and
// holding a file. Checked through the hold, it is not the one made: no work
// directory is given, and theirs stays whole.
struct Swap {
  static std::wstring moved;
  static HANDLE Hold(const WideChar* path) {
    if (!MoveFileW(path, moved.c_str())) return INVALID_HANDLE_VALUE;
    if (!CreateDirectoryW(path, nullptr)) return INVALID_HANDLE_VALUE;
    if (!test_support::WriteFileBytes(std::wstring(path) + L"\\theirs.txt", "theirs")) return INVALID_HANDLE_VALUE;
    return HoldWorkDirectory(path);
  }
};
std::wstring Swap::moved;

TEST(WorkDirectoryCheck, ADirectorySwappedInUnderTheNameIsNeverTaken) {
  ScratchDirectory scratch;
  const std::wstring parent = scratch.Child(L"temp");
  ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr));
  Swap::moved = scratch.Child(L"moved");
  PathBuffer path;
  HANDLE hold = nullptr;
  EXPECT_FALSE(CreateUniqueSubdirectoryFrom((parent + L"\\").c_str(), DrawNameValue, path, &hold, Swap::Hold));
  EXPECT_EQ(nullptr, hold);
  const std::vector<std::wstring> left = WorkDirectoriesIn(parent);
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(std::vector<std::wstring>{L"theirs.txt"}, ListDirectory(parent + L"\\" + left[0]));
}

// Between the new directory's creation and its hold, somebody moves it out of
// the place: the hold is of our directory, with our rights, but elsewhere. Its
// final path is not the one made, and nothing is written there.
struct MoveAway {
  static std::wstring moved;
  static HANDLE Hold(const WideChar* path) {
    if (!MoveFileW(path, moved.c_str())) return INVALID_HANDLE_VALUE;
    return HoldWorkDirectory(moved.c_str());
  }
};
std::wstring MoveAway::moved;

TEST(WorkDirectoryCheck, OursMovedOutOfThePlaceIsNeverTaken) {
  ScratchDirectory scratch;
  const std::wstring parent = scratch.Child(L"temp");
  const std::wstring elsewhere = scratch.Child(L"elsewhere");
  ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  MoveAway::moved = elsewhere + L"\\moved";
  PathBuffer path;
  HANDLE hold = nullptr;
  EXPECT_FALSE(CreateUniqueSubdirectoryFrom((parent + L"\\").c_str(), DrawNameValue, path, &hold, MoveAway::Hold));
  EXPECT_EQ(nullptr, hold);
  EXPECT_TRUE(ListDirectory(parent).empty());
  EXPECT_TRUE(DirectoryExists(MoveAway::moved));
  EXPECT_TRUE(ListDirectory(MoveAway::moved).empty());
}

TEST(WorkDirectoryCheck, OnlyADirectoryWithTheRightsOfAWorkDirectoryPasses) {
  ScratchDirectory scratch;
  PrivateAccess access;
  ASSERT_TRUE(MakePrivateAccess(access));
  const std::wstring parent = scratch.path() + L"\\";
  PathBuffer made;
  HANDLE made_hold = nullptr;
  ASSERT_TRUE(CreateUniqueSubdirectory(parent.c_str(), made, &made_hold));
  EXPECT_TRUE(IsOwnWorkDirectory(made_hold, parent.c_str(), access));
  ReleaseWorkDirectory(made_hold);

  // Made with the parent's rights: anybody who may write there may write in it.
  const std::wstring inheriting = scratch.Child(L"inheriting");
  ASSERT_TRUE(CreateDirectoryW(inheriting.c_str(), nullptr));
  HANDLE inheriting_hold = HoldWorkDirectory(inheriting.c_str());
  ASSERT_NE(INVALID_HANDLE_VALUE, inheriting_hold);
  EXPECT_FALSE(IsOwnWorkDirectory(inheriting_hold, parent.c_str(), access));
  ReleaseWorkDirectory(inheriting_hold);

  const std::wstring file = scratch.Child(L"file");
  ASSERT_TRUE(test_support::WriteFileBytes(file, "x"));
  HANDLE file_hold = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file_hold);
  EXPECT_FALSE(IsOwnWorkDirectory(file_hold, parent.c_str(), access));
  CloseHandle(file_hold);
}

}  // namespace
