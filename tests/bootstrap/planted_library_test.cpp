// The image is started from download folders, where anybody's files lie
// beside it, and from any current directory. Libraries of ours that leave a
// marker when loaded are planted there under the names of the cabinet
// library and of the system libraries that programs are commonly tricked
// with, and the runs must load none of them. Wine prefers its own builtin
// copies of system libraries, which would hide a planted one from even a
// careless program; these runs therefore ask Wine to prefer files on disk for
// those names, and a control program that loads by bare name shows that a
// planted library is then really loaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/setup_report.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ChildRun;
using test_support::ClientStateGuard;
using test_support::Narrow;
using test_support::ScratchDirectory;

// The cabinet library and both libraries of the command-line splitter, then
// the names that programs are commonly tricked with.
const wchar_t* const PLANTED_NAMES[] = {
    L"cabinet", L"shcore",  L"shell32", L"version",  L"dbghelp", L"uxtheme", L"dwmapi",  L"cryptbase",
    L"userenv", L"profapi", L"propsys", L"shfolder", L"winmm",   L"cryptsp", L"sspicli", L"wldp",
};

// Wine's choice between its builtin and a file on disk, for the planted
// names, in the programs of one file name: files on disk first. (A changed
// WINEDLLOVERRIDES in a child's environment block is not seen by Wine; its
// per-program settings in the prefix's registry are.) The key goes with the
// record; a run that is killed leaves it in the build tree's prefix, where it
// affects only programs of that file name.
class PreferPlantedLibraries {
 public:
  explicit PreferPlantedLibraries(const std::wstring& program) : key_(L"Software\\Wine\\AppDefaults\\" + program) {
    HKEY handle;
    const std::wstring overrides = key_ + L"\\DllOverrides";
    if (RegCreateKeyExW(HKEY_CURRENT_USER, overrides.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                        nullptr) != 0) {
      return;
    }
    static const wchar_t NATIVE_FIRST[] = L"native,builtin";
    for (const wchar_t* name : PLANTED_NAMES)
      RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(NATIVE_FIRST), sizeof NATIVE_FIRST);
    RegCloseKey(handle);
  }
  ~PreferPlantedLibraries() {
    RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, key_.c_str());
  }
  PreferPlantedLibraries(const PreferPlantedLibraries&) = delete;
  PreferPlantedLibraries& operator=(const PreferPlantedLibraries&) = delete;

 private:
  std::wstring key_;
};

// The system directory is searched before the current directory, so a
// planted copy of a system library there is never reached by a bare-name
// load. The old search order, current directory first, makes such a copy win
// and the current-directory case a real test. Wine reads the setting when a
// process starts; it is the prefix's, and is restored with the record.
class CurrentDirectoryBeforeSystem {
 public:
  CurrentDirectoryBeforeSystem() {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, KEY_SET_VALUE, &key_) != 0) return;
    const DWORD off = 0;
    RegSetValueExW(key_, L"SafeDllSearchMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
  }
  ~CurrentDirectoryBeforeSystem() {
    if (key_ == nullptr) return;
    RegDeleteValueW(key_, L"SafeDllSearchMode");
    RegCloseKey(key_);
  }
  CurrentDirectoryBeforeSystem(const CurrentDirectoryBeforeSystem&) = delete;
  CurrentDirectoryBeforeSystem& operator=(const CurrentDirectoryBeforeSystem&) = delete;

 private:
  static constexpr const wchar_t* KEY = L"System\\CurrentControlSet\\Control\\Session Manager";
  HKEY key_ = nullptr;
};

// One load of a planted library: its file name and the program that loaded it.
typedef std::pair<std::wstring, std::wstring> Load;

std::string Describe(const std::vector<Load>& loads) {
  std::string text;
  for (const Load& load : loads) text += Narrow(load.first) + " by " + Narrow(load.second) + "\n";
  return text.empty() ? "no loads" : text;
}

class PlantedLibraries : public ::testing::Test {
 protected:
  // Copies of the marker library under every planted name into directory.
  static void Plant(const std::wstring& directory) {
    for (const wchar_t* name : PLANTED_NAMES) {
      const std::wstring target = directory + L"\\" + name + L".dll";
      ASSERT_TRUE(CopyFileW(BuiltProgram(L"marker_library.dll").c_str(), target.c_str(), FALSE)) << Narrow(target);
    }
  }

  // A copy of the built program in directory, named copy_name.
  static std::wstring Place(const std::wstring& program, const std::wstring& directory, const std::wstring& copy_name) {
    const std::wstring copy = directory + L"\\" + copy_name;
    EXPECT_TRUE(CopyFileW(BuiltProgram(program).c_str(), copy.c_str(), FALSE)) << Narrow(copy);
    return copy;
  }

  ChildRun Run(const std::wstring& program, const std::wstring& arguments, const std::wstring& current_directory,
               std::map<std::wstring, std::wstring> environment = {}) {
    environment[L"TMP"] = temp_.path();
    environment[L"TEMP"] = temp_.path();
    environment[L"PLANTED_MARKER_DIR"] = markers_.path();
    environment[L"KOLVEX_DEMO_REPORT"] = report_;
    const std::wstring command_line = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    return test_support::RunChild(program, command_line, environment, current_directory);
  }

