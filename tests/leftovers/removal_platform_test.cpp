// The removal walk on real directories through the platform's own calls,
// wrapped: every call reaches the real one, the opens are recorded with their
// access, share mode and flags, and a test acts between two calls (swaps a
// directory for a link, tries a rename) or gives Windows' answer where Wine's
// differs (an owner, a file link's attributes, a refused listing).
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "access/access_test_support.h"
#include "access/deletion_mark.h"
#include "access/private_access.h"
#include "leftovers/leftover_removal.h"
#include "leftovers/removal_listing.h"
#include "support/call_recorder.h"
#include "support/test_support.h"
#include "workdir/work_directory.h"
#include "workdir/workdir_test_support.h"

namespace {

using test_support::DirectoryExists;
using test_support::FileExists;
using test_support::FullAccessDacl;
using test_support::ListDirectory;
using test_support::ScratchDirectory;
using test_support::WriteFileBytes;

struct RecordedOpen {
  std::wstring path;
  bool reopen;
  DWORD access;
  DWORD share;
  DWORD flags;
};

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// PLATFORM_CALLS, wrapped. One test at a time sets what it needs.
struct Wrap {
  static std::vector<RecordedOpen> opens;
  static std::vector<std::wstring> marked;
  static std::map<HANDLE, std::wstring> paths;
  // Called after each entry the real listing gives, with the directory's path.
  static std::function<void(const std::wstring&, DirectoryEntry&)> after_entry;
  // In place of the real listing, when set.
  static std::function<bool(const WideChar*, OpenDirectory&, DirectoryEntry&)> list;
  // Given what the real call answered for the object at path, the answer
  // Windows would give.
  static std::function<void(const std::wstring&, EntryIdentity&)> identity;
  // Given what the real read answered (read: whether it succeeded) for the
  // object at path, into a buffer of bytes, whether Windows' read would
  // succeed, with security as Windows would fill it.
  static std::function<bool(const std::wstring&, DWORD bytes, bool read, EntrySecurity&)> security;
  // False: the mark is not passed on (Wine would act on something else).
  static std::function<bool(const std::wstring&)> pass_mark;
  // Given what the real read of a directory made for the purpose answered
  // (read: whether it succeeded), whether Windows' read would succeed, with
  // security as Windows would fill it.
  static std::function<bool(bool read, EntrySecurity&)> made_security;
  static int made_asked;

  static void Reset() {
    opens.clear();
    marked.clear();
    paths.clear();
    after_entry = nullptr;
    list = nullptr;
    identity = nullptr;
    security = nullptr;
    pass_mark = nullptr;
    made_security = nullptr;
    made_asked = 0;
  }

  static HANDLE Open(const WideChar* path, DWORD access, DWORD share, DWORD flags) {
    opens.push_back(RecordedOpen{path, false, access, share, flags});
    HANDLE handle = PLATFORM_CALLS.open_file(path, access, share, flags);
    if (handle != INVALID_HANDLE_VALUE) paths[handle] = path;
    return handle;
  }
  static HANDLE WINAPI Reopen(HANDLE original, DWORD access, DWORD share, DWORD flags) {
    const std::wstring path = paths[original];
    opens.push_back(RecordedOpen{path, true, access, share, flags});
    HANDLE handle = PLATFORM_CALLS.reopen_file(original, access, share, flags);
    if (handle != INVALID_HANDLE_VALUE) paths[handle] = path;
    return handle;
  }
  static bool Identify(HANDLE handle, EntryIdentity& found) {
    if (!PLATFORM_CALLS.identify(handle, found)) return false;
    if (identity) identity(paths[handle], found);
    return true;
  }
  static bool Security(HANDLE handle, DWORD* buffer, DWORD bytes, EntrySecurity& found) {
    const bool read = PLATFORM_CALLS.read_security(handle, buffer, bytes, found);
    return security ? security(paths[handle], bytes, read, found) : read;
  }
  static bool Next(const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry) {
    const bool more = list ? list(path, directory, entry) : PLATFORM_CALLS.next_entry(path, directory, entry);
    if (more && after_entry) after_entry(path, entry);
    return more;
  }
  static bool Mark(HANDLE handle) {
    marked.push_back(paths[handle]);
    if (pass_mark && !pass_mark(paths[handle])) return true;
    return PLATFORM_CALLS.mark_for_deletion(handle);
  }
  static void Close(HANDLE handle) {
    paths.erase(handle);
    PLATFORM_CALLS.close(handle);
  }
  static void EndListing(OpenDirectory& directory) { PLATFORM_CALLS.end_listing(directory); }
  static bool MadeSecurity(const WideChar* directory, DWORD* buffer, DWORD bytes, EntrySecurity& found) {
    ++made_asked;
    const bool read = PLATFORM_CALLS.read_made_security(directory, buffer, bytes, found);
    return made_security ? made_security(read, found) : read;
  }
  static constexpr RemovalCalls CALLS = {Open, Reopen, Identify, Security, Next, EndListing, Mark, MadeSecurity, Close};
};
std::vector<RecordedOpen> Wrap::opens;
std::vector<std::wstring> Wrap::marked;
std::map<HANDLE, std::wstring> Wrap::paths;
std::function<void(const std::wstring&, DirectoryEntry&)> Wrap::after_entry;
std::function<bool(const WideChar*, OpenDirectory&, DirectoryEntry&)> Wrap::list;
std::function<void(const std::wstring&, EntryIdentity&)> Wrap::identity;
std::function<bool(const std::wstring&, DWORD, bool, EntrySecurity&)> Wrap::security;
std::function<bool(const std::wstring&)> Wrap::pass_mark;
std::function<bool(bool, EntrySecurity&)> Wrap::made_security;
int Wrap::made_asked = 0;
constexpr RemovalCalls Wrap::CALLS;

class RemovalPlatform : public ::testing::Test {
 protected:
  void SetUp() override { Wrap::Reset(); }
  void TearDown() override { Wrap::Reset(); }

