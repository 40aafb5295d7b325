// A run that gets no work directory ends with 101 before anything else
// happens: no client state is tagged, whatever the options and the "ap"
// values ask for. Provoked by real path lengths: a temporary directory and an
// image directory too long for a work directory path.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "options/product_ids.h"
#include "support/registry_scratch.h"
#include "support/test_support.h"

namespace {

using test_support::DeleteOstrelTree;
using test_support::ListDirectory;
using test_support::OSTREL_KEY;
using test_support::ReadRawValue;
using test_support::ScratchDirectory;
using test_support::TextBytes;

std::wstring StateKey(const wchar_t* product_id) {
  return std::wstring(L"Software\\Ostrel\\Update\\ClientState\\") + product_id;
}

// A directory below base whose path is exactly length characters long,
// made through components of at most 100 characters.
std::wstring MakeDirectoryOfLength(const std::wstring& base, size_t length) {
  std::wstring path = base;
  CreateDirectoryW(path.c_str(), nullptr);
  while (path.size() < length) {
    size_t component = length - path.size() - 1;
    if (component > 100) component = component - 100 < 2 ? 90 : 100;
    path += L"\\" + std::wstring(component, L'd');
    CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr);
  }
  return path;
}

TEST(NoWorkDirectory, EndsWith101AndTagsNoClientState) {
  // Install runs of the same image in other tests tag these keys too.
  const test_support::ClientStateGuard guard;
  struct Value {
    const wchar_t* product_id;
    const wchar_t* ap;
  };
  const struct {
    const char* name;
    const wchar_t* arguments;
    bool system_level;
    std::vector<Value> state;  // "ap" values before the run
  } cases[] = {
      {"user level", L"", false, {{PRODUCT_ID_PRIMARY, L"1.0"}}},
      {"system level", L"--system-level", true, {{PRODUCT_ID_PRIMARY, L"1.0"}}},
      {"multi-install", L"--multi-install", false, {{PRODUCT_ID_PRIMARY, L"1.0-multi"}, {PRODUCT_ID_MULTI, L"2.0"}}},
      {"side by side", L"--kolvex-sxs", false, {{PRODUCT_ID_SXS, L"3.0"}}},
      {"no client state", L"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteOstrelTree();
    const HKEY root = c.system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    for (const Value& value : c.state) {
      ASSERT_TRUE(test_support::SetRawValue(root, StateKey(value.product_id), L"ap", REG_SZ, TextBytes(value.ap)));
    }
    // 246 characters of temporary directory and 249 of image directory leave
    // no room for "\KV_<16 digits>.tmp\" in a 259-character path.
    ScratchDirectory scratch;
    const std::wstring temp = MakeDirectoryOfLength(scratch.Child(L"temp"), 246);
    const std::wstring image_dir = MakeDirectoryOfLength(scratch.Child(L"image"), 249);
    const std::wstring image = image_dir + L"\\b.exe";
    ASSERT_TRUE(CopyFileW(test_support::BuiltProgram(L"test_bootstrapper.exe").c_str(), image.c_str(), TRUE));

    const test_support::ChildRun run = test_support::RunImage(image, c.arguments, temp);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(101u, run.exit_code);
    for (const Value& value : c.state) {
      const test_support::RawValue ap = ReadRawValue(root, StateKey(value.product_id), L"ap");
      EXPECT_EQ(TextBytes(value.ap), ap.bytes) << test_support::Narrow(value.product_id);
      EXPECT_EQ(1, test_support::ValueCount(root, StateKey(value.product_id)));
    }
    if (c.state.empty()) {
      EXPECT_FALSE(test_support::KeyExists(HKEY_CURRENT_USER, OSTREL_KEY));
      EXPECT_FALSE(test_support::KeyExists(HKEY_LOCAL_MACHINE, OSTREL_KEY));
    }
    EXPECT_TRUE(ListDirectory(temp).empty());
    EXPECT_EQ(std::vector<std::wstring>{L"b.exe"}, ListDirectory(image_dir));
  }
  DeleteOstrelTree();
}

}  // namespace
