#include "setup/patch_command.h"

#include <stdint.h>

#include "registry/client_state.h"
#include "setup/setup_invocation.h"

PatchOutcome RunPatchCommand(const LaunchOptions& options, const WideChar* patch_path, const WideChar* new_setup_path) {
  CommandBuffer command;
  const bool complete = FindPreviousSetupCommand(options, command.text, CommandBuffer::CAPACITY) &&
                        command.Append(L" --update-setup-exe") && command.Append(L"=\"") &&
                        command.Append(patch_path) && command.Append(L"\"") && command.Append(L" --new-setup-exe") &&
                        command.Append(L"=\"") && command.Append(new_setup_path) && command.Append(L"\"");
  if (!complete) return PatchOutcome::NOT_PATCHED;
  if (!AppendBootstrapperArguments(options, command)) return PatchOutcome::ARGUMENTS_LEFT_OUT;
  uint32_t exit_code = 0;
  const bool ran = StartChildAndWait(command.text, &exit_code) && exit_code == 0;
  return ran ? PatchOutcome::PATCHED : PatchOutcome::NOT_PATCHED;
}
