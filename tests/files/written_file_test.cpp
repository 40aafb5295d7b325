// The hold of a file just written, on real files: the writing handle gives
// way to a hold with the access asked for, sharing reading alone, and a file
// that somebody else has open for writing is not held.
#include "files/written_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

using test_support::GrantedAccessOf;
using test_support::ReadFileBytes;
using test_support::ScratchDirectory;

HANDLE WriteNewFile(const std::wstring& path, DWORD share) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (file != INVALID_HANDLE_VALUE) WriteFile(file, "held", 4, &written, nullptr);
  return file;
}

HANDLE OpenWith(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// The hold has exactly the access asked for (the payload's setup program
// DELETE besides, so that the hold itself can rename it); readers may open
// the file, nobody may write it or open it for deletion, and the bytes are
// those written.
TEST(HoldWrittenFile, HoldsWithTheAccessGivenAndSharesReadingAlone) {
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_READ | DELETE}}) {
    ScratchDirectory scratch;
    const std::wstring path = scratch.Child(L"written.bin");
    HANDLE written = WriteNewFile(path, FILE_SHARE_READ);
    ASSERT_NE(INVALID_HANDLE_VALUE, written);
    bool closed = false;
    HANDLE held = HoldWrittenFile(written, access, &closed);
    ASSERT_NE(INVALID_HANDLE_VALUE, held) << access;
    EXPECT_TRUE(closed);
    EXPECT_EQ(access == (GENERIC_READ | DELETE), (GrantedAccessOf(held) & DELETE) != 0) << access;
    EXPECT_NE(0u, GrantedAccessOf(held) & FILE_READ_DATA) << access;
    EXPECT_EQ(0u, GrantedAccessOf(held) & (FILE_WRITE_DATA | FILE_APPEND_DATA)) << access;
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(path, &bytes));
    EXPECT_EQ("held", bytes);
    for (const DWORD other : {DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
      const HANDLE opened = OpenWith(path, other);
      EXPECT_EQ(INVALID_HANDLE_VALUE, opened) << other;
      if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
    }
    CloseHandle(held);
  }
}

// Somebody who opened the file for writing meanwhile (sharing everything, as
// the bridge does) keeps it from being held; the writing handle is closed
// all the same.
TEST(HoldWrittenFile, AFileOpenForWritingElsewhereIsNotHeld) {
  ScratchDirectory scratch;
  const std::wstring path = scratch.Child(L"written.bin");
  HANDLE written = WriteNewFile(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(INVALID_HANDLE_VALUE, written);
  HANDLE other = OpenWith(path, GENERIC_WRITE);
  ASSERT_NE(INVALID_HANDLE_VALUE, other);
  bool closed = false;
  EXPECT_EQ(INVALID_HANDLE_VALUE, HoldWrittenFile(written, GENERIC_READ, &closed));
  EXPECT_TRUE(closed);
  CloseHandle(other);
  // The writing handle is gone: nothing keeps the file from being opened
  // for writing now.
  HANDLE again = OpenWith(path, GENERIC_WRITE);
  EXPECT_NE(INVALID_HANDLE_VALUE, again);
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

}  // namespace
