// Where the temporary directory comes from: GetTempPath2W where the system
// library exports it, otherwise GetTempPathW.
#include "workdir/temporary_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/call_recorder.h"
#include "support/test_support.h"
#include "workdir/workdir_test_support.h"

namespace {

using test_support::ScratchDirectory;
using test_support::TempDirectoryOverride;

class ModuleWithTempPath2 {
 public:
  ModuleWithTempPath2() : module_(LoadLibraryW(test_support::BuiltProgram(L"temp_path2_module.dll").c_str())) {}
  ~ModuleWithTempPath2() {
    if (module_ != nullptr) FreeLibrary(module_);
    SetEnvironmentVariableW(L"TEST_TEMP_PATH2", nullptr);
  }
  ModuleWithTempPath2(const ModuleWithTempPath2&) = delete;
  ModuleWithTempPath2& operator=(const ModuleWithTempPath2&) = delete;
  HMODULE module() const { return module_; }

 private:
  HMODULE module_;
};

TEST(TemporaryDirectory, IsGetTempPath2WsAnswerWhereTheLibraryExportsIt) {
  ScratchDirectory temp;
  TempDirectoryOverride override_temp(temp.path());
  ModuleWithTempPath2 library;
  ASSERT_NE(nullptr, library.module());
  ASSERT_NE(nullptr, GetProcAddress(library.module(), "GetTempPath2W"));
  const struct {
    size_t length;
    bool fits;
  } cases[] = {{22, true}, {259, true}, {260, false}, {400, false}};
  for (const auto& c : cases) {
    const std::wstring answer = L"C:\\SystemTemp" + std::wstring(c.length - 14, L't') + L"\\";
    ASSERT_EQ(c.length, answer.size());
    ASSERT_TRUE(SetEnvironmentVariableW(L"TEST_TEMP_PATH2", answer.c_str()));
    PathBuffer directory;
    EXPECT_EQ(c.fits, TemporaryDirectoryFrom(library.module(), directory)) << c.length;
    if (c.fits) {
      EXPECT_EQ(answer, directory.text);
    }
  }
}

// TemporaryDirectory itself, the one the runs use, with a lookup that gives
// a library exporting GetTempPath2W for the system library (Wine 8's has no
// such export; Wine 10's answers for SYSTEM only): its answer is taken,
// asked for by the system library's name.
TEST(TemporaryDirectory, TakesGetTempPath2WFromTheSystemLibraryWhereItExportsIt) {
  ScratchDirectory temp;
  TempDirectoryOverride override_temp(temp.path());
  static ModuleWithTempPath2* library = nullptr;
  static std::wstring asked;
  ModuleWithTempPath2 loaded;
  ASSERT_NE(nullptr, loaded.module());
  library = &loaded;
  struct Lookup {
    static HMODULE WINAPI Find(LPCWSTR name) {
      asked = name;
      return library->module();
    }
  };
  const std::wstring answer = L"C:\\Windows\\SystemTemp\\";
  ASSERT_TRUE(SetEnvironmentVariableW(L"TEST_TEMP_PATH2", answer.c_str()));
  PathBuffer directory;
  ASSERT_TRUE(TemporaryDirectory(directory, Lookup::Find));
  EXPECT_EQ(answer, directory.text);
  EXPECT_EQ(L"kernel32.dll", asked);
  library = nullptr;
}

// Without the export (Wine 8, and Windows before it), and for a user that is
// not SYSTEM also with it (Wine 10, whose kernel32 has it), the answer is
// GetTempPathW's: TMP here.
TEST(TemporaryDirectory, IsGetTempPathWsAnswerOtherwise) {
  ScratchDirectory temp;
  TempDirectoryOverride override_temp(temp.path());
  PathBuffer directory;
  ASSERT_TRUE(TemporaryDirectoryFrom(nullptr, directory));
  EXPECT_EQ(temp.path() + L"\\", directory.text);
  PathBuffer from_system;
  ASSERT_TRUE(TemporaryDirectory(from_system));
  EXPECT_EQ(temp.path() + L"\\", from_system.text);
}

// SYSTEM's temporary directory where GetTempPath2W is missing, through the
// calls that decide it, answered as Windows answers: whether the token is
// SYSTEM's, the Windows directory (a scratch one here), and the owner and
// DACL that the directory has (Wine keeps only mode bits, and one user).
// The directory itself is real: made, or found, in the scratch directory.
struct WindowsAnswers {
  static bool system;
  static std::wstring windows;
  static std::vector<BYTE> owner;
  static std::vector<BYTE> dacl;  // empty: a null DACL
  static std::vector<std::wstring> created;
  static std::vector<test_support::RecordedAce> entries;
  static bool protected_dacl;

  static bool RunsAsSystem() { return system; }
  static UINT Windows(WideChar* buffer, UINT capacity) {
    if (windows.size() >= capacity) return static_cast<UINT>(windows.size() + 1);
    std::memcpy(buffer, windows.c_str(), (windows.size() + 1) * sizeof(WideChar));
    return static_cast<UINT>(windows.size());
  }
  // Keeps what the descriptor asks for, then makes the directory.
  static BOOL Create(const WideChar* path, SECURITY_ATTRIBUTES* attributes) {
    created.push_back(path);
    entries.clear();
    protected_dacl = false;
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control, &revision);
      protected_dacl = (control & SE_DACL_PROTECTED) != 0;
      BOOL present = FALSE, defaulted = FALSE;
      PACL acl = nullptr;
      if (GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &acl, &defaulted) && acl != nullptr) {
        for (DWORD i = 0; i < acl->AceCount; ++i) {
          ACCESS_ALLOWED_ACE* ace = nullptr;
          if (!GetAce(acl, i, reinterpret_cast<void**>(&ace))) break;
          test_support::RecordedAce entry;
          entry.type = ace->Header.AceType;
          entry.flags = ace->Header.AceFlags;
          entry.mask = ace->Mask;
          const BYTE* sid = reinterpret_cast<const BYTE*>(&ace->SidStart);
          entry.sid.assign(sid, sid + GetLengthSid(const_cast<BYTE*>(sid)));
          entries.push_back(entry);
        }
      }
    }
    return CreateDirectoryW(path, attributes);
  }
  static bool Security(HANDLE, DWORD* buffer, DWORD bytes, EntrySecurity& security) {
    if (owner.size() + dacl.size() > bytes) return false;
    BYTE* at = reinterpret_cast<BYTE*>(buffer);
    std::memcpy(at, owner.data(), owner.size());
    security.owner = at;
    security.dacl = nullptr;
    if (!dacl.empty()) {
      std::memcpy(at + owner.size(), dacl.data(), dacl.size());
      security.dacl = reinterpret_cast<const ACL*>(at + owner.size());
    }
    return true;
  }
};
bool WindowsAnswers::system = true;
std::wstring WindowsAnswers::windows;
std::vector<BYTE> WindowsAnswers::owner;
std::vector<BYTE> WindowsAnswers::dacl;
std::vector<std::wstring> WindowsAnswers::created;
std::vector<test_support::RecordedAce> WindowsAnswers::entries;
bool WindowsAnswers::protected_dacl = false;

const SystemTempCalls WINDOWS_ANSWERS = {WindowsAnswers::RunsAsSystem,    WindowsAnswers::Windows,
                                         WindowsAnswers::Create,          PLATFORM_SYSTEM_TEMP.open_directory,
                                         PLATFORM_SYSTEM_TEMP.attributes, WindowsAnswers::Security,
                                         PLATFORM_SYSTEM_TEMP.close};

std::vector<BYTE> Sid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

struct Grant {
  WELL_KNOWN_SID_TYPE who;
  DWORD rights;
};

// A DACL of allowed entries, as GetKernelObjectSecurity would return it.
std::vector<BYTE> Dacl(const std::vector<Grant>& grants) {
  size_t size = sizeof(ACL);
  for (const Grant& grant : grants) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + Sid(grant.who).size();
  std::vector<BYTE> bytes(size);
  ACL* acl = reinterpret_cast<ACL*>(bytes.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(bytes.size()), ACL_REVISION)) return {};
  for (const Grant& grant : grants) {
    std::vector<BYTE> sid = Sid(grant.who);
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, grant.rights,
                               sid.data())) {
      return {};
    }
  }
  return bytes;
}

class SystemTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowsAnswers::system = true;
    WindowsAnswers::windows = windows_.path();
    WindowsAnswers::owner = Sid(WinBuiltinAdministratorsSid);
    WindowsAnswers::dacl = Dacl({{WinLocalSystemSid, FILE_ALL_ACCESS}, {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}});
    WindowsAnswers::created.clear();
    WindowsAnswers::entries.clear();
  }
  std::wstring SystemTempPath() const { return windows_.Child(L"SystemTemp"); }
  ScratchDirectory windows_;
  ScratchDirectory temp_;
  TempDirectoryOverride override_temp_{temp_.path()};
};

// Missing: made with full access for SYSTEM and Administrators alone,
// inherited by what is made inside, protected from the parent's entries.
TEST_F(SystemTemp, ASystemRunWithoutGetTempPath2WGetsSystemTempMadeWithItsDacl) {
  PathBuffer directory;
  ASSERT_TRUE(TemporaryDirectoryWith(nullptr, WINDOWS_ANSWERS, directory));
  EXPECT_EQ(SystemTempPath() + L"\\", directory.text);
  EXPECT_TRUE(test_support::DirectoryExists(SystemTempPath()));
  ASSERT_EQ(std::vector<std::wstring>{SystemTempPath()}, WindowsAnswers::created);
  EXPECT_TRUE(WindowsAnswers::protected_dacl);
  const std::vector<std::vector<BYTE>> sids = {Sid(WinLocalSystemSid), Sid(WinBuiltinAdministratorsSid)};
  ASSERT_EQ(sids.size(), WindowsAnswers::entries.size());
  for (size_t i = 0; i < sids.size(); ++i) {
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, WindowsAnswers::entries[i].type) << i;
    EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, WindowsAnswers::entries[i].flags) << i;
    EXPECT_EQ(static_cast<ACCESS_MASK>(FILE_ALL_ACCESS), WindowsAnswers::entries[i].mask) << i;
    EXPECT_EQ(sids[i], WindowsAnswers::entries[i].sid) << i;
  }
  // Found again by the next run as it is: taken, owned by SYSTEM too.
  WindowsAnswers::owner = Sid(WinLocalSystemSid);
  PathBuffer again;
  ASSERT_TRUE(TemporaryDirectoryWith(nullptr, WINDOWS_ANSWERS, again));
  EXPECT_EQ(SystemTempPath() + L"\\", again.text);
}

