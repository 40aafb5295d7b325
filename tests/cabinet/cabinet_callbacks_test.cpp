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

// A file under a directory with letters outside ASCII, held open for reading
// as the unpacking holds a cabinet, and opened through the name of the hold.
class CabinetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.Child(NON_ASCII);
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    file = dir + L"\\data.bin";
  }
  void TearDown() override {
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  }
  // Holds the file (written first with bytes) and opens it by the hold's name.
  INT_PTR Open(int flags, const std::string& bytes) {
    EXPECT_TRUE(WriteFileBytes(file, bytes));
    held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, held);
    HeldCabinetName(held, name);
    return CabOpen(name, flags, 0);
  }

  ScratchDirectory scratch;
  std::wstring dir;
  std::wstring file;
  HANDLE held = INVALID_HANDLE_VALUE;
  char name[HELD_CABINET_NAME_SIZE] = {};
};

// No path is opened, however it is spelled, and nothing for writing: only the
// name of a held file, exactly as HeldCabinetName writes it.
TEST_F(CabinetFiles, OpenTakesOnlyTheNameOfAHeldFileForReading) {
  const INT_PTR reading = Open(0x8000, "0123456789");  // binary only: read
  ASSERT_NE(-1, reading);
  char buffer[16];
  EXPECT_EQ(4u, CabRead(reading, buffer, 4));
  EXPECT_EQ("0123", std::string(buffer, 4));
  char bytes[] = "x";
  EXPECT_EQ(0xFFFFFFFFu, CabWrite(reading, bytes, 1)) << "opened for reading only";
  EXPECT_EQ(0, CabClose(reading));

  for (const int flags : {0x0001, 0x0002, 0x0100, 0x0001 | 0x0100, 0x0002 | 0x0100}) {
    EXPECT_EQ(-1, CabOpen(name, flags, 0)) << "flags " << flags;
  }
  // Paths of existing files, outside ASCII and within it.
  const std::wstring plain = scratch.Child(L"plain.bin");
  ASSERT_TRUE(WriteFileBytes(plain, "plain"));
  for (const std::wstring& existing : {file, plain}) {
    std::string path = Narrow(existing);
    EXPECT_EQ(-1, CabOpen(&path[0], 0, 0)) << path;
  }
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  std::string short_name = std::string(name).substr(0, HELD_CABINET_NAME_SIZE - 2);
  std::string longer = std::string(name) + "0";
  std::string no_bar = std::string(name).substr(1);
  for (std::string* text : {&short_name, &longer, &no_bar}) {
    EXPECT_EQ(-1, CabOpen(&(*text)[0], 0, 0)) << *text;
  }
  if (upper != name) {
    EXPECT_EQ(-1, CabOpen(&upper[0], 0, 0)) << upper;
  }
  EXPECT_EQ(-1, CabOpen(nullptr, 0, 0));
}

TEST_F(CabinetFiles, OpenFilesAreSharedForReadingOnly) {
  INT_PTR open = Open(0, "shared");
  ASSERT_NE(-1, open);
  CloseHandle(held);
  held = INVALID_HANDLE_VALUE;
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
  INT_PTR open = Open(0, "0123456789");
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

// Notifications: the held directory and the destination's name travel in pv,
// inside the record that also tells whether a file has been written there.
class CabinetNotifications : public ::testing::Test {
 protected:
  void TearDown() override {
    if (target.held != nullptr) CloseHandle(target.held);
    if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
  }
  void SetUp() override {
    destination = scratch.Child(L"setup.exe");
    directory = CreateFileW(scratch.path().c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, directory);
    target = ExpansionTarget{directory, L"setup.exe", false, false, nullptr};
    record = FDINOTIFICATION{};
    record.pv = &target;
    record.psz1 = const_cast<char*>("stored\\name.exe");
  }
  ScratchDirectory scratch;
  std::wstring destination;
  HANDLE directory = INVALID_HANDLE_VALUE;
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

  // One name in the held directory, never a path out of it.
  target.destination_name = L"missing\\setup.exe";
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

// The attributes set through the writing handle, as that call received them.
DWORD given_attributes = 0;
int attribute_calls = 0;
void* real_set_information = nullptr;
BOOL WINAPI RecordSetInformation(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID record, DWORD bytes) {
  if (kind == FileBasicInfo) {
    ++attribute_calls;
    given_attributes = static_cast<const FILE_BASIC_INFO*>(record)->FileAttributes;
  }
  return reinterpret_cast<decltype(&SetFileInformationByHandle)>(real_set_information)(handle, kind, record, bytes);
}

// Windows keeps a file's archive bit as it is told: a new file has it, and
// setting the attributes clears it unless the value asks for it. Wine sets it
// on every file whatever the call says, so only the value that reaches the
// call shows the mask: the stored attributes, masked with 0x27, set through
// the written file's own handle (none stored: a normal file). The file
// itself keeps the three bits that Wine keeps as told.
TEST_F(CabinetNotifications, CloseHandsTheStoredAttributesMaskedToTheFourBits) {
  for (const USHORT stored : {0x00, 0x01, 0x02, 0x04, 0x20, 0x21, 0x27, 0x40, 0x61, 0x80, 0xA0, 0xFFFF}) {
    SCOPED_TRACE(stored);
    record.hf = CabNotify(fdintCOPY_FILE, &record);
    ASSERT_NE(-1, record.hf);
    record.attribs = stored;
    attribute_calls = 0;
    {
      test_support::ImportPatch patch("SetFileInformationByHandle", reinterpret_cast<void*>(&RecordSetInformation));
      ASSERT_NE(nullptr, patch.original());
      real_set_information = patch.original();
      EXPECT_EQ(1, CabNotify(fdintCLOSE_FILE_INFO, &record));
    }
    ASSERT_EQ(1, attribute_calls);
    EXPECT_EQ((stored & 0x27u) != 0 ? stored & 0x27u : static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), given_attributes);
    EXPECT_EQ(stored & 0x07u, GetFileAttributesW(destination.c_str()) & 0x07u);
    SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
    CloseHandle(target.held);
    target.held = nullptr;
  }
}

// A close that fails gives 0: the file is no file of the cabinet.
TEST_F(CabinetNotifications, FailedCloseGivesZero) {
  ASSERT_TRUE(WriteFileBytes(destination, "x"));
  record.hf = NOT_A_HANDLE;
  record.attribs = 0x03;
  EXPECT_EQ(0, CabNotify(fdintCLOSE_FILE_INFO, &record));
  EXPECT_FALSE(target.file_written);
}

}  // namespace
