#include "cabinet/cabinet_api.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

using test_support::BuiltProgram;
using test_support::ScratchDirectory;

namespace {

// Every test starts from the record as a fresh process has it and puts the
// process's record back afterwards. Libraries that a test loads stay loaded,
// as they would in the product.
class CabinetLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = cabinet_api;
    cabinet_api = CabinetApi{};
    SetEnvironmentVariableW(L"KV_UNSET_DIR", nullptr);
  }
  void TearDown() override { cabinet_api = saved; }

  static HMODULE SystemLibrary() { return GetModuleHandleW(L"cabinet.dll"); }

  CabinetApi saved;
};

std::wstring SystemDirectory() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  return std::wstring(buffer, n);
}

// The system's cabinet.dll under a path of exactly length characters, padded
// with ".\" and, where the parity needs it, a climb up and back down again
// through the directory's own ancestors.
std::wstring PaddedSystemLibraryPath(size_t length) {
  const std::wstring system = SystemDirectory();
  std::wstring climb;
  std::wstring descent;
  size_t end = system.size();
  for (size_t level = 0; level < 3; ++level) {
    const std::wstring base = system + L"\\" + climb + descent;
    if ((length - base.size() - 11) % 2 == 0) {
      std::wstring path = base;
      while (path.size() + 11 < length) path += L".\\";
      return path + L"cabinet.dll";
    }
    const size_t start = system.rfind(L'\\', end - 1);
    descent = system.substr(start + 1, end - start - 1) + L"\\" + descent;
    climb += L"..\\";
    end = start;
  }
  return L"";
}

TEST_F(CabinetLibrary, ProductCandidatesLoadTheSystemLibraryAndItsEntryPoints) {
  EXPECT_TRUE(LoadCabinetApi());
  ASSERT_NE(nullptr, SystemLibrary());
  EXPECT_EQ(SystemLibrary(), cabinet_api.library);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(SystemLibrary(), "FDICreate")),
            reinterpret_cast<void*>(cabinet_api.fdi_create));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(SystemLibrary(), "FDIDestroy")),
            reinterpret_cast<void*>(cabinet_api.fdi_destroy));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(SystemLibrary(), "FDICopy")),
            reinterpret_cast<void*>(cabinet_api.fdi_copy));
}

TEST_F(CabinetLibrary, UndefinedVariableGoesToTheLoadAsWritten) {
  ScratchDirectory scratch;
  // A directory whose name is the unexpanded reference holds a library.
  const std::wstring literal_dir = scratch.Child(L"%KV_UNSET_DIR%");
  ASSERT_TRUE(CreateDirectoryW(literal_dir.c_str(), nullptr));
  const std::wstring literal_library = literal_dir + L"\\recording_cabinet.dll";
  ASSERT_TRUE(CopyFileW(BuiltProgram(L"recording_cabinet.dll").c_str(), literal_library.c_str(), FALSE));

  const std::wstring first = scratch.path() + L"\\%KV_UNSET_DIR%\\recording_cabinet.dll";
  const WideChar* candidates[] = {first.c_str(), L"%SYSTEMROOT%\\system32\\cabinet.dll"};
  EXPECT_TRUE(LoadCabinetLibraryFrom(candidates, 2));
  ASSERT_NE(nullptr, cabinet_api.library);
  EXPECT_EQ(GetModuleHandleW(literal_library.c_str()), cabinet_api.library);
  EXPECT_NE(SystemLibrary(), cabinet_api.library);
}

TEST_F(CabinetLibrary, FailedLoadOfAnUnexpandedCandidateMovesToTheNext) {
  const WideChar* candidates[] = {L"%KV_UNSET_DIR%\\system32\\cabinet.dll", L"%SYSTEMROOT%\\system32\\cabinet.dll"};
  EXPECT_TRUE(LoadCabinetLibraryFrom(candidates, 2));
  EXPECT_EQ(SystemLibrary(), cabinet_api.library);
}

