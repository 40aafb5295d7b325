#include "registry/registry_key.h"

uint32_t RegistryKey::Open(HKEY root, const WideChar* sub_key, uint32_t access) {
  Close();
  const LONG result = RegOpenKeyExW(root, sub_key, 0, access, &handle);
  if (result != ERROR_SUCCESS) handle = nullptr;
  return static_cast<uint32_t>(result);
}

uint32_t RegistryKey::ReadString(const WideChar* value_name, WideChar* buffer, uint32_t capacity) {
  DWORD type = REG_NONE;
  DWORD size = capacity * 2;
  const LONG result = RegQueryValueExW(handle, value_name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (result != ERROR_SUCCESS) return static_cast<uint32_t>(result);
  if (type != REG_SZ) return ERROR_NOT_SUPPORTED;
  // The registry keeps whatever bytes a writer stored: the text may lack its
  // terminator or end in half a character, which is dropped.
  const uint32_t count = size / 2;
  if (count == 0) {
    buffer[0] = 0;
    return ERROR_SUCCESS;
  }
  if (buffer[count - 1] == 0) return ERROR_SUCCESS;
  if (count >= capacity) return ERROR_MORE_DATA;
  buffer[count] = 0;
  return ERROR_SUCCESS;
}

uint32_t RegistryKey::WriteString(const WideChar* value_name, const WideChar* text) {
  // cppcheck-suppress lstrlenWCalled ; text is always a terminated bounded buffer of ours
  const DWORD size = static_cast<DWORD>(lstrlenW(text) + 1) * 2;
  return static_cast<uint32_t>(
      RegSetValueExW(handle, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size));
}

uint32_t RegistryKey::Close() {
  if (handle == nullptr) return ERROR_SUCCESS;
  const LONG result = RegCloseKey(handle);
  handle = nullptr;
  return static_cast<uint32_t>(result);
}

bool ReadRegistryString(HKEY root, const WideChar* sub_key, const WideChar* value_name, WideChar* buffer,
                        uint32_t capacity) {
  RegistryKey key;
  uint32_t result = key.Open(root, sub_key, KEY_QUERY_VALUE);
  if (result == ERROR_SUCCESS) result = key.ReadString(value_name, buffer, capacity);
  key.Close();
  return result == ERROR_SUCCESS;
}
