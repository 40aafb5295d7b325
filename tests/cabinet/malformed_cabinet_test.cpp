// Malformed cabinets through the real expansion: a fixed-seed run of mutants
// of the packed fixtures (truncated, bits flipped, header, folder, file and
// data fields set to hostile values) through ExpandCabinet on the system's
// library, seen through the recording library. For each one: no crash,
// nothing written but the destination, every block and handle given back, and
// success only with bytes that the original cabinet holds for a file of the
// mutant's own file table. CABINET_MUTANTS sets the count (default 3000);
// CABINET_TRACE set prints each mutant's changed bytes before its expansion.
#include "cabinet/expand_cabinet.h"
#include "cabinet/expansion_by_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cabinet/cabinet_api.h"
#include "cabinet/recording_cabinet.h"
#include "support/call_recorder.h"
#include "support/handle_count.h"
#include "support/test_support.h"

using test_support::BuiltProgram;
using test_support::CallRecorder;
using test_support::ListDirectory;
using test_support::ReadFileBytes;
using test_support::RecordedCall;
using test_support::ScratchDirectory;
using test_support::UnclosedHandles;
using test_support::UnfreedBlocks;
using test_support::WriteFileBytes;

namespace {

using test_support::ExpandCabinet;

uint32_t Get(const std::string& in, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return value;
}

void Put(std::string& out, size_t at, int bytes, uint32_t value) {
  for (int i = 0; i < bytes && at + static_cast<size_t>(i) < out.size(); ++i) {
    out[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
  }
}

struct Fixture {
  std::string cabinet;
  std::string folder_data;  // the packed files, joined in their order
};

// The byte ranges of a file record that an expansion may leave as the
// destination: what the original folder holds at the record's offset.
struct FileRecord {
  uint32_t size;
  uint32_t offset;
};

void ReadRecords(const std::string& cabinet, size_t at, std::vector<FileRecord>& records) {
  const uint32_t count = Get(cabinet, 28, 2);
  for (uint32_t i = 0; i < count && at + 16 <= cabinet.size(); ++i) {
    records.push_back(FileRecord{Get(cabinet, at, 4), Get(cabinet, at + 4, 4)});
    at += 16;
    while (at < cabinet.size() && cabinet[at] != 0) ++at;
    ++at;
  }
}

// Where the file records begin when they are read in sequence behind the
// folder records, past the reserved areas and the names of neighbouring
// cabinets that the flags announce; 0 when that lies outside the cabinet.
size_t BehindFolders(const std::string& cabinet) {
  const uint32_t flags = Get(cabinet, 30, 2);
  size_t at = 36;
  uint32_t folder_reserve = 0;
  if (flags & 4) {
    if (at + 4 > cabinet.size()) return 0;
    folder_reserve = Get(cabinet, at + 2, 1);
    at += 4 + Get(cabinet, at, 2);
  }
  for (int strings = ((flags & 1) ? 2 : 0) + ((flags & 2) ? 2 : 0); strings > 0; --strings) {
    while (at < cabinet.size() && cabinet[at] != 0) ++at;
    ++at;
  }
  at += Get(cabinet, 26, 2) * (8 + folder_reserve);
  return at < cabinet.size() ? at : 0;
}

// The file records of a cabinet, read both where its header points and in
// sequence behind its folders (a decompressor may take either), as far as
// they lie within it.
std::vector<FileRecord> FileRecords(const std::string& cabinet) {
  std::vector<FileRecord> records;
  if (cabinet.size() < 36) return records;
  ReadRecords(cabinet, Get(cabinet, 16, 4), records);
  if (const size_t behind = BehindFolders(cabinet)) ReadRecords(cabinet, behind, records);
  return records;
}

// The checksum of a data block: its bytes, then its two size fields, folded
// into 32 bits four bytes at a time.
uint32_t Checksum(const std::string& bytes, size_t at, size_t count, uint32_t seed) {
  for (size_t n = count / 4; n > 0; --n, at += 4) seed ^= Get(bytes, at, 4);
  uint32_t rest = 0;
  for (size_t k = count % 4; k > 0; --k)
    rest |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at++])) << (8 * (k - 1));
  return seed ^ rest;
}

