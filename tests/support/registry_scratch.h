// Registry isolation for the registry tests: for the life of a
// RegistryRedirect, this process's HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE
// are two fresh scratch keys, so no test reads or changes real state. Helpers
// store values byte for byte (including REG_SZ data without a terminator,
// which RegSetValueExW would add) and read them back raw.
#pragma once

#include <windows.h>

#include <string>

namespace test_support {

class RegistryRedirect {
 public:
  // machine_read_only: HKEY_LOCAL_MACHINE is redirected through a handle
  // opened with KEY_READ only, as for a process that may not write there.
  explicit RegistryRedirect(bool machine_read_only = false);
  ~RegistryRedirect();
  RegistryRedirect(const RegistryRedirect&) = delete;
  RegistryRedirect& operator=(const RegistryRedirect&) = delete;

  bool ok() const { return ok_; }
  // Writable handles to the keys that stand in for the two roots.
  HKEY user() const { return user_; }
  HKEY machine() const { return machine_; }

 private:
  std::wstring path_;  // below the real HKEY_CURRENT_USER
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
  HKEY machine_override_ = nullptr;
  bool ok_ = false;
};

// Creates sub_key below parent if needed and stores the bytes as they are.
bool SetRawValue(HKEY parent, const std::wstring& sub_key, const wchar_t* name, DWORD type, const std::string& bytes);
// The text's code units, with a terminator when terminated is set.
std::string TextBytes(const std::wstring& text, bool terminated = true);
bool CreateKey(HKEY parent, const std::wstring& sub_key);
bool KeyExists(HKEY parent, const std::wstring& sub_key);

struct RawValue {
  bool exists = false;
  DWORD type = REG_NONE;
  std::string bytes;
};
RawValue ReadRawValue(HKEY parent, const std::wstring& sub_key, const wchar_t* name);
// Number of values in the key, or -1 when it does not open.
int ValueCount(HKEY parent, const std::wstring& sub_key);

// For tests of whole runs, which use the real keys of the build tree's
// prefix: the product's tree, the primary product's client state (named by
// the product's own identifier), and the removal of the tree under both
// roots.
extern const wchar_t OSTREL_KEY[];
std::wstring PrimaryStateKey();
void DeleteOstrelTree();

}  // namespace test_support