  // Creates the relative paths below the scratch directory: a trailing
  // backslash makes a directory, anything else a file.
  void Populate(const std::vector<std::wstring>& entries) {
    for (const std::wstring& entry : entries) {
      const std::wstring path = temp_.Child(entry);
      if (entry.back() == L'\\') {
        // A "KV_" directory at the top is one a run left, with a run's rights.
        const bool leftover = entry.compare(0, 3, L"KV_") == 0 && entry.find(L'\\') == entry.size() - 1;
        ASSERT_TRUE(leftover ? test_support::MakeLeftoverDirectory(path) : CreateDirectoryW(path.c_str(), nullptr))
            << test_support::Narrow(path);
      } else {
        ASSERT_TRUE(WriteFileBytes(path, "content")) << test_support::Narrow(path);
      }
    }
  }
  void Purge(const wchar_t* prefix = L"KV_") {
    PurgePrefixedDirectoriesWith(Wrap::CALLS, (temp_.path() + L"\\").c_str(), prefix);
  }
  std::vector<RecordedOpen> OpensOf(const std::wstring& path) const {
    std::vector<RecordedOpen> found;
    for (const RecordedOpen& open : Wrap::opens) {
      if (open.path == path) found.push_back(open);
    }
    return found;
  }

  ScratchDirectory temp_;
};

using test_support::LinuxPath;
using test_support::MakeLinuxLink;

// The link tests act on what a Linux program made as soon as its run
// returns, however late a loaded machine lets the program run (Wine gives no
// process handle to wait on): a program that makes its file only after a
// pause has made it when the run returns.
TEST_F(RemovalPlatform, ALinuxProgramHasEndedWhenItsRunReturns) {
  if (!test_support::RunsOnWine()) GTEST_SKIP() << "a Linux program runs only under Wine";
  const std::wstring made = temp_.Child(L"made.txt");
  const std::wstring name = LinuxPath(made);
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(test_support::RunLinuxProgram(L"Z:\\bin\\sh", L"/bin/sh -c \"sleep 1; echo made > '" + name + L"'\""));
  EXPECT_TRUE(FileExists(made));
}

// What reaches CreateFileW and ReOpenFile. FILE_FLAG_OPEN_REPARSE_POINT makes
// Windows open a junction or link itself instead of what it leads to (Wine
// follows Linux links either way); an open by path asks for nothing beyond
// FILE_READ_ATTRIBUTES and SYNCHRONIZE, which breaks no opportunistic lock on
// anything, and shares everything; READ_CONTROL, which breaks a batch lock on
// a file, is asked for only through the handle of the object the listing
// showed; a directory is opened for its listing with DELETE and without
// FILE_SHARE_DELETE, so that nobody can rename or remove it meanwhile; a file
// is never opened to be listed.
TEST_F(RemovalPlatform, EveryOpenIsOfTheObjectItselfAndOnlyTheDirectoriesWorkedInRefuseDeleteSharing) {
  Populate({L"KV_1A2B3.tmp\\", L"KV_1A2B3.tmp\\archive.packed.7z", L"KV_1A2B3.tmp\\sub\\",
            L"KV_1A2B3.tmp\\sub\\inner.txt", L"KV_1A2B3.tmp\\setup.exe"});
  Purge();
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Each entry: looked at by path, its rights read through that handle, then
  // reopened for its work or deletion.
  ASSERT_EQ(15u, Wrap::opens.size());
  for (size_t i = 0; i < Wrap::opens.size(); ++i) {
    const RecordedOpen& open = Wrap::opens[i];
    const std::string name = test_support::Narrow(open.path) + " open " + std::to_string(i % 3);
    const bool directory = EndsWith(open.path, L".tmp") || EndsWith(open.path, L"\\sub");
    EXPECT_EQ(static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT), open.flags & FILE_FLAG_OPEN_REPARSE_POINT) << name;
    EXPECT_EQ(static_cast<DWORD>(FILE_FLAG_BACKUP_SEMANTICS), open.flags & FILE_FLAG_BACKUP_SEMANTICS) << name;
    EXPECT_EQ(i % 3 != 0, open.reopen) << name;
    if (i % 3 == 0) {
      EXPECT_EQ(0u, open.access & ~static_cast<DWORD>(FILE_READ_ATTRIBUTES | SYNCHRONIZE)) << name;
      EXPECT_EQ(share_all, open.share) << name;
    } else if (i % 3 == 1) {
      EXPECT_EQ(Wrap::opens[i - 1].path, open.path) << name;
      EXPECT_EQ(static_cast<DWORD>(READ_CONTROL), open.access & ~static_cast<DWORD>(SYNCHRONIZE)) << name;
      EXPECT_EQ(share_all, open.share) << name;
    } else if (directory) {
      EXPECT_EQ(static_cast<DWORD>(DELETE | FILE_LIST_DIRECTORY), open.access & (DELETE | FILE_LIST_DIRECTORY)) << name;
      EXPECT_EQ(0u, open.share & FILE_SHARE_DELETE) << name;
    } else {
      EXPECT_EQ(static_cast<DWORD>(DELETE), open.access & DELETE) << name;
      EXPECT_EQ(0u, open.access & FILE_LIST_DIRECTORY) << name;
    }
  }
}

