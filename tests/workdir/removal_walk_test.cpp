// The removal walk fed the answers of file systems that cannot be made here:
// Windows' answers for names it lists but cannot find, for delete-pending
// files, for junctions that appear between enumeration and entry or while a
// directory is worked in, and sources that never end.
#include "workdir/removal_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const DWORD DIRECTORY = FILE_ATTRIBUTE_DIRECTORY;
const DWORD JUNCTION = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
const DWORD FILE = FILE_ATTRIBUTE_ARCHIVE;

// A file system of nodes named by the paths the walk builds for them. It
// answers as Windows does where Wine cannot show it, and records every call.
class FakeFileSystem {
 public:
  struct Node {
    std::wstring name;
    std::wstring short_name;
    DWORD listed = FILE;                 // the attributes its parent's enumeration gives
    DWORD by_handle = DIRECTORY;         // what a handle opened on it shows
    bool opens = true;                   // false: the open fails (held by a run, access denied)
    bool removable = true;               // the deletion or removal succeeds
    bool stays_listed = false;           // delete-pending: its deletion succeeds once, it stays listed
    std::vector<std::wstring> children;  // in listing order
  };

  // Entry source for a directory in place of its children: the index-th
  // entry, or false at the end.
  using Source = std::function<bool(const std::wstring& directory, size_t index, DirectoryEntry& entry)>;

  FakeFileSystem() {
    current_ = this;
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
    node.by_handle = listed == FILE ? FILE : listed;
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
  size_t entries_listed() const { return entries_listed_; }

  void set_source(Source source) { source_ = std::move(source); }
  // Called after each successful deletion or removal, with its path.
  void set_after_removal(std::function<void(const std::wstring&)> hook) { after_removal_ = std::move(hook); }

  // Removes path as the product's leftover removal would, with a fresh budget.
  void Remove(const std::wstring& path, uint32_t budget = REMOVAL_ENTRY_LIMIT) {
    PathBuffer buffer;
    ASSERT_TRUE(buffer.Assign(path.c_str()));
    RemoveTreeWith(CALLS, buffer, budget);
    EXPECT_EQ(path, buffer.text);
    EXPECT_TRUE(open_.empty()) << "directories left open";
  }

 private:
  struct Open {
    std::wstring path;
    size_t index = 0;
  };

  static bool OpenDirectoryCall(const WideChar* path, OpenDirectory& directory) {
    FakeFileSystem& fs = *current_;
    fs.log_.push_back(L"open " + std::wstring(path));
    auto node = fs.nodes_.find(path);
    if (fs.source_ == nullptr && (node == fs.nodes_.end() || !node->second.opens)) {
      SetLastError(node == fs.nodes_.end() ? ERROR_FILE_NOT_FOUND : ERROR_SHARING_VIOLATION);
      return false;
    }
    const int id = ++fs.last_handle_;
    fs.open_[id] = Open{path, 0};
    directory.handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(id));
    return true;
  }

  static const Open& OpenOf(const OpenDirectory& directory) {
    return current_->open_.at(static_cast<int>(reinterpret_cast<intptr_t>(directory.handle)));
  }

  static DWORD AttributesCall(const OpenDirectory& directory) {
    FakeFileSystem& fs = *current_;
    auto node = fs.nodes_.find(OpenOf(directory).path);
    return node == fs.nodes_.end() ? DIRECTORY : node->second.by_handle;
  }

  static bool NextEntryCall(OpenDirectory& directory, DirectoryEntry& entry) {
    FakeFileSystem& fs = *current_;
    Open& open = fs.open_.at(static_cast<int>(reinterpret_cast<intptr_t>(directory.handle)));
    fs.log_.push_back(L"list " + open.path);
    FillBytes(&entry, 0, sizeof entry);
    if (fs.source_ != nullptr) {
      if (!fs.source_(open.path, open.index++, entry)) return false;
      ++fs.entries_listed_;
      return true;
    }
    const std::vector<std::wstring>& children = fs.nodes_.at(open.path).children;
    while (open.index < children.size()) {
      auto child = fs.nodes_.find(children[open.index++]);
      if (child == fs.nodes_.end()) continue;
      const Node& node = child->second;
      if (!BoundedCopy(entry.name, 256, node.name.c_str())) entry.name[0] = 0;
      BoundedCopy(entry.short_name, 13, node.short_name.c_str());
      entry.attributes = node.listed;
      ++fs.entries_listed_;
      return true;
    }
    return false;
  }

