// Install runs of real images, one per payload shape, with the test setup
// program reporting what it received. Every run gets its own temporary
// directory; what the run leaves there is checked afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/registry_scratch.h"
#include "support/setup_report.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ChildRun;
using test_support::ClientStateGuard;
using test_support::ListDirectory;
using test_support::Parent;
using test_support::QuotedValue;
using test_support::ReadSetupReport;
using test_support::ScratchDirectory;
using test_support::SetupRecord;

using test_support::DeleteOstrelTree;
using test_support::OSTREL_KEY;
using test_support::PrimaryStateKey;

bool SetString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  return test_support::SetRawValue(HKEY_CURRENT_USER, key, name, REG_SZ, test_support::TextBytes(value));
}

class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override { DeleteOstrelTree(); }
  void TearDown() override { DeleteOstrelTree(); }

  // Runs a copy of the image, named file_name, with arguments.
  ChildRun Run(const wchar_t* image, const std::wstring& arguments = L"", const wchar_t* exit_code = L"0",
               const std::wstring& file_name = L"installer.exe") {
    image_path_ = home_.Child(file_name);
    CopyFileW(BuiltProgram(std::wstring(image) + L".exe").c_str(), image_path_.c_str(), FALSE);
    std::map<std::wstring, std::wstring> environment = {{L"KOLVEX_DEMO_REPORT", report_},
                                                        {L"KOLVEX_DEMO_EXIT_CODE", exit_code}};
    for (const auto& item : extra_environment_) environment[item.first] = item.second;
    return test_support::RunImage(image_path_, arguments, temp_.path(), environment);
  }

  std::vector<SetupRecord> Records() { return ReadSetupReport(report_); }

  // The install command line that a setup program in work_dir receives.
  static std::wstring InstallCommandLine(const std::wstring& work_dir, const std::wstring& archive_name,
                                         const std::wstring& own_arguments) {
    return L"\"" + work_dir + L"\\setup.exe\" --install-archive=\"" + work_dir + L"\\" + archive_name + L"\"" +
           own_arguments;
  }

  static void ExpectWorkDirectoryName(const std::wstring& work_dir, const std::wstring& temp) {
    ASSERT_EQ(temp, Parent(work_dir));
    const std::wstring name = work_dir.substr(temp.size() + 1);
    ASSERT_EQ(23u, name.size()) << test_support::Narrow(name);
    EXPECT_EQ(L"KV_", name.substr(0, 3));
    EXPECT_EQ(L".tmp", name.substr(19));
    for (wchar_t c : name.substr(3, 16)) EXPECT_NE(std::wstring::npos, std::wstring(L"0123456789ABCDEF").find(c));
  }

  const ClientStateGuard guard_;
  ScratchDirectory temp_;
  ScratchDirectory home_;
  ScratchDirectory reports_;
  std::wstring report_ = reports_.Child(L"report.txt");
  std::wstring image_path_;
  std::map<std::wstring, std::wstring> extra_environment_;
};

