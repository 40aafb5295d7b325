// The walk that removes a directory tree, apart from the file system calls
// it makes. The product gives it the platform's calls (directory_removal.cpp);
// tests give it the answers of file systems that cannot be made here, or wrap
// the platform's calls to see what reaches them.
//
// Every entry is first opened by its path only to be looked at: the object at
// the path itself (a link, never what it leads to), sharing everything and
// asking for its attributes alone. Such an open breaks no opportunistic lock
// of any kind on any object, so no path the walk opens can make it wait,
// whatever lies there by then. What that handle shows must be what the
// listing showed: the same kind (a directory, a link, a file), the same file
// id where the listing gave one, the volume of the directory it was listed
// in. Only then is its security read, through a second handle opened from
// the first (the same object, never a path again), asking for READ_CONTROL
// and sharing everything. In the temporary directory that object is always a
// directory, whose opportunistic locks (read and handle caching only) an open
// that reads no data and refuses no sharing does not break. Its owner must be
// the user who runs the bootstrapper, SYSTEM or the Administrators group, the
// owners a work directory can have; anything else is left whole: never
// opened for deletion, never listed, so nothing that another user owns is
// deleted.
//
// At the top of the temporary directory, where whoever may add entries
// chose name and place, a "KV_" directory is taken only when it also looks
// like what a run makes (RemoveLeftoverWith): the exact name, and the
// protected DACL of exactly the entries a work directory is given (or, where
// the file system keeps no DACL as given, what a directory made there with
// them reads back with). A private directory of Administrators or SYSTEM
// moved in under such a name keeps everything. A "kolvex_" directory is
// made by others of ours, with names and rights of their own: for it the
// owner and a private DACL decide, so one that the user, SYSTEM or
// Administrators made private elsewhere, moved into the temporary directory
// under a "kolvex_" name by whoever may rename its old parent's entries, is
// emptied like a leftover.
//
// A directory is entered (reopened for deletion and listed) only when, what
// is more, it is private: its DACL lets nobody but those three add, remove or
// rename an entry in it, or change its rights or its kind (IsPrivateAcl). So
// every entry looked at inside was put there by one of the three, and no
// other user's lock on it can make the walk wait. A directory of ours that
// is not private (made by SYSTEM in C:\Windows\Temp with the rights users
// have there, or with rights set by hand) is left whole and stays. Every work
// directory is private.
//
// Past those checks, the entry is reopened through the looking handle: a
// plain directory for deletion without delete sharing, to list it through
// that handle (as long as it is open nobody can rename, replace or remove it,
// and no run can take it as its work directory); a file or a link for
// deletion. Each goes by being marked for deletion through its own handle
// (where the system has them, with POSIX semantics, so its name goes when
// the walk closes it even while others hold it open, and with the read-only
// attribute ignored), a directory once its content is done; a link goes as
// a link, and what it leads to is not entered. An entry that somebody else
// already marked, while they hold it open, refuses every open (Windows
// answers access denied) and stays listed until they close it; it and the
// directories above it wait for a later run. Each entry is tried once as its
// directory lists it; what cannot be removed only keeps itself and the
// directories above it, and however a file system answers, the walk ends
// after REMOVAL_ENTRY_LIMIT entries.
//
// What remains by path: the looking open of each entry names it below its
// directory's path. That directory is held open without delete sharing and
// was seen as a plain directory just before; whoever may write to it (in a
// private directory, its owners only) could still make it a junction in
// between, once it is empty, and then what opens is not what was listed: its
// file id or volume differs, and it is left. A leftover in the temporary
// directory, and every entry of a directory listed by name (a file system
// that refuses the listing by handle), comes with no file id: there the kind
// and the owner decide.
//
// What remains of waits: the DACL keeps others from making entries, not from
// opening those that are there. A file whose own rights let another user
// open it (rights one of the three gave it, or that it took from an
// inheritable entry of its directory meant for new files only) can carry
// their batch lock, or their handle without delete sharing and a
// handle-caching lock; the open that reads its owner, or the one that
// deletes it, then waits until they let go. So does the open that lists a
// directory of ours whose rights let others read it, while they hold it
// without delete sharing under a handle-caching lock. Work directories give
// nobody else any access, so none of this can happen in them.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"
#include "workdir/entry_security.h"
#include "workdir/private_access.h"

// The most entries one removal looks at within the directories it enters,
// counted over all levels (and, for the leftover removal, over all the
// leftovers of each prefix; their own entries in the temporary directory
// are not counted). Only the three owners can make entries where the walk
// enters, so nobody else can use it up. Far more than any leftover holds; a
// tree of more keeps the rest for a later run.
const uint32_t REMOVAL_ENTRY_LIMIT = 65536;

// One entry as the listing of its directory gives it.
struct DirectoryEntry {
  WideChar name[256];       // its own (long) name; empty when it is none that fits
  WideChar short_name[13];  // its 8.3 name; empty when it has none
  DWORD attributes;
  bool has_id;       // false where the listing gives no file id
  uint64_t file_id;  // the file id the listing gives
};

// What a handle shows of the object it is open on.
struct EntryIdentity {
  DWORD attributes;
  DWORD volume;  // the volume's serial number
  uint64_t file_id;
};

