#include "setup/setup_invocation.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "support/call_recorder.h"
#include "support/handle_count.h"
#include "support/setup_report.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::CallRecorder;
using test_support::HandlesGiven;
using test_support::Narrow;
using test_support::ReadSetupReport;
using test_support::RecordedCall;
using test_support::ScopedVariable;
using test_support::ScratchDirectory;
using test_support::UnclosedHandles;

struct PassThroughCase {
  const wchar_t* file_name;
  const wchar_t* raw;
  const wchar_t* appended;
};

TEST(AppendArgumentsBehindProgram, HandsOnTheArgumentsWithTheirQuotingAndSpacing) {
  const PassThroughCase cases[] = {
      {L"installer.exe", L"\"C:\\Downloads\\installer.exe\" --system-level --multi-install",
       L" --system-level --multi-install"},
      {L"installer.exe", L"C:\\Downloads\\installer.exe  --system-level", L"  --system-level"},
      {L"installer.exe", L"\"C:\\Downloads\\installer.exe\"", L""},
      {L"installer.exe", L"C:\\DOWNLOADS\\INSTALLER.EXE --system-level", L" --system-level"},
      {L"installer.exe", L"installer --system-level", L" installer --system-level"},
      {L"installer.exe", L"installer.exe \"quoted arg\"  a\\\"b \"\" --x", L" \"quoted arg\"  a\\\"b \"\" --x"},
      // A blank in the file name, or the name occurring earlier in the path,
      // must not cut the program token short.
      {L"my installer.exe", L"\"C:\\Downloads\\my installer.exe\" --system-level", L" --system-level"},
      {L"installer.exe", L"\"C:\\installer.exe files\\installer.exe\" --system-level", L" --system-level"},
      {L"installer (1).exe", L"\"C:\\Users\\u\\Downloads\\installer (1).exe\" --system-level --multi-install",
       L" --system-level --multi-install"},
      // A tab separates arguments as a blank does.
      {L"installer.exe", L"installer.exe\t--system-level", L"\t--system-level"},
      // The platform ends a quoted program name at its closing quotation mark
      // even when an argument follows without a blank; a blank keeps the two
      // apart behind the archive path.
      {L"installer.exe", L"\"C:\\Downloads\\installer.exe\"--system-level", L" --system-level"},
  };
  for (const PassThroughCase& c : cases) {
    SCOPED_TRACE(Narrow(c.raw));
    LaunchOptions options;
    ASSERT_TRUE(options.Parse(c.raw));
    CommandBuffer command;
    ASSERT_TRUE(command.Assign(L"X"));
    EXPECT_TRUE(AppendArgumentsBehindProgram(options, c.file_name, command));
    EXPECT_EQ(std::wstring(L"X") + c.appended, std::wstring(command.text));
  }
}

// A command buffer holds the longest command line that CreateProcessW takes,
// 32,766 characters: arguments that bring the command line to exactly that
// length go along; one character more is refused, and the command reads as
// before, whichever rule hands the arguments on.
TEST(AppendArgumentsBehindProgram, ArgumentsGoAlongUpToThePlatformsLimitAndAreRefusedWholeBeyondIt) {
  const size_t limit = 32766;
  ASSERT_EQ(limit + 1, size_t(CommandBuffer::CAPACITY));
  const std::wstring prefix(300, L'p');
  struct {
    const wchar_t* program;   // the program token, then a blank, then the argument
    const wchar_t* hands_on;  // what goes behind the prefix besides the argument
  } rules[] = {
      {L"installer.exe", L" "},        // behind the program token
      {L"\"installer.exe\"", L" "},    // behind a quoted one
      {L"installer", L" installer "},  // the whole raw command line
  };
  for (const auto& rule : rules) {
    for (size_t total : {limit - 1, limit, limit + 1, limit + 2000}) {
      SCOPED_TRACE(Narrow(rule.program) + " " + std::to_string(total));
      const std::wstring argument(total - prefix.size() - std::wcslen(rule.hands_on), L'b');
      // The options borrow the text they split.
      const std::wstring raw = std::wstring(rule.program) + L" " + argument;
      LaunchOptions options;
      ASSERT_TRUE(options.Parse(raw.c_str()));
      std::unique_ptr<CommandBuffer> command(new CommandBuffer);
      ASSERT_TRUE(command->Assign(prefix.c_str()));
      const bool fits = total <= limit;
      EXPECT_EQ(fits, AppendArgumentsBehindProgram(options, L"installer.exe", *command));
      const std::wstring expected = fits ? prefix + rule.hands_on + argument : prefix;
      // Compared whole, but not printed whole.
      const std::wstring got(command->text);
      EXPECT_TRUE(expected == got) << "expected " << expected.size() << " characters, got " << got.size();
      EXPECT_EQ(0, command->text[CommandBuffer::CAPACITY]);
    }
  }
}

