#include "support/registry_scratch.h"

#include <atomic>

#include "options/product_ids.h"

namespace test_support {

namespace {

std::atomic<unsigned> scratch_counter{0};

// ntdll's value writer stores exactly the bytes it is given.
struct CountedString {
  USHORT length;
  USHORT maximum_length;
  PWSTR buffer;
};
typedef LONG(NTAPI* NtSetValueKeyFunction)(HANDLE, CountedString*, ULONG, ULONG, PVOID, ULONG);

NtSetValueKeyFunction NtSetValueKeyEntry() {
  return reinterpret_cast<NtSetValueKeyFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetValueKey")));
}

}  // namespace

RegistryRedirect::RegistryRedirect(bool machine_read_only) {
  // Directly below Software and of this process alone: a shared parent that
  // one process deletes while another creates its keys below it breaks both.
  path_ = L"Software\\BootstrapperTest_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
          std::to_wstring(scratch_counter++);
  RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  if (RegCreateKeyExW(HKEY_CURRENT_USER, (path_ + L"\\user").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user_,
                      nullptr) != ERROR_SUCCESS ||
      RegCreateKeyExW(HKEY_CURRENT_USER, (path_ + L"\\machine").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &machine_, nullptr) != ERROR_SUCCESS) {
    return;
  }
  HKEY machine_root = machine_;
  if (machine_read_only) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (path_ + L"\\machine").c_str(), 0, KEY_READ, &machine_override_) !=
        ERROR_SUCCESS) {
      return;
    }
    machine_root = machine_override_;
  }
  ok_ = RegOverridePredefKey(HKEY_CURRENT_USER, user_) == ERROR_SUCCESS &&
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_root) == ERROR_SUCCESS;
}

RegistryRedirect::~RegistryRedirect() {
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  for (HKEY key : {user_, machine_, machine_override_}) {
    if (key != nullptr) RegCloseKey(key);
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
}

bool CreateKey(HKEY parent, const std::wstring& sub_key) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(parent, sub_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

bool KeyExists(HKEY parent, const std::wstring& sub_key) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent, sub_key.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool SetRawValue(HKEY parent, const std::wstring& sub_key, const wchar_t* name, DWORD type, const std::string& bytes) {
  NtSetValueKeyFunction set_value = NtSetValueKeyEntry();
  if (set_value == nullptr) return false;
  HKEY key = nullptr;
  if (RegCreateKeyExW(parent, sub_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  std::wstring value_name = name;
  CountedString counted = {static_cast<USHORT>(value_name.size() * 2), static_cast<USHORT>(value_name.size() * 2),
                           &value_name[0]};
  std::string data = bytes;
  const LONG status =
      set_value(key, &counted, 0, type, data.empty() ? nullptr : &data[0], static_cast<ULONG>(data.size()));
  RegCloseKey(key);
  return status == 0;
}

std::string TextBytes(const std::wstring& text, bool terminated) {
  std::string bytes(reinterpret_cast<const char*>(text.c_str()), text.size() * 2);
  if (terminated) bytes.append(2, '\0');
  return bytes;
}

RawValue ReadRawValue(HKEY parent, const std::wstring& sub_key, const wchar_t* name) {
  RawValue value;
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent, sub_key.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
    value.bytes.assign(size, '\0');
    value.exists = RegQueryValueExW(key, name, nullptr, &value.type,
                                    reinterpret_cast<BYTE*>(value.bytes.empty() ? nullptr : &value.bytes[0]),
                                    &size) == ERROR_SUCCESS;
    value.bytes.resize(size);
  }
  RegCloseKey(key);
  return value;
}

int ValueCount(HKEY parent, const std::wstring& sub_key) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent, sub_key.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
  DWORD values = 0;
  const LONG result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                       nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? static_cast<int>(values) : -1;
}

const wchar_t OSTREL_KEY[] = L"Software\\Ostrel";
std::wstring PrimaryStateKey() { return std::wstring(OSTREL_KEY) + L"\\Update\\ClientState\\" + PRODUCT_ID_PRIMARY; }

void DeleteOstrelTree() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    RegDeleteTreeW(root, OSTREL_KEY);
    RegDeleteKeyW(root, OSTREL_KEY);
  }
}

}  // namespace test_support
