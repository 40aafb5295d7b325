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
using test_support::ScratchDirectory;
using test_support::TempDirectoryOverride;

TEST(CreateUniqueSubdirectory, SuccessiveCallsTakeTheNamesOfTheSequenceInOrder) {
  const struct {
    uint32_t name_value;
    std::vector<std::wstring> names;
  } cases[] = {
      {0u, {L"KV_00000.tmp", L"KV_01000.tmp", L"KV_02000.tmp"}},
      {0x1E25Eu, {L"KV_5EE20.tmp", L"KV_5FE20.tmp", L"KV_60E20.tmp"}},
      // The value wraps to 0 after 0xFFFFFFFF.
      {0xFFFFFFFFu, {L"KV_FFFFF.tmp", L"KV_00000.tmp"}},
  };
  for (const auto& c : cases) {
    ScratchDirectory parent;
    for (const std::wstring& name : c.names) {
      PathBuffer path;
      ASSERT_TRUE(CreateUniqueSubdirectoryFrom((parent.path() + L"\\").c_str(), c.name_value, path));
      EXPECT_EQ(parent.Child(name) + L"\\", path.text);
      EXPECT_TRUE(DirectoryExists(parent.Child(name)));
    }
    EXPECT_EQ(c.names.size(), ListDirectory(parent.path()).size());
  }
}

TEST(CreateUniqueSubdirectory, AFileOfTheFirstNameMakesTheSecondOneUsed) {
  ScratchDirectory parent;
  ASSERT_TRUE(test_support::WriteFileBytes(parent.Child(L"KV_5EE20.tmp"), "taken"));
  PathBuffer path;
  ASSERT_TRUE(CreateUniqueSubdirectoryFrom((parent.path() + L"\\").c_str(), 0x1E25E, path));
  EXPECT_EQ(parent.Child(L"KV_5FE20.tmp\\"), path.text);
  std::string content;
  ASSERT_TRUE(test_support::ReadFileBytes(parent.Child(L"KV_5EE20.tmp"), &content));
  EXPECT_EQ("taken", content);
}

TEST(CreateUniqueSubdirectory, FailsAfterTenTakenNamesWithoutCreatingAnything) {
  ScratchDirectory parent;
  const std::wstring parent_dir = parent.path() + L"\\";
  for (int i = 0; i < 10; ++i) {
    PathBuffer path;
    ASSERT_TRUE(CreateUniqueSubdirectoryFrom(parent_dir.c_str(), 0x1E25E, path)) << i;
  }
  PathBuffer path;
  EXPECT_FALSE(CreateUniqueSubdirectoryFrom(parent_dir.c_str(), 0x1E25E, path));
  const std::vector<std::wstring> names = ListDirectory(parent.path());
  EXPECT_EQ(10u, names.size());
  EXPECT_TRUE(DirectoryExists(parent.Child(L"KV_67E20.tmp")));  // the tenth: 0x1E25E + 9
}

TEST(CreateUniqueSubdirectory, FailsWhenTheParentDoesNotExist) {
  ScratchDirectory scratch;
  PathBuffer path;
  EXPECT_FALSE(CreateUniqueSubdirectoryFrom(scratch.Child(L"missing\\").c_str(), 0, path));
  EXPECT_TRUE(ListDirectory(scratch.path()).empty());
}

// Whether the platform creates a directory of a path of length characters
// (without a long-path manifest): Windows refuses 248 and more, which is why
// a temporary directory over 235 characters falls back there; Wine creates
// them up to 259.
bool PlatformCreatesDirectoryOfLength(size_t length) { return length < 248 || test_support::RunsOnWine(); }

