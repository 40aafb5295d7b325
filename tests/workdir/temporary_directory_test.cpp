// Where the temporary directory comes from: GetTempPath2W where the system
// library exports it, otherwise GetTempPathW.
#include "workdir/temporary_directory.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "workdir/workdir_test_support.h"

namespace {

using test_support::ScratchDirectory;
using workdir_test::TempDirectoryOverride;

class ModuleWithTempPath2 {
 public:
  ModuleWithTempPath2() : module_(LoadLibraryW(test_support::BuiltProgram(L"temp_path2_module.dll").c_str())) {}
  ~ModuleWithTempPath2() {
    if (module_ != nullptr) FreeLibrary(module_);
    SetEnvironmentVariableW(L"TEST_TEMP_PATH2", nullptr);
  }
  ModuleWithTempPath2(const ModuleWithTempPath2&) = delete;
  ModuleWithTempPath2& operator=(const ModuleWithTempPath2&) = delete;
  HMODULE module() const { return module_; }

 private:
  HMODULE module_;
};

TEST(TemporaryDirectory, IsGetTempPath2WsAnswerWhereTheLibraryExportsIt) {
  ScratchDirectory temp;
  TempDirectoryOverride override_temp(temp.path());
  ModuleWithTempPath2 library;
  ASSERT_NE(nullptr, library.module());
  ASSERT_NE(nullptr, GetProcAddress(library.module(), "GetTempPath2W"));
  const struct {
    size_t length;
    bool fits;
  } cases[] = {{22, true}, {259, true}, {260, false}, {400, false}};
  for (const auto& c : cases) {
    const std::wstring answer = L"C:\\SystemTemp" + std::wstring(c.length - 14, L't') + L"\\";
    ASSERT_EQ(c.length, answer.size());
    ASSERT_TRUE(SetEnvironmentVariableW(L"TEST_TEMP_PATH2", answer.c_str()));
    PathBuffer directory;
    EXPECT_EQ(c.fits, TemporaryDirectoryFrom(library.module(), directory)) << c.length;
    if (c.fits) {
      EXPECT_EQ(answer, directory.text);
    }
  }
}

// TemporaryDirectory itself, the one the runs use, with a lookup that gives
// a library exporting GetTempPath2W for the system library (Wine 8's has no
// such export; Wine 10's answers for SYSTEM only): its answer is taken,
// asked for by the system library's name.
TEST(TemporaryDirectory, TakesGetTempPath2WFromTheSystemLibraryWhereItExportsIt) {
  ScratchDirectory temp;
  TempDirectoryOverride override_temp(temp.path());
  static ModuleWithTempPath2* library = nullptr;
  static std::wstring asked;
  ModuleWithTempPath2 loaded;
  ASSERT_NE(nullptr, loaded.module());
  library = &loaded;
  struct Lookup {
    static HMODULE WINAPI Find(LPCWSTR name) {
      asked = name;
      return library->module();
    }
  };
  const std::wstring answer = L"C:\\Windows\\SystemTemp\\";
  ASSERT_TRUE(SetEnvironmentVariableW(L"TEST_TEMP_PATH2", answer.c_str()));
  PathBuffer directory;
  ASSERT_TRUE(TemporaryDirectory(directory, Lookup::Find));
  EXPECT_EQ(answer, directory.text);
  EXPECT_EQ(L"kernel32.dll", asked);
  library = nullptr;
}

// Without the export (Wine 8, and Windows before it), and for a user that is
// not SYSTEM also with it (Wine 10, whose kernel32 has it), the answer is
// GetTempPathW's: TMP here.
TEST(TemporaryDirectory, IsGetTempPathWsAnswerOtherwise) {
  ScratchDirectory temp;
  TempDirectoryOverride override_temp(temp.path());
  PathBuffer directory;
  ASSERT_TRUE(TemporaryDirectoryFrom(nullptr, directory));
  EXPECT_EQ(temp.path() + L"\\", directory.text);
  PathBuffer from_system;
  ASSERT_TRUE(TemporaryDirectory(from_system));
  EXPECT_EQ(temp.path() + L"\\", from_system.text);
}

}  // namespace
