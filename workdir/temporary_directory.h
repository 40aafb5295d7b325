// The temporary directory in which runs make their work directories and
// remove those that earlier runs left. Where the system has GetTempPath2W,
// that gives it: for SYSTEM (the update client's system-level runs) a
// directory that only SYSTEM and Administrators can write to, for everyone
// else what GetTempPathW gives. Elsewhere SYSTEM gets the same directory,
// %SystemRoot%\SystemTemp, with %SystemRoot% taken from the system (never
// from the environment): made with full access for SYSTEM and Administrators
// alone when it is missing, and taken only when it is a plain directory
// owned by one of the two whose DACL lets nobody else add, remove or rename
// an entry. Otherwise, and for everyone else, GetTempPathW gives it (for
// SYSTEM on older systems C:\Windows\Temp, where every user may add entries).
#pragma once

#include <windows.h>

#include "access/entry_security.h"
#include "text/bounded_string.h"

// Finds a loaded system library by name, as GetModuleHandleW does.
typedef HMODULE(WINAPI* ModuleLookup)(LPCWSTR name);

// True when the directory fits; directory then holds it with its trailing
// backslash. GetTempPath2W is looked for in the module that lookup gives for
// "kernel32.dll".
bool TemporaryDirectory(PathBuffer& directory, ModuleLookup lookup = GetModuleHandleW);

// As TemporaryDirectory, with GetTempPath2W looked up in the module given
// instead of KERNEL32.
bool TemporaryDirectoryFrom(HMODULE kernel, PathBuffer& directory);

// The platform's answers that decide SYSTEM's temporary directory where
// GetTempPath2W is missing; tests give those of Windows.
struct SystemTempCalls {
  // Whether the process runs as SYSTEM (its token's user).
  bool (*runs_as_system)();
  // GetSystemWindowsDirectoryW.
  UINT (*windows_directory)(WideChar* buffer, UINT capacity);
  // CreateDirectoryW.
  BOOL (*create_directory)(const WideChar* path, SECURITY_ATTRIBUTES* attributes);
  // The directory itself (never what a link leads to), opened to read its
  // attributes and security; INVALID_HANDLE_VALUE on failure.
  HANDLE (*open_directory)(const WideChar* path);
  // The attributes the handle shows; false when they cannot be read.
  bool (*attributes)(HANDLE handle, DWORD* attributes);
  // Owner and DACL, as ReadEntrySecurity reads them.
  bool (*read_security)(HANDLE handle, DWORD* buffer, DWORD bytes, EntrySecurity& security);
  void (*close)(HANDLE handle);
};

extern const SystemTempCalls PLATFORM_SYSTEM_TEMP;

// True when the process runs as SYSTEM and %SystemRoot%\SystemTemp is (or
// was made) a directory that only SYSTEM and Administrators can add to;
// directory then holds it with its trailing backslash.
bool SystemTemporaryDirectoryWith(const SystemTempCalls& calls, PathBuffer& directory);

// TemporaryDirectoryFrom with the calls given.
bool TemporaryDirectoryWith(HMODULE kernel, const SystemTempCalls& calls, PathBuffer& directory);
