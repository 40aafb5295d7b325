// The routes of the unpacking on real test images, each carrying resources
// beside its route's own that must stay unwritten: which types are
// enumerated, what a route deletes when it fails, and what the installed
// setup program of the patch route is given when run as the run sequence runs it. The work directory is looked at
// as the unpacking left it, before any discard.
#include "payload/unpack_payload.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "options/launch_options.h"
#include "setup/patch_command.h"
#include "support/registry_scratch.h"
#include "support/setup_report.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ListDirectory;
using test_support::Narrow;
using test_support::PrimaryStateKey;
using test_support::ReadFileBytes;
using test_support::ReadSetupReport;
using test_support::RegistryRedirect;
using test_support::ScopedVariable;
using test_support::ScratchDirectory;

std::string Contents(const std::wstring& path) {
  std::string bytes;
  EXPECT_TRUE(ReadFileBytes(path, &bytes)) << Narrow(path);
  return bytes;
}

class UnpackRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry.ok());
    installed = installed_dir.Child(L"installed setup.exe");
    ASSERT_TRUE(CopyFileW(BuiltProgram(L"test_setup.exe").c_str(), installed.c_str(), FALSE));
    // One argument: nothing of the command line is handed on.
    ASSERT_TRUE(options.Parse(L"payload_tests.exe"));
  }
  void TearDown() override {
    if (image != nullptr) FreeLibrary(image);
  }

  // The work directory that the next unpacking gets, with its backslash.
  std::wstring NextWorkDir() const { return scratch.Child(L"run" + std::to_wstring(runs)) + L"\\"; }

  // A fresh work directory and fresh buffers for one unpacking of image;
  // given placed, a file of that name and content is there first.
  bool Unpack(const wchar_t* image_name, HANDLE* setup_hold = nullptr, const wchar_t* placed = nullptr,
              const std::string& placed_bytes = "") {
    if (image != nullptr) FreeLibrary(image);
    image = LoadLibraryExW(BuiltProgram(std::wstring(image_name) + L".exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    EXPECT_NE(nullptr, image) << Narrow(image_name);
    work = NextWorkDir();
    ++runs;
    EXPECT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
    EXPECT_TRUE(work_dir.Assign(work.c_str()));
    archive_path.Truncate(0);
    setup_path.Truncate(0);
    DeleteFileW(report.c_str());
    if (placed != nullptr) {
      EXPECT_TRUE(test_support::WriteFileBytes(InWorkDir(placed), placed_bytes));
    }
    test_support::HeldDirectory held(work.substr(0, work.size() - 1));
    EXPECT_TRUE(held.ok());
    const UnpackOutcome unpacked = UnpackPayload(image, work_dir, held.get(), archive_path, setup_path, setup_hold);
    if (unpacked != UnpackOutcome::PATCH_UNPACKED) return unpacked == UnpackOutcome::SETUP_UNPACKED;
    // The patch comes back named and let go of; the run then has the
    // installed setup program build the new one, and payload/ takes it.
    EXPECT_EQ(InWorkDir(L"SETUP.PATCH"), setup_path.text);
    if (setup_hold != nullptr) {
      EXPECT_EQ(nullptr, *setup_hold);
    }
    PathBuffer new_setup_path;
    EXPECT_TRUE(PatchedSetupPath(work_dir, new_setup_path));
    EXPECT_EQ(InWorkDir(L"setup.exe"), new_setup_path.text);
    const PatchOutcome patched = RunPatchCommand(options, setup_path.text, new_setup_path.text);
    return TakePatchedSetup(patched == PatchOutcome::PATCHED, held.get(), new_setup_path, setup_path, setup_hold);
  }

  void SetUninstallString(const std::wstring& command) {
    ASSERT_TRUE(test_support::SetRawValue(registry.user(), PrimaryStateKey(), L"UninstallString", REG_SZ,
                                          test_support::TextBytes(command)));
  }
  std::wstring InWorkDir(const std::wstring& name) const { return work + name; }
  std::vector<std::wstring> WorkDirFiles() const { return ListDirectory(work.substr(0, work.size() - 1)); }
  std::wstring Fixture(const std::wstring& name) const { return BuiltProgram(L"payload_fixtures\\" + name); }

  RegistryRedirect registry;
  ScratchDirectory scratch;
  int runs = 0;
  std::wstring work;
  ScratchDirectory installed_dir;
  ScratchDirectory reports;
  std::wstring installed;
  std::wstring report = reports.Child(L"report.txt");
  ScopedVariable report_variable{L"KOLVEX_DEMO_REPORT", report};
  LaunchOptions options;
  HMODULE image = nullptr;
  PathBuffer work_dir;
  PathBuffer archive_path;
  PathBuffer setup_path;
};

// The installed setup program that the client state names, if any, and
// whether it fails to build the new one.
struct InstalledSetup {
  bool registered;
  bool patch_fails;
};
const InstalledSetup NOT_INSTALLED = {false, false};
const InstalledSetup INSTALLED_AND_WORKING = {true, false};
const InstalledSetup INSTALLED_AND_FAILING = {true, true};
const bool UNPACKS = true;
const bool FAILS = false;

TEST_F(UnpackRoutes, EachRouteEnumeratesOnlyItsTypesAndDeletesItsFileOnFailure) {
  const struct {
    const char* name;
    const wchar_t* image;
    InstalledSetup installed;
    bool result;
    std::vector<std::wstring> files;  // the work directory afterwards
    const wchar_t* archive;           // as recorded in archive_path
    const wchar_t* setup;             // as left in setup_path, empty for none
    size_t started;                   // runs of the installed setup program
  } cases[] = {
      {"cabinet route; BN stays unwritten",
       L"route_cabinet",
       NOT_INSTALLED,
       UNPACKS,
       {L"KOLVEX.PACKED.7Z", L"setup.exe"},
       L"KOLVEX.PACKED.7Z",
       L"setup.exe",
       0},
      {"BL holding only an archive goes on to BN",
       L"route_archive_in_bl",
       NOT_INSTALLED,
       UNPACKS,
       {L"KOLVEX.PACKED.7Z", L"KOLVEX.SECOND", L"setup.exe"},
       L"KOLVEX.SECOND",
       L"setup.exe",
       0},
      {"a damaged cabinet is deleted and BN is not tried",
       L"route_bad_cabinet",
       NOT_INSTALLED,
       FAILS,
       {L"KOLVEX.PACKED.7Z"},
       L"KOLVEX.PACKED.7Z",
       L"SETUP.EX_",
       0},
      {"a cabinet without files is deleted and BN is not tried",
       L"route_empty_cabinet",
       NOT_INSTALLED,
       FAILS,
       {L"KOLVEX.PACKED.7Z"},
       L"KOLVEX.PACKED.7Z",
       L"SETUP.EX_",
       0},
      {"patch without an installed command: patch deleted, BL never written",
       L"route_patch",
       NOT_INSTALLED,
       FAILS,
       {L"KOLVEX.PACKED.7Z"},
       L"KOLVEX.PACKED.7Z",
       L"SETUP.PATCH",
       0},
      {"failing installed program: patch deleted, BL never written",
       L"route_patch",
       INSTALLED_AND_FAILING,
       FAILS,
       {L"KOLVEX.PACKED.7Z"},
       L"KOLVEX.PACKED.7Z",
       L"SETUP.PATCH",
       1},
      {"patch route succeeds: the patch stays, BL never written",
       L"route_patch",
       INSTALLED_AND_WORKING,
       UNPACKS,
       {L"KOLVEX.PACKED.7Z", L"SETUP.PATCH", L"setup.exe"},
       L"KOLVEX.PACKED.7Z",
       L"setup.exe",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(registry.user(), L"Software");
    if (c.installed.registered) SetUninstallString(L"\"" + installed + L"\" --uninstall");
    ScopedVariable fails(L"KOLVEX_DEMO_PATCH_FAILS", c.installed.patch_fails ? L"1" : L"");

    EXPECT_EQ(c.result, Unpack(c.image));
    EXPECT_EQ(c.files, WorkDirFiles());
    EXPECT_EQ(InWorkDir(c.archive), archive_path.text);
    EXPECT_EQ(InWorkDir(c.setup), setup_path.text);
    EXPECT_EQ(c.started, ReadSetupReport(report).size());
    if (c.result && c.started == 0) {
      EXPECT_EQ(Contents(Fixture(L"setup.bin")), Contents(setup_path.text));
    }
  }
}

// A retarget between the hold and the write: the directory that holds the
// work directory is renamed away once the work directory is held, and a link
// (a mount point on Windows) put at its path, leading to a directory of
// somebody else's with a work directory of the same name. Every file of the
// payload is written relative to the hold: into the moved work directory, and
// nothing at all where the path now leads.
TEST_F(UnpackRoutes, EveryFileIsWrittenIntoTheHeldDirectoryWhereverItsPathLeads) {
  for (const wchar_t* route : {L"route_cabinet", L"route_archive_in_bl"}) {
    SCOPED_TRACE(Narrow(route));
    ScratchDirectory attack;
    const std::wstring place = attack.Child(L"place");
    const std::wstring theirs = attack.Child(L"theirs");
    for (const std::wstring& dir : {place, place + L"\\work", theirs, theirs + L"\\work"}) {
      ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    }
    HMODULE payload =
        LoadLibraryExW(BuiltProgram(std::wstring(route) + L".exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, payload);
    test_support::HeldDirectory held(place + L"\\work");
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(MoveFileW(place.c_str(), attack.Child(L"moved").c_str()));
    if (!test_support::MakeLinuxLink(theirs, place)) {
      FreeLibrary(payload);
      GTEST_SKIP() << "no Linux links here";
    }
    ASSERT_TRUE(work_dir.Assign((place + L"\\work\\").c_str()));
    archive_path.Truncate(0);
    setup_path.Truncate(0);
    HANDLE hold = nullptr;
    const bool unpacked =
        UnpackPayload(payload, work_dir, held.get(), archive_path, setup_path, &hold) == UnpackOutcome::SETUP_UNPACKED;
    if (hold != nullptr) CloseHandle(hold);
    FreeLibrary(payload);
    EXPECT_TRUE(ListDirectory(theirs + L"\\work").empty());
    const std::vector<std::wstring> written = ListDirectory(attack.Child(L"moved\\work"));
    EXPECT_NE(written.end(), std::find(written.begin(), written.end(), L"KOLVEX.PACKED.7Z"));
    // Wine reopens and renames a file by the Linux path of its open, which
    // leads elsewhere by now: the hold of a written file, the cabinet's
    // reopening and the plain route's rename fail there, and the unpacking
    // with them. Windows goes by the objects.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
      EXPECT_TRUE(unpacked);
      EXPECT_NE(written.end(), std::find(written.begin(), written.end(), L"setup.exe"));
    }
  }
}

// The patch is the installed setup program's to open as it likes: one that
// opens it sharing nothing and deletes it on close builds the new setup
// program as before, and the patch is gone.
TEST_F(UnpackRoutes, TheInstalledSetupProgramMayTakeThePatchWhole) {
  SetUninstallString(L"\"" + installed + L"\" --uninstall");
  ScopedVariable take(L"KOLVEX_DEMO_TAKE_PATCH", L"1");
  HANDLE hold = nullptr;
  EXPECT_TRUE(Unpack(L"route_patch", &hold));
  EXPECT_NE(nullptr, hold);
  if (hold != nullptr) CloseHandle(hold);
  EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z", L"setup.exe"}), WorkDirFiles());
  EXPECT_EQ(InWorkDir(L"setup.exe"), setup_path.text);
  EXPECT_EQ(1u, ReadSetupReport(report).size());
}

// The patch command line is the installed command followed by the two paths;
// what does not fit whole starts nothing, so the installed program never sees
// a command line without its --new-setup-exe.
TEST_F(UnpackRoutes, PatchCommandLineThatDoesNotFitStartsNothing) {
  for (size_t length : {32766u, 32767u, 33000u}) {
    SCOPED_TRACE(length);
    const std::wstring dir = NextWorkDir();
    const std::wstring tail =
        L" --update-setup-exe=\"" + dir + L"SETUP.PATCH\" --new-setup-exe=\"" + dir + L"setup.exe\"";
    std::wstring command = L"\"" + installed + L"\" --uninstall ";
    ASSERT_LT(command.size() + tail.size(), length);
    command += std::wstring(length - command.size() - tail.size(), L'u');
    SetUninstallString(command);

    const bool fits = length <= 32766;
    EXPECT_EQ(fits, Unpack(L"route_patch"));
    const auto records = ReadSetupReport(report);
    if (fits) {
      ASSERT_EQ(1u, records.size());
      EXPECT_EQ(command + tail, records[0].command_line);
      EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z", L"SETUP.PATCH", L"setup.exe"}), WorkDirFiles());
    } else {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z"}), WorkDirFiles());
      EXPECT_EQ(InWorkDir(L"SETUP.PATCH"), setup_path.text);
    }
  }
}

// A file of the payload that is already in the work directory is not
// replaced: the unpacking fails (a run ends with 102) and the file keeps
// every byte, whether it has the archive's name or the setup program's, in
// each route that writes it.
TEST_F(UnpackRoutes, AFileOfThePayloadAlreadyThereFailsTheUnpackingAndStaysByteIdentical) {
  const std::string before = "somebody else's bytes\n";
  const struct {
    const wchar_t* image;
    const wchar_t* placed;
  } cases[] = {
      {L"route_cabinet", L"KOLVEX.PACKED.7Z"},
      {L"route_cabinet", L"setup.exe"},
      {L"route_cabinet", L"SETUP.EX_"},
      {L"route_archive_in_bl", L"SETUP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.image) + " " + Narrow(c.placed));
    HANDLE hold = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(Unpack(c.image, &hold, c.placed, before));
    EXPECT_EQ(nullptr, hold);
    EXPECT_EQ(before, Contents(InWorkDir(c.placed)));
  }
}

// In every route the setup program comes back held, sharing reading only:
// from its write on where the bootstrapper writes it (cabinet, plain), from
// the end of the installed setup program where that one writes it (patch).
// Meanwhile nobody can open it for writing, rename it or delete it; reading
// it works, and it is the program that was written.
TEST_F(UnpackRoutes, EveryRouteHandsBackTheSetupProgramHeldAgainstWritingAndRenaming) {
  SetUninstallString(L"\"" + installed + L"\" --uninstall");
  const struct {
    const wchar_t* image;
    std::string content;
  } cases[] = {
      {L"route_cabinet", Contents(Fixture(L"setup.bin"))},
      {L"route_archive_in_bl", Contents(Fixture(L"setup.bin"))},
      {L"route_patch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.image));
    HANDLE hold = nullptr;
    ASSERT_TRUE(Unpack(c.image, &hold));
    ASSERT_NE(nullptr, hold);
    ASSERT_EQ(InWorkDir(L"setup.exe"), setup_path.text);
    const std::string written = Contents(setup_path.text);
    if (!c.content.empty()) {
      EXPECT_EQ(c.content, written);
    }
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE writer = CreateFileW(setup_path.text, GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileW(setup_path.text, InWorkDir(L"moved.exe").c_str()));
    EXPECT_FALSE(DeleteFileW(setup_path.text));
    ASSERT_TRUE(CloseHandle(hold));
    writer = CreateFileW(setup_path.text, GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, writer);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  }
}

}  // namespace
