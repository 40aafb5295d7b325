// Client state records against the real registry of the test prefix, with
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE redirected to scratch keys.
#include "registry/client_state.h"

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "options/launch_options.h"
#include "options/product_ids.h"
#include "support/registry_scratch.h"
#include "support/test_support.h"

namespace {

using test_support::CreateKey;
using test_support::KeyExists;
using test_support::Narrow;
using test_support::RawValue;
using test_support::ReadRawValue;
using test_support::RegistryRedirect;
using test_support::SetRawValue;
using test_support::TextBytes;

enum Product { PRIMARY, SXS, FRAME, MULTI, LAUNCHER };
const Product ALL_PRODUCTS[] = {PRIMARY, SXS, FRAME, MULTI, LAUNCHER};

// The identifiers as the update client names its client-state keys, written
// out here alone (every other test names products by the product's constants):
// the keys these tests fill and read are these, so a constant that names
// another key fails them. The registry compares key names without regard to
// letter case, and so does the update client.
const wchar_t* Id(Product product) {
  switch (product) {
    case PRIMARY: return L"{5C3E0B71-2A9D-4f68-B1E4-7D20C95A3F18}";
    case SXS: return L"{9e7d4b20-31ac-4f05-a6d8-c2b71e0f5d93}";
    case FRAME: return L"{D04A7E3B-6C19-4B2E-9F57-0A8C3D61E2B4}";
    case MULTI: return L"{73B1F0C9-E2D8-4a61-8C3F-5B9E06A4D7C2}";
    case LAUNCHER: return L"{2F86C4D1-9B3A-4e07-A5D2-E81C7F39B60A}";
  }
  return nullptr;
}

std::wstring StatePath(Product product) {
  return std::wstring(L"Software\\Ostrel\\Update\\ClientState\\") + Id(product);
}

// One client-state key as far as "ap" goes.
struct ApState {
  bool key = false;
  bool value = false;
  DWORD type = REG_NONE;
  std::string bytes;
  bool operator==(const ApState& other) const {
    return key == other.key && value == other.value && (!value || (type == other.type && bytes == other.bytes));
  }
};

ApState NoKey() { return ApState(); }
ApState NoAp() {
  ApState state;
  state.key = true;
  return state;
}
ApState Value(DWORD type, const std::string& bytes) {
  ApState state;
  state.key = state.value = true;
  state.type = type;
  state.bytes = bytes;
  return state;
}
ApState Sz(const std::wstring& text) { return Value(REG_SZ, TextBytes(text)); }
ApState Expand(const std::wstring& text) { return Value(REG_EXPAND_SZ, TextBytes(text)); }

std::string Describe(const ApState& state) {
  if (!state.key) return "no key";
  if (!state.value) return "no ap";
  std::wstring text(reinterpret_cast<const wchar_t*>(state.bytes.data()), state.bytes.size() / 2);
  return "type " + std::to_string(state.type) + " '" + Narrow(text) + "' (" + std::to_string(state.bytes.size()) +
         " bytes)";
}

void Seed(HKEY root, Product product, const ApState& state) {
  if (!state.key) return;
  ASSERT_TRUE(CreateKey(root, StatePath(product)));
  if (state.value) {
    ASSERT_TRUE(SetRawValue(root, StatePath(product), L"ap", state.type, state.bytes));
  }
}

ApState Observe(HKEY root, Product product) {
  ApState state;
  state.key = KeyExists(root, StatePath(product));
  const RawValue ap = ReadRawValue(root, StatePath(product), L"ap");
  state.value = ap.exists;
  state.type = ap.type;
  state.bytes = ap.bytes;
  return state;
}

// A command line as the process would receive it, and its options.
struct ParsedOptions {
  std::wstring line;
  LaunchOptions options;
  explicit ParsedOptions(const std::wstring& arguments) : line(L"bootstrapper.exe " + arguments) {
    EXPECT_TRUE(options.Parse(line.c_str()));
  }
};

std::wstring Text(size_t length, wchar_t fill = L'v') { return std::wstring(length, fill); }

struct TagCase {
  const char* what;
  std::wstring arguments;
  std::map<Product, ApState> before;
  std::map<Product, ApState> changed;  // every product not named here stays as before
};

const std::vector<TagCase>& TagCases() {
  static const std::vector<TagCase> cases = {
      // The key that receives the tag, and what it gets.
      {"no client-state key", L"", {}, {}},
      {"ap missing is created", L"", {{PRIMARY, NoAp()}}, {{PRIMARY, Sz(L"-full")}}},
      {"ap empty", L"", {{PRIMARY, Sz(L"")}}, {{PRIMARY, Sz(L"-full")}}},
      {"plain text", L"", {{PRIMARY, Sz(L"abc")}}, {{PRIMARY, Sz(L"abc-full")}}},
      {"unterminated text", L"", {{PRIMARY, Value(REG_SZ, TextBytes(L"abc", false))}}, {{PRIMARY, Sz(L"abc-full")}}},
      {"ends with the tag in other letter case", L"", {{PRIMARY, Sz(L"abc-FULL")}}, {}},
      {"is the tag itself", L"", {{PRIMARY, Sz(L"-Full")}}, {}},
      {"tag not at the end", L"", {{PRIMARY, Sz(L"abc-full-x")}}, {{PRIMARY, Sz(L"abc-full-x-full")}}},
      {"ends with full without a dash", L"", {{PRIMARY, Sz(L"abcfull")}}, {{PRIMARY, Sz(L"abcfull-full")}}},
      {"122 characters", L"", {{PRIMARY, Sz(Text(122))}}, {{PRIMARY, Sz(Text(122) + L"-full")}}},
      {"123 characters", L"", {{PRIMARY, Sz(Text(123))}}, {}},
      {"127 characters", L"", {{PRIMARY, Sz(Text(127))}}, {}},
      {"128 characters", L"", {{PRIMARY, Sz(Text(128))}}, {}},
      {"REG_EXPAND_SZ", L"", {{PRIMARY, Expand(L"abc")}}, {}},
      {"REG_DWORD", L"", {{PRIMARY, Value(REG_DWORD, std::string(4, '\0'))}}, {}},
      {"without multi-install the multi tag does not matter",
       L"",
       {{PRIMARY, Sz(L"x-multi")}, {MULTI, Sz(L"m")}},
       {{PRIMARY, Sz(L"x-multi-full")}}},
      {"only the selected product",
       L"",
       {{PRIMARY, Sz(L"p")}, {SXS, Sz(L"s")}, {FRAME, Sz(L"f")}, {MULTI, Sz(L"m")}, {LAUNCHER, Sz(L"l")}},
       {{PRIMARY, Sz(L"p-full")}}},
      {"side-by-side", L"--kolvex-sxs", {{PRIMARY, Sz(L"p")}, {SXS, Sz(L"s")}}, {{SXS, Sz(L"s-full")}}},
      {"frame with side-by-side",
       L"--kolvex-frame --kolvex-sxs",
       {{PRIMARY, Sz(L"p")}, {SXS, Sz(L"s")}, {FRAME, Sz(L"f")}},
       {{FRAME, Sz(L"f-full")}}},
      {"frame key missing: no fallback", L"--kolvex-frame --kolvex-sxs", {{PRIMARY, Sz(L"p")}, {SXS, Sz(L"s")}}, {}},
      {"launcher never receives the tag",
       L"--ruvelo-launcher",
       {{PRIMARY, Sz(L"p")}, {LAUNCHER, Sz(L"l")}},
       {{PRIMARY, Sz(L"p-full")}}},
      // Multi-install: the product's own state or the shared one.
      {"multi: own key missing", L"--multi-install", {{MULTI, Sz(L"m")}}, {{MULTI, Sz(L"m-full")}}},
      {"multi: both keys missing", L"--multi-install", {}, {}},
      {"multi: own ap missing", L"--multi-install", {{PRIMARY, NoAp()}, {MULTI, Sz(L"m")}}, {{PRIMARY, Sz(L"-full")}}},
      {"multi: own ap of wrong type",
       L"--multi-install",
       {{PRIMARY, Expand(L"p")}, {MULTI, Sz(L"m")}},
       {{MULTI, Sz(L"m-full")}}},
      {"multi: own ap too long to read",
       L"--multi-install",
       {{PRIMARY, Sz(Text(128))}, {MULTI, Sz(L"m")}},
       {{MULTI, Sz(L"m-full")}}},
      {"multi: own ap carries -MULTI",
       L"--multi-install",
       {{PRIMARY, Sz(L"x-MULTI")}, {MULTI, Sz(L"m")}},
       {{MULTI, Sz(L"m-full")}}},
      {"multi: own ap carries -multi before another tag",
       L"--multi-install",
       {{PRIMARY, Sz(L"x-multi-beta")}, {MULTI, Sz(L"m")}},
       {{MULTI, Sz(L"m-full")}}},
      {"multi: -multiple is not the tag",
       L"--multi-install",
       {{PRIMARY, Sz(L"x-multiple")}, {MULTI, Sz(L"m")}},
       {{PRIMARY, Sz(L"x-multiple-full")}}},
      {"multi: own ap without the tag",
       L"--multi-install",
       {{PRIMARY, Sz(L"x")}, {MULTI, Sz(L"m")}},
       {{PRIMARY, Sz(L"x-full")}}},
      {"multi: own ap readable but too long for the tag",
       L"--multi-install",
       {{PRIMARY, Sz(Text(123))}, {MULTI, Sz(L"m")}},
       {}},
      {"multi: shared ap missing", L"--multi-install", {{MULTI, NoAp()}}, {{MULTI, Sz(L"-full")}}},
      {"multi: shared ap of wrong type", L"--multi-install", {{MULTI, Expand(L"m")}}, {}},
      {"multi: shared ap already tagged", L"--multi-install", {{PRIMARY, Sz(L"x-multi")}, {MULTI, Sz(L"m-full")}}, {}},
      {"multi: shared ap of 122 characters",
       L"--multi-install",
       {{PRIMARY, Sz(L"x-multi")}, {MULTI, Sz(Text(122))}},
       {{MULTI, Sz(Text(122) + L"-full")}}},
      {"multi: shared ap of 123 characters",
       L"--multi-install",
       {{PRIMARY, Sz(L"x-multi")}, {MULTI, Sz(Text(123))}},
       {}},
      {"multi with frame: frame's own state",
       L"--multi-install --kolvex-frame",
       {{PRIMARY, Sz(L"p")}, {FRAME, Sz(L"f")}, {MULTI, Sz(L"m")}},
       {{FRAME, Sz(L"f-full")}}},
      {"multi with frame: frame is part of the shared state",
       L"--multi-install --kolvex-frame",
       {{PRIMARY, Sz(L"p")}, {FRAME, Sz(L"f-multi")}, {MULTI, Sz(L"m")}},
       {{MULTI, Sz(L"m-full")}}},
  };
  return cases;
}

// Each case runs at user level and, with "--system-level", at machine level;
// the other root holds the same state and must keep it.
TEST(MarkFullInstaller, TagsTheKeyThatTheOptionsAndTheProductsApSelect) {
  for (const TagCase& c : TagCases()) {
    for (const bool system_level : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (system_level ? " (system level)" : " (user level)"));
      RegistryRedirect redirect;
      ASSERT_TRUE(redirect.ok());
      const HKEY root = system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
      const HKEY other_root = system_level ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
      for (const auto& item : c.before) {
        Seed(root, item.first, item.second);
        Seed(other_root, item.first, item.second);
      }
      ParsedOptions parsed(c.arguments + (system_level ? L" --system-level" : L""));

      MarkFullInstaller(parsed.options);

      for (const Product product : ALL_PRODUCTS) {
        const auto before = c.before.find(product);
        const ApState unchanged = before == c.before.end() ? NoKey() : before->second;
        const auto changed = c.changed.find(product);
        const ApState expected = changed == c.changed.end() ? unchanged : changed->second;
        const ApState actual = Observe(root, product);
        EXPECT_TRUE(expected == actual) << "product " << product << ": expected " << Describe(expected) << ", got "
                                        << Describe(actual);
        const ApState other = Observe(other_root, product);
        EXPECT_TRUE(unchanged == other) << "other root, product " << product << ": " << Describe(other);
      }
      if (c.before.empty()) {
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Ostrel"));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Ostrel"));
      }
    }
  }
}

