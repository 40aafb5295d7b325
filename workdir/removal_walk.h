// The walk that removes a directory tree, apart from the file system calls
// it makes. The product gives it the platform's calls (directory_removal.cpp);
// tests give it the answers of file systems that cannot be made here, or wrap
// the platform's calls to see what reaches them.
//
// Every entry is first opened by its path only to be looked at: the object at
// the path itself (a link, never what it leads to), sharing everything and
// asking for nothing but its owner and attributes. What that handle shows
// must be what the listing showed: the same kind (a directory, a link, a
// file), the same file id where the listing gave one, the volume of the
// directory it was listed in; and its owner must be the user who runs the
// bootstrapper, SYSTEM or the Administrators group, the owners a work
// directory can have. Anything else is left whole: never opened for
// deletion, never listed, so nothing that another user owns is deleted. In
// the temporary directory, where others make entries, only directories are
// looked at, and an open of a directory that shares everything and reads no
// data breaks no lock on it (directories carry only read and handle-caching
// opportunistic locks): no lock of theirs makes the walk wait. A work
// directory grants nobody else any access, so nothing in it can be theirs.
//
// Past that check, the entry is reopened through the looking handle, never by
// its path again: a plain directory for deletion without delete sharing, to
// list it through that handle (as long as it is open nobody can rename,
// replace or remove it, and no run can take it as its work directory); a
// file or a link for deletion. Each goes by being marked for deletion through
// its own handle, a directory once its content is done; a link goes as a
// link, and what it leads to is not entered. Each entry is tried once as its
// directory lists it; what cannot be removed only keeps itself and the
// directories above it, and however a file system answers, the walk ends
// after REMOVAL_ENTRY_LIMIT entries.
//
// What remains by path: the looking open of each entry names it below its
// directory's path. That directory is held open without delete sharing and
// was seen as a plain directory just before; whoever may write to it (for a
// work directory, nobody but its owners) could still make it a junction in
// between, once it is empty, and then what opens is not what was listed: its
// file id or volume differs, and it is left. A leftover in the temporary
// directory, and every entry of a directory listed by name (a file system
// that refuses the listing by handle), comes with no file id: there the kind
// and the owner decide. A directory of ours whose rights let other users add
// entries (which no run makes) can hold a file of theirs, and an
// opportunistic lock on it makes the looking open wait: an open that reads
// the owner of a file breaks such a lock.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"
#include "workdir/private_access.h"

// The most entries one removal looks at, counted over all levels (and, for
// the leftover removal, over each prefix). Far more than any leftover holds;
// a tree of more keeps the rest for a later run.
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
  // The owner's SID, read from the handle into buffer (bytes); null when it
  // cannot be read.
  const void* (*read_owner)(HANDLE handle, DWORD* buffer, DWORD bytes);
  // The next entry of the directory open in directory, whose path is path;
  // false at its end or on failure.
  bool (*next_entry)(const WideChar* path, OpenDirectory& directory, DirectoryEntry& entry);
  // Ends a listing by name that next_entry started; directory.handle stays.
  void (*end_listing)(OpenDirectory& directory);
  // Marks the object open on handle for deletion (it goes when its last
  // handle closes); false when it may not be deleted (a directory that still
  // holds anything, a read-only file, access denied).
  bool (*mark_for_deletion)(HANDLE handle);
  void (*close)(HANDLE handle);
};

// One removal: the calls it makes, the owners it accepts, and the entries it
// may still look at.
struct Removal {
  const RemovalCalls& calls;
  const PrivateAccess& owners;  // its three SIDs
  uint32_t budget;
};

// The access, share mode and flags of the opens the walk makes.
const DWORD LOOK_ACCESS = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
const DWORD LOOK_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const DWORD WORK_ACCESS = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
const DWORD WORK_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
const DWORD DELETE_ACCESS = DELETE | SYNCHRONIZE;
const DWORD OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Removes the entry that path names, as its directory's listing gave it: a
// plain directory with its content, depth first and itself last; a file or
// a link by itself. parent is what the handle of the directory it was listed
// in shows, null for one found by a search by name. Every entry looked at
// takes one from the budget; none is looked at once it is 0. A directory
// whose path with "\*.*" would not fit (more than 255 characters) is left
// whole, and so is an entry whose path does not fit. Entries are named by
// their short name where they have one. On return path reads as on entry.
void RemoveEntryWith(Removal& removal, PathBuffer& path, const DirectoryEntry& listed, const EntryIdentity* parent);

// RemoveEntryWith for a directory found by name.
void RemoveTreeWith(Removal& removal, PathBuffer& path);

// True when owner is one of the three SIDs of owners.
bool IsOurOwner(const void* owner, const PrivateAccess& owners);
