// The one way the bootstrapper touches the registry: an owner of one open key
// with string reads and writes. Results are system error codes, 0 for
// success. Nothing here creates or deletes a key or deletes a value.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"

struct RegistryKey {
  HKEY handle;  // the open key, or null

  RegistryKey() : handle(nullptr) {}
  ~RegistryKey() { Close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Releases the key held before, then opens (never creates) sub_key below
  // root. On failure the record holds no key.
  uint32_t Open(HKEY root, const WideChar* sub_key, uint32_t access);
  // Reads a REG_SZ value into buffer (capacity in characters, terminator
  // included); success always leaves a terminated text. ERROR_NOT_SUPPORTED
  // for any other type, ERROR_MORE_DATA when the text leaves no room for a
  // terminator. After a failure the buffer's content is of no use.
  uint32_t ReadString(const WideChar* value_name, WideChar* buffer, uint32_t capacity);
  // Stores text with its terminator as REG_SZ, replacing any value of that name.
  uint32_t WriteString(const WideChar* value_name, const WideChar* text);
  // Releases the key if one is held; 0 when none was.
  uint32_t Close();
};

// Opens sub_key for reading, reads one string value and closes the key; true
// when both succeeded.
bool ReadRegistryString(HKEY root, const WideChar* sub_key, const WideChar* value_name, WideChar* buffer,
                        uint32_t capacity);