// While a directory is listed, the real handle keeps it in place: a rename,
// an open that needs delete sharing and a run's hold all meet a sharing
// violation.
TEST_F(RemovalPlatform, TheDirectoryBeingWalkedCannotBeRenamedOpenedForDeletionOrHeld) {
  Populate({L"KV_1A2B3.tmp\\", L"KV_1A2B3.tmp\\a.txt"});
  const std::wstring walked = temp_.Child(L"KV_1A2B3.tmp");
  std::vector<DWORD> errors;
  bool held = false;
  Wrap::after_entry = [&](const std::wstring& directory, DirectoryEntry&) {
    if (directory != walked || !errors.empty()) return;
    errors.push_back(MoveFileW(walked.c_str(), (walked + L"x").c_str()) ? 0 : GetLastError());
    HANDLE second = CreateFileW(walked.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    errors.push_back(second == INVALID_HANDLE_VALUE ? GetLastError() : 0);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    HANDLE hold = HoldWorkDirectory(walked.c_str());
    held = hold != INVALID_HANDLE_VALUE;
    if (held) ReleaseWorkDirectory(hold);
  };
  Purge();
  EXPECT_EQ((std::vector<DWORD>{ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION}), errors);
  EXPECT_FALSE(held);
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

// Between the listing and the open, an empty directory becomes a link to
// data elsewhere (Wine's open follows it and shows the data's directory):
// the file id differs from the listing's, and the link and all behind it
// stay.
TEST_F(RemovalPlatform, ADirectorySwappedForALinkAfterTheListingIsLeftWithAllBehindIt) {
  if (!test_support::RunsOnWine()) GTEST_SKIP() << "a Linux link can be made only under Wine";
  Populate({L"data\\", L"data\\precious.txt", L"data\\inner\\", L"data\\inner\\more.txt", L"KV_1A2B3.tmp\\",
            L"KV_1A2B3.tmp\\sub\\", L"KV_1A2B3.tmp\\zz.txt"});
  const std::wstring sub = temp_.Child(L"KV_1A2B3.tmp\\sub");
  bool swapped = false;
  Wrap::after_entry = [&](const std::wstring&, DirectoryEntry& entry) {
    if (std::wstring(entry.name) != L"sub" || swapped) return;
    swapped = RemoveDirectoryW(sub.c_str()) && MakeLinuxLink(temp_.Child(L"data"), sub);
  };
  Purge();
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(FileExists(temp_.Child(L"data\\precious.txt")));
  EXPECT_TRUE(FileExists(temp_.Child(L"data\\inner\\more.txt")));
  EXPECT_EQ((std::vector<std::wstring>{L"sub"}), ListDirectory(temp_.Child(L"KV_1A2B3.tmp")));
  for (const RecordedOpen& open : OpensOf(sub)) EXPECT_FALSE(open.reopen);
  for (const std::wstring& path : Wrap::marked) EXPECT_NE(sub, path);
}

// Windows' answer for a leftover made by another user (Wine keeps no owner
// that is set): it is looked at once, never reopened, listed or marked, and
// keeps everything; the user's own leftover beside it goes.
TEST_F(RemovalPlatform, ALeftoverOwnedByAnotherUserIsLeftWhole) {
  Populate({L"KV_07E00.tmp\\", L"KV_07E00.tmp\\theirs.txt", L"KV_07E00.tmp\\sub\\", L"KV_07E00.tmp\\sub\\x",
            L"KV_A11E0.tmp\\", L"KV_A11E0.tmp\\mine.txt"});
  DWORD users[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  DWORD size = sizeof users;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  const std::wstring other = temp_.Child(L"KV_07E00.tmp");
  Wrap::security = [&](const std::wstring& path, DWORD, bool read, EntrySecurity& found) {
    if (path == other) found.owner = users;
    return read;
  };
  Purge();
  EXPECT_EQ((std::vector<std::wstring>{L"KV_07E00.tmp"}), ListDirectory(temp_.path()));
  EXPECT_TRUE(FileExists(temp_.Child(L"KV_07E00.tmp\\sub\\x")));
  EXPECT_TRUE(FileExists(temp_.Child(L"KV_07E00.tmp\\theirs.txt")));
  // Its two opens read no data and share everything: the one by path asks
  // for its attributes alone and breaks no lock on anything; the one that
  // reads its owner is of the directory that handle shows, and breaks no
  // lock on a directory. Nothing of theirs can make the removal wait.
  const std::vector<RecordedOpen> opens = OpensOf(other);
  ASSERT_EQ(2u, opens.size());
  EXPECT_FALSE(opens[0].reopen);
  EXPECT_EQ(0u, opens[0].access & ~static_cast<DWORD>(FILE_READ_ATTRIBUTES | SYNCHRONIZE));
  EXPECT_TRUE(opens[1].reopen);
  EXPECT_EQ(0u, opens[1].access & ~static_cast<DWORD>(READ_CONTROL | SYNCHRONIZE));
  for (const RecordedOpen& open : opens) {
    EXPECT_EQ(static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), open.share);
  }
  // Nothing below it is ever opened.
  const std::wstring mine = temp_.Child(L"KV_A11E0.tmp");
  for (const RecordedOpen& open : Wrap::opens) {
    EXPECT_TRUE(open.path == other || open.path.compare(0, mine.size(), mine) == 0) << test_support::Narrow(open.path);
  }
}

// Sets the DACL of the directory at path from its SDDL text; false when it
// cannot.
bool SetDirectoryDacl(const std::wstring& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return false;
  const bool set = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor) != FALSE;
  LocalFree(descriptor);
  return set;
}

// The SDDL of the running user's SID.
std::wstring UserSidText() {
  PrivateAccess owners;
  if (!MakePrivateAccess(owners)) return L"";
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(owners.first_sid, &text)) return L"";
  const std::wstring sid = text;
  LocalFree(text);
  return sid;
}

// True when the real read of path's rights shows a DACL that is not private.
bool ReadsAsShared(const std::wstring& path) {
  HANDLE handle = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD buffer[128];
  EntrySecurity security = {nullptr, nullptr, false, 0};
  const bool read = PLATFORM_CALLS.read_security(handle, buffer, sizeof buffer, security);
  CloseHandle(handle);
  PrivateAccess owners;
  return read && MakePrivateAccess(owners) && !IsPrivateAcl(security.dacl, owners);
}

