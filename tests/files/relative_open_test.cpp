// Opens relative to a held directory on real directories: what is there
// already (a file, a link) is never created through, a name is one
// component, and the held directory is what they reach after its path has
// been redirected (under Wine a Linux link stands in for a mount point).
#include "files/relative_open.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/final_path.h"
#include "support/call_recorder.h"
#include "support/test_support.h"

namespace {

using test_support::FileExists;
using test_support::HeldDirectory;
using test_support::ListDirectory;
using test_support::MakeLinuxLink;
using test_support::ReadFileBytes;
using test_support::ScratchDirectory;
using test_support::WriteFileBytes;

std::string Bytes(const std::wstring& path) {
  std::string bytes;
  EXPECT_TRUE(ReadFileBytes(path, &bytes));
  return bytes;
}

bool WriteThrough(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
}

TEST(OpenFileInDirectory, CreatesNewOnlyAndNeverThroughWhatIsThere) {
  ScratchDirectory scratch;
  const std::wstring work = scratch.Child(L"work");
  ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(work + L"\\taken.bin", "somebody's"));
  ASSERT_TRUE(WriteFileBytes(scratch.Child(L"precious.txt"), "precious"));
  const bool links = MakeLinuxLink(scratch.Child(L"precious.txt"), work + L"\\linked.bin") &&
                     MakeLinuxLink(scratch.Child(L"nowhere.txt"), work + L"\\dangling.bin");
  HeldDirectory held(work);
  ASSERT_TRUE(held.ok());

  HANDLE made = OpenFileInDirectory(held.get(), L"new.bin", GENERIC_WRITE, 0, EntryDisposition::CREATE_NEW_ONLY);
  ASSERT_NE(INVALID_HANDLE_VALUE, made);
  EXPECT_TRUE(WriteThrough(made, "ours"));
  CloseHandle(made);
  EXPECT_EQ("ours", Bytes(work + L"\\new.bin"));

  std::vector<const wchar_t*> refused = {L"new.bin", L"taken.bin", L"TAKEN.BIN"};
  if (links) {
    refused.push_back(L"linked.bin");
    refused.push_back(L"dangling.bin");
  }
  for (const wchar_t* name : refused) {
    HANDLE again = OpenFileInDirectory(held.get(), name, GENERIC_WRITE, 0, EntryDisposition::CREATE_NEW_ONLY);
    EXPECT_EQ(INVALID_HANDLE_VALUE, again) << test_support::Narrow(name);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  }
  EXPECT_EQ("somebody's", Bytes(work + L"\\taken.bin"));
  EXPECT_EQ("precious", Bytes(scratch.Child(L"precious.txt")));
  EXPECT_FALSE(FileExists(scratch.Child(L"nowhere.txt")));
}

TEST(OpenFileInDirectory, ANameIsOneComponentOfTheHeldDirectory) {
  ScratchDirectory scratch;
  const std::wstring work = scratch.Child(L"work");
  ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((work + L"\\inner").c_str(), nullptr));
  HeldDirectory held(work);
  ASSERT_TRUE(held.ok());
  const std::wstring long_name(255, L'n');
  for (const std::wstring& name : {std::wstring(L""), std::wstring(L"inner\\x.bin"), std::wstring(L"inner/x.bin"),
                                   std::wstring(L"..\\x.bin"), scratch.path() + L"\\x.bin", long_name}) {
    SetLastError(ERROR_SUCCESS);
    HANDLE file = OpenFileInDirectory(held.get(), name.c_str(), GENERIC_WRITE, 0, EntryDisposition::CREATE_NEW_ONLY);
    EXPECT_EQ(INVALID_HANDLE_VALUE, file) << test_support::Narrow(name);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError()) << test_support::Narrow(name);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // A rename to such a name is refused alike, and the file stays where it is.
    HANDLE kept =
        OpenFileInDirectory(held.get(), L"kept.bin", GENERIC_WRITE | DELETE, 0, EntryDisposition::CREATE_NEW_ONLY);
    ASSERT_NE(INVALID_HANDLE_VALUE, kept);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(RenameIntoDirectory(kept, held.get(), name.c_str(), false)) << test_support::Narrow(name);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError()) << test_support::Narrow(name);
    CloseHandle(kept);
    ASSERT_TRUE(DeleteFileInDirectory(held.get(), L"kept.bin"));
  }
  EXPECT_EQ(std::vector<std::wstring>{L"inner"}, ListDirectory(work));
  EXPECT_TRUE(ListDirectory(work + L"\\inner").empty());
  EXPECT_EQ((std::vector<std::wstring>{L"work"}), ListDirectory(scratch.path()));
  EXPECT_FALSE(DeleteFileInDirectory(held.get(), L"inner"));
}

