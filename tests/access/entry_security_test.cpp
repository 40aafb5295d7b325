// The read of an object's owner and DACL through its handle, on kernel
// objects of the test process: Wine keeps their security descriptors whole
// (of a directory it keeps only mode bits), so what is read is what was given.
#include "access/entry_security.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "access/access_test_support.h"
#include "access/private_access.h"

namespace {

using test_support::AclBytes;
using test_support::FullAccessDacl;
using test_support::WellKnownSid;

// An event made with descriptor, read back through ReadEntrySecurity.
struct ReadBack {
  bool read = false;
  EntrySecurity security = {nullptr, nullptr, false, 0};
  DWORD buffer[128] = {};
};

void ReadEventSecurity(SECURITY_DESCRIPTOR* descriptor, ReadBack& back, DWORD bytes = sizeof(ReadBack::buffer)) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  HANDLE event = CreateEventW(&attributes, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  back.read = ReadEntrySecurity(event, back.buffer, bytes, back.security);
  CloseHandle(event);
}

TEST(ReadEntrySecurity, ReadsTheOwnerTheDaclAndWhetherItIsProtected) {
  PrivateAccess rights;
  ASSERT_TRUE(MakePrivateAccess(rights));
  // The owner named, as a work directory's creator becomes its owner.
  ASSERT_TRUE(SetSecurityDescriptorOwner(&rights.descriptor, rights.first_sid, FALSE));
  for (const bool protect : {true, false}) {
    SCOPED_TRACE(protect ? "protected" : "not protected");
    ASSERT_TRUE(SetSecurityDescriptorControl(&rights.descriptor, SE_DACL_PROTECTED, protect ? SE_DACL_PROTECTED : 0));
    ReadBack back;
    ReadEventSecurity(&rights.descriptor, back);
    ASSERT_TRUE(back.read);
    EXPECT_EQ(protect, back.security.dacl_protected);
    ASSERT_NE(nullptr, back.security.owner);
    EXPECT_TRUE(EqualSid(const_cast<void*>(back.security.owner), rights.first_sid));
    ASSERT_NE(nullptr, back.security.dacl);
    EXPECT_EQ(3, back.security.dacl->AceCount);
    EXPECT_TRUE(IsPrivateAcl(back.security.dacl, rights));
  }
}

TEST(ReadEntrySecurity, ANullDaclReadsAsNoneAndADescriptorThatDoesNotFitFails) {
  SECURITY_DESCRIPTOR open_to_all;
  ASSERT_TRUE(InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open_to_all, TRUE, nullptr, FALSE));
  ReadBack back;
  ReadEventSecurity(&open_to_all, back);
  ASSERT_TRUE(back.read);
  EXPECT_EQ(nullptr, back.security.dacl) << "everybody has full access";
  EXPECT_NE(nullptr, back.security.owner);

  PrivateAccess rights;
  ASSERT_TRUE(MakePrivateAccess(rights));
  ReadBack short_buffer;
  ReadEventSecurity(&rights.descriptor, short_buffer, 16);
  EXPECT_FALSE(short_buffer.read);
}

