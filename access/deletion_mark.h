// Deleting an object through a handle already open on it: it is marked for
// deletion and goes when its last handle closes. Nothing is looked up by
// path, so what goes is what the handle was opened on.
#pragma once

#include <windows.h>

// SetFileInformationByHandle, or a test's stand-in for it.
typedef BOOL(WINAPI* SetInformationFunction)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID record, DWORD bytes);

// FileDispositionInfoEx and its flags, as Windows 10 documents them (the
// headers give them only to programs that need Windows 10): delete; POSIX
// semantics, so the name goes as soon as this handle closes, even while
// others still hold the object open with delete sharing, and its directory
// can go after it; and the read-only attribute ignored.
const FILE_INFO_BY_HANDLE_CLASS DISPOSITION_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
const DWORD DISPOSITION_EX_FLAGS = 0x1 | 0x2 | 0x10;

// True for the answers of a system or file system that does not take an
// information class (or a flag of it) at all, as opposed to one that
// refuses it for this object: ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED,
// ERROR_INVALID_FUNCTION, ERROR_INVALID_LEVEL.
bool IsInformationClassRefused(DWORD error);

// Marks the object open on handle for deletion through set: first with
// DISPOSITION_EX_CLASS and DISPOSITION_EX_FLAGS; where the system does not
// know that class or a flag (before Windows 10 1709 and 1809) or the file
// system does not take it (IsInformationClassRefused), with the plain
// FileDispositionInfo, which refuses a read-only file and leaves an object
// that others hold open listed until they close it. Any other refusal is
// the answer.
bool MarkForDeletionWith(SetInformationFunction set, HANDLE handle);

// MarkForDeletionWith the platform's SetFileInformationByHandle.
bool MarkForDeletion(HANDLE handle);
