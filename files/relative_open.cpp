/*
 * Opens, renames and deletes single directory entries through ntdll calls that take a directory
 * handle and a bare name. Each call into ntdll is looked up again when needed, and a missing
 * function or an unusable name both become length 0, which ends the operation before the system
 * sees it. A negative status is turned into the thread's last error. Deletion is built on the
 * open: the file is opened with delete-on-close and the handle closed at once.
 */
#include "files/relative_open.h"

#include <winternl.h>

#include "system/system_library.h"

namespace {

// NtCreateFile's structures are winternl.h's; its flags as the Windows DDK
// documents them, under names of our own.
typedef LONG(NTAPI* CreateFileFunction)(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                                        IO_STATUS_BLOCK* status, LARGE_INTEGER* allocation, ULONG file_attributes,
                                        ULONG share, ULONG disposition, ULONG options, void* extended,
                                        ULONG extended_length);
typedef ULONG(NTAPI* StatusToErrorFunction)(LONG status);
typedef LONG(NTAPI* SetInformationFunction)(HANDLE file, IO_STATUS_BLOCK* status, void* information, ULONG length,
                                            ULONG kind);

// FILE_RENAME_INFORMATION, with room for the longest name.
struct RenameInformation {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  // In bytes, not characters, and without a terminator.
  ULONG file_name_length;
  WideChar file_name[256];
};

const ULONG FILE_RENAME_INFORMATION_CLASS = 10;

// An object attribute, passed apart from the create options below, so its sharing 0x40 with
// NON_DIRECTORY_FILE is no clash.
const ULONG CASE_INSENSITIVE = 0x40;
const ULONG SYNCHRONOUS_IO = 0x20;
const ULONG NON_DIRECTORY_FILE = 0x40;
const ULONG DELETE_ON_CLOSE = 0x1000;
const ULONG OPEN_REPARSE_POINT = 0x200000;

template <typename Function>
Function NtdllFunction(const char* name) {
  return ExportedFunction<Function>(GetModuleHandleW(L"ntdll.dll"), name);
}

// The length of name when it is one component that fits; 0 otherwise.
uint32_t ComponentLength(const WideChar* name) {
  const uint32_t length = BoundedLength(name, 256);
  // BoundedLength stops at 255 here, so 255 may mean a longer name cut short; it is refused, and
  // 254 characters is the longest name accepted. A null name counts as 0.
  if (length == 0 || length == 255) return 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (name[i] == L'\\' || name[i] == L'/') return 0;
  }
  return length;
}

// The length of name where the call it is for was found and name is one
// component that fits; otherwise 0, with ERROR_INVALID_NAME as the last
// error. One component only: a separator would lead out of the directory.
uint32_t NameLengthFor(bool call_found, const WideChar* name) {
  const uint32_t length = call_found ? ComponentLength(name) : 0;
  if (length == 0) SetLastError(ERROR_INVALID_NAME);
  return length;
}

// Without the translating function the error is ERROR_GEN_FAILURE, so callers still find a failure
// code.
void SetErrorOf(LONG status) {
  StatusToErrorFunction to_error = NtdllFunction<StatusToErrorFunction>("RtlNtStatusToDosError");
  SetLastError(to_error != nullptr ? to_error(status) : ERROR_GEN_FAILURE);
}

}  // namespace

HANDLE OpenFileInDirectory(HANDLE directory, const WideChar* name, DWORD access, DWORD share,
                           EntryDisposition disposition, bool delete_on_close) {
  CreateFileFunction create = NtdllFunction<CreateFileFunction>("NtCreateFile");
  const uint32_t length = NameLengthFor(create != nullptr, name);
  if (length == 0) return INVALID_HANDLE_VALUE;
  UNICODE_STRING counted;
  // UNICODE_STRING counts bytes: a name of 3 characters gives 6, and the longest, 254, gives 508,
  // well within a USHORT.
  counted.Length = static_cast<USHORT>(length * sizeof(WideChar));
  counted.MaximumLength = counted.Length;
  counted.Buffer = const_cast<WideChar*>(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &counted, CASE_INSENSITIVE, directory, nullptr);
  IO_STATUS_BLOCK status;
  FillBytes(&status, 0, sizeof status);
  HANDLE file = INVALID_HANDLE_VALUE;
  const ULONG options =
      SYNCHRONOUS_IO | NON_DIRECTORY_FILE | OPEN_REPARSE_POINT | (delete_on_close ? DELETE_ON_CLOSE : 0);
  // SYNCHRONOUS_IO requires SYNCHRONIZE access; without it the system rejects the call.
  const LONG result = create(&file, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                             static_cast<ULONG>(disposition), options, nullptr, 0);
  // Success and informational statuses are zero or positive; warnings and errors are negative.
  if (result >= 0) return file;
  SetErrorOf(result);
  return INVALID_HANDLE_VALUE;
}

bool RenameIntoDirectory(HANDLE file, HANDLE directory, const WideChar* name, bool replace) {
  SetInformationFunction set = NtdllFunction<SetInformationFunction>("NtSetInformationFile");
  const uint32_t length = NameLengthFor(set != nullptr, name);
  if (length == 0) return false;
  RenameInformation rename;
  FillBytes(&rename, 0, sizeof rename);
  rename.replace_if_exists = replace ? TRUE : FALSE;
  rename.root_directory = directory;
  rename.file_name_length = length * sizeof(WideChar);
  for (uint32_t i = 0; i < length; ++i) rename.file_name[i] = name[i];
  IO_STATUS_BLOCK status;
  FillBytes(&status, 0, sizeof status);
  // The whole structure is passed whatever the name's length; file_name_length tells where the
  // name ends.
  const LONG result = set(file, &status, &rename, sizeof rename, FILE_RENAME_INFORMATION_CLASS);
  if (result >= 0) return true;
  SetErrorOf(result);
  return false;
}

bool DeleteFileInDirectory(HANDLE directory, const WideChar* name) {
  // Delete-on-close needs DELETE access, and full sharing lets the open succeed beside handles
  // that others hold, if they share deletion.
  HANDLE file = OpenFileInDirectory(directory, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    EntryDisposition::OPEN_EXISTING_ONLY, true);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}
