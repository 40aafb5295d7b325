// The deletion mark through a handle, fed the answers of systems and file
// systems that take the extended disposition, a flag of it, or neither.
#include "access/deletion_mark.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

// What a stand-in for SetFileInformationByHandle was asked, and how it
// answers the extended disposition.
struct DispositionCalls {
  static std::vector<std::pair<int, DWORD>>& asked() {
    static std::vector<std::pair<int, DWORD>> calls;
    return calls;
  }
  static DWORD& ex_error() {
    static DWORD error = 0;
    return error;
  }
  static BOOL WINAPI Set(HANDLE, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID record, DWORD bytes) {
    const DWORD value = bytes == sizeof(DWORD) ? *static_cast<DWORD*>(record) : *static_cast<BOOLEAN*>(record);
    asked().emplace_back(static_cast<int>(kind), value);
    if (kind == DISPOSITION_EX_CLASS && ex_error() != 0) {
      SetLastError(ex_error());
      return FALSE;
    }
    return TRUE;
  }
};

// The extended disposition first, with delete, POSIX semantics and the
// read-only attribute ignored; the plain one only where the system or the
// file system does not take that class or a flag (Windows before 10 1709
// answers ERROR_INVALID_PARAMETER for the class, 1709 and 1803 for the
// flag; FAT answers ERROR_NOT_SUPPORTED); any other refusal is the answer.
TEST(MarkForDeletionWith, AsksForTheExtendedDispositionAndFallsBackOnlyWhereItIsNotTaken) {
  const int EX = static_cast<int>(DISPOSITION_EX_CLASS);
  const int PLAIN = static_cast<int>(FileDispositionInfo);
  // FILE_DISPOSITION_FLAG_DELETE, _POSIX_SEMANTICS and
  // _IGNORE_READONLY_ATTRIBUTE, as Windows 10 documents them.
  const DWORD FLAGS = 0x1 | 0x2 | 0x10;
  const struct {
    DWORD ex_error;
    std::vector<std::pair<int, DWORD>> asked;
  } cases[] = {
      {0, {{EX, FLAGS}}},
      {ERROR_INVALID_PARAMETER, {{EX, FLAGS}, {PLAIN, 1}}},
      {ERROR_NOT_SUPPORTED, {{EX, FLAGS}, {PLAIN, 1}}},
      {ERROR_INVALID_FUNCTION, {{EX, FLAGS}, {PLAIN, 1}}},
      {ERROR_INVALID_LEVEL, {{EX, FLAGS}, {PLAIN, 1}}},
      {ERROR_ACCESS_DENIED, {{EX, FLAGS}}},
      {ERROR_DIR_NOT_EMPTY, {{EX, FLAGS}}},
  };
  for (const auto& c : cases) {
    DispositionCalls::asked().clear();
    DispositionCalls::ex_error() = c.ex_error;
    const bool marked = MarkForDeletionWith(DispositionCalls::Set, reinterpret_cast<HANDLE>(intptr_t{0x5EE2}));
    EXPECT_EQ(c.asked, DispositionCalls::asked()) << c.ex_error;
    EXPECT_EQ(c.asked.size() == 2 || c.ex_error == 0, marked) << c.ex_error;
  }
}

}  // namespace