TEST_F(InstallRun, CabinetRouteGivesTheSetupProgramTheInstallCommandLineAndCleansUp) {
  const ChildRun run = Run(L"install_cabinet", L"--system-level");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  const auto records = Records();
  ASSERT_EQ(1u, records.size());
  const std::wstring work_dir = Parent(QuotedValue(records[0].command_line, L"--install-archive"));
  ExpectWorkDirectoryName(work_dir, temp_.path());
  EXPECT_EQ(InstallCommandLine(work_dir, L"KOLVEX.PACKED.7Z", L" --system-level"), records[0].command_line);
  // While the setup program ran, the work directory held the archive and
  // setup.exe, and the cabinet was gone.
  std::vector<std::wstring> names;
  for (const auto& file : records[0].files) names.push_back(file.first);
  EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z", L"setup.exe"}), names);
  EXPECT_EQ(42000u, records[0].files[0].second);
  // Afterwards nothing is left.
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

TEST_F(InstallRun, TheSetupProgramsExitCodeBecomesTheRunsUnchanged) {
  for (const wchar_t* code : {L"0", L"1", L"101", L"102", L"103", L"0xC0000005", L"0x7FFFFFFF"}) {
    const ChildRun run = Run(L"install_cabinet", L"", code);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(static_cast<DWORD>(std::wcstoul(code, nullptr, 0)), run.exit_code) << test_support::Narrow(code);
    EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  }
}

TEST_F(InstallRun, ArgumentsReachTheSetupProgramWithTheirQuotingWhateverTheImageIsCalled) {
  const struct {
    const wchar_t* file_name;
    const wchar_t* arguments;
  } cases[] = {
      {L"installer.exe", L"--system-level  --multi-install"},
      {L"installer (1).exe", L"--system-level \"quoted value\""},
      {L"my installer.exe", L"--system-level"},
  };
  for (const auto& c : cases) {
    DeleteFileW(report_.c_str());
    const ChildRun run = Run(L"install_cabinet", c.arguments, L"0", c.file_name);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(0u, run.exit_code);
    const auto records = Records();
    ASSERT_EQ(1u, records.size());
    const std::wstring work_dir = Parent(QuotedValue(records[0].command_line, L"--install-archive"));
    EXPECT_EQ(InstallCommandLine(work_dir, L"KOLVEX.PACKED.7Z", std::wstring(L" ") + c.arguments),
              records[0].command_line);
  }
}

TEST_F(InstallRun, PlainRouteMovesOrKeepsTheSetupProgram) {
  for (const wchar_t* image : {L"install_plain", L"install_plain_exe"}) {
    DeleteFileW(report_.c_str());
    const ChildRun run = Run(image, L"", L"5");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(5u, run.exit_code) << test_support::Narrow(image);
    const auto records = Records();
    ASSERT_EQ(1u, records.size());
    const std::wstring work_dir = Parent(QuotedValue(records[0].command_line, L"--install-archive"));
    std::vector<std::wstring> names;
    for (const auto& file : records[0].files) names.push_back(file.first);
    if (std::wstring(image) == L"install_plain") {
      EXPECT_EQ(InstallCommandLine(work_dir, L"KOLVEX.PACKED.7Z", L""), records[0].command_line);
      EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z", L"setup.exe"}), names);
    } else {
      // Named setup.exe in another letter case: run where it was written.
      EXPECT_EQ(L"\"" + work_dir + L"\\SETUP.EXE\" --install-archive=\"" + work_dir + L"\\KOLVEX.PACKED.7Z\"",
                records[0].command_line);
      EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z", L"SETUP.EXE"}), names);
    }
    EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  }
}

class PatchRun : public InstallRun {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    installed_ = installed_dir_.Child(L"installed setup.exe");
    ASSERT_TRUE(CopyFileW(BuiltProgram(L"test_setup.exe").c_str(), installed_.c_str(), FALSE));
  }
  ScratchDirectory installed_dir_;
  std::wstring installed_;
};

TEST_F(PatchRun, InstalledSetupProgramBuildsTheNewOneWhichThenRuns) {
  ASSERT_TRUE(SetString(PrimaryStateKey().c_str(), L"UninstallString", L"\"" + installed_ + L"\" --uninstall"));
  const ChildRun run = Run(L"install_patch", L"--multi-install");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  const auto records = Records();
  ASSERT_EQ(2u, records.size());
  const std::wstring patch = QuotedValue(records[0].command_line, L"--update-setup-exe");
  const std::wstring work_dir = Parent(patch);
  ExpectWorkDirectoryName(work_dir, temp_.path());
  EXPECT_EQ(L"\"" + installed_ + L"\" --uninstall --update-setup-exe=\"" + work_dir +
                L"\\SETUP.PATCH\" --new-setup-exe=\"" + work_dir + L"\\setup.exe\" --multi-install",
            records[0].command_line);
  EXPECT_EQ(InstallCommandLine(work_dir, L"KOLVEX.PACKED.7Z", L" --multi-install"), records[1].command_line);
  // The patch file stays, and with it the work directory.
  EXPECT_EQ((std::vector<std::wstring>{L"SETUP.PATCH"}), ListDirectory(work_dir));
}

