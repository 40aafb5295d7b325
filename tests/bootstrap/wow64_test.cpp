// What only 64-bit Windows shows: our 32-bit programs run there under WoW64,
// where the setup program is often a 64-bit (x64) one, HKEY_LOCAL_MACHINE's
// Software of a 32-bit process is the 32-bit view, and its system directory
// is the 32-bit one (syswow64). These tests run in the 64-bit lane and are
// skipped, saying so, in the 32-bit one.
#include <windows.h>

#include <psapi.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "cabinet/cabinet_api.h"
#include "options/command_line_splitter.h"
#include "setup/setup_invocation.h"
#include "support/call_recorder.h"
#include "support/registry_scratch.h"
#include "support/setup_report.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::CallRecorder;
using test_support::ChildRun;
using test_support::ClientStateGuard;
using test_support::ListDirectory;
using test_support::Narrow;
using test_support::OSTREL_KEY;
using test_support::Parent;
using test_support::PrimaryStateKey;
using test_support::QuotedValue;
using test_support::ReadSetupReport;
using test_support::RecordedCall;
using test_support::ScopedVariable;
using test_support::ScratchDirectory;
using test_support::SetupRecord;

// True when this 32-bit process runs under WoW64, that is on 64-bit Windows.
bool OnWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

#define SKIP_UNLESS_WOW64()                                                             \
  if (!OnWow64())                                                                       \
  GTEST_SKIP() << "only on 64-bit Windows, where this 32-bit process runs under WoW64 " \
                  "(the win64 lane: BOOTSTRAPPER_WINE_LANE=win64)"

std::wstring InstallCommandLine(const std::wstring& work_dir, const std::wstring& own_arguments) {
  return L"\"" + work_dir + L"\\setup.exe\" --install-archive=\"" + work_dir + L"\\KOLVEX.PACKED.7Z\"" + own_arguments;
}

// The machine field of a program's file header: 0x8664 for x64.
WORD ImageMachine(const std::wstring& path) {
  std::string bytes;
  if (!test_support::ReadFileBytes(path, &bytes) || bytes.size() < 0x40) return 0;
  const DWORD pe = *reinterpret_cast<const DWORD*>(bytes.data() + 0x3C);
  if (pe + 6 > bytes.size()) return 0;
  return *reinterpret_cast<const WORD*>(bytes.data() + pe + 4);
}

class Wow64Install : public ::testing::Test {
 protected:
  void SetUp() override { test_support::DeleteOstrelTree(); }
  void TearDown() override { test_support::DeleteOstrelTree(); }

  ChildRun Run(const wchar_t* image, const std::wstring& arguments, const wchar_t* exit_code) {
    const std::wstring path = home_.Child(L"installer.exe");
    EXPECT_TRUE(CopyFileW(BuiltProgram(std::wstring(image) + L".exe").c_str(), path.c_str(), FALSE));
    DeleteFileW(report_.c_str());
    return test_support::RunImage(path, arguments, temp_.path(),
                                  {{L"KOLVEX_DEMO_REPORT", report_}, {L"KOLVEX_DEMO_EXIT_CODE", exit_code}});
  }

  const ClientStateGuard guard_;
  ScratchDirectory temp_;
  ScratchDirectory home_;
  ScratchDirectory reports_;
  std::wstring report_ = reports_.Child(L"report.txt");
};

// The x64 setup program is what the routes deliver, and it runs: with the
// install command line and the bootstrapper's arguments exactly, and its exit
// code becomes the run's; nothing stays behind.
TEST_F(Wow64Install, AnX64SetupProgramRunsThroughThePlainAndCabinetRoutes) {
  SKIP_UNLESS_WOW64();
  ASSERT_EQ(IMAGE_FILE_MACHINE_AMD64, ImageMachine(BuiltProgram(L"test_setup_x64.exe")));
  const std::wstring arguments = L"--multi-install  \"two words\" a\\\"b";
  for (const wchar_t* image : {L"install_x64_plain", L"install_x64_cabinet"}) {
    SCOPED_TRACE(Narrow(image));
    const ChildRun run = Run(image, arguments, L"77");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(77u, run.exit_code);
    const auto records = ReadSetupReport(report_);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(64, records[0].pointer_bits);
    const std::wstring work_dir = Parent(QuotedValue(records[0].command_line, L"--install-archive"));
    EXPECT_EQ(temp_.path(), Parent(work_dir));
    EXPECT_EQ(InstallCommandLine(work_dir, L" " + arguments), records[0].command_line);
    EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  }
}