// A leftover of ours, and a directory in one of ours, whose DACL lets
// everybody add entries (Wine keeps that much of a DACL: it sets the mode's
// write bits for others, and answers Everyone: modify): each is looked at
// and its rights read, never reopened for deletion or listed, and keeps all
// it holds. A work directory made as every run makes one goes with its
// content, and so does the rest of the leftover.
TEST_F(RemovalPlatform, ADirectoryOthersMayAddToIsLeftWholeAndAWorkDirectoryGoes) {
  Populate({L"KV_5A7E0.tmp\\", L"KV_5A7E0.tmp\\theirs.txt", L"KV_5A7E0.tmp\\sub\\", L"KV_5A7E0.tmp\\sub\\x",
            L"KV_A11E0.tmp\\", L"KV_A11E0.tmp\\mine.txt", L"KV_A11E0.tmp\\shared\\", L"KV_A11E0.tmp\\shared\\y",
            L"KV_A11E0.tmp\\plain\\", L"KV_A11E0.tmp\\plain\\z"});
  PathBuffer work_dir;
  ASSERT_TRUE(CreateUniqueSubdirectory((temp_.path() + L"\\").c_str(), work_dir));
  const std::wstring work = std::wstring(work_dir.text, work_dir.Length() - 1);
  ASSERT_TRUE(WriteFileBytes(work + L"\\setup.exe", "x"));
  ASSERT_TRUE(CreateDirectoryW((work + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(work + L"\\sub\\KOLVEX.PACKED.7Z", "y"));
  const std::wstring user = UserSidText();
  ASSERT_FALSE(user.empty());
  const std::wstring shared_dacl =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")(A;OICI;0x1301bf;;;WD)";
  const std::wstring top = temp_.Child(L"KV_5A7E0.tmp");
  const std::wstring inner = temp_.Child(L"KV_A11E0.tmp\\shared");
  for (const std::wstring& path : {top, inner}) {
    ASSERT_TRUE(SetDirectoryDacl(path, shared_dacl.c_str())) << test_support::Narrow(path);
    ASSERT_TRUE(ReadsAsShared(path)) << test_support::Narrow(path);
  }
  ASSERT_FALSE(ReadsAsShared(work)) << "a work directory reads as private";
  Purge();
  EXPECT_EQ((std::vector<std::wstring>{L"KV_5A7E0.tmp", L"KV_A11E0.tmp"}), ListDirectory(temp_.path()));
  EXPECT_EQ((std::vector<std::wstring>{L"shared"}), ListDirectory(temp_.Child(L"KV_A11E0.tmp")));
  EXPECT_TRUE(FileExists(temp_.Child(L"KV_5A7E0.tmp\\sub\\x")));
  EXPECT_TRUE(FileExists(temp_.Child(L"KV_5A7E0.tmp\\theirs.txt")));
  EXPECT_TRUE(FileExists(inner + L"\\y"));
  for (const std::wstring& path : {top, inner}) {
    const std::vector<RecordedOpen> opens = OpensOf(path);
    ASSERT_EQ(2u, opens.size()) << test_support::Narrow(path);
    EXPECT_EQ(0u, opens[1].access & ~static_cast<DWORD>(READ_CONTROL | SYNCHRONIZE)) << test_support::Narrow(path);
    for (const RecordedOpen& open : Wrap::opens) {
      EXPECT_NE(0, open.path.compare(0, path.size() + 1, path + L"\\")) << test_support::Narrow(open.path);
    }
  }
}

// Windows' answers where Wine keeps less of a DACL: one that lets Users add
// files and subdirectories (as a directory made by SYSTEM in
// C:\Windows\Temp inherits), a null DACL, one with an entry of a type the
// walk does not know, and one too large for the walk's buffer (the read
// fails). Each such leftover stays whole; the plain leftover beside them
// goes.
TEST_F(RemovalPlatform, LeftoversWhoseRightsWindowsReadsAsSharedStayWhole) {
  Populate({L"KV_05E50.tmp\\", L"KV_05E50.tmp\\a", L"KV_0A110.tmp\\", L"KV_0A110.tmp\\b", L"KV_0DD00.tmp\\",
            L"KV_0DD00.tmp\\c", L"KV_1A7E0.tmp\\", L"KV_1A7E0.tmp\\d", L"KV_A11E0.tmp\\", L"KV_A11E0.tmp\\e"});
  PrivateAccess owners;
  ASSERT_TRUE(MakePrivateAccess(owners));
  // The work directory's DACL, with one more entry.
  auto with_entry = [&](BYTE type, BYTE flags, DWORD mask, WELL_KNOWN_SID_TYPE who) {
    std::vector<DWORD> acl(256);
    DWORD sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    DWORD size = sizeof sid;
    EXPECT_TRUE(CreateWellKnownSid(who, nullptr, sid, &size));
    ACL* built = reinterpret_cast<ACL*>(acl.data());
    EXPECT_TRUE(InitializeAcl(built, static_cast<DWORD>(acl.size() * sizeof(DWORD)), ACL_REVISION));
    for (DWORD* ours : {owners.system_sid, owners.administrators_sid, owners.first_sid}) {
      EXPECT_TRUE(AddAccessAllowedAceEx(built, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                        FILE_ALL_ACCESS, ours));
    }
    EXPECT_TRUE(AddAccessAllowedAceEx(built, ACL_REVISION, flags, mask, sid));
    void* added = nullptr;
    EXPECT_TRUE(GetAce(built, 3, &added));
    if (added != nullptr) static_cast<ACE_HEADER*>(added)->AceType = type;
    return acl;
  };
  const std::vector<DWORD> users =
      with_entry(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                 WinBuiltinUsersSid);
  const std::vector<DWORD> odd = with_entry(0x7F, 0, FILE_READ_DATA, WinBuiltinUsersSid);
  // An owner SID and a DACL of a hundred entries: far more than 512 bytes.
  const DWORD large_descriptor = 20 + SECURITY_MAX_SID_SIZE + 100 * 24;
  std::vector<DWORD> seen_sizes;
  Wrap::security = [&](const std::wstring& path, DWORD bytes, bool read, EntrySecurity& found) {
    const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    if (name == L"KV_05E50.tmp") found.dacl = reinterpret_cast<const ACL*>(users.data());
    if (name == L"KV_0A110.tmp") found.dacl = nullptr;
    if (name == L"KV_0DD00.tmp") found.dacl = reinterpret_cast<const ACL*>(odd.data());
    if (name != L"KV_1A7E0.tmp") return read;
    seen_sizes.push_back(bytes);
    return bytes >= large_descriptor && read;
  };
  Purge();
  EXPECT_EQ((std::vector<std::wstring>{L"KV_05E50.tmp", L"KV_0A110.tmp", L"KV_0DD00.tmp", L"KV_1A7E0.tmp"}),
            ListDirectory(temp_.path()));
  for (const wchar_t* kept : {L"KV_05E50.tmp\\a", L"KV_0A110.tmp\\b", L"KV_0DD00.tmp\\c", L"KV_1A7E0.tmp\\d"}) {
    EXPECT_TRUE(FileExists(temp_.Child(kept))) << test_support::Narrow(kept);
    EXPECT_TRUE(OpensOf(temp_.Child(kept)).empty()) << test_support::Narrow(kept);
  }
  ASSERT_EQ(1u, seen_sizes.size());
  EXPECT_LT(seen_sizes[0], large_descriptor);
}

// A file link in a leftover, as Windows lists it and shows it through a
// handle opened with FILE_FLAG_OPEN_REPARSE_POINT (Wine lists a Linux file
// link as a plain file, and its deletion through a handle would take the
// link's target): it is reopened for deletion only, never to be listed, and
// marked; the mark goes to Windows alone, and the target stays.
TEST_F(RemovalPlatform, AFileLinkInALeftoverGoesAsALinkAndItsTargetStays) {
  if (!test_support::RunsOnWine()) GTEST_SKIP() << "a Linux link can be made only under Wine";
  Populate({L"data\\", L"data\\precious.txt", L"KV_1A2B3.tmp\\", L"KV_1A2B3.tmp\\plain.txt"});
  const std::wstring link = temp_.Child(L"KV_1A2B3.tmp\\link.txt");
  ASSERT_TRUE(MakeLinuxLink(temp_.Child(L"data\\precious.txt"), link));
  Wrap::after_entry = [](const std::wstring&, DirectoryEntry& entry) {
    if (std::wstring(entry.name) == L"link.txt") entry.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  };
  Wrap::identity = [&](const std::wstring& path, EntryIdentity& found) {
    if (path == link) found.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  };
  Wrap::pass_mark = [&](const std::wstring& path) { return path != link; };
  Purge();
  EXPECT_TRUE(FileExists(temp_.Child(L"data\\precious.txt")));
  EXPECT_FALSE(FileExists(temp_.Child(L"KV_1A2B3.tmp\\plain.txt")));
  const std::vector<RecordedOpen> opens = OpensOf(link);
  ASSERT_EQ(3u, opens.size());
  EXPECT_TRUE(opens[2].reopen);
  EXPECT_EQ(static_cast<DWORD>(DELETE), opens[2].access & (DELETE | FILE_LIST_DIRECTORY));
  EXPECT_EQ(1, std::count(Wrap::marked.begin(), Wrap::marked.end(), link));
}

static DWORD refusal = 0;
static int searches = 0;

// A file system that refuses the listing by handle (old network servers,
// some third-party file systems) is listed by name instead, and the tree
// goes all the same; a listing that fails for this directory (access
// denied) is not tried again by name, and the content stays.
TEST_F(RemovalPlatform, ADirectoryWhoseListingByHandleIsRefusedIsListedByName) {
  // Windows' FindFirstFileW shares deletion when it opens the directory;
  // Wine's does not, and so meets the walk's own handle with a sharing
  // violation. The search here opens the directory as Windows does and gives
  // its entries in the search's records.
  struct Refusing {
    static std::vector<WIN32_FIND_DATAW>& found() {
      static std::vector<WIN32_FIND_DATAW> records;
      return records;
    }
    static BOOL WINAPI Read(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) {
      SetLastError(refusal);
      return FALSE;
    }
    static HANDLE WINAPI First(LPCWSTR pattern, LPWIN32_FIND_DATAW record) {
      ++searches;
      std::wstring directory = pattern;
      directory.resize(directory.size() - 4);
      HANDLE handle = CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (handle == INVALID_HANDLE_VALUE) return handle;
      found().clear();
      alignas(8) unsigned char buffer[4096];
      for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
           GetFileInformationByHandleEx(handle, kind, buffer, sizeof buffer); kind = FileIdBothDirectoryInfo) {
        for (size_t at = 0;;) {
          const FILE_ID_BOTH_DIR_INFO* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
          WIN32_FIND_DATAW data = {};
          data.dwFileAttributes = info->FileAttributes;
          std::copy(info->FileName, info->FileName + info->FileNameLength / 2, data.cFileName);
          std::copy(info->ShortName, info->ShortName + info->ShortNameLength / 2, data.cAlternateFileName);
          found().push_back(data);
          if (info->NextEntryOffset == 0) break;
          at += info->NextEntryOffset;
        }
      }
      CloseHandle(handle);
      return Next(handle, record) ? handle : INVALID_HANDLE_VALUE;
    }
    static BOOL WINAPI Next(HANDLE, LPWIN32_FIND_DATAW record) {
      if (found().empty()) return FALSE;
      *record = found().front();
      found().erase(found().begin());
      return TRUE;
    }
    static BOOL WINAPI Close(HANDLE) { return TRUE; }
  };
  static const ListingCalls refusing = {Refusing::Read, Refusing::First, Refusing::Next, Refusing::Close};
  const struct {
    DWORD error;
    bool listed_by_name;
  } cases[] = {{ERROR_INVALID_PARAMETER, true},
               {ERROR_NOT_SUPPORTED, true},
               {ERROR_INVALID_FUNCTION, true},
               {ERROR_INVALID_LEVEL, true},
               {ERROR_ACCESS_DENIED, false}};
  for (const auto& c : cases) {
    ScratchDirectory temp;
    for (const wchar_t* entry : {L"\\KV_1A2B3.tmp", L"\\KV_1A2B3.tmp\\sub", L"\\KV_1A2B3.tmp\\a long file name.txt",
                                 L"\\KV_1A2B3.tmp\\sub\\b.txt"}) {
      const std::wstring path = temp.path() + entry;
      ASSERT_TRUE(EndsWith(path, L".txt")   ? WriteFileBytes(path, "x")
                  : EndsWith(path, L".tmp") ? test_support::MakeLeftoverDirectory(path)
                                            : CreateDirectoryW(path.c_str(), nullptr));
    }
    refusal = c.error;
    searches = 0;
    Wrap::Reset();
    Wrap::list = [](const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry) {
      return ReadEntryWith(refusing, path, directory, entry);
    };
    PurgePrefixedDirectoriesWith(Wrap::CALLS, (temp.path() + L"\\").c_str(), L"KV_");
    EXPECT_EQ(c.listed_by_name, ListDirectory(temp.path()).empty()) << c.error;
    EXPECT_EQ(c.listed_by_name ? 2 : 0, searches) << c.error;
    EXPECT_EQ(c.listed_by_name, IsListingRefused(c.error)) << c.error;
  }
}

// A "KV_" leftover that uses up its whole budget (a file system that lists
// without end) leaves the "kolvex_" leftovers theirs.
TEST_F(RemovalPlatform, EachPrefixHasABudgetOfItsOwn) {
  Populate({L"KV_00000.tmp\\", L"kolvex_abc\\", L"kolvex_abc\\setup.exe"});
  const std::wstring endless = temp_.Child(L"KV_00000.tmp");
  size_t listed = 0;
  Wrap::list = [&](const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry) {
    if (lstrcmpiW(path, endless.c_str()) != 0) return PLATFORM_CALLS.next_entry(path, directory, entry);
    ++listed;
    FillBytes(&entry, 0, sizeof entry);
    BoundedCopy(entry.name, 256, L".");
    entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
    return true;
  };
  {
    test_support::TempDirectoryOverride override_temp(temp_.path());
    RemoveLeftoverWorkDirectoriesWith(Wrap::CALLS);
  }
  // The leftover's own entry in the temporary directory is not charged.
  EXPECT_EQ(size_t{REMOVAL_ENTRY_LIMIT}, listed);
  // The endless directory is in truth empty, and goes too.
  EXPECT_FALSE(DirectoryExists(temp_.Child(L"kolvex_abc")));
}

// The search of the temporary directory as NTFS answers it: the real
// search's records, in the order of their upper-cased names (Wine lists in
// the order of the Linux directory).
struct SortedSearch {
  static std::vector<WIN32_FIND_DATAW>& records() {
    static std::vector<WIN32_FIND_DATAW> kept;
    return kept;
  }
  static size_t& next() {
    static size_t at = 0;
    return at;
  }
  static HANDLE WINAPI First(LPCWSTR pattern, LPWIN32_FIND_DATAW record) {
    records().clear();
    next() = 0;
    WIN32_FIND_DATAW found;
    HANDLE real = PLATFORM_SEARCH.find_first(pattern, &found);
    if (real == INVALID_HANDLE_VALUE) return real;
    do {
      records().push_back(found);
    } while (PLATFORM_SEARCH.find_next(real, &found));
    PLATFORM_SEARCH.find_close(real);
    std::sort(records().begin(), records().end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
      return CompareStringOrdinal(a.cFileName, -1, b.cFileName, -1, TRUE) == CSTR_LESS_THAN;
    });
    return Next(real, record) ? real : INVALID_HANDLE_VALUE;
  }
  static BOOL WINAPI Next(HANDLE, LPWIN32_FIND_DATAW record) {
    if (next() == records().size()) return FALSE;
    *record = records()[next()++];
    return TRUE;
  }
  static BOOL WINAPI Close(HANDLE) {
    records().clear();
    return TRUE;
  }
};

