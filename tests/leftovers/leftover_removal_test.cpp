// The leftover removal on real directory trees: leftovers of both prefixes in
// any letter case, and what must stay (files of matching names, a read-only
// file and the directories above it, directories too long to enumerate).
#include "leftovers/leftover_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "access/deletion_mark.h"
#include "leftovers/removal_test_support.h"
#include "support/call_recorder.h"
#include "support/handle_count.h"
#include "support/test_support.h"
#include "workdir/workdir_test_support.h"

namespace {

using test_support::CallRecorder;
using test_support::DirectoryExists;
using test_support::FileExists;
using test_support::ListDirectory;
using test_support::MakeDirectoryOfLength;
using test_support::OpenHandleCount;
using test_support::Populate;
using test_support::RemoveDirectoryTree;
using test_support::ScratchDirectory;
using test_support::TempDirectoryOverride;
using test_support::UnclosedHandles;
using test_support::UnendedSearches;
using test_support::WriteFileBytes;

// The 8.3 name the file system gave path's entry, or "".
std::wstring ShortNameOf(const std::wstring& path) {
  WIN32_FIND_DATAW record;
  HANDLE search = FindFirstFileW(path.c_str(), &record);
  if (search == INVALID_HANDLE_VALUE) return L"";
  FindClose(search);
  return record.cAlternateFileName;
}

// Whether this system marks a read-only file for deletion through the
// extended disposition, asked of a scratch file.
bool TakesTheExtendedDisposition() {
  ScratchDirectory scratch;
  const std::wstring file = scratch.Child(L"read-only");
  if (!WriteFileBytes(file, "x") || !SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY)) return false;
  HANDLE handle = CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD flags = DISPOSITION_EX_FLAGS;
  const bool taken = SetFileInformationByHandle(handle, DISPOSITION_EX_CLASS, &flags, sizeof flags) != FALSE;
  CloseHandle(handle);
  return taken;
}

TEST(IsDotEntry, IsTrueForExactlyDotAndDotDot) {
  const struct {
    const wchar_t* name;
    bool dot;
  } cases[] = {{L".", true},    {L"..", true},  {L"...", false}, {L".x", false},
               {L"..x", false}, {L"x.", false}, {L"", false},    {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.dot, IsDotEntry(c.name)) << (c.name ? test_support::Narrow(c.name) : "null");
  }
}

TEST(LeftoverPrefixes, AreTheWorkDirectoryPrefixThenTheProductPrefix) {
  ASSERT_EQ(2u, sizeof LEFTOVER_PREFIXES / sizeof LEFTOVER_PREFIXES[0]);
  EXPECT_STREQ(L"KV_", LEFTOVER_PREFIXES[0]);
  EXPECT_STREQ(L"kolvex_", LEFTOVER_PREFIXES[1]);
}

TEST(RemoveLeftoverWorkDirectories, RemovesPrefixedDirectoriesWithAllContentAndNothingElse) {
  ScratchDirectory temp;
  Populate(temp.path(), {
                            // Leftovers of both prefixes, in any letter case, with nested content;
                            // long names get short names, through which the walk goes.
                            L"KV_1A2B3.tmp\\",
                            L"KV_1A2B3.tmp\\archive.packed.7z",
                            L"KV_1A2B3.tmp\\nested directory\\",
                            L"KV_1A2B3.tmp\\nested directory\\deeper\\",
                            L"KV_1A2B3.tmp\\nested directory\\deeper\\a long file name.bin",
                            L"KV_1A2B3.tmp\\nested directory\\b.txt",
                            L"KV_1A2B3.tmp\\empty\\",
                            L"kolvex_abc\\",
                            L"kolvex_abc\\setup.exe",
                            L"kolvex_abc\\x\\",
                            L"kolvex_abc\\x\\y\\",
                            L"kolvex_abc\\x\\y\\z",
                            L"kv_lower\\",
                            L"kv_lower\\f",
                            L"KOLVEX_UPPER.dir\\",
                            L"KoLvEx_\\",
                            L"KoLvEx_\\g",
                            // What must stay: files of leftover names, and directories whose names
                            // only contain or resemble a prefix.
                            L"KV_9F9F9.tmp",
                            L"kolvex_file",
                            L"keep\\",
                            L"keep\\KV_inner\\",
                            L"keep\\KV_inner\\h",
                            L"xKV_1.tmp\\",
                            L"KV\\",
                            L"kolvex\\",
                            L"kolvex-abc\\",
                        });
  {
    TempDirectoryOverride override_temp(temp.path());
    RemoveLeftoverWorkDirectories();
  }
  // "kv_lower" is no name a run gives its work directory.
  EXPECT_EQ((std::vector<std::wstring>{L"KV", L"KV_9F9F9.tmp", L"keep", L"kolvex", L"kolvex-abc", L"kolvex_file",
                                       L"kv_lower", L"xKV_1.tmp"}),
            ListDirectory(temp.path()));
  EXPECT_TRUE(FileExists(temp.Child(L"kv_lower\\f")));
  EXPECT_TRUE(FileExists(temp.Child(L"keep\\KV_inner\\h")));
}

