// Work directory creation on real directories: the name sequence, names
// already taken, the parent length boundary, and the fallback from the
// temporary directory to the executable's directory.
#include "workdir/work_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/call_recorder.h"
#include "support/test_support.h"
#include "workdir/workdir_test_support.h"

namespace {

using test_support::DirectoryExists;
using test_support::IsWorkDirectoryName;
using test_support::ListDirectory;
using test_support::LoadedImageCopy;
using test_support::MakeDirectoryOfLength;
using test_support::NameValues;
using test_support::ScratchDirectory;
using test_support::TempDirectoryOverride;
using test_support::WorkDirectoryNameOf;

const uint64_t FIRST = 0x0123456789ABCDEFull;
const uint64_t SECOND = 0xFEDCBA9876543210ull;
const uint64_t THIRD = 0x00000000000A0000ull;

// Every name tried is a draw of its own: after a taken name the next draw
// gives the next name, never a neighbour of the first, and a file of that
// name stays as it was.
TEST(CreateUniqueSubdirectory, EveryNameTriedIsANewDraw) {
  ScratchDirectory parent;
  const std::wstring parent_dir = parent.path() + L"\\";
  ASSERT_TRUE(test_support::WriteFileBytes(parent.Child(WorkDirectoryNameOf(THIRD)), "taken"));
  const struct {
    std::vector<uint64_t> values;
    uint64_t made;
  } calls[] = {{{FIRST}, FIRST}, {{FIRST, SECOND}, SECOND}, {{SECOND, FIRST, THIRD, 7}, 7}};
  for (const auto& c : calls) {
    NameValues::Give(c.values);
    PathBuffer path;
    ASSERT_TRUE(CreateUniqueSubdirectoryFrom(parent_dir.c_str(), NameValues::Draw, path));
    EXPECT_EQ(parent.Child(WorkDirectoryNameOf(c.made)) + L"\\", path.text);
    EXPECT_EQ(c.values.size(), NameValues::draws());
  }
  EXPECT_EQ((std::vector<std::wstring>{L"KV_0000000000000007.tmp", L"KV_00000000000A0000.tmp",
                                       L"KV_0123456789ABCDEF.tmp", L"KV_FEDCBA9876543210.tmp"}),
            ListDirectory(parent.path()));
  std::string content;
  ASSERT_TRUE(test_support::ReadFileBytes(parent.Child(WorkDirectoryNameOf(THIRD)), &content));
  EXPECT_EQ("taken", content);
}

// Ten taken names, or a draw that fails, make nothing: the ten draws are
// all the attempts there are.
TEST(CreateUniqueSubdirectory, FailsAfterTenTakenNamesOrAFailedDrawWithoutCreatingAnything) {
  ScratchDirectory parent;
  const std::wstring parent_dir = parent.path() + L"\\";
  ASSERT_TRUE(CreateDirectoryW(parent.Child(WorkDirectoryNameOf(FIRST)).c_str(), nullptr));
  const struct {
    std::vector<uint64_t> values;
    size_t draws;
  } cases[] = {{std::vector<uint64_t>(11, FIRST), 10}, {{}, 1}, {{FIRST, FIRST}, 3}};
  for (const auto& c : cases) {
    NameValues::Give(c.values);
    PathBuffer path;
    EXPECT_FALSE(CreateUniqueSubdirectoryFrom(parent_dir.c_str(), NameValues::Draw, path));
    EXPECT_EQ(c.draws, NameValues::draws());
    EXPECT_EQ(std::vector<std::wstring>{WorkDirectoryNameOf(FIRST)}, ListDirectory(parent.path()));
  }
}

TEST(CreateUniqueSubdirectory, FailsWhenTheParentDoesNotExist) {
  ScratchDirectory scratch;
  PathBuffer path;
  NameValues::Give(std::vector<uint64_t>(10, FIRST));
  EXPECT_FALSE(CreateUniqueSubdirectoryFrom(scratch.Child(L"missing\\").c_str(), NameValues::Draw, path));
  EXPECT_TRUE(ListDirectory(scratch.path()).empty());
}

// Whether the platform creates a directory of a path of length characters
// (without a long-path manifest): Windows refuses 248 and more, which is why
// a temporary directory over 224 characters falls back there; Wine creates
// them up to 259.
bool PlatformCreatesDirectoryOfLength(size_t length) { return length < 248 || test_support::RunsOnWine(); }

// The parent's length counts its trailing backslash: 235 leaves exactly the
// 22 code units that the sixteen digits, ".tmp", the backslash and the
// terminator need behind "KV_".
TEST(CreateUniqueSubdirectory, TakesParentsOfUpTo235Characters) {
  const struct {
    size_t parent_length;
    bool fits;
  } cases[] = {{224, true}, {230, true}, {235, true}, {236, false}, {246, false}, {257, false}, {258, false}};
  for (const auto& c : cases) {
    ScratchDirectory scratch;
    const std::wstring directory = MakeDirectoryOfLength(scratch.path(), c.parent_length - 1);
    ASSERT_TRUE(DirectoryExists(directory));
    const bool created = c.fits && PlatformCreatesDirectoryOfLength(c.parent_length + 23);
    PathBuffer path;
    NameValues::Give({FIRST});
    EXPECT_EQ(created, CreateUniqueSubdirectoryFrom((directory + L"\\").c_str(), NameValues::Draw, path))
        << c.parent_length;
    if (created) {
      EXPECT_EQ(directory + L"\\KV_0123456789ABCDEF.tmp\\", path.text);
      EXPECT_EQ(c.parent_length + 24, path.Length());
      EXPECT_EQ(std::vector<std::wstring>{L"KV_0123456789ABCDEF.tmp"}, ListDirectory(directory));
    } else {
      EXPECT_TRUE(ListDirectory(directory).empty()) << c.parent_length;
    }
  }
}

TEST(CreateUniqueSubdirectory, DrawsAWellFormedName) {
  ScratchDirectory parent;
  PathBuffer path;
  ASSERT_TRUE(CreateUniqueSubdirectory((parent.path() + L"\\").c_str(), path));
  const std::vector<std::wstring> names = ListDirectory(parent.path());
  ASSERT_EQ(1u, names.size());
  EXPECT_TRUE(IsWorkDirectoryName(names[0])) << test_support::Narrow(names[0]);
  EXPECT_EQ(parent.Child(names[0]) + L"\\", path.text);
}

// Every process reads the same tick count, so names computed from it can be
// taken in advance by anybody who may add entries to the temporary
// directory. Here every run starts in the same tick (the tick count stands
// still): the first names of runs in empty parents still differ. (Two equal
// first names of 2^64 have a chance of one in 2^64.)
DWORD WINAPI StandingTick() { return 123456; }

TEST(CreateUniqueSubdirectory, RunsStartedInTheSameTickTakeDifferentNames) {
  test_support::ImportPatch still("GetTickCount", reinterpret_cast<void*>(&StandingTick));
  std::set<std::wstring> first_names;
  for (int run = 0; run < 8; ++run) {
    ScratchDirectory parent;
    PathBuffer path;
    ASSERT_TRUE(CreateUniqueSubdirectory((parent.path() + L"\\").c_str(), path));
    const std::vector<std::wstring> names = ListDirectory(parent.path());
    ASSERT_EQ(1u, names.size());
    first_names.insert(names[0]);
  }
  EXPECT_EQ(8u, first_names.size());
}

// The generator's answers as the test chooses them (SystemFunction036, as
// ADVAPI32 exports RtlGenRandom, asked for 64 bits a name): a name already
// taken, by a file or a directory, is skipped for the next draw; a generator
// that fails makes nothing.
BOOLEAN WINAPI ChosenRandom(PVOID buffer, ULONG length) {
  uint64_t value = 0;
  if (length != sizeof value || !NameValues::Draw(&value)) return FALSE;
  std::memcpy(buffer, &value, sizeof value);
  return TRUE;
}

TEST(CreateUniqueSubdirectory, SkipsANameAlreadyTakenWhateverTheGeneratorGives) {
  test_support::ImportPatch fixed("SystemFunction036", reinterpret_cast<void*>(&ChosenRandom));
  ASSERT_NE(nullptr, fixed.original());
  const std::wstring taken = WorkDirectoryNameOf(FIRST);
  for (const bool as_directory : {false, true}) {
    ScratchDirectory parent;
    if (as_directory) {
      ASSERT_TRUE(CreateDirectoryW(parent.Child(taken).c_str(), nullptr));
    } else {
      ASSERT_TRUE(test_support::WriteFileBytes(parent.Child(taken), "taken"));
    }
    // A third for the directory that the check of the new one makes to
    // compare with, where the file system does not keep a DACL as given.
    NameValues::Give({FIRST, SECOND, THIRD});
    PathBuffer path;
    ASSERT_TRUE(CreateUniqueSubdirectory((parent.path() + L"\\").c_str(), path));
    EXPECT_EQ(parent.Child(WorkDirectoryNameOf(SECOND)) + L"\\", path.text);
    NameValues::Give({});
    EXPECT_FALSE(CreateUniqueSubdirectory((parent.path() + L"\\").c_str(), path));
    EXPECT_EQ((std::vector<std::wstring>{taken, WorkDirectoryNameOf(SECOND)}), ListDirectory(parent.path()));
  }
}

// The volume as Windows answers for FAT32 or exFAT (no FILE_PERSISTENT_ACLS:
// the rights the directory was made with do not exist there), for NTFS, and
// a volume that does not answer (Wine's tmpfs): the first gives no directory
// in that parent and leaves nothing behind.
struct VolumeAnswer {
  static bool answers;
  static DWORD flags;
  static bool Flags(HANDLE, DWORD* found) {
    *found = flags;
    return answers;
  }
};
bool VolumeAnswer::answers = true;
DWORD VolumeAnswer::flags = 0;

TEST(CreateUniqueSubdirectory, IsRefusedOnAVolumeWithoutPersistentAcls) {
  const struct {
    const char* name;
    bool answers;
    DWORD flags;
    bool made;
  } cases[] = {
      {"FAT32", true, FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK, false},
      {"exFAT", true, FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_SUPPORTS_ENCRYPTION, false},
      {"NTFS", true, FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS | FILE_NAMED_STREAMS,
       true},
      {"no answer", false, 0, true},
  };
  for (const auto& c : cases) {
    ScratchDirectory parent;
    VolumeAnswer::answers = c.answers;
    VolumeAnswer::flags = c.flags;
    PathBuffer path;
    HANDLE hold = nullptr;
    NameValues::Give({FIRST});
    EXPECT_EQ(c.made, CreateUniqueSubdirectoryFrom((parent.path() + L"\\").c_str(), NameValues::Draw, path, &hold,
                                                   HoldWorkDirectory, VolumeAnswer::Flags))
        << c.name;
    EXPECT_EQ(c.made, hold != nullptr) << c.name;
    ReleaseWorkDirectory(hold);
    EXPECT_EQ(c.made ? std::vector<std::wstring>{WorkDirectoryNameOf(FIRST)} : std::vector<std::wstring>{},
              ListDirectory(parent.path()))
        << c.name;
  }
}

// What the real volume of the test's scratch directory answers: a volume
// that keeps ACLs, as Wine answers for the file systems of a build tree.
TEST(CreateUniqueSubdirectory, AsksTheVolumeOfTheHeldDirectory) {
  ScratchDirectory parent;
  PathBuffer path;
  HANDLE hold = nullptr;
  ASSERT_TRUE(CreateUniqueSubdirectory((parent.path() + L"\\").c_str(), path, &hold));
  DWORD flags = 0;
  ASSERT_TRUE(VolumeFlagsOf(hold, &flags));
  EXPECT_NE(0u, flags & FILE_PERSISTENT_ACLS);
  ReleaseWorkDirectory(hold);
}

class MakeWorkDirectoryTest : public ::testing::Test {
 protected:
  // The only entry of directory that is a work directory, or "".
  static std::wstring OnlyWorkDirectory(const std::wstring& directory) {
    const std::vector<std::wstring> found = test_support::WorkDirectoriesIn(directory);
    return found.size() == 1 ? found[0] : L"";
  }

