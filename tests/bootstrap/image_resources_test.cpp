// The resources of the tests' image (the shipped image's own resources with
// the demo payload), read back through the platform's own resource functions:
// every type, name and language, the icon, the version record and the
// manifest text.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;

std::wstring ResourceId(LPCWSTR id) {
  if (IS_INTRESOURCE(id)) return L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(id));
  return id;
}

typedef std::tuple<std::wstring, std::wstring, WORD> ResourceKey;

struct Enumeration {
  HMODULE module;
  std::set<ResourceKey> found;
  std::wstring type;
  std::wstring name;
};

BOOL CALLBACK OnLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR context) {
  Enumeration* e = reinterpret_cast<Enumeration*>(context);
  e->found.insert(ResourceKey(e->type, e->name, language));
  return TRUE;
}

BOOL CALLBACK OnName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context) {
  Enumeration* e = reinterpret_cast<Enumeration*>(context);
  e->name = ResourceId(name);
  EnumResourceLanguagesW(module, type, name, OnLanguage, context);
  return TRUE;
}

BOOL CALLBACK OnType(HMODULE module, LPWSTR type, LONG_PTR context) {
  Enumeration* e = reinterpret_cast<Enumeration*>(context);
  e->type = ResourceId(type);
  EnumResourceNamesW(module, type, OnName, context);
  return TRUE;
}

class ImageResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(BuiltProgram(L"test_bootstrapper.exe").c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, module_);
  }
  void TearDown() override { FreeLibrary(module_); }

  std::string Resource(LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return std::string();
    const char* data = static_cast<const char*>(LockResource(LoadResource(module_, found)));
    return std::string(data, SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

TEST_F(ImageResources, HoldsExactlyTheOwnResourcesAndTheDemoPayloadUnderLanguage1033) {
  Enumeration e{module_, {}, L"", L""};
  ASSERT_TRUE(EnumResourceTypesW(module_, OnType, reinterpret_cast<LONG_PTR>(&e)));
  const std::set<ResourceKey> expected = {
      ResourceKey(L"#3", L"#1", 1033),     // RT_ICON
      ResourceKey(L"#14", L"#107", 1033),  // RT_GROUP_ICON
      ResourceKey(L"#16", L"#1", 1033),    // RT_VERSION
      ResourceKey(L"#24", L"#1", 1033),    // RT_MANIFEST
      ResourceKey(L"B7", L"KOLVEX.PACKED.7Z", 1033),
      ResourceKey(L"BL", L"SETUP.EX_", 1033),
  };
  EXPECT_EQ(expected, e.found);
}

TEST_F(ImageResources, IconIsOne32By32ImageOfSixteenColours) {
  const std::string icon = Resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(3));
  ASSERT_EQ(744u, icon.size());
  BITMAPINFOHEADER header;
  memcpy(&header, icon.data(), sizeof header);
  EXPECT_EQ(40u, header.biSize);
  EXPECT_EQ(32, header.biWidth);
  EXPECT_EQ(64, header.biHeight);  // colour and mask rows
  EXPECT_EQ(1, header.biPlanes);
  EXPECT_EQ(4, header.biBitCount);

  const std::string group = Resource(MAKEINTRESOURCEW(107), MAKEINTRESOURCEW(14));
  const unsigned char expected[] = {0, 0, 1, 0, 1, 0, 32, 32, 16, 0, 1, 0, 4, 0, 0xE8, 0x02, 0, 0, 1, 0};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected), sizeof expected), group);
}

TEST_F(ImageResources, ManifestIsTheSourceTextWithoutDeclarationOrByteOrderMark) {
  std::string source;
  ASSERT_TRUE(test_support::ReadFileBytes(BuiltProgram(L"manifest.xml"), &source));
  const std::string manifest = Resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  EXPECT_EQ(source, manifest);
  EXPECT_EQ(0u, manifest.find("<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"));
  const char* in_order[] = {
      "<compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">",
      "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
      "<ms_asmv2:trustInfo xmlns:ms_asmv2=\"urn:schemas-microsoft-com:asm.v2\">",
      "<ms_asmv2:security>",
      "<ms_asmv2:requestedPrivileges>",
      "<ms_asmv2:requestedExecutionLevel level=\"asInvoker\"/>",
  };
  size_t at = 0;
  for (const char* piece : in_order) {
    size_t found = manifest.find(piece, at);
    ASSERT_NE(std::string::npos, found) << piece;
    at = found;
  }
  EXPECT_EQ(std::string::npos, manifest.find("uiAccess"));
  EXPECT_EQ(std::string::npos, manifest.find("<?xml"));
}

