/*
 * Reads an open object's owner, DACL and mandatory label into an EntrySecurity, then judges what
 * was read. ReadEntrySecurity fills the caller's buffer and leaves pointers into it, so the buffer
 * must outlive the result. The checks walk raw ACL bytes, with every offset bounded by AclSize
 * before it is read. IsPrivateAcl asks who could change the directory, while IsWorkDirectoryDacl
 * asks whether the DACL is exactly the one PrivateAccess holds. Doubtful entries count against the
 * directory.
 */
#include "access/entry_security.h"

#include <stdint.h>

namespace {

// The level of the first mandatory label in sacl (which a label read
// returns alone) that forbids writing up; 0 without one.
DWORD LabelLevelOf(ACL* sacl) {
  for (DWORD i = 0; i < sacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(sacl, i, &ace)) return 0;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    if (header->AceSize < sizeof(SYSTEM_MANDATORY_LABEL_ACE) - sizeof(DWORD) + 8) return 0;
    const SYSTEM_MANDATORY_LABEL_ACE* label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    // The first label entry decides: one without NO_WRITE_UP ends the search with 0, and later
    // entries are not looked at.
    if ((label->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) == 0) return 0;
    PSID sid = const_cast<DWORD*>(&label->SidStart);
    SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
    const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
    for (uint32_t k = 0; k < 6; ++k) {
      if (authority->Value[k] != mandatory.Value[k]) return 0;
    }
    const UCHAR count = *GetSidSubAuthorityCount(sid);
    // A count of 0 would wrap the index below. With one sub-authority the entry must be at least 8
    // + 8 + 4 = 20 bytes.
    if (count == 0 || header->AceSize < sizeof(SYSTEM_MANDATORY_LABEL_ACE) - sizeof(DWORD) + 8 + 4u * count) return 0;
    // The last sub-authority is the level: S-1-16-12288 gives 12288, which is High.
    return *GetSidSubAuthority(sid, count - 1u);
  }
  return 0;
}

}  // namespace

bool ReadEntrySecurity(HANDLE handle, DWORD* buffer, DWORD bytes, EntrySecurity& security) {
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(handle,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                               buffer, bytes, &needed)) {
    return false;
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(buffer, &owner, &defaulted) || owner == nullptr || !IsValidSid(owner)) return false;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted)) return false;
  // An absent DACL leaves the pointer without meaning, so it is set to null here, which
  // IsPrivateAcl and IsSameDacl both turn down.
  if (!present) dacl = nullptr;
  if (dacl != nullptr && !IsValidAcl(dacl)) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(buffer, &control, &revision)) return false;
  // Nothing is stored until the last check that can fail has passed, so on false the caller's
  // security is unchanged.
  security.owner = owner;
  security.dacl = dacl;
  security.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
  security.label_level = 0;
  present = FALSE;
  PACL sacl = nullptr;
  // A missing or invalid SACL does not fail the read; the level just stays 0.
  if (GetSecurityDescriptorSacl(buffer, &present, &sacl, &defaulted) && present && sacl != nullptr &&
      IsValidAcl(sacl)) {
    security.label_level = LabelLevelOf(sacl);
  }
  return true;
}

bool IsOurOwner(const void* owner, const TrustedOwners& owners) {
  PSID sid = const_cast<void*>(owner);
  // EqualSid needs well-formed SIDs, so callers check owner first, as ReadEntrySecurity and
  // IsHarmlessAce do.
  return EqualSid(sid, const_cast<DWORD*>(owners.first_sid)) || EqualSid(sid, const_cast<DWORD*>(owners.system_sid)) ||
         EqualSid(sid, const_cast<DWORD*>(owners.administrators_sid));
}