// Characters that 8.3 names cannot hold become "_", so these directories'
// short names begin with "KV_" (Windows: KV_MYP~1; Wine: KV_M~EXB) and the
// search finds them; their own names do not begin with a prefix, and they
// keep everything, in a run of the real image as in the removal itself.
TEST(RemoveLeftoverWorkDirectories, KeepsDirectoriesThatMatchOnlyByTheirShortName) {
  const std::vector<std::wstring> others = {L"KV+my photos", L"KV[", L"KV;", L"KV=", L"KV,", L"kv+ab"};
  for (const bool real_image : {false, true}) {
    ScratchDirectory temp;
    Populate(temp.path(), {L"KV_1A2B3.tmp\\", L"KV_1A2B3.tmp\\archive.packed.7z", L"kolvex_abc\\", L"kolvex_abc\\x"});
    size_t found_by_short_name = 0;
    for (const std::wstring& name : others) {
      Populate(temp.path(), {name + L"\\", name + L"\\holiday.jpg", name + L"\\album\\", name + L"\\album\\1.jpg"});
      const std::wstring short_name = ShortNameOf(temp.Child(name));
      found_by_short_name += short_name.size() >= 3 && short_name.compare(0, 3, L"KV_") == 0 ? 1 : 0;
    }
    // Where the volume makes no 8.3 names nothing can match by them.
    if (found_by_short_name == 0) GTEST_SKIP() << "no short names here";
    if (real_image) {
      const test_support::ChildRun run =
          test_support::RunImage(test_support::BuiltProgram(L"test_bootstrapper.exe"), L"--cleanup", temp.path());
      ASSERT_TRUE(run.started);
      EXPECT_EQ(0u, run.exit_code);
    } else {
      TempDirectoryOverride override_temp(temp.path());
      RemoveLeftoverWorkDirectories();
    }
    std::vector<std::wstring> expected = others;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ListDirectory(temp.path())) << real_image;
    for (const std::wstring& name : others) {
      EXPECT_TRUE(FileExists(temp.Child(name + L"\\holiday.jpg"))) << test_support::Narrow(name);
      EXPECT_TRUE(FileExists(temp.Child(name + L"\\album\\1.jpg"))) << test_support::Narrow(name);
    }
  }
}

// Deep in the temporary directory, entries with long names fit the path
// buffer only by their short names; through them everything goes.
TEST(PurgePrefixedDirectories, ReachesEntriesThatFitOnlyByTheirShortNames) {
  ScratchDirectory scratch;
  const std::wstring temp = MakeDirectoryOfLength(scratch.Child(L"t"), 200);
  const std::wstring leftover = temp + L"\\KV_1A2B3.tmp";
  const std::wstring long_name(50, L'f');
  const std::wstring file = leftover + L"\\" + long_name + L".bin";
  const std::wstring directory = leftover + L"\\" + std::wstring(45, L'd') + L" directory";
  ASSERT_TRUE(test_support::MakeLeftoverDirectory(leftover));
  ASSERT_TRUE(WriteFileBytes(L"\\\\?\\" + file, "content"));
  ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + directory).c_str(), nullptr));
  // Named by its short name, the directory has room for the file's short name only.
  const std::wstring inner = leftover + L"\\" + ShortNameOf(L"\\\\?\\" + directory) + L"\\" + long_name + L".txt";
  ASSERT_TRUE(WriteFileBytes(L"\\\\?\\" + inner, "content"));
  for (const std::wstring& path : {file, directory, inner}) {
    ASSERT_GT(path.size(), 259u);
    if (ShortNameOf(L"\\\\?\\" + path).empty()) GTEST_SKIP() << "no short names here";
  }
  PurgePrefixedDirectoriesWith(PLATFORM_CALLS, (temp + L"\\").c_str(), L"KV_");
  EXPECT_TRUE(ListDirectory(temp).empty());
}

