#include "workdir/workdir_test_support.h"

#include <gtest/gtest.h>

#include "access/private_access.h"
#include "support/test_support.h"

namespace test_support {

namespace {

const size_t COMPONENT_LIMIT = 100;

}  // namespace

std::wstring MakeDirectoryOfLength(const std::wstring& base, size_t length) {
  std::wstring path = base;
  CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr);
  wchar_t letter = L'a';
  while (path.size() < length) {
    // Each step adds a backslash and a component; never leave a gap of one,
    // which could only hold the backslash.
    size_t component = length - path.size() - 1;
    if (component > COMPONENT_LIMIT)
      component = component - COMPONENT_LIMIT < 2 ? COMPONENT_LIMIT - 10 : COMPONENT_LIMIT;
    path += L"\\" + std::wstring(component, letter);
    letter = letter == L'z' ? L'a' : static_cast<wchar_t>(letter + 1);
    CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr);
  }
  return path;
}

bool RunsOnWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

bool MakeLeftoverDirectory(const std::wstring& path) {
  PrivateAccess access;
  return MakePrivateAccess(access) && CreateDirectoryW(path.c_str(), &access.attributes);
}

bool IsWorkDirectoryName(const std::wstring& name) {
  if (name.size() != 23 || name.compare(0, 3, L"KV_") != 0 || name.compare(19, 4, L".tmp") != 0) return false;
  for (size_t i = 3; i < 19; ++i) {
    if (std::wstring(L"0123456789ABCDEF").find(name[i]) == std::wstring::npos) return false;
  }
  return true;
}

std::vector<std::wstring> WorkDirectoriesIn(const std::wstring& directory) {
  std::vector<std::wstring> found;
  for (const std::wstring& name : ListDirectory(directory)) {
    if (IsWorkDirectoryName(name)) found.push_back(name);
  }
  return found;
}

std::wstring WorkDirectoryNameOf(uint64_t value) {
  wchar_t digits[17];
  for (int i = 15; i >= 0; --i, value >>= 4) digits[i] = L"0123456789ABCDEF"[value & 0xF];
  digits[16] = 0;
  return std::wstring(L"KV_") + digits + L".tmp";
}

namespace {

std::vector<uint64_t> given_values;
size_t drawn_values = 0;

}  // namespace

void NameValues::Give(const std::vector<uint64_t>& values) {
  given_values = values;
  drawn_values = 0;
}

bool NameValues::Draw(uint64_t* value) {
  const size_t at = drawn_values++;
  if (at >= given_values.size()) return false;
  *value = given_values[at];
  return true;
}

size_t NameValues::draws() { return drawn_values; }

namespace {

DWORD answered_level = 0;
void* real_token_information = nullptr;

BOOL WINAPI AnswerTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID buffer, DWORD length,
                                   PDWORD returned) {
  if (kind != TokenIntegrityLevel) {
    return reinterpret_cast<decltype(&GetTokenInformation)>(real_token_information)(token, kind, buffer, length,
                                                                                    returned);
  }
  // The record, then the SID it points to: one sub-authority, the level.
  const DWORD needed = sizeof(TOKEN_MANDATORY_LABEL) + 12;
  *returned = needed;
  if (buffer == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  TOKEN_MANDATORY_LABEL* label = static_cast<TOKEN_MANDATORY_LABEL*>(buffer);
  PSID sid = static_cast<BYTE*>(buffer) + sizeof(TOKEN_MANDATORY_LABEL);
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  InitializeSid(sid, &authority, 1);
  *GetSidSubAuthority(sid, 0) = answered_level;
  label->Label.Sid = sid;
  label->Label.Attributes = SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED;
  return TRUE;
}

}  // namespace

TokenLevelAnswer::TokenLevelAnswer(DWORD level)
    : patch_("GetTokenInformation", reinterpret_cast<void*>(&AnswerTokenInformation)) {
  answered_level = level;
  real_token_information = patch_.original();
}

namespace {

void SaveVariable(const wchar_t* name, bool* present, std::wstring* value) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  *present = n > 0 && n < 32768;
  if (*present) value->assign(buffer, n);
}

}  // namespace

TempDirectoryOverride::TempDirectoryOverride(const std::wstring& directory) {
  SaveVariable(L"TMP", &tmp_.present, &tmp_.value);
  SaveVariable(L"TEMP", &temp_.present, &temp_.value);
  SetEnvironmentVariableW(L"TMP", directory.c_str());
  SetEnvironmentVariableW(L"TEMP", directory.c_str());
}

TempDirectoryOverride::~TempDirectoryOverride() {
  SetEnvironmentVariableW(L"TMP", tmp_.present ? tmp_.value.c_str() : nullptr);
  SetEnvironmentVariableW(L"TEMP", temp_.present ? temp_.value.c_str() : nullptr);
}

LoadedImageCopy::LoadedImageCopy(const std::wstring& path) {
  if (!CopyFileW(test_support::BuiltProgram(L"test_bootstrapper.exe").c_str(), path.c_str(), TRUE)) return;
  module_ = LoadLibraryW(path.c_str());
}

LoadedImageCopy::~LoadedImageCopy() {
  if (module_ != nullptr) FreeLibrary(module_);
}

void Populate(const std::wstring& root, const std::vector<std::wstring>& entries) {
  for (const std::wstring& entry : entries) {
    const std::wstring path = root + L"\\" + entry;
    if (entry.back() == L'\\') {
      const bool leftover = entry.compare(0, 3, L"KV_") == 0 && entry.find(L'\\') == entry.size() - 1;
      ASSERT_TRUE(leftover ? MakeLeftoverDirectory(path) : CreateDirectoryW(path.c_str(), nullptr)) << Narrow(path);
    } else {
      ASSERT_TRUE(WriteFileBytes(path, "content")) << Narrow(path);
    }
  }
}

}  // namespace test_support