namespace {

bool IsAllowingAce(BYTE type) { return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE; }

bool IsDenyingAce(BYTE type) {
  return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
         type == ACCESS_DENIED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

// Puts a little-endian value together byte by byte, so no alignment is needed: 02 00 01 00 gives
// 0x00010002, which is DELETE with FILE_ADD_FILE.
uint32_t ReadDword(const uint8_t* bytes) {
  return bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8) | (static_cast<uint32_t>(bytes[2]) << 16) |
         (static_cast<uint32_t>(bytes[3]) << 24);
}

// An entry of size bytes (within the DACL) that gives nobody but the three
// any right to change the directory.
bool IsHarmlessAce(const uint8_t* ace, uint32_t size, const TrustedOwners& owners) {
  const ACE_HEADER* header = reinterpret_cast<const ACE_HEADER*>(ace);
  // Taking rights away, whoever from, gives nobody anything.
  if (IsDenyingAce(header->AceType)) return true;
  // The type is tested before the flags, so an entry of an unknown type is refused even when it is
  // inherit-only.
  if (!IsAllowingAce(header->AceType)) return false;
  if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) return true;
  // The header, the mask and a SID of no sub-authorities at least.
  const uint32_t sid_at = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);
  if (size < sid_at + 8) return false;
  // Without a changing right it does not matter whom the entry names, so its SID is not examined.
  if ((ReadDword(ace + sizeof(ACE_HEADER)) & ENTRY_CHANGING_RIGHTS) == 0) return true;
  const uint8_t* sid = ace + sid_at;
  // EqualSid reads as many sub-authorities as the SID claims, so all of them must lie inside the
  // entry: five need 8 + 8 + 20 = 36 bytes.
  if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES || sid_at + 8 + 4u * sid[1] > size) return false;
  return IsOurOwner(sid, owners);
}

}  // namespace

bool IsPrivateAcl(const ACL* dacl, const TrustedOwners& owners) {
  if (dacl == nullptr || dacl->AclSize < sizeof(ACL)) return false;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(dacl);
  const uint32_t size = dacl->AclSize;
  uint32_t at = sizeof(ACL);
  for (uint32_t i = 0; i < dacl->AceCount; ++i) {
    // at never exceeds size, because each entry is checked against the rest before it is added;
    // the unsigned subtraction therefore cannot wrap.
    if (size - at < sizeof(ACE_HEADER)) return false;
    const uint32_t ace_size = reinterpret_cast<const ACE_HEADER*>(bytes + at)->AceSize;
    if (ace_size < sizeof(ACE_HEADER) || ace_size > size - at) return false;
    if (!IsHarmlessAce(bytes + at, ace_size, owners)) return false;
    at += ace_size;
  }
  // A DACL with no entries also arrives here and is private, since it grants nobody anything,
  // unlike a null one.
  return true;
}

bool IsSameDacl(const EntrySecurity& one, const EntrySecurity& other) {
  if (one.dacl == nullptr || other.dacl == nullptr || one.dacl_protected != other.dacl_protected) return false;
  // AclSize is not compared, because it may include unused room: MakePrivateAccess initialises its
  // ACL with the whole array, more than shorter SIDs fill.
  if (one.dacl->AceCount != other.dacl->AceCount) return false;
  const uint8_t* a = reinterpret_cast<const uint8_t*>(one.dacl);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(other.dacl);
  // Entries of equal sizes, so each starts at the same offset in both.
  uint32_t at = sizeof(ACL);
  for (uint32_t i = 0; i < one.dacl->AceCount; ++i) {
    if (one.dacl->AclSize < at + sizeof(ACE_HEADER) || other.dacl->AclSize < at + sizeof(ACE_HEADER)) return false;
    const uint32_t size = reinterpret_cast<const ACE_HEADER*>(a + at)->AceSize;
    if (size < sizeof(ACE_HEADER) || size != reinterpret_cast<const ACE_HEADER*>(b + at)->AceSize) return false;
    if (one.dacl->AclSize - at < size || other.dacl->AclSize - at < size) return false;
    // The comparison includes the entry's header, so a difference in inheritance flags alone makes
    // the DACLs differ.
    for (uint32_t k = 0; k < size; ++k) {
      if (a[at + k] != b[at + k]) return false;
    }
    at += size;
  }
  return true;
}

bool IsWorkDirectoryDacl(const EntrySecurity& security, const PrivateAccess& rights) {
  // Only the DACL and its protected flag take part in IsSameDacl; the owner and the level 0 merely
  // fill the structure and are not compared.
  const EntrySecurity given = {rights.first_sid, reinterpret_cast<const ACL*>(rights.acl), true, 0};
  return IsSameDacl(security, given);
}
