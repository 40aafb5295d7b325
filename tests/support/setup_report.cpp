#include "support/setup_report.h"

#include "support/test_support.h"

namespace test_support {

std::vector<SetupRecord> ReadSetupReport(const std::wstring& path) {
  std::vector<SetupRecord> records;
  std::string bytes;
  if (!ReadFileBytes(path, &bytes)) return records;
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  size_t at = 0;
  SetupRecord current;
  while (at < text.size()) {
    size_t end = text.find(L'\n', at);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find(L'\t');
    const std::wstring key = line.substr(0, tab);
    const std::wstring value = tab == std::wstring::npos ? std::wstring() : line.substr(tab + 1);
    if (key == L"begin") {
      current = SetupRecord();
    } else if (key == L"command_line") {
      current.command_line = value;
    } else if (key == L"cwd") {
      current.cwd = value;
    } else if (key == L"pointer_bits") {
      current.pointer_bits = std::stoi(value);
    } else if (key == L"archive") {
      current.archive_bytes = std::stoll(value);
    } else if (key == L"file") {
      const size_t second = value.find(L'\t');
      current.files.emplace_back(value.substr(0, second), std::stoull(value.substr(second + 1)));
    } else if (key == L"end") {
      records.push_back(current);
    }
  }
  return records;
}

}  // namespace test_support