TEST(AppendArgumentsBehindProgram, EmptyRecordAppendsNothing) {
  LaunchOptions options;
  CommandBuffer command;
  ASSERT_TRUE(command.Assign(L"X"));
  EXPECT_TRUE(AppendArgumentsBehindProgram(options, L"installer.exe", command));
  EXPECT_EQ(std::wstring(L"X"), std::wstring(command.text));
}

TEST(AppendBootstrapperArguments, UsesTheRunningExecutablesOwnFileName) {
  LaunchOptions options;
  ASSERT_TRUE(options.Parse(L"\"C:\\elsewhere\\SETUP_TESTS.EXE\" --system-level"));
  CommandBuffer command;
  EXPECT_TRUE(AppendBootstrapperArguments(options, command));
  EXPECT_EQ(std::wstring(L" --system-level"), std::wstring(command.text));
}

class ChildProcess : public ::testing::Test {
 protected:
  std::wstring SetupCopy() {
    const std::wstring path = scratch_.Child(L"setup.exe");
    EXPECT_TRUE(CopyFileW(BuiltProgram(L"test_setup.exe").c_str(), path.c_str(), FALSE));
    return path;
  }
  ScratchDirectory scratch_;
};

TEST_F(ChildProcess, StartChildAndWaitPassesEveryExitCodeThrough) {
  const std::wstring setup = SetupCopy();
  for (const wchar_t* code : {L"0", L"1", L"101", L"102", L"103", L"0xC0000005", L"0xFFFFFFFF"}) {
    ScopedVariable variable(L"KOLVEX_DEMO_EXIT_CODE", code);
    std::wstring line = L"\"" + setup + L"\"";
    uint32_t exit_code = 12345;
    EXPECT_TRUE(StartChildAndWait(&line[0], &exit_code));
    EXPECT_EQ(static_cast<uint32_t>(std::wcstoul(code, nullptr, 0)), exit_code) << Narrow(code);
  }
}

TEST_F(ChildProcess, StartChildAndWaitWithoutExitCodeStillWaits) {
  const std::wstring setup = SetupCopy();
  const std::wstring report = scratch_.Child(L"report.txt");
  ScopedVariable variable(L"KOLVEX_DEMO_REPORT", report);
  std::wstring line = L"\"" + setup + L"\" --anything";
  EXPECT_TRUE(StartChildAndWait(&line[0], nullptr));
  // The child has ended when the call returns: its report is complete.
  ASSERT_EQ(1u, ReadSetupReport(report).size());
  EXPECT_EQ(line, ReadSetupReport(report)[0].command_line);
}

// Every handle of the child (process and thread) is closed, on every path,
// before the call returns: counted from the calls themselves, so that no
// other thread's handles count.
TEST_F(ChildProcess, StartChildAndWaitLeavesNoHandleOpen) {
  const std::wstring setup = SetupCopy();
  const std::wstring not_a_program = scratch_.Child(L"not a program.exe");
  ASSERT_TRUE(test_support::WriteFileBytes(not_a_program, "this is not an executable image"));
  CallRecorder recorder({"CreateProcessW", "CloseHandle"});
  ASSERT_TRUE(recorder.active());
  for (int i = 0; i < 3; ++i) {
    std::wstring line = L"\"" + setup + L"\"";
    uint32_t exit_code = 0;
    EXPECT_TRUE(StartChildAndWait(&line[0], &exit_code));
    EXPECT_EQ(std::vector<HANDLE>{}, UnclosedHandles(recorder.calls()));
    EXPECT_TRUE(StartChildAndWait(&line[0], nullptr));
    EXPECT_EQ(std::vector<HANDLE>{}, UnclosedHandles(recorder.calls()));
    std::wstring failing = L"\"" + not_a_program + L"\"";
    EXPECT_FALSE(StartChildAndWait(&failing[0], &exit_code));
  }
  EXPECT_EQ(12u, HandlesGiven(recorder.calls()));
  EXPECT_EQ(std::vector<HANDLE>{}, UnclosedHandles(recorder.calls()));
}

