// The demo setup program: the setup program of the built-in demo payload and
// of the tests' images. It installs nothing. Each run appends one record to
// the file that KOLVEX_DEMO_REPORT names, one fact a line, read by
// scripts/demo.sh and by tests/support/setup_report.cpp. UTF-16LE, which
// keeps any command line exactly, unpaired surrogates included:
//   begin
//   command line: the command line exactly as received
//   working directory: the working directory
//   pointer bits: 32 or 64, as the program was built (x86 or x64)
//   archive: PATH                      given --install-archive="PATH",
//   archive bytes read: N              and what it could read of it
//   file: name<TAB>size                for each file in its own directory
//   exit code: the code it means to end with
//   end
// It exits with KOLVEX_DEMO_EXIT_CODE (default 0). Given --new-setup-exe="PATH"
// (the patch command line), it writes a copy of itself to PATH, unless
// KOLVEX_DEMO_PATCH_FAILS is set; then it writes nothing and exits with 1 (2
// when the copy fails). Given --install-archive="PATH", it opens the archive
// for reading (sharing reads only, as real setup programs do) before it
// reports and reads it whole (-1 bytes when it could not open it).
// Further behaviours, each set by its environment variable:
//   KOLVEX_DEMO_HOLD_ARCHIVE   keep the archive open until the end
//   KOLVEX_DEMO_SLEEP_MS       sleep that long before ending
//   KOLVEX_DEMO_CRASH          end by an access violation
//   KOLVEX_DEMO_LEAK_ARCHIVE   end with the archive still open (the system
//                              closes it)
//   KOLVEX_DEMO_TAKE_PATCH     given --update-setup-exe="PATH", open the patch
//                              sharing nothing and deleting it on close, as
//                              an installed setup program may; exit 3 when it
//                              cannot be opened so
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring Environment(const wchar_t* name) {
  static wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return (n > 0 && n < 32768) ? std::wstring(buffer, n) : std::wstring();
}

// The text between the quotation marks of option="...".
std::wstring QuotedValue(const std::wstring& command_line, const std::wstring& option) {
  const std::wstring opening = option + L"=\"";
  size_t start = command_line.find(opening);
  if (start == std::wstring::npos) return std::wstring();
  start += opening.size();
  size_t end = command_line.find(L'"', start);
  return end == std::wstring::npos ? std::wstring() : command_line.substr(start, end - start);
}

std::wstring OwnPath() {
  static wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  return std::wstring(buffer, n);
}

void AppendReport(const std::wstring& report, const std::wstring& text) {
  HANDLE file = CreateFileW(report.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
}

std::wstring DescribeOwnDirectory() {
  std::wstring own = OwnPath();
  std::wstring directory = own.substr(0, own.find_last_of(L'\\'));
  std::wstring lines;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return lines;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    lines += L"file: " + std::wstring(data.cFileName) + L"\t" + std::to_wstring(size) + L"\n";
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return lines;
}

// The bytes that can be read through archive, or -1 for no handle.
long long ReadWhole(HANDLE archive) {
  if (archive == INVALID_HANDLE_VALUE) return -1;
  static char buffer[65536];
  long long total = 0;
  DWORD n = 0;
  while (ReadFile(archive, buffer, sizeof buffer, &n, nullptr) && n > 0) total += n;
  return total;
}

}  // namespace

int main() {
  const std::wstring command_line = GetCommandLineW();
  const std::wstring report = Environment(L"KOLVEX_DEMO_REPORT");
  const std::wstring archive_path = QuotedValue(command_line, L"--install-archive");
  const std::wstring new_setup = QuotedValue(command_line, L"--new-setup-exe");
  const std::wstring patch = QuotedValue(command_line, L"--update-setup-exe");
  if (!patch.empty() && !Environment(L"KOLVEX_DEMO_TAKE_PATCH").empty()) {
    HANDLE taken = CreateFileW(patch.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (taken == INVALID_HANDLE_VALUE) return 3;
    CloseHandle(taken);
  }
  const bool patch_fails = !new_setup.empty() && !Environment(L"KOLVEX_DEMO_PATCH_FAILS").empty();
  const std::wstring exit_text = Environment(L"KOLVEX_DEMO_EXIT_CODE");
  const int exit_code = patch_fails         ? 1
                        : exit_text.empty() ? 0
                                            : static_cast<int>(std::wcstoul(exit_text.c_str(), nullptr, 0));
  HANDLE archive = INVALID_HANDLE_VALUE;
  std::wstring archive_line;
  if (!archive_path.empty()) {
    archive = CreateFileW(archive_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    archive_line =
        L"archive: " + archive_path + L"\narchive bytes read: " + std::to_wstring(ReadWhole(archive)) + L"\n";
  }
  if (!report.empty()) {
    wchar_t cwd[MAX_PATH] = L"";
    GetCurrentDirectoryW(MAX_PATH, cwd);
    AppendReport(report, L"begin\ncommand line: " + command_line + L"\nworking directory: " + cwd +
                             L"\npointer bits: " + std::to_wstring(sizeof(void*) * 8) + L"\n" + archive_line +
                             DescribeOwnDirectory() + L"exit code: " +
                             std::to_wstring(static_cast<unsigned long>(exit_code)) + L"\nend\n");
  }
  if (archive != INVALID_HANDLE_VALUE && Environment(L"KOLVEX_DEMO_HOLD_ARCHIVE").empty() &&
      Environment(L"KOLVEX_DEMO_LEAK_ARCHIVE").empty()) {
    CloseHandle(archive);
    archive = INVALID_HANDLE_VALUE;
  }
  const std::wstring sleep_ms = Environment(L"KOLVEX_DEMO_SLEEP_MS");
  if (!sleep_ms.empty()) Sleep(static_cast<DWORD>(std::wcstoul(sleep_ms.c_str(), nullptr, 0)));
  if (!Environment(L"KOLVEX_DEMO_CRASH").empty()) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  // A leaked archive handle is closed only by the end of the process.
  if (archive != INVALID_HANDLE_VALUE && Environment(L"KOLVEX_DEMO_LEAK_ARCHIVE").empty()) CloseHandle(archive);
  if (!new_setup.empty() && !patch_fails && !CopyFileW(OwnPath().c_str(), new_setup.c_str(), FALSE)) return 2;
  return exit_code;
}