  ScratchDirectory scratch_;
};

TEST_F(MakeWorkDirectoryTest, IsMadeInTheTemporaryDirectory) {
  const std::wstring temp = scratch_.Child(L"temp");
  const std::wstring image_dir = scratch_.Child(L"image");
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(image_dir.c_str(), nullptr));
  LoadedImageCopy image(image_dir + L"\\b.exe");
  ASSERT_NE(nullptr, image.module());
  TempDirectoryOverride override_temp(temp);

  PathBuffer work_dir;
  ASSERT_TRUE(MakeWorkDirectory(image.module(), work_dir));
  const std::wstring name = OnlyWorkDirectory(temp);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(temp + L"\\" + name + L"\\", work_dir.text);
  EXPECT_EQ(std::vector<std::wstring>{L"b.exe"}, ListDirectory(image_dir));
}

// Temporary directories that give no work directory: missing, and one whose
// path (with its backslash) leaves too little room for the name.
TEST_F(MakeWorkDirectoryTest, FallsBackToTheExecutablesDirectory) {
  const std::wstring long_temp = MakeDirectoryOfLength(scratch_.Child(L"long"), 235);
  const std::wstring boundary_temp = MakeDirectoryOfLength(scratch_.Child(L"edge"), 234);
  const std::wstring windows_boundary_temp = MakeDirectoryOfLength(scratch_.Child(L"short"), 223);
  const struct {
    std::wstring temp;
    bool temp_exists;
    bool made_in_temp;
  } cases[] = {
      {scratch_.Child(L"missing"), false, false},
      {long_temp, true, false},
      {boundary_temp, true, PlatformCreatesDirectoryOfLength(234 + 24)},
      {windows_boundary_temp, true, true},
  };
  const std::wstring image_dir = scratch_.Child(L"image");
  ASSERT_TRUE(CreateDirectoryW(image_dir.c_str(), nullptr));
  LoadedImageCopy image(image_dir + L"\\b.exe");
  ASSERT_NE(nullptr, image.module());
  for (const auto& c : cases) {
    ASSERT_EQ(c.temp_exists, DirectoryExists(c.temp));
    TempDirectoryOverride override_temp(c.temp);
    PathBuffer work_dir;
    ASSERT_TRUE(MakeWorkDirectory(image.module(), work_dir)) << test_support::Narrow(c.temp);
    const std::wstring parent = c.made_in_temp ? c.temp : image_dir;
    const std::wstring name = OnlyWorkDirectory(parent);
    ASSERT_FALSE(name.empty()) << test_support::Narrow(c.temp);
    EXPECT_EQ(parent + L"\\" + name + L"\\", work_dir.text);
    if (c.made_in_temp) {
      EXPECT_EQ(c.temp.size() + 25, work_dir.Length());
      EXPECT_EQ(std::vector<std::wstring>{L"b.exe"}, ListDirectory(image_dir));
    } else if (c.temp_exists) {
      EXPECT_TRUE(ListDirectory(c.temp).empty());
    }
    ASSERT_TRUE(RemoveDirectoryW(work_dir.text));
  }
}

