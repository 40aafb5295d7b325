#include "cabinet/expand_cabinet.h"
#include "cabinet/expansion_by_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cabinet/cabinet_api.h"
#include "cabinet/cabinet_callbacks.h"
#include "cabinet/cabinet_writer.h"
#include "cabinet/recording_cabinet.h"
#include "support/call_recorder.h"
#include "support/test_support.h"

using cabinet_writer::FileRecord;
using cabinet_writer::Layout;
using cabinet_writer::StoredCabinet;
using cabinet_writer::StoredFile;
using test_support::BuiltProgram;
using test_support::CallRecorder;
using test_support::FileExists;
using test_support::ReadFileBytes;
using test_support::RecordedCall;
using test_support::ScratchDirectory;
using test_support::WriteFileBytes;

namespace {

using test_support::ExpandCabinet;

std::string Bytes(const std::wstring& path) {
  std::string bytes;
  EXPECT_TRUE(ReadFileBytes(path, &bytes)) << test_support::Narrow(path);
  return bytes;
}

std::string Fixture(const std::wstring& name) { return Bytes(BuiltProgram(L"cabinet_fixtures\\" + name)); }

// A date and time as a cabinet stores them (the bits of the MS-DOS file
// date and time: seven of the year since 1980, four of the month, five of the
// day; five of the hour, six of the minute, five of the seconds halved), as
// "YYYY-MM-DD hh:mm:ss".
std::string StoredCalendarTime(uint16_t date, uint16_t time) {
  char text[32];
  snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9), (date >> 5) & 15u, date & 31u,
           time >> 11, (time >> 5) & 63u, (time & 31u) * 2);
  return text;
}

// A file time as the clock on the wall of this machine's zone reads it now,
// in the same form: the cabinet's date and time are local ones.
std::string LocalCalendarTime(const FILETIME& universal) {
  FILETIME local;
  SYSTEMTIME t;
  if (!FileTimeToLocalFileTime(&universal, &local) || !FileTimeToSystemTime(&local, &t)) return "no time";
  char text[32];
  snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond);
  return text;
}

FILETIME AsFileTime(ULONGLONG value) { return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)}; }

struct Times {
  ULONGLONG creation;
  ULONGLONG last_write;
};

Times FileTimes(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  auto value = [](const FILETIME& t) { return static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime; };
  return Times{value(data.ftCreationTime), value(data.ftLastWriteTime)};
}

ULONGLONG Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

// Whether the file system under dir keeps a creation time that is set
// through a handle. Wine's file systems on Linux do not: they report the time
// of the change of the file's status instead.
bool CreationTimeCanBeSet(const std::wstring& dir) {
  const std::wstring probe = dir + L"\\creation-time-probe";
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME stored{0x12345600u, 0x01C00000u};
  SetFileTime(file, &stored, nullptr, nullptr);
  CloseHandle(file);
  const bool kept = FileTimes(probe).creation == (0x01C00000ull << 32 | 0x12345600u);
  DeleteFileW(probe.c_str());
  return kept;
}

class ExpandCabinetTest : public ::testing::Test {
 protected:
  void TearDown() override { SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL); }
  std::wstring Place(const std::wstring& name, const std::string& bytes) {
    const std::wstring path = scratch.Child(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path;
  }
  ScratchDirectory scratch;
  std::wstring destination = scratch.Child(L"setup.exe");
};

TEST_F(ExpandCabinetTest, StoredAndCompressedCabinetsOfOneFileExpand) {
  for (const wchar_t* name : {L"stored_one.cab", L"mszip_one.cab"}) {
    const std::string cabinet = Fixture(name);
    const std::vector<FileRecord> files = cabinet_writer::ReadFileRecords(cabinet);
    ASSERT_EQ(1u, files.size());
    const std::wstring source = Place(L"SETUP.EX_", cabinet);
    ASSERT_TRUE(ExpandCabinet(source.c_str(), destination.c_str())) << test_support::Narrow(name);
    EXPECT_EQ(Bytes(BuiltProgram(L"cabinet_fixtures\\one.exe")), Bytes(destination));
    EXPECT_EQ(files[0].attribs & 0x27u, GetFileAttributesW(destination.c_str()) & 0x27u);
    EXPECT_TRUE(FileExists(source)) << "the cabinet stays";
    // A destination that is there already fails the next expansion.
    SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(DeleteFileW(destination.c_str()));
  }
}

