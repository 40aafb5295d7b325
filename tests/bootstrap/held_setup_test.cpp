// The whole run in this process, on the payload of a test image: at the
// moment the run calls CreateProcessW for the setup program, another opener
// can neither open that file for writing nor rename it, in the cabinet route
// and in the plain route; the run still starts it and ends with its code.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "bootstrap/run_sequence.h"
#include "support/call_recorder.h"
#include "support/test_support.h"

namespace {

using test_support::BuiltProgram;
using test_support::ScopedVariable;
using test_support::ScratchDirectory;

struct StartMoment {
  static void* real;
  static int starts;
  static bool write_refused;
  static bool rename_refused;

  // The program is the first token of the command line, in quotation marks.
  static BOOL WINAPI Seen(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process,
                          LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                          LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
    const std::wstring line = command_line != nullptr ? command_line : L"";
    const size_t end = line.find(L'"', 1);
    if (!line.empty() && line[0] == L'"' && end != std::wstring::npos) {
      ++starts;
      const std::wstring program = line.substr(1, end - 1);
      HANDLE writer =
          CreateFileW(program.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
      write_refused = writer == INVALID_HANDLE_VALUE;
      if (!write_refused) CloseHandle(writer);
      rename_refused = !MoveFileW(program.c_str(), (program + L".moved").c_str());
      if (!rename_refused) MoveFileW((program + L".moved").c_str(), program.c_str());
    }
    return reinterpret_cast<decltype(&CreateProcessW)>(real)(application, command_line, process, thread, inherit, flags,
                                                             environment, directory, startup, information);
  }
};
void* StartMoment::real = nullptr;
int StartMoment::starts = 0;
bool StartMoment::write_refused = false;
bool StartMoment::rename_refused = false;

TEST(HeldSetupProgram, CannotBeRewrittenOrRenamedBetweenItsWriteAndItsStart) {
  const test_support::ClientStateGuard guard;
  ScratchDirectory temp;
  ScopedVariable tmp(L"TMP", temp.path());
  ScopedVariable temp_variable(L"TEMP", temp.path());
  ScopedVariable code(L"KOLVEX_DEMO_EXIT_CODE", L"9");
  for (const wchar_t* image : {L"install_cabinet.exe", L"install_plain.exe"}) {
    SCOPED_TRACE(test_support::Narrow(image));
    HMODULE module = LoadLibraryExW(BuiltProgram(image).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    StartMoment::starts = 0;
    uint32_t exit_code = 0;
    {
      test_support::ImportPatch patch("CreateProcessW", reinterpret_cast<void*>(&StartMoment::Seen));
      StartMoment::real = patch.original();
      ASSERT_NE(nullptr, StartMoment::real);
      exit_code = RunBootstrapper(module);
    }
    FreeLibrary(module);
    EXPECT_EQ(9u, exit_code);
    EXPECT_EQ(1, StartMoment::starts);
    EXPECT_TRUE(StartMoment::write_refused);
    EXPECT_TRUE(StartMoment::rename_refused);
    EXPECT_TRUE(test_support::ListDirectory(temp.path()).empty());
  }
}

}  // namespace