// Private: only the three may change what the directory holds. Every right
// that lets anybody else add, remove or rename an entry, or change the
// directory's rights, owner or kind, makes it not private; reading does not,
// nor do entries that deny, inherit-only entries, or rights of the three.
TEST(IsPrivateAcl, GrantsNobodyButTheThreeAnyRightToChangeTheDirectory) {
  PrivateAccess owners;
  ASSERT_TRUE(MakePrivateAccess(owners));
  EXPECT_TRUE(IsPrivateAcl(reinterpret_cast<const ACL*>(owners.acl), owners)) << "the DACL of a work directory";
  EXPECT_FALSE(IsPrivateAcl(nullptr, owners)) << "a null DACL";

  const WellKnownSid users(WinBuiltinUsersSid), everyone(WinWorldSid), creator(WinCreatorOwnerSid);
  const WellKnownSid system(WinLocalSystemSid), administrators(WinBuiltinAdministratorsSid);
  const struct {
    const char* case_name;
    BYTE type;
    BYTE flags;
    DWORD mask;
    const void* sid;
    bool is_private;
  } cases[] = {
      {"Users: add file", ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ADD_FILE, users.sid, false},
      {"Users: add subdirectory", ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ADD_SUBDIRECTORY, users.sid, false},
      {"Users: write data (add file)", ACCESS_ALLOWED_ACE_TYPE, 0, FILE_WRITE_DATA, users.sid, false},
      {"Users: append data (add subdirectory)", ACCESS_ALLOWED_ACE_TYPE, 0, FILE_APPEND_DATA, users.sid, false},
      {"Users: delete child", ACCESS_ALLOWED_ACE_TYPE, 0, FILE_DELETE_CHILD, users.sid, false},
      {"Users: delete", ACCESS_ALLOWED_ACE_TYPE, 0, DELETE, users.sid, false},
      {"Users: write attributes", ACCESS_ALLOWED_ACE_TYPE, 0, FILE_WRITE_ATTRIBUTES, users.sid, false},
      {"Users: write DAC", ACCESS_ALLOWED_ACE_TYPE, 0, WRITE_DAC, users.sid, false},
      {"Users: write owner", ACCESS_ALLOWED_ACE_TYPE, 0, WRITE_OWNER, users.sid, false},
      {"Users: generic write", ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_WRITE, users.sid, false},
      {"Users: generic all", ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, users.sid, false},
      {"Users: maximum allowed", ACCESS_ALLOWED_ACE_TYPE, 0, MAXIMUM_ALLOWED, users.sid, false},
      {"Everyone: modify, as Wine shows mode o+w", ACCESS_ALLOWED_ACE_TYPE, 0, 0x130156, everyone.sid, false},
      {"Everyone: add file, inherited", ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, FILE_ADD_FILE, everyone.sid, false},
      {"Users: add file, callback", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, FILE_ADD_FILE, users.sid, false},
      {"Users: add file, object entry", ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_ADD_FILE, users.sid, false},
      {"an audit entry where none belongs", SYSTEM_AUDIT_ACE_TYPE, 0, FILE_READ_DATA, users.sid, false},
      {"an unknown type", 0x7F, 0, FILE_READ_DATA, users.sid, false},
      {"Users: read and traverse", ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, users.sid,
       true},
      {"Everyone: read, as Wine shows mode o+rx", ACCESS_ALLOWED_ACE_TYPE, 0, 0x1200a9, everyone.sid, true},
      {"Users: read EAs and rights", ACCESS_ALLOWED_ACE_TYPE, 0, FILE_READ_EA | READ_CONTROL | SYNCHRONIZE, users.sid,
       true},
      {"Users: denied everything", ACCESS_DENIED_ACE_TYPE, 0, GENERIC_ALL, users.sid, true},
      {"Users: denied, object entry", ACCESS_DENIED_OBJECT_ACE_TYPE, 0, GENERIC_ALL, users.sid, true},
      {"Users: add file, inherit-only", ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
       FILE_ADD_FILE, users.sid, true},
      {"CREATOR OWNER: all, inherit-only", ACCESS_ALLOWED_ACE_TYPE,
       OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, GENERIC_ALL, creator.sid, true},
      {"SYSTEM: generic all", ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, system.sid, true},
      {"Administrators: everything, callback", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, FILE_ALL_ACCESS, administrators.sid,
       true},
      {"the user: maximum allowed", ACCESS_ALLOWED_ACE_TYPE, 0, MAXIMUM_ALLOWED, owners.first_sid, true},
  };
  for (const auto& c : cases) {
    // The entry among the three of a work directory, after and before them.
    for (const bool first : {false, true}) {
      AclBytes acl;
      if (first) acl.Add(c.type, c.flags, c.mask, c.sid);
      acl.Allow(FILE_ALL_ACCESS, owners.first_sid)
          .Allow(FILE_ALL_ACCESS, owners.system_sid)
          .Allow(FILE_ALL_ACCESS, owners.administrators_sid);
      if (!first) acl.Add(c.type, c.flags, c.mask, c.sid);
      EXPECT_EQ(c.is_private, IsPrivateAcl(acl.Finish(), owners)) << c.case_name << (first ? ", first" : ", last");
    }
  }
  AclBytes empty;
  EXPECT_TRUE(IsPrivateAcl(empty.Finish(), owners)) << "an empty DACL grants nobody anything";
}