// One node of a version record: key, value bytes and children.
struct VersionNode {
  std::wstring key;
  std::string value;
  std::vector<VersionNode> children;
};

size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

VersionNode ParseVersionNode(const std::string& data, size_t at, size_t* next) {
  VersionNode node;
  WORD length, value_length, type;
  memcpy(&length, data.data() + at, 2);
  memcpy(&value_length, data.data() + at + 2, 2);
  memcpy(&type, data.data() + at + 4, 2);
  size_t p = at + 6;
  for (;;) {
    wchar_t c;
    memcpy(&c, data.data() + p, 2);
    p += 2;
    if (c == 0) break;
    node.key += c;
  }
  p = Align4(p);
  const size_t value_bytes = type == 1 ? value_length * 2u : value_length;
  node.value = data.substr(p, value_bytes);
  p = Align4(p + value_bytes);
  const size_t end = at + length;
  while (p + 6 <= end) {
    size_t child_next;
    node.children.push_back(ParseVersionNode(data, p, &child_next));
    p = Align4(child_next);
  }
  *next = end;
  return node;
}

TEST_F(ImageResources, VersionRecordHasTheFixedInfoTheKeysInOrderAndTheTranslation) {
  const std::string data = Resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
  ASSERT_GT(data.size(), 92u);
  size_t next;
  const VersionNode root = ParseVersionNode(data, 0, &next);
  EXPECT_EQ(L"VS_VERSION_INFO", root.key);
  ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), root.value.size());
  VS_FIXEDFILEINFO fixed;
  memcpy(&fixed, root.value.data(), sizeof fixed);
  EXPECT_EQ(0xFEEF04BDu, fixed.dwSignature);
  EXPECT_EQ(fixed.dwFileVersionMS, fixed.dwProductVersionMS);
  EXPECT_EQ(fixed.dwFileVersionLS, fixed.dwProductVersionLS);
  EXPECT_EQ(4u, fixed.dwFileOS);
  EXPECT_EQ(1u, fixed.dwFileType);

  ASSERT_EQ(2u, root.children.size());
  const VersionNode& strings = root.children[0];
  EXPECT_EQ(L"StringFileInfo", strings.key);
  ASSERT_EQ(1u, strings.children.size());
  const VersionNode& table = strings.children[0];
  EXPECT_EQ(L"040904b0", table.key);
  const wchar_t* standard_keys[] = {L"CompanyName",    L"FileDescription", L"FileVersion",   L"InternalName",
                                    L"LegalCopyright", L"ProductName",     L"ProductVersion"};
  ASSERT_EQ(11u, table.children.size());
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(standard_keys[i], table.children[i].key);
  EXPECT_EQ(std::wstring(EXPECTED_VERSION) + L'\0',
            std::wstring(reinterpret_cast<const wchar_t*>(table.children[2].value.data()),
                         table.children[2].value.size() / 2));
  EXPECT_EQ(std::wstring(EXPECTED_COMPANY) + L'\0',
            std::wstring(reinterpret_cast<const wchar_t*>(table.children[0].value.data()),
                         table.children[0].value.size() / 2));
  for (size_t i = 7; i < 11; ++i) EXPECT_FALSE(table.children[i].key.empty());

  const VersionNode& variables = root.children[1];
  EXPECT_EQ(L"VarFileInfo", variables.key);
  ASSERT_EQ(1u, variables.children.size());
  EXPECT_EQ(L"Translation", variables.children[0].key);
  const unsigned char translation[] = {0x09, 0x04, 0xB0, 0x04};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(translation), 4), variables.children[0].value);
}

}  // namespace
