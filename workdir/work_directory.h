// The run's private work directory: "KV_", sixteen upper-case hex digits and
// ".tmp", made in the temporary directory (temporary_directory.h) or,
// failing that, in the directory of the bootstrapper's own executable. Later
// runs find the ones left in the temporary directory by the "KV_" prefix and
// remove them.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"

// The directory is made with the rights of private_access.h and held open
// against deletion by other runs (see ReleaseWorkDirectory); a name whose
// directory cannot be held at once is removed again, or left to whoever is
// removing it, and the next name is tried. A parent on a volume that answers
// without FILE_PERSISTENT_ACLS (FAT32, exFAT: the rights would not exist)
// gives no work directory; the next place is tried. Each of the ten names a
// run tries is 64 bits drawn anew from the system's random generator: an
// entry that somebody makes in advance takes a given try's name with a
// chance of one in 2^64, and the names seen so far tell nothing of the next.

// True when a directory was created; work_dir then holds its full path with a
// trailing backslash, and *hold (if given) the handle that holds it. On false
// nothing was created and *hold is null.
bool MakeWorkDirectory(HMODULE module, PathBuffer& work_dir, HANDLE* hold = nullptr);

// parent names an existing directory and ends with a backslash, at most 235
// characters with it (the name takes 23, its backslash and the terminator
// 2). True when a directory was created; path then holds parent + name +
// backslash. On false nothing was created and path is of no use.
bool CreateUniqueSubdirectory(const WideChar* parent, PathBuffer& path, HANDLE* hold = nullptr);

// True for exactly the names CreateUniqueSubdirectory gives, "KV_", sixteen
// of "0123456789ABCDEF" and ".tmp" in these letter cases, and for those of
// earlier versions, with five digits.
bool IsWorkDirectoryName(const WideChar* name);

// Opens a new work directory to hold it; INVALID_HANDLE_VALUE on failure.
typedef HANDLE (*HoldFunction)(const WideChar* path);

// The file system flags of the volume that directory (a hold) lies on;
// false when the volume does not answer.
typedef bool (*VolumeFlagsFunction)(HANDLE directory, DWORD* flags);

// GetVolumeInformationByHandleW's flags.
bool VolumeFlagsOf(HANDLE directory, DWORD* flags);

// A name value; false when none can be drawn.
typedef bool (*NameValueFunction)(uint64_t* value);

// A value from RtlGenRandom (ADVAPI32's SystemFunction036); false when the
// generator fails, and then no directory is made.
bool DrawNameValue(uint64_t* value);

// The hold that runs take (see ReleaseWorkDirectory).
HANDLE HoldWorkDirectory(const WideChar* path);

// As CreateUniqueSubdirectory, with the name values drawn through
// draw_name instead of the random generator: one for each of the ten names
// tried, and a failed draw ends the attempts. Each new directory is held through hold_directory and its volume asked
// through volume_flags; the hold is handed to hold, or released when hold is null.
bool CreateUniqueSubdirectoryFrom(const WideChar* parent, NameValueFunction draw_name, PathBuffer& path,
                                  HANDLE* hold = nullptr, HoldFunction hold_directory = HoldWorkDirectory,
                                  VolumeFlagsFunction volume_flags = VolumeFlagsOf);

// Ends the hold; null is a no-op. Until then neither other runs nor this one
// can remove the directory itself, though anybody may delete files inside.
void ReleaseWorkDirectory(HANDLE hold);