  static void CloseCall(OpenDirectory& directory) {
    FakeFileSystem& fs = *current_;
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(directory.handle));
    fs.log_.push_back(L"close " + fs.open_.at(id).path);
    fs.open_.erase(id);
  }

  bool IsOpen(const std::wstring& path) const {
    for (const auto& open : open_) {
      if (open.second.path == path) return true;
    }
    return false;
  }

  bool RemoveNode(const std::wstring& path, bool directory) {
    auto node = nodes_.find(path);
    if (node == nodes_.end() || !node->second.removable) return false;
    if (directory != ((node->second.listed & DIRECTORY) != 0)) return false;
    if (node->second.stays_listed) {
      // Marked for deletion; it goes when the last handle closes, which never
      // happens here, and every later deletion is refused.
      node->second.removable = false;
      return true;
    }
    if (directory) {
      // A handle without delete sharing refuses the removal; so does content.
      if (IsOpen(path)) return false;
      if ((node->second.listed & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        for (const std::wstring& child : node->second.children) {
          if (Exists(child)) return false;
        }
      }
    }
    nodes_.erase(node);
    if (after_removal_) after_removal_(path);
    return true;
  }

  static bool DeleteFileCall(const WideChar* path) {
    current_->log_.push_back(L"delete " + std::wstring(path));
    if (current_->source_ != nullptr) return true;
    return current_->RemoveNode(path, false);
  }

  static bool RemoveDirectoryCall(const WideChar* path) {
    current_->log_.push_back(L"remove " + std::wstring(path));
    if (current_->source_ != nullptr) return false;
    return current_->RemoveNode(path, true);
  }

  static constexpr RemovalCalls CALLS = {OpenDirectoryCall, AttributesCall, NextEntryCall,
                                         CloseCall,         DeleteFileCall, RemoveDirectoryCall};
  static FakeFileSystem* current_;

  std::map<std::wstring, Node> nodes_;
  std::map<int, Open> open_;
  int last_handle_ = 0;
  std::vector<std::wstring> log_;
  size_t entries_listed_ = 0;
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

// Enumeration lists both, but each answers "not found" to every call by its
// name: a name that ends in a dot or a blank on a volume without 8.3 names
// (Windows strips those characters from paths), and a file that another
// process holds open with delete sharing (DeleteFileW marks it for deletion,
// it stays listed, and from then on every call by its name is refused).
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
    fs.At(odd).removable = c.delete_pending;
    fs.At(odd).stays_listed = c.delete_pending;
    const std::wstring after = fs.Add(leftover.root, L"zz.txt", FILE);
    fs.Remove(leftover.root);
    EXPECT_EQ(1u, fs.Count(L"delete " + odd)) << c.case_name;
    EXPECT_TRUE(fs.Exists(odd)) << c.case_name;
    // Everything else goes, the entries listed after it too; the directory
    // stays, since it is not empty.
    EXPECT_FALSE(fs.Exists(leftover.archive)) << c.case_name;
    EXPECT_FALSE(fs.Exists(leftover.sub)) << c.case_name;
    EXPECT_FALSE(fs.Exists(leftover.setup)) << c.case_name;
    EXPECT_FALSE(fs.Exists(after)) << c.case_name;
    EXPECT_TRUE(fs.Exists(leftover.root)) << c.case_name;
    EXPECT_EQ(1u, fs.Count(L"remove " + leftover.root)) << c.case_name;
  }
}

// Whatever the source gives, the walk looks at no more than
// REMOVAL_ENTRY_LIMIT entries: the same file for ever (its deletion always
// succeeding, as for an entry that comes back), or new directories without
// end at every level.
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
  EXPECT_EQ(1u, fs.Count(L"remove " + leftover.root));
}

TEST(RemovalWalk, RemovesATreeDeepestFirstAndClosesEachDirectoryBeforeItsRemoval) {
  FakeFileSystem fs;
  const Leftover leftover(fs);
  fs.Remove(leftover.root);
  EXPECT_EQ((std::vector<std::wstring>{
                L"open " + leftover.root,
                L"list " + leftover.root,
                L"delete " + leftover.archive,
                L"list " + leftover.root,
                L"open " + leftover.sub,
                L"list " + leftover.sub,
                L"delete " + leftover.inner,
                L"list " + leftover.sub,
                L"close " + leftover.sub,
                L"remove " + leftover.sub,
                L"list " + leftover.root,
                L"delete " + leftover.setup,
                L"list " + leftover.root,
                L"close " + leftover.root,
                L"remove " + leftover.root,
            }),
            fs.log());
  EXPECT_FALSE(fs.Exists(leftover.root));
}

