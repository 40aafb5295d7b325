#include "setup/patch_command.h"

#include <stdint.h>

#include "registry/client_state.h"
#include "setup/setup_invocation.h"

bool RunPatchCommand(const LaunchOptions& options, const WideChar* patch_path, const WideChar* new_setup_path,
                     bool& arguments_left_out) {
  CommandBuffer command;
  const bool complete = FindPreviousSetupCommand(options, command.text, CommandBuffer::CAPACITY) &&
                        command.Append(L" --update-setup-exe") && command.Append(L"=\"") &&
                        command.Append(patch_path) && command.Append(L"\"") && command.Append(L" --new-setup-exe") &&
                        command.Append(L"=\"") && command.Append(new_setup_path) && command.Append(L"\"");
  arguments_left_out = complete && !AppendBootstrapperArguments(options, command);
  if (!complete || arguments_left_out) return false;
  uint32_t exit_code = 0;
  return StartChildAndWait(command.text, &exit_code) && exit_code == 0;
}
