// What protects a work directory: the hold that other runs' leftover removal
// respects, and the rights it is created with.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "access/private_access.h"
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
using test_support::WorkDirectoryNameOf;
using test_support::WriteFileBytes;

std::wstring WithBackslash(const std::wstring& path) { return path + L"\\"; }

TEST(WorkDirectoryHold, LeftoverRemovalLeavesAHeldDirectoryWholeAndTakesItOnceReleased) {
  ScratchDirectory temp;
  PathBuffer held;
  HANDLE hold = nullptr;
  test_support::NameValues::Give({0});
  ASSERT_TRUE(
      CreateUniqueSubdirectoryFrom(WithBackslash(temp.path()).c_str(), test_support::NameValues::Draw, held, &hold));
  ASSERT_NE(nullptr, hold);
  // Files inside can be written and deleted as usual while it is held.
  ASSERT_TRUE(WriteFileBytes(std::wstring(held.text) + L"KOLVEX.PACKED.7Z", "archive"));
  ASSERT_TRUE(WriteFileBytes(std::wstring(held.text) + L"gone.txt", "x"));
  EXPECT_TRUE(DeleteFileW((std::wstring(held.text) + L"gone.txt").c_str()));
  // An unheld neighbour goes as before.
  ASSERT_TRUE(test_support::MakeLeftoverDirectory(temp.Child(L"KV_01D00.tmp")));
  ASSERT_TRUE(WriteFileBytes(temp.Child(L"KV_01D00.tmp\\setup.exe"), "old"));

  PurgePrefixedDirectoriesWith(PLATFORM_CALLS, WithBackslash(temp.path()).c_str(), L"KV_");
  EXPECT_EQ((std::vector<std::wstring>{WorkDirectoryNameOf(0)}), ListDirectory(temp.path()));
  EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z"}), ListDirectory(temp.Child(WorkDirectoryNameOf(0))));
  // Nor can the directory itself be removed while held.
  EXPECT_FALSE(RemoveDirectoryW(temp.Child(WorkDirectoryNameOf(0)).c_str()));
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
    ASSERT_TRUE(CreateUniqueSubdirectory(WithBackslash(temp.path()).c_str(), path, &hold));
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
    test_support::NameValues::Give({0, 1, 2, 3});
    ASSERT_TRUE(CreateUniqueSubdirectoryFrom(WithBackslash(temp.path()).c_str(), test_support::NameValues::Draw, path,
                                             &hold, FailingHolds::Hold));
    ASSERT_NE(nullptr, hold);
    EXPECT_EQ(temp.Child(WorkDirectoryNameOf(3) + L"\\"), path.text);
    const std::vector<std::wstring> expected =
        as_rival ? std::vector<std::wstring>{WorkDirectoryNameOf(0), WorkDirectoryNameOf(1), WorkDirectoryNameOf(2),
                                             WorkDirectoryNameOf(3)}
                 : std::vector<std::wstring>{WorkDirectoryNameOf(3)};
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
  ASSERT_TRUE(CreateUniqueSubdirectory(WithBackslash(temp.path()).c_str(), path, &hold));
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
  EXPECT_TRUE(CreateUniqueSubdirectory(WithBackslash(temp).c_str(), path));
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

// The label's level for a token's: none for Medium and below (Windows counts
// an object without a label as Medium, and such a token could give none
// above its own), the token's own above Medium.
TEST(WorkDirectoryRights, TheLabelIsTheTokensLevelAboveMediumAndNoneOtherwise) {
  const struct {
    DWORD token;
    DWORD label;
  } cases[] = {{SECURITY_MANDATORY_UNTRUSTED_RID, 0},
               {SECURITY_MANDATORY_LOW_RID, 0},
               {SECURITY_MANDATORY_MEDIUM_RID, 0},
               {SECURITY_MANDATORY_MEDIUM_RID + 0x100, SECURITY_MANDATORY_MEDIUM_RID + 0x100},  // Medium Plus
               {SECURITY_MANDATORY_HIGH_RID, SECURITY_MANDATORY_HIGH_RID},
               {SECURITY_MANDATORY_SYSTEM_RID, SECURITY_MANDATORY_SYSTEM_RID}};
  for (const auto& c : cases) EXPECT_EQ(c.label, WorkDirectoryLabelLevel(c.token)) << std::hex << c.token;
}

// The bytes of S-1-16-level, the SID of a mandatory label.
std::vector<BYTE> LabelSid(DWORD level) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  std::vector<BYTE> sid(GetSidLengthRequired(1));
  EXPECT_TRUE(InitializeSid(sid.data(), &authority, 1));
  *GetSidSubAuthority(sid.data(), 0) = level;
  return sid;
}

