// The expansion of a cabinet at a path into a destination path, for tests
// that place their cabinets and destinations by path: the cabinet is opened
// and held as the unpacking holds it (reading, sharing reading only) and the
// destination's directory as the run holds its work directory; both are
// closed again afterwards. False, with nothing expanded, when either cannot be
// opened.
#pragma once

#include <windows.h>

#include <string>

#include "cabinet/expand_cabinet.h"

namespace test_support {

inline bool ExpandCabinet(const wchar_t* source, const wchar_t* destination, HANDLE* held = nullptr) {
  if (held != nullptr) *held = nullptr;
  const std::wstring target(destination);
  const size_t split = target.find_last_of(L'\\');
  if (split == std::wstring::npos) return false;
  HANDLE cabinet = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (cabinet == INVALID_HANDLE_VALUE) return false;
  HANDLE directory =
      CreateFileW(target.substr(0, split).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool expanded = false;
  if (directory != INVALID_HANDLE_VALUE) {
    expanded = ExpandHeldCabinet(cabinet, directory, target.c_str() + split + 1, held);
    CloseHandle(directory);
  }
  CloseHandle(cabinet);
  return expanded;
}

}  // namespace test_support