// A file at the destination before the expansion (perhaps a hard link to
// somebody else's file) is never truncated or written through: the
// expansion fails and the file keeps every byte.
TEST_F(ExpandCabinetTest, AnExistingDestinationFailsTheExpansionAndStaysByteIdentical) {
  const std::string before = "somebody else's file, longer than nothing";
  ASSERT_TRUE(WriteFileBytes(destination, before));
  const std::wstring source = Place(L"SETUP.EX_", Fixture(L"mszip_one.cab"));
  HANDLE held = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(ExpandCabinet(source.c_str(), destination.c_str(), &held));
  EXPECT_EQ(nullptr, held);
  EXPECT_EQ(before, Bytes(destination));
}

// What the expansion hands back holds the destination from its write on:
// nobody can open it for writing, rename it or delete it while it is held;
// reading it, and starting it as a program, still work. Closed, it is free.
TEST_F(ExpandCabinetTest, TheDestinationIsHeldAgainstWritingAndRenamingFromItsWrite) {
  const std::wstring source = Place(L"SETUP.EX_", Fixture(L"mszip_one.cab"));
  HANDLE held = nullptr;
  ASSERT_TRUE(ExpandCabinet(source.c_str(), destination.c_str(), &held));
  ASSERT_NE(nullptr, held);
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE writer = CreateFileW(destination.c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(MoveFileW(destination.c_str(), scratch.Child(L"moved.exe").c_str()));
  EXPECT_FALSE(DeleteFileW(destination.c_str()));
  EXPECT_EQ(Bytes(BuiltProgram(L"cabinet_fixtures\\one.exe")), Bytes(destination));
  ASSERT_TRUE(CloseHandle(held));
  writer = CreateFileW(destination.c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, writer);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST_F(ExpandCabinetTest, TwoFilesLeaveTheSecondOnesContentAndAttributes) {
  const std::string cabinet = Fixture(L"two_files.cab");
  const std::vector<FileRecord> files = cabinet_writer::ReadFileRecords(cabinet);
  ASSERT_EQ(2u, files.size());
  ASSERT_NE(files[0].date, files[1].date);
  ASSERT_TRUE(ExpandCabinet(Place(L"SETUP.EX_", cabinet).c_str(), destination.c_str()));
  EXPECT_EQ("the second file\n", Bytes(destination));
  EXPECT_EQ(files[1].attribs & 0x27u, GetFileAttributesW(destination.c_str()) & 0x27u);
}

// The stored date and time, read in the machine's zone, become the creation
// time; the last write time stays as the writing left it. Wine's file systems
// keep no creation time that is set, so what the file system keeps is seen on
// Windows only, and what the expansion asks of it, everywhere.
TEST_F(ExpandCabinetTest, StoredDateAndTimeBecomeTheCreationTimeOnly) {
  StoredFile file;
  file.name = "setup.exe";
  file.content = "crafted";
  ASSERT_EQ("2011-02-03 11:19:26", StoredCalendarTime(file.date, file.time));
  const std::string two = Fixture(L"two_files.cab");
  const std::vector<FileRecord> files = cabinet_writer::ReadFileRecords(two);
  ASSERT_EQ(2u, files.size());
  const struct {
    std::wstring source;
    std::string stored;  // of the file that stays: of two files, the second
  } cases[] = {
      {Place(L"SETUP.EX_", StoredCabinet(Layout{{file}})), "2011-02-03 11:19:26"},
      {Place(L"TWO.EX_", two), StoredCalendarTime(files[1].date, files[1].time)},
  };
  const bool kept_by_file_system = CreationTimeCanBeSet(scratch.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(test_support::Narrow(c.source));
    // The expansion makes its destination anew.
    SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(destination.c_str());
    const ULONGLONG before = Now();
    std::vector<RecordedCall> calls;
    {
      CallRecorder recorder({"SetFileTime"});
      ASSERT_TRUE(recorder.active());
      ASSERT_TRUE(ExpandCabinet(c.source.c_str(), destination.c_str()));
      calls = recorder.CallsOf("SetFileTime");
    }
    ASSERT_FALSE(calls.empty());
    const RecordedCall& last = calls.back();
    EXPECT_TRUE(last.creation_given);
    EXPECT_FALSE(last.other_times_given);
    EXPECT_EQ(c.stored, LocalCalendarTime(last.creation));
    const Times times = FileTimes(destination);
    if (kept_by_file_system) {
      EXPECT_EQ(c.stored, LocalCalendarTime(AsFileTime(times.creation)));
    }
    EXPECT_GE(times.last_write + 20000000, before) << "the last write time stays as the writing left it";
  }
}

TEST_F(ExpandCabinetTest, StoredDateZeroSetsNoCreationTimeAndStillSucceeds) {
  StoredFile file;
  file.name = "setup.exe";
  file.content = "no date";
  file.date = 0;
  file.time = 0;
  const ULONGLONG before = Now();
  ASSERT_TRUE(ExpandCabinet(Place(L"SETUP.EX_", StoredCabinet(Layout{{file}})).c_str(), destination.c_str()));
  EXPECT_EQ("no date", Bytes(destination));
  // The file system's own creation time: not before this test began (with a
  // margin for the coarse clock of some file systems).
  EXPECT_GE(FileTimes(destination).creation + 20000000, before);
}

TEST_F(ExpandCabinetTest, StoredAttributesAreMaskedToReadOnlyHiddenSystemAndArchive) {
  StoredFile file;
  file.name = "setup.exe";
  file.content = "read-only";
  file.attribs = 0x61;
  ASSERT_TRUE(ExpandCabinet(Place(L"SETUP.EX_", StoredCabinet(Layout{{file}})).c_str(), destination.c_str()));
  EXPECT_EQ(0x21u, GetFileAttributesW(destination.c_str()));
}

// Each continued cabinet fails, while the same cabinet without the marks of a
// set expands.
TEST_F(ExpandCabinetTest, FilesContinuedAcrossCabinetsFail) {
  StoredFile whole;
  whole.name = "setup.exe";
  whole.content = std::string(40000, 'k');
  ASSERT_TRUE(ExpandCabinet(Place(L"WHOLE.CAB", StoredCabinet(Layout{{whole}})).c_str(), destination.c_str()));

  StoredFile from_previous = whole;
  from_previous.folder = cabinet_writer::CONTINUED_FROM_PREVIOUS;
  Layout continued_from{{from_previous}, true, false};
  EXPECT_FALSE(ExpandCabinet(Place(L"FROM.CAB", StoredCabinet(continued_from)).c_str(), destination.c_str()));

  StoredFile to_next = whole;
  to_next.folder = cabinet_writer::CONTINUED_TO_NEXT;
  Layout continued_to{{to_next}, false, true};
  EXPECT_FALSE(ExpandCabinet(Place(L"TO.CAB", StoredCabinet(continued_to)).c_str(), destination.c_str()));
}

// The decompressor reports success for a cabinet that holds no file; the
// expansion does not, also where a file is already at the destination. The
// stored name plays no part: a file of any name is the destination's.
TEST_F(ExpandCabinetTest, OnlyACabinetThatWritesAFileAtTheDestinationExpands) {
  std::string uncounted = Fixture(L"stored_one.cab");
  uncounted[28] = uncounted[29] = 0;  // the header's file count
  StoredFile other;
  other.name = "readme.txt";
  other.content = "any stored name";
  const struct {
    const char* name;
    std::string cabinet;
    bool destination_before;
    bool expands;
  } cases[] = {
      {"no file, no folder data", StoredCabinet(Layout{}), false, false},
      {"no file, no folder data, destination present", StoredCabinet(Layout{}), true, false},
      {"folder data but a file count of 0", uncounted, false, false},
      {"one file of another name", StoredCabinet(Layout{{other}}), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW(destination.c_str());
    if (c.destination_before) {
      ASSERT_TRUE(WriteFileBytes(destination, "present before"));
    }
    const std::wstring source = Place(L"SETUP.EX_", c.cabinet);
    EXPECT_EQ(c.expands, ExpandCabinet(source.c_str(), destination.c_str()));
    if (c.expands) {
      EXPECT_EQ(other.content, Bytes(destination));
    } else if (c.destination_before) {
      EXPECT_EQ("present before", Bytes(destination));
    } else {
      EXPECT_FALSE(FileExists(destination));
    }
    EXPECT_TRUE(FileExists(source)) << "the cabinet stays";
  }
}

TEST_F(ExpandCabinetTest, PathsOutsideAsciiReachTheFilesUnchanged) {
  const std::wstring source_dir = scratch.Child(L"Qu\u00e9bec \u00c5ngstr\u00f6m");
  const std::wstring destination_dir = scratch.Child(L"\u5b89\u88c5 \U0001F600 \U00020BB7");
  ASSERT_TRUE(CreateDirectoryW(source_dir.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(destination_dir.c_str(), nullptr));
  const std::wstring source = source_dir + L"\\\u30bb\u30c3\u30c8.EX_";
  ASSERT_TRUE(WriteFileBytes(source, Fixture(L"mszip_one.cab")));
  const std::wstring target = destination_dir + L"\\s\u00e9tup \U0001F680.exe";
  ASSERT_TRUE(ExpandCabinet(source.c_str(), target.c_str()));
  EXPECT_EQ(Bytes(BuiltProgram(L"cabinet_fixtures\\one.exe")), Bytes(target));
}

TEST_F(ExpandCabinetTest, MissingDamagedOrTruncatedCabinetsFail) {
  const std::string good = Fixture(L"mszip_one.cab");
  // The first data block loses the signature with which every compressed
  // block begins (its data starts 8 bytes into the block).
  std::string damaged = good;
  const size_t first_block = static_cast<uint8_t>(good[36]) | static_cast<uint8_t>(good[37]) << 8;
  ASSERT_EQ("CK", good.substr(first_block + 8, 2));
  damaged[first_block + 8] = 'X';
  const std::string truncated = good.substr(0, good.size() / 2);
  EXPECT_FALSE(ExpandCabinet(scratch.Child(L"ABSENT.EX_").c_str(), destination.c_str()));
  EXPECT_FALSE(ExpandCabinet(Place(L"DAMAGED.EX_", damaged).c_str(), destination.c_str()));
  EXPECT_FALSE(ExpandCabinet(Place(L"TRUNC.EX_", truncated).c_str(), destination.c_str()));
  EXPECT_FALSE(ExpandCabinet(Place(L"NOTCAB.EX_", "not a cabinet").c_str(), destination.c_str()));
}

TEST_F(ExpandCabinetTest, ACabinetHandleThatCannotBeReadFailsAfterLoading) {
  const CabinetApi saved = cabinet_api;
  cabinet_api = CabinetApi{};
  HANDLE directory = CreateFileW(scratch.path().c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, directory);
  EXPECT_FALSE(ExpandHeldCabinet(INVALID_HANDLE_VALUE, directory, L"setup.exe"));
  EXPECT_NE(nullptr, cabinet_api.library);
  EXPECT_FALSE(FileExists(destination));
  CloseHandle(directory);
  cabinet_api = saved;
}

// The recording library stands in for the system's, so that the calls into
// the decompressor can be seen. It passes every call on to the real one.
class RecordedExpansion : public ExpandCabinetTest {
 protected:
  void SetUp() override {
    saved = cabinet_api;
    const HMODULE recording = LoadLibraryW(BuiltProgram(L"recording_cabinet.dll").c_str());
    ASSERT_NE(nullptr, recording);
    auto calls = reinterpret_cast<RecordedCabinetCallsFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(recording, "RecordedCalls")));
    ASSERT_NE(nullptr, calls);
    recorded = calls();
    *recorded = RecordedCabinetCalls{};
    cabinet_api = CabinetApi{};
    cabinet_api.library = recording;
  }
  void TearDown() override {
    cabinet_api = saved;
    ExpandCabinetTest::TearDown();
  }
  CabinetApi saved;
  RecordedCabinetCalls* recorded = nullptr;
};

// The decompressor is given no path: the held cabinet's name and no
// directory, which CabOpen turns back into an open of the held file.
TEST_F(RecordedExpansion, TheDecompressorIsGivenTheHeldCabinetByNameAndNoPath) {
  const std::wstring source = Place(L"SETUP.EX_", Fixture(L"stored_one.cab"));
  HANDLE cabinet = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, cabinet);
  HANDLE directory = CreateFileW(scratch.path().c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, directory);
  EXPECT_TRUE(ExpandHeldCabinet(cabinet, directory, L"setup.exe"));
  char expected[HELD_CABINET_NAME_SIZE];
  HeldCabinetName(cabinet, expected);
  EXPECT_EQ(1, recorded->copies);
  EXPECT_STREQ(expected, recorded->cabinet_name);
  EXPECT_EQ('|', recorded->cabinet_name[0]);
  EXPECT_STREQ("", recorded->cabinet_path);
  EXPECT_NE(nullptr, recorded->user_value);
  EXPECT_STREQ(L"setup.exe", recorded->destination_name);
  CloseHandle(directory);
  CloseHandle(cabinet);
}

TEST_F(RecordedExpansion, ContextIsDestroyedOnceWhetherTheCopySucceedsOrFails) {
  const std::string good = Fixture(L"mszip_one.cab");
  EXPECT_FALSE(ExpandCabinet(Place(L"TRUNC.EX_", good.substr(0, good.size() / 2)).c_str(), destination.c_str()));
  EXPECT_EQ(1, recorded->creates);
  EXPECT_EQ(1, recorded->copies);
  EXPECT_EQ(1, recorded->destroys);
  EXPECT_EQ(recorded->created, recorded->destroyed);

  // What the failed expansion left at the destination would fail this one.
  DeleteFileW(destination.c_str());
  EXPECT_TRUE(ExpandCabinet(Place(L"SETUP.EX_", good).c_str(), destination.c_str()));
  EXPECT_EQ(2, recorded->destroys);
  EXPECT_EQ(recorded->created, recorded->destroyed);
}

TEST_F(RecordedExpansion, SecondExpansionLoadsNothingButLooksTheEntryPointsUpAgain) {
  const std::wstring source = Place(L"SETUP.EX_", Fixture(L"stored_one.cab"));
  const HMODULE recording = cabinet_api.library;
  EXPECT_TRUE(ExpandCabinet(source.c_str(), destination.c_str()));
  cabinet_api.fdi_create = nullptr;
  cabinet_api.fdi_copy = nullptr;
  cabinet_api.fdi_destroy = nullptr;
  ASSERT_TRUE(DeleteFileW(destination.c_str()));
  EXPECT_TRUE(ExpandCabinet(source.c_str(), destination.c_str()));
  EXPECT_EQ(recording, cabinet_api.library);
  EXPECT_EQ(2, recorded->creates);
  EXPECT_EQ(2, recorded->destroys);
}

}  // namespace