// Real files, more than the walk's budget, that anybody may add to a shared
// temporary directory under names that begin with "KV_" and sort before
// every work directory's ("!" comes before the digits): they are handed
// over by the search, never taken, and keep no real leftover, neither in
// NTFS's order nor in Wine's. The build makes them natively, once per build
// tree (making 70,000 files costs about 2 s here; under Wine, one by one,
// far more).
TEST_F(RemovalPlatform, LookAlikeFilesBeyondTheBudgetKeepNoLeftover) {
  char unix_root[1024];
  const DWORD n = GetEnvironmentVariableA("WORKDIR_LOOK_ALIKES", unix_root, sizeof unix_root);
  if (n == 0 || n >= sizeof unix_root) GTEST_SKIP() << "no look-alike files made for this run (ctest makes them)";
  std::wstring temp = L"Z:" + test_support::Widen(unix_root);
  for (wchar_t& c : temp) c = c == L'/' ? L'\\' : c;
  static const LeftoverSearchCalls sorted = {SortedSearch::First, SortedSearch::Next, SortedSearch::Close};
  const size_t look_alikes = ListDirectory(temp).size();
  ASSERT_GT(look_alikes, size_t{REMOVAL_ENTRY_LIMIT});
  for (const bool in_name_order : {true, false}) {
    std::vector<std::wstring> leftovers;
    // A few: under Wine every new name in so large a directory costs a
    // search of all of it (about 60 ms here), for the case of its letters.
    for (uint32_t i = 0; i < 4; ++i) {
      PathBuffer work_dir;
      ASSERT_TRUE(CreateUniqueSubdirectory((temp + L"\\").c_str(), work_dir)) << i;
      leftovers.emplace_back(work_dir.text, work_dir.Length() - 1);
      ASSERT_TRUE(WriteFileBytes(leftovers.back() + L"\\setup.exe", "x"));
    }
    if (in_name_order) {
      PurgePrefixedDirectoriesWith(PLATFORM_CALLS, (temp + L"\\").c_str(), L"KV_", sorted);
      ASSERT_EQ(0u, SortedSearch::records().size());
    } else {
      PurgePrefixedDirectoriesWith(PLATFORM_CALLS, (temp + L"\\").c_str(), L"KV_");
    }
    for (const std::wstring& leftover : leftovers) {
      EXPECT_FALSE(DirectoryExists(leftover)) << test_support::Narrow(leftover) << (in_name_order ? " sorted" : "");
    }
    for (const wchar_t* kept : {L"\\KV_!000001", L"\\KV_!070000"}) EXPECT_TRUE(FileExists(temp + kept));
  }
}

