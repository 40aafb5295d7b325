// The removal walk fed the answers of file systems that cannot be made here:
// Windows' answers for names it lists but cannot find, for delete-pending
// files, for junctions and other objects that appear between listing and
// open or while a directory is worked in, for owners that are not ours, and
// sources that never end.
#include "leftovers/removal_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "access/access_test_support.h"
#include "leftovers/removal_test_support.h"
#include "support/test_support.h"

namespace {

using test_support::AclBytes;
using test_support::RemoveTreeWith;
using test_support::WellKnownSid;

const DWORD DIRECTORY = FILE_ATTRIBUTE_DIRECTORY;
const DWORD JUNCTION = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
const DWORD FILE = FILE_ATTRIBUTE_ARCHIVE;
const DWORD FILE_LINK = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;

// A file system of nodes named by the paths the walk builds for them. It
// answers as Windows does where Wine cannot show it, and records every call.
class FakeFileSystem {
 public:
  struct Node {
    std::wstring name;
    std::wstring short_name;
    DWORD listed = FILE;                 // the attributes its parent's listing gives
    DWORD by_handle = DIRECTORY;         // what a handle opened on it shows
    uint64_t listed_id = 0;              // the file id its parent's listing gives
    uint64_t id = 0;                     // the file id a handle on it shows
    DWORD volume = 7;                    // the volume a handle on it shows
    const void* owner = nullptr;         // null: the running user
    const ACL* dacl = nullptr;           // null: the DACL of a work directory
    bool null_dacl = false;              // a null DACL: everybody has full access
    bool opens = true;                   // false: not found (a name Windows cannot find)
    bool reopens = true;                 // false: the reopen for work or deletion fails (held by a run, access denied)
    bool removable = true;               // the mark for deletion succeeds
    bool stays_listed = false;           // delete-pending: marked once, it stays listed
    std::vector<std::wstring> children;  // in listing order
  };

  // Entry source for a directory in place of its children: the index-th
  // entry, or false at the end.
  using Source = std::function<bool(const std::wstring& directory, size_t index, DirectoryEntry& entry)>;

  FakeFileSystem() {
    current_ = this;
    EXPECT_TRUE(MakePrivateAccess(owners_));
    nodes_[L"R"].listed = DIRECTORY;
  }
  ~FakeFileSystem() { current_ = nullptr; }

  // Adds name to parent and gives back the path the walk uses for it.
  std::wstring Add(const std::wstring& parent, const std::wstring& name, DWORD listed,
                   const std::wstring& short_name = L"") {
    const std::wstring path = parent + L"\\" + (short_name.empty() ? name : short_name);
    Node& node = nodes_[path];
    node.name = name;
    node.short_name = short_name;
    node.listed = listed;
    node.by_handle = listed;
    node.id = node.listed_id = ++last_id_;
    nodes_[parent].children.push_back(path);
    return path;
  }

  Node& At(const std::wstring& path) { return nodes_.at(path); }
  bool Exists(const std::wstring& path) const { return nodes_.count(path) != 0; }
  const std::vector<std::wstring>& log() const { return log_; }
  size_t Count(const std::wstring& record) const {
    size_t n = 0;
    for (const std::wstring& line : log_) n += line == record ? 1 : 0;
    return n;
  }
  // How often each operation that expected names was done on path.
  std::map<std::wstring, size_t> CountsOn(const std::wstring& path,
                                          const std::map<std::wstring, size_t>& expected) const {
    std::map<std::wstring, size_t> counts;
    for (const auto& operation : expected) counts[operation.first] = Count(operation.first + L" " + path);
    return counts;
  }
  size_t entries_listed() const { return entries_listed_; }
  const PrivateAccess& owners() const { return owners_; }

  void set_source(Source source) { source_ = std::move(source); }
  // Called after each object goes, with its path.
  void set_after_removal(std::function<void(const std::wstring&)> hook) { after_removal_ = std::move(hook); }