  // Every load the markers recorded, in marker name order.
  std::vector<Load> Loads() const {
    std::vector<Load> loads;
    for (const std::wstring& name : test_support::ListDirectory(markers_.path())) {
      std::string bytes;
      test_support::ReadFileBytes(markers_.Child(name), &bytes);
      const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
      size_t start = 0;
      for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1)
        loads.push_back({name, text.substr(start, end - start)});
    }
    return loads;
  }

  // Runs loader in current_directory, asking it to load four libraries by
  // bare name, and expects each loaded from the planted copy.
  void ExpectEachLoadedFromThePlanted(const std::wstring& loader, const std::wstring& current_directory) {
    const ChildRun run = Run(loader, L"cabinet.dll shcore.dll shell32.dll version.dll", current_directory);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(0u, run.exit_code);
    EXPECT_EQ(
        (std::vector<Load>{
            {L"cabinet.dll", loader}, {L"shcore.dll", loader}, {L"shell32.dll", loader}, {L"version.dll", loader}}),
        Loads())
        << Describe(Loads());
  }

  std::vector<Load> LoadsBy(const std::wstring& program) const {
    std::vector<Load> loads;
    for (const Load& load : Loads())
      if (lstrcmpiW(load.second.c_str(), program.c_str()) == 0) loads.push_back(load);
    return loads;
  }

  const ClientStateGuard guard_;
  ScratchDirectory downloads_;
  ScratchDirectory elsewhere_;
  ScratchDirectory temp_;
  ScratchDirectory markers_;
  ScratchDirectory reports_;
  std::wstring report_ = reports_.Child(L"report.txt");
};

const wchar_t LOADER[] = L"vulnerable_loader.exe";
const wchar_t INSTALLER[] = L"downloaded_installer.exe";

TEST_F(PlantedLibraries, AProgramThatLoadsByBareNameLoadsThosePlantedBesideIt) {
  const PreferPlantedLibraries prefer(LOADER);
  Plant(downloads_.path());
  const std::wstring loader = Place(LOADER, downloads_.path(), LOADER);
  ExpectEachLoadedFromThePlanted(loader, elsewhere_.path());
}

TEST_F(PlantedLibraries, AProgramThatLoadsByBareNameLoadsThosePlantedInTheCurrentDirectory) {
  const PreferPlantedLibraries prefer(LOADER);
  const CurrentDirectoryBeforeSystem order;
  Plant(downloads_.path());
  const std::wstring loader = Place(LOADER, elsewhere_.path(), LOADER);
  ExpectEachLoadedFromThePlanted(loader, downloads_.path());
}

TEST_F(PlantedLibraries, TheBootstrapperLoadsNoneBesideItNorInTheCurrentDirectory) {
  const struct {
    const wchar_t* image;
    const wchar_t* arguments;
    bool beside;
  } cases[] = {
      {L"install_cabinet.exe", L"", true},
      {L"install_cabinet.exe", L"", false},
      {L"install_cabinet.exe", L"--cleanup", true},
      {L"install_cabinet.exe", L"--cleanup", false},
      {L"test_bootstrapper.exe", L"--cleanup", true},
      {L"test_bootstrapper.exe", L"--cleanup", false},
  };
  const PreferPlantedLibraries prefer(INSTALLER);
  const CurrentDirectoryBeforeSystem order;
  Plant(downloads_.path());
  for (const auto& c : cases) {
    const std::string label = Narrow(c.image) + " '" + Narrow(c.arguments) + (c.beside ? "' beside" : "' in cwd");
    DeleteFileW(report_.c_str());
    const std::wstring image = Place(c.image, c.beside ? downloads_.path() : elsewhere_.path(), INSTALLER);
    const ChildRun run = Run(image, c.arguments, c.beside ? elsewhere_.path() : downloads_.path());
    ASSERT_TRUE(run.started) << label;
    EXPECT_EQ(0u, run.exit_code) << label;
    // An install run got as far as the setup program, so the cabinet
    // library was loaded and its setup program expanded.
    const bool install = std::wstring(c.arguments).empty();
    EXPECT_EQ(install ? 1u : 0u, test_support::ReadSetupReport(report_).size()) << label;
    EXPECT_TRUE(LoadsBy(image).empty()) << label << ": " << Describe(Loads());
  }
}

// Whoever starts the bootstrapper sets WINDIR and SYSTEMROOT; the cabinet
// library still comes from the system directory.
TEST_F(PlantedLibraries, TheCabinetLibraryIsNotLoadedFromTheSystemDirectoryThatWindirNames) {
  ScratchDirectory windows;
  ASSERT_TRUE(CreateDirectoryW(windows.Child(L"system32").c_str(), nullptr));
  Plant(windows.Child(L"system32"));
  const PreferPlantedLibraries prefer(INSTALLER);
  const std::wstring image = Place(L"install_cabinet.exe", elsewhere_.path(), INSTALLER);
  const ChildRun run =
      Run(image, L"", elsewhere_.path(), {{L"WINDIR", windows.path()}, {L"SYSTEMROOT", windows.path()}});
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(LoadsBy(image).empty()) << Describe(Loads());
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_EQ(1u, test_support::ReadSetupReport(report_).size());
}

}  // namespace