TEST_F(PatchRun, FailingInstalledSetupProgramFailsTheUnpacking) {
  ASSERT_TRUE(SetString(PrimaryStateKey().c_str(), L"UninstallString", L"\"" + installed_ + L"\""));
  extra_environment_[L"KOLVEX_DEMO_PATCH_FAILS"] = L"1";
  const ChildRun run = Run(L"install_patch");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(102u, run.exit_code);
  EXPECT_EQ(1u, Records().size());  // only the installed setup program ran
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

TEST_F(PatchRun, WithoutAnInstalledSetupCommandNothingStarts) {
  ASSERT_TRUE(SetString(PrimaryStateKey().c_str(), L"ap", L"x"));
  const ChildRun run = Run(L"install_patch");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(102u, run.exit_code);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

// An installed command that leaves no room for the two paths: the installed
// program is not started with a command line cut short of --new-setup-exe.
TEST_F(PatchRun, InstalledCommandTooLongForThePatchCommandLineStartsNothing) {
  const std::wstring command =
      L"\"" + installed_ + L"\" --uninstall " + std::wstring(32766 - 20 - installed_.size(), L'u');
  ASSERT_LT(command.size(), 32767u) << "the command itself is read";
  ASSERT_TRUE(SetString(PrimaryStateKey().c_str(), L"UninstallString", command));
  const ChildRun run = Run(L"install_patch");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(102u, run.exit_code);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

// The bootstrapper's own arguments go behind the patch command line up to the
// longest command line the platform takes, and then behind the install
// command line; one character more and neither program starts: the run ends
// with 103 and leaves nothing behind.
TEST_F(PatchRun, OwnArgumentsGoAlongUpToThePlatformsLimitAndNothingStartsBeyondIt) {
  const std::wstring installed_command = L"\"" + installed_ + L"\" --uninstall";
  ASSERT_TRUE(SetString(PrimaryStateKey().c_str(), L"UninstallString", installed_command));
  // The work directory: the temporary directory and "\KV_<16 digits>.tmp".
  const size_t work_dir = temp_.path().size() + 24;
  const size_t patch_command = installed_command.size() + (21 + work_dir + 13) + (18 + work_dir + 11);
  const size_t limit = 32766;
  for (size_t total : {limit, limit + 1}) {
    SCOPED_TRACE(total);
    DeleteFileW(report_.c_str());
    // A blank, then the argument.
    const std::wstring argument = L"--p" + std::wstring(total - patch_command - 4, L'q');
    const ChildRun run = Run(L"install_patch", argument);
    ASSERT_TRUE(run.started);
    const auto records = Records();
    if (total <= limit) {
      EXPECT_EQ(0u, run.exit_code);
      ASSERT_EQ(2u, records.size());
      const std::wstring dir = Parent(QuotedValue(records[0].command_line, L"--update-setup-exe"));
      ASSERT_EQ(work_dir, dir.size());
      EXPECT_EQ(installed_command + L" --update-setup-exe=\"" + dir + L"\\SETUP.PATCH\" --new-setup-exe=\"" + dir +
                    L"\\setup.exe\" " + argument,
                records[0].command_line);
      EXPECT_EQ(limit, records[0].command_line.size());
      EXPECT_EQ(InstallCommandLine(dir, L"KOLVEX.PACKED.7Z", L" " + argument), records[1].command_line);
      test_support::RemoveTree(dir);
    } else {
      EXPECT_EQ(103u, run.exit_code);
      EXPECT_TRUE(records.empty());
    }
    EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  }
}

TEST_F(InstallRun, BrokenPayloadsEndWith102AndStartNothing) {
  for (const wchar_t* image : {L"install_no_b7", L"install_b7_setup_only", L"install_stray_name",
                               L"install_bad_cabinet", L"install_empty_cabinet", L"install_no_setup"}) {
    ASSERT_TRUE(SetString(PrimaryStateKey().c_str(), L"ap", L"1.0"));
    const ChildRun run = Run(image);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(102u, run.exit_code) << test_support::Narrow(image);
    EXPECT_TRUE(Records().empty()) << test_support::Narrow(image);
    // The tag was written before the unpacking failed.
    EXPECT_EQ(test_support::TextBytes(L"1.0-full"),
              test_support::ReadRawValue(HKEY_CURRENT_USER, PrimaryStateKey(), L"ap").bytes)
        << test_support::Narrow(image);
    DeleteOstrelTree();
    // Only what the discard does not know of may stay: the stray resource.
    const auto left = ListDirectory(temp_.path());
    if (std::wstring(image) == L"install_stray_name") {
      ASSERT_EQ(1u, left.size());
      EXPECT_EQ((std::vector<std::wstring>{L"README"}), ListDirectory(temp_.Child(left[0])));
    } else {
      EXPECT_TRUE(left.empty()) << test_support::Narrow(image);
    }
    for (const auto& name : left) test_support::RemoveTree(temp_.Child(name));
  }
}

TEST_F(InstallRun, SetupProgramThatCannotStartEndsWith103AndIsStillDiscarded) {
  const ChildRun run = Run(L"install_unstartable");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(103u, run.exit_code);
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

TEST_F(InstallRun, KeepSwitchLeavesTheUnpackedFilesAndTheExitCodeAlone) {
  ASSERT_TRUE(SetString(OSTREL_KEY, L"KolvexInstallerCleanup", L"0"));
  const ChildRun run = Run(L"install_cabinet", L"", L"9");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(9u, run.exit_code);
  const auto left = ListDirectory(temp_.path());
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z", L"setup.exe"}), ListDirectory(temp_.Child(left[0])));
  // The kept directory is a leftover of ours, private as every work
  // directory: the next run removes it with all it holds.
  DeleteOstrelTree();
  const ChildRun cleanup = Run(L"install_cabinet", L"--cleanup");
  ASSERT_TRUE(cleanup.started);
  EXPECT_EQ(0u, cleanup.exit_code);
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

}  // namespace
