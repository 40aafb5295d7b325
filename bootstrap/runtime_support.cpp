// The compiler may emit calls to memset and memcpy for large zero-initialised
// records and copies even in freestanding code. The image links no runtime,
// so it defines them here. This file is compiled with loop-to-call
// conversion off, so neither can turn into a call to itself.
#include <stddef.h>
#include <stdint.h>

#include "text/bounded_string.h"

extern "C" void* memset(void* destination, int value, size_t count) {
  return FillBytes(destination, static_cast<uint8_t>(value), static_cast<uint32_t>(count));
}

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
  uint8_t* to = static_cast<uint8_t*>(destination);
  const uint8_t* from = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) to[i] = from[i];
  return destination;
}
