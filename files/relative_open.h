// Opening an entry of a directory that the run holds open, by its name and
// relative to that handle: the directory's path is never resolved again, so
// nobody who renames or retargets a directory above it (a mount point or a
// directory link swapped in on the way) can redirect the open. The name is
// one component; nothing is followed at it (the entry itself is opened, a
// link as a link). Calls ntdll's NtCreateFile, looked up at run time in the
// module that every process has loaded, so that the image imports nothing
// beyond KERNEL32 and ADVAPI32.
#pragma once

#include <windows.h>

#include "text/bounded_string.h"

// What becomes of an entry of that name (NtCreateFile's dispositions).
enum class EntryDisposition : ULONG {
  OPEN_EXISTING_ONLY = 1,  // FILE_OPEN: fails where there is none
  CREATE_NEW_ONLY = 2,     // FILE_CREATE: fails where there is any, a link included
  TRUNCATE_OR_CREATE = 5,  // FILE_OVERWRITE_IF: replaces the data of one this run made
};

// The file (never a directory) name in directory, opened with access (SYNCHRONIZE
// is added) and share for synchronous use, as CreateFileW's handles are;
// delete_on_close marks it to go with its last handle. A new file takes the
// directory's inheritable rights. INVALID_HANDLE_VALUE on failure, with the
// system's error code as the last error.
HANDLE OpenFileInDirectory(HANDLE directory, const WideChar* name, DWORD access, DWORD share,
                           EntryDisposition disposition, bool delete_on_close = false);

// Renames the file open on file (with DELETE access) to name in directory,
// replacing an entry of that name (a link as a link) where replace is set.
// NtSetInformationFile's rename, since the Win32 one turns a relative name into
// a path below the current directory on some systems.
bool RenameIntoDirectory(HANDLE file, HANDLE directory, const WideChar* name, bool replace);

// The file name in directory, deleted through an open of its own that asks for
// deletion alone: a link goes as a link. False when there was none, or it may
// not be deleted.
bool DeleteFileInDirectory(HANDLE directory, const WideChar* name);
