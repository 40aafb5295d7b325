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
    // "key: value"; no key holds ": ".
    const size_t colon = line.find(L": ");
    const std::wstring key = line.substr(0, colon);
    const std::wstring value = colon == std::wstring::npos ? std::wstring() : line.substr(colon + 2);
    if (key == L"begin") {
      current = SetupRecord();
    } else if (key == L"command line") {
      current.command_line = value;
    } else if (key == L"working directory") {
      current.cwd = value;
    } else if (key == L"pointer bits") {
      current.pointer_bits = std::stoi(value);
    } else if (key == L"archive bytes read") {
      current.archive_bytes = std::stoll(value);
    } else if (key == L"file") {
      const size_t tab = value.find(L'\t');
      current.files.emplace_back(value.substr(0, tab), std::stoull(value.substr(tab + 1)));
    } else if (key == L"exit code") {
      current.exit_code = std::stoul(value);
    } else if (key == L"end") {
      records.push_back(current);
    }
  }
  return records;
}

std::wstring QuotedValue(const std::wstring& command_line, const std::wstring& option) {
  const std::wstring opening = option + L"=\"";
  size_t start = command_line.find(opening);
  if (start == std::wstring::npos) return std::wstring();
  start += opening.size();
  return command_line.substr(start, command_line.find(L'"', start) - start);
}

std::wstring Parent(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

}  // namespace test_support
