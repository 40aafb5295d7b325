#include "text/bounded_string.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A destination with guard elements on both sides, so that a write outside
// [0, capacity) shows.
struct GuardedDestination {
  static constexpr WideChar GUARD = 0xBEEF;
  std::vector<WideChar> storage;
  uint32_t capacity;
  explicit GuardedDestination(uint32_t capacity_, const std::wstring& initial = L"")
      : storage(capacity_ + 8, GUARD), capacity(capacity_) {
    for (size_t i = 0; i < initial.size(); ++i) storage[4 + i] = initial[i];
    if (initial.size() < capacity_) storage[4 + initial.size()] = 0;
  }
  WideChar* data() { return storage.data() + 4; }
  std::wstring text() { return std::wstring(data()); }
  bool GuardsIntact() const {
    for (size_t i = 0; i < 4; ++i)
      if (storage[i] != GUARD || storage[storage.size() - 1 - i] != GUARD) return false;
    return true;
  }
};

std::wstring Repeat(size_t count, WideChar c = L'x') { return std::wstring(count, c); }

TEST(BoundedLength, StopsAtTerminatorOrCapacityAndNeverReadsTheLastElement) {
  std::vector<WideChar> full(260, L'a');
  EXPECT_EQ(259u, BoundedLength(full.data(), 260));
  EXPECT_EQ(0u, BoundedLength(full.data(), 1));
  EXPECT_EQ(0u, BoundedLength(full.data(), 0));
  EXPECT_EQ(0u, BoundedLength(nullptr, 260));
  EXPECT_EQ(3u, BoundedLength(L"abc", 260));
  EXPECT_EQ(3u, BoundedLength(L"abc", 4));
  EXPECT_EQ(2u, BoundedLength(L"abc", 3));
}

TEST(BoundedCopy, FitsUpToCapacityMinusOne) {
  GuardedDestination fits(260);
  EXPECT_TRUE(BoundedCopy(fits.data(), 260, Repeat(259).c_str()));
  EXPECT_EQ(Repeat(259), fits.text());
  EXPECT_TRUE(fits.GuardsIntact());

  GuardedDestination overflows(260, L"before");
  EXPECT_FALSE(BoundedCopy(overflows.data(), 260, Repeat(260).c_str()));
  EXPECT_EQ(L"", overflows.text());
  EXPECT_EQ(L'x', overflows.data()[1]);  // copied characters stay behind the terminator
  EXPECT_TRUE(overflows.GuardsIntact());
}

TEST(BoundedCopy, NullDestinationOrZeroCapacityWritesNothing) {
  EXPECT_FALSE(BoundedCopy(nullptr, 10, L"a"));
  GuardedDestination untouched(4, L"ab");
  EXPECT_FALSE(BoundedCopy(untouched.data(), 0, L"a"));
  EXPECT_EQ(L"ab", untouched.text());
  EXPECT_TRUE(untouched.GuardsIntact());
}

TEST(BoundedAppend, ReportsOverflowAndKeepsTheEarlierText) {
  struct Case {
    std::wstring initial;
    uint32_t capacity;
    std::wstring source;
    bool result;
    std::wstring after;
  };
  const Case cases[] = {
      {L"abc", 8, L"defg", true, L"abcdefg"},
      {L"abc", 8, L"defgh", false, L"abc"},
      {Repeat(259), 260, L"", true, Repeat(259)},
      {Repeat(259), 260, L"y", false, Repeat(259)},
      {L"", 1, L"", true, L""},
      {L"", 1, L"a", false, L""},
  };
  for (const Case& c : cases) {
    GuardedDestination d(c.capacity, c.initial);
    EXPECT_EQ(c.result, BoundedAppend(d.data(), c.capacity, c.source.c_str())) << c.after.size();
    EXPECT_EQ(c.after, d.text());
    EXPECT_TRUE(d.GuardsIntact());
  }
}

TEST(BoundedAppend, UnterminatedDestinationCountsAsFull) {
  GuardedDestination d(4);
  for (int i = 0; i < 4; ++i) d.data()[i] = L'z';
  EXPECT_TRUE(BoundedAppend(d.data(), 4, L""));
  EXPECT_EQ(0, d.data()[3]);
  for (int i = 0; i < 4; ++i) d.data()[i] = L'z';
  EXPECT_FALSE(BoundedAppend(d.data(), 4, L"a"));
  EXPECT_EQ(0, d.data()[3]);
  EXPECT_TRUE(d.GuardsIntact());
  EXPECT_FALSE(BoundedAppend(nullptr, 4, L"a"));
}

