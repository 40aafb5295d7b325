// The run's private work directory: "KV_", sixteen upper-case hex digits and
// ".tmp", made in the temporary directory (temporary_directory.h) or,
// failing that, in the directory of the bootstrapper's own executable. Later
// runs find the ones left in the temporary directory by the "KV_" prefix and
// remove them.
//
// A place is taken only when nobody can redirect its path for the rest of the
// run: the directory is held from before the work directory is made until the
// discard, without delete sharing (nobody can rename or remove it meanwhile),
// and only when it is no reparse point and the hold's final path names the
// same directory as the path the run builds on (a mount point, junction or
// link anywhere on the way reads differently). Otherwise the next place is
// tried, as for a temporary directory that gives no work directory.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "access/entry_security.h"
#include "access/private_access.h"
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
// trailing backslash (below the place's path with its short names made long),
// *hold (if given) the handle that holds it and *place_hold (if given) the one
// that holds the place it was made in (released with ReleaseWorkDirectory).
// On false nothing was created and both are null.
bool MakeWorkDirectory(HMODULE module, PathBuffer& work_dir, HANDLE* hold = nullptr, HANDLE* place_hold = nullptr);

// The hold of a place (see above): the directory itself, never what a link
// leads to, listed and looked at by this run, renamed or removed by nobody;
// INVALID_HANDLE_VALUE on failure.
HANDLE HoldPlace(const WideChar* directory);

// Whether the held place is one nobody can redirect: a directory, no reparse
// point, whose final path is directory (ending with a backslash).
bool IsUnredirectedPlace(HANDLE place, const WideChar* directory);

// The check a new work directory passes through its hold (held) before
// anything is written into it: a directory, no reparse point, owned by one of
// the owners of access and with exactly the DACL of access, or, on a file
// system that does not keep a DACL as given, the one a directory made in
// parent with those rights reads back with (as the leftover removal decides).
// A directory swapped in under the new name between its creation and its
// hold fails it.
typedef bool (*WorkDirectoryCheck)(HANDLE held, const WideChar* parent, const PrivateAccess& access);
bool IsOwnWorkDirectory(HANDLE held, const WideChar* parent, const PrivateAccess& access);

// What a directory made in parent with the rights of a work directory reads
// back with, read into buffer (bytes) from one made for the purpose,
// unchecked, and removed again; false when none could be made or read.
bool ReadMadeDirectorySecurity(const WideChar* parent, DWORD* buffer, DWORD bytes, EntrySecurity& security);

// parent names an existing directory and ends with a backslash, at most 235
// characters with it (the name takes 23, its backslash and the terminator
// 2). True when a directory was created; path then holds parent + name +
// backslash. On false nothing was created and path is of no use.
bool CreateUniqueSubdirectory(const WideChar* parent, PathBuffer& path, HANDLE* hold = nullptr);

// The prefix of every work directory's name, by which later runs find the
// ones left behind (leftovers/).
const WideChar WORK_DIRECTORY_PREFIX[] = L"KV_";

// True for exactly the names CreateUniqueSubdirectory gives, the prefix, sixteen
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
// tried, and a failed draw ends the attempts. Each new directory is held
// through hold_directory and its volume asked through volume_flags, then
// checked through check and for a final path that is the one made (neither
// when check is null: a directory that fails them is given up with its
// parent, like one on a volume without ACLs); the hold is handed
// to hold, or released when hold is null.
bool CreateUniqueSubdirectoryFrom(const WideChar* parent, NameValueFunction draw_name, PathBuffer& path,
                                  HANDLE* hold = nullptr, HoldFunction hold_directory = HoldWorkDirectory,
                                  VolumeFlagsFunction volume_flags = VolumeFlagsOf,
                                  WorkDirectoryCheck check = IsOwnWorkDirectory);

// Ends the hold; null is a no-op. Until then neither other runs nor this one
// can remove the directory itself, though anybody may delete files inside.
void ReleaseWorkDirectory(HANDLE hold);
