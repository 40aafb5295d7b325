// The setup program of the measured runs: ends at once with 0. It stays apart
// from the demo setup program (tools/demo_setup) because it has no C runtime
// and does nothing before it ends, so that the timing is the bootstrapper's.
// The checks before the timing set BENCH_SETUP_REPORT to a file name; the
// program then writes the demo setup program's record there, with its command
// line and exit code only (UTF-16LE, "begin", "command line: ...",
// "exit code: N", "end"), copies the archive that --install-archive="..."
// names to that name with ".archive" appended, and ends with the code in
// BENCH_SETUP_EXIT_CODE (decimal), so that the script can see what reached the
// setup program and what came back from the run.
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

// The code in BENCH_SETUP_EXIT_CODE, 0 without one, 206 for one that is not
// decimal; its digits in text.
UINT ExitCode(WCHAR* text, DWORD capacity) {
  const DWORD length = GetEnvironmentVariableW(L"BENCH_SETUP_EXIT_CODE", text, capacity);
  if (length == 0 || length >= capacity) {
    text[0] = L'0';
    text[1] = 0;
    return 0;
  }
  UINT code = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return 206;
    code = code * 10 + static_cast<UINT>(text[i] - L'0');
  }
  return code;
}

bool WriteText(HANDLE file, const WCHAR* text) {
  DWORD written = 0;
  const DWORD bytes = TextLength(text) * static_cast<DWORD>(sizeof(WCHAR));
  return WriteFile(file, text, bytes, &written, nullptr) && written == bytes;
}

UINT ReportRun() {
  const WCHAR* command_line = GetCommandLineW();
  WCHAR code_text[16];
  const UINT code = ExitCode(code_text, 16);
  if (code == 206) return 206;
  HANDLE file = CreateFileW(report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 201;
  const bool wrote = WriteText(file, L"begin\ncommand line: ") && WriteText(file, command_line) &&
                     WriteText(file, L"\nexit code: ") && WriteText(file, code_text) && WriteText(file, L"\nend\n");
  CloseHandle(file);
  if (!wrote) return 202;

  if (!FindArchivePath(command_line, archive)) return 203;
  const WCHAR suffix[] = L".archive";
  DWORD length = TextLength(report);
  if (length + TextLength(suffix) >= PATH_CAPACITY) return 204;
  for (DWORD i = 0; i < length; ++i) copy[i] = report[i];
  for (DWORD i = 0; suffix[i] != 0; ++i) copy[length++] = suffix[i];
  copy[length] = 0;
  if (!CopyFileW(archive, copy, FALSE)) return 205;
  return code;
}

}  // namespace

extern "C" void __stdcall SetupEntry() {
  const DWORD length = GetEnvironmentVariableW(L"BENCH_SETUP_REPORT", report, PATH_CAPACITY);
  if (length == 0) ExitProcess(0);
  ExitProcess(length < PATH_CAPACITY ? ReportRun() : 200);
}