TEST(BoundedBuffer, OperationsUseTheCapacityAndKeepTheLastTerminator) {
  PathBuffer path;
  EXPECT_EQ(0, path.text[0]);
  EXPECT_EQ(0, path.text[260]);
  EXPECT_TRUE(path.Assign(Repeat(259).c_str()));
  EXPECT_TRUE(path.Truncate(259));
  EXPECT_FALSE(path.Truncate(260));
  EXPECT_EQ(259u, path.Length());
  EXPECT_FALSE(path.Append(L"y"));
  EXPECT_EQ(Repeat(259), std::wstring(path.text));
  EXPECT_FALSE(path.Assign(Repeat(260).c_str()));
  EXPECT_EQ(L"", std::wstring(path.text));
  EXPECT_EQ(0, path.text[260]);
  EXPECT_TRUE(path.Assign(L"abc"));
  EXPECT_TRUE(path.Truncate(10));  // behind the terminator: the text reads the same
  EXPECT_EQ(L"abc", std::wstring(path.text));
  EXPECT_TRUE(path.Truncate(1));
  EXPECT_EQ(L"a", std::wstring(path.text));

  std::unique_ptr<CommandBuffer> command(new CommandBuffer);
  EXPECT_TRUE(command->Assign(Repeat(32766).c_str()));
  EXPECT_FALSE(command->Append(L"y"));
  EXPECT_EQ(Repeat(32766), std::wstring(command->text));
  EXPECT_FALSE(command->Assign(Repeat(32767).c_str()));
  EXPECT_EQ(0, command->text[32767]);
}

TEST(CaseFolding, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(SameLetterIgnoreCase(L'Z', L'z'));
  EXPECT_TRUE(SameLetterIgnoreCase(L'a', L'A'));
  EXPECT_FALSE(SameLetterIgnoreCase(L'[', L'{'));
  EXPECT_FALSE(SameLetterIgnoreCase(L'@', L'`'));
  EXPECT_FALSE(SameLetterIgnoreCase(L'\u00C9', L'\u00E9'));
  EXPECT_TRUE(SameLetterIgnoreCase(L'\u00C9', L'\u00C9'));
}

TEST(StartsAndEndsWith, FollowTheFoldAndTheEmptyCases) {
  EXPECT_TRUE(StartsWithIgnoreCase(L"SETUP.EX_", L"setup"));
  EXPECT_TRUE(StartsWithIgnoreCase(L"anything", L""));
  EXPECT_TRUE(StartsWithIgnoreCase(L"", L""));
  EXPECT_FALSE(StartsWithIgnoreCase(L"set", L"setup"));
  EXPECT_FALSE(StartsWithIgnoreCase(nullptr, L"setup"));
  EXPECT_FALSE(StartsWithIgnoreCase(L"setup", nullptr));
  EXPECT_FALSE(StartsWithIgnoreCase(L"\u00C9t", L"\u00E9t"));

  EXPECT_TRUE(EndsWithIgnoreCase(L"", L""));
  EXPECT_TRUE(EndsWithIgnoreCase(L"a", L""));
  EXPECT_FALSE(EndsWithIgnoreCase(L"", L"a"));
  EXPECT_TRUE(EndsWithIgnoreCase(L"2.0-FULL", L"-full"));
  EXPECT_FALSE(EndsWithIgnoreCase(L"full", L"-full"));
  EXPECT_FALSE(EndsWithIgnoreCase(L"abc-full-x", L"-full"));
  EXPECT_FALSE(EndsWithIgnoreCase(nullptr, L""));
  EXPECT_FALSE(EndsWithIgnoreCase(L"a", nullptr));
}

TEST(FindIgnoreCase, FindsTheLeftmostOccurrence) {
  const WideChar* text = L"xAbC";
  EXPECT_EQ(text + 1, FindIgnoreCase(text, L"abc"));
  const WideChar* tail = L"xxab";
  EXPECT_EQ(tail + 2, FindIgnoreCase(tail, L"AB"));
  EXPECT_EQ(text, FindIgnoreCase(text, L""));
  EXPECT_EQ(text, FindIgnoreCase(text, nullptr));
  EXPECT_EQ(nullptr, FindIgnoreCase(nullptr, nullptr));
  EXPECT_EQ(nullptr, FindIgnoreCase(L"", L"a"));
  EXPECT_EQ(nullptr, FindIgnoreCase(L"xxa", L"ab"));
  const WideChar* repeated = L"ababab";
  EXPECT_EQ(repeated, FindIgnoreCase(repeated, L"BAB") - 1);
}

