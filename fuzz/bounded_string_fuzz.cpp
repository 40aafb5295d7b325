// Fuzzing the bounded string operations against plain models of each one,
// written here from their contracts. Every buffer is a heap block of exactly
// the size the operation may touch, so the sanitizer reports any access at or
// behind the capacity; the models decide result and contents.
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "text/bounded_string.h"

namespace {

typedef std::vector<WideChar> Units;

WideChar ModelFold(WideChar c) {
  static const char UPPER[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 26; ++i) {
    if (c == static_cast<WideChar>(UPPER[i])) return static_cast<WideChar>('a' + i);
  }
  return c;
}

bool ModelSame(WideChar a, WideChar b) { return ModelFold(a) == ModelFold(b); }

// Characters of a terminated text in front of its terminator.
Units Text(const WideChar* text) {
  Units units;
  while (*text != 0) units.push_back(*text++);
  return units;
}

bool MatchesAt(const Units& text, size_t at, const Units& pattern) {
  if (at + pattern.size() > text.size()) return false;
  for (size_t k = 0; k < pattern.size(); ++k) {
    if (!ModelSame(text[at + k], pattern[k])) return false;
  }
  return true;
}

// Index of the first terminator among the first limit units, or limit.
size_t ModelLength(const WideChar* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

void CheckFill(FuzzInput& in) {
  const uint32_t count = in.Unit() % 300;
  const uint32_t offset = in.Byte() % 4;
  const uint8_t value = in.Byte();
  std::unique_ptr<uint8_t[]> block(new uint8_t[offset + count]);
  for (uint32_t i = 0; i < offset + count; ++i) block[i] = static_cast<uint8_t>(~value);
  FUZZ_CHECK(FillBytes(block.get() + offset, value, count) == block.get() + offset);
  for (uint32_t i = 0; i < offset; ++i) FUZZ_CHECK(block[i] == static_cast<uint8_t>(~value));
  for (uint32_t i = offset; i < offset + count; ++i) FUZZ_CHECK(block[i] == value);
}

void CheckLength(FuzzInput& in) {
  const uint32_t capacity = in.Unit() % 2100;
  const Units units = in.RawUnits(capacity == 0 ? 0 : capacity - 1);
  // Only the units in front of text[capacity - 1] exist.
  ExactUnits text(units.size());
  for (size_t i = 0; i < units.size(); ++i) text[i] = units[i];
  const uint32_t expected = capacity == 0 ? 0 : static_cast<uint32_t>(ModelLength(text.get(), capacity - 1));
  FUZZ_CHECK(BoundedLength(capacity == 0 ? nullptr : text.get(), capacity) == expected);
  FUZZ_CHECK(BoundedLength(nullptr, capacity) == 0);
}

// A destination of capacity units filled from the input, and a source.
struct CopyCase {
  uint32_t capacity;
  Units before;
  Units source;
};

CopyCase ReadCopyCase(FuzzInput& in) {
  CopyCase c;
  c.capacity = in.Unit() % 1100;
  c.before = in.RawUnits(c.capacity);
  c.source = in.Units();
  return c;
}

// What copying source to destination + start (capacity units from there) may
// leave: on success the source and its terminator, the rest untouched; on
// failure a terminator at start and, behind it, each unit either as it was or
// the source's unit at that place.
bool ModelCopyInto(const Units& before, size_t start, const Units& source, const WideChar* after) {
  const size_t room = before.size() - start;
  const bool fits = source.size() + 1 <= room;
  for (size_t i = 0; i < start; ++i) FUZZ_CHECK(after[i] == before[i]);
  if (fits) {
    for (size_t i = 0; i < source.size(); ++i) FUZZ_CHECK(after[start + i] == source[i]);
    FUZZ_CHECK(after[start + source.size()] == 0);
    for (size_t i = start + source.size() + 1; i < before.size(); ++i) FUZZ_CHECK(after[i] == before[i]);
  } else {
    FUZZ_CHECK(after[start] == 0);
    for (size_t i = start + 1; i < before.size(); ++i) {
      FUZZ_CHECK(after[i] == before[i] || after[i] == source[i - start]);
    }
  }
  return fits;
}

void CheckCopy(FuzzInput& in, bool append) {
  const CopyCase c = ReadCopyCase(in);
  ExactUnits destination(c.capacity);
  for (size_t i = 0; i < c.before.size(); ++i) destination[i] = c.before[i];
  std::unique_ptr<ExactUnits> source(Terminated(c.source));
  WideChar* target = c.capacity == 0 ? nullptr : destination.get();
  const bool result =
      append ? BoundedAppend(target, c.capacity, source->get()) : BoundedCopy(target, c.capacity, source->get());
  if (c.capacity == 0) {
    FUZZ_CHECK(!result);
    return;
  }
  const size_t start = append ? ModelLength(c.before.data(), c.capacity - 1) : 0;
  FUZZ_CHECK(result == ModelCopyInto(c.before, start, c.source, destination.get()));
  // Copy and append with a null destination touch nothing.
  FUZZ_CHECK(!BoundedCopy(nullptr, c.capacity, source->get()));
  FUZZ_CHECK(!BoundedAppend(nullptr, c.capacity, source->get()));
}

void CheckCaseTests(FuzzInput& in) {
  const WideChar a = static_cast<WideChar>(in.Unit());
  const WideChar b = static_cast<WideChar>(in.Unit());
  FUZZ_CHECK(SameLetterIgnoreCase(a, b) == ModelSame(a, b));
  const Units text = in.Units();
  const Units affix = in.Units();
  std::unique_ptr<ExactUnits> t(Terminated(text));
  std::unique_ptr<ExactUnits> p(Terminated(affix));
  FUZZ_CHECK(StartsWithIgnoreCase(t->get(), p->get()) == MatchesAt(text, 0, affix));
  const bool ends = affix.size() <= text.size() && MatchesAt(text, text.size() - affix.size(), affix);
  FUZZ_CHECK(EndsWithIgnoreCase(t->get(), p->get()) == ends);
  FUZZ_CHECK(!StartsWithIgnoreCase(nullptr, p->get()) && !StartsWithIgnoreCase(t->get(), nullptr));
  FUZZ_CHECK(!EndsWithIgnoreCase(nullptr, p->get()) && !EndsWithIgnoreCase(t->get(), nullptr));
}

void CheckSearches(FuzzInput& in) {
  const Units text = in.Units();
  const Units pattern = in.Units();
  std::unique_ptr<ExactUnits> t(Terminated(text));
  std::unique_ptr<ExactUnits> p(Terminated(pattern));
  const WideChar* expected = nullptr;
  if (pattern.empty()) {
    expected = t->get();
  } else {
    for (size_t s = 0; s < text.size() && expected == nullptr; ++s) {
      if (MatchesAt(text, s, pattern)) expected = t->get() + s;
    }
  }
  FUZZ_CHECK(FindIgnoreCase(t->get(), p->get()) == expected);
  FUZZ_CHECK(FindIgnoreCase(t->get(), nullptr) == t->get());
  FUZZ_CHECK(FindIgnoreCase(nullptr, nullptr) == nullptr);
  if (!pattern.empty()) FUZZ_CHECK(FindIgnoreCase(nullptr, p->get()) == nullptr);

  // The tag counts where it is followed by a dash or by the end of the text;
  // a rejected occurrence is skipped whole (occurrences that overlap it are
  // not looked at), and the empty tag occurs at the end of every text.
  bool tagged = false;
  size_t s = 0;
  while (s + pattern.size() <= text.size() && !tagged) {
    if (!MatchesAt(text, s, pattern)) {
      ++s;
      continue;
    }
    const size_t behind = s + pattern.size();
    tagged = behind == text.size() || text[behind] == static_cast<WideChar>('-');
    s = behind > s ? behind : s + 1;
  }
  FUZZ_CHECK(HasDashTag(t->get(), p->get()) == tagged);
}

void CheckFileNamePart(FuzzInput& in) {
  const uint32_t length = in.Unit() % 600;
  const Units units = in.RawUnits(length);
  ExactUnits path(length);
  for (size_t i = 0; i < length; ++i) path[i] = units[i];
  const WideChar* expected = nullptr;
  for (size_t i = 1; i < length; ++i) {
    if (units[i] == static_cast<WideChar>('\\')) expected = path.get() + i + 1;
  }
  FUZZ_CHECK(FileNamePart(static_cast<const WideChar*>(path.get()), length) == expected);
  FUZZ_CHECK(FileNamePart(path.get(), length) == expected);
}

void CheckHex(FuzzInput& in) {
  const uint32_t count = in.Byte();
  const uint32_t capacity = in.Unit() % 600;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[count == 0 ? 1 : count]);
  for (uint32_t i = 0; i < count; ++i) bytes[i] = in.Byte();
  ExactUnits destination(capacity);
  for (uint32_t i = 0; i < capacity; ++i) destination[i] = static_cast<WideChar>('?');
  const bool fits = capacity > 2 * count;
  FUZZ_CHECK(BytesToHex(bytes.get(), count, destination.get(), capacity) == fits);
  static const char DIGITS[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < capacity; ++i) {
    WideChar want = static_cast<WideChar>('?');
    if (fits && i < 2 * count) want = static_cast<WideChar>(DIGITS[i % 2 == 0 ? bytes[i / 2] >> 4 : bytes[i / 2] & 15]);
    if (fits && i == 2 * count) want = 0;
    FUZZ_CHECK(destination[i] == want);
  }
}

// A buffer's own operations never write its last element, and its text is the
// model's after every step.
template <uint32_t N>
void CheckBuffer(FuzzInput& in) {
  std::unique_ptr<BoundedBuffer<N>> buffer(new BoundedBuffer<N>);
  Units model;
  for (int step = 0; step < 8 && !in.AtEnd(); ++step) {
    const uint8_t op = in.Byte() % 3;
    if (op == 2) {
      const uint32_t index = in.Unit() % (N + 4);
      const bool done = buffer->Truncate(index);
      FUZZ_CHECK(done == (index < N));
      if (done && index < model.size()) model.resize(index);
    } else {
      const Units source = in.Units();
      std::unique_ptr<ExactUnits> s(Terminated(source));
      const size_t kept = op == 0 ? 0 : model.size();
      const bool fits = kept + source.size() + 1 <= N;
      FUZZ_CHECK((op == 0 ? buffer->Assign(s->get()) : buffer->Append(s->get())) == fits);
      if (fits) {
        model.resize(kept);
        model.insert(model.end(), source.begin(), source.end());
      } else if (op == 0) {
        model.clear();
      }
    }
    FUZZ_CHECK(buffer->text[N] == 0);
    FUZZ_CHECK(Text(buffer->text) == model);
    FUZZ_CHECK(buffer->Length() == model.size());
    FUZZ_CHECK(buffer->IsEmpty() == model.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  switch (in.Byte() % 11) {
    case 0: CheckFill(in); break;
    case 1: CheckLength(in); break;
    case 2: CheckCopy(in, false); break;
    case 3: CheckCopy(in, true); break;
    case 4: CheckCaseTests(in); break;
    case 5: CheckSearches(in); break;
    case 6: CheckFileNamePart(in); break;
    case 7: CheckHex(in); break;
    case 8: CheckBuffer<1>(in); break;
    case 9: CheckBuffer<8>(in); break;
    default: CheckBuffer<260>(in); break;
  }
  return 0;
}