TEST_F(CabinetLibrary, ProductTableFindsTheLibraryWithoutWindirOrSystemroot) {
  wchar_t windir[MAX_PATH];
  wchar_t systemroot[MAX_PATH];
  ASSERT_NE(0u, GetEnvironmentVariableW(L"WINDIR", windir, MAX_PATH));
  ASSERT_NE(0u, GetEnvironmentVariableW(L"SYSTEMROOT", systemroot, MAX_PATH));
  SetEnvironmentVariableW(L"WINDIR", nullptr);
  const bool without_windir = LoadCabinetApi();
  const HMODULE first_library = cabinet_api.library;
  cabinet_api = CabinetApi{};
  SetEnvironmentVariableW(L"SYSTEMROOT", nullptr);
  const bool without_either = LoadCabinetApi();
  SetEnvironmentVariableW(L"WINDIR", windir);
  SetEnvironmentVariableW(L"SYSTEMROOT", systemroot);

  EXPECT_TRUE(without_windir);
  EXPECT_EQ(SystemLibrary(), first_library);
  EXPECT_TRUE(without_either);
  EXPECT_EQ(SystemLibrary(), cabinet_api.library);
}

TEST_F(CabinetLibrary, ExpansionOf259CharactersIsLoadedAndOf260IsSkipped) {
  const std::wstring fits = PaddedSystemLibraryPath(259);
  const std::wstring too_long = PaddedSystemLibraryPath(260);
  ASSERT_EQ(259u, fits.size());
  ASSERT_EQ(260u, too_long.size());
  // The platform itself would load the longer path: only the candidate loop
  // passes it by.
  HMODULE direct = LoadLibraryExW(too_long.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(nullptr, direct);
  FreeLibrary(direct);

  const WideChar* skipped[] = {too_long.c_str(), L"%KV_UNSET_DIR%\\cabinet.dll"};
  EXPECT_FALSE(LoadCabinetLibraryFrom(skipped, 2));
  EXPECT_EQ(nullptr, cabinet_api.library);

  const WideChar* next_tried[] = {too_long.c_str(), fits.c_str()};
  EXPECT_TRUE(LoadCabinetLibraryFrom(next_tried, 2));
  EXPECT_EQ(SystemLibrary(), cabinet_api.library);
}

TEST_F(CabinetLibrary, WhileNoCandidateLoadsEveryCallTriesAgain) {
  const WideChar* absent[] = {L"%KV_UNSET_DIR%\\a\\cabinet.dll", L"C:\\no such directory\\cabinet.dll"};
  EXPECT_FALSE(LoadCabinetLibraryFrom(absent, 2));
  EXPECT_EQ(nullptr, cabinet_api.library);
  const WideChar* present[] = {L"%SYSTEMROOT%\\system32\\cabinet.dll"};
  EXPECT_TRUE(LoadCabinetLibraryFrom(present, 1));
  EXPECT_EQ(SystemLibrary(), cabinet_api.library);
}

// A library already in the record is kept, whatever the candidates would
// give, and its entry points are looked up on every call.
TEST_F(CabinetLibrary, LoadedLibraryIsKeptAndItsEntryPointsAreLookedUpOnEveryCall) {
  const HMODULE recording = LoadLibraryW(BuiltProgram(L"recording_cabinet.dll").c_str());
  ASSERT_NE(nullptr, recording);
  cabinet_api.library = recording;
  EXPECT_TRUE(LoadCabinetApi());
  EXPECT_EQ(recording, cabinet_api.library);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(recording, "FDICopy")),
            reinterpret_cast<void*>(cabinet_api.fdi_copy));

  cabinet_api.fdi_copy = nullptr;
  EXPECT_TRUE(LoadCabinetApi());
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(recording, "FDICopy")),
            reinterpret_cast<void*>(cabinet_api.fdi_copy));
  EXPECT_EQ(recording, cabinet_api.library);
}

TEST_F(CabinetLibrary, LibraryWithoutTheEntryPointsGivesFalseAndNullFields) {
  EXPECT_TRUE(LoadCabinetApi());
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  cabinet_api.library = kernel;
  EXPECT_FALSE(LoadCabinetApi());
  EXPECT_EQ(kernel, cabinet_api.library);
  EXPECT_EQ(nullptr, cabinet_api.fdi_create);
  EXPECT_EQ(nullptr, cabinet_api.fdi_destroy);
  EXPECT_EQ(nullptr, cabinet_api.fdi_copy);
}

TEST(CabinetLibraryPaths, AreTheThreeSystemLocationsInOrder) {
  EXPECT_STREQ(L"%WINDIR%\\system32\\cabinet.dll", CABINET_LIBRARY_PATHS[0]);
  EXPECT_STREQ(L"%SYSTEMROOT%\\system32\\cabinet.dll", CABINET_LIBRARY_PATHS[1]);
  EXPECT_STREQ(L"C:\\Windows\\system32\\cabinet.dll", CABINET_LIBRARY_PATHS[2]);
}

}  // namespace
