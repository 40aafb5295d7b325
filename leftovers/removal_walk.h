// The walk that removes a directory tree, apart from the file system calls
// it makes. The product gives it the platform's calls (leftover_removal.cpp);
// tests give it the answers of file systems that cannot be made here, or wrap
// the platform's calls to see what reaches them.
//
// Every entry is first opened by its path to be looked at only (LOOK_ACCESS,
// the object itself, never what a link leads to) and must show what its
// listing showed; its owner, DACL and label are then read through a handle
// opened from that one. Only an entry owned by one of the trusted owners is
// opened for deletion, only a directory that is also private is listed, and
// a "KV_" directory at the top of the temporary directory is taken only with
// a run's exact name and rights (its DACL and, for a run above Medium, its
// label). Each goes by being marked for deletion through its own handle; a
// link goes as a link. What this holds against other users, and what
// remains open (by path, and waits), is written out in docs/security.md,
// "The leftover removal".
#pragma once

#include <windows.h>
#include <stdint.h>

#include "access/entry_security.h"
#include "access/private_access.h"
#include "text/bounded_string.h"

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
  EntrySecurity made = {nullptr, nullptr, false, 0};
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
// given), and, where the rights carry a label (a run above Medium), its
// label at least at that level or the one such a made directory reads back
// with (none, where the file system keeps no label, as under Wine);
// anything else is left whole.
void RemoveLeftoverWith(Removal& removal, PathBuffer& path, const DirectoryEntry& listed, bool made_by_a_run);

// True for exactly "." and "..".
bool IsDotEntry(const WideChar* name);