// Windows gives a console program started without CREATE_NO_WINDOW a new
// console window; Wine opens none either way. The setup program starts with
// exactly that flag, the startup record empty (no window position or show
// state asked for), no handles inherited, in this process's environment and
// current directory.
TEST_F(ChildProcess, StartChildAndWaitStartsTheSetupProgramWithoutAWindow) {
  const std::wstring setup = SetupCopy();
  std::wstring line = L"\"" + setup + L"\" --anything";
  CallRecorder recorder({"CreateProcessW"});
  ASSERT_TRUE(recorder.active());
  uint32_t exit_code = 99;
  ASSERT_TRUE(StartChildAndWait(&line[0], &exit_code));
  EXPECT_EQ(0u, exit_code);
  const std::vector<RecordedCall> starts = recorder.CallsOf("CreateProcessW");
  ASSERT_EQ(1u, starts.size());
  const RecordedCall& start = starts[0];
  EXPECT_EQ(line, start.text);
  EXPECT_EQ(static_cast<DWORD>(CREATE_NO_WINDOW), start.flags);
  EXPECT_EQ(FALSE, start.inherit_handles);
  EXPECT_FALSE(start.environment_given);
  EXPECT_FALSE(start.directory_given);
  STARTUPINFOW empty{};
  empty.cb = sizeof empty;
  EXPECT_EQ(0, std::memcmp(&empty, &start.startup, sizeof empty));
}

TEST_F(ChildProcess, StartChildAndWaitFailsForAProgramThatCannotStart) {
  const std::wstring not_a_program = scratch_.Child(L"setup.exe");
  ASSERT_TRUE(test_support::WriteFileBytes(not_a_program, "this is not an executable image"));
  for (std::wstring line : {L"\"" + not_a_program + L"\"", L"\"" + scratch_.Child(L"missing.exe") + L"\""}) {
    uint32_t exit_code = 12345;
    EXPECT_FALSE(StartChildAndWait(&line[0], &exit_code));
    EXPECT_EQ(12345u, exit_code);
  }
}

TEST_F(ChildProcess, RunInstallCommandGivesTheInstallCommandLineAndTheExitCode) {
  const std::wstring setup = SetupCopy();
  const std::wstring archive = scratch_.Child(L"KOLVEX.PACKED.7Z");
  ASSERT_TRUE(test_support::WriteFileBytes(archive, "archive"));
  const std::wstring report = scratch_.Child(L"report.txt");
  ScopedVariable report_variable(L"KOLVEX_DEMO_REPORT", report);
  ScopedVariable code_variable(L"KOLVEX_DEMO_EXIT_CODE", L"7");

  LaunchOptions options;
  ASSERT_TRUE(options.Parse(L"\"C:\\Downloads\\setup_tests.exe\" --system-level  \"two words\""));
  uint32_t exit_code = 0;
  ASSERT_TRUE(RunInstallCommand(options, archive.c_str(), setup.c_str(), exit_code));
  EXPECT_EQ(7u, exit_code);
  const auto records = ReadSetupReport(report);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(L"\"" + setup + L"\" --install-archive=\"" + archive + L"\" --system-level  \"two words\"",
            records[0].command_line);
}

