// A library that announces every load: DllMain appends the path of the
// process that loaded it to a file named like the library itself, in the
// directory that PLANTED_MARKER_DIR names. The tests copy it under the names
// of system libraries next to images and into current directories.
// Built without a runtime, so it needs nothing but KERNEL32 and loads
// wherever it is put.
#include <windows.h>

namespace {

const DWORD CAPACITY = 520;

DWORD Append(wchar_t* path, DWORD length, const wchar_t* text) {
  while (*text != 0 && length + 1 < CAPACITY) path[length++] = *text++;
  path[length] = 0;
  return length;
}

void LeaveMarker(HINSTANCE self) {
  wchar_t marker[CAPACITY];
  DWORD length = GetEnvironmentVariableW(L"PLANTED_MARKER_DIR", marker, CAPACITY);
  if (length == 0 || length >= CAPACITY) return;
  wchar_t module[CAPACITY];
  const DWORD module_length = GetModuleFileNameW(self, module, CAPACITY);
  if (module_length == 0 || module_length >= CAPACITY) return;
  DWORD name = module_length;
  while (name > 0 && module[name - 1] != L'\\' && module[name - 1] != L'/') --name;
  length = Append(marker, length, L"\\");
  length = Append(marker, length, module + name);
  HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // One line per load: the loading program's path, UTF-16LE.
  wchar_t line[CAPACITY];
  DWORD line_length = GetModuleFileNameW(nullptr, line, CAPACITY - 2);
  if (line_length >= CAPACITY - 2) line_length = 0;
  line[line_length++] = L'\n';
  DWORD written = 0;
  WriteFile(file, line, line_length * static_cast<DWORD>(sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI MarkerLibraryEntry(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LeaveMarker(self);
  return TRUE;
}
