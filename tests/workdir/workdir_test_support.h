// What the work directory tests share: directories of an exact path length,
// this process's temporary directory pointed elsewhere, and a copy of the
// built image loaded as a module from a directory of the test's choosing.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "support/call_recorder.h"

namespace test_support {

// Creates base (whose parent must exist; no trailing backslash) and
// directories below it, and returns a path of exactly length characters that names one.
std::wstring MakeDirectoryOfLength(const std::wstring& base, size_t length);

// True when the tests run under Wine, which exports wine_get_version from
// ntdll; where Wine and Windows differ in a documented way, tests expect
// what the platform they run on does.
bool RunsOnWine();

// Makes the directory at path with the rights a run gives its work
// directory, as a run leaves one behind.
bool MakeLeftoverDirectory(const std::wstring& path);

// Creates the relative paths below root: a trailing backslash makes a
// directory, anything else a file (its parents must come first). A "KV_"
// directory at the top is one a run left, with a run's rights.
void Populate(const std::wstring& root, const std::vector<std::wstring>& entries);

// True for "KV_", sixteen characters of "0123456789ABCDEF" and ".tmp": the
// names runs make.
bool IsWorkDirectoryName(const std::wstring& name);

// The entries of directory whose names are those (IsWorkDirectoryName).
std::vector<std::wstring> WorkDirectoriesIn(const std::wstring& directory);

// The name a run makes of value: "KV_", its sixteen hex digits, ".tmp".
std::wstring WorkDirectoryNameOf(uint64_t value);

// Name values as a test chooses them, for CreateUniqueSubdirectoryFrom: each
// draw takes the next of those given to Give, and a draw past the last fails.
struct NameValues {
  static void Give(const std::vector<uint64_t>& values);
  static bool Draw(uint64_t* value);
  // The draws made since Give, failed ones included.
  static size_t draws();
};

// While it lives, GetTokenInformation answers TokenIntegrityLevel as
// Windows does for a token at level (SECURITY_MANDATORY_MEDIUM_RID for an
// unelevated user, _HIGH_RID for an elevated one, _SYSTEM_RID for SYSTEM):
// the label S-1-16-level. Every other class gets the real answer. Wine's
// tokens are all High.
class TokenLevelAnswer {
 public:
  explicit TokenLevelAnswer(DWORD level);
  TokenLevelAnswer(const TokenLevelAnswer&) = delete;
  TokenLevelAnswer& operator=(const TokenLevelAnswer&) = delete;

  // Whether the product's calls go through the answer.
  bool active() const { return patch_.original() != nullptr; }

 private:
  ImportPatch patch_;
};

// GetTempPathW reads TMP, then TEMP: both point at directory while the
// record lives, and are restored afterwards.
class TempDirectoryOverride {
 public:
  explicit TempDirectoryOverride(const std::wstring& directory);
  ~TempDirectoryOverride();
  TempDirectoryOverride(const TempDirectoryOverride&) = delete;
  TempDirectoryOverride& operator=(const TempDirectoryOverride&) = delete;

 private:
  struct Saved {
    bool present = false;
    std::wstring value;
  };
  Saved tmp_;
  Saved temp_;
};

// The built image copied to path and loaded as a module, so that
// GetModuleFileNameW on the handle gives path.
class LoadedImageCopy {
 public:
  explicit LoadedImageCopy(const std::wstring& path);
  ~LoadedImageCopy();
  LoadedImageCopy(const LoadedImageCopy&) = delete;
  LoadedImageCopy& operator=(const LoadedImageCopy&) = delete;

  HMODULE module() const { return module_; }

 private:
  HMODULE module_ = nullptr;
};

}  // namespace test_support