// The attack on a shared temporary directory: the directory above the held
// one (which itself refuses renaming while it is held) is renamed away and a
// link (a mount point on Windows) put at its path, leading to a directory of
// somebody else's with entries of the same names. What is made, renamed and
// deleted relative to the hold lands in the held directory; nothing at the
// old path is touched.
TEST(OpenFileInDirectory, ReachesTheHeldDirectoryWhereverItsPathLeadsNow) {
  ScratchDirectory scratch;
  const std::wstring place = scratch.Child(L"place");
  const std::wstring theirs = scratch.Child(L"theirs");
  for (const std::wstring& dir : {place, place + L"\\work", theirs, theirs + L"\\work"}) {
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  }
  ASSERT_TRUE(WriteFileBytes(place + L"\\work\\old.bin", "old"));
  ASSERT_TRUE(WriteFileBytes(theirs + L"\\work\\old.bin", "theirs"));
  HeldDirectory held(place + L"\\work");
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(MoveFileW((place + L"\\work").c_str(), scratch.Child(L"work").c_str())) << "held";
  ASSERT_TRUE(MoveFileW(place.c_str(), scratch.Child(L"moved").c_str()));
  if (!MakeLinuxLink(theirs, place)) GTEST_SKIP() << "no Linux links here";

  HANDLE made =
      OpenFileInDirectory(held.get(), L"new.bin", GENERIC_WRITE | DELETE, 0, EntryDisposition::CREATE_NEW_ONLY);
  ASSERT_NE(INVALID_HANDLE_VALUE, made);
  EXPECT_TRUE(WriteThrough(made, "ours"));
  // Wine renames, deletes and names a file by the Linux path of its open,
  // which leads elsewhere by now: the rename fails, the deletion (which Wine
  // makes only while that path still leads to the same file) leaves both,
  // and the final path is the old one. Windows goes by the objects.
  const bool by_object = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
  const bool renamed = RenameIntoDirectory(made, held.get(), L"renamed.bin", false);
  CloseHandle(made);
  const bool deleted = DeleteFileInDirectory(held.get(), L"old.bin");
  PathBuffer final_path;
  ASSERT_TRUE(FinalPathOf(held.get(), final_path));
  const std::wstring moved = scratch.Child(L"moved\\work");
  if (by_object) {
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(IsSamePlace(final_path.text, moved.c_str())) << test_support::Narrow(final_path.text);
    EXPECT_EQ(std::vector<std::wstring>{L"renamed.bin"}, ListDirectory(moved));
    EXPECT_EQ("ours", Bytes(moved + L"\\renamed.bin"));
  } else {
    EXPECT_EQ((std::vector<std::wstring>{L"new.bin", L"old.bin"}), ListDirectory(moved));
    EXPECT_EQ("ours", Bytes(moved + L"\\new.bin"));
  }
  EXPECT_EQ(std::vector<std::wstring>{L"old.bin"}, ListDirectory(theirs + L"\\work"));
  EXPECT_EQ("theirs", Bytes(theirs + L"\\work\\old.bin"));
}

TEST(RenameIntoDirectory, ReplacesOnlyWhereAskedAndKeepsTheHandle) {
  ScratchDirectory scratch;
  ASSERT_TRUE(WriteFileBytes(scratch.Child(L"a.bin"), "a"));
  ASSERT_TRUE(WriteFileBytes(scratch.Child(L"b.bin"), "b"));
  HeldDirectory held(scratch.path());
  ASSERT_TRUE(held.ok());
  HANDLE file = OpenFileInDirectory(held.get(), L"a.bin", GENERIC_READ | DELETE, FILE_SHARE_READ,
                                    EntryDisposition::OPEN_EXISTING_ONLY);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  EXPECT_FALSE(RenameIntoDirectory(file, held.get(), L"b.bin", false));
  EXPECT_FALSE(RenameIntoDirectory(file, held.get(), L"x\\b.bin", true));
  EXPECT_TRUE(RenameIntoDirectory(file, held.get(), L"b.bin", true));
  char byte = 0;
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, &byte, 1, &read, nullptr));
  EXPECT_EQ('a', byte);
  CloseHandle(file);
  EXPECT_EQ(std::vector<std::wstring>{L"b.bin"}, ListDirectory(scratch.path()));
  EXPECT_EQ("a", Bytes(scratch.Child(L"b.bin")));
}