// However many entries a search hands over (a file system that lists
// without end), the search of one prefix ends after LEFTOVER_LISTING_LIMIT
// of them.
TEST_F(RemovalPlatform, TheSearchOfTheTemporaryDirectoryEndsAfterItsOwnLimit) {
  struct Endless {
    static size_t& handed() {
      static size_t count = 0;
      return count;
    }
    static BOOL WINAPI Next(HANDLE, LPWIN32_FIND_DATAW record) {
      // Past the limit it ends after all, so that a walk without one fails
      // here instead of running for ever.
      if (handed() > size_t{LEFTOVER_LISTING_LIMIT} + 16) return FALSE;
      FillBytes(record, 0, sizeof *record);
      BoundedCopy(record->cFileName, MAX_PATH, L"KV_!again");
      record->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
      ++handed();
      return TRUE;
    }
    static HANDLE WINAPI First(LPCWSTR, LPWIN32_FIND_DATAW record) {
      handed() = 0;
      Next(nullptr, record);
      return reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x5EE2));
    }
    static BOOL WINAPI Close(HANDLE) { return TRUE; }
  };
  static const LeftoverSearchCalls endless = {Endless::First, Endless::Next, Endless::Close};
  PurgePrefixedDirectoriesWith(Wrap::CALLS, (temp_.path() + L"\\").c_str(), L"KV_", endless);
  // The last record handed over is never looked at.
  EXPECT_EQ(size_t{LEFTOVER_LISTING_LIMIT} + 1, Endless::handed());
  EXPECT_TRUE(Wrap::opens.empty());
}

// The path by which the removal names an entry it finds in directory: by
// its short name where it has one, as a work directory's name of sixteen
// digits does.
std::wstring PathAsListed(const std::wstring& directory, const std::wstring& path) {
  WIN32_FIND_DATAW record;
  const HANDLE search = FindFirstFileW(path.c_str(), &record);
  EXPECT_NE(INVALID_HANDLE_VALUE, search);
  if (search == INVALID_HANDLE_VALUE) return path;
  FindClose(search);
  return directory + L"\\" + (record.cAlternateFileName[0] != 0 ? record.cAlternateFileName : record.cFileName);
}

