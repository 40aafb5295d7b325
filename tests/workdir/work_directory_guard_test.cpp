// What protects a work directory: the hold that other runs' leftover removal
// respects, and the rights it is created with.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "leftovers/leftover_removal.h"
#include "support/call_recorder.h"
#include "support/test_support.h"
#include "workdir/work_directory.h"
#include "workdir/workdir_test_support.h"

namespace {

using test_support::CallRecorder;
using test_support::ListDirectory;
using test_support::RecordedCall;
using test_support::ScratchDirectory;
using test_support::WriteFileBytes;

std::wstring WithBackslash(const std::wstring& path) { return path + L"\\"; }

TEST(WorkDirectoryHold, LeftoverRemovalLeavesAHeldDirectoryWholeAndTakesItOnceReleased) {
  ScratchDirectory temp;
  PathBuffer held;
  HANDLE hold = nullptr;
  ASSERT_TRUE(CreateUniqueSubdirectoryFrom(WithBackslash(temp.path()).c_str(), 0, held, &hold));
  ASSERT_NE(nullptr, hold);
  // Files inside can be written and deleted as usual while it is held.
  ASSERT_TRUE(WriteFileBytes(std::wstring(held.text) + L"KOLVEX.PACKED.7Z", "archive"));
  ASSERT_TRUE(WriteFileBytes(std::wstring(held.text) + L"gone.txt", "x"));
  EXPECT_TRUE(DeleteFileW((std::wstring(held.text) + L"gone.txt").c_str()));
  // An unheld neighbour goes as before.
  ASSERT_TRUE(test_support::MakeLeftoverDirectory(temp.Child(L"KV_01D00.tmp")));
  ASSERT_TRUE(WriteFileBytes(temp.Child(L"KV_01D00.tmp\\setup.exe"), "old"));

  PurgePrefixedDirectoriesWith(PLATFORM_CALLS, WithBackslash(temp.path()).c_str(), L"KV_");
  EXPECT_EQ((std::vector<std::wstring>{L"KV_00000.tmp"}), ListDirectory(temp.path()));
  EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z"}), ListDirectory(temp.Child(L"KV_00000.tmp")));
  // Nor can the directory itself be removed while held.
  EXPECT_FALSE(RemoveDirectoryW(temp.Child(L"KV_00000.tmp").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());

  ReleaseWorkDirectory(hold);
  PurgePrefixedDirectoriesWith(PLATFORM_CALLS, WithBackslash(temp.path()).c_str(), L"KV_");
  EXPECT_TRUE(ListDirectory(temp.path()).empty());
}

// What Windows decides by the hold's arguments: while it is open, an open
// for deletion (another run's leftover removal, RemoveDirectoryW) fails,
// since it does not share deletion, and opens for reading and writing pass;
// with FILE_FLAG_OPEN_REPARSE_POINT it holds the entry that was made, a link
// put in its place included, never a directory that a link points to. Wine
// has no junctions, so the last shows only in the call.
TEST(WorkDirectoryHold, TheHoldOpensTheDirectoryItselfSharingAllButDeletion) {
  ScratchDirectory temp;
  PathBuffer path;
  HANDLE hold = nullptr;
  std::vector<RecordedCall> opens;
  {
    CallRecorder recorder({"CreateFileW"});
    ASSERT_TRUE(recorder.active());
    ASSERT_TRUE(CreateUniqueSubdirectoryFrom(WithBackslash(temp.path()).c_str(), 0, path, &hold));
    // Those of the work directory: where the file system keeps no DACL as
    // given, a directory made for comparison is held too.
    for (const RecordedCall& call : recorder.CallsOf("CreateFileW")) {
      if (call.text == std::wstring(path.text, path.Length() - 1)) opens.push_back(call);
    }
  }
  ReleaseWorkDirectory(hold);
  ASSERT_EQ(1u, opens.size());
  EXPECT_EQ(std::wstring(path.text, path.Length() - 1), opens[0].text);
  EXPECT_EQ(static_cast<DWORD>(FILE_LIST_DIRECTORY), opens[0].access);
  EXPECT_EQ(static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE), opens[0].share);
  EXPECT_EQ(static_cast<DWORD>(OPEN_EXISTING), opens[0].disposition);
  EXPECT_EQ(static_cast<DWORD>(FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT), opens[0].flags);
  EXPECT_EQ(hold, opens[0].handle);
}

// Holds that fail for the first names: plainly, or because another run's
// leftover removal opened the new directory just before (for deletion,
// without delete sharing, as it does). A rival's handles stay open until the
// test closes them.
struct FailingHolds {
  static int failures_left;
  static bool as_rival;
  static std::vector<HANDLE> rival_handles;