// On the patch route the installed setup program is an x64 one too, and the
// new setup program it writes (a copy of itself) is the one that runs.
TEST_F(Wow64Install, AnInstalledX64SetupProgramBuildsTheNewOneOnThePatchRoute) {
  SKIP_UNLESS_WOW64();
  ScratchDirectory installed_dir;
  const std::wstring installed = installed_dir.Child(L"installed setup.exe");
  ASSERT_TRUE(CopyFileW(BuiltProgram(L"test_setup_x64.exe").c_str(), installed.c_str(), FALSE));
  ASSERT_TRUE(test_support::SetRawValue(HKEY_CURRENT_USER, PrimaryStateKey(), L"UninstallString", REG_SZ,
                                        test_support::TextBytes(L"\"" + installed + L"\" --uninstall")));
  // Both runs end with this code: the installed program's must be 0.
  const ChildRun run = Run(L"install_x64_patch", L"--multi-install", L"0");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  const auto records = ReadSetupReport(report_);
  ASSERT_EQ(2u, records.size());
  const std::wstring work_dir = Parent(QuotedValue(records[0].command_line, L"--update-setup-exe"));
  EXPECT_EQ(L"\"" + installed + L"\" --uninstall --update-setup-exe=\"" + work_dir +
                L"\\SETUP.PATCH\" --new-setup-exe=\"" + work_dir + L"\\setup.exe\" --multi-install",
            records[0].command_line);
  EXPECT_EQ(InstallCommandLine(work_dir, L" --multi-install"), records[1].command_line);
  EXPECT_EQ(64, records[0].pointer_bits);
  EXPECT_EQ(64, records[1].pointer_bits);
  test_support::RemoveTree(work_dir);
}

// Windows gives a console program started without CREATE_NO_WINDOW a console
// window of its own, an x64 one as much as an x86 one: the x64 setup program
// is started with exactly that flag, and its exit code, any 32-bit value,
// comes back whole.
TEST(Wow64Child, AnX64SetupProgramStartsWithoutAWindowAndHandsBackItsExitCode) {
  SKIP_UNLESS_WOW64();
  ScratchDirectory scratch;
  const std::wstring setup = scratch.Child(L"setup.exe");
  ASSERT_TRUE(CopyFileW(BuiltProgram(L"test_setup_x64.exe").c_str(), setup.c_str(), FALSE));
  const std::wstring report = scratch.Child(L"report.txt");
  ScopedVariable report_variable(L"KOLVEX_DEMO_REPORT", report);
  for (const wchar_t* code : {L"0", L"3", L"0xC0000005", L"4294967295"}) {
    SCOPED_TRACE(Narrow(code));
    ScopedVariable code_variable(L"KOLVEX_DEMO_EXIT_CODE", code);
    std::wstring line = L"\"" + setup + L"\" --x \"a b\"";
    const std::wstring expected_line = line;
    CallRecorder recorder({"CreateProcessW"});
    ASSERT_TRUE(recorder.active());
    uint32_t exit_code = 12345;
    ASSERT_TRUE(StartChildAndWait(&line[0], &exit_code));
    EXPECT_EQ(static_cast<uint32_t>(std::wcstoul(code, nullptr, 0)), exit_code);
    const std::vector<RecordedCall> starts = recorder.CallsOf("CreateProcessW");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(static_cast<DWORD>(CREATE_NO_WINDOW), starts[0].flags);
    EXPECT_EQ(expected_line, starts[0].text);
  }
  const auto records = ReadSetupReport(report);
  ASSERT_EQ(4u, records.size());
  for (const SetupRecord& record : records) EXPECT_EQ(64, record.pointer_bits);
}