// Arguments that would not fit on the longest command line the platform takes
// start nothing, rather than a setup program that lacks some of them.
TEST_F(ChildProcess, RunInstallCommandStartsNothingWhenTheArgumentsDoNotFit) {
  const std::wstring setup = SetupCopy();
  const std::wstring archive = scratch_.Child(L"KOLVEX.PACKED.7Z");
  const std::wstring report = scratch_.Child(L"report.txt");
  ScopedVariable report_variable(L"KOLVEX_DEMO_REPORT", report);
  const std::wstring install = L"\"" + setup + L"\" --install-archive=\"" + archive + L"\"";
  for (const size_t total : {size_t(32766), size_t(32767)}) {
    SCOPED_TRACE(total);
    DeleteFileW(report.c_str());
    const std::wstring argument = L"--" + std::wstring(total - install.size() - 3, L'z');
    LaunchOptions options;
    const std::wstring raw = L"setup_tests.exe " + argument;
    ASSERT_TRUE(options.Parse(raw.c_str()));
    uint32_t exit_code = 99;
    const bool fits = total <= 32766;
    EXPECT_EQ(fits, RunInstallCommand(options, archive.c_str(), setup.c_str(), exit_code));
    const auto records = ReadSetupReport(report);
    if (fits) {
      EXPECT_EQ(0u, exit_code);
      ASSERT_EQ(1u, records.size());
      EXPECT_TRUE(install + L" " + argument == records[0].command_line) << records[0].command_line.size();
    } else {
      EXPECT_EQ(99u, exit_code);
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST_F(ChildProcess, RunInstallCommandFailsWhenTheSetupProgramCannotStart) {
  const std::wstring setup = scratch_.Child(L"setup.exe");
  ASSERT_TRUE(test_support::WriteFileBytes(setup, "MZ but nothing else"));
  LaunchOptions options;
  ASSERT_TRUE(options.Parse(L"setup_tests.exe"));
  uint32_t exit_code = 55;
  EXPECT_FALSE(RunInstallCommand(options, scratch_.Child(L"a").c_str(), setup.c_str(), exit_code));
}

// What another opener gets at the very moment CreateProcessW is called: the
// setup program held as the run holds it (reading shared, nothing else), a
// second open for writing and a rename both fail; the system's own open to
// start it succeeds; and once CreateProcessW has returned the hold is gone.
struct StartMoment {
  static std::wstring program;
  static void* real;
  static bool write_refused;
  static bool rename_refused;
  static BOOL WINAPI CreateProcessSeen(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process,
                                       LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                       LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
    HANDLE writer = CreateFileW(program.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    write_refused = writer == INVALID_HANDLE_VALUE;
    if (!write_refused) CloseHandle(writer);
    rename_refused = !MoveFileW(program.c_str(), (program + L".moved").c_str());
    if (!rename_refused) MoveFileW((program + L".moved").c_str(), program.c_str());
    return reinterpret_cast<decltype(&CreateProcessW)>(real)(application, command_line, process, thread, inherit, flags,
                                                             environment, directory, startup, information);
  }
};
std::wstring StartMoment::program;
void* StartMoment::real = nullptr;
bool StartMoment::write_refused = false;
bool StartMoment::rename_refused = false;

TEST_F(ChildProcess, TheHeldSetupProgramCannotBeRewrittenOrRenamedUntilCreateProcessWHasReturned) {
  const std::wstring setup = SetupCopy();
  ScopedVariable code_variable(L"KOLVEX_DEMO_EXIT_CODE", L"5");
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    StartMoment::program = setup;
    HANDLE hold =
        held ? CreateFileW(setup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr) : nullptr;
    ASSERT_NE(INVALID_HANDLE_VALUE, hold);
    std::wstring line = L"\"" + setup + L"\"";
    uint32_t exit_code = 0;
    {
      test_support::ImportPatch patch("CreateProcessW", reinterpret_cast<void*>(&StartMoment::CreateProcessSeen));
      StartMoment::real = patch.original();
      ASSERT_NE(nullptr, StartMoment::real);
      EXPECT_TRUE(StartChildAndWait(&line[0], &exit_code, &hold));
    }
    EXPECT_EQ(5u, exit_code);
    EXPECT_EQ(nullptr, hold);
    // The control: without the hold both succeed (the rename undone at once).
    EXPECT_EQ(held, StartMoment::write_refused);
    EXPECT_EQ(held, StartMoment::rename_refused);
    HANDLE writer = CreateFileW(setup.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, writer) << "closed once CreateProcessW returned";
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  }
}

}  // namespace

namespace {

// The setup program held as the unpacking hands it over: reading shared only.
HANDLE HoldProgram(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool NeverTheHeldFile(HANDLE, HANDLE) { return false; }

// A mount point put in place between the write and the start: setup.exe is
// written and held in the run's directory, the directory is renamed away
// (the hold goes with it), and a link (standing in for the mount point) is
// put at its old path, leading to a directory of somebody else's holding
// their setup.exe (which ends with 66). The system maps theirs; the image is
// not the file held, so the process is ended before it runs and nothing of
// theirs ever reports.
TEST_F(ChildProcess, AProgramThatIsNotTheFileHeldIsEndedBeforeItRuns) {
  const std::wstring place = scratch_.Child(L"place");
  const std::wstring theirs = scratch_.Child(L"theirs");
  for (const std::wstring& dir : {place, theirs}) {
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(BuiltProgram(L"test_setup.exe").c_str(), (dir + L"\\setup.exe").c_str(), FALSE));
  }
  const std::wstring report = scratch_.Child(L"report.txt");
  ScopedVariable report_variable(L"KOLVEX_DEMO_REPORT", report);
  ScopedVariable code_variable(L"KOLVEX_DEMO_EXIT_CODE", L"66");
  const std::wstring program = place + L"\\setup.exe";

  // Unchanged, the image is the file held, and it runs.
  HANDLE held = HoldProgram(program);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::wstring line = L"\"" + program + L"\"";
  uint32_t exit_code = 0;
  EXPECT_TRUE(StartChildAndWait(&line[0], &exit_code, &held));
  EXPECT_EQ(nullptr, held);
  EXPECT_EQ(66u, exit_code);
  EXPECT_EQ(1u, ReadSetupReport(report).size());
  ASSERT_TRUE(DeleteFileW(report.c_str()));

  held = HoldProgram(program);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  ASSERT_TRUE(MoveFileW(place.c_str(), scratch_.Child(L"moved").c_str()));
  if (!test_support::MakeLinuxLink(theirs, place)) {
    CloseHandle(held);
    GTEST_SKIP() << "no Linux links here";
  }
  line = L"\"" + program + L"\"";
  exit_code = 0;
  EXPECT_FALSE(StartChildAndWait(&line[0], &exit_code, &held));
  EXPECT_EQ(nullptr, held);
  EXPECT_EQ(0u, exit_code) << "no exit code of theirs";
  EXPECT_TRUE(ReadSetupReport(report).empty()) << "their program ran";
}

// Whatever the platform answers, a process whose image is not the file held
// never runs: it is created suspended and ended; without a held file nothing
// is compared, as for the installed setup program of the patch route.
TEST_F(ChildProcess, TheProcessIsResumedOnlyWhenItsImageIsTheFileHeld) {
  const std::wstring setup = SetupCopy();
  const std::wstring report = scratch_.Child(L"report.txt");
  ScopedVariable report_variable(L"KOLVEX_DEMO_REPORT", report);
  HANDLE held = HoldProgram(setup);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::wstring line = L"\"" + setup + L"\"";
  std::vector<RecordedCall> starts;
  {
    CallRecorder recorder({"CreateProcessW"});
    ASSERT_TRUE(recorder.active());
    EXPECT_FALSE(StartChildAndWait(&line[0], nullptr, &held, NeverTheHeldFile));
    EXPECT_TRUE(StartChildAndWait(&line[0], nullptr));
    starts = recorder.CallsOf("CreateProcessW");
  }
  EXPECT_EQ(nullptr, held);
  ASSERT_EQ(2u, starts.size());
  EXPECT_EQ(static_cast<DWORD>(CREATE_NO_WINDOW | CREATE_SUSPENDED), starts[0].flags);
  EXPECT_EQ(static_cast<DWORD>(CREATE_NO_WINDOW), starts[1].flags);
  EXPECT_EQ(1u, ReadSetupReport(report).size()) << "only the unchecked start ran";
}

TEST_F(ChildProcess, TheImageOfAProgramStartedFromItsFileIsThatFileAndNoOther) {
  const std::wstring setup = SetupCopy();
  const std::wstring other = scratch_.Child(L"other.exe");
  ASSERT_TRUE(CopyFileW(setup.c_str(), other.c_str(), FALSE));
  std::wstring line = L"\"" + setup + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &process));
  HANDLE same = HoldProgram(setup);
  HANDLE different = HoldProgram(other);
  EXPECT_TRUE(IsImageOfHeldFile(process.hProcess, same));
  EXPECT_FALSE(IsImageOfHeldFile(process.hProcess, different));
  CloseHandle(same);
  CloseHandle(different);
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace
