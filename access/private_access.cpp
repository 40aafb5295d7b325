/*
 * Builds, inside a structure the caller owns, the security attributes a directory is created with.
 * MakePrivateAccess and MakeAdministrativeAccess share one order: clear everything, fill in the
 * SIDs, add a DACL entry for each grantee, then let FinishAccess wrap a descriptor around the
 * result. The descriptor holds pointers to the ACLs in the same structure, so the structure must
 * stay where it is while in use. Any failing step ends the build with false and leaves the
 * structure partly filled.
 */
#include "access/private_access.h"

#include "text/bounded_string.h"

namespace {

// One kind of information about the token the process runs with, read into
// buffer (bytes); false when the token cannot be opened or read.
bool ReadOwnToken(TOKEN_INFORMATION_CLASS kind, DWORD* buffer, DWORD bytes) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // There is one attempt and no query for the size, so callers pass a buffer with room for the
  // largest SID behind the fixed structure.
  const bool read = GetTokenInformation(token, kind, buffer, bytes, &size) != FALSE;
  CloseHandle(token);
  return read;
}

bool MakeWellKnownSid(WELL_KNOWN_SID_TYPE type, void* sid) {
  // On input this is the room at sid, so each destination must hold SECURITY_MAX_SID_SIZE bytes.
  DWORD size = SECURITY_MAX_SID_SIZE;
  return CreateWellKnownSid(type, nullptr, sid, &size) != FALSE;
}

bool GrantAll(ACL* acl, void* sid) {
  // Both inherit flags without INHERIT_ONLY_ACE make the entry count for the directory itself as
  // well as for what is created in it.
  return AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) !=
         FALSE;
}

// The SACL of one mandatory label at access.label_level: lower levels may
// not write (NO_WRITE_UP), and every file and directory made inside takes
// the same label.
bool AddLabel(PrivateAccess& access) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  DWORD sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  if (!InitializeSid(sid, &authority, 1)) return false;
  *GetSidSubAuthority(sid, 0) = access.label_level;
  ACL* sacl = reinterpret_cast<ACL*>(access.sacl);
  if (!InitializeAcl(sacl, sizeof access.sacl, ACL_REVISION)) return false;
  // The entry takes its own copy of the SID, so the local array may go when this returns; the SACL
  // itself is only pointed to and lives in access.
  if (!AddMandatoryAce(sacl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                       SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, sid)) {
    return false;
  }
  return SetSecurityDescriptorSacl(&access.descriptor, TRUE, sacl, FALSE) != FALSE;
}

// The descriptor around the entries already in access.acl, and the label
// when access.label_level names one.
bool FinishAccess(PrivateAccess& access) {
  ACL* acl = reinterpret_cast<ACL*>(access.acl);
  // This must come first, as it empties the descriptor. No owner is set afterwards, so the system
  // takes the creating token's default owner.
  if (!InitializeSecurityDescriptor(&access.descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
  if (!SetSecurityDescriptorDacl(&access.descriptor, TRUE, acl, FALSE)) return false;
  if (access.label_level != 0 && !AddLabel(access)) return false;
  // Protected: the parent's inheritable entries do not join these three.
  if (!SetSecurityDescriptorControl(&access.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return false;
  access.attributes.nLength = sizeof access.attributes;
  access.attributes.lpSecurityDescriptor = &access.descriptor;
  access.attributes.bInheritHandle = FALSE;
  return true;
}

}  // namespace

bool CopyProcessUserSid(void* sid) {
  DWORD buffer[(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD)];
  if (!ReadOwnToken(TokenUser, buffer, sizeof buffer)) return false;
  const TOKEN_USER* user = reinterpret_cast<const TOKEN_USER*>(buffer);
  // User.Sid points into the local buffer, so the SID has to be copied out before returning.
  return CopySid(SECURITY_MAX_SID_SIZE, sid, user->User.Sid) != FALSE;
}

bool ReadTokenIntegrityLevel(DWORD* level) {
  DWORD buffer[(sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD)];
  if (!ReadOwnToken(TokenIntegrityLevel, buffer, sizeof buffer)) return false;
  PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
  // A SID with no sub-authorities has no level, and the index below would wrap.
  if (sid == nullptr || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0) return false;
  *level = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
  return true;
}

DWORD WorkDirectoryLabelLevel(DWORD token_level) {
  // High (0x3000) is returned unchanged, while Medium (0x2000) gives 0 and so no label.
  return token_level > SECURITY_MANDATORY_MEDIUM_RID ? token_level : 0;
}

bool MakePrivateAccess(PrivateAccess& access) {
  FillBytes(&access, 0, sizeof access);
  if (!CopyProcessUserSid(access.first_sid)) return false;
  DWORD token_level = 0;
  if (!ReadTokenIntegrityLevel(&token_level)) return false;
  // This has to be set before FinishAccess, which reads it to decide whether to add a label.
  access.label_level = WorkDirectoryLabelLevel(token_level);
  if (!MakeWellKnownSid(WinLocalSystemSid, access.system_sid)) return false;
  if (!MakeWellKnownSid(WinBuiltinAdministratorsSid, access.administrators_sid)) return false;
  ACL* acl = reinterpret_cast<ACL*>(access.acl);
  if (!InitializeAcl(acl, sizeof access.acl, ACL_REVISION)) return false;
  // The order user, SYSTEM, Administrators matters: IsWorkDirectoryDacl compares a directory's
  // entries with these in sequence.
  if (!GrantAll(acl, access.first_sid) || !GrantAll(acl, access.system_sid) ||
      !GrantAll(acl, access.administrators_sid)) {
    return false;
  }
  return FinishAccess(access);
}

bool MakeAdministrativeAccess(PrivateAccess& access) {
  FillBytes(&access, 0, sizeof access);
  if (!MakeWellKnownSid(WinLocalSystemSid, access.first_sid)) return false;
  if (!MakeWellKnownSid(WinLocalSystemSid, access.system_sid)) return false;
  if (!MakeWellKnownSid(WinBuiltinAdministratorsSid, access.administrators_sid)) return false;
  ACL* acl = reinterpret_cast<ACL*>(access.acl);
  if (!InitializeAcl(acl, sizeof access.acl, ACL_REVISION)) return false;
  // SYSTEM is granted once although two fields hold its SID, so this DACL has two entries.
  if (!GrantAll(acl, access.system_sid) || !GrantAll(acl, access.administrators_sid)) return false;
  // label_level is still 0 from the clearing above, so FinishAccess adds no label.
  return FinishAccess(access);
}
