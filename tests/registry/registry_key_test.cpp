// RegistryKey and ReadRegistryString against the real registry of the test
// prefix, with both roots redirected to scratch keys for each test.
#include "registry/registry_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/registry_scratch.h"

namespace {

using test_support::KeyExists;
using test_support::RawValue;
using test_support::ReadRawValue;
using test_support::RegistryRedirect;
using test_support::SetRawValue;
using test_support::TextBytes;

const wchar_t KEY[] = L"Software\\Ostrel\\Test";
const wchar_t OTHER_KEY[] = L"Software\\Ostrel\\Other";
constexpr wchar_t GUARD = 0xBEEF;

struct ReadCase {
  const char* what;
  DWORD type;
  std::string stored;
  uint32_t capacity;
  uint32_t expected_code;
  std::wstring expected_text;  // when the read succeeds
};

std::string Bytes(const char* data, size_t size) { return std::string(data, size); }

TEST(RegistryKeyReadString, FollowsTheStoredBytesTypeAndCapacity) {
  const std::vector<ReadCase> cases = {
      {"terminated text that fits", REG_SZ, TextBytes(L"abc"), 4, ERROR_SUCCESS, L"abc"},
      {"unterminated text that leaves room", REG_SZ, TextBytes(L"abc", false), 4, ERROR_SUCCESS, L"abc"},
      {"unterminated text that fills the buffer", REG_SZ, TextBytes(L"abcd", false), 4, ERROR_MORE_DATA, L""},
      {"terminated text one too long", REG_SZ, TextBytes(L"abcd"), 4, ERROR_MORE_DATA, L""},
      {"terminated text exactly filling", REG_SZ, TextBytes(L"ab"), 3, ERROR_SUCCESS, L"ab"},
      {"unterminated text exactly filling", REG_SZ, TextBytes(L"abc", false), 3, ERROR_MORE_DATA, L""},
      {"no data", REG_SZ, std::string(), 4, ERROR_SUCCESS, L""},
      {"a single byte", REG_SZ, Bytes("a", 1), 4, ERROR_SUCCESS, L""},
      {"three characters and half of a fourth", REG_SZ, Bytes("a\0b\0c\0d", 7), 4, ERROR_SUCCESS, L"abc"},
      {"odd byte count, roomy buffer", REG_SZ, Bytes("a\0b\0c\0d", 7), 8, ERROR_SUCCESS, L"abc"},
      {"a terminator inside unterminated data", REG_SZ, Bytes("a\0b\0\0\0c\0d\0", 10), 8, ERROR_SUCCESS, L"ab"},
      {"REG_EXPAND_SZ that fits", REG_EXPAND_SZ, TextBytes(L"abc"), 8, ERROR_NOT_SUPPORTED, L""},
      {"REG_MULTI_SZ that fits", REG_MULTI_SZ, TextBytes(L"abc") + TextBytes(L""), 8, ERROR_NOT_SUPPORTED, L""},
      {"REG_DWORD", REG_DWORD, Bytes("\x30\0\0\0", 4), 8, ERROR_NOT_SUPPORTED, L""},
      {"REG_BINARY", REG_BINARY, TextBytes(L"abc"), 8, ERROR_NOT_SUPPORTED, L""},
      {"REG_EXPAND_SZ too long", REG_EXPAND_SZ, TextBytes(L"abcdefgh"), 4, ERROR_MORE_DATA, L""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryRedirect redirect;
    ASSERT_TRUE(redirect.ok());
    ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"value", c.type, c.stored));
    ASSERT_EQ(c.stored.size(), ReadRawValue(HKEY_CURRENT_USER, KEY, L"value").bytes.size()) << "stored as given";

    std::vector<wchar_t> storage(c.capacity + 2, GUARD);
    wchar_t* buffer = storage.data() + 1;
    RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, KEY, KEY_QUERY_VALUE));
    EXPECT_EQ(c.expected_code, key.ReadString(L"value", buffer, c.capacity));
    if (c.expected_code == ERROR_SUCCESS) {
      EXPECT_EQ(c.expected_text, std::wstring(buffer));
    }
    EXPECT_EQ(GUARD, storage.front());
    EXPECT_EQ(GUARD, storage.back()) << "nothing is written behind the capacity";
  }
}

TEST(RegistryKeyReadString, TerminatesUnterminatedTextRightBehindIt) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"value", REG_SZ, TextBytes(L"abc", false)));
  wchar_t buffer[8] = {GUARD, GUARD, GUARD, GUARD, GUARD, GUARD, GUARD, GUARD};
  RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, KEY, KEY_QUERY_VALUE));
  ASSERT_EQ(ERROR_SUCCESS, key.ReadString(L"value", buffer, 4));
  EXPECT_EQ(0, buffer[3]);
  EXPECT_EQ(GUARD, buffer[4]);
}

TEST(RegistryKeyReadString, MissingValueIsFileNotFound) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"other", REG_SZ, TextBytes(L"abc")));
  wchar_t buffer[8];
  RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, KEY, KEY_QUERY_VALUE));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.ReadString(L"value", buffer, 8));
}