// Whether every data block of the first folder lies within the cabinet and
// carries a checksum that is 0 (none) or matches.
bool DataChecksumsMatch(const std::string& cabinet) {
  if (cabinet.size() < 44 || (Get(cabinet, 30, 2) & 4)) return false;
  size_t at = Get(cabinet, 36, 4);
  for (uint32_t block = Get(cabinet, 40, 2); block > 0; --block) {
    if (at + 8 > cabinet.size()) return false;
    const size_t size = Get(cabinet, at + 4, 2);
    if (at + 8 + size > cabinet.size()) return false;
    const uint32_t stored = Get(cabinet, at, 4);
    if (stored != 0 && stored != Checksum(cabinet, at + 4, 4, Checksum(cabinet, at + 8, size, 0))) return false;
    at += 8 + size;
  }
  return true;
}

// Whether the mutant keeps the original's folder record and data blocks.
bool SameData(const std::string& original, const std::string& mutant) {
  const size_t data_at = Get(original, 36, 4);
  return mutant.size() >= original.size() && mutant.compare(36, 8, original, 36, 8) == 0 &&
         mutant.compare(data_at, original.size() - data_at, original, data_at) == 0;
}

// A random value, often one on a boundary.
uint32_t Hostile(std::mt19937& random, uint32_t original, uint32_t size) {
  const uint32_t values[] = {0,        1,        2,           0x7F,       0x80,         0xFF,         0x7FFF,
                             0x8000,   0xFFFF,   0x7FFFFFFF,  0xFFFFFFFF, original + 1, original - 1, size,
                             size + 1, size - 1, original * 2};
  if (random() % 3 == 0) return static_cast<uint32_t>(random());
  return values[random() % (sizeof values / sizeof values[0])];
}

std::string Mutate(const std::string& original, std::mt19937& random) {
  std::string m = original;
  const uint32_t size = static_cast<uint32_t>(m.size());
  const uint32_t files_at = Get(m, 16, 4);
  const uint32_t data_at = Get(m, 36, 4);
  switch (random() % 8) {
    case 0:  // truncated
      m.resize(random() % m.size());
      break;
    case 1:  // bits flipped anywhere
      for (uint32_t n = 1 + random() % 8; n > 0; --n) m[random() % m.size()] ^= static_cast<char>(1 << (random() % 8));
      break;
    case 2: {  // header: sizes, offsets, counts, flags, set fields, version
      const struct {
        size_t at;
        int bytes;
      } fields[] = {{8, 4}, {16, 4}, {24, 1}, {25, 1}, {26, 2}, {28, 2}, {30, 2}, {32, 2}, {34, 2}};
      const auto& f = fields[random() % 9];
      Put(m, f.at, f.bytes, Hostile(random, Get(m, f.at, f.bytes), size));
      break;
    }
    case 3: {  // folder: where its data starts, its block count, its compression
      const size_t at = 36 + (random() % 3 == 0 ? 0 : random() % 2 == 0 ? 4 : 6);
      const int bytes = at == 36 ? 4 : 2;
      Put(m, at, bytes, Hostile(random, Get(m, at, bytes), size));
      break;
    }
    case 4: {  // a file record's size, offset, folder, date, time, attributes
      const uint32_t records = Get(m, 28, 2);
      size_t at = files_at;
      for (uint32_t skip = random() % records; skip > 0 && at + 16 < m.size(); --skip) {
        at += 16;
        while (at < m.size() && m[at] != 0) ++at;
        ++at;
      }
      const size_t offsets[] = {0, 4, 8, 10, 12, 14};
      const size_t field = offsets[random() % 6];
      const int bytes = field < 8 ? 4 : 2;
      if (at + field + static_cast<size_t>(bytes) <= m.size())
        Put(m, at + field, bytes, Hostile(random, Get(m, at + field, bytes), size));
      break;
    }
    case 5: {  // a file name: a path that climbs out, or no terminator
      const size_t name_at = files_at + 16;
      if (random() % 2 == 0) {
        const std::string climbing = "..\\..\\..\\x.exe";
        for (size_t i = 0; i < climbing.size() && name_at + i < data_at && name_at + i < m.size(); ++i)
          m[name_at + i] = climbing[i];
      } else {
        for (size_t i = name_at; i < data_at && i < m.size(); ++i)
          if (m[i] == 0) m[i] = 'A';
      }
      break;
    }
    case 6: {  // a data block's checksum, sizes, or one of its bytes
      size_t at = data_at;
      for (uint32_t skip = random() % 4; skip > 0 && at + 8 <= m.size(); --skip) at += 8 + Get(m, at + 4, 2);
      if (at + 8 > m.size()) break;
      const uint32_t pick = random() % 4;
      if (pick == 0) Put(m, at, 4, Hostile(random, Get(m, at, 4), size));
      if (pick == 1) Put(m, at + 4, 2, Hostile(random, Get(m, at + 4, 2), size));  // compressed size
      if (pick == 2) Put(m, at + 6, 2, Hostile(random, Get(m, at + 6, 2), size));  // expanded size
      if (pick == 3 && at + 8 < m.size()) m[at + 8 + random() % std::min<size_t>(64, m.size() - at - 8)] ^= 0x10;
      break;
    }
    default:  // bytes appended or cut out in the middle
      if (random() % 2 == 0) {
        m += std::string(1 + random() % 64, static_cast<char>(random()));
      } else {
        const size_t at = random() % m.size();
        m.erase(at, 1 + random() % 16);
      }
      break;
  }
  return m;
}