// Image paths that give no directory: a directory of 235 characters (236 with
// its backslash) refuses as a long temporary directory does; a path of 260
// characters or more does not fit the buffer, though its directory would do;
// one of 259 does.
TEST_F(MakeWorkDirectoryTest, UsesTheExecutablesDirectoryOnlyWhenItsPathLeavesRoomForTheName) {
  const struct {
    size_t directory_length;
    std::wstring file_name;
    bool made;
  } cases[] = {
      {235, L"b.exe", false},
      {249, L"b.exe", false},
      {200, std::wstring(58 - 4, L'n') + L".exe", true},
      {200, std::wstring(59 - 4, L'n') + L".exe", false},
      {200, std::wstring(70 - 4, L'n') + L".exe", false},
  };
  for (const auto& c : cases) {
    ScratchDirectory scratch;
    const std::wstring image_dir = MakeDirectoryOfLength(scratch.Child(L"image"), c.directory_length);
    const std::wstring image_path = image_dir + L"\\" + c.file_name;
    LoadedImageCopy image(image_path);
    ASSERT_NE(nullptr, image.module()) << image_path.size();
    TempDirectoryOverride override_temp(scratch.Child(L"missing"));
    PathBuffer work_dir;
    EXPECT_EQ(c.made, MakeWorkDirectory(image.module(), work_dir)) << image_path.size();
    if (c.made) {
      const std::wstring name = OnlyWorkDirectory(image_dir);
      ASSERT_FALSE(name.empty());
      EXPECT_EQ(image_dir + L"\\" + name + L"\\", work_dir.text);
      ASSERT_TRUE(RemoveDirectoryW(work_dir.text));
    }
    EXPECT_EQ(std::vector<std::wstring>{c.file_name}, ListDirectory(image_dir)) << image_path.size();
    EXPECT_FALSE(DirectoryExists(scratch.Child(L"missing")));
  }
}

