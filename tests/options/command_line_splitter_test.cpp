// The splitter's library: the lightest one that has it, from the system
// directory, and the same split whichever one serves. Wine has both libraries
// (and its shell32 hands the call on to its shcore), so the answers of the
// systems without shcore, or with one that lacks the splitter, come through
// the call table: the real loads wrapped, and Windows' answers put in where
// Wine's differ.
#include "options/command_line_splitter.h"

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using test_support::Narrow;

std::wstring SystemDirectory() {
  wchar_t path[MAX_PATH];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  return std::wstring(path, length);
}

// What the choice of library asked of the platform, in order.
struct Recording {
  std::vector<std::wstring> loaded;  // every path handed to the load, loaded or not
  std::vector<HMODULE> found_in;
  std::vector<HMODULE> freed;
  // Windows' answers that Wine does not give: these file names do not load
  // (Windows 7 and 8.0 have no shcore.dll at all) or load without the
  // splitter (Windows 8.0's shcore.dll).
  std::vector<std::wstring> missing;
  std::vector<std::wstring> without_splitter;
  std::vector<std::pair<HMODULE, std::wstring>> names;
};

Recording* recording = nullptr;

std::wstring FileName(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

bool Listed(const std::vector<std::wstring>& names, const std::wstring& name) {
  for (const std::wstring& listed : names)
    if (lstrcmpiW(listed.c_str(), name.c_str()) == 0) return true;
  return false;
}

HMODULE RecordedLoad(const WideChar* path) {
  recording->loaded.push_back(path);
  if (Listed(recording->missing, FileName(path))) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE library = PLATFORM_SPLITTER_CALLS.load_library(path);
  if (library != nullptr) recording->names.push_back({library, FileName(path)});
  return library;
}

CommandLineToArgvFunction RecordedFind(HMODULE library) {
  recording->found_in.push_back(library);
  for (const auto& name : recording->names)
    if (name.first == library && Listed(recording->without_splitter, name.second)) return nullptr;
  return PLATFORM_SPLITTER_CALLS.find_splitter(library);
}

void RecordedFree(HMODULE library) {
  recording->freed.push_back(library);
  PLATFORM_SPLITTER_CALLS.free_library(library);
}

const SplitterCalls RECORDED_CALLS = {RecordedLoad, RecordedFind, RecordedFree};

class SplitterLibrary : public ::testing::Test {
 protected:
  void SetUp() override { recording = &recording_; }
  void TearDown() override { recording = nullptr; }

  // The split through the recorded calls, as a vector; empty when it failed.
  std::vector<std::wstring> Split(const std::wstring& text, const std::wstring& system_directory = SystemDirectory()) {
    int count = -1;
    WideChar** argv =
        SplitCommandLineWith(RECORDED_CALLS, system_directory.c_str(), SPLITTER_LIBRARIES, 2, text.c_str(), &count);
    std::vector<std::wstring> arguments;
    if (argv == nullptr) return arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(argv[i]);
    EXPECT_EQ(nullptr, LocalFree(argv));
    return arguments;
  }

  std::vector<std::wstring> InSystemDirectory(std::initializer_list<const wchar_t*> names) const {
    std::vector<std::wstring> paths;
    for (const wchar_t* name : names) paths.push_back(SystemDirectory() + L"\\" + name);
    return paths;
  }

  Recording recording_;
};

const std::vector<std::wstring> A_SPLIT = {L"C:\\Downloads\\installer.exe", L"--system-level", L"a b"};
const wchar_t A_LINE[] = L"\"C:\\Downloads\\installer.exe\" --system-level \"a b\"";

TEST_F(SplitterLibrary, ShcoreIsTakenFromTheSystemDirectoryWhereItHasTheSplitter) {
  EXPECT_EQ(A_SPLIT, Split(A_LINE));
  EXPECT_EQ(InSystemDirectory({L"shcore.dll"}), recording_.loaded);
  // The library goes again once the array is made; the array outlasts it.
  ASSERT_EQ(1u, recording_.found_in.size());
  EXPECT_EQ(recording_.found_in, recording_.freed);
}

TEST_F(SplitterLibrary, Shell32ServesWhereShcoreIsMissingOrLacksTheSplitter) {
  const struct {
    const char* system;
    std::vector<std::wstring> missing;
    std::vector<std::wstring> without_splitter;
  } cases[] = {
      {"Windows 7 (no shcore.dll)", {L"shcore.dll"}, {}},
      {"Windows 8.0 (shcore.dll without the splitter)", {}, {L"shcore.dll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    recording_ = Recording();
    recording_.missing = c.missing;
    recording_.without_splitter = c.without_splitter;
    EXPECT_EQ(A_SPLIT, Split(A_LINE));
    EXPECT_EQ(InSystemDirectory({L"shcore.dll", L"shell32.dll"}), recording_.loaded);
    // Every library that loaded is freed again, the one without the
    // splitter too.
    EXPECT_EQ(recording_.names.size(), recording_.freed.size());
  }
}

TEST_F(SplitterLibrary, NoLibraryLeavesTheCommandLineUnsplit) {
  recording_.missing = {L"shcore.dll", L"shell32.dll"};
  EXPECT_TRUE(Split(A_LINE).empty());
  EXPECT_EQ(InSystemDirectory({L"shcore.dll", L"shell32.dll"}), recording_.loaded);
  EXPECT_TRUE(recording_.freed.empty());

  recording_ = Recording();
  recording_.without_splitter = {L"shcore.dll", L"shell32.dll"};
  EXPECT_TRUE(Split(A_LINE).empty());
  EXPECT_EQ(2u, recording_.freed.size());
}

WideChar** WINAPI FailingSplitter(const WideChar*, int*) { return nullptr; }

// Memory ran out inside the splitter of the first library: the command line
// stays unsplit, and the next library is not asked to try again.
TEST_F(SplitterLibrary, ASplitterThatFailsIsNotRetriedWithTheNextLibrary) {
  const SplitterCalls failing = {RecordedLoad, [](HMODULE) -> CommandLineToArgvFunction { return FailingSplitter; },
                                 RecordedFree};
  int count = -1;
  EXPECT_EQ(nullptr, SplitCommandLineWith(failing, SystemDirectory().c_str(), SPLITTER_LIBRARIES, 2, A_LINE, &count));
  EXPECT_EQ(InSystemDirectory({L"shcore.dll"}), recording_.loaded);
  EXPECT_EQ(1u, recording_.freed.size());
}

// A path that would not fit is no load by a shorter name: the one library
// whose path fits exactly is tried, the next, one character longer, is not.
TEST_F(SplitterLibrary, APathWithoutRoomForTheNameLoadsNothing) {
  const std::wstring directory = L"C:\\" + std::wstring(PathBuffer::CAPACITY - 1 - 3 - 11, L'd');
  recording_.missing = {L"shcore.dll"};
  EXPECT_TRUE(Split(A_LINE, directory).empty());
  EXPECT_EQ(std::vector<std::wstring>{directory + L"\\shcore.dll"}, recording_.loaded);
  EXPECT_EQ(PathBuffer::CAPACITY - 1, recording_.loaded[0].size());
}

// The hostile command lines of the launch option and install run tests
// split alike through either library, and as the platform's own splitter
// splits them.
TEST_F(SplitterLibrary, BothLibrariesSplitHostileCommandLinesAlike) {
  const std::wstring program = L"\"C:\\Users\\a b\\Downloads\\installer.exe\"";
  const std::wstring long_fill(32766 - program.size() - 1, L'z');
  const size_t quotes = ((32766 - program.size()) / 2) & ~size_t(1);
  const std::wstring lines[] = {
      program,
      L"installer.exe --cleanup --ruvelo-host --system-level --KOLVEX-FRAME --Kolvex-Sxs",
      L"installer.exe \"--system-level\" --system-level=1 --system-levels system-level",
      L"--cleanup --system-level",
      program + L" \"--system-level --multi-install",
      program + L"\t--system-level\t\"a b\"\t",
      program + L" \"\" \"\"   \"\"",
      program + L" --name=\u00DCn\u00EFc\u00F6d\u00E9 \u65E5\u672C\u8A9E \U0001F600",
      program + L" --lone=" + wchar_t(0xD800) + L"x" + wchar_t(0xDC00),
      program + L" a\\\\\"b\\\" c\\\\",
      L"C:\\installer.exe\t \t--system-level",
      program + L" " + long_fill,
      program + L" " + std::wstring(quotes, L'"') + L" --cleanup " +
          std::wstring(32766 - program.size() - 12 - quotes, L'\t'),
  };
  for (const std::wstring& line : lines) {
    SCOPED_TRACE(Narrow(line.substr(0, 120)));
    recording_ = Recording();
    const std::vector<std::wstring> by_shcore = Split(line);
    EXPECT_EQ(InSystemDirectory({L"shcore.dll"}), recording_.loaded);
    recording_ = Recording();
    recording_.missing = {L"shcore.dll"};
    const std::vector<std::wstring> by_shell32 = Split(line);
    EXPECT_EQ(InSystemDirectory({L"shcore.dll", L"shell32.dll"}), recording_.loaded);
    ASSERT_FALSE(by_shcore.empty());
    EXPECT_EQ(by_shcore, by_shell32);
    int count = 0;
    wchar_t** reference = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(nullptr, reference);
    EXPECT_EQ(std::vector<std::wstring>(reference, reference + count), by_shcore);
    LocalFree(reference);
  }
}

}  // namespace