TEST(HasDashTag, NeedsADashOrTheEndBehindTheTag) {
  struct Case {
    const WideChar* text;
    bool result;
  };
  const Case cases[] = {
      {L"-MULTI", true},        {L"2.0-multi", true}, {L"-multi-full", true}, {L"-multiple", false},
      {L"-multix-multi", true}, {L"", false},         {L"multi", false},      {L"x-Multi-", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, HasDashTag(c.text, L"-multi")) << std::wstring(c.text).size();
}

// The empty tag occurs at the end of every text; the search for it ends.
TEST(HasDashTag, EmptyTagIsFoundAtTheEndOfAnyText) {
  for (const WideChar* text : {L"", L"a", L"x-y", L"2.0-full"}) EXPECT_TRUE(HasDashTag(text, L""));
  EXPECT_FALSE(HasDashTag(nullptr, L""));
}

TEST(FileNamePart, SplitsBehindTheLastBackslashButNeverAtIndexZero) {
  WideChar path[] = L"C:\\dir\\file.exe";
  EXPECT_EQ(path + 7, FileNamePart(path, 15));
  WideChar directory[] = L"C:\\dir\\";
  EXPECT_EQ(directory + 7, FileNamePart(directory, 7));
  EXPECT_EQ(0, *FileNamePart(directory, 7));
  WideChar leading[] = L"\\file";
  EXPECT_EQ(nullptr, FileNamePart(leading, 5));
  WideChar plain[] = L"file";
  EXPECT_EQ(nullptr, FileNamePart(plain, 4));
  EXPECT_EQ(nullptr, FileNamePart(path, 0));
  EXPECT_EQ(nullptr, FileNamePart(path, 1));
  WideChar slash[] = L"C:/dir/file";
  EXPECT_EQ(nullptr, FileNamePart(slash, 11));
  // The length given, not the terminator, bounds the search.
  EXPECT_EQ(path + 3, FileNamePart(path, 6));
}

TEST(BytesToHex, EncodesInMemoryOrderWithUpperCaseDigits) {
  const uint8_t bytes[] = {0x0F, 0xA0};
  GuardedDestination small(4, L"keep");
  EXPECT_FALSE(BytesToHex(bytes, 2, small.data(), 4));
  EXPECT_EQ(L"keep", std::wstring(small.data(), 4));
  GuardedDestination enough(5);
  EXPECT_TRUE(BytesToHex(bytes, 2, enough.data(), 5));
  EXPECT_EQ(L"0FA0", enough.text());
  EXPECT_TRUE(enough.GuardsIntact());

  const uint32_t value = 0x0001E25E;
  GuardedDestination word(9);
  EXPECT_TRUE(BytesToHex(&value, 4, word.data(), 9));
  EXPECT_EQ(L"5EE20100", word.text());

  GuardedDestination none(1, L"");
  EXPECT_TRUE(BytesToHex(bytes, 0, none.data(), 1));
  EXPECT_EQ(L"", none.text());
  EXPECT_FALSE(BytesToHex(bytes, 0, none.data(), 0));
}

TEST(FillBytes, SetsExactlyCountBytes) {
  for (uint32_t count : {0u, 1u, 3u, 4u, 7u, 9u}) {
    for (uint32_t offset : {0u, 1u, 3u}) {
      uint8_t storage[32];
      for (uint8_t& b : storage) b = 0xAA;
      void* result = FillBytes(storage + 4 + offset, 0, count);
      EXPECT_EQ(storage + 4 + offset, result);
      for (uint32_t i = 0; i < sizeof storage; ++i) {
        const bool inside = i >= 4 + offset && i < 4 + offset + count;
        EXPECT_EQ(inside ? 0x00 : 0xAA, storage[i]) << "count " << count << " offset " << offset << " byte " << i;
      }
    }
  }
  uint8_t pattern[5];
  FillBytes(pattern, 0x5C, 5);
  for (uint8_t b : pattern) EXPECT_EQ(0x5C, b);
}

}  // namespace