// The label as Windows receives it, for a token at the levels Windows gives
// an unelevated user (Medium), an elevated administrator (High) and SYSTEM:
// above Medium one mandatory label at the token's level, whose NO_WRITE_UP
// keeps the same user's processes of lower levels (which hold the user SID
// that the DACL lets in) from writing, adding, renaming or deleting
// anything there, inherited by every file (OBJECT_INHERIT_ACE) and directory
// (CONTAINER_INHERIT_ACE) made inside. The DACL is the same at every level.
// Wine 8 keeps no label, so only the descriptor shows it; whether the
// platform then makes the directory (a label above the real token's level
// takes a privilege) is not asked.
TEST(WorkDirectoryRights, ARunAboveMediumLabelsItsWorkDirectorySoThatLowerLevelsCannotWrite) {
  for (const DWORD level :
       {SECURITY_MANDATORY_MEDIUM_RID, SECURITY_MANDATORY_HIGH_RID, SECURITY_MANDATORY_SYSTEM_RID}) {
    ScratchDirectory temp;
    PathBuffer path;
    std::vector<RecordedCall> creations;
    {
      const test_support::TokenLevelAnswer answer(level);
      ASSERT_TRUE(answer.active());
      CallRecorder recorder({"CreateDirectoryW"});
      ASSERT_TRUE(recorder.active());
      CreateUniqueSubdirectory(WithBackslash(temp.path()).c_str(), path);
      creations = recorder.CallsOf("CreateDirectoryW");
    }
    ASSERT_LE(1u, creations.size()) << std::hex << level;
    EXPECT_EQ(3u, creations[0].dacl.size()) << std::hex << level;
    if (level == SECURITY_MANDATORY_MEDIUM_RID) {
      EXPECT_FALSE(creations[0].sacl_present);
      continue;
    }
    ASSERT_TRUE(creations[0].sacl_present) << std::hex << level;
    ASSERT_EQ(1u, creations[0].sacl.size()) << std::hex << level;
    const test_support::RecordedAce& label = creations[0].sacl[0];
    EXPECT_EQ(SYSTEM_MANDATORY_LABEL_ACE_TYPE, label.type);
    EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, label.flags);
    EXPECT_EQ(static_cast<ACCESS_MASK>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP), label.mask);
    EXPECT_EQ(LabelSid(level), label.sid) << std::hex << level;
  }
}

// Without a test's answer, the token's own level decides (under Wine 8
// every token is High, so the descriptor carries a High label there).
TEST(WorkDirectoryRights, TheLabelTakesTheLevelOfTheProcesssToken) {
  DWORD level = 0;
  ASSERT_TRUE(ReadTokenIntegrityLevel(&level));
  EXPECT_LE(static_cast<DWORD>(SECURITY_MANDATORY_LOW_RID), level);
  ScratchDirectory temp;
  PathBuffer path;
  const std::vector<RecordedCall> creations = RecordedCreations(temp.path(), path);
  ASSERT_EQ(1u, creations.size());
  EXPECT_EQ(level > SECURITY_MANDATORY_MEDIUM_RID, creations[0].sacl_present);
  if (creations[0].sacl_present) {
    ASSERT_EQ(1u, creations[0].sacl.size());
    EXPECT_EQ(LabelSid(level), creations[0].sacl[0].sid);
  }
}

}  // namespace
