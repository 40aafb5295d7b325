#include "payload/unpack_payload.h"

#include "cabinet/expand_cabinet.h"
#include "files/relative_open.h"
#include "payload/embedded_resource.h"
#include "payload/payload_format.h"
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

// The types in PAYLOAD_ROUTE_ORDER's order, each route with its own ending.
UnpackOutcome UnpackInto(HMODULE module, const PathBuffer& target, ExtractionContext& context, HANDLE* setup_hold) {
  if (!EnumeratePayloadType(module, PAYLOAD_PATCH_TYPE, context, false)) return UnpackOutcome::NOT_UNPACKED;
  if (context.archive_path->IsEmpty()) return UnpackOutcome::NOT_UNPACKED;
  // The patch is let go of before the installed setup program starts: it is
  // that program's to open as it likes (without sharing, or to delete on
  // close).
  if (!context.setup_path->IsEmpty()) return UnpackOutcome::PATCH_UNPACKED;

  if (!EnumeratePayloadType(module, PAYLOAD_CABINET_TYPE, context, true)) return UnpackOutcome::NOT_UNPACKED;
  if (!context.setup_path->IsEmpty()) {
    return UnpackByCabinet(target, context, setup_hold) ? UnpackOutcome::SETUP_UNPACKED : UnpackOutcome::NOT_UNPACKED;
  }

  // The plain route renames the setup program through its hold.
  context.setup_renamed = true;
  if (!EnumeratePayloadType(module, PAYLOAD_PLAIN_TYPE, context, true)) return UnpackOutcome::NOT_UNPACKED;
  return UnpackPlain(target, context, setup_hold) ? UnpackOutcome::SETUP_UNPACKED : UnpackOutcome::NOT_UNPACKED;
}

}  // namespace

UnpackOutcome UnpackPayload(HMODULE module, PathBuffer& work_dir, HANDLE work_dir_hold, PathBuffer& archive_path,
                            PathBuffer& setup_path, HANDLE* setup_hold) {
  if (setup_hold != nullptr) *setup_hold = nullptr;
  PathBuffer target;
  if (!PatchedSetupPath(work_dir, target)) return UnpackOutcome::NOT_UNPACKED;
  ExtractionContext context = {&work_dir, work_dir_hold, &archive_path, &setup_path, nullptr, false};
  const UnpackOutcome unpacked = UnpackInto(module, target, context, setup_hold);
  // A failed enumeration may leave a hold behind; a failed route gives none,
  // and the patch route none at all.
  ReleaseSetupHold(context);
  if (unpacked != UnpackOutcome::SETUP_UNPACKED && setup_hold != nullptr && *setup_hold != nullptr) {
    CloseHandle(*setup_hold);
    *setup_hold = nullptr;
  }
  return unpacked;
}

bool PatchedSetupPath(const PathBuffer& work_dir, PathBuffer& path) {
  return path.Assign(work_dir.text) && BoundedAppend(path.text, PathBuffer::CAPACITY, SETUP_FILE_NAME);
}

bool TakePatchedSetup(bool patched, HANDLE work_dir_hold, const PathBuffer& new_setup_path, PathBuffer& setup_path,
                      HANDLE* setup_hold) {
  if (setup_hold != nullptr) *setup_hold = nullptr;
  if (!patched) {
    DeleteFileInDirectory(work_dir_hold, NameIn(setup_path));
    return false;
  }
  if (setup_hold != nullptr) {
    // Read sharing only, as the other routes hold theirs, and opened relative
    // to the held work directory.
    HANDLE held = OpenFileInDirectory(work_dir_hold, SETUP_FILE_NAME, GENERIC_READ, FILE_SHARE_READ,
                                      EntryDisposition::OPEN_EXISTING_ONLY);
    if (held == INVALID_HANDLE_VALUE) return false;
    *setup_hold = held;
  }
  if (setup_path.Assign(new_setup_path.text)) return true;
  if (setup_hold != nullptr) {
    CloseHandle(*setup_hold);
    *setup_hold = nullptr;
  }
  return false;
}
