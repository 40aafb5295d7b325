// The system's libraries loaded by full path with the one set of load
// flags, and functions looked up under their own type.
#include "system/system_library.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/call_recorder.h"

namespace {

std::wstring SystemDirectory() {
  wchar_t path[MAX_PATH];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  return std::wstring(path, length);
}

// Which documented behaviour the flags decide: with LOAD_LIBRARY_SEARCH_SYSTEM32
// the library's own imports are looked for in the system directory only; a
// system without the search flags (Vista and 7 without their loader update)
// fails such a load with ERROR_INVALID_PARAMETER, and is given the older
// flag, under which the imports are looked for in the library's directory,
// the system directory, first.
TEST(SystemLibraryLoadFlags, TheSearchFlagWhereTheSystemTakesItAndTheOlderOneElsewhere) {
  EXPECT_EQ(static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32), SystemLibraryLoadFlags(true));
  EXPECT_EQ(static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH), SystemLibraryLoadFlags(false));
  // Wine, like Windows 8 and later, takes the search flags, and the real
  // loads by full path with them succeed: the splitter's library and the
  // cabinet library, each with the function the run looks up in it.
  EXPECT_TRUE(SearchFlagsAvailable());
  for (const auto& library :
       {std::make_pair(L"shcore.dll", "CommandLineToArgvW"), std::make_pair(L"cabinet.dll", "FDICopy")}) {
    const HMODULE loaded = LoadSystemLibrary((SystemDirectory() + L"\\" + library.first).c_str());
    ASSERT_NE(nullptr, loaded) << library.second;
    EXPECT_NE(nullptr, ExportedFunction<void (*)()>(loaded, library.second));
    FreeLibrary(loaded);
  }
}

// Null for a name the module does not export, and for a module that is null
// without asking the system: GetProcAddress would then search the image
// itself (here a stand-in that finds something in any module shows it).
FARPROC WINAPI FindsAnything(HMODULE, LPCSTR) { return reinterpret_cast<FARPROC>(&GetTickCount); }

typedef DWORD(WINAPI* TickCountFunction)();

// Out of line, so that the import's entry is read after the patch: the
// compiler takes an imported function's address for a constant within a
// function.
__attribute__((noinline)) TickCountFunction LookUpWhilePatched(HMODULE module) {
  return ExportedFunction<TickCountFunction>(module, "NoSuchExportAnywhere");
}

TEST(ExportedFunction, IsTheExportUnderItsOwnTypeAndNullWithoutOne) {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const TickCountFunction tick_count = ExportedFunction<TickCountFunction>(kernel, "GetTickCount");
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "GetTickCount")), reinterpret_cast<void*>(tick_count));
  EXPECT_EQ(nullptr, ExportedFunction<TickCountFunction>(kernel, "NoSuchExportAnywhere"));
  test_support::ImportPatch anything("GetProcAddress", reinterpret_cast<void*>(&FindsAnything));
  ASSERT_NE(nullptr, anything.original());
  EXPECT_NE(nullptr, LookUpWhilePatched(kernel)) << "the stand-in answers";
  EXPECT_EQ(nullptr, LookUpWhilePatched(nullptr));
}

}  // namespace