TEST(MarkFullInstaller, LeavesTheKeysOtherValuesAlone) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, StatePath(PRIMARY), L"ap", REG_SZ, TextBytes(L"x")));
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, StatePath(PRIMARY), L"UninstallString", REG_SZ, TextBytes(L"u")));
  ParsedOptions parsed(L"");
  MarkFullInstaller(parsed.options);
  MarkFullInstaller(parsed.options);
  EXPECT_EQ(TextBytes(L"x-full"), ReadRawValue(HKEY_CURRENT_USER, StatePath(PRIMARY), L"ap").bytes);
  EXPECT_EQ(TextBytes(L"u"), ReadRawValue(HKEY_CURRENT_USER, StatePath(PRIMARY), L"UninstallString").bytes);
  EXPECT_EQ(2, test_support::ValueCount(HKEY_CURRENT_USER, StatePath(PRIMARY)));
}

// Gives a key the security of HKEY_LOCAL_MACHINE\Software for a standard
// user: everyone may read it, nobody may set its values. DELETE and WRITE_DAC
// stay so that the scratch key can still be removed.
bool MakeKeyReadOnlyForEveryone(HKEY root, const std::wstring& sub_key) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, sub_key.c_str(), 0, WRITE_DAC, &key) != ERROR_SUCCESS) return false;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  BYTE acl_storage[256];
  PACL acl = reinterpret_cast<PACL>(acl_storage);
  SECURITY_DESCRIPTOR descriptor;
  const bool ok = AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone) &&
                  InitializeAcl(acl, sizeof acl_storage, ACL_REVISION) &&
                  AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ | DELETE | WRITE_DAC, everyone) &&
                  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                  SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
                  RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
  if (everyone != nullptr) FreeSid(everyone);
  RegCloseKey(key);
  return ok;
}

