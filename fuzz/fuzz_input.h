// Reading a fuzzer's bytes as the pieces a harness needs: small numbers, and
// wide strings of 16-bit code units (little-endian pairs) that are placed in
// heap blocks of exactly their size, so that the address sanitizer reports any
// access outside them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "text/bounded_string.h"

static_assert(sizeof(WideChar) == 2, "build with -fshort-wchar: code units are 16 bits, as on Windows");

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Unit() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  // Code units up to (not including) the next 0 unit or the end of the input.
  std::vector<WideChar> Units() {
    std::vector<WideChar> units;
    while (at_ + 1 < size_) {
      const uint16_t unit = Unit();
      if (unit == 0) break;
      units.push_back(static_cast<WideChar>(unit));
    }
    return units;
  }
  // count code units, zeros included.
  std::vector<WideChar> RawUnits(size_t count) {
    std::vector<WideChar> units;
    for (size_t i = 0; i < count; ++i) units.push_back(static_cast<WideChar>(Unit()));
    return units;
  }
  bool AtEnd() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A heap block of exactly count code units.
class ExactUnits {
 public:
  explicit ExactUnits(size_t count) : units_(new WideChar[count == 0 ? 0 : count]), count_(count) {}
  ~ExactUnits() { delete[] units_; }
  ExactUnits(const ExactUnits&) = delete;
  ExactUnits& operator=(const ExactUnits&) = delete;

  WideChar* get() { return units_; }
  size_t size() const { return count_; }
  WideChar& operator[](size_t i) { return units_[i]; }

 private:
  WideChar* units_;
  size_t count_;
};

// The units of text followed by a terminator, in a block of exactly that size.
inline ExactUnits* Terminated(const std::vector<WideChar>& text) {
  ExactUnits* block = new ExactUnits(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) (*block)[i] = text[i];
  (*block)[text.size()] = 0;
  return block;
}

// Stops the run with a message that libFuzzer reports as a crash.
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      __builtin_trap();                                                              \
    }                                                                                \
  } while (0)
