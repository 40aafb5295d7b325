#include "cabinet/cabinet_callbacks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/call_recorder.h"
#include "support/test_support.h"

using test_support::CallRecorder;
using test_support::FileExists;
using test_support::Narrow;
using test_support::ReadFileBytes;
using test_support::RecordedCall;
using test_support::ScratchDirectory;
using test_support::WriteFileBytes;

namespace {

// A value that no open handle of the process has.
const INT_PTR NOT_A_HANDLE = 0x7FFFFFF0;

const wchar_t NON_ASCII[] = L"\u00dcnic\u00f6de \u4e2d\u6587 \U0001F600";

// The bytes of a heap block, all of them, as the heap knows its size.
std::string BlockBytes(const void* block) {
  const SIZE_T size = HeapSize(GetProcessHeap(), 0, block);
  return std::string(static_cast<const char*>(block), size);
}

TEST(Utf8Block, CountedTextGetsATerminatorAndWholeTextKeepsItsOwn) {
  char* counted = ToUtf8Block(L"a\\b", 2);
  ASSERT_NE(nullptr, counted);
  EXPECT_EQ(std::string("a\\\0", 3), BlockBytes(counted));
  HeapRelease(counted);

  char* whole = ToUtf8Block(L"a\\b", -1);
  ASSERT_NE(nullptr, whole);
  EXPECT_EQ(std::string("a\\b\0", 4), BlockBytes(whole));
  HeapRelease(whole);
}

TEST(Utf8Block, NonAsciiTextCrossesBothWays) {
  char* utf8 = ToUtf8Block(NON_ASCII, -1);
  ASSERT_NE(nullptr, utf8);
  EXPECT_EQ(std::string("\xc3\x9cnic\xc3\xb6"
                        "de \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80") +
                '\0',
            BlockBytes(utf8));
  WideChar* wide = FromUtf8Block(utf8);
  ASSERT_NE(nullptr, wide);
  EXPECT_STREQ(NON_ASCII, wide);
  EXPECT_EQ(sizeof NON_ASCII, HeapSize(GetProcessHeap(), 0, wide));
  HeapRelease(wide);
  HeapRelease(utf8);
}

TEST(Utf8Block, InvalidSequencesBecomeReplacementCharacters) {
  char* utf8 = ToUtf8Block(L"a\xd800z", -1);
  ASSERT_NE(nullptr, utf8);
  EXPECT_STREQ("a\xef\xbf\xbdz", utf8);
  HeapRelease(utf8);
  WideChar* wide = FromUtf8Block("a\xffz");
  ASSERT_NE(nullptr, wide);
  EXPECT_STREQ(L"a\xfffdz", wide);
  HeapRelease(wide);
}

TEST(Utf8Block, EmptyTextGivesNothingWhenCounted) {
  EXPECT_EQ(nullptr, ToUtf8Block(L"", 0));
  char* terminator_only = ToUtf8Block(L"", -1);
  ASSERT_NE(nullptr, terminator_only);
  EXPECT_EQ(std::string(1, '\0'), BlockBytes(terminator_only));
  HeapRelease(terminator_only);
}

// A file under a directory with letters outside ASCII, opened through its
// UTF-8 path.
class CabinetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.Child(NON_ASCII);
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    file = dir + L"\\data.bin";
    utf8 = Narrow(file);
  }
  INT_PTR Open(int flags) { return CabOpen(&utf8[0], flags, 0); }

  ScratchDirectory scratch;
  std::wstring dir;
  std::wstring file;
  std::string utf8;
};

