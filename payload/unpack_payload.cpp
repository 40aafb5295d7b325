#include "payload/unpack_payload.h"

#include "cabinet/expand_cabinet.h"
#include "payload/embedded_resource.h"
#include "registry/client_state.h"
#include "setup/setup_invocation.h"
#include "text/stage_timing.h"

namespace {

const WideChar SETUP_FILE_NAME[] = L"setup.exe";

// Writes every resource of one payload type into the work directory. A type
// that the image does not hold at all is no failure where may_be_absent.
bool EnumeratePayloadType(HMODULE module, const WideChar* type, ExtractionContext& context, bool may_be_absent) {
  SetLastError(ERROR_SUCCESS);
  if (EnumResourceNamesW(module, type, OnPayloadResource, reinterpret_cast<LONG_PTR>(&context))) return true;
  return may_be_absent && GetLastError() == ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// The installed setup program builds the new one from the patch. The patch
// file stays in the work directory on success and is deleted on failure; it
// is not started when any of the bootstrapper's own arguments would be left
// off its command line.
bool DeliverByPatch(const LaunchOptions& options, const PathBuffer& target, PathBuffer& setup_path,
                    bool& arguments_left_out) {
  CommandBuffer command;
  const bool complete = FindPreviousSetupCommand(options, command.text, CommandBuffer::CAPACITY) &&
                        command.Append(L" --update-setup-exe") && command.Append(L"=\"") &&
                        command.Append(setup_path.text) && command.Append(L"\"") &&
                        command.Append(L" --new-setup-exe") && command.Append(L"=\"") && command.Append(target.text) &&
                        command.Append(L"\"");
  arguments_left_out = complete && !AppendBootstrapperArguments(options, command);
  uint32_t exit_code = 0;
  const bool patched =
      complete && !arguments_left_out && StartChildAndWait(nullptr, command.text, &exit_code) && exit_code == 0;
  if (!patched) {
    DeleteFileW(setup_path.text);
    return false;
  }
  return setup_path.Assign(target.text);
}

// The cabinet file goes whatever the expansion achieved; a failed expansion
// may leave a partly written file at the target path.
bool DeliverByCabinet(const PathBuffer& target, PathBuffer& setup_path) {
  STAGE_MARK("resource_writing");
  const bool expanded = ExpandCabinet(setup_path.text, target.text);
  DeleteFileW(setup_path.text);
  STAGE_MARK("cabinet_expansion");
  if (!expanded) return false;
  if (setup_path.Assign(target.text)) return true;
  DeleteFileW(target.text);
  return false;
}

// The written setup program is moved to the target path, unless it is there
// already under another letter case.
bool DeliverPlain(const PathBuffer& target, PathBuffer& setup_path) {
  if (!setup_path.IsEmpty() && lstrcmpiW(setup_path.text, target.text) != 0) {
    if (!MoveFileExW(setup_path.text, target.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
      DeleteFileW(setup_path.text);
      setup_path.Truncate(0);
    } else if (!setup_path.Assign(target.text)) {
      DeleteFileW(target.text);
    }
  }
  return !setup_path.IsEmpty();
}

}  // namespace

bool UnpackPayload(const LaunchOptions& options, HMODULE module, PathBuffer& work_dir, PathBuffer& archive_path,
                   PathBuffer& setup_path, bool* arguments_left_out) {
  bool left_out = false;
  if (arguments_left_out == nullptr) arguments_left_out = &left_out;
  *arguments_left_out = false;
  PathBuffer target;
  if (!target.Assign(work_dir.text) || !BoundedAppend(target.text, PathBuffer::CAPACITY, SETUP_FILE_NAME)) return false;
  ExtractionContext context = {&work_dir, &archive_path, &setup_path};

  if (!EnumeratePayloadType(module, L"B7", context, false)) return false;
  if (archive_path.IsEmpty()) return false;
  if (!setup_path.IsEmpty()) return DeliverByPatch(options, target, setup_path, *arguments_left_out);

  if (!EnumeratePayloadType(module, L"BL", context, true)) return false;
  if (!setup_path.IsEmpty()) return DeliverByCabinet(target, setup_path);

  if (!EnumeratePayloadType(module, L"BN", context, true)) return false;
  return DeliverPlain(target, setup_path);
}