// What reaches NtCreateFile, which the product looks up at run time: the
// name relative to the hold, one component; FILE_CREATE for a new file
// (FILE_OPEN for an existing one); and FILE_OPEN_REPARSE_POINT, which on
// Windows makes a link planted at the name fail the creation or be opened as
// itself instead of followed (Wine's links are Linux ones, refused either
// way), with FILE_NON_DIRECTORY_FILE and synchronous access.
struct SeenCreate {
  HANDLE root;
  std::wstring name;
  ULONG disposition;
  ULONG options;
};
std::vector<SeenCreate> seen_creates;
FARPROC real_create = nullptr;
void* real_get_proc_address = nullptr;

struct CountedName {
  USHORT length;
  USHORT maximum_length;
  const wchar_t* buffer;
};
struct Attributes {
  ULONG length;
  HANDLE root;
  CountedName* name;
};
typedef LONG(NTAPI* CreateFunction)(HANDLE*, ACCESS_MASK, void*, void*, LARGE_INTEGER*, ULONG, ULONG, ULONG, ULONG,
                                    void*, ULONG);

LONG NTAPI SeeCreate(HANDLE* handle, ACCESS_MASK access, void* attributes, void* status, LARGE_INTEGER* allocation,
                     ULONG file_attributes, ULONG share, ULONG disposition, ULONG options, void* extended,
                     ULONG extended_length) {
  const Attributes* given = static_cast<const Attributes*>(attributes);
  seen_creates.push_back(
      {given->root, std::wstring(given->name->buffer, given->name->length / sizeof(wchar_t)), disposition, options});
  return reinterpret_cast<CreateFunction>(reinterpret_cast<void (*)()>(real_create))(
      handle, access, attributes, status, allocation, file_attributes, share, disposition, options, extended,
      extended_length);
}

FARPROC WINAPI SeeLookup(HMODULE module, LPCSTR name) {
  FARPROC found = reinterpret_cast<decltype(&GetProcAddress)>(real_get_proc_address)(module, name);
  if (reinterpret_cast<UINT_PTR>(name) > 0xFFFF && std::string(name) == "NtCreateFile") {
    real_create = found;
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SeeCreate));
  }
  return found;
}

TEST(OpenFileInDirectory, AsksForANewFileThatFollowsNothingAtTheName) {
  ScratchDirectory scratch;
  ASSERT_TRUE(WriteFileBytes(scratch.Child(L"there.bin"), "x"));
  HeldDirectory held(scratch.path());
  ASSERT_TRUE(held.ok());
  seen_creates.clear();
  {
    test_support::ImportPatch patch("GetProcAddress", reinterpret_cast<void*>(&SeeLookup));
    ASSERT_NE(nullptr, patch.original());
    real_get_proc_address = patch.original();
    HANDLE made = OpenFileInDirectory(held.get(), L"new.bin", GENERIC_WRITE, 0, EntryDisposition::CREATE_NEW_ONLY);
    EXPECT_NE(INVALID_HANDLE_VALUE, made);
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
    EXPECT_TRUE(DeleteFileInDirectory(held.get(), L"there.bin"));
  }
  ASSERT_EQ(2u, seen_creates.size());
  const ULONG follow_nothing = 0x200000 | 0x40 | 0x20;  // reparse point, non-directory, synchronous
  EXPECT_EQ(held.get(), seen_creates[0].root);
  EXPECT_EQ(L"new.bin", seen_creates[0].name);
  EXPECT_EQ(2u, seen_creates[0].disposition) << "FILE_CREATE";
  EXPECT_EQ(follow_nothing, seen_creates[0].options);
  EXPECT_EQ(L"there.bin", seen_creates[1].name);
  EXPECT_EQ(1u, seen_creates[1].disposition) << "FILE_OPEN";
  EXPECT_EQ(follow_nothing | 0x1000, seen_creates[1].options) << "deleted on close";
  EXPECT_TRUE(ListDirectory(scratch.path()) == std::vector<std::wstring>{L"new.bin"});
}

}  // namespace
