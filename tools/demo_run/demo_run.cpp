// Demo starter: runs bootstrapper.exe from this program's own directory with
// the arguments that this program received, exactly as written on its command
// line, waits for it, and prints one line to standard output:
//   "bootstrapper exit code: N (0xXXXXXXXX)" after the run, with its exit code;
//   "bootstrapper not run: error N" when it could not be started or
//   waited for (then this program exits with 1).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The command line behind the program-name token, as written, with the blank
// that leads it: the platform reads the program name up to the closing
// quotation mark, or else up to the first blank.
const wchar_t* ArgumentTail(const wchar_t* command_line) {
  const wchar_t* p = command_line;
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  return p;
}

int NotStarted(DWORD error) {
  std::printf("bootstrapper not run: error %lu\n", error);
  return 1;
}

}  // namespace

int wmain() {
  wchar_t own_path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, own_path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return NotStarted(GetLastError());
  std::wstring image(own_path, length);
  image.erase(image.find_last_of(L'\\') + 1);
  image += L"bootstrapper.exe";

  std::wstring command_line = L"\"" + image + L"\"" + ArgumentTail(GetCommandLineW());
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(image.c_str(), &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return NotStarted(GetLastError());
  }
  CloseHandle(process.hThread);
  DWORD exit_code = 0;
  const bool waited = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                      GetExitCodeProcess(process.hProcess, &exit_code);
  const DWORD error = GetLastError();
  CloseHandle(process.hProcess);
  if (!waited) return NotStarted(error);
  std::printf("bootstrapper exit code: %lu (0x%08lX)\n", exit_code, exit_code);
  return 0;
}
