#include "cabinet/cabinet_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/call_recorder.h"
#include "support/test_support.h"
#include "system/system_library.h"

using test_support::BuiltProgram;
using test_support::CallRecorder;
using test_support::LoadsFromSystemDirectory;
using test_support::RecordedCall;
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

TEST_F(CabinetLibrary, LoadsTheSystemLibraryAndItsEntryPoints) {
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

// Whoever starts the bootstrapper sets its environment: a library under the
// WINDIR or SYSTEMROOT it names is never the one loaded.
TEST_F(CabinetLibrary, EnvironmentCannotChooseTheLibrary) {
  ScratchDirectory windows;
  ASSERT_TRUE(CreateDirectoryW(windows.Child(L"system32").c_str(), nullptr));
  const std::wstring planted = windows.Child(L"system32\\cabinet.dll");
  ASSERT_TRUE(CopyFileW(BuiltProgram(L"recording_cabinet.dll").c_str(), planted.c_str(), FALSE));
  wchar_t windir[MAX_PATH];
  wchar_t systemroot[MAX_PATH];
  ASSERT_NE(0u, GetEnvironmentVariableW(L"WINDIR", windir, MAX_PATH));
  ASSERT_NE(0u, GetEnvironmentVariableW(L"SYSTEMROOT", systemroot, MAX_PATH));

  SetEnvironmentVariableW(L"WINDIR", windows.path().c_str());
  SetEnvironmentVariableW(L"SYSTEMROOT", windows.path().c_str());
  const bool redirected = LoadCabinetApi();
  const HMODULE redirected_library = cabinet_api.library;
  cabinet_api = CabinetApi{};
  SetEnvironmentVariableW(L"WINDIR", nullptr);
  SetEnvironmentVariableW(L"SYSTEMROOT", nullptr);
  const bool unset = LoadCabinetApi();
  SetEnvironmentVariableW(L"WINDIR", windir);
  SetEnvironmentVariableW(L"SYSTEMROOT", systemroot);

  EXPECT_TRUE(redirected);
  EXPECT_EQ(SystemLibrary(), redirected_library);
  EXPECT_EQ(nullptr, GetModuleHandleW(planted.c_str()));
  EXPECT_TRUE(unset);
  EXPECT_EQ(SystemLibrary(), cabinet_api.library);
  wchar_t loaded[MAX_PATH];
  ASSERT_NE(0u, GetModuleFileNameW(cabinet_api.library, loaded, MAX_PATH));
  EXPECT_EQ(0, lstrcmpiW((SystemDirectory() + L"\\cabinet.dll").c_str(), loaded));
}

// A library already in the record is kept, whatever the candidates would
// give, and its entry points are looked up on every call.
// The one load names the library by its full path in the system directory,
// with its own imports looked for there first (see LoadsFromSystemDirectory),
// and with the flags of every system library's load, those of the splitter's
// (the search flag where the system takes it): Wine, which prefers its
// builtin libraries, shows no difference.
TEST_F(CabinetLibrary, LoadNamesTheSystemDirectoryAndSearchesThereFirst) {
  CallRecorder recorder({"LoadLibraryExW"});
  ASSERT_TRUE(recorder.active());
  ASSERT_TRUE(LoadCabinetApi());
  const std::vector<RecordedCall> loads = recorder.CallsOf("LoadLibraryExW");
  ASSERT_EQ(1u, loads.size());
  EXPECT_TRUE(LoadsFromSystemDirectory(loads[0])) << test_support::Narrow(loads[0].text) << " flags " << loads[0].flags;
  EXPECT_EQ(SystemDirectory() + L"\\cabinet.dll", loads[0].text);
  EXPECT_EQ(SystemLibraryLoadFlags(SearchFlagsAvailable()), loads[0].flags);
}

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

}  // namespace
