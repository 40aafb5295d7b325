// A stand-in for a system library that exports GetTempPath2W: it answers
// with the directory that TEST_TEMP_PATH2 names, by the same rules (the
// length without the terminator when it fits, else the size it needs), so a
// test can tell whose answer was taken.
#include <windows.h>

extern "C" __declspec(dllexport) DWORD WINAPI GetTempPath2W(DWORD length, LPWSTR buffer) {
  return GetEnvironmentVariableW(L"TEST_TEMP_PATH2", buffer, length);
}
