// Install runs with hostile command lines: the image must neither crash nor
// mangle what it hands on. It passes the raw text behind its program name on
// exactly when the install command line has room for it, and starts nothing
// and ends with 103 otherwise; its exit code is the setup program's or one of
// its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/setup_report.h"
#include "support/test_support.h"

namespace {

using test_support::ChildRun;
using test_support::ClientStateGuard;
using test_support::ListDirectory;
using test_support::ReadSetupReport;
using test_support::ScratchDirectory;

const size_t PLATFORM_COMMAND_LINE_LIMIT = 32767;  // characters, terminator included

class HostileCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = home_.Child(L"installer.exe");
    ASSERT_TRUE(CopyFileW(test_support::BuiltProgram(L"install_cabinet.exe").c_str(), image_.c_str(), FALSE));
  }

  // Runs the image with the program token written as given, then tail.
  ChildRun Run(const std::wstring& tail, bool quoted = true) {
    DeleteFileW(report_.c_str());
    const std::wstring line = (quoted ? L"\"" + image_ + L"\"" : image_) + tail;
    return test_support::RunChild(image_, line,
                                  {{L"TMP", temp_.path()}, {L"TEMP", temp_.path()}, {L"KOLVEX_DEMO_REPORT", report_}});
  }

  // The install command line without arguments, for a work directory in temp.
  size_t InstallCommandLength() const {
    const size_t work_dir = temp_.path().size() + 1 + 23;  // "\KV_<16 digits>.tmp"
    return (1 + work_dir + 10 + 1) + 20 + (work_dir + 17) + 1;
  }

  std::vector<test_support::SetupRecord> Records() { return ReadSetupReport(report_); }

  // The text that the setup program received behind its install command line.
  std::wstring HandedOn(const test_support::SetupRecord& record) {
    const std::wstring marker = L"KOLVEX.PACKED.7Z\"";
    const size_t at = record.command_line.find(marker);
    return at == std::wstring::npos ? L"<no install command line>" : record.command_line.substr(at + marker.size());
  }

  const ClientStateGuard guard_;
  ScratchDirectory temp_;
  ScratchDirectory home_;
  ScratchDirectory reports_;
  std::wstring image_;
  std::wstring report_ = reports_.Child(L"report.txt");
};

TEST_F(HostileCommandLine, OddArgumentsAreHandedOnExactly) {
  const std::wstring tails[] = {
      L" \"--system-level --multi-install",                                  // unbalanced quotation mark
      L"\t--system-level\t\"a b\"\t",                                        // tabs as separators
      L" \"\" \"\"   \"\"",                                                  // empty arguments
      L" --SYSTEM-LEVEL --Multi-Install --CleanUp=no",                       // options in other letter cases
      L" --name=\u00DCn\u00EFc\u00F6d\u00E9 \u65E5\u672C\u8A9E \U0001F600",  // non-ASCII, a surrogate pair
      std::wstring(L" --lone=") + wchar_t(0xD800) + L"x" + wchar_t(0xDC00),  // unpaired surrogates
      L" a\\\\\"b\\\" c\\\\",                                                // backslashes before quotation marks
  };
  for (const std::wstring& tail : tails) {
    SCOPED_TRACE(test_support::Narrow(tail));
    const ChildRun run = Run(tail);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(0u, run.exit_code);
    const auto records = Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(tail, HandedOn(records[0]));
    EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  }
}

// The install command line may be as long as the platform takes; arguments
// that would make it longer start nothing: the run ends with 103 and leaves
// nothing behind.
TEST_F(HostileCommandLine, ArgumentsGoAlongExactlyUpToThePlatformsLimitAndNothingStartsBeyondIt) {
  const size_t room = PLATFORM_COMMAND_LINE_LIMIT - 1 - InstallCommandLength();
  const size_t program = image_.size() + 2;
  ASSERT_LT(program, InstallCommandLength()) << "no room to go one past the limit";
  for (size_t length : {size_t(5000), room - 1, room, room + 1}) {
    SCOPED_TRACE(length);
    const std::wstring tail = L" --x" + std::wstring(length - 4, L'y');
    ASSERT_LE(program + tail.size(), PLATFORM_COMMAND_LINE_LIMIT - 1);
    const ChildRun run = Run(tail);
    ASSERT_TRUE(run.started);
    const auto records = Records();
    if (length <= room) {
      EXPECT_EQ(0u, run.exit_code);
      ASSERT_EQ(1u, records.size());
      EXPECT_EQ(tail, HandedOn(records[0]));
      EXPECT_EQ(PLATFORM_COMMAND_LINE_LIMIT - 1 - (room - length), records[0].command_line.size());
    } else {
      EXPECT_EQ(103u, run.exit_code);
      EXPECT_TRUE(records.empty());
    }
    EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  }
}

// A command line as long as the platform takes: the image neither crashes
// nor starts anything with part of it; what it cannot hand on ends the run
// with 103, an early "--cleanup" ends it with 0.
TEST_F(HostileCommandLine, TheLongestCommandLineThePlatformTakesIsSafe) {
  const std::wstring program = L"\"" + image_ + L"\"";
  const size_t fill = PLATFORM_COMMAND_LINE_LIMIT - 1 - program.size();
  // An even number of quotation marks (empty quoted pieces of one argument),
  // then "--cleanup" as an argument of its own, then tabs to the limit.
  const size_t quotes = (fill / 2) & ~size_t(1);
  const struct {
    std::wstring tail;
    uint32_t exit_code;
  } cases[] = {
      {L" " + std::wstring(fill - 1, L'z'), 103},
      {L" " + std::wstring(quotes, L'"') + L" --cleanup " + std::wstring(fill - 12 - quotes, L'\t'), 0},
      {L" " + std::wstring(fill - 1, wchar_t(0xD83D)), 103},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(PLATFORM_COMMAND_LINE_LIMIT - 1, program.size() + c.tail.size());
    const ChildRun run = Run(c.tail);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(c.exit_code, run.exit_code);
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  }
}

TEST_F(HostileCommandLine, AnUnquotedProgramNameEndsAtTheFirstBlankOrTab) {
  // The copy sits in a path without blanks, so it can be started unquoted.
  const ChildRun run = Run(L"\t \t--system-level", false);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(0u, run.exit_code);
  const auto records = Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(L"\t \t--system-level", HandedOn(records[0]));
}

}  // namespace