TEST_F(CabinetFiles, OpenFlagsChooseAccessAndDisposition) {
  EXPECT_EQ(-1, Open(0)) << "no file yet, and no creation asked";
  INT_PTR created = Open(0x0001 | 0x0100);  // write only, create
  ASSERT_NE(-1, created);
  char bytes[] = "0123456789";
  EXPECT_EQ(10u, CabWrite(created, bytes, 10));
  char buffer[16];
  EXPECT_EQ(0xFFFFFFFFu, CabRead(created, buffer, 4)) << "opened for writing only";
  EXPECT_EQ(0, CabClose(created));
  std::string content;
  ASSERT_TRUE(ReadFileBytes(file, &content));
  EXPECT_EQ("0123456789", content);

  INT_PTR reading = Open(0x8000);  // binary only: read an existing file
  ASSERT_NE(-1, reading);
  EXPECT_EQ(4u, CabRead(reading, buffer, 4));
  EXPECT_EQ(0xFFFFFFFFu, CabWrite(reading, bytes, 1)) << "opened for reading only";
  EXPECT_EQ(0, CabClose(reading));

  INT_PTR both = Open(0x0002);  // read and write, existing file kept
  ASSERT_NE(-1, both);
  EXPECT_EQ(4u, CabRead(both, buffer, 4));
  EXPECT_EQ(1u, CabWrite(both, bytes, 1));
  EXPECT_EQ(0, CabClose(both));
  ASSERT_TRUE(ReadFileBytes(file, &content));
  EXPECT_EQ("0123056789", content);

  INT_PTR truncated = Open(0x0002 | 0x0100);
  ASSERT_NE(-1, truncated);
  EXPECT_EQ(0, CabClose(truncated));
  ASSERT_TRUE(ReadFileBytes(file, &content));
  EXPECT_EQ("", content);
}

TEST_F(CabinetFiles, OpenFilesAreSharedForReadingOnly) {
  ASSERT_TRUE(WriteFileBytes(file, "shared"));
  INT_PTR open = Open(0);
  ASSERT_NE(-1, open);
  HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, reader);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  HANDLE writer =
      CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_EQ(0, CabClose(open));
}

TEST_F(CabinetFiles, ReadSeekAndCloseReportInTheDecompressorsTerms) {
  ASSERT_TRUE(WriteFileBytes(file, "0123456789"));
  INT_PTR open = Open(0);
  ASSERT_NE(-1, open);
  char buffer[16] = {};
  EXPECT_EQ(7, CabSeek(open, 7, 0));
  EXPECT_EQ(3u, CabRead(open, buffer, 16)) << "short read at the end";
  EXPECT_EQ("789", std::string(buffer, 3));
  EXPECT_EQ(0u, CabRead(open, buffer, 16));
  EXPECT_EQ(5, CabSeek(open, -5, 2));
  EXPECT_EQ(7, CabSeek(open, 2, 1));
  EXPECT_EQ(-1, CabSeek(open, -20, 1));
  EXPECT_EQ(0, CabClose(open));
  EXPECT_EQ(-1, CabClose(NOT_A_HANDLE));
}

TEST(CabinetHeap, BlocksComeFromTheProcessHeap) {
  void* block = HeapAllocate(100);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(100u, HeapSize(GetProcessHeap(), 0, block));
  HeapRelease(block);
  EXPECT_EQ(nullptr, HeapAllocate(0xFFFFFFF0u));
}

// Notifications: the destination path travels in pv, inside the record that
// also tells whether a file has been written there.
class CabinetNotifications : public ::testing::Test {
 protected:
  void TearDown() override {
    if (target.held != nullptr) CloseHandle(target.held);
  }
  void SetUp() override {
    destination = scratch.Child(L"setup.exe");
    target = ExpansionTarget{destination.c_str(), false, false, nullptr};
    record = FDINOTIFICATION{};
    record.pv = &target;
    record.psz1 = const_cast<char*>("stored\\name.exe");
  }
  ScratchDirectory scratch;
  std::wstring destination;
  ExpansionTarget target;
  FDINOTIFICATION record;
};

TEST_F(CabinetNotifications, OnlyWholeFilesOfAStandaloneCabinetGoOn) {
  struct Case {
    int type;
    INT_PTR result;
  };
  for (const Case& c : {Case{0, 0}, Case{1, -1}, Case{4, -1}, Case{5, 0}, Case{6, -1}, Case{-2, -1}}) {
    EXPECT_EQ(c.result, CabNotify(static_cast<FDINOTIFICATIONTYPE>(c.type), &record)) << "type " << c.type;
  }
  EXPECT_FALSE(FileExists(destination));
  EXPECT_FALSE(target.file_written);
}

