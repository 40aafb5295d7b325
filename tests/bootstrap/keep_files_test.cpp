// The keep-files switch against the real registry of the test prefix, with
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE redirected to scratch keys.
#include "bootstrap/keep_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/registry_scratch.h"

namespace {

using test_support::CreateKey;
using test_support::RegistryRedirect;
using test_support::SetRawValue;
using test_support::TextBytes;

struct SwitchCase {
  const char* what;
  bool key;
  bool value;
  DWORD type;
  std::string bytes;
  bool removable;
};

TEST(UnpackedFilesRemovable, OnlyTheTextZeroKeepsTheFiles) {
  const std::vector<SwitchCase> cases = {
      {"no key", false, false, REG_NONE, "", true},
      {"no value", true, false, REG_NONE, "", true},
      {"\"0\" with its terminator", true, true, REG_SZ, TextBytes(L"0"), false},
      {"\"0\" without a terminator", true, true, REG_SZ, TextBytes(L"0", false), false},
      {"\"0\" and half a character", true, true, REG_SZ, std::string("0\0\0", 3), false},
      {"'0 '", true, true, REG_SZ, TextBytes(L"0 "), true},
      {"'0 ' without a terminator", true, true, REG_SZ, TextBytes(L"0 ", false), true},
      {"'00'", true, true, REG_SZ, TextBytes(L"00"), true},
      {"\"1\"", true, true, REG_SZ, TextBytes(L"1"), true},
      {"empty text", true, true, REG_SZ, TextBytes(L""), true},
      {"no data", true, true, REG_SZ, "", true},
      {"REG_DWORD 0", true, true, REG_DWORD, std::string(4, '\0'), true},
      {"REG_EXPAND_SZ \"0\"", true, true, REG_EXPAND_SZ, TextBytes(L"0"), true},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryRedirect redirect;
    ASSERT_TRUE(redirect.ok());
    if (c.key) {
      ASSERT_TRUE(CreateKey(HKEY_CURRENT_USER, L"Software\\Ostrel"));
    }
    if (c.value) {
      ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, L"Software\\Ostrel", L"KolvexInstallerCleanup", c.type, c.bytes));
    }
    EXPECT_EQ(c.removable, UnpackedFilesRemovable());
  }
}

TEST(UnpackedFilesRemovable, IsAlwaysReadPerUser) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_LOCAL_MACHINE, L"Software\\Ostrel", L"KolvexInstallerCleanup", REG_SZ, TextBytes(L"0")));
  EXPECT_TRUE(UnpackedFilesRemovable());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, L"Software\\Ostrel", L"KolvexInstallerCleanup", REG_SZ, TextBytes(L"0")));
  ASSERT_TRUE(SetRawValue(HKEY_LOCAL_MACHINE, L"Software\\Ostrel", L"KolvexInstallerCleanup", REG_SZ, TextBytes(L"1")));
  EXPECT_FALSE(UnpackedFilesRemovable());
}

}  // namespace
