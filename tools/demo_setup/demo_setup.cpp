// Demo setup program: writes what it received to the file that the
// environment variable KOLVEX_DEMO_REPORT names (UTF-8, one fact a line, the
// exit code it is about to return last) and exits with 0, or with the number
// in KOLVEX_DEMO_EXIT_CODE when that is set.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
  return out;
}

std::wstring Environment(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return (n > 0 && n < 32768) ? std::wstring(buffer, n) : std::wstring();
}

// The value of --install-archive="...": the text between the quotation marks.
std::wstring ArchivePath(const std::wstring& command_line) {
  const std::wstring option = L"--install-archive=\"";
  size_t start = command_line.find(option);
  if (start == std::wstring::npos) return std::wstring();
  start += option.size();
  size_t end = command_line.find(L'"', start);
  return command_line.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

int wmain() {
  const std::wstring command_line = GetCommandLineW();
  const std::wstring exit_text = Environment(L"KOLVEX_DEMO_EXIT_CODE");
  const DWORD exit_code = exit_text.empty() ? 0 : static_cast<DWORD>(std::wcstoul(exit_text.c_str(), nullptr, 10));
  const std::wstring report = Environment(L"KOLVEX_DEMO_REPORT");
  if (!report.empty()) {
    FILE* file = _wfopen(report.c_str(), L"wb");
    if (file != nullptr) {
      wchar_t directory[MAX_PATH] = L"";
      GetCurrentDirectoryW(MAX_PATH, directory);
      const std::wstring archive = ArchivePath(command_line);
      std::fprintf(file, "command line: %s\n", Utf8(command_line).c_str());
      std::fprintf(file, "archive: %s\n", Utf8(archive).c_str());
      std::fprintf(file, "archive size: %lld bytes\n", FileSize(archive));
      std::fprintf(file, "working directory: %s\n", Utf8(directory).c_str());
      std::fprintf(file, "exit code: %lu\n", exit_code);
      std::fclose(file);
    }
  }
  return static_cast<int>(exit_code);
}