// A directory opened to be worked in, and how far its listing has come.
struct OpenDirectory {
  HANDLE handle;
  bool started;
  bool ended;
  bool by_name;        // the file system refused the listing by handle
  HANDLE search;       // the listing by name, once started
  uint32_t next;       // offset of the next record in records
  uint32_t remaining;  // records left from the last read; 0 when it is used up
  union {
    uint64_t records[128];
    WIN32_FIND_DATAW found;  // the record the listing by name fills
  };
};

// The file system as the walk sees it; every handle is closed with close.
struct RemovalCalls {
  // CreateFileW(path, access, share, no attributes, OPEN_EXISTING, flags);
  // INVALID_HANDLE_VALUE when it fails.
  HANDLE (*open_file)(const WideChar* path, DWORD access, DWORD share, DWORD flags);
  // ReOpenFile: the object that handle is open on, opened again.
  HANDLE(WINAPI* reopen_file)(HANDLE handle, DWORD access, DWORD share, DWORD flags);
  // What the handle shows; false when it cannot be read.
  bool (*identify)(HANDLE handle, EntryIdentity& identity);
  // The owner's SID and the DACL, read from the handle into buffer (bytes);
  // false when they cannot be read or do not fit. A null DACL, or none,
  // reads as a null dacl.
  bool (*read_security)(HANDLE handle, DWORD* buffer, DWORD bytes, EntrySecurity& security);
  // The next entry of the directory open in directory, whose path is path;
  // false at its end or on failure.
  bool (*next_entry)(const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry);
  // Ends a listing by name that next_entry started; directory.handle stays.
  void (*end_listing)(OpenDirectory& directory);
  // Marks the object open on handle for deletion (it goes when its last
  // handle closes); false when it may not be deleted (a directory that still
  // holds anything, a read-only file where the system cannot ignore the
  // attribute, access denied).
  bool (*mark_for_deletion)(HANDLE handle);
  // The owner and DACL that a directory made in directory (which ends with
  // a backslash) with the rights of a work directory reads back with, read
  // into buffer as read_security reads them, from one made for the purpose
  // and removed again; false when none could be made or read. File systems
  // that keep a DACL as given answer with its entries; others (network
  // servers and Wine, which keep mode bits) with what they make of it.
  bool (*read_made_security)(const WideChar* directory, DWORD* buffer, DWORD bytes, EntrySecurity& security);
  void (*close)(HANDLE handle);
};

// One removal: the calls it makes, the rights of a work directory (and in
// them the owners it accepts), and the entries it may still look at.
struct Removal {
  const RemovalCalls& calls;
  const PrivateAccess& rights;
  uint32_t budget;
  // Where the leftovers that RemoveLeftoverWith takes were made (ending with
  // a backslash), and what a directory made there reads back with, once
  // read_made_security has been asked (it is asked once at most).
  const WideChar* made_in = nullptr;
  bool made_asked = false;
  bool made_known = false;
  EntrySecurity made = {nullptr, nullptr, false};
  DWORD made_buffer[128] = {};
};

// The access, share mode and flags of the opens the walk makes. An open that
// asks for nothing beyond FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES and
// SYNCHRONIZE breaks no opportunistic lock; READ_CONTROL breaks a batch or
// level-1 lock on a file, and so is asked for only through the looking
// handle, once it shows the object listed.
const DWORD LOOK_ACCESS = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
const DWORD INSPECT_ACCESS = READ_CONTROL | SYNCHRONIZE;
const DWORD LOOK_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const DWORD WORK_ACCESS = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
const DWORD WORK_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
const DWORD DELETE_ACCESS = DELETE | SYNCHRONIZE;
const DWORD OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Removes the entry that path names, as its directory's listing gave it: a
// plain directory with its content, depth first and itself last; a file or
// a link by itself. parent is what the handle of the directory it was listed
// in shows, null for one found by a search by name. Every entry listed
// within a directory takes one from the budget; none is looked at once it
// is 0. A directory
// whose path with "\*.*" would not fit (more than 255 characters) is left
// whole, and so is an entry whose path does not fit. Entries are named by
// their short name where they have one. On return path reads as on entry.
void RemoveEntryWith(Removal& removal, PathBuffer& path, const DirectoryEntry& listed, const EntryIdentity* parent);

// RemoveEntryWith for an entry found by name in the directory where runs
// make their work directories (removal.made_in), where anybody may have put
// it under any name: given made_by_a_run, a directory is taken only when it
// also looks like what a run makes, its DACL the one a work directory is
// given (IsWorkDirectoryDacl) or the one that a directory made there with
// those rights reads back with (on file systems that do not keep a DACL as
// given); anything else is left whole.
void RemoveLeftoverWith(Removal& removal, PathBuffer& path, const DirectoryEntry& listed, bool made_by_a_run);

// True when both DACLs are present, both protected or neither, and hold the
// same entries in the same order, byte for byte.
bool IsSameDacl(const EntrySecurity& one, const EntrySecurity& other);

// True when security shows the protected DACL of exactly the entries that
// rights.acl gives a work directory, in its order. A directory that another
// owner of ours made private (Administrators' own, moved in) has other
// entries.
bool IsWorkDirectoryDacl(const EntrySecurity& security, const PrivateAccess& rights);

// True for exactly "." and "..".
bool IsDotEntry(const WideChar* name);
