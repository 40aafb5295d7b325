#include "files/final_path.h"

namespace {

// The units of path that follow the "\\?\" (or "\\?\UNC\", whose last two
// units become "\\") before it; path is rewritten in place for the latter.
WideChar* WithoutLongPrefix(WideChar* path, uint32_t& length) {
  if (length >= 8 && CompareStringOrdinal(path, 8, L"\\\\?\\UNC\\", 8, TRUE) == CSTR_EQUAL) {
    path[6] = L'\\';
    length -= 6;
    return path + 6;
  }
  if (length >= 4 && CompareStringOrdinal(path, 4, L"\\\\?\\", 4, FALSE) == CSTR_EQUAL) {
    length -= 4;
    return path + 4;
  }
  return path;
}

// Length of text without one trailing backslash (a drive's root keeps its own).
uint32_t WithoutTrailingBackslash(const WideChar* text, uint32_t length) {
  return length > 3 && text[length - 1] == L'\\' ? length - 1 : length;
}

}  // namespace

bool FinalPathOf(HANDLE handle, PathBuffer& path) {
  // Room for the six units that "\\?\UNC\" adds to a path that fits path
  // without it: the paths a run builds fill path to its last unit.
  WideChar read[PathBuffer::CAPACITY + 6];
  const DWORD units = sizeof read / sizeof read[0];
  const DWORD length = GetFinalPathNameByHandleW(handle, read, units, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= units) return false;
  read[length] = 0;
  uint32_t left = length;
  return path.Assign(WithoutLongPrefix(read, left));
}

bool IsSamePlace(const WideChar* final, const WideChar* path) {
  PathBuffer given;
  if (!given.Assign(path)) return false;
  uint32_t given_length = given.Length();
  const WideChar* plain = WithoutLongPrefix(given.text, given_length);
  const uint32_t final_length = BoundedLength(final, PathBuffer::CAPACITY);
  const uint32_t a = WithoutTrailingBackslash(final, final_length);
  const uint32_t b = WithoutTrailingBackslash(plain, given_length);
  return CompareStringOrdinal(final, static_cast<int>(a), plain, static_cast<int>(b), TRUE) == CSTR_EQUAL;
}