// Listed as a plain directory, it is a junction by the time it is opened
// (swapped in between, as an opportunistic lock lets another user time it):
// only the link goes, nothing is looked at or deleted behind it.
TEST(RemovalWalk, ADirectoryThatIsAJunctionByItsHandleIsRemovedAsALinkAndNotEntered) {
  const struct {
    const char* case_name;
    bool top;
    DWORD by_handle;
  } cases[] = {
      {"below the leftover", false, JUNCTION},
      {"the leftover itself", true, JUNCTION},
      {"attributes unreadable", false, INVALID_FILE_ATTRIBUTES},
      {"a file by now", false, FILE},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    const Leftover leftover(fs);
    const std::wstring swapped = c.top ? leftover.root : leftover.sub;
    fs.At(swapped).by_handle = c.by_handle;
    fs.Remove(leftover.root);
    const std::vector<std::wstring>& log = fs.log();
    const size_t open = std::find(log.begin(), log.end(), L"open " + swapped) - log.begin();
    ASSERT_LT(open + 2, log.size()) << c.case_name;
    EXPECT_EQ(L"close " + swapped, log[open + 1]) << c.case_name;
    EXPECT_EQ(L"remove " + swapped, log[open + 2]) << c.case_name;
    EXPECT_EQ(0u, fs.Count(L"list " + swapped)) << c.case_name;
    EXPECT_TRUE(fs.Exists(leftover.inner)) << c.case_name;
    EXPECT_EQ(0u, fs.Count(L"delete " + leftover.inner)) << c.case_name;
    EXPECT_EQ(!c.top, !fs.Exists(leftover.archive)) << c.case_name;
  }
}

// The owner of a directory can make it a junction once it is empty, while
// the walk still has it open: from then on nothing more is removed through
// its path, and the directory is tried once as a link.
TEST(RemovalWalk, ADirectoryThatBecomesAJunctionWhileWorkedInIsLeftAtOnce) {
  FakeFileSystem fs;
  const Leftover leftover(fs);
  fs.set_after_removal([&](const std::wstring& path) {
    if (path == leftover.archive) fs.At(leftover.root).by_handle = JUNCTION;
  });
  fs.Remove(leftover.root);
  EXPECT_FALSE(fs.Exists(leftover.archive));
  EXPECT_EQ(0u, fs.Count(L"open " + leftover.sub));
  EXPECT_EQ(0u, fs.Count(L"delete " + leftover.setup));
  EXPECT_TRUE(fs.Exists(leftover.setup));
  EXPECT_EQ(L"remove " + leftover.root, fs.log().back());
}

TEST(RemovalWalk, AJunctionListedAsOneIsRemovedAsALinkWithoutBeingOpened) {
  FakeFileSystem fs;
  const std::wstring root = fs.Add(L"R", L"KV_1A2B3.tmp", DIRECTORY);
  const std::wstring link = fs.Add(root, L"link", JUNCTION);
  fs.Add(link, L"system file", FILE);
  fs.Remove(root);
  EXPECT_EQ(0u, fs.Count(L"open " + link));
  EXPECT_EQ(1u, fs.Count(L"remove " + link));
  EXPECT_FALSE(fs.Exists(link));
  EXPECT_TRUE(fs.Exists(link + L"\\system file"));
  EXPECT_FALSE(fs.Exists(root));
}

// A directory that cannot be opened (a run holds it, or access is denied)
// keeps its content; it is still tried once, and goes only if it is empty.
TEST(RemovalWalk, ADirectoryThatCannotBeOpenedKeepsItsContent) {
  FakeFileSystem fs;
  const Leftover leftover(fs);
  fs.At(leftover.root).opens = false;
  fs.At(leftover.root).removable = false;
  fs.Remove(leftover.root);
  EXPECT_EQ((std::vector<std::wstring>{L"open " + leftover.root, L"remove " + leftover.root}), fs.log());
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
    EXPECT_EQ(0u, fs.Count(L"delete " + root + L"\\" + name)) << test_support::Narrow(name);
  }
  EXPECT_EQ(0u, fs.Count(L"open " + dot_directory));
  EXPECT_FALSE(fs.Exists(plain));
  EXPECT_EQ(1u, fs.Count(L"remove " + root));
}

}  // namespace
