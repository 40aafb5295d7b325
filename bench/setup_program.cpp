// The setup program of the measured runs: ends at once with 0. The checks
// before the timing set BENCH_SETUP_REPORT to a file name; the program then
// writes its command line there (UTF-16), copies the archive that
// --install-archive="..." names to that name with ".archive" appended, and
// ends with the code in BENCH_SETUP_EXIT_CODE (decimal), so that the script
// can see what reached the setup program and what came back from the run.
#include <windows.h>

namespace {

const DWORD PATH_CAPACITY = 1024;
const WCHAR ARCHIVE_OPTION[] = L"--install-archive=\"";
// Outside the stack, which this program without a runtime does not probe.
WCHAR report[PATH_CAPACITY];
WCHAR archive[PATH_CAPACITY];
WCHAR copy[PATH_CAPACITY];

DWORD TextLength(const WCHAR* text) {
  DWORD length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// The archive path of the command line, or false when there is none or it
// does not fit.
bool FindArchivePath(const WCHAR* command_line, WCHAR* path) {
  const DWORD option_length = TextLength(ARCHIVE_OPTION);
  for (const WCHAR* at = command_line; *at != 0; ++at) {
    DWORD matched = 0;
    while (matched < option_length && at[matched] == ARCHIVE_OPTION[matched]) ++matched;
    if (matched != option_length) continue;
    const WCHAR* source = at + option_length;
    DWORD length = 0;
    while (source[length] != 0 && source[length] != L'"') {
      if (length + 1 == PATH_CAPACITY) return false;
      path[length] = source[length];
      ++length;
    }
    path[length] = 0;
    return source[length] == L'"';
  }
  return false;
}

UINT ReportRun() {
  const WCHAR* command_line = GetCommandLineW();
  HANDLE file = CreateFileW(report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 201;
  DWORD written = 0;
  const DWORD bytes = TextLength(command_line) * static_cast<DWORD>(sizeof(WCHAR));
  const BOOL wrote = WriteFile(file, command_line, bytes, &written, nullptr);
  CloseHandle(file);
  if (!wrote || written != bytes) return 202;

  if (!FindArchivePath(command_line, archive)) return 203;
  const WCHAR suffix[] = L".archive";
  DWORD length = TextLength(report);
  if (length + TextLength(suffix) >= PATH_CAPACITY) return 204;
  for (DWORD i = 0; i < length; ++i) copy[i] = report[i];
  for (DWORD i = 0; suffix[i] != 0; ++i) copy[length++] = suffix[i];
  copy[length] = 0;
  if (!CopyFileW(archive, copy, FALSE)) return 205;

  WCHAR code_text[16];
  const DWORD code_length = GetEnvironmentVariableW(L"BENCH_SETUP_EXIT_CODE", code_text, 16);
  if (code_length == 0 || code_length >= 16) return 0;
  UINT code = 0;
  for (DWORD i = 0; i < code_length; ++i) {
    if (code_text[i] < L'0' || code_text[i] > L'9') return 206;
    code = code * 10 + static_cast<UINT>(code_text[i] - L'0');
  }
  return code;
}

}  // namespace

extern "C" void __stdcall SetupEntry() {
  const DWORD length = GetEnvironmentVariableW(L"BENCH_SETUP_REPORT", report, PATH_CAPACITY);
  if (length == 0) ExitProcess(0);
  ExitProcess(length < PATH_CAPACITY ? ReportRun() : 200);
}