// Only a close that succeeds counts as a written file, and every new file
// at the destination takes back what the one before it counted.
TEST_F(CabinetNotifications, AFileCountsAsWrittenOnlyOnceItIsClosed) {
  record.hf = CabNotify(fdintCOPY_FILE, &record);
  ASSERT_NE(-1, record.hf);
  EXPECT_FALSE(target.file_written);
  EXPECT_EQ(1, CabNotify(fdintCLOSE_FILE_INFO, &record));
  EXPECT_TRUE(target.file_written);

  record.hf = CabNotify(fdintCOPY_FILE, &record);
  ASSERT_NE(-1, record.hf);
  EXPECT_FALSE(target.file_written) << "the second file truncated the first";
  EXPECT_EQ(1, CabNotify(fdintCLOSE_FILE_INFO, &record));
  EXPECT_TRUE(target.file_written);

  record.hf = CabNotify(fdintCOPY_FILE, &record);
  ASSERT_NE(-1, record.hf);
  ASSERT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(record.hf)));
  record.hf = NOT_A_HANDLE;
  EXPECT_EQ(0, CabNotify(fdintCLOSE_FILE_INFO, &record));
  EXPECT_FALSE(target.file_written) << "a failed close";
}

TEST_F(CabinetNotifications, CopyCreatesTheDestinationWhateverTheStoredName) {
  const INT_PTR out = CabNotify(fdintCOPY_FILE, &record);
  ASSERT_NE(-1, out);
  EXPECT_NE(0, out);
  char bytes[] = "new";
  EXPECT_EQ(3u, CabWrite(out, bytes, 3));
  EXPECT_EQ(0, CabClose(out));
  std::string content;
  ASSERT_TRUE(ReadFileBytes(destination, &content));
  EXPECT_EQ("new", content);

  const std::wstring unreachable = scratch.Child(L"missing\\setup.exe");
  target.destination_path = unreachable.c_str();
  EXPECT_EQ(-1, CabNotify(fdintCOPY_FILE, &record));
}

// A file that was at the destination before the expansion is not created
// again: the copy fails and the file keeps its bytes.
TEST_F(CabinetNotifications, CopyRefusesADestinationThatWasThereBefore) {
  ASSERT_TRUE(WriteFileBytes(destination, "an earlier, longer file"));
  EXPECT_EQ(-1, CabNotify(fdintCOPY_FILE, &record));
  std::string content;
  ASSERT_TRUE(ReadFileBytes(destination, &content));
  EXPECT_EQ("an earlier, longer file", content);
}

// Windows keeps a file's archive bit as SetFileAttributesW is told: a new
// file has it, and the call clears it unless the value asks for it. Wine sets
// it on every file whatever the call says, so only the value that reaches
// the call shows the mask: the stored attributes, masked with 0x27. The file
// itself keeps the three bits that Wine keeps as told.
TEST_F(CabinetNotifications, CloseHandsTheStoredAttributesMaskedToTheFourBits) {
  for (const USHORT stored : {0x00, 0x01, 0x02, 0x04, 0x20, 0x21, 0x27, 0x40, 0x61, 0x80, 0xA0, 0xFFFF}) {
    SCOPED_TRACE(stored);
    record.hf = CabNotify(fdintCOPY_FILE, &record);
    ASSERT_NE(-1, record.hf);
    record.attribs = stored;
    std::vector<RecordedCall> calls;
    {
      CallRecorder recorder({"SetFileAttributesW"});
      ASSERT_TRUE(recorder.active());
      EXPECT_EQ(1, CabNotify(fdintCLOSE_FILE_INFO, &record));
      calls = recorder.CallsOf("SetFileAttributesW");
    }
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(destination, calls[0].text);
    EXPECT_EQ(stored & 0x27u, calls[0].flags);
    EXPECT_EQ(stored & 0x07u, GetFileAttributesW(destination.c_str()) & 0x07u);
    SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(CabinetNotifications, FailedCloseGivesZeroAndStillSetsTheAttributes) {
  ASSERT_TRUE(WriteFileBytes(destination, "x"));
  record.hf = NOT_A_HANDLE;
  record.attribs = 0x03;
  EXPECT_EQ(0, CabNotify(fdintCLOSE_FILE_INFO, &record));
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            GetFileAttributesW(destination.c_str()) & 0x07u);
  SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
