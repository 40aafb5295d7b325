// Sixteen install runs of one image, started together with one shared
// temporary directory. Each run's leftover removal sweeps that directory while
// the others create, fill and use their work directories in it: no run may
// lose its payload to another's sweep.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/setup_report.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ClientStateGuard;
using test_support::ListDirectory;
using test_support::ReadSetupReport;
using test_support::ScratchDirectory;
using test_support::SuspendedChild;

const int RUNS = 16;
const unsigned long long ARCHIVE_SIZE = 42000;

struct Round {
  int started = 0;
  int succeeded = 0;  // the setup program found its archive whole when it started
  std::map<DWORD, int> exit_codes;
  std::set<std::wstring> work_dirs;
  std::vector<std::wstring> left;  // what the temporary directory holds afterwards
};

// The work directory and whether the archive was whole, from one report.
bool ArchiveWasWhole(const test_support::SetupRecord& record, std::wstring* work_dir) {
  const std::wstring& line = record.command_line;
  const std::wstring option = L"--install-archive=\"";
  const size_t start = line.find(option);
  if (start == std::wstring::npos) return false;
  const std::wstring archive =
      line.substr(start + option.size(), line.find(L'"', start + option.size()) - start - option.size());
  *work_dir = archive.substr(0, archive.find_last_of(L'\\'));
  bool listed = false;
  for (const auto& file : record.files) listed |= file.first == L"KOLVEX.PACKED.7Z" && file.second == ARCHIVE_SIZE;
  return listed && record.archive_bytes == static_cast<long long>(ARCHIVE_SIZE);
}

// All processes are created suspended and then resumed one after another, so
// that their starts fall together as far as the platform allows.
Round RunTogether(const std::wstring& image, const std::wstring& temp, const ScratchDirectory& reports,
                  bool hold_archive) {
  std::vector<SuspendedChild> children;
  for (int i = 0; i < RUNS; ++i) {
    std::map<std::wstring, std::wstring> environment = {
        {L"KOLVEX_DEMO_REPORT", reports.Child(L"report" + std::to_wstring(i) + L".txt")},
        {L"KOLVEX_DEMO_SLEEP_MS", L"200"},
        {L"KOLVEX_DEMO_HOLD_ARCHIVE", hold_archive ? L"1" : L""}};
    children.push_back(test_support::StartImageSuspended(image, L"", temp, environment));
  }
  for (const auto& child : children)
    if (child.thread != nullptr) ResumeThread(child.thread);
  Round round;
  for (int i = 0; i < RUNS; ++i) {
    const SuspendedChild& child = children[i];
    if (child.process == nullptr) continue;
    ++round.started;
    WaitForSingleObject(child.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.process, &code);
    ++round.exit_codes[code];
    CloseHandle(child.thread);
    CloseHandle(child.process);
    for (const auto& record : ReadSetupReport(reports.Child(L"report" + std::to_wstring(i) + L".txt"))) {
      std::wstring work_dir;
      if (ArchiveWasWhole(record, &work_dir)) ++round.succeeded;
      if (!work_dir.empty()) round.work_dirs.insert(work_dir);
    }
  }
  round.left = ListDirectory(temp);
  std::string codes;
  for (const auto& item : round.exit_codes)
    codes += " " + std::to_string(item.first) + "x" + std::to_string(item.second);
  std::printf("%s archive: %d of %d succeeded, %zu distinct work directories, exit codes%s, %zu entries left\n",
              hold_archive ? "held" : "closed", round.succeeded, round.started, round.work_dirs.size(), codes.c_str(),
              round.left.size());
  return round;
}

class ConcurrentRuns : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentRuns, SixteenRunsInOneTemporaryDirectoryAllGetTheirWholePayload) {
  const ClientStateGuard guard;
  ScratchDirectory temp;
  ScratchDirectory home;
  ScratchDirectory reports;
  const std::wstring image = home.Child(L"installer.exe");
  ASSERT_TRUE(CopyFileW(BuiltProgram(L"install_cabinet.exe").c_str(), image.c_str(), FALSE));
  const Round round = RunTogether(image, temp.path(), reports, GetParam());
  ASSERT_EQ(RUNS, round.started);
  EXPECT_EQ(RUNS, round.succeeded);
  EXPECT_EQ(static_cast<size_t>(RUNS), round.work_dirs.size());
  EXPECT_EQ((std::map<DWORD, int>{{0u, RUNS}}), round.exit_codes);
  // Runs started within the same millisecond try the same ten names; those
  // that find all ten taken make theirs beside the image instead.
  for (const auto& dir : round.work_dirs) {
    const std::wstring parent = dir.substr(0, dir.find_last_of(L'\\'));
    EXPECT_TRUE(parent == temp.path() || parent == home.path()) << test_support::Narrow(dir);
  }
  EXPECT_EQ(std::vector<std::wstring>{L"installer.exe"}, ListDirectory(home.path()));
  // Every run discarded its own files and directory.
  EXPECT_TRUE(round.left.empty()) << test_support::Narrow(round.left.empty() ? L"" : round.left[0]);
}

INSTANTIATE_TEST_SUITE_P(SetupProgramArchive, ConcurrentRuns, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "HeldOpen" : "ClosedAtOnce");
                         });

}  // namespace