  static HANDLE Hold(const WideChar* path) {
    if (failures_left == 0) return HoldWorkDirectory(path);
    --failures_left;
    if (as_rival) {
      rival_handles.push_back(CreateFileW(path, DELETE | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    }
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
};
int FailingHolds::failures_left = 0;
bool FailingHolds::as_rival = false;
std::vector<HANDLE> FailingHolds::rival_handles;

// A directory made but not held is empty (nothing writes into it unheld):
// it goes before the next name is tried, unless the removal that opened it
// is still at work, which then takes it.
TEST(WorkDirectoryHold, ADirectoryThatCannotBeHeldIsRemovedBeforeTheNextNameUnlessARemovalHasIt) {
  for (const bool as_rival : {false, true}) {
    ScratchDirectory temp;
    FailingHolds::failures_left = 3;
    FailingHolds::as_rival = as_rival;
    PathBuffer path;
    HANDLE hold = nullptr;
    ASSERT_TRUE(CreateUniqueSubdirectoryFrom(WithBackslash(temp.path()).c_str(), 0, path, &hold, FailingHolds::Hold));
    ASSERT_NE(nullptr, hold);
    EXPECT_EQ(temp.Child(L"KV_03000.tmp\\"), path.text);
    const std::vector<std::wstring> expected =
        as_rival ? std::vector<std::wstring>{L"KV_00000.tmp", L"KV_01000.tmp", L"KV_02000.tmp", L"KV_03000.tmp"}
                 : std::vector<std::wstring>{L"KV_03000.tmp"};
    EXPECT_EQ(expected, ListDirectory(temp.path())) << as_rival;
    ReleaseWorkDirectory(hold);
    for (HANDLE rival : FailingHolds::rival_handles) {
      EXPECT_NE(INVALID_HANDLE_VALUE, rival);
      CloseHandle(rival);
    }
    FailingHolds::rival_handles.clear();
  }
}

// The SIDs of the entries of a directory's DACL, with their access masks.
std::vector<std::pair<std::vector<BYTE>, DWORD>> DaclEntries(const std::wstring& directory) {
  std::vector<std::pair<std::vector<BYTE>, DWORD>> entries;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor) != ERROR_SUCCESS) {
    return entries;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    const BYTE* sid = reinterpret_cast<const BYTE*>(&ace->SidStart);
    entries.emplace_back(std::vector<BYTE>(sid, sid + GetLengthSid(const_cast<BYTE*>(sid))), ace->Mask);
  }
  LocalFree(descriptor);
  return entries;
}

std::vector<BYTE> WellKnown(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

std::vector<BYTE> TokenUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, buffer.data(), 256, &size);
  CloseHandle(token);
  if (!read) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// Wine keeps no descriptor of its own: it turns the one given into the Unix
// mode bits of the directory and makes the DACL that it reports from them
// again (the protected flag and the entries' inheritance are not kept). What
// survives is who has access: the user with full access, SYSTEM, and nobody
// else. A directory made with its parent's rights, as the control, also
// grants Everyone.
TEST(WorkDirectoryRights, OnlyTheUserSystemAndAdministratorsHaveAccess) {
  ScratchDirectory temp;
  PathBuffer path;
  HANDLE hold = nullptr;
  ASSERT_TRUE(CreateUniqueSubdirectoryFrom(WithBackslash(temp.path()).c_str(), 0, path, &hold));
  ReleaseWorkDirectory(hold);
  const std::vector<BYTE> user = TokenUserSid();
  ASSERT_FALSE(user.empty());
  const std::vector<std::vector<BYTE>> allowed = {user, WellKnown(WinLocalSystemSid),
                                                  WellKnown(WinBuiltinAdministratorsSid)};
  const auto entries = DaclEntries(std::wstring(path.text, path.Length() - 1));
  ASSERT_FALSE(entries.empty());
  bool user_has_all = false;
  for (const auto& entry : entries) {
    EXPECT_NE(allowed.end(), std::find(allowed.begin(), allowed.end(), entry.first)) << std::hex << entry.second;
    user_has_all |= entry.first == user && (entry.second & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
  }
  EXPECT_TRUE(user_has_all);

  ASSERT_TRUE(CreateDirectoryW(temp.Child(L"inherits").c_str(), nullptr));
  bool everyone = false;
  for (const auto& entry : DaclEntries(temp.Child(L"inherits"))) everyone |= entry.first == WellKnown(WinWorldSid);
  EXPECT_TRUE(everyone);
}

// The CreateDirectoryW calls of making a work directory below temp (whose
// path goes into path) that made it: where the file system keeps no DACL as
// given, a directory made for comparison (and removed) comes after.
std::vector<RecordedCall> RecordedCreations(const std::wstring& temp, PathBuffer& path) {
  CallRecorder recorder({"CreateDirectoryW"});
  EXPECT_TRUE(recorder.active());
  EXPECT_TRUE(CreateUniqueSubdirectoryFrom(WithBackslash(temp).c_str(), 0, path));
  std::vector<RecordedCall> creations;
  for (const RecordedCall& call : recorder.CallsOf("CreateDirectoryW")) {
    if (call.text == std::wstring(path.text, path.Length() - 1)) creations.push_back(call);
  }
  return creations;
}

// Windows gives a new directory the inheritable entries of its parent
// besides those of the descriptor it is made with, unless that descriptor is
// protected (SE_DACL_PROTECTED); Wine keeps no inheritance, so only the
// descriptor that reaches CreateDirectoryW shows the flag.
TEST(WorkDirectoryRights, TheDescriptorGivenToTheSystemIsProtectedFromTheParent) {
  ScratchDirectory temp;
  PathBuffer path;
  const std::vector<RecordedCall> creations = RecordedCreations(temp.path(), path);
  ASSERT_EQ(1u, creations.size());
  EXPECT_EQ(std::wstring(path.text, path.Length() - 1), creations[0].text);
  ASSERT_TRUE(creations[0].has_descriptor);
  EXPECT_EQ(SE_DACL_PRESENT | SE_DACL_PROTECTED, creations[0].control & (SE_DACL_PRESENT | SE_DACL_PROTECTED));
  EXPECT_EQ(0, creations[0].control & SE_DACL_DEFAULTED);
}

// The entries themselves, as Windows receives them: full access for the
// user, SYSTEM and Administrators, each inherited by files (OBJECT_INHERIT_ACE)
// and by directories (CONTAINER_INHERIT_ACE) made inside, so that the archive
// and setup.exe take the same three entries and nothing else. Wine keeps no
// inheritance, so only the descriptor shows a missing flag.
TEST(WorkDirectoryRights, EachEntryGivenToTheSystemGrantsAllToOneOfTheThreeAndIsInheritedByFilesAndDirectories) {
  ScratchDirectory temp;
  PathBuffer path;
  const std::vector<RecordedCall> creations = RecordedCreations(temp.path(), path);
  ASSERT_EQ(1u, creations.size());
  ASSERT_TRUE(creations[0].dacl_present);
  const std::vector<std::vector<BYTE>> sids = {TokenUserSid(), WellKnown(WinLocalSystemSid),
                                               WellKnown(WinBuiltinAdministratorsSid)};
  ASSERT_EQ(sids.size(), creations[0].dacl.size());
  for (size_t i = 0; i < sids.size(); ++i) {
    const test_support::RecordedAce& entry = creations[0].dacl[i];
    ASSERT_FALSE(sids[i].empty());
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, entry.type) << i;
    EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, entry.flags) << i;
    EXPECT_EQ(static_cast<ACCESS_MASK>(FILE_ALL_ACCESS), entry.mask) << i;
    EXPECT_EQ(sids[i], entry.sid) << i;
  }
}

}  // namespace