// The raw bytes of "ap" of the primary product under root in one registry
// view (KEY_WOW64_32KEY or KEY_WOW64_64KEY), or exists = false.
test_support::RawValue ApInView(HKEY root, REGSAM view) {
  test_support::RawValue value;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, PrimaryStateKey().c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return value;
  DWORD size = 0;
  if (RegQueryValueExW(key, L"ap", nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
    value.bytes.resize(size);
    value.exists = RegQueryValueExW(key, L"ap", nullptr, &value.type, reinterpret_cast<BYTE*>(&value.bytes[0]),
                                    &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return value;
}

// The product's tree in one view of root, gone.
void DeleteOstrelTreeInView(HKEY root, REGSAM view) {
  HKEY software = nullptr;
  if (RegOpenKeyExW(root, L"Software", 0, KEY_ALL_ACCESS | view, &software) != ERROR_SUCCESS) return;
  RegDeleteTreeW(software, L"Ostrel");
  RegCloseKey(software);
}

class Wow64Registry : public Wow64Install {
 protected:
  void SetUp() override {
    Wow64Install::SetUp();
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) DeleteOstrelTreeInView(root, view);
    }
  }
  void TearDown() override {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) DeleteOstrelTreeInView(root, view);
    }
    Wow64Install::TearDown();
  }
};

// A 32-bit update client reads its state in the 32-bit view: with
// --system-level that is HKEY_LOCAL_MACHINE\Software\WOW6432Node, and the
// 64-bit view's Software is left without the tag. HKEY_CURRENT_USER\Software
// is one key that both views show on Windows 7 and later, so a per-user run's
// tag is seen alike in both.
TEST_F(Wow64Registry, TheTagGoesWhereA32BitUpdateClientReadsIt) {
  SKIP_UNLESS_WOW64();
  const std::string tagged = test_support::TextBytes(L"1.0-full");
  // Per user: the state exists in the (shared) key; the run tags it.
  ASSERT_TRUE(
      test_support::SetRawValue(HKEY_CURRENT_USER, PrimaryStateKey(), L"ap", REG_SZ, test_support::TextBytes(L"1.0")));
  ChildRun run = Run(L"install_cabinet", L"", L"0");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_EQ(tagged, ApInView(HKEY_CURRENT_USER, KEY_WOW64_32KEY).bytes);
  EXPECT_EQ(tagged, ApInView(HKEY_CURRENT_USER, KEY_WOW64_64KEY).bytes);

  // System level: the state is in the 32-bit view only, as a 32-bit update
  // client writes it; the 64-bit view has a state key without "ap", which
  // must stay without.
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, PrimaryStateKey().c_str(), 0, nullptr, 0,
                                             KEY_SET_VALUE | view, nullptr, &key, nullptr));
    if (view == KEY_WOW64_32KEY) {
      const std::string bytes = test_support::TextBytes(L"1.0");
      ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"ap", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                              static_cast<DWORD>(bytes.size())));
    }
    RegCloseKey(key);
  }
  run = Run(L"install_cabinet", L"--system-level", L"0");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_EQ(tagged, ApInView(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY).bytes);
  EXPECT_FALSE(ApInView(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY).exists);
}

// A run without any state: the tag is written nowhere, in neither view.
TEST_F(Wow64Registry, WithoutStateNoViewGetsATag) {
  SKIP_UNLESS_WOW64();
  for (const wchar_t* arguments : {L"", L"--system-level"}) {
    const ChildRun run = Run(L"install_cabinet", arguments, L"0");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(0u, run.exit_code);
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      EXPECT_FALSE(ApInView(root, KEY_WOW64_32KEY).exists);
      EXPECT_FALSE(ApInView(root, KEY_WOW64_64KEY).exists);
    }
  }
}

