#include "workdir/work_directory.h"

#include <ntsecapi.h>

#include "access/entry_security.h"
#include "access/private_access.h"
#include "files/final_path.h"
#include "workdir/temporary_directory.h"

namespace {

const uint32_t NAME_ATTEMPTS = 10;

// A work directory's name: WORK_DIRECTORY_PREFIX, NAME_DIGITS upper-case hexadecimal
// digits (the 64 bits of one draw), the suffix. Earlier versions made names
// of LEGACY_NAME_DIGITS digits; their leftovers are still taken.
const uint32_t NAME_DIGITS = 16;
const uint32_t LEGACY_NAME_DIGITS = 5;
const WideChar NAME_SUFFIX[] = L".tmp";

// The sixteen digits, ".tmp", the backslash and the terminator.
const uint32_t NAME_TAIL_UNITS = NAME_DIGITS + 6;

bool IsUpperHexDigit(WideChar c) { return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'); }

}  // namespace

// A handle that lets others read, write and delete the directory's entries
// but not open the directory itself for deletion: while it is open, another
// run's leftover removal finds the directory in use and leaves it whole, and
// RemoveDirectoryW of it fails with a sharing violation. The read access is
// what makes the share mode count.
HANDLE HoldWorkDirectory(const WideChar* path) {
  return CreateFileW(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

void ReleaseWorkDirectory(HANDLE hold) {
  if (hold != nullptr && hold != INVALID_HANDLE_VALUE) CloseHandle(hold);
}

bool VolumeFlagsOf(HANDLE directory, DWORD* flags) {
  return GetVolumeInformationByHandleW(directory, nullptr, 0, nullptr, nullptr, flags, nullptr, 0) != FALSE;
}

bool DrawNameValue(uint64_t* value) { return RtlGenRandom(value, sizeof *value) != FALSE; }

HANDLE HoldPlace(const WideChar* directory) {
  return CreateFileW(directory, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

namespace {

bool IsPlainDirectory(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  const DWORD kind = information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  return kind == FILE_ATTRIBUTE_DIRECTORY;
}

bool ReadSecurityThrough(HANDLE held, DWORD* buffer, DWORD bytes, EntrySecurity& security) {
  HANDLE inspecting =
      ReOpenFile(held, READ_CONTROL | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (inspecting == INVALID_HANDLE_VALUE) return false;
  const bool read = ReadEntrySecurity(inspecting, buffer, bytes, security);
  CloseHandle(inspecting);
  return read;
}

}  // namespace

bool IsUnredirectedPlace(HANDLE place, const WideChar* directory) {
  PathBuffer final_path;
  return IsPlainDirectory(place) && FinalPathOf(place, final_path) && IsSamePlace(final_path.text, directory);
}

bool ReadMadeDirectorySecurity(const WideChar* parent, DWORD* buffer, DWORD bytes, EntrySecurity& security) {
  PathBuffer made;
  HANDLE hold = nullptr;
  if (!CreateUniqueSubdirectoryFrom(parent, DrawNameValue, made, &hold, HoldWorkDirectory, VolumeFlagsOf, nullptr)) {
    return false;
  }
  const bool read = ReadSecurityThrough(hold, buffer, bytes, security);
  ReleaseWorkDirectory(hold);
  RemoveDirectoryW(made.text);
  return read;
}

bool IsOwnWorkDirectory(HANDLE held, const WideChar* parent, const PrivateAccess& access) {
  if (!IsPlainDirectory(held)) return false;
  DWORD buffer[128];
  EntrySecurity security = {nullptr, nullptr, false, 0};
  if (!ReadSecurityThrough(held, buffer, sizeof buffer, security)) return false;
  if (security.owner == nullptr || !IsOurOwner(security.owner, access)) return false;
  if (IsWorkDirectoryDacl(security, access)) return true;
  // Only file systems that do not keep the DACL as given get here.
  DWORD made_buffer[128];
  EntrySecurity made = {nullptr, nullptr, false, 0};
  return ReadMadeDirectorySecurity(parent, made_buffer, sizeof made_buffer, made) && IsSameDacl(security, made);
}

bool CreateUniqueSubdirectoryFrom(const WideChar* parent, NameValueFunction draw_name, PathBuffer& path, HANDLE* hold,
                                  HoldFunction hold_directory, VolumeFlagsFunction volume_flags,
                                  WorkDirectoryCheck check) {
  if (hold != nullptr) *hold = nullptr;
  // Without its own rights no directory is made: one that took the parent's
  // could be written to by anybody who may write to a shared parent.
  PrivateAccess access;
  if (!MakePrivateAccess(access)) return false;
  if (!path.Assign(parent)) return false;
  if (!path.Append(WORK_DIRECTORY_PREFIX)) return false;
  const uint32_t digits_at = path.Length();
  const uint32_t remaining = PathBuffer::CAPACITY - digits_at;
  if (remaining < NAME_TAIL_UNITS) return false;

  for (uint32_t attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    // A new draw for every name: whoever has seen a run's first name (or
    // filled it) learns nothing of the next, and each entry made in advance
    // takes this name with a chance of one in 2^64.
    uint64_t value = 0;
    if (!draw_name(&value)) return false;
    // Most significant byte first: the name reads as the value.
    uint8_t bytes[8];
    for (uint32_t k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(value >> (56 - 8 * k));
    if (!BytesToHex(bytes, 8, path.text + digits_at, remaining)) return false;
    path.Append(NAME_SUFFIX);
    // Any failure (the name is taken by a directory or a file, access is
    // denied, the parent is missing) only moves on to the next name.
    if (!CreateDirectoryW(path.text, &access.attributes)) continue;
    // Another run's leftover removal may have opened the new directory in
    // the moment before this hold: then it is being removed, and is left to
    // that run (it refuses the removal here too). Otherwise it goes before
    // the next name is tried; it is empty, since nothing writes into it
    // unheld, and one left beside the image would never be swept.
    HANDLE held = hold_directory(path.text);
    if (held == INVALID_HANDLE_VALUE) {
      RemoveDirectoryW(path.text);
      continue;
    }
    // The rights it was made with exist only where the volume keeps ACLs
    // (not on FAT32 or exFAT): elsewhere anybody could rewrite the setup
    // program before it starts. Every name here lies on the same volume, so
    // the parent is given up. A volume that does not answer at all (none of
    // Windows' own file systems) is taken as before.
    DWORD flags = 0;
    const bool keeps_acls = !volume_flags(held, &flags) || (flags & FILE_PERSISTENT_ACLS) != 0;
    // Nothing is written into a directory that is not the one made here with
    // these rights, at the path made (as the place's final path was read):
    // one swapped in under the name, or ours moved away before the hold,
    // stays as it is, and so does the place, which is given up.
    if (keeps_acls && check != nullptr && (!IsUnredirectedPlace(held, path.text) || !check(held, parent, access))) {
      ReleaseWorkDirectory(held);
      return false;
    }
    if (keeps_acls && path.Append(L"\\")) {
      if (hold != nullptr) {
        *hold = held;
      } else {
        ReleaseWorkDirectory(held);
      }
      return true;
    }
    ReleaseWorkDirectory(held);
    RemoveDirectoryW(path.text);
    return false;
  }
  return false;
}

bool CreateUniqueSubdirectory(const WideChar* parent, PathBuffer& path, HANDLE* hold) {
  // From the system's random generator: names nobody can compute in advance
  // (the tick count is the same for every process).
  return CreateUniqueSubdirectoryFrom(parent, DrawNameValue, path, hold);
}

namespace {

bool HasShortNameMark(const PathBuffer& path) {
  for (uint32_t i = 0; path.text[i] != 0; ++i) {
    if (path.text[i] == L'~') return true;
  }
  return false;
}

// A work directory in the place that parent names, if the place is one nobody
// can redirect. A parent with short names (the system's own names of that
// form carry a "~") is first given its long form, which its final path has.
bool MakeWorkDirectoryIn(PathBuffer& parent, PathBuffer& work_dir, HANDLE* hold, HANDLE* place_hold) {
  if (HasShortNameMark(parent)) {
    PathBuffer long_form;
    const DWORD length = GetLongPathNameW(parent.text, long_form.text, PathBuffer::CAPACITY);
    if (length > 0 && length < PathBuffer::CAPACITY) parent.Assign(long_form.text);
  }
  HANDLE place = HoldPlace(parent.text);
  if (place == INVALID_HANDLE_VALUE) return false;
  if (!IsUnredirectedPlace(place, parent.text) || !CreateUniqueSubdirectory(parent.text, work_dir, hold)) {
    CloseHandle(place);
    return false;
  }
  if (place_hold != nullptr) {
    *place_hold = place;
  } else {
    CloseHandle(place);
  }
  return true;
}

}  // namespace

bool MakeWorkDirectory(HMODULE module, PathBuffer& work_dir, HANDLE* hold, HANDLE* place_hold) {
  if (hold != nullptr) *hold = nullptr;
  if (place_hold != nullptr) *place_hold = nullptr;
  PathBuffer buffer;
  if (TemporaryDirectory(buffer) && MakeWorkDirectoryIn(buffer, work_dir, hold, place_hold)) return true;
  // A directory made here is not among the places later runs search for
  // leftovers: if this run's discard cannot empty it, it stays.
  const DWORD module_length = GetModuleFileNameW(module, buffer.text, PathBuffer::CAPACITY);
  if (module_length == 0 || module_length >= PathBuffer::CAPACITY) return false;
  WideChar* file_name = FileNamePart(buffer.text, module_length);
  if (file_name == nullptr) return false;
  *file_name = 0;
  return MakeWorkDirectoryIn(buffer, work_dir, hold, place_hold);
}

bool IsWorkDirectoryName(const WideChar* name) {
  uint32_t at = 0;
  for (; WORK_DIRECTORY_PREFIX[at] != 0; ++at) {
    if (name[at] != WORK_DIRECTORY_PREFIX[at]) return false;
  }
  const uint32_t digits_at = at;
  while (at - digits_at < NAME_DIGITS && IsUpperHexDigit(name[at])) ++at;
  const uint32_t digits = at - digits_at;
  if (digits != NAME_DIGITS && digits != LEGACY_NAME_DIGITS) return false;
  for (uint32_t k = 0; NAME_SUFFIX[k] != 0; ++k, ++at) {
    if (name[at] != NAME_SUFFIX[k]) return false;
  }
  return name[at] == 0;
}