// The walk closes every search and every directory it opens, and keeps
// nothing on the heap, also where entries stay: a read-only file and the
// directories above it, a directory that a run holds. Its own calls are
// balanced one by one; the count of this process's handles also sees what
// the platform opened for it and kept.
TEST(PurgePrefixedDirectories, LeavesNoHandleOpen) {
  const bool read_only_stays = !TakesTheExtendedDisposition();
  ScratchDirectory temp;
  Populate(temp.path(), {L"KV_00000.tmp\\", L"KV_00000.tmp\\sub\\", L"KV_00000.tmp\\sub\\readonly.txt",
                         L"KV_00000.tmp\\sub\\other.txt", L"KV_11111.tmp\\", L"KV_11111.tmp\\x", L"kolvex_held\\",
                         L"kolvex_held\\y", L"kolvex_gone\\", L"kolvex_gone\\z"});
  ASSERT_TRUE(SetFileAttributesW(temp.Child(L"KV_00000.tmp\\sub\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  HANDLE hold = CreateFileW(temp.Child(L"kolvex_held").c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, hold);
  PathBuffer path;
  ASSERT_TRUE(path.Assign(temp.Child(L"KV_00000.tmp").c_str()));
  TempDirectoryOverride override_temp(temp.path());
  // Whatever the platform sets up on a first call is in place before the count.
  RemoveLeftoverWorkDirectories();
  const long handles = OpenHandleCount();
  ASSERT_GT(handles, 0) << "this process's handles cannot be counted here";
  {
    // The walk asks nothing of the heap itself (the test program imports
    // neither HeapAlloc nor HeapFree); what Wine keeps on the heap for a
    // search, FindClose frees.
    CallRecorder recorder({"CreateFileW", "CloseHandle", "FindFirstFileW", "FindFirstFileExW", "FindClose"});
    ASSERT_TRUE(recorder.active());
    RemoveLeftoverWorkDirectories();
    RemoveDirectoryTree(path);
    ASSERT_FALSE(recorder.CallsOf("FindFirstFileExW").empty());
    EXPECT_EQ(std::vector<HANDLE>{}, UnclosedHandles(recorder.calls()));
    EXPECT_EQ(std::vector<HANDLE>{}, UnendedSearches(recorder.calls()));
  }
  EXPECT_EQ(handles, OpenHandleCount());
  CloseHandle(hold);
  const std::vector<std::wstring> left = read_only_stays ? std::vector<std::wstring>{L"KV_00000.tmp", L"kolvex_held"}
                                                         : std::vector<std::wstring>{L"kolvex_held"};
  EXPECT_EQ(left, ListDirectory(temp.path()));
  EXPECT_TRUE(FileExists(temp.Child(L"kolvex_held\\y")));
  EXPECT_EQ(read_only_stays, FileExists(temp.Child(L"KV_00000.tmp\\sub\\readonly.txt")));
}

TEST(RemoveLeftoverWorkDirectories, DoesNothingWithoutLeftovers) {
  ScratchDirectory temp;
  Populate(temp.path(), {L"a\\", L"a\\b", L"c"});
  TempDirectoryOverride override_temp(temp.path());
  RemoveLeftoverWorkDirectories();
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"c"}), ListDirectory(temp.path()));
  EXPECT_TRUE(FileExists(temp.Child(L"a\\b")));
}

// Nothing has its attributes changed. Where the system takes the extended
// disposition (Windows 10 1809 and later) the read-only file goes with
// everything else; elsewhere (Wine 8 answers ERROR_INVALID_PARAMETER) it
// keeps itself and the directories above it, and everything else goes.
TEST(PurgePrefixedDirectories, AReadOnlyFileGoesWhereTheSystemIgnoresTheAttributeAndKeepsItsDirectoriesElsewhere) {
  ScratchDirectory temp;
  Populate(temp.path(),
           {L"KV_00000.tmp\\", L"KV_00000.tmp\\top.txt", L"KV_00000.tmp\\sub1\\", L"KV_00000.tmp\\sub1\\sub2\\",
            L"KV_00000.tmp\\sub1\\sub2\\readonly.txt", L"KV_00000.tmp\\sub1\\sub2\\other.txt",
            L"KV_00000.tmp\\sub1\\other.txt", L"KV_00000.tmp\\sub3\\", L"KV_00000.tmp\\sub3\\x"});
  const std::wstring read_only = temp.Child(L"KV_00000.tmp\\sub1\\sub2\\readonly.txt");
  ASSERT_TRUE(SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  PurgePrefixedDirectoriesWith(PLATFORM_CALLS, (temp.path() + L"\\").c_str(), L"KV_");
  if (TakesTheExtendedDisposition()) {
    EXPECT_TRUE(ListDirectory(temp.path()).empty());
    return;
  }
  EXPECT_EQ(std::vector<std::wstring>{L"KV_00000.tmp"}, ListDirectory(temp.path()));
  EXPECT_EQ(std::vector<std::wstring>{L"sub1"}, ListDirectory(temp.Child(L"KV_00000.tmp")));
  EXPECT_EQ(std::vector<std::wstring>{L"sub2"}, ListDirectory(temp.Child(L"KV_00000.tmp\\sub1")));
  EXPECT_EQ(std::vector<std::wstring>{L"readonly.txt"}, ListDirectory(temp.Child(L"KV_00000.tmp\\sub1\\sub2")));
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY),
            GetFileAttributesW(read_only.c_str()) & FILE_ATTRIBUTE_READONLY);
}