// The file that is mapped at module, as the system names it
// ("\\Device\\HarddiskVolume1\\Windows\\SysWOW64\\cabinet.dll" on Windows,
// "\\??\\C:\\windows\\syswow64\\cabinet.dll" under Wine): the file really
// loaded, whatever name the module goes by (both systems call it by its
// system32 name).
std::wstring MappedFile(HMODULE module) {
  wchar_t path[1024];
  const DWORD n = GetMappedFileNameW(GetCurrentProcess(), module, path, 1024);
  return (n == 0 || n >= 1024) ? std::wstring() : std::wstring(path, n);
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// True when the mapped file lies in directory (a drive path such as
// C:\Windows\SysWOW64), on whichever device the system names it.
bool MappedFrom(const std::wstring& mapped, const std::wstring& directory, const std::wstring& name) {
  const std::wstring tail = Lower(directory.substr(2) + L"\\" + name);
  const std::wstring file = Lower(mapped);
  return file.size() > tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0;
}

std::wstring Directory(UINT (*get)(LPWSTR, UINT)) {
  wchar_t path[MAX_PATH];
  const UINT n = get(path, MAX_PATH);
  return (n == 0 || n >= MAX_PATH) ? std::wstring() : std::wstring(path, n);
}

UINT ThirtyTwoBitSystemDirectory(LPWSTR buffer, UINT size) { return GetSystemWow64DirectoryW(buffer, size); }
UINT SystemDirectory(LPWSTR buffer, UINT size) { return GetSystemDirectoryW(buffer, size); }

std::vector<std::wstring> splitter_files;
HMODULE (*real_splitter_load)(const WideChar*) = nullptr;

// The real load of the splitter's library, and a look at the file loaded.
HMODULE LoadAndLook(const WideChar* path) {
  HMODULE library = real_splitter_load(path);
  if (library != nullptr) splitter_files.push_back(MappedFile(library));
  return library;
}

// The libraries that the product loads come from the 32-bit system directory
// (syswow64), the files a 32-bit process must load, and not from the 64-bit
// one whose name the system directory carries (system32).
TEST(Wow64Libraries, TheCabinetAndSplitterLibrariesComeFromThe32BitSystemDirectory) {
  SKIP_UNLESS_WOW64();
  const std::wstring wow64 = Directory(ThirtyTwoBitSystemDirectory);
  // What the product loads from: the system directory by its name
  // (system32), which WoW64 redirects for a 32-bit process.
  const std::wstring system = Directory(SystemDirectory);
  ASSERT_GT(wow64.size(), 2u);
  ASSERT_GT(system.size(), 2u);
  ASSERT_NE(Lower(wow64), Lower(system));

  ASSERT_TRUE(LoadCabinetLibrary());
  const std::wstring cabinet = MappedFile(cabinet_api.library);
  EXPECT_TRUE(MappedFrom(cabinet, wow64, L"cabinet.dll")) << Narrow(cabinet);
  EXPECT_FALSE(MappedFrom(cabinet, system, L"cabinet.dll")) << Narrow(cabinet);

  // The splitter's own calls, looked at before the library goes.
  splitter_files.clear();
  real_splitter_load = PLATFORM_SPLITTER_CALLS.load_library;
  SplitterCalls calls = PLATFORM_SPLITTER_CALLS;
  calls.load_library = LoadAndLook;
  int count = 0;
  WideChar** argv = SplitCommandLineWith(calls, system.c_str(), SPLITTER_LIBRARIES, 2, L"a \"b c\"", &count);
  ASSERT_NE(nullptr, argv);
  EXPECT_EQ(2, count);
  LocalFree(argv);
  ASSERT_EQ(1u, splitter_files.size());
  EXPECT_TRUE(MappedFrom(splitter_files[0], wow64, SPLITTER_LIBRARIES[0])) << Narrow(splitter_files[0]);
  EXPECT_FALSE(MappedFrom(splitter_files[0], system, SPLITTER_LIBRARIES[0])) << Narrow(splitter_files[0]);
}

}  // namespace