// Only the exact names runs give their work directories: "KV_", sixteen of
// "0123456789ABCDEF" (five in earlier versions), ".tmp". Directories of other
// names keep everything, even with a run's rights.
TEST(IsWorkDirectoryName, IsTrueForExactlyTheNamesRunsGive) {
  const struct {
    const wchar_t* name;
    bool work_directory;
  } cases[] = {
      {L"KV_1A2B3.tmp", true},
      {L"KV_00000.tmp", true},
      {L"KV_FFFFF.tmp", true},
      {L"KV_1a2b3.tmp", false},
      {L"kv_1A2B3.tmp", false},
      {L"KV_1A2B3.TMP", false},
      {L"KV_1A2B.tmp", false},
      {L"KV_1A2B34.tmp", false},
      {L"KV_1A2G3.tmp", false},
      {L"KV_1A2B3.tm", false},
      {L"KV_1A2B3.tmpx", false},
      {L"KV_1A2B3.tmp ", false},
      {L"KV_!0001.tmp", false},
      {L"KV_", false},
      {L"", false},
      {L"KV_1A2B3", false},
      {L"KV_0123456789ABCDEF.tmp", true},
      {L"KV_0000000000000000.tmp", true},
      {L"KV_FFFFFFFFFFFFFFFF.tmp", true},
      {L"KV_0123456789abcdef.tmp", false},
      {L"KV_0123456789ABCDE.tmp", false},
      {L"KV_0123456789ABCDEF0.tmp", false},
      {L"KV_012345.tmp", false},
      {L"KV_0123456789ABCDEF.tmpx", false},
      {L"KV_0123456789ABCDEG.tmp", false},
  };
  // The product's function, not the test support's of sixteen digits alone.
  for (const auto& c : cases)
    EXPECT_EQ(c.work_directory, ::IsWorkDirectoryName(c.name)) << test_support::Narrow(c.name);
}

}  // namespace
