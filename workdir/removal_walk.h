// The walk that removes a directory tree, apart from the file system calls
// it makes. The product gives it the platform's calls (directory_removal.cpp);
// tests give it the answers of file systems that cannot be made here.
//
// A directory is entered only through a handle of its own, opened for
// deletion without delete sharing, and only while that handle shows a plain
// directory: as long as it is open nobody can rename, replace or remove the
// directory, and no run can take it as its work directory. A reparse point
// (a junction or directory link) is removed as a link and never entered.
// Each entry is tried once as its directory lists it; what cannot be removed
// only keeps itself and the directories above it, and however a file system
// answers, the walk ends after REMOVAL_ENTRY_LIMIT entries.
//
// What remains: the owner of a directory can make it a junction once it is
// empty, even while it is open here (a reparse point can be set through a
// handle with write-attributes access, which no share mode withholds). The walk looks at the handle again
// before each removal and leaves the directory at once when it has become
// one; only the moment between that look and the removal by path is left,
// with no lock to time it by (an opportunistic lock on an entry breaks only
// once its path has been followed). Such a lock can make the walk wait, but
// cannot lead it elsewhere. Between closing a directory and removing it, what
// lies at its path may change; whatever it is then goes only if it is an
// empty directory or a link.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"

// The most entries one removal looks at, counted over all levels (and, for
// the leftover removal, over both prefixes). Far more than any leftover
// holds; a tree of more keeps the rest for a later run.
const uint32_t REMOVAL_ENTRY_LIMIT = 65536;

// One entry as the enumeration of its directory lists it.
struct DirectoryEntry {
  WideChar name[256];       // its own (long) name; empty when it is none that fits
  WideChar short_name[13];  // its 8.3 name; empty when it has none
  DWORD attributes;
};

// A directory opened to be worked in, and how far its enumeration has come.
struct OpenDirectory {
  HANDLE handle;
  bool started;
  bool ended;
  uint32_t next;       // offset of the next record in records
  uint32_t remaining;  // records left from the last read; 0 when it is used up
  uint64_t records[128];
};

// The file system as the walk sees it.
struct RemovalCalls {
  // Opens path to work in it; false when it cannot be opened.
  bool (*open_directory)(const WideChar* path, OpenDirectory& directory);
  // The attributes of the opened object itself, INVALID_FILE_ATTRIBUTES when
  // they cannot be read.
  DWORD (*directory_attributes)(const OpenDirectory& directory);
  // The next entry of the opened directory; false at its end or on failure.
  bool (*next_entry)(OpenDirectory& directory, DirectoryEntry& entry);
  void (*close_directory)(OpenDirectory& directory);
  bool (*delete_file)(const WideChar* path);
  bool (*remove_directory)(const WideChar* path);
};

// Removes the entry that path names, whose enumeration gave it attributes:
// a directory with its content, depth first and itself last. Every entry
// looked at takes one from budget; none is looked at once it is 0. A
// directory whose path with "\*.*" would not fit (more than 255 characters)
// is left whole, and so is an entry whose path does not fit. Entries are
// named by their short name where they have one. On return path reads as on
// entry.
void RemoveEntryWith(const RemovalCalls& calls, PathBuffer& path, DWORD attributes, uint32_t& budget);

// RemoveEntryWith for a directory.
void RemoveTreeWith(const RemovalCalls& calls, PathBuffer& path, uint32_t& budget);
