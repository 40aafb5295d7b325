// The discard of a run's own files on real directories: what goes, what
// keeps the work directory, and that nothing is reached by path.
#include "workdir/discard_unpacked_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "workdir/work_directory.h"
#include "workdir/workdir_test_support.h"

namespace {

using test_support::DirectoryExists;
using test_support::ListDirectory;
using test_support::Populate;
using test_support::ScratchDirectory;

TEST(DiscardUnpackedFiles, DeletesTheTwoFilesAndTheDirectoryOnlyWhenNothingElseIsLeft) {
  const struct {
    const char* name;
    std::vector<std::wstring> entries;
    bool archive_named;
    bool setup_named;
    std::vector<std::wstring> left;
  } cases[] = {
      {"both files", {L"kolvex.packed.7z", L"setup.exe"}, true, true, {}},
      {"a further file", {L"kolvex.packed.7z", L"setup.exe", L"setup.patch"}, true, true, {L"setup.patch"}},
      {"empty paths, empty directory", {}, false, false, {}},
      {"empty paths, a file", {L"kolvex.packed.7z"}, false, false, {L"kolvex.packed.7z"}},
  };
  for (const auto& c : cases) {
    ScratchDirectory scratch;
    const std::wstring work = scratch.Child(L"KV_5EE20.tmp");
    ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
    Populate(work, c.entries);
    PathBuffer work_dir, archive_path, setup_path;
    ASSERT_TRUE(work_dir.Assign((work + L"\\").c_str()));
    if (c.archive_named) {
      ASSERT_TRUE(archive_path.Assign((work + L"\\kolvex.packed.7z").c_str()));
    }
    if (c.setup_named) {
      ASSERT_TRUE(setup_path.Assign((work + L"\\setup.exe").c_str()));
    }
    HANDLE hold = HoldWorkDirectory(work.c_str());
    ASSERT_NE(INVALID_HANDLE_VALUE, hold);
    DiscardUnpackedFiles(hold, archive_path, setup_path);
    EXPECT_EQ(nullptr, hold) << c.name;
    EXPECT_EQ(!c.left.empty(), DirectoryExists(work)) << c.name;
    EXPECT_EQ(c.left, ListDirectory(work)) << c.name;
  }
}

// The attack on a work directory beside the image, where others may rename
// entries of the image's folder: while the run waits, its folder is moved
// away and another put at the old path, holding a work directory of the same
// name with files of the same names (on Windows: a junction to somebody's
// data). The discard goes through the hold: nothing at the old path is
// touched, and the moved directory is emptied and goes.
TEST(DiscardUnpackedFiles, GoesThroughTheHoldAndNeverByPath) {
  ScratchDirectory scratch;
  const std::wstring image_dir = scratch.Child(L"image");
  ASSERT_TRUE(CreateDirectoryW(image_dir.c_str(), nullptr));
  PathBuffer work_dir;
  HANDLE hold = nullptr;
  test_support::NameValues::Give({0x5EE20});
  ASSERT_TRUE(
      CreateUniqueSubdirectoryFrom((image_dir + L"\\").c_str(), test_support::NameValues::Draw, work_dir, &hold));
  ASSERT_EQ(image_dir + L"\\KV_000000000005EE20.tmp\\", work_dir.text);
  ASSERT_TRUE(test_support::WriteFileBytes(std::wstring(work_dir.text) + L"KOLVEX.PACKED.7Z", "archive"));
  ASSERT_TRUE(test_support::WriteFileBytes(std::wstring(work_dir.text) + L"setup.exe", "setup"));
  PathBuffer archive_path, setup_path;
  ASSERT_TRUE(archive_path.Assign((std::wstring(work_dir.text) + L"KOLVEX.PACKED.7Z").c_str()));
  ASSERT_TRUE(setup_path.Assign((std::wstring(work_dir.text) + L"setup.exe").c_str()));

  ASSERT_TRUE(MoveFileW(image_dir.c_str(), scratch.Child(L"moved").c_str()));
  Populate(scratch.path(),
           {L"image\\", L"image\\KV_000000000005EE20.tmp\\", L"image\\KV_000000000005EE20.tmp\\KOLVEX.PACKED.7Z",
            L"image\\KV_000000000005EE20.tmp\\setup.exe"});
  DiscardUnpackedFiles(hold, archive_path, setup_path);
  EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z", L"setup.exe"}),
            ListDirectory(scratch.Child(L"image\\KV_000000000005EE20.tmp")));
  // Windows opens by file id wherever the directory has gone; Wine finds an
  // id below the path the hold was opened by, where the moved files no
  // longer are, and so leaves them.
  if (!test_support::RunsOnWine()) {
    EXPECT_EQ(std::vector<std::wstring>{}, ListDirectory(scratch.Child(L"moved")));
  }
}

// Where the file system refuses every open by id (SMB shares), the two files
// are opened by their names relative to the hold instead, and still only they
// go; a further file keeps the directory.
int id_opens = 0;
HANDLE RefuseById(HANDLE, const LARGE_INTEGER&) {
  ++id_opens;
  SetLastError(ERROR_NOT_SUPPORTED);
  return INVALID_HANDLE_VALUE;
}

TEST(DiscardUnpackedFiles, FallsBackToTheNamesRelativeToTheHoldWhereIdsAreRefused) {
  for (const bool further : {false, true}) {
    SCOPED_TRACE(further);
    ScratchDirectory scratch;
    const std::wstring work = scratch.Child(L"KV_5EE20.tmp");
    ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
    std::vector<std::wstring> entries = {L"KOLVEX.PACKED.7Z", L"setup.exe"};
    if (further) entries.push_back(L"setup.patch");
    Populate(work, entries);
    PathBuffer archive_path, setup_path;
    ASSERT_TRUE(archive_path.Assign((work + L"\\KOLVEX.PACKED.7Z").c_str()));
    ASSERT_TRUE(setup_path.Assign((work + L"\\setup.exe").c_str()));
    HANDLE hold = HoldWorkDirectory(work.c_str());
    ASSERT_NE(INVALID_HANDLE_VALUE, hold);
    id_opens = 0;
    const DiscardCalls refusing = {RefuseById, PLATFORM_DISCARD.open_by_name};
    DiscardUnpackedFilesWith(refusing, hold, archive_path, setup_path);
    EXPECT_EQ(nullptr, hold);
    EXPECT_EQ(2, id_opens);
    EXPECT_EQ(further, DirectoryExists(work));
    if (further) {
      EXPECT_EQ(std::vector<std::wstring>{L"setup.patch"}, ListDirectory(work));
    }
  }
}

TEST(DiscardUnpackedFiles, IdsOfNoFileAreNoneAndOthersAreUsed) {
  const struct {
    LONGLONG id;
    bool usable;
  } cases[] = {{0, false}, {-1, false}, {1, true}, {0x7FFFFFFFFFFFFFFF, true}, {-2, true}};
  for (const auto& c : cases) {
    LARGE_INTEGER id;
    id.QuadPart = c.id;
    EXPECT_EQ(c.usable, IsUsableFileId(id)) << c.id;
  }
}

}  // namespace
