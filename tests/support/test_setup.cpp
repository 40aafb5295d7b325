// The setup program of the tests. Each run appends one record to the file
// that TEST_SETUP_REPORT names (UTF-16LE):
//   begin
//   command_line<TAB>the command line exactly as received
//   cwd<TAB>the working directory
//   file<TAB>name<TAB>size          for each file in its own directory
//   end
// It exits with TEST_SETUP_EXIT_CODE (default 0). Given --new-setup-exe="PATH"
// (the patch command line), it writes a copy of itself to PATH, unless
// TEST_SETUP_PATCH_FAILS is set; then it writes nothing and exits with 1.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring Environment(const wchar_t* name) {
  static wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return (n > 0 && n < 32768) ? std::wstring(buffer, n) : std::wstring();
}

std::wstring QuotedValue(const std::wstring& command_line, const std::wstring& option) {
  const std::wstring opening = option + L"=\"";
  size_t start = command_line.find(opening);
  if (start == std::wstring::npos) return std::wstring();
  start += opening.size();
  size_t end = command_line.find(L'"', start);
  return end == std::wstring::npos ? std::wstring() : command_line.substr(start, end - start);
}

std::wstring OwnPath() {
  wchar_t buffer[32768];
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
    lines += L"file\t" + std::wstring(data.cFileName) + L"\t" + std::to_wstring(size) + L"\n";
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return lines;
}

}  // namespace

int main() {
  const std::wstring command_line = GetCommandLineW();
  const std::wstring report = Environment(L"TEST_SETUP_REPORT");
  if (!report.empty()) {
    wchar_t cwd[MAX_PATH] = L"";
    GetCurrentDirectoryW(MAX_PATH, cwd);
    AppendReport(
        report, L"begin\ncommand_line\t" + command_line + L"\ncwd\t" + cwd + L"\n" + DescribeOwnDirectory() + L"end\n");
  }
  const std::wstring new_setup = QuotedValue(command_line, L"--new-setup-exe");
  if (!new_setup.empty()) {
    if (!Environment(L"TEST_SETUP_PATCH_FAILS").empty()) return 1;
    if (!CopyFileW(OwnPath().c_str(), new_setup.c_str(), FALSE)) return 2;
  }
  const std::wstring exit_code = Environment(L"TEST_SETUP_EXIT_CODE");
  return exit_code.empty() ? 0 : static_cast<int>(std::wcstoul(exit_code.c_str(), nullptr, 0));
}