// A process that may not write under HKEY_LOCAL_MACHINE. HKEY_LOCAL_MACHINE
// is redirected through a handle with read access only; but keys opened below
// such a handle get the access their own security grants (under Wine they
// open for query and set access and take writes), so the client-state keys
// also carry a security descriptor that lets nobody set values.
TEST(MarkFullInstaller, SystemLevelWithoutWriteAccessWritesNothingAndTheUninstallCommandStillReads) {
  struct Case {
    const char* what;
    std::wstring arguments;
    std::map<Product, ApState> before;
  };
  const std::vector<Case> cases = {
      {"single product", L"--system-level", {{PRIMARY, Sz(L"p")}}},
      {"single product without ap", L"--system-level", {{PRIMARY, NoAp()}}},
      {"multi-install, own state", L"--system-level --multi-install", {{PRIMARY, Sz(L"p")}, {MULTI, Sz(L"m")}}},
      {"multi-install, shared state",
       L"--system-level --multi-install",
       {{PRIMARY, Sz(L"p-multi")}, {MULTI, Sz(L"m")}}},
      {"multi-install, own key missing", L"--system-level --multi-install", {{MULTI, NoAp()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryRedirect redirect(/*machine_read_only=*/true);
    ASSERT_TRUE(redirect.ok());
    for (const auto& item : c.before) {
      Seed(redirect.machine(), item.first, item.second);
      ASSERT_TRUE(SetRawValue(redirect.machine(), StatePath(item.first), L"UninstallString", REG_SZ,
                              TextBytes(L"uninstall " + std::to_wstring(item.first))));
      ASSERT_TRUE(MakeKeyReadOnlyForEveryone(redirect.machine(), StatePath(item.first)));
    }
    const Product first = c.before.begin()->first;
    RegistryKey key;
    EXPECT_FALSE(OpenProductStateKey(HKEY_LOCAL_MACHINE, Id(first), KEY_QUERY_VALUE | KEY_SET_VALUE, key));
    EXPECT_TRUE(OpenProductStateKey(HKEY_LOCAL_MACHINE, Id(first), KEY_QUERY_VALUE, key));
    key.Close();

    ParsedOptions parsed(c.arguments);
    MarkFullInstaller(parsed.options);

    for (const Product product : ALL_PRODUCTS) {
      const auto before = c.before.find(product);
      const ApState expected = before == c.before.end() ? NoKey() : before->second;
      const ApState actual = Observe(redirect.machine(), product);
      EXPECT_TRUE(expected == actual) << "product " << product << ": " << Describe(actual);
    }
    CommandBuffer command;
    ASSERT_TRUE(FindPreviousSetupCommand(parsed.options, command.text, CommandBuffer::CAPACITY));
    EXPECT_EQ(L"uninstall " + std::to_wstring(parsed.options.multi_install ? MULTI : PRIMARY),
              std::wstring(command.text));
  }
}

struct LookupCase {
  const char* what;
  std::wstring arguments;
  std::map<Product, ApState> uninstall;  // "UninstallString" of each product, as an ApState of that value
  std::wstring expected;                 // empty: nothing found
};

TEST(FindPreviousSetupCommand, TriesMultiFrameSelectedProductThenLauncher) {
  const std::map<Product, ApState> all = {
      {PRIMARY, Sz(L"P")}, {SXS, Sz(L"S")}, {FRAME, Sz(L"F")}, {MULTI, Sz(L"M")}, {LAUNCHER, Sz(L"L")}};
  const std::vector<LookupCase> cases = {
      {"no options", L"", all, L"P"},
      {"multi-install", L"--multi-install", all, L"M"},
      {"frame", L"--kolvex-frame", all, L"F"},
      {"multi-install before frame", L"--multi-install --kolvex-frame", all, L"M"},
      {"multi-install missing, frame",
       L"--multi-install --kolvex-frame",
       {{PRIMARY, Sz(L"P")}, {FRAME, Sz(L"F")}},
       L"F"},
      {"frame before side-by-side", L"--kolvex-frame --kolvex-sxs", all, L"F"},
      {"frame missing, side-by-side", L"--kolvex-frame --kolvex-sxs", {{PRIMARY, Sz(L"P")}, {SXS, Sz(L"S")}}, L"S"},
      {"side-by-side does not fall back to the primary product", L"--kolvex-sxs", {{PRIMARY, Sz(L"P")}}, L""},
      {"selected product before launcher", L"--ruvelo-host", all, L"P"},
      {"launcher when the product has none", L"--ruvelo-launcher", {{LAUNCHER, Sz(L"L")}}, L"L"},
      {"launcher only when asked for", L"", {{LAUNCHER, Sz(L"L")}, {MULTI, Sz(L"M")}, {FRAME, Sz(L"F")}}, L""},
      {"unreadable value is skipped", L"--multi-install", {{MULTI, Expand(L"M")}, {PRIMARY, Sz(L"P")}}, L"P"},
      {"key without the value is skipped", L"--multi-install", {{MULTI, NoAp()}, {PRIMARY, Sz(L"P")}}, L"P"},
      {"longest that fits", L"", {{PRIMARY, Sz(Text(32766, L'p'))}}, Text(32766, L'p')},
      {"too long for the buffer is skipped",
       L"--ruvelo-launcher",
       {{PRIMARY, Sz(Text(32767))}, {LAUNCHER, Sz(L"L")}},
       L"L"},
      {"nothing anywhere", L"--multi-install --kolvex-frame --ruvelo-launcher", {}, L""},
  };
  for (const LookupCase& c : cases) {
    for (const bool system_level : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (system_level ? " (system level)" : " (user level)"));
      RegistryRedirect redirect;
      ASSERT_TRUE(redirect.ok());
      const HKEY root = system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
      const HKEY other_root = system_level ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
      for (const auto& item : c.uninstall) {
        ASSERT_TRUE(CreateKey(root, StatePath(item.first)));
        if (item.second.value) {
          ASSERT_TRUE(
              SetRawValue(root, StatePath(item.first), L"UninstallString", item.second.type, item.second.bytes));
        }
      }
      for (const Product product : ALL_PRODUCTS)
        ASSERT_TRUE(SetRawValue(other_root, StatePath(product), L"UninstallString", REG_SZ, TextBytes(L"other root")));
      ParsedOptions parsed(c.arguments + (system_level ? L" --system-level" : L""));

      CommandBuffer command;
      const bool found = FindPreviousSetupCommand(parsed.options, command.text, CommandBuffer::CAPACITY);
      EXPECT_EQ(!c.expected.empty(), found);
      if (found) {
        EXPECT_EQ(c.expected, std::wstring(command.text));
      }
    }
  }
}

TEST(ReadUninstallString, ReadsOnlyTheNamedProductUnderTheChosenRoot) {
  RegistryRedirect redirect;
  ASSERT_TRUE(redirect.ok());
  ASSERT_TRUE(SetRawValue(HKEY_CURRENT_USER, StatePath(SXS), L"UninstallString", REG_SZ, TextBytes(L"user sxs")));
  ASSERT_TRUE(SetRawValue(HKEY_LOCAL_MACHINE, StatePath(SXS), L"UninstallString", REG_SZ, TextBytes(L"machine sxs")));
  wchar_t buffer[32];
  ASSERT_TRUE(ReadUninstallString(false, PRODUCT_ID_SXS, buffer, 32));
  EXPECT_EQ(std::wstring(L"user sxs"), buffer);
  ASSERT_TRUE(ReadUninstallString(true, PRODUCT_ID_SXS, buffer, 32));
  EXPECT_EQ(std::wstring(L"machine sxs"), buffer);
  EXPECT_FALSE(ReadUninstallString(true, PRODUCT_ID_SXS, buffer, 11));
  EXPECT_FALSE(ReadUninstallString(false, PRODUCT_ID_PRIMARY, buffer, 32));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, StatePath(PRIMARY)));
}

}  // namespace
