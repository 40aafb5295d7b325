#include "workdir/temporary_directory.h"

#include "access/entry_security.h"
#include "access/private_access.h"
#include "system/system_library.h"

namespace {

typedef DWORD(WINAPI* TempPathFunction)(DWORD, LPWSTR);

bool RunsAsSystem() {
  DWORD sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  return CopyProcessUserSid(sid) && IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
}

UINT WindowsDirectory(WideChar* buffer, UINT capacity) { return GetSystemWindowsDirectoryW(buffer, capacity); }

// cppcheck-suppress constParameterCallback ; the call table's signature is CreateDirectoryW's
BOOL MakeDirectory(const WideChar* path, SECURITY_ATTRIBUTES* attributes) { return CreateDirectoryW(path, attributes); }

HANDLE OpenTempDirectory(const WideChar* path) {
  return CreateFileW(path, READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool AttributesOf(HANDLE handle, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  *attributes = information.dwFileAttributes;
  return true;
}

void CloseDirectory(HANDLE handle) { CloseHandle(handle); }

// A plain directory (no link, no junction) owned by SYSTEM or the
// Administrators group, whose DACL grants nobody else a right to change what
// it holds (IsPrivateAcl, with the two as the owners).
bool IsAdministrative(const SystemTempCalls& calls, const WideChar* path, const TrustedOwners& owners) {
  HANDLE directory = calls.open_directory(path);
  if (directory == INVALID_HANDLE_VALUE) return false;
  DWORD attributes = 0;
  DWORD buffer[128];
  EntrySecurity security = {nullptr, nullptr, false, 0};
  const bool taken = calls.attributes(directory, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                     (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                     calls.read_security(directory, buffer, sizeof buffer, security) && security.owner != nullptr &&
                     IsOurOwner(security.owner, owners) && IsPrivateAcl(security.dacl, owners);
  calls.close(directory);
  return taken;
}

}  // namespace

const SystemTempCalls PLATFORM_SYSTEM_TEMP = {RunsAsSystem, WindowsDirectory,  MakeDirectory, OpenTempDirectory,
                                              AttributesOf, ReadEntrySecurity, CloseDirectory};

bool SystemTemporaryDirectoryWith(const SystemTempCalls& calls, PathBuffer& directory) {
  if (!calls.runs_as_system()) return false;
  PrivateAccess access;
  if (!MakeAdministrativeAccess(access)) return false;
  const UINT length = calls.windows_directory(directory.text, PathBuffer::CAPACITY);
  if (length == 0 || length >= PathBuffer::CAPACITY) return false;
  if (!directory.Append(L"\\SystemTemp")) return false;
  // Made when missing; whether made here or found, it is taken only for what
  // it is now, never for having been made by this run.
  calls.create_directory(directory.text, &access.attributes);
  if (!IsAdministrative(calls, directory.text, access)) return false;
  return directory.Append(L"\\");
}

bool TemporaryDirectoryWith(HMODULE kernel, const SystemTempCalls& calls, PathBuffer& directory) {
  // Looked up at run time: systems before it lack the export, and the image
  // still starts there.
  TempPathFunction read_path = ExportedFunction<TempPathFunction>(kernel, "GetTempPath2W");
  if (read_path == nullptr) {
    if (SystemTemporaryDirectoryWith(calls, directory)) return true;
    read_path = GetTempPathW;
  }
  const DWORD length = read_path(PathBuffer::CAPACITY, directory.text);
  return length > 0 && length < PathBuffer::CAPACITY;
}

bool TemporaryDirectoryFrom(HMODULE kernel, PathBuffer& directory) {
  return TemporaryDirectoryWith(kernel, PLATFORM_SYSTEM_TEMP, directory);
}

bool TemporaryDirectory(PathBuffer& directory, ModuleLookup lookup) {
  return TemporaryDirectoryFrom(lookup(L"kernel32.dll"), directory);
}
