// The access rights of a work directory: full access for the user whose
// token the process runs with, for SYSTEM and for the Administrators group,
// for nobody else, and nothing taken over from the parent. Files and
// directories created inside inherit the same entries. A temporary directory
// that other users may write to thus gives them no way into the directory
// where the setup program is about to run.
#pragma once

#include <windows.h>

// The three owners a work directory can have, and the only ones to whom its
// rights grant anything: the user whose token the process runs with, SYSTEM
// and the Administrators group.
struct TrustedOwners {
  DWORD user_sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  DWORD system_sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  DWORD administrators_sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
};

// The rights a work directory is made with: the trusted owners, a DACL of
// their three entries, and the descriptor that points into it. Filled in
// place by MakePrivateAccess and used in place: a copy would point into the
// original.
struct PrivateAccess : TrustedOwners {
  SECURITY_ATTRIBUTES attributes;
  SECURITY_DESCRIPTOR descriptor;
  DWORD acl[(sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)) / sizeof(DWORD)];
};

// True when access.attributes can be passed to CreateDirectoryW. False when
// the process's own user could not be read or a descriptor not be built;
// then nothing may be created with it.
bool MakePrivateAccess(PrivateAccess& access);

// The same for a directory of SYSTEM and the Administrators group alone (the
// temporary directory of SYSTEM runs): full access for the two, inherited the
// same way, protected from the parent. user_sid holds SYSTEM's SID, so that
// the trusted owners are exactly the two such a directory may have.
bool MakeAdministrativeAccess(PrivateAccess& access);

// The user SID of the token the process runs with, copied into sid
// (SECURITY_MAX_SID_SIZE bytes); false when the token cannot be read.
bool CopyProcessUserSid(void* sid);