TEST(RegistryKeyOpen, MissingKeyIsFileNotFoundAndIsNotCreated) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  RegistryKey key;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_CURRENT_USER, KEY, KEY_QUERY_VALUE | KEY_SET_VALUE));
  EXPECT_EQ(nullptr, key.handle);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, KEY));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Ostrel"));
}

// A key that has been closed no longer answers through its old handle.
bool HandleIsOpen(HKEY handle) {
  DWORD values = 0;
  return RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                          nullptr, nullptr) == ERROR_SUCCESS;
}

TEST(RegistryKeyOpen, ReleasesTheKeyHeldBeforeOnSuccessAndOnFailure) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"value", REG_SZ, TextBytes(L"first")));
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, OTHER_KEY, L"value", REG_SZ, TextBytes(L"second")));
  RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, KEY, KEY_QUERY_VALUE));
  HKEY first = key.handle;
  ASSERT_TRUE(HandleIsOpen(first));

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_CURRENT_USER, L"Software\\Ostrel\\Missing", KEY_QUERY_VALUE));
  EXPECT_EQ(nullptr, key.handle);
  EXPECT_FALSE(HandleIsOpen(first));

  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, KEY, KEY_QUERY_VALUE));
  HKEY again = key.handle;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, OTHER_KEY, KEY_QUERY_VALUE));
  if (key.handle != again) {
    EXPECT_FALSE(HandleIsOpen(again)) << "a handle value that came back was released first";
  }
  wchar_t buffer[16];
  ASSERT_EQ(ERROR_SUCCESS, key.ReadString(L"value", buffer, 16));
  EXPECT_EQ(std::wstring(L"second"), buffer);
}

TEST(RegistryKeyClose, ClosesOnceAndIsHarmlessOnAClosedRecord) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"value", REG_SZ, TextBytes(L"abc")));
  RegistryKey key;
  EXPECT_EQ(ERROR_SUCCESS, key.Close());
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, KEY, KEY_QUERY_VALUE));
  HKEY handle = key.handle;
  EXPECT_EQ(ERROR_SUCCESS, key.Close());
  EXPECT_EQ(nullptr, key.handle);
  EXPECT_FALSE(HandleIsOpen(handle));
  EXPECT_EQ(ERROR_SUCCESS, key.Close());
}

TEST(RegistryKeyClose, DestructionReleasesTheKey) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"value", REG_SZ, TextBytes(L"abc")));
  HKEY handle = nullptr;
  {
    RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, KEY, KEY_QUERY_VALUE));
    handle = key.handle;
    ASSERT_TRUE(HandleIsOpen(handle));
  }
  EXPECT_FALSE(HandleIsOpen(handle));
}

TEST(RegistryKeyWriteString, StoresTheTextWithItsTerminatorAsRegSzReplacingAnyType) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"replaced", REG_DWORD, std::string(4, '\0')));
  RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, KEY, KEY_SET_VALUE));
  EXPECT_EQ(ERROR_SUCCESS, key.WriteString(L"created", L"abc"));
  EXPECT_EQ(ERROR_SUCCESS, key.WriteString(L"replaced", L"xy"));
  EXPECT_EQ(ERROR_SUCCESS, key.WriteString(L"empty", L""));
  key.Close();

  const RawValue created = ReadRawValue(HKEY_CURRENT_USER, KEY, L"created");
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), created.type);
  EXPECT_EQ(TextBytes(L"abc"), created.bytes);
  const RawValue replaced = ReadRawValue(HKEY_CURRENT_USER, KEY, L"replaced");
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), replaced.type);
  EXPECT_EQ(TextBytes(L"xy"), replaced.bytes);
  EXPECT_EQ(TextBytes(L""), ReadRawValue(HKEY_CURRENT_USER, KEY, L"empty").bytes);
}

TEST(RegistryKeyWriteString, PassesOnThePlatformsRefusal) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"value", REG_SZ, TextBytes(L"abc")));
  RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, KEY, KEY_QUERY_VALUE));
  EXPECT_EQ(ERROR_ACCESS_DENIED, key.WriteString(L"value", L"new"));
  EXPECT_EQ(TextBytes(L"abc"), ReadRawValue(HKEY_CURRENT_USER, KEY, L"value").bytes);
}

TEST(ReadRegistryString, TrueOnlyWhenKeyOpensAndValueReads) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"text", REG_SZ, TextBytes(L"abc")));
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, KEY, L"expand", REG_EXPAND_SZ, TextBytes(L"abc")));
  ASSERT_TRUE(SetRawValue(HKEY_LOCAL_MACHINE, KEY, L"text", REG_SZ, TextBytes(L"machine")));
  wchar_t buffer[16];
  EXPECT_TRUE(ReadRegistryString(HKEY_CURRENT_USER, KEY, L"text", buffer, 16));
  EXPECT_EQ(std::wstring(L"abc"), buffer);
  EXPECT_TRUE(ReadRegistryString(HKEY_LOCAL_MACHINE, KEY, L"text", buffer, 16));
  EXPECT_EQ(std::wstring(L"machine"), buffer);
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, KEY, L"text", buffer, 3));
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, KEY, L"expand", buffer, 16));
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, KEY, L"missing", buffer, 16));
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, L"Software\\Ostrel\\Missing", L"text", buffer, 16));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Ostrel\\Missing"));
}

}  // namespace
