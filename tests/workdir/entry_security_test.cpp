// The read of an object's owner and DACL through its handle, on kernel
// objects of the test process: Wine keeps their security descriptors whole
// (of a directory it keeps only mode bits), so what is read is what was given.
#include "workdir/entry_security.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "workdir/private_access.h"

namespace {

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
  ASSERT_TRUE(SetSecurityDescriptorOwner(&rights.descriptor, rights.user_sid, FALSE));
  for (const bool protect : {true, false}) {
    SCOPED_TRACE(protect ? "protected" : "not protected");
    ASSERT_TRUE(SetSecurityDescriptorControl(&rights.descriptor, SE_DACL_PROTECTED, protect ? SE_DACL_PROTECTED : 0));
    ReadBack back;
    ReadEventSecurity(&rights.descriptor, back);
    ASSERT_TRUE(back.read);
    EXPECT_EQ(protect, back.security.dacl_protected);
    ASSERT_NE(nullptr, back.security.owner);
    EXPECT_TRUE(EqualSid(const_cast<void*>(back.security.owner), rights.user_sid));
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

}  // namespace
