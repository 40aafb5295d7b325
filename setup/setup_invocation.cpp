#include "setup/setup_invocation.h"

#include <windows.h>

#include "setup/argument_tail.h"

bool AppendArgumentsBehindProgram(const LaunchOptions& options, const WideChar* file_name, CommandBuffer& command) {
  return AppendArgumentTail(options.ProgramArgument(), options.argc, options.command_line, file_name, command);
}

bool AppendBootstrapperArguments(const LaunchOptions& options, CommandBuffer& command) {
  PathBuffer module_path;
  const DWORD n = GetModuleFileNameW(nullptr, module_path.text, PathBuffer::CAPACITY);
  // Without the file name there is nothing to tell where the arguments
  // begin; that matters only when there are any.
  if (n == 0 || n >= PathBuffer::CAPACITY) return options.argc <= 1;
  const WideChar* name = FileNamePart(module_path.text, n);
  if (name == nullptr) return options.argc <= 1;
  return AppendArgumentsBehindProgram(options, name, command);
}

bool RunInstallCommand(const LaunchOptions& options, const WideChar* archive_path, const WideChar* setup_path,
                       uint32_t& exit_code, HANDLE* setup_hold) {
  CommandBuffer command;
  const bool built = command.Assign(L"\"") && command.Append(setup_path) && command.Append(L"\"") &&
                     command.Append(L" --install-archive") && command.Append(L"=\"") && command.Append(archive_path) &&
                     command.Append(L"\"");
  if (!built || !AppendBootstrapperArguments(options, command)) return false;
  return StartChildAndWait(nullptr, command.text, &exit_code, setup_hold);
}

bool StartChildAndWait(const WideChar* application, WideChar* command_line, uint32_t* exit_code, HANDLE* held_file) {
  STARTUPINFOW startup;
  FillBytes(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  FillBytes(&process, 0, sizeof process);
  const BOOL started = CreateProcessW(application, command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &process);
  // The program's own file was held until the system had opened it.
  if (held_file != nullptr && *held_file != nullptr) {
    CloseHandle(*held_file);
    *held_file = nullptr;
  }
  if (!started) return false;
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
