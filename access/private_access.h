// The access rights of a work directory: full access for the user whose
// token the process runs with, for SYSTEM and for the Administrators group,
// for nobody else, and nothing taken over from the parent. Files and
// directories created inside inherit the same entries. A temporary directory
// that other users may write to thus gives them no way into the directory
// where the setup program is about to run.
//
// A token above Medium integrity (an elevated administrator's, SYSTEM's)
// shares its user SID with that user's unelevated processes, which the DACL
// alone would let in. Such a run's work directory also carries a mandatory
// label at the token's own level with NO_WRITE_UP, inherited by the files
// and directories made inside: processes of a lower level may read there but
// not write, add, rename or delete. The label is given at creation, which
// needs no privilege up to the token's own level.
#pragma once

#include <windows.h>

// The three owners a work directory can have, and the only ones to whom its
// rights grant anything: the user whose token the process runs with, SYSTEM
// and the Administrators group.
struct TrustedOwners {
  // The user whose token the process runs with; SYSTEM again for a
  // directory of SYSTEM and Administrators alone (MakeAdministrativeAccess).
  DWORD first_sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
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
  // The level of the mandatory label (a SECURITY_MANDATORY_*_RID), 0 for
  // none; with a label, the SACL that holds it.
  DWORD label_level;
  DWORD sacl[(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD)];
};

// True when access.attributes can be passed to CreateDirectoryW. False when
// the process's own user or integrity level could not be read or a
// descriptor not be built; then nothing may be created with it.
bool MakePrivateAccess(PrivateAccess& access);

// The integrity level of the token the process runs with: the RID of its
// mandatory label (SECURITY_MANDATORY_MEDIUM_RID...), from
// GetTokenInformation(TokenIntegrityLevel); false when it cannot be read.
bool ReadTokenIntegrityLevel(DWORD* level);

// The level of the label that a work directory of a run at token_level
// carries: the token's own above SECURITY_MANDATORY_MEDIUM_RID, else 0 (no
// label: an object without one counts as Medium, and a token of Medium or
// below could not give one above its own level anyway).
DWORD WorkDirectoryLabelLevel(DWORD token_level);

// The same for a directory of SYSTEM and the Administrators group alone (the
// temporary directory of SYSTEM runs): full access for the two, inherited the
// same way, protected from the parent, without a label. first_sid holds
// SYSTEM's SID, so that the trusted owners are exactly the two such a
// directory may have.
bool MakeAdministrativeAccess(PrivateAccess& access);

// The user SID of the token the process runs with, copied into sid
// (SECURITY_MAX_SID_SIZE bytes); false when the token cannot be read.
bool CopyProcessUserSid(void* sid);
