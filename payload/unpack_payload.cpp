#include "payload/unpack_payload.h"

#include "cabinet/expand_cabinet.h"
#include "files/relative_open.h"
#include "payload/embedded_resource.h"
#include "setup/patch_command.h"
#include "timing/stage_timing.h"

namespace {

const WideChar SETUP_FILE_NAME[] = L"setup.exe";

// Writes every resource of one payload type into the work directory. A type
// that the image does not hold at all is no failure where may_be_absent.
bool EnumeratePayloadType(HMODULE module, const WideChar* type, ExtractionContext& context, bool may_be_absent) {
  SetLastError(ERROR_SUCCESS);
  if (EnumResourceNamesW(module, type, OnPayloadResource, reinterpret_cast<LONG_PTR>(&context))) return true;
  return may_be_absent && GetLastError() == ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// The name of the file that path (a file of the work directory) names.
const WideChar* NameIn(const PathBuffer& path) {
  const WideChar* name = FileNamePart(path.text, path.Length());
  return name != nullptr ? name : path.text;
}

// A file that the installed setup program wrote, held from the moment it has
// ended (it wrote the file itself, so no hold can go back to the write):
// read sharing only, as the other routes hold theirs, and opened relative to
// the held work directory.
HANDLE HoldPatchedFile(HANDLE work_dir_hold) {
  return OpenFileInDirectory(work_dir_hold, SETUP_FILE_NAME, GENERIC_READ, FILE_SHARE_READ,
                             EntryDisposition::OPEN_EXISTING_ONLY);
}

// The installed setup program builds the new one from the patch. The patch is
// let go of before that program starts: it is the installed program's to open
// as it likes (without sharing, or to delete on close). The patch file stays
// in the work directory on success and is deleted on failure; it is not
// started when any of the bootstrapper's own arguments would be left off its
// command line.
bool UnpackByPatch(const LaunchOptions& options, const PathBuffer& target, ExtractionContext& context,
                   HANDLE* setup_hold, bool& arguments_left_out) {
  PathBuffer& setup_path = *context.setup_path;
  ReleaseSetupHold(context);
  const bool patched = RunPatchCommand(options, setup_path.text, target.text, arguments_left_out);
  if (!patched) {
    DeleteFileInDirectory(context.work_dir_hold, NameIn(setup_path));
    return false;
  }
  if (setup_hold != nullptr) {
    *setup_hold = HoldPatchedFile(context.work_dir_hold);
    if (*setup_hold == INVALID_HANDLE_VALUE) {
      *setup_hold = nullptr;
      return false;
    }
  }
  return setup_path.Assign(target.text);
}

// The cabinet file goes whatever the expansion achieved; a failed expansion
// may leave a partly written file at the target path. The cabinet is read
// through its hold, never reopened by path.
bool UnpackByCabinet(const PathBuffer& target, ExtractionContext& context, HANDLE* setup_hold) {
  PathBuffer& setup_path = *context.setup_path;
  STAGE_MARK("resource_writing");
  const bool expanded = context.setup_hold != nullptr &&
                        ExpandHeldCabinet(context.setup_hold, context.work_dir_hold, SETUP_FILE_NAME, setup_hold);
  ReleaseSetupHold(context);
  DeleteFileInDirectory(context.work_dir_hold, NameIn(setup_path));
  STAGE_MARK("cabinet_expansion");
  if (!expanded) return false;
  if (setup_path.Assign(target.text)) return true;
  if (setup_hold != nullptr && *setup_hold != nullptr) {
    CloseHandle(*setup_hold);
    *setup_hold = nullptr;
  }
  DeleteFileInDirectory(context.work_dir_hold, SETUP_FILE_NAME);
  return false;
}

// The written setup program is moved to the target path, unless it is there
// already under another letter case. It is renamed through the handle that
// holds it since its write, so it is never let go of.
bool UnpackPlain(const PathBuffer& target, ExtractionContext& context, HANDLE* setup_hold) {
  PathBuffer& setup_path = *context.setup_path;
  if (!setup_path.IsEmpty() && lstrcmpiW(setup_path.text, target.text) != 0) {
    if (context.setup_hold == nullptr ||
        !RenameIntoDirectory(context.setup_hold, context.work_dir_hold, SETUP_FILE_NAME, true)) {
      ReleaseSetupHold(context);
      DeleteFileInDirectory(context.work_dir_hold, NameIn(setup_path));
      setup_path.Truncate(0);
    } else if (!setup_path.Assign(target.text)) {
      ReleaseSetupHold(context);
      DeleteFileInDirectory(context.work_dir_hold, SETUP_FILE_NAME);
    }
  }
  if (setup_path.IsEmpty()) {
    ReleaseSetupHold(context);
    return false;
  }
  if (setup_hold != nullptr) {
    *setup_hold = context.setup_hold;
    context.setup_hold = nullptr;
  }
  ReleaseSetupHold(context);
  return true;
}

bool UnpackInto(const LaunchOptions& options, HMODULE module, const PathBuffer& target, ExtractionContext& context,
                HANDLE* setup_hold, bool& arguments_left_out) {
  if (!EnumeratePayloadType(module, L"B7", context, false)) return false;
  if (context.archive_path->IsEmpty()) return false;
  if (!context.setup_path->IsEmpty()) return UnpackByPatch(options, target, context, setup_hold, arguments_left_out);

  if (!EnumeratePayloadType(module, L"BL", context, true)) return false;
  if (!context.setup_path->IsEmpty()) return UnpackByCabinet(target, context, setup_hold);

  // The plain route renames the setup program through its hold.
  context.setup_renamed = true;
  if (!EnumeratePayloadType(module, L"BN", context, true)) return false;
  return UnpackPlain(target, context, setup_hold);
}

}  // namespace

bool UnpackPayload(const LaunchOptions& options, HMODULE module, PathBuffer& work_dir, HANDLE work_dir_hold,
                   PathBuffer& archive_path, PathBuffer& setup_path, HANDLE* setup_hold, bool* arguments_left_out) {
  if (setup_hold != nullptr) *setup_hold = nullptr;
  bool left_out = false;
  if (arguments_left_out == nullptr) arguments_left_out = &left_out;
  *arguments_left_out = false;
  PathBuffer target;
  if (!target.Assign(work_dir.text) || !BoundedAppend(target.text, PathBuffer::CAPACITY, SETUP_FILE_NAME)) return false;
  ExtractionContext context = {&work_dir, work_dir_hold, &archive_path, &setup_path, nullptr, false};
  const bool unpacked = UnpackInto(options, module, target, context, setup_hold, *arguments_left_out);
  // A failed enumeration may leave a hold behind; a failed route gives none.
  ReleaseSetupHold(context);
  if (!unpacked && setup_hold != nullptr && *setup_hold != nullptr) {
    CloseHandle(*setup_hold);
    *setup_hold = nullptr;
  }
  return unpacked;
}
