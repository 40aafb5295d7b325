#include "setup/setup_invocation.h"

#include <windows.h>

#include "files/final_path.h"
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
  return StartChildAndWait(command.text, &exit_code, setup_hold);
}

namespace {

// What a process that never ran an instruction of its own ends with: its
// image was not the file held.
const UINT NOT_THE_HELD_IMAGE = ERROR_ACCESS_DENIED;

bool IdentityOf(HANDLE file, BY_HANDLE_FILE_INFORMATION& information) {
  return GetFileInformationByHandle(file, &information) != FALSE;
}

}  // namespace

bool IsImageOfHeldFile(HANDLE process, HANDLE held) {
  PathBuffer image;
  DWORD image_length = PathBuffer::CAPACITY;
  if (!QueryFullProcessImageNameW(process, 0, image.text, &image_length)) return false;
  // The run builds its paths on the long form of its place, so the name
  // recorded is in long form too.
  PathBuffer final_path;
  if (!FinalPathOf(held, final_path) || !IsSamePlace(final_path.text, image.text)) return false;
  // Where the system records the name the program was started by rather
  // than the one it resolved to, the name is the same after a retarget: what
  // that name opens now must be the file held too.
  HANDLE named =
      CreateFileW(image.text, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION mapped;
  BY_HANDLE_FILE_INFORMATION ours;
  const bool same = IdentityOf(named, mapped) && IdentityOf(held, ours) &&
                    mapped.dwVolumeSerialNumber == ours.dwVolumeSerialNumber &&
                    mapped.nFileIndexHigh == ours.nFileIndexHigh && mapped.nFileIndexLow == ours.nFileIndexLow;
  CloseHandle(named);
  return same;
}

bool StartChildAndWait(WideChar* command_line, uint32_t* exit_code, HANDLE* held_file, ImageCheck is_image) {
  STARTUPINFOW startup;
  FillBytes(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  FillBytes(&process, 0, sizeof process);
  const bool checked = held_file != nullptr && *held_file != nullptr;
  const DWORD flags = CREATE_NO_WINDOW | (checked ? CREATE_SUSPENDED : 0);
  const BOOL started =
      CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &process);
  // The program's own file was held until its image was compared with it.
  bool is_held_file = true;
  if (checked) {
    if (started) is_held_file = is_image(process.hProcess, *held_file);
    CloseHandle(*held_file);
    *held_file = nullptr;
  }
  if (!started) return false;
  // Another file mapped under the name never runs.
  if (!is_held_file || (checked && ResumeThread(process.hThread) == static_cast<DWORD>(-1))) {
    TerminateProcess(process.hProcess, NOT_THE_HELD_IMAGE);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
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
