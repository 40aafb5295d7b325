// Bounded wide strings: fixed-capacity buffers held by value and the small
// operations on which every path, key and command line of the bootstrapper is
// built. Capacities count UTF-16 code units, terminator included. Nothing here
// allocates, consults a locale or keeps state; failures show only in results.
#pragma once

#include <stdint.h>

typedef wchar_t WideChar;

// Sets count bytes at destination to value: whole words first, then bytes.
void* FillBytes(void* destination, uint8_t value, uint32_t count);

// Length of text, never more than capacity - 1; reads nothing at or behind
// text[capacity - 1].
uint32_t BoundedLength(const WideChar* text, uint32_t capacity);

// True when source and its terminator fitted; on overflow destination reads
// as the empty string.
bool BoundedCopy(WideChar* destination, uint32_t capacity, const WideChar* source);

// True when source and its terminator fitted behind the current text; on
// overflow destination reads as it did before.
bool BoundedAppend(WideChar* destination, uint32_t capacity, const WideChar* source);

// Case tests that fold the 26 ASCII letters and nothing else.
bool SameLetterIgnoreCase(WideChar a, WideChar b);
bool StartsWithIgnoreCase(const WideChar* text, const WideChar* prefix);
bool EndsWithIgnoreCase(const WideChar* text, const WideChar* suffix);

// Position of the leftmost occurrence of pattern in text, or null; an empty or
// null pattern gives text itself.
const WideChar* FindIgnoreCase(const WideChar* text, const WideChar* pattern);

// True when tag occurs followed by "-" or by the end of the text (the empty
// tag: for any text but null).
bool HasDashTag(const WideChar* text, const WideChar* tag);

// Position just behind the last backslash among path[1..length-1], or null.
WideChar* FileNamePart(WideChar* path, uint32_t length);
const WideChar* FileNamePart(const WideChar* path, uint32_t length);

// Upper-case hex digits of count bytes, in memory order, plus a terminator.
bool BytesToHex(const void* bytes, uint32_t count, WideChar* destination, uint32_t capacity);

// Storage for N + 1 code units: element N always holds a terminator, since no
// operation writes at or behind index N.
template <uint32_t N>
struct BoundedBuffer {
  static constexpr uint32_t CAPACITY = N;
  WideChar text[N + 1];

  BoundedBuffer() {
    text[0] = 0;
    text[N] = 0;
  }
  BoundedBuffer(const BoundedBuffer&) = delete;
  BoundedBuffer& operator=(const BoundedBuffer&) = delete;

  bool Assign(const WideChar* source) { return BoundedCopy(text, N, source); }
  bool Append(const WideChar* source) { return BoundedAppend(text, N, source); }
  bool Truncate(uint32_t index) {
    if (index >= N) return false;
    text[index] = 0;
    return true;
  }
  uint32_t Length() const { return BoundedLength(text, N); }
  bool IsEmpty() const { return text[0] == 0; }
};

typedef BoundedBuffer<260> PathBuffer;
// The longest command line that CreateProcessW takes: 32,767 code units with
// its terminator. 64 KiB, so one lives on the stack of one caller at a time.
typedef BoundedBuffer<32767> CommandBuffer;
