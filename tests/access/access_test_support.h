// What the tests of the access checks and of the leftover removal share: DACLs
// built entry by entry in the layout Windows gives, and well-known SIDs.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace test_support {

// A DACL as the test builds it, entry by entry, in the layout Windows gives.
class AclBytes {
 public:
  AclBytes() : bytes_(sizeof(ACL), 0) {}
  // An entry of type and flags giving or denying mask to sid.
  AclBytes& Add(BYTE type, BYTE flags, DWORD mask, const void* sid) {
    const size_t sid_size = GetLengthSid(const_cast<void*>(sid));
    const ACE_HEADER header = {type, flags, static_cast<WORD>(sizeof(ACE_HEADER) + sizeof mask + sid_size)};
    Append(&header, sizeof header);
    Append(&mask, sizeof mask);
    Append(sid, sid_size);
    ++count_;
    return *this;
  }
  AclBytes& Allow(DWORD mask, const void* sid, BYTE flags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) {
    return Add(ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
  }
  // The header, with the entry count given (by default the entries added)
  // and the size given (by default all the bytes).
  const ACL* Finish(int count = -1, int size = -1) {
    ACL header = {ACL_REVISION, 0, static_cast<WORD>(size < 0 ? bytes_.size() : size),
                  static_cast<WORD>(count < 0 ? count_ : count), 0};
    std::copy_n(reinterpret_cast<const uint8_t*>(&header), sizeof header, bytes_.data());
    return reinterpret_cast<const ACL*>(bytes_.data());
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void Append(const void* data, size_t size) {
    const uint8_t* first = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), first, first + size);
  }

  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

struct WellKnownSid {
  explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof sid;
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid, &size));
  }
  DWORD sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
};

// A DACL of allowing entries, each inheritable, with FILE_ALL_ACCESS for
// each SID in turn, in a buffer of its own.
inline std::vector<DWORD> FullAccessDacl(const std::vector<const void*>& sids) {
  std::vector<DWORD> acl(256);
  ACL* built = reinterpret_cast<ACL*>(acl.data());
  EXPECT_TRUE(InitializeAcl(built, static_cast<DWORD>(acl.size() * sizeof(DWORD)), ACL_REVISION));
  for (const void* sid : sids) {
    EXPECT_TRUE(AddAccessAllowedAceEx(built, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                      const_cast<void*>(sid)));
  }
  return acl;
}

}  // namespace test_support