// The parent's length counts its trailing backslash: 246 leaves exactly the
// 11 code units that the name, the backslash and the terminator need.
TEST(CreateUniqueSubdirectory, TakesParentsOfUpTo246Characters) {
  const struct {
    size_t parent_length;
    bool fits;
  } cases[] = {{235, true}, {240, true}, {246, true}, {247, false}, {250, false}, {257, false}, {258, false}};
  for (const auto& c : cases) {
    ScratchDirectory scratch;
    const std::wstring directory = MakeDirectoryOfLength(scratch.path(), c.parent_length - 1);
    ASSERT_TRUE(DirectoryExists(directory));
    const bool created = c.fits && PlatformCreatesDirectoryOfLength(c.parent_length + 12);
    PathBuffer path;
    EXPECT_EQ(created, CreateUniqueSubdirectoryFrom((directory + L"\\").c_str(), 0x1E25E, path)) << c.parent_length;
    if (created) {
      EXPECT_EQ(directory + L"\\KV_5EE20.tmp\\", path.text);
      EXPECT_EQ(c.parent_length + 13, path.Length());
      EXPECT_EQ(std::vector<std::wstring>{L"KV_5EE20.tmp"}, ListDirectory(directory));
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
// first names of 2^20 have a chance of one in a million; all eight equal,
// none worth counting.)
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
  EXPECT_LT(1u, first_names.size());
}

// The generator's answer as the test chooses it (SystemFunction036, as
// ADVAPI32 exports RtlGenRandom): a name already taken, by a file or a
// directory, is skipped for the next; a generator that fails makes nothing.
struct FixedGenerator {
  static bool fails;
  static BOOLEAN WINAPI Answer(PVOID buffer, ULONG length) {
    if (fails) return FALSE;
    const uint32_t value = 0x1E25E;
    if (length != sizeof value) return FALSE;
    std::memcpy(buffer, &value, sizeof value);
    return TRUE;
  }
};
bool FixedGenerator::fails = false;

TEST(CreateUniqueSubdirectory, SkipsANameAlreadyTakenWhateverTheGeneratorGives) {
  test_support::ImportPatch fixed("SystemFunction036", reinterpret_cast<void*>(&FixedGenerator::Answer));
  ASSERT_NE(nullptr, fixed.original());
  for (const bool as_directory : {false, true}) {
    ScratchDirectory parent;
    if (as_directory) {
      ASSERT_TRUE(CreateDirectoryW(parent.Child(L"KV_5EE20.tmp").c_str(), nullptr));
    } else {
      ASSERT_TRUE(test_support::WriteFileBytes(parent.Child(L"KV_5EE20.tmp"), "taken"));
    }
    FixedGenerator::fails = false;
    PathBuffer path;
    ASSERT_TRUE(CreateUniqueSubdirectory((parent.path() + L"\\").c_str(), path));
    EXPECT_EQ(parent.Child(L"KV_5FE20.tmp\\"), path.text);
    FixedGenerator::fails = true;
    EXPECT_FALSE(CreateUniqueSubdirectory((parent.path() + L"\\").c_str(), path));
    EXPECT_EQ((std::vector<std::wstring>{L"KV_5EE20.tmp", L"KV_5FE20.tmp"}), ListDirectory(parent.path()));
  }
  FixedGenerator::fails = false;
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
    EXPECT_EQ(c.made, CreateUniqueSubdirectoryFrom((parent.path() + L"\\").c_str(), 0x1E25E, path, &hold,
                                                   HoldWorkDirectory, VolumeAnswer::Flags))
        << c.name;
    EXPECT_EQ(c.made, hold != nullptr) << c.name;
    ReleaseWorkDirectory(hold);
    EXPECT_EQ(c.made ? std::vector<std::wstring>{L"KV_5EE20.tmp"} : std::vector<std::wstring>{},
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
  ASSERT_TRUE(CreateUniqueSubdirectoryFrom((parent.path() + L"\\").c_str(), 0, path, &hold));
  DWORD flags = 0;
  ASSERT_TRUE(VolumeFlagsOf(hold, &flags));
  EXPECT_NE(0u, flags & FILE_PERSISTENT_ACLS);
  ReleaseWorkDirectory(hold);
}

class MakeWorkDirectoryTest : public ::testing::Test {
 protected:
  // The only entry of directory that is a work directory, or "".
  static std::wstring OnlyWorkDirectory(const std::wstring& directory) {
    std::vector<std::wstring> found;
    for (const std::wstring& name : ListDirectory(directory)) {
      if (IsWorkDirectoryName(name)) found.push_back(name);
    }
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
  const std::wstring long_temp = MakeDirectoryOfLength(scratch_.Child(L"long"), 246);
  const std::wstring boundary_temp = MakeDirectoryOfLength(scratch_.Child(L"edge"), 245);
  const std::wstring windows_boundary_temp = MakeDirectoryOfLength(scratch_.Child(L"short"), 234);
  const struct {
    std::wstring temp;
    bool temp_exists;
    bool made_in_temp;
  } cases[] = {
      {scratch_.Child(L"missing"), false, false},
      {long_temp, true, false},
      {boundary_temp, true, PlatformCreatesDirectoryOfLength(245 + 13)},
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
      EXPECT_EQ(c.temp.size() + 14, work_dir.Length());
      EXPECT_EQ(std::vector<std::wstring>{L"b.exe"}, ListDirectory(image_dir));
    } else if (c.temp_exists) {
      EXPECT_TRUE(ListDirectory(c.temp).empty());
    }
    ASSERT_TRUE(RemoveDirectoryW(work_dir.text));
  }
}

// Image paths that give no directory: a directory of 249 characters (250 with
// its backslash) refuses as a long temporary directory does; a path of 260
// characters or more does not fit the buffer, though its directory would do;
// one of 259 does.
TEST_F(MakeWorkDirectoryTest, UsesTheExecutablesDirectoryOnlyWhenItsPathLeavesRoomForTheName) {
  const struct {
    size_t directory_length;
    std::wstring file_name;
    bool made;
  } cases[] = {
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

}  // namespace