  // Removes path as the product's leftover removal would, with a fresh budget.
  void Remove(const std::wstring& path, uint32_t budget = REMOVAL_ENTRY_LIMIT) {
    PathBuffer buffer;
    ASSERT_TRUE(buffer.Assign(path.c_str()));
    Removal removal = {CALLS, owners_, budget};
    RemoveTreeWith(removal, buffer);
    EXPECT_EQ(path, buffer.text);
    EXPECT_TRUE(open_.empty()) << "handles left open";
  }

 private:
  struct Open {
    std::wstring path;
    size_t index = 0;
    bool marked = false;
    DWORD source_attributes = DIRECTORY;  // what it shows when a source lists in place of nodes
  };

  static FakeFileSystem& fs() { return *current_; }

  HANDLE NewHandle(const std::wstring& path, DWORD source_attributes) {
    const int id = ++last_handle_;
    open_[id] = Open{path, 0, false, source_attributes};
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(id));
  }
  Open& OpenOf(HANDLE handle) { return open_.at(static_cast<int>(reinterpret_cast<intptr_t>(handle))); }

  static HANDLE OpenFileCall(const WideChar* path, DWORD access, DWORD share, DWORD flags) {
    EXPECT_EQ(LOOK_ACCESS, access);
    EXPECT_EQ(LOOK_SHARE, share);
    EXPECT_EQ(OPEN_FLAGS, flags);
    fs().log_.push_back(L"look " + std::wstring(path));
    auto node = fs().nodes_.find(path);
    if (fs().source_ == nullptr && (node == fs().nodes_.end() || !node->second.opens)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    return fs().NewHandle(path, fs().entries_listed_ == 0 ? DIRECTORY : fs().source_attributes_);
  }

  static HANDLE WINAPI ReopenCall(HANDLE handle, DWORD access, DWORD, DWORD) {
    const std::wstring path = fs().OpenOf(handle).path;
    EXPECT_TRUE(access == WORK_ACCESS || access == DELETE_ACCESS || access == INSPECT_ACCESS);
    fs().log_.push_back((access == WORK_ACCESS ? L"work " : access == INSPECT_ACCESS ? L"read " : L"doom ") + path);
    auto node = fs().nodes_.find(path);
    // A hold refuses deletion; reading the rights with all sharing is refused
    // by nothing.
    if (fs().source_ == nullptr && (node == fs().nodes_.end() || (access != INSPECT_ACCESS && !node->second.reopens))) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    return fs().NewHandle(path, fs().OpenOf(handle).source_attributes);
  }

  static bool IdentifyCall(HANDLE handle, EntryIdentity& identity) {
    auto node = fs().nodes_.find(fs().OpenOf(handle).path);
    if (node == fs().nodes_.end()) {
      identity = EntryIdentity{
          fs().source_ != nullptr ? fs().OpenOf(handle).source_attributes : INVALID_FILE_ATTRIBUTES, 7, 0};
      return fs().source_ != nullptr;
    }
    identity = EntryIdentity{node->second.by_handle, node->second.volume, node->second.id};
    return node->second.by_handle != INVALID_FILE_ATTRIBUTES;
  }

  static bool SecurityCall(HANDLE handle, DWORD* buffer, DWORD bytes, EntrySecurity& security) {
    auto node = fs().nodes_.find(fs().OpenOf(handle).path);
    const bool known = node != fs().nodes_.end();
    const void* owner = !known || node->second.owner == nullptr ? fs().owners_.first_sid : node->second.owner;
    if (!CopySid(bytes, buffer, const_cast<void*>(owner))) return false;
    security.owner = buffer;
    security.dacl = reinterpret_cast<const ACL*>(fs().owners_.acl);
    security.dacl_protected = true;
    if (known && node->second.dacl != nullptr) security.dacl = node->second.dacl;
    if (known && node->second.null_dacl) security.dacl = nullptr;
    return true;
  }

  static bool NextEntryCall(const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry) {
    Open& open = fs().OpenOf(directory.handle);
    EXPECT_EQ(open.path, path);
    fs().log_.push_back(L"list " + open.path);
    FillBytes(&entry, 0, sizeof entry);
    if (fs().source_ != nullptr) {
      if (!fs().source_(open.path, open.index++, entry)) return false;
      fs().source_attributes_ = entry.attributes;
      ++fs().entries_listed_;
      return true;
    }
    const std::vector<std::wstring>& children = fs().nodes_.at(open.path).children;
    while (open.index < children.size()) {
      auto child = fs().nodes_.find(children[open.index++]);
      if (child == fs().nodes_.end()) continue;
      const Node& node = child->second;
      if (!BoundedCopy(entry.name, 256, node.name.c_str())) entry.name[0] = 0;
      BoundedCopy(entry.short_name, 13, node.short_name.c_str());
      entry.attributes = node.listed;
      entry.has_id = true;
      entry.file_id = node.listed_id;
      ++fs().entries_listed_;
      return true;
    }
    return false;
  }

  static void EndListingCall(OpenDirectory&) {}

  static bool MarkCall(HANDLE handle) {
    Open& open = fs().OpenOf(handle);
    fs().log_.push_back(L"mark " + open.path);
    if (fs().source_ != nullptr) return false;
    auto node = fs().nodes_.find(open.path);
    if (node == fs().nodes_.end() || !node->second.removable) return false;
    if (node->second.stays_listed) {
      // Marked for deletion; it goes when the last handle closes, which never
      // happens here, and every later open is refused.
      node->second.removable = false;
      node->second.opens = false;
      return true;
    }
    if ((node->second.by_handle & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      for (const std::wstring& child : node->second.children) {
        if (fs().Exists(child)) return false;
      }
    }
    open.marked = true;
    return true;
  }

  // A marked object goes when its last handle closes.
  static void CloseCall(HANDLE handle) {
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    const Open closed = fs().open_.at(id);
    fs().log_.push_back(L"close " + closed.path);
    fs().open_.erase(id);
    if (closed.marked) fs().pending_.insert(closed.path);
    for (const auto& open : fs().open_) {
      if (open.second.path == closed.path) return;
    }
    if (fs().pending_.erase(closed.path) == 0) return;
    fs().nodes_.erase(closed.path);
    if (fs().after_removal_) fs().after_removal_(closed.path);
  }

  // The walk below the top of the temporary directory never asks for it.
  static bool MadeSecurityCall(const WideChar*, DWORD*, DWORD, EntrySecurity&) {
    ADD_FAILURE() << "asked for a made directory's rights";
    return false;
  }

  static constexpr RemovalCalls CALLS = {OpenFileCall,   ReopenCall, IdentifyCall,     SecurityCall, NextEntryCall,
                                         EndListingCall, MarkCall,   MadeSecurityCall, CloseCall};
  static FakeFileSystem* current_;

  PrivateAccess owners_;
  std::map<std::wstring, Node> nodes_;
  std::map<int, Open> open_;
  std::set<std::wstring> pending_;
  int last_handle_ = 0;
  uint64_t last_id_ = 100;
  std::vector<std::wstring> log_;
  size_t entries_listed_ = 0;
  DWORD source_attributes_ = FILE;
  Source source_;
  std::function<void(const std::wstring&)> after_removal_;
};

FakeFileSystem* FakeFileSystem::current_ = nullptr;
constexpr RemovalCalls FakeFileSystem::CALLS;

// A leftover as the walk meets it: two files, a subdirectory with a file.
struct Leftover {
  explicit Leftover(FakeFileSystem& fs)
      : root(fs.Add(L"R", L"KV_1A2B3.tmp", DIRECTORY)),
        archive(fs.Add(root, L"KOLVEX.PACKED.7Z", FILE, L"KOLVEX~1.7Z")),
        sub(fs.Add(root, L"sub", DIRECTORY)),
        inner(fs.Add(sub, L"inner.txt", FILE)),
        setup(fs.Add(root, L"setup.exe", FILE)) {}
  std::wstring root, archive, sub, inner, setup;
};

// The listing gives both, but neither can go: a name that ends in a dot or
// a blank on a volume without 8.3 names (Windows strips those characters
// from paths, so the open by name finds nothing), and a file that another
// process holds open with delete sharing (it is marked for deletion, stays
// listed, and from then on every open of it is refused).
TEST(RemovalWalk, AnEntryThatCanBeNeitherRemovedNorFoundIsTriedOnceAndTheWalkEnds) {
  const struct {
    const char* case_name;
    const wchar_t* name;
    bool delete_pending;
  } cases[] = {
      {"name ending in a dot", L"report.", false},
      {"name ending in a blank", L"notes ", false},
      {"delete-pending file", L"held.log", true},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    const Leftover leftover(fs);
    const std::wstring odd = fs.Add(leftover.root, c.name, FILE);
    fs.At(odd).opens = c.delete_pending;
    fs.At(odd).stays_listed = c.delete_pending;
    const std::wstring after = fs.Add(leftover.root, L"zz.txt", FILE);
    fs.Remove(leftover.root);
    EXPECT_EQ(1u, fs.Count(L"look " + odd)) << c.case_name;
    EXPECT_TRUE(fs.Exists(odd)) << c.case_name;
    // Everything else goes, the entries listed after it too; the directory
    // stays, since it is not empty.
    EXPECT_FALSE(fs.Exists(leftover.archive)) << c.case_name;
    EXPECT_FALSE(fs.Exists(leftover.sub)) << c.case_name;
    EXPECT_FALSE(fs.Exists(leftover.setup)) << c.case_name;
    EXPECT_FALSE(fs.Exists(after)) << c.case_name;
    EXPECT_TRUE(fs.Exists(leftover.root)) << c.case_name;
    EXPECT_EQ(1u, fs.Count(L"mark " + leftover.root)) << c.case_name;
  }
}

// Whatever the source gives, the walk looks at no more than
// REMOVAL_ENTRY_LIMIT entries: the same file for ever (as for an entry that
// comes back), or new directories without end at every level.
TEST(RemovalWalk, EndsAfterTheEntryLimitWhateverTheSourceGives) {
  const struct {
    const char* case_name;
    DWORD attributes;
  } cases[] = {{"the same file for ever", FILE}, {"directories without end", DIRECTORY}};
  for (const auto& c : cases) {
    FakeFileSystem fs;
    const DWORD attributes = c.attributes;
    fs.set_source([attributes](const std::wstring&, size_t, DirectoryEntry& entry) {
      BoundedCopy(entry.name, 256, L"again");
      entry.attributes = attributes;
      return true;
    });
    fs.Remove(L"R\\KV_1A2B3.tmp");
    EXPECT_EQ(size_t{REMOVAL_ENTRY_LIMIT}, fs.entries_listed()) << c.case_name;
  }
}

TEST(RemovalWalk, ABudgetUsedUpElsewhereLooksAtNothingAndStillTriesTheDirectory) {
  FakeFileSystem fs;
  const Leftover leftover(fs);
  fs.Remove(leftover.root, 0);
  EXPECT_EQ(0u, fs.entries_listed());
  EXPECT_TRUE(fs.Exists(leftover.archive));
  EXPECT_EQ(1u, fs.Count(L"mark " + leftover.root));
}

// Each entry is looked at, reopened through that handle to read its owner and
// rights, reopened again for its deletion and marked; a directory is marked
// once its content is done, and goes when its last handle closes.
TEST(RemovalWalk, RemovesATreeDeepestFirstThroughEachEntrysOwnHandles) {
  FakeFileSystem fs;
  const Leftover leftover(fs);
  fs.Remove(leftover.root);
  const std::wstring root = leftover.root;
  EXPECT_EQ((std::vector<std::wstring>{
                L"look " + root,
                L"read " + root,
                L"close " + root,
                L"work " + root,
                L"list " + root,
                L"look " + leftover.archive,
                L"read " + leftover.archive,
                L"close " + leftover.archive,
                L"doom " + leftover.archive,
                L"mark " + leftover.archive,
                L"close " + leftover.archive,
                L"close " + leftover.archive,
                L"list " + root,
                L"look " + leftover.sub,
                L"read " + leftover.sub,
                L"close " + leftover.sub,
                L"work " + leftover.sub,
                L"list " + leftover.sub,
                L"look " + leftover.inner,
                L"read " + leftover.inner,
                L"close " + leftover.inner,
                L"doom " + leftover.inner,
                L"mark " + leftover.inner,
                L"close " + leftover.inner,
                L"close " + leftover.inner,
                L"list " + leftover.sub,
                L"mark " + leftover.sub,
                L"close " + leftover.sub,
                L"close " + leftover.sub,
                L"list " + root,
                L"look " + leftover.setup,
                L"read " + leftover.setup,
                L"close " + leftover.setup,
                L"doom " + leftover.setup,
                L"mark " + leftover.setup,
                L"close " + leftover.setup,
                L"close " + leftover.setup,
                L"list " + root,
                L"mark " + root,
                L"close " + root,
                L"close " + root,
            }),
            fs.log());
  EXPECT_FALSE(fs.Exists(leftover.root));
}

// Listed as a plain directory, by its handle it is something else by the
// time it is opened (swapped in between, as an opportunistic lock lets
// another user time it): a junction, another object with the same name, one
// on another volume (a mount point's target), one whose attributes cannot be
// read. It is left whole: never opened for deletion, listed or marked.
TEST(RemovalWalk, AnEntryWhoseHandleShowsAnotherObjectThanTheListingIsLeftWhole) {
  const struct {
    const char* case_name;
    bool top;
    DWORD by_handle;
    uint64_t id_shift;
    DWORD volume;
  } cases[] = {
      {"a junction below the leftover", false, JUNCTION, 0, 7},
      {"the leftover a junction", true, JUNCTION, 0, 7},
      {"the leftover a file by now", true, FILE, 0, 7},
      {"attributes unreadable", false, INVALID_FILE_ATTRIBUTES, 0, 7},
      {"a file by now", false, FILE, 0, 7},
      {"another directory by now", false, DIRECTORY, 1000, 7},
      {"a directory on another volume", false, DIRECTORY, 0, 8},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    const Leftover leftover(fs);
    const std::wstring swapped = c.top ? leftover.root : leftover.sub;
    fs.At(swapped).by_handle = c.by_handle;
    fs.At(swapped).id += c.id_shift;
    fs.At(swapped).volume = c.volume;
    fs.Remove(leftover.root);
    // Looked at once, and not even its rights are read: an open with
    // READ_CONTROL would break a batch lock on a file put there.
    const std::map<std::wstring, size_t> looked_at_only = {{L"look", 1}, {L"read", 0}, {L"work", 0},
                                                           {L"doom", 0}, {L"list", 0}, {L"mark", 0}};
    EXPECT_EQ(looked_at_only, fs.CountsOn(swapped, looked_at_only)) << c.case_name;
    EXPECT_TRUE(fs.Exists(swapped)) << c.case_name;
    EXPECT_TRUE(fs.Exists(leftover.inner)) << c.case_name;
    EXPECT_EQ(0u, fs.Count(L"look " + leftover.inner)) << c.case_name;
    EXPECT_EQ(!c.top, !fs.Exists(leftover.archive)) << c.case_name;
  }
}

// Anything owned by another SID than the running user, SYSTEM or the
// Administrators group is left whole: a leftover, a directory or a file in
// one; so is anything whose owner cannot be read. Those three owners are all
// taken.
TEST(RemovalWalk, WhatAnotherUserOwnsIsLeftWholeAndNeverOpenedForDeletion) {
  DWORD users[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  DWORD size = sizeof users;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  DWORD unreadable = 0;  // no valid SID: CopySid fails
  const struct {
    const char* case_name;
    int which;  // 0 the leftover, 1 its subdirectory, 2 a file
    const void* owner;
  } cases[] = {
      {"a leftover of another user", 0, users},
      {"a directory of another user", 1, users},
      {"a file of another user", 2, users},
      {"an owner that cannot be read", 1, &unreadable},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    const Leftover leftover(fs);
    const std::wstring other = c.which == 0 ? leftover.root : c.which == 1 ? leftover.sub : leftover.setup;
    fs.At(other).owner = c.owner;
    fs.Remove(leftover.root);
    const std::map<std::wstring, size_t> looked_at_only = {{L"look", 1}, {L"work", 0}, {L"doom", 0}, {L"list", 0}};
    EXPECT_EQ(looked_at_only, fs.CountsOn(other, looked_at_only)) << c.case_name;
    EXPECT_TRUE(fs.Exists(other)) << c.case_name;
    if (c.which == 1) {
      EXPECT_TRUE(fs.Exists(leftover.inner)) << c.case_name;
    }
    EXPECT_EQ(c.which == 0, fs.Exists(leftover.archive)) << c.case_name;
  }
  for (const WELL_KNOWN_SID_TYPE ours : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    FakeFileSystem fs;
    const Leftover leftover(fs);
    DWORD sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    DWORD sid_size = sizeof sid;
    ASSERT_TRUE(CreateWellKnownSid(ours, nullptr, sid, &sid_size));
    fs.At(leftover.root).owner = sid;
    fs.At(leftover.sub).owner = sid;
    fs.Remove(leftover.root);
    EXPECT_FALSE(fs.Exists(leftover.root)) << ours;
  }
}

// A directory of ours that is not private (others may add entries to it, or
// everybody may, through a null DACL) is looked at and its rights read, and
// no more: never reopened for deletion, never listed, and all it holds
// stays. A file's rights play no part: it is not entered.
TEST(RemovalWalk, ADirectoryOthersMayChangeIsLeftWholeAndNeverListed) {
  PrivateAccess owners;
  ASSERT_TRUE(MakePrivateAccess(owners));
  const WellKnownSid users(WinBuiltinUsersSid);
  AclBytes shared;
  shared.Allow(FILE_ALL_ACCESS, owners.first_sid)
      .Allow(FILE_ALL_ACCESS, owners.system_sid)
      .Allow(FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, users.sid, CONTAINER_INHERIT_ACE);
  const struct {
    const char* case_name;
    int which;  // 0 the leftover, 1 its subdirectory, 2 a file
    bool null_dacl;
  } cases[] = {
      {"a leftover users may add to", 0, false},
      {"a subdirectory users may add to", 1, false},
      {"a leftover with a null DACL", 0, true},
      {"a subdirectory with a null DACL", 1, true},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    const Leftover leftover(fs);
    const std::wstring open = c.which == 0 ? leftover.root : leftover.sub;
    fs.At(open).dacl = shared.Finish();
    fs.At(open).null_dacl = c.null_dacl;
    fs.Remove(leftover.root);
    const std::map<std::wstring, size_t> rights_read_only = {
        {L"look", 1}, {L"read", 1}, {L"work", 0}, {L"list", 0}, {L"mark", 0}};
    EXPECT_EQ(rights_read_only, fs.CountsOn(open, rights_read_only)) << c.case_name;
    EXPECT_TRUE(fs.Exists(open)) << c.case_name;
    EXPECT_TRUE(fs.Exists(leftover.inner)) << c.case_name;
    EXPECT_EQ(0u, fs.Count(L"look " + leftover.inner)) << c.case_name;
    EXPECT_EQ(c.which == 0, fs.Exists(leftover.archive)) << c.case_name;
  }
  for (const bool null_dacl : {false, true}) {
    FakeFileSystem fs;
    const Leftover leftover(fs);
    fs.At(leftover.setup).dacl = shared.Finish();
    fs.At(leftover.setup).null_dacl = null_dacl;
    fs.Remove(leftover.root);
    EXPECT_FALSE(fs.Exists(leftover.root)) << null_dacl;
  }
}

// The owner of a directory (ours) can make it a junction once it is empty,
// while the walk still has it open: from then on nothing more is looked at
// below it, and it goes as a link.
TEST(RemovalWalk, ADirectoryThatBecomesAJunctionWhileWorkedInIsLeftAtOnce) {
  FakeFileSystem fs;
  const Leftover leftover(fs);
  fs.set_after_removal([&](const std::wstring& path) {
    if (path == leftover.archive) fs.At(leftover.root).by_handle = JUNCTION;
  });
  fs.Remove(leftover.root);
  EXPECT_FALSE(fs.Exists(leftover.archive));
  EXPECT_EQ(0u, fs.Count(L"look " + leftover.sub));
  EXPECT_EQ(0u, fs.Count(L"look " + leftover.setup));
  EXPECT_TRUE(fs.Exists(leftover.setup));
  EXPECT_EQ(1u, fs.Count(L"mark " + leftover.root));
}

// A junction, directory link or file link listed as one (and shown as one
// by its handle) goes as a link, through its own handle: never reopened to
// be listed, and what it leads to keeps everything.
TEST(RemovalWalk, ALinkListedAsOneIsRemovedAsALinkAndNotEntered) {
  for (const DWORD kind : {JUNCTION, FILE_LINK}) {
    FakeFileSystem fs;
    const std::wstring root = fs.Add(L"R", L"KV_1A2B3.tmp", DIRECTORY);
    const std::wstring link = fs.Add(root, L"link", kind);
    fs.Add(link, L"system file", FILE);
    fs.Remove(root);
    const std::map<std::wstring, size_t> removed_as_a_link = {{L"work", 0}, {L"list", 0}, {L"doom", 1}, {L"mark", 1}};
    EXPECT_EQ(removed_as_a_link, fs.CountsOn(link, removed_as_a_link)) << kind;
    EXPECT_FALSE(fs.Exists(link)) << kind;
    EXPECT_TRUE(fs.Exists(link + L"\\system file")) << kind;
    EXPECT_FALSE(fs.Exists(root)) << kind;
  }
}

// A directory that cannot be reopened for deletion (a run holds it, or
// access is denied) keeps its content and itself.
TEST(RemovalWalk, ADirectoryThatCannotBeOpenedForDeletionStaysWhole) {
  FakeFileSystem fs;
  const Leftover leftover(fs);
  fs.At(leftover.root).reopens = false;
  fs.Remove(leftover.root);
  EXPECT_EQ((std::vector<std::wstring>{L"look " + leftover.root, L"read " + leftover.root, L"close " + leftover.root,
                                       L"work " + leftover.root, L"close " + leftover.root}),
            fs.log());
  EXPECT_TRUE(fs.Exists(leftover.archive));
}

// Paths are built from short names where entries have them: below a
// directory of 240 characters there is room for an 8.3 name, not for a long
// one.
TEST(RemovalWalk, BuildsPathsFromShortNamesWhereEntriesHaveThem) {
  FakeFileSystem fs;
  const std::wstring deep = fs.Add(L"R", std::wstring(238, L'd'), DIRECTORY);
  ASSERT_EQ(240u, deep.size());
  const std::wstring by_short = fs.Add(deep, L"a long name that does not fit.txt", FILE, L"ALONGN~1.TXT");
  const std::wstring too_long = fs.Add(deep, L"long name without a short one.txt", FILE);
  const std::wstring after = fs.Add(deep, L"b", FILE);
  fs.Remove(deep);
  EXPECT_FALSE(fs.Exists(by_short));
  EXPECT_TRUE(fs.Exists(too_long));
  EXPECT_FALSE(fs.Exists(after));
  EXPECT_TRUE(fs.Exists(deep));
}

// Names that would lead out of the directory, or name it again, are passed
// over, whatever a file system (a network share) lists.
TEST(RemovalWalk, PassesOverNamesThatAreNoEntryOfTheDirectory) {
  FakeFileSystem fs;
  const std::wstring root = fs.Add(L"R", L"KV_1A2B3.tmp", DIRECTORY);
  const std::vector<std::wstring> names = {L".", L"..", L"..\\outside", L"a/b", L"x\\..\\..\\y"};
  for (const std::wstring& name : names) fs.Add(root, name, FILE);
  const std::wstring dot_directory = fs.Add(root, L"..", DIRECTORY);
  const std::wstring plain = fs.Add(root, L"plain.txt", FILE);
  fs.Remove(root);
  for (const std::wstring& name : names) {
    EXPECT_EQ(0u, fs.Count(L"look " + root + L"\\" + name)) << test_support::Narrow(name);
  }
  EXPECT_EQ(0u, fs.Count(L"look " + dot_directory));
  EXPECT_FALSE(fs.Exists(plain));
  EXPECT_EQ(1u, fs.Count(L"mark " + root));
}

}  // namespace
