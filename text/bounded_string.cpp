#include "text/bounded_string.h"

// A 32-bit store that may alias any object and needs no alignment.
typedef uint32_t __attribute__((may_alias, aligned(1))) FillWord;

void* FillBytes(void* destination, uint8_t value, uint32_t count) {
  uint8_t* bytes = static_cast<uint8_t*>(destination);
  const uint32_t pattern = value * 0x01010101u;
  const uint32_t whole = count - count % 4;
  for (uint32_t i = 0; i < whole; i += 4) *reinterpret_cast<FillWord*>(bytes + i) = pattern;
  for (uint32_t i = whole; i < count; ++i) bytes[i] = value;
  return destination;
}

uint32_t BoundedLength(const WideChar* text, uint32_t capacity) {
  if (text == nullptr || capacity == 0) return 0;
  uint32_t length = 0;
  while (length < capacity - 1 && text[length] != 0) ++length;
  return length;
}

bool BoundedCopy(WideChar* destination, uint32_t capacity, const WideChar* source) {
  if (destination == nullptr || capacity == 0) return false;
  for (uint32_t i = 0; i < capacity; ++i) {
    destination[i] = source[i];
    if (source[i] == 0) return true;
  }
  destination[0] = 0;
  return false;
}

bool BoundedAppend(WideChar* destination, uint32_t capacity, const WideChar* source) {
  if (destination == nullptr || capacity == 0) return false;
  const uint32_t length = BoundedLength(destination, capacity);
  return BoundedCopy(destination + length, capacity - length, source);
}

static WideChar FoldAscii(WideChar c) { return (c >= L'A' && c <= L'Z') ? static_cast<WideChar>(c + 0x20) : c; }

bool SameLetterIgnoreCase(WideChar a, WideChar b) { return FoldAscii(a) == FoldAscii(b); }

bool StartsWithIgnoreCase(const WideChar* text, const WideChar* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  for (uint32_t k = 0; prefix[k] != 0; ++k) {
    if (!SameLetterIgnoreCase(text[k], prefix[k])) return false;
  }
  return true;
}

static int32_t UnboundedLength(const WideChar* text) {
  int32_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

bool EndsWithIgnoreCase(const WideChar* text, const WideChar* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  int32_t i = UnboundedLength(text) - 1;
  int32_t j = UnboundedLength(suffix) - 1;
  while (j >= 0) {
    if (i < 0) return false;
    if (!SameLetterIgnoreCase(text[i], suffix[j])) return false;
    --i;
    --j;
  }
  return true;
}

const WideChar* FindIgnoreCase(const WideChar* text, const WideChar* pattern) {
  if (pattern == nullptr || pattern[0] == 0) return text;
  if (text == nullptr || text[0] == 0) return nullptr;
  for (uint32_t s = 0; text[s] != 0; ++s) {
    uint32_t k = 0;
    while (pattern[k] != 0 && text[s + k] != 0 && SameLetterIgnoreCase(text[s + k], pattern[k])) ++k;
    if (pattern[k] == 0) return text + s;
  }
  return nullptr;
}

bool HasDashTag(const WideChar* text, const WideChar* tag) {
  const int32_t tag_length = UnboundedLength(tag);
  const WideChar* p = FindIgnoreCase(text, tag);
  while (p != nullptr) {
    const WideChar behind = p[tag_length];
    if (behind == L'-' || behind == 0) return true;
    // At least one unit on: the empty tag would be found at p again.
    p = FindIgnoreCase(p + (tag_length > 0 ? tag_length : 1), tag);
  }
  return false;
}

const WideChar* FileNamePart(const WideChar* path, uint32_t length) {
  if (length < 2) return nullptr;
  for (uint32_t i = length - 1; i >= 1; --i) {
    if (path[i] == L'\\') return path + i + 1;
  }
  return nullptr;
}

WideChar* FileNamePart(WideChar* path, uint32_t length) {
  return const_cast<WideChar*>(FileNamePart(static_cast<const WideChar*>(path), length));
}

bool BytesToHex(const void* bytes, uint32_t count, WideChar* destination, uint32_t capacity) {
  static const WideChar DIGITS[] = L"0123456789ABCDEF";
  // 64-bit so that a count near 2^31 cannot wrap the comparison.
  if (static_cast<uint64_t>(capacity) <= 2ull * count) return false;
  const uint8_t* source = static_cast<const uint8_t*>(bytes);
  destination[2 * count] = 0;
  for (uint32_t i = 0; i < count; ++i) {
    destination[2 * i] = DIGITS[source[i] >> 4];
    destination[2 * i + 1] = DIGITS[source[i] & 0x0F];
  }
  return true;
}