// Under Wine a junction cannot be made; the build makes a Linux directory
// link "KV_link" in a scratch temp directory, pointing at a scratch target,
// which Wine reports as a directory reparse point, and one inside the
// leftover "KV_7EEE0.tmp", which the walk lists through the directory's handle.
// Every open under Wine follows such a link, so its handle shows the target,
// a plain directory, where the listing showed a link: the walk takes it for
// another object and leaves it (Windows shows the link itself, which then
// goes as a link: removal_walk_test.cpp). What matters is checked: no link
// is entered, and everything behind it stays.
TEST(PurgePrefixedDirectories, ALinkIsNeverEntered) {
  char unix_root[1024];
  const DWORD n = GetEnvironmentVariableA("WORKDIR_LINK_SCRATCH", unix_root, sizeof unix_root);
  if (n == 0 || n >= sizeof unix_root) GTEST_SKIP() << "no directory link made for this run (ctest makes one)";
  std::wstring root = L"Z:" + test_support::Widen(unix_root);
  for (wchar_t& c : root) c = c == L'/' ? L'\\' : c;
  const DWORD attributes = GetFileAttributesW((root + L"\\temp\\KV_link").c_str());
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
  ASSERT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));

  ASSERT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            GetFileAttributesW((root + L"\\temp\\KV_7EEE0.tmp\\link").c_str()) &
                (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));

  PurgePrefixedDirectoriesWith(PLATFORM_CALLS, (root + L"\\temp\\").c_str(), L"KV_");
  EXPECT_FALSE(FileExists(root + L"\\temp\\KV_7EEE0.tmp\\z"));
  EXPECT_TRUE(FileExists(root + L"\\target\\f"));
  EXPECT_TRUE(FileExists(root + L"\\target\\inner\\g"));
  EXPECT_EQ((std::vector<std::wstring>{L"f", L"inner"}), ListDirectory(root + L"\\target"));
}

// With "\*.*" a path of 255 characters just fits the buffer; one of 256 does
// not, and then nothing at all is touched.
TEST(RemoveDirectoryTree, EnumeratesAt255CharactersAndLeavesA256CharacterPathWhole) {
  for (const size_t length : {size_t{255}, size_t{256}}) {
    ScratchDirectory scratch;
    const std::wstring directory = MakeDirectoryOfLength(scratch.path(), length);
    ASSERT_EQ(length, directory.size());
    ASSERT_TRUE(WriteFileBytes(directory + L"\\a", "content"));
    PathBuffer path;
    ASSERT_TRUE(path.Assign(directory.c_str()));
    RemoveDirectoryTree(path);
    EXPECT_EQ(directory, path.text) << length;
    EXPECT_EQ(length == 256, DirectoryExists(directory)) << length;
    EXPECT_EQ(length == 256, FileExists(directory + L"\\a")) << length;
  }
}

// A level for every two characters of the path, as deep as a path of 255
// characters goes: every level's handles and records on the stack at once.
TEST(RemoveDirectoryTree, RemovesATreeAsDeepAsItsPathsGo) {
  ScratchDirectory scratch;
  const std::wstring top = scratch.Child(L"d");
  std::wstring path = top;
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  size_t levels = 1;
  while (path.size() + 2 <= 255) {
    path += L"\\a";
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << levels;
    ASSERT_TRUE(WriteFileBytes(path + L"\\f", "x") || path.size() + 2 > 259) << levels;
    ++levels;
  }
  ASSERT_GT(levels, 90u);
  PathBuffer buffer;
  ASSERT_TRUE(buffer.Assign(top.c_str()));
  RemoveDirectoryTree(buffer);
  EXPECT_TRUE(ListDirectory(scratch.path()).empty());
}

TEST(RemoveDirectoryTree, RemovesTheDirectoryItselfAndGivesTheBufferBack) {
  ScratchDirectory scratch;
  Populate(scratch.path(), {L"tree\\", L"tree\\a\\", L"tree\\a\\b\\", L"tree\\a\\b\\c", L"tree\\d"});
  PathBuffer path;
  ASSERT_TRUE(path.Assign(scratch.Child(L"tree").c_str()));
  RemoveDirectoryTree(path);
  EXPECT_EQ(scratch.Child(L"tree"), path.text);
  EXPECT_TRUE(ListDirectory(scratch.path()).empty());
}

}  // namespace