// One that somebody else made first, or whose rights let others add to it,
// or that is no directory, is refused: the answer is GetTempPathW's.
TEST_F(SystemTemp, OneWhoseOwnerOrDaclIsAnothersIsRefused) {
  const std::vector<BYTE> ours = WindowsAnswers::dacl;
  const struct {
    const char* name;
    WELL_KNOWN_SID_TYPE owner;
    std::vector<BYTE> dacl;
    bool as_file;
  } cases[] = {
      {"owned by Users", WinBuiltinUsersSid, ours, false},
      {"owned by an ordinary user", WinAuthenticatedUserSid, ours, false},
      {"Users may add directories (as in C:\\Windows\\Temp)", WinBuiltinAdministratorsSid,
       Dacl({{WinLocalSystemSid, FILE_ALL_ACCESS},
             {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
             {WinBuiltinUsersSid, FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE}}),
       false},
      {"Everyone has full access", WinBuiltinAdministratorsSid,
       Dacl({{WinLocalSystemSid, FILE_ALL_ACCESS}, {WinWorldSid, FILE_ALL_ACCESS}}), false},
      {"a null DACL", WinBuiltinAdministratorsSid, {}, false},
      {"a file of that name", WinBuiltinAdministratorsSid, ours, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_file) {
      ASSERT_TRUE(test_support::WriteFileBytes(SystemTempPath(), "x"));
    } else {
      CreateDirectoryW(SystemTempPath().c_str(), nullptr);
    }
    WindowsAnswers::owner = Sid(c.owner);
    WindowsAnswers::dacl = c.dacl;
    PathBuffer directory;
    ASSERT_TRUE(TemporaryDirectoryWith(nullptr, WINDOWS_ANSWERS, directory));
    EXPECT_EQ(temp_.path() + L"\\", directory.text);
    if (c.as_file) {
      DeleteFileW(SystemTempPath().c_str());
    } else {
      RemoveDirectoryW(SystemTempPath().c_str());
    }
  }
}

// A user that is not SYSTEM keeps GetTempPathW's answer, and nothing is made;
// where GetTempPath2W exists its answer is taken, SYSTEM or not.
TEST_F(SystemTemp, OthersKeepTodaysAnswerAndGetTempPath2WStillDecidesWhereItExists) {
  WindowsAnswers::system = false;
  PathBuffer directory;
  ASSERT_TRUE(TemporaryDirectoryWith(nullptr, WINDOWS_ANSWERS, directory));
  EXPECT_EQ(temp_.path() + L"\\", directory.text);
  EXPECT_TRUE(WindowsAnswers::created.empty());
  EXPECT_FALSE(test_support::DirectoryExists(SystemTempPath()));

  WindowsAnswers::system = true;
  ModuleWithTempPath2 library;
  ASSERT_NE(nullptr, library.module());
  ASSERT_TRUE(SetEnvironmentVariableW(L"TEST_TEMP_PATH2", L"C:\\Windows\\SystemTemp\\"));
  ASSERT_TRUE(TemporaryDirectoryWith(library.module(), WINDOWS_ANSWERS, directory));
  EXPECT_EQ(std::wstring(L"C:\\Windows\\SystemTemp\\"), directory.text);
  EXPECT_TRUE(WindowsAnswers::created.empty());
}

// An environment variable set for one scope and given back afterwards.
class VariableAnswer {
 public:
  VariableAnswer(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
    present_ = n > 0 && n < MAX_PATH;
    if (present_) saved_.assign(buffer, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~VariableAnswer() { SetEnvironmentVariableW(name_, present_ ? saved_.c_str() : nullptr); }
  VariableAnswer(const VariableAnswer&) = delete;
  VariableAnswer& operator=(const VariableAnswer&) = delete;

 private:
  const wchar_t* name_;
  bool present_ = false;
  std::wstring saved_;
};

// %SystemRoot% comes from the system, whatever the run's environment says.
TEST_F(SystemTemp, TheWindowsDirectoryComesFromTheSystemNotTheEnvironment) {
  const VariableAnswer root(L"SystemRoot", windows_.path());
  const VariableAnswer windir(L"windir", windows_.path());
  SystemTempCalls calls = WINDOWS_ANSWERS;
  calls.windows_directory = PLATFORM_SYSTEM_TEMP.windows_directory;
  // Nothing made in the prefix's own Windows directory: the creation is only
  // recorded here, and the directory then refused.
  calls.create_directory = [](const WideChar* path, SECURITY_ATTRIBUTES*) -> BOOL {
    WindowsAnswers::created.push_back(path);
    return FALSE;
  };
  calls.open_directory = [](const WideChar*) { return INVALID_HANDLE_VALUE; };
  PathBuffer directory;
  ASSERT_TRUE(TemporaryDirectoryWith(nullptr, calls, directory));
  wchar_t system_windows[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(system_windows, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH);
  ASSERT_EQ(1u, WindowsAnswers::created.size());
  EXPECT_EQ(std::wstring(system_windows) + L"\\SystemTemp", WindowsAnswers::created[0]);
  EXPECT_EQ(temp_.path() + L"\\", directory.text);
}

}  // namespace
