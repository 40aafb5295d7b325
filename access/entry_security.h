// What a directory's security shows, and the checks on it that decide whom a
// directory belongs to and who may change it: the owners a work directory
// can have (the user, SYSTEM, Administrators) and a DACL that lets nobody
// else change what the directory holds.
#pragma once

#include <windows.h>

#include "access/private_access.h"

// What a handle's security descriptor shows, pointing into the buffer it was
// read into.
struct EntrySecurity {
  const void* owner;    // the owner's SID
  const ACL* dacl;      // null for a null DACL (everybody has full access)
  bool dacl_protected;  // SE_DACL_PROTECTED: it takes no entries from its parent
  // The level of its mandatory label (a SECURITY_MANDATORY_*_RID) where that
  // label keeps lower levels from writing (NO_WRITE_UP); 0 for none, or for
  // a label that lets them write.
  DWORD label_level;
};

// Owner, DACL and mandatory label of the object open on handle (with
// READ_CONTROL, which is all reading a label takes), in one read into buffer
// (bytes); false when they cannot be read, do not fit, or the owner or DACL
// is not valid. A DACL that is absent reads as a null one: in both cases
// everybody has full access.
bool ReadEntrySecurity(HANDLE handle, DWORD* buffer, DWORD bytes, EntrySecurity& security);

// True when owner is one of the three SIDs of owners.
bool IsOurOwner(const void* owner, const TrustedOwners& owners);

// The rights on a directory that let whoever holds them change what it
// holds or what its path leads to:
// - FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY (on a file the same bits are
//   FILE_WRITE_DATA and FILE_APPEND_DATA): make an entry, or move one in;
// - FILE_DELETE_CHILD: remove or rename any entry, whatever its own rights;
// - DELETE: rename the directory itself away, and put another at its path
//   wherever they may make entries;
// - FILE_WRITE_ATTRIBUTES: make it a junction once it is empty (setting a
//   reparse point takes that right), so that its entries' paths lead
//   elsewhere;
// - WRITE_DAC and WRITE_OWNER: give themselves any of these;
// - GENERIC_WRITE and GENERIC_ALL: the generic forms of these (a file's
//   generic write is FILE_WRITE_DATA, FILE_APPEND_DATA, attributes and EAs);
//   MAXIMUM_ALLOWED has no meaning in an entry and is taken as all rights.
// Reading the directory, its attributes, EAs and rights changes nothing.
const DWORD ENTRY_CHANGING_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                                    FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                    MAXIMUM_ALLOWED;

// True when the DACL grants nobody but the three SIDs of owners any of
// ENTRY_CHANGING_RIGHTS on the directory itself. A null dacl (everybody has
// full access) is not private. Entries that deny, and entries for the three,
// never make it so; an inherit-only entry grants nothing on the directory
// itself (whatever it gives the entries made in it, only the three can make
// them, and a directory made so is checked in its turn). An entry of a type
// other than allowed, allowed-callback and the denied types, or one that
// does not lie within the DACL, makes it not private.
bool IsPrivateAcl(const ACL* dacl, const TrustedOwners& owners);

// True when both DACLs are present, both protected or neither, and hold the
// same entries in the same order, byte for byte.
bool IsSameDacl(const EntrySecurity& one, const EntrySecurity& other);

// True when security shows the protected DACL of exactly the entries that
// rights.acl gives a work directory, in its order. A directory that another
// owner of ours made private (Administrators' own, moved in) has other
// entries.
bool IsWorkDirectoryDacl(const EntrySecurity& security, const PrivateAccess& rights);
