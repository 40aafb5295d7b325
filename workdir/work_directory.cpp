#include "workdir/work_directory.h"

namespace {

const uint32_t NAME_ATTEMPTS = 10;

// The five digits, ".tmp", the backslash and the terminator.
const uint32_t NAME_TAIL_UNITS = 11;

}  // namespace

uint32_t WorkDirectoryNameValue(uint32_t tick_count) { return tick_count ^ (tick_count >> 12); }

bool CreateUniqueSubdirectoryFrom(const WideChar* parent, uint32_t name_value, PathBuffer& path) {
  if (!path.Assign(parent)) return false;
  if (!path.Append(L"KV_")) return false;
  const uint32_t a = path.Length();
  const uint32_t remaining = PathBuffer::CAPACITY - a;
  if (remaining < NAME_TAIL_UNITS) return false;

  uint32_t value = name_value;
  for (uint32_t attempt = 0; attempt < NAME_ATTEMPTS; ++attempt, ++value) {
    // Least significant byte first, so the digits are those of bits 4-7,
    // 0-3, 12-15, 8-11 and 20-23: the ten values differ in what is kept.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    if (!BytesToHex(bytes, 4, path.text + a, remaining)) return false;
    path.Truncate(a + 5);
    path.Append(L".tmp");
    // No security attributes: the directory takes what its parent passes on.
    // Any failure (the name is taken by a directory or a file, access is
    // denied, the parent is missing) only moves on to the next name.
    if (CreateDirectoryW(path.text, nullptr)) return path.Append(L"\\");
  }
  return false;
}

bool CreateUniqueSubdirectory(const WideChar* parent, PathBuffer& path) {
  return CreateUniqueSubdirectoryFrom(parent, WorkDirectoryNameValue(GetTickCount()), path);
}

bool MakeWorkDirectory(HMODULE module, PathBuffer& work_dir) {
  PathBuffer buffer;
  const DWORD temp_length = GetTempPathW(PathBuffer::CAPACITY, buffer.text);
  if (temp_length > 0 && temp_length < PathBuffer::CAPACITY && CreateUniqueSubdirectory(buffer.text, work_dir)) {
    return true;
  }
  // A directory made here is not among the places later runs search for
  // leftovers: if this run's discard cannot empty it, it stays.
  const DWORD module_length = GetModuleFileNameW(module, buffer.text, PathBuffer::CAPACITY);
  if (module_length == 0 || module_length >= PathBuffer::CAPACITY) return false;
  WideChar* file_name = FileNamePart(buffer.text, module_length);
  if (file_name == nullptr) return false;
  *file_name = 0;
  return CreateUniqueSubdirectory(buffer.text, work_dir);
}