// A DACL whose entries do not lie within it is not private, whatever they
// grant; the bytes behind its size are never read.
TEST(IsPrivateAcl, AnEntryOutsideTheDaclMakesItNotPrivate) {
  PrivateAccess owners;
  ASSERT_TRUE(MakePrivateAccess(owners));
  {
    AclBytes acl;
    acl.Allow(FILE_ALL_ACCESS, owners.first_sid);
    EXPECT_FALSE(IsPrivateAcl(acl.Finish(2), owners)) << "more entries counted than there are";
  }
  {
    // Both entries would be harmless if read whole.
    AclBytes acl;
    acl.Allow(FILE_ALL_ACCESS, owners.first_sid).Allow(FILE_ALL_ACCESS, owners.system_sid);
    const size_t whole = acl.bytes().size();
    EXPECT_FALSE(IsPrivateAcl(acl.Finish(2, static_cast<int>(whole - 4)), owners)) << "a size that cuts an entry";
    EXPECT_FALSE(IsPrivateAcl(acl.Finish(2, static_cast<int>(whole - 20)), owners)) << "a size that drops an entry";
  }
  {
    // SYSTEM's SID, with the entry's size cut to leave out its
    // sub-authority: read whole, it would be one of the three.
    AclBytes acl;
    acl.Allow(FILE_ADD_FILE, owners.system_sid);
    acl.bytes()[sizeof(ACL) + 2] = 16;
    EXPECT_FALSE(IsPrivateAcl(acl.Finish(), owners)) << "an entry shorter than its SID";
  }
  {
    AclBytes acl;
    acl.Allow(FILE_ADD_FILE, owners.first_sid);
    acl.bytes()[sizeof(ACL) + 2] = 2;  // an entry size below its header
    EXPECT_FALSE(IsPrivateAcl(acl.Finish(), owners)) << "an entry of two bytes";
  }
  {
    AclBytes acl;
    acl.Allow(FILE_ADD_FILE, owners.system_sid);
    acl.bytes()[sizeof(ACL) + 8 + 1] = 15;  // sub-authorities the entry has no room for
    EXPECT_FALSE(IsPrivateAcl(acl.Finish(), owners)) << "a SID longer than its entry";
  }
}

TEST(IsWorkDirectoryDacl, IsTheProtectedDaclOfExactlyTheEntriesGiven) {
  PrivateAccess owners;
  ASSERT_TRUE(MakePrivateAccess(owners));
  const ACL* given = reinterpret_cast<const ACL*>(owners.acl);
  EXPECT_TRUE(IsWorkDirectoryDacl(EntrySecurity{owners.first_sid, given, true, 0}, owners));
  EXPECT_FALSE(IsWorkDirectoryDacl(EntrySecurity{owners.first_sid, given, false, 0}, owners)) << "not protected";
  EXPECT_FALSE(IsWorkDirectoryDacl(EntrySecurity{owners.first_sid, nullptr, true, 0}, owners)) << "a null DACL";
  // The same three entries, one of them without OBJECT_INHERIT_ACE.
  std::vector<DWORD> copy(owners.acl, owners.acl + sizeof owners.acl / sizeof(DWORD));
  void* first = nullptr;
  ASSERT_TRUE(GetAce(reinterpret_cast<ACL*>(copy.data()), 0, &first));
  static_cast<ACE_HEADER*>(first)->AceFlags = CONTAINER_INHERIT_ACE;
  EXPECT_FALSE(
      IsWorkDirectoryDacl(EntrySecurity{owners.first_sid, reinterpret_cast<const ACL*>(copy.data()), true, 0}, owners))
      << "an entry's flags";
  static_cast<ACE_HEADER*>(first)->AceFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  EXPECT_TRUE(
      IsWorkDirectoryDacl(EntrySecurity{owners.first_sid, reinterpret_cast<const ACL*>(copy.data()), true, 0}, owners));
  // One entry fewer, or one more.
  const std::vector<DWORD> two = FullAccessDacl({owners.first_sid, owners.system_sid});
  EXPECT_FALSE(
      IsWorkDirectoryDacl(EntrySecurity{owners.first_sid, reinterpret_cast<const ACL*>(two.data()), true, 0}, owners));
  const std::vector<DWORD> four =
      FullAccessDacl({owners.first_sid, owners.system_sid, owners.administrators_sid, owners.first_sid});
  EXPECT_FALSE(
      IsWorkDirectoryDacl(EntrySecurity{owners.first_sid, reinterpret_cast<const ACL*>(four.data()), true, 0}, owners));
}

}  // namespace
