#include "setup/setup_invocation.h"

#include <windows.h>

namespace {

bool IsBlankOrTab(WideChar c) { return c == L' ' || c == L'\t'; }

// Where the program-name token of a raw command line ends, by the platform's
// splitting rule: a name that opens with a quotation mark ends behind the
// closing one; an unquoted name ends at the first blank or tab.
const WideChar* EndOfProgramToken(const WideChar* raw) {
  const WideChar* p = raw;
  if (*p == L'"') {
    ++p;
    while (*p != 0 && *p != L'"') ++p;
    return *p == L'"' ? p + 1 : p;
  }
  while (*p != 0 && !IsBlankOrTab(*p)) ++p;
  return p;
}

}  // namespace

void AppendArgumentsBehindProgram(const LaunchOptions& options, const WideChar* file_name, CommandBuffer& command) {
  const WideChar* raw = options.command_line;
  if (raw == nullptr) return;
  if (!EndsWithIgnoreCase(options.ProgramArgument(), file_name)) {
    // The program was named in a form we cannot find again (without its
    // extension, say): hand on the whole raw command line.
    if (command.Length() + 1 + BoundedLength(raw, CommandBuffer::CAPACITY) >= CommandBuffer::CAPACITY) return;
    command.Append(L" ");
    command.Append(raw);
    return;
  }
  if (options.argc <= 1) return;
  // Everything behind the program-name token, with its quoting and spacing.
  // Searching for the file name and the next blank instead would cut a name
  // that holds a blank, or that occurs earlier in the path, and hand on a
  // stray piece of the path with an unbalanced quotation mark.
  const WideChar* rest = EndOfProgramToken(raw);
  if (*rest == 0) return;
  if (IsBlankOrTab(*rest)) {
    command.Append(rest);
  } else if (command.Length() + 1 + BoundedLength(rest, CommandBuffer::CAPACITY) < CommandBuffer::CAPACITY) {
    // A closing quotation mark directly followed by an argument.
    command.Append(L" ");
    command.Append(rest);
  }
}

void AppendBootstrapperArguments(const LaunchOptions& options, CommandBuffer& command) {
  PathBuffer module_path;
  const DWORD n = GetModuleFileNameW(nullptr, module_path.text, PathBuffer::CAPACITY);
  if (n == 0 || n >= PathBuffer::CAPACITY) return;
  const WideChar* name = FileNamePart(module_path.text, n);
  if (name == nullptr) return;
  AppendArgumentsBehindProgram(options, name, command);
}

bool RunInstallCommand(const LaunchOptions& options, const WideChar* archive_path, const WideChar* setup_path,
                       uint32_t& exit_code) {
  CommandBuffer command;
  const bool built = command.Assign(L"\"") && command.Append(setup_path) && command.Append(L"\"") &&
                     command.Append(L" --install-archive") && command.Append(L"=\"") && command.Append(archive_path) &&
                     command.Append(L"\"");
  if (!built) return false;
  AppendBootstrapperArguments(options, command);
  return StartChildAndWait(nullptr, command.text, &exit_code);
}

bool StartChildAndWait(const WideChar* application, WideChar* command_line, uint32_t* exit_code) {
  STARTUPINFOW startup;
  FillBytes(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  FillBytes(&process, 0, sizeof process);
  if (!CreateProcessW(application, command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  bool result = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0;
  if (result && exit_code != nullptr) {
    DWORD code = 0;
    result = GetExitCodeProcess(process.hProcess, &code) != FALSE;
    if (result) *exit_code = code;
  }
  CloseHandle(process.hProcess);
  return result;
}
