#include "options/launch_options.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options/product_ids.h"
#include "support/call_recorder.h"
#include "support/test_support.h"
#include "system/system_library.h"

namespace {

using test_support::CallRecorder;
using test_support::LoadsFromSystemDirectory;
using test_support::RecordedCall;

struct Expected {
  const WideChar* product_id = PRODUCT_ID_PRIMARY;
  LaunchOperation operation = INSTALL;
  bool frame_product = false;
  bool launcher_product = false;
  bool multi_install = false;
  bool system_level = false;
};

void ExpectRecord(const LaunchOptions& options, const Expected& expected, const std::wstring& line) {
  SCOPED_TRACE(std::string(line.begin(), line.end()));
  EXPECT_EQ(expected.product_id, options.product_id);
  EXPECT_EQ(expected.operation, options.operation);
  EXPECT_EQ(expected.frame_product, options.frame_product);
  EXPECT_EQ(expected.launcher_product, options.launcher_product);
  EXPECT_EQ(expected.multi_install, options.multi_install);
  EXPECT_EQ(expected.system_level, options.system_level);
}

TEST(LaunchOptions, NewRecordHoldsTheDefaults) {
  LaunchOptions options;
  EXPECT_EQ(nullptr, options.argv);
  EXPECT_EQ(nullptr, options.command_line);
  EXPECT_EQ(0, options.argc);
  EXPECT_EQ(nullptr, options.ProgramArgument());
  ExpectRecord(options, Expected(), L"");
}

TEST(LaunchOptions, ProgramNameOnly) {
  const std::wstring line = L"\"C:\\Downloads\\installer.exe\"";
  LaunchOptions options;
  ASSERT_TRUE(options.Parse(line.c_str()));
  EXPECT_EQ(1, options.argc);
  EXPECT_EQ(line.c_str(), options.command_line);
  EXPECT_STREQ(L"C:\\Downloads\\installer.exe", options.ProgramArgument());
  ExpectRecord(options, Expected(), line);
}

TEST(LaunchOptions, OptionsAreWholeNamesWithoutRegardToCase) {
  struct Case {
    std::wstring arguments;
    Expected expected;
  };
  Expected cleanup;
  cleanup.operation = CLEANUP;
  Expected system_level;
  system_level.system_level = true;
  Expected sxs_frame;
  sxs_frame.product_id = PRODUCT_ID_SXS;
  sxs_frame.frame_product = true;
  Expected launcher;
  launcher.launcher_product = true;
  Expected multi;
  multi.multi_install = true;
  Expected everything;
  everything.product_id = PRODUCT_ID_SXS;
  everything.operation = CLEANUP;
  everything.frame_product = everything.launcher_product = everything.multi_install = everything.system_level = true;

  const Case cases[] = {
      {L"--cleanup", cleanup},
      {L"--CLEANUP", cleanup},
      {L"--Cleanup", cleanup},
      {L"--cleanup=1", Expected()},
      {L"cleanup", Expected()},
      {L"-cleanup", Expected()},
      {L"\"--system-level\"", system_level},
      {L"--system-level=1 --system-levels system-level", Expected()},
      {L"--kolvex-sxs --kolvex-frame", sxs_frame},
      {L"--KOLVEX-FRAME --Kolvex-Sxs", sxs_frame},
      {L"--ruvelo-host", launcher},
      {L"--ruvelo-launcher", launcher},
      {L"--ruvelo-host --ruvelo-launcher", launcher},
      {L"--kolvex", Expected()},
      {L"--multi-install --multi-install", multi},
      {L"x --do-something --system-level", system_level},
      {L"--cleanup --ruvelo-host --system-level --multi-install --kolvex-frame --kolvex-sxs --kolvex", everything},
  };
  for (const Case& c : cases) {
    const std::wstring line = L"installer.exe " + c.arguments;
    LaunchOptions options;
    ASSERT_TRUE(options.Parse(line.c_str()));
    ExpectRecord(options, c.expected, line);
  }
}

TEST(LaunchOptions, ProgramNameIsNeverTakenAsAnOption) {
  LaunchOptions options;
  ASSERT_TRUE(options.Parse(L"--cleanup --system-level"));
  EXPECT_EQ(2, options.argc);
  EXPECT_STREQ(L"--cleanup", options.ProgramArgument());
  Expected expected;
  expected.system_level = true;
  ExpectRecord(options, expected, L"--cleanup --system-level");
}

TEST(LaunchOptions, ResetReleasesAndRestores) {
  LaunchOptions options;
  ASSERT_TRUE(options.Parse(L"a.exe --cleanup --kolvex-sxs --system-level"));
  ASSERT_NE(nullptr, options.argv);
  options.Reset();
  EXPECT_EQ(nullptr, options.argv);
  EXPECT_EQ(nullptr, options.command_line);
  EXPECT_EQ(0, options.argc);
  EXPECT_EQ(nullptr, options.ProgramArgument());
  ExpectRecord(options, Expected(), L"after reset");
  // A second parse on a parsed record starts from the defaults.
  ASSERT_TRUE(options.Parse(L"a.exe --multi-install"));
  ASSERT_TRUE(options.Parse(L"b.exe"));
  EXPECT_STREQ(L"b.exe", options.ProgramArgument());
  ExpectRecord(options, Expected(), L"second parse");
}

// The split array is freed by Reset, by the next Parse and by the record's
// end. A command line of 600,000 characters gives an array of over a
// megabyte, which the heap keeps in a mapping of its own: once freed it is
// no block of the heap, and nothing else allocated meanwhile takes its place.
TEST(LaunchOptions, TheSplitArrayIsFreedByResetParseAndTheRecordsEnd) {
  const std::wstring line = L"a.exe " + std::wstring(600000, L'x') + L" --system-level";
  const HANDLE heap = GetProcessHeap();
  const void* array = nullptr;
  {
    LaunchOptions options;
    ASSERT_TRUE(options.Parse(line.c_str()));
    array = options.argv;
    ASSERT_TRUE(HeapValidate(heap, 0, array)) << "the array is a block of the process heap";
    options.Reset();
    EXPECT_FALSE(HeapValidate(heap, 0, array)) << "after Reset";

    ASSERT_TRUE(options.Parse(line.c_str()));
    array = options.argv;
    ASSERT_TRUE(HeapValidate(heap, 0, array));
    ASSERT_TRUE(options.Parse(L"b.exe"));
    EXPECT_FALSE(HeapValidate(heap, 0, array)) << "after the next Parse";

    ASSERT_TRUE(options.Parse(line.c_str()));
    array = options.argv;
    ASSERT_TRUE(HeapValidate(heap, 0, array));
  }
  EXPECT_FALSE(HeapValidate(heap, 0, array)) << "after the record's end";
}

// Every library that the split loads comes from the system directory by its
// full path, its own imports looked for there first (see
// LoadsFromSystemDirectory); Wine's loader, which prefers its builtin
// libraries, shows no difference.
TEST(LaunchOptions, TheSplittersLibraryComesFromTheSystemDirectory) {
  CallRecorder recorder({"LoadLibraryExW"});
  ASSERT_TRUE(recorder.active());
  LaunchOptions options;
  ASSERT_TRUE(options.Parse(L"a.exe --system-level"));
  const std::vector<RecordedCall> loads = recorder.CallsOf("LoadLibraryExW");
  ASSERT_FALSE(loads.empty());
  for (const RecordedCall& load : loads) {
    EXPECT_TRUE(LoadsFromSystemDirectory(load)) << test_support::Narrow(load.text) << " flags " << load.flags;
    EXPECT_EQ(SystemLibraryLoadFlags(SearchFlagsAvailable()), load.flags);
  }
  EXPECT_TRUE(loads.back().succeeded);
}

TEST(LaunchOptions, IsCleanupOnlyForTheCleanupOptionAlone) {
  LaunchOptions options;
  ASSERT_TRUE(options.Parse(L"a.exe --system-level"));
  EXPECT_FALSE(options.IsCleanupOnly());
  ASSERT_TRUE(options.Parse(L"a.exe x --CleanUp y"));
  EXPECT_TRUE(options.IsCleanupOnly());
}

TEST(LaunchOptions, ParseProcessCommandLineSplitsOurOwnCommandLine) {
  LaunchOptions options;
  ASSERT_TRUE(options.ParseProcessCommandLine());
  EXPECT_EQ(GetCommandLineW(), options.command_line);
  EXPECT_GE(options.argc, 1);
  EXPECT_NE(nullptr, options.ProgramArgument());
}

}  // namespace