// Where a mutant differs from its original, for the report of a failure.
std::string Differences(const std::string& original, const std::string& mutant) {
  std::string places;
  int shown = 0;
  for (size_t at = 0; at < original.size() && at < mutant.size() && shown < 8; ++at) {
    if (original[at] == mutant[at]) continue;
    places += " " + std::to_string(at) + "=" + std::to_string(static_cast<uint8_t>(mutant[at]));
    ++shown;
  }
  return places;
}

std::string Bytes(const std::wstring& path) {
  std::string bytes;
  EXPECT_TRUE(ReadFileBytes(path, &bytes)) << test_support::Narrow(path);
  return bytes;
}

// Whether nobody holds the file open: an open without sharing succeeds.
bool NotOpen(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

TEST(MalformedCabinets, NeverCrashWriteElsewhereLeakOrSucceedWithForeignBytes) {
  const std::wstring fixtures = BuiltProgram(L"cabinet_fixtures\\");
  const std::string one = Bytes(fixtures + L"one.exe");
  const std::vector<Fixture> originals = {
      {Bytes(fixtures + L"stored_one.cab"), one},
      {Bytes(fixtures + L"mszip_one.cab"), one},
      {Bytes(fixtures + L"two_files.cab"), Bytes(fixtures + L"first.exe") + Bytes(fixtures + L"second.exe")},
  };
  const char* count_text = std::getenv("CABINET_MUTANTS");
  const int count = count_text != nullptr ? std::atoi(count_text) : 3000;

  const CabinetApi saved = cabinet_api;
  const HMODULE recording = LoadLibraryW(BuiltProgram(L"recording_cabinet.dll").c_str());
  ASSERT_NE(nullptr, recording);
  RecordedCabinetCalls* recorded = reinterpret_cast<RecordedCabinetCallsFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(recording, "RecordedCalls")))();
  cabinet_api = CabinetApi{};
  cabinet_api.library = recording;

  ScratchDirectory scratch;
  const std::wstring source_dir = scratch.Child(L"in");
  const std::wstring destination_dir = scratch.Child(L"out");
  ASSERT_TRUE(CreateDirectoryW(source_dir.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(destination_dir.c_str(), nullptr));
  const std::wstring source = source_dir + L"\\SETUP.EX_";
  const std::wstring destination = destination_dir + L"\\setup.exe";

  // The unchanged fixtures expand; they also warm up what the platform keeps
  // for the rest of the process (the loaded library and its first blocks).
  for (const Fixture& f : originals) {
    ASSERT_TRUE(DataChecksumsMatch(f.cabinet));
    ASSERT_TRUE(WriteFileBytes(source, f.cabinet));
    ASSERT_TRUE(ExpandCabinet(source.c_str(), destination.c_str()));
    ASSERT_TRUE(DeleteFileW(destination.c_str()));
  }

  // The blocks and handles of our own code, counted from its calls: a count
  // of the whole heap would also see the platform's own blocks, and under a
  // heap that serves small blocks from shared groups (Wine 10's process heap
  // does) it moves by groups, not by blocks.
  CallRecorder product_calls({"HeapAlloc", "HeapFree", "CreateFileW", "CloseHandle"});
  ASSERT_TRUE(product_calls.active());
  std::mt19937 random(20240917u);
  int succeeded = 0;
  int failed = 0;
  int left_by_decompressor = 0;
  int without_folders = 0;
  int damaged_compressed = 0;
  int empty_successes = 0;
  int unchecked_blocks = 0;
  for (int i = 0; i < count; ++i) {
    const Fixture& original = originals[static_cast<size_t>(i) % originals.size()];
    const std::string mutant = Mutate(original.cabinet, random);
    // Wine's library reads through a null pointer on a cabinet whose folder
    // count is 0 while its files name folder 0; no caller can catch that.
    if (mutant.size() >= 28 && Get(mutant, 26, 2) == 0) {
      ++without_folders;
      continue;
    }
    // And it writes behind its own buffer while inflating a damaged
    // compressed block (seen as a page fault on write), so such blocks cannot
    // be run in this process either.
    if (Get(original.cabinet, 42, 2) == 1 && !SameData(original.cabinet, mutant) && !DataChecksumsMatch(mutant)) {
      ++damaged_compressed;
      continue;
    }
    ASSERT_TRUE(WriteFileBytes(source, mutant));
    // What an expansion may leave: the bytes the original holds for one of
    // the mutant's file records.
    std::vector<std::string> allowed;
    for (const FileRecord& r : FileRecords(mutant)) {
      if (r.offset <= original.folder_data.size() && r.size <= original.folder_data.size() - r.offset)
        allowed.push_back(original.folder_data.substr(r.offset, r.size));
    }
    *recorded = RecordedCabinetCalls{};
    if (std::getenv("CABINET_TRACE"))
      std::fprintf(stderr, "mutant %d:%s\n", i, Differences(original.cabinet, mutant).c_str());
    product_calls.Clear();
    const bool expanded = ExpandCabinet(source.c_str(), destination.c_str());
    const std::vector<RecordedCall> calls = product_calls.calls();

    SCOPED_TRACE("mutant " + std::to_string(i) + " of " + std::to_string(mutant.size()) + " bytes, changed at" +
                 Differences(original.cabinet, mutant));
    ASSERT_EQ(1, recorded->destroys);
    ASSERT_EQ(0, recorded->live_handles);
    // Our own blocks all go back: the only ones left are those the
    // decompressor took through the memory callbacks and never released.
    ASSERT_GE(recorded->live_blocks, 0);
    ASSERT_EQ(static_cast<size_t>(recorded->live_blocks), UnfreedBlocks(calls).size());
    ASSERT_EQ(std::vector<HANDLE>{}, UnclosedHandles(calls));
    if (recorded->live_blocks > 0) ++left_by_decompressor;
    ASSERT_EQ(std::vector<std::wstring>{L"SETUP.EX_"}, ListDirectory(source_dir));
    ASSERT_TRUE(NotOpen(source));
    ASSERT_EQ(mutant, Bytes(source)) << "the cabinet stays as it was";
    const std::vector<std::wstring> written = ListDirectory(destination_dir);
    ASSERT_TRUE(written.empty() || written == std::vector<std::wstring>{L"setup.exe"});
    ASSERT_EQ((std::vector<std::wstring>{L"in", L"out"}), ListDirectory(scratch.path()));
    if (expanded && written.empty()) {
      // The decompressor reports success for a cabinet without files.
      ASSERT_EQ(0u, Get(mutant, 28, 2));
      ++empty_successes;
    } else if (expanded) {
      ASSERT_TRUE(NotOpen(destination));
      const std::string content = Bytes(destination);
      bool known = false;
      for (const std::string& a : allowed) known = known || a == content;
      ASSERT_EQ(0, recorded->live_blocks);
      // Other bytes may come only from changed data blocks (a pair of flips
      // can even keep the checksum), never from the original's data.
      if (!known) {
        ASSERT_FALSE(SameData(original.cabinet, mutant))
            << "success with " << content.size() << " bytes that no file record of the mutant gives";
        if (!DataChecksumsMatch(mutant)) ++unchecked_blocks;
      }
      ++succeeded;
    } else {
      ++failed;
    }
    if (!written.empty()) {
      SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
      ASSERT_TRUE(NotOpen(destination));
      ASSERT_TRUE(DeleteFileW(destination.c_str()));
    }
  }
  cabinet_api = saved;
  // Both outcomes occurred: the mutations reach past the first checks.
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
  std::printf(
      "%d mutants: %d expanded, %d of them without a file; %d failed, after %d of them the decompressor "
      "kept blocks; left out: %d without folders, %d with damaged compressed blocks; %d expanded blocks "
      "whose checksum is wrong\n",
      count, succeeded + empty_successes, empty_successes, failed, left_by_decompressor, without_folders,
      damaged_compressed, unchecked_blocks);
}

}  // namespace