// Name and place of a "KV_" directory at the top of the temporary directory
// were chosen by whoever may add entries there. A private directory of
// Administrators moved in under a work directory's name (its rights travel
// with it; Windows' answer fed through the DACL read) keeps everything, and
// so does one with a work directory's entries that is not protected, or
// with them in another order; a work directory as a run makes it goes, on
// Windows' answer (its DACL as given) and on the real answer here.
TEST_F(RemovalPlatform, ATopLevelDirectoryIsTakenOnlyWithTheRightsARunGivesItsWorkDirectory) {
  PrivateAccess owners;
  ASSERT_TRUE(MakePrivateAccess(owners));
  const std::vector<DWORD> administrators_own = FullAccessDacl({owners.system_sid, owners.administrators_sid});
  const std::vector<DWORD> reordered = FullAccessDacl({owners.system_sid, owners.administrators_sid, owners.first_sid});
  const ACL* given = reinterpret_cast<const ACL*>(owners.acl);
  const struct {
    const char* case_name;
    const ACL* dacl;  // null: the real answer
    bool dacl_protected;
    bool owner_administrators;
    bool taken;
    // What a directory made with a work directory's rights reads back with:
    // null for Windows' answer (the DACL as given, protected), else this,
    // not protected, as a file system that keeps no DACL as given answers.
    const ACL* made = nullptr;
  } cases[] = {
      {"Administrators' private directory, moved in", reinterpret_cast<const ACL*>(administrators_own.data()), true,
       true, false},
      {"a work directory's entries, not protected", given, false, false, false},
      {"a work directory's entries in another order", reinterpret_cast<const ACL*>(reordered.data()), true, false,
       false},
      {"a work directory, as Windows answers", given, true, false, true},
      {"a work directory, as this platform answers", nullptr, false, false, true},
      // A platform whose answer is neither Windows' nor Wine 8's (SYSTEM,
      // Administrators and the user, in that order, unprotected): a work
      // directory reads back so, Administrators' own directory does not.
      {"a work directory, as another platform answers", reinterpret_cast<const ACL*>(reordered.data()), false, false,
       true, reinterpret_cast<const ACL*>(reordered.data())},
      {"Administrators' directory, on that platform", reinterpret_cast<const ACL*>(administrators_own.data()), false,
       true, false, reinterpret_cast<const ACL*>(reordered.data())},
  };
  for (const auto& c : cases) {
    ScratchDirectory temp;
    PathBuffer work_dir;
    ASSERT_TRUE(CreateUniqueSubdirectory((temp.path() + L"\\").c_str(), work_dir));
    const std::wstring leftover(work_dir.text, work_dir.Length() - 1);
    ASSERT_TRUE(WriteFileBytes(leftover + L"\\setup.exe", "x"));
    ASSERT_TRUE(CreateDirectoryW((leftover + L"\\sub").c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(leftover + L"\\sub\\KOLVEX.PACKED.7Z", "y"));
    const std::wstring seen = PathAsListed(temp.path(), leftover);
    Wrap::Reset();
    if (c.dacl != nullptr) {
      Wrap::security = [&](const std::wstring& path, DWORD, bool read, EntrySecurity& found) {
        if (path != seen) return read;
        if (c.owner_administrators) found.owner = owners.administrators_sid;
        found.dacl = c.dacl;
        found.dacl_protected = c.dacl_protected;
        // The label a run of this token's level gives (none at Medium), as
        // Windows keeps it; the other platform keeps none.
        found.label_level = c.made == nullptr ? owners.label_level : 0;
        return read;
      };
      // On Windows a directory made with a work directory's rights reads
      // back with them as given.
      Wrap::made_security = [&](bool read, EntrySecurity& found) {
        found.dacl = c.made != nullptr ? c.made : given;
        found.dacl_protected = c.made == nullptr;
        found.label_level = c.made == nullptr ? owners.label_level : 0;
        return read;
      };
    }
    PurgePrefixedDirectoriesWith(Wrap::CALLS, (temp.path() + L"\\").c_str(), L"KV_");
    EXPECT_EQ(!c.taken, FileExists(leftover + L"\\sub\\KOLVEX.PACKED.7Z")) << c.case_name;
    EXPECT_EQ(!c.taken, DirectoryExists(leftover)) << c.case_name;
    if (!c.taken) {
      // Looked at and its rights read, never reopened to be worked in.
      const std::vector<RecordedOpen> opens = OpensOf(seen);
      EXPECT_EQ(2u, opens.size()) << c.case_name;
    }
    // Nothing else is left: no directory made to read its rights back.
    EXPECT_EQ(
        c.taken ? std::vector<std::wstring>{} : std::vector<std::wstring>{leftover.substr(temp.path().size() + 1)},
        ListDirectory(temp.path()))
        << c.case_name;
    // Windows' answer for a work directory needs no directory made to compare.
    if (c.dacl == given && c.dacl_protected) {
      EXPECT_EQ(0, Wrap::made_asked) << c.case_name;
    }
  }
}

// A run above Medium (an elevated user's, SYSTEM's) shares its user SID with
// that user's unelevated processes, which can make a directory of a work
// directory's name and exact DACL. Such a run takes a "KV_" directory only
// when its label, which forbids writing up, is at least at the run's level
// (a token gives no label above its own), or where the file system keeps no
// label: when a directory made there reads back without one too. A run at
// Medium asks for no label. Windows' answers fed through the security reads.
TEST_F(RemovalPlatform, ARunAboveMediumTakesAWorkDirectoryOnlyWithALabelAtItsLevel) {
  const DWORD medium = SECURITY_MANDATORY_MEDIUM_RID;
  const DWORD high = SECURITY_MANDATORY_HIGH_RID;
  const DWORD system = SECURITY_MANDATORY_SYSTEM_RID;
  const struct {
    const char* name;
    DWORD run;
    DWORD label;  // the leftover's, 0 for none
    DWORD made;   // the label a directory made there reads back with
    bool taken;
  } cases[] = {
      {"an elevated run's work directory", high, high, high, true},
      {"SYSTEM's, found by an elevated run", high, system, high, true},
      {"an unelevated process's look-alike", high, 0, high, false},
      {"labelled Medium", high, medium, high, false},
      {"an elevated run's, found by SYSTEM", system, high, system, false},
      {"a file system that keeps no label", high, 0, 0, true},
      {"labelled Medium where labels are not kept", high, medium, 0, false},
      {"an unelevated run's, found by one", medium, 0, 0, true},
  };
  for (const auto& c : cases) {
    // Made with the real token: its label is what the security read feeds.
    ScratchDirectory temp;
    PathBuffer work_dir;
    ASSERT_TRUE(CreateUniqueSubdirectory((temp.path() + L"\\").c_str(), work_dir));
    const std::wstring leftover(work_dir.text, work_dir.Length() - 1);
    ASSERT_TRUE(WriteFileBytes(leftover + L"\\setup.exe", "x"));
    const std::wstring seen = PathAsListed(temp.path(), leftover);
    const test_support::TokenLevelAnswer answer(c.run);
    ASSERT_TRUE(answer.active());
    PrivateAccess owners;
    ASSERT_TRUE(MakePrivateAccess(owners));
    ASSERT_EQ(c.run > medium ? c.run : 0, owners.label_level) << c.name;
    const ACL* given = reinterpret_cast<const ACL*>(owners.acl);
    Wrap::Reset();
    Wrap::security = [&](const std::wstring& path, DWORD, bool read, EntrySecurity& found) {
      if (path != seen) return read;
      found.dacl = given;
      found.dacl_protected = true;
      found.label_level = c.label;
      return read;
    };
    Wrap::made_security = [&](bool read, EntrySecurity& found) {
      found.dacl = given;
      found.dacl_protected = true;
      found.label_level = c.made;
      return read;
    };
    PurgePrefixedDirectoriesWith(Wrap::CALLS, (temp.path() + L"\\").c_str(), L"KV_");
    EXPECT_EQ(!c.taken, FileExists(leftover + L"\\setup.exe")) << c.name;
    EXPECT_EQ(!c.taken, DirectoryExists(leftover)) << c.name;
  }
}

// What this platform answers for a directory made with a work directory's
// rights, and for one made with no rights given: Wine keeps only mode bits,
// and the first reads back as SYSTEM and the user with full access (not
// protected, no Administrators), the second with Everyone's read besides.
// The first is taken by a real run of the image, the second is not.
TEST_F(RemovalPlatform, ACleanupRunTakesAWorkDirectoryAndNotADirectoryWithOtherRights) {
  PathBuffer work_dir;
  ASSERT_TRUE(CreateUniqueSubdirectory((temp_.path() + L"\\").c_str(), work_dir));
  const std::wstring leftover(work_dir.text, work_dir.Length() - 1);
  ASSERT_TRUE(WriteFileBytes(leftover + L"\\setup.exe", "x"));
  const std::wstring other = temp_.Child(L"KV_0E1E0.tmp");
  ASSERT_TRUE(CreateDirectoryW(other.c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(other + L"\\theirs.txt", "y"));
  const test_support::ChildRun run =
      test_support::RunImage(test_support::BuiltProgram(L"test_bootstrapper.exe"), L"--cleanup", temp_.path());
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_FALSE(DirectoryExists(leftover));
  EXPECT_TRUE(FileExists(other + L"\\theirs.txt"));
  EXPECT_EQ(std::vector<std::wstring>{L"KV_0E1E0.tmp"}, ListDirectory(temp_.path()));
}

// The same with real directories that have a run's rights: only the exact
// name is taken.
TEST_F(RemovalPlatform, ATopLevelDirectoryWithARunsRightsIsTakenOnlyUnderARunsName) {
  const std::vector<std::wstring> others = {L"KV_abcde.tmp", L"KV_ABCD.tmp",  L"KV_12345.tmpx",         L"KV_!0001.tmp",
                                            L"KV_77777.TMP", L"KV_0000G.tmp", L"KV_0123456789ABCDE.tmp"};
  for (const std::wstring& name : others) {
    ASSERT_TRUE(test_support::MakeLeftoverDirectory(temp_.Child(name))) << test_support::Narrow(name);
    ASSERT_TRUE(WriteFileBytes(temp_.Child(name + L"\\f"), "x"));
  }
  Populate({L"KV_1A2B3.tmp\\", L"KV_1A2B3.tmp\\f", L"KV_0123456789ABCDEF.tmp\\", L"KV_0123456789ABCDEF.tmp\\f"});
  Purge();
  std::vector<std::wstring> expected = others;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, ListDirectory(temp_.path()));
  for (const std::wstring& name : others) EXPECT_TRUE(OpensOf(temp_.Child(name)).empty()) << test_support::Narrow(name);
}

// Every mark of a real removal reaches SetFileInformationByHandle first as
// the extended disposition with its three flags.
TEST_F(RemovalPlatform, EveryMarkReachesTheSystemAsTheExtendedDispositionFirst) {
  static std::vector<std::pair<int, DWORD>> asked;
  static void* original = nullptr;
  struct Recording {
    static BOOL WINAPI Set(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID record, DWORD bytes) {
      asked.emplace_back(static_cast<int>(kind), bytes == sizeof(DWORD) ? *static_cast<DWORD*>(record) : 0);
      return reinterpret_cast<SetInformationFunction>(original)(handle, kind, record, bytes);
    }
  };
  asked.clear();
  Populate({L"KV_1A2B3.tmp\\", L"KV_1A2B3.tmp\\a.txt", L"KV_1A2B3.tmp\\sub\\", L"KV_1A2B3.tmp\\sub\\b.txt"});
  {
    test_support::ImportPatch patch("SetFileInformationByHandle", reinterpret_cast<void*>(Recording::Set));
    ASSERT_NE(nullptr, patch.original());
    original = patch.original();
    Purge();
  }
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  ASSERT_EQ(4u, Wrap::marked.size());
  size_t extended = 0;
  for (const auto& call : asked) {
    if (call.first == static_cast<int>(DISPOSITION_EX_CLASS)) {
      ++extended;
      EXPECT_EQ(DWORD{0x1 | 0x2 | 0x10}, call.second);
    }
  }
  EXPECT_EQ(4u, extended);
}

// Windows' answers for a junction and a file link opened with
// FILE_FLAG_OPEN_REPARSE_POINT reach the walk as they are.
TEST(IdentityFrom, KeepsEveryAttributeTheFileIdAndTheVolume) {
  for (const DWORD attributes :
       {DWORD{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
        DWORD{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT}, DWORD{FILE_ATTRIBUTE_DIRECTORY}}) {
    BY_HANDLE_FILE_INFORMATION information = {};
    information.dwFileAttributes = attributes;
    information.dwVolumeSerialNumber = 0x5A0012u;
    information.nFileIndexHigh = 0x00010002u;
    information.nFileIndexLow = 0x8003u;
    const EntryIdentity identity = IdentityFrom(information);
    EXPECT_EQ(attributes, identity.attributes);
    EXPECT_EQ(0x5A0012u, identity.volume);
    EXPECT_EQ(0x0001000200008003ull, identity.file_id);
  }
}

}  // namespace
