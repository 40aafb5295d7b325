#include "payload/embedded_resource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_support.h"

using test_support::BuiltProgram;
using test_support::FileExists;
using test_support::ListDirectory;
using test_support::ReadFileBytes;
using test_support::ScratchDirectory;
using test_support::WriteFileBytes;

namespace {

const wchar_t UNTOUCHED[] = L"untouched";

std::string Fixture(const std::wstring& name) {
  std::string bytes;
  EXPECT_TRUE(ReadFileBytes(BuiltProgram(L"payload_fixtures\\" + name), &bytes)) << test_support::Narrow(name);
  return bytes;
}

std::string Contents(const std::wstring& path) {
  std::string bytes;
  EXPECT_TRUE(ReadFileBytes(path, &bytes)) << test_support::Narrow(path);
  return bytes;
}

// The test image, loaded as data, and a work directory with the three buffers
// of an unpacking, the two path buffers holding a marker that shows whether
// anything was recorded.
class PayloadResources : public ::testing::Test {
 protected:
  void SetUp() override {
    image = LoadLibraryExW(BuiltProgram(L"payload_test_image.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, image);
    UseWorkDir(scratch.path() + L"\\");
  }
  void TearDown() override {
    ReleaseSetupHold(context);
    if (image != nullptr) FreeLibrary(image);
  }
  void UseWorkDir(const std::wstring& path) {
    held.reset(new test_support::HeldDirectory(path));
    ASSERT_TRUE(held->ok());
    context.work_dir_hold = held->get();
    ASSERT_TRUE(work_dir.Assign(path.c_str()));
    ASSERT_TRUE(archive_path.Assign(UNTOUCHED));
    ASSERT_TRUE(setup_path.Assign(UNTOUCHED));
  }
  BOOL Enumerate(const wchar_t* type) {
    return EnumResourceNamesW(image, type, OnPayloadResource, reinterpret_cast<LONG_PTR>(&context));
  }
  BOOL Offer(const wchar_t* type, const wchar_t* name) {
    return OnPayloadResource(image, type, const_cast<wchar_t*>(name), reinterpret_cast<LONG_PTR>(&context));
  }
  std::wstring InWorkDir(const std::wstring& name) const { return scratch.Child(name); }

  ScratchDirectory scratch;
  HMODULE image = nullptr;
  PathBuffer work_dir;
  PathBuffer archive_path;
  PathBuffer setup_path;
  std::unique_ptr<test_support::HeldDirectory> held;
  ExtractionContext context{&work_dir, nullptr, &archive_path, &setup_path, nullptr, false};
};

TEST_F(PayloadResources, ArchiveAndPatchOfB7AreWrittenAndRecordedByPrefix) {
  EXPECT_TRUE(Enumerate(L"B7"));
  EXPECT_EQ(InWorkDir(L"KOLVEX.PACKED.7Z"), archive_path.text);
  EXPECT_EQ(InWorkDir(L"SETUP.PATCH"), setup_path.text);
  EXPECT_EQ(Fixture(L"archive.bin"), Contents(archive_path.text));
  EXPECT_EQ(Fixture(L"patch.bin"), Contents(setup_path.text));
  EXPECT_EQ((std::vector<std::wstring>{L"KOLVEX.PACKED.7Z", L"SETUP.PATCH"}), ListDirectory(scratch.path()));
}

TEST_F(PayloadResources, EveryResourceOfOnePrefixIsWrittenAndTheLastRecordedWins) {
  EXPECT_TRUE(Enumerate(L"BL"));
  EXPECT_EQ(InWorkDir(L"KOLVEX.SECOND"), archive_path.text);
  EXPECT_EQ(InWorkDir(L"SETUP.EX_"), setup_path.text);
  EXPECT_EQ(Fixture(L"first.bin"), Contents(InWorkDir(L"KOLVEX.FIRST")));
  EXPECT_EQ(Fixture(L"second.bin"), Contents(InWorkDir(L"KOLVEX.SECOND")));
  EXPECT_EQ(Fixture(L"cabinet.bin"), Contents(InWorkDir(L"SETUP.EX_")));
}

TEST_F(PayloadResources, NamesThatAreThePrefixAloneAreClassifiedLikeLongerOnes) {
  EXPECT_TRUE(Enumerate(L"BN"));
  EXPECT_EQ(InWorkDir(L"KOLVEX"), archive_path.text);
  EXPECT_EQ(InWorkDir(L"SETUP"), setup_path.text);
  EXPECT_EQ(Fixture(L"kolvex.bin"), Contents(archive_path.text));
  EXPECT_EQ(Fixture(L"setup.bin"), Contents(setup_path.text));
}

// The resource compiler stores names in upper case, but the lookup by name
// ignores case, so the name as the caller spells it reaches the file name and
// the classification.
TEST_F(PayloadResources, PrefixesAreMatchedWithoutRegardToLetterCase) {
  EXPECT_TRUE(Offer(L"B7", L"Kolvex.Packed.7z"));
  EXPECT_EQ(InWorkDir(L"Kolvex.Packed.7z"), archive_path.text);
  EXPECT_TRUE(Offer(L"B7", L"sEtUp.PaTcH"));
  EXPECT_EQ(InWorkDir(L"sEtUp.PaTcH"), setup_path.text);
  EXPECT_EQ(Fixture(L"patch.bin"), Contents(setup_path.text));
}

TEST_F(PayloadResources, NameOfNeitherPrefixLeavesItsFileAndRecordsNothing) {
  EXPECT_FALSE(Enumerate(L"ODD"));
  EXPECT_EQ(Fixture(L"readme.bin"), Contents(InWorkDir(L"README")));
  EXPECT_STREQ(UNTOUCHED, archive_path.text);
  EXPECT_STREQ(UNTOUCHED, setup_path.text);
}

TEST_F(PayloadResources, RefusalsBeforeWritingLeaveNoFileAndNoRecord) {
  struct Case {
    const wchar_t* type;
    const wchar_t* name;
  };
  // An empty resource, and a name that the type does not hold.
  for (const Case& c : {Case{L"VOID", L"SETUP.EMPTY"}, Case{L"B7", L"KOLVEX.MISSING"}, Case{L"NONE", L"SETUP"}}) {
    EXPECT_FALSE(Offer(c.type, c.name)) << test_support::Narrow(c.name);
  }
  EXPECT_FALSE(Enumerate(L"VOID"));
  EXPECT_TRUE(ListDirectory(scratch.path()).empty());
  EXPECT_STREQ(UNTOUCHED, archive_path.text);
  EXPECT_STREQ(UNTOUCHED, setup_path.text);
}

TEST_F(PayloadResources, NullContextStopsAtOnce) {
  EXPECT_FALSE(OnPayloadResource(image, L"B7", const_cast<wchar_t*>(L"KOLVEX.PACKED.7Z"), 0));
  EXPECT_FALSE(EnumResourceNamesW(image, L"B7", OnPayloadResource, 0));
}

// Padding with ".\" keeps the directory while the path grows to the length
// under test; 259 characters still fit a path buffer, 260 do not.
TEST_F(PayloadResources, PathOfMoreThan259CharactersIsRefusedBeforeAnyFileIsMade) {
  for (size_t total : {259u, 260u}) {
    std::wstring dir = scratch.path() + L"\\";
    const size_t rest = total - dir.size();
    // "SETUP" or "KOLVEX", whichever leaves an even number of padding characters.
    const std::wstring name = (rest - 5) % 2 == 0 ? L"SETUP" : L"KOLVEX";
    while (dir.size() + name.size() < total) dir += L".\\";
    ASSERT_EQ(total, dir.size() + name.size());
    UseWorkDir(dir);
    const BOOL accepted = Offer(L"BN", name.c_str());
    if (total == 259) {
      EXPECT_TRUE(accepted);
      EXPECT_TRUE(FileExists(InWorkDir(name)));
      EXPECT_EQ(dir + name, (name == L"SETUP" ? setup_path : archive_path).text);
      ReleaseSetupHold(context);
      DeleteFileW(InWorkDir(name).c_str());
    } else {
      EXPECT_FALSE(accepted);
      EXPECT_TRUE(ListDirectory(scratch.path()).empty());
      EXPECT_STREQ(UNTOUCHED, archive_path.text);
      EXPECT_STREQ(UNTOUCHED, setup_path.text);
    }
  }
}

// A file of the same name already in the work directory (perhaps a hard link
// to somebody else's file) is never truncated or written through: the
// resource is refused and the file, and the file it is linked to, keep every
// byte.
TEST_F(PayloadResources, FileOfTheSameNameIsRefusedAndKeptAsItWas) {
  const std::string before(100000, 'x');
  for (const wchar_t* name : {L"SETUP.PATCH", L"KOLVEX.PACKED.7Z"}) {
    const std::wstring elsewhere = scratch.Child(std::wstring(L"elsewhere-") + name);
    ASSERT_TRUE(WriteFileBytes(elsewhere, before));
    ASSERT_TRUE(CreateHardLinkW(InWorkDir(name).c_str(), elsewhere.c_str(), nullptr));
    EXPECT_FALSE(Offer(L"B7", name));
    EXPECT_EQ(before, Contents(InWorkDir(name)));
    EXPECT_EQ(before, Contents(elsewhere));
  }
  EXPECT_STREQ(UNTOUCHED, archive_path.text);
  EXPECT_STREQ(UNTOUCHED, setup_path.text);
}

TEST_F(PayloadResources, FileHeldOpenWithoutSharingCannotBeCreated) {
  ASSERT_TRUE(WriteFileBytes(InWorkDir(L"SETUP.PATCH"), "held"));
  HANDLE held = CreateFileW(InWorkDir(L"SETUP.PATCH").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  EXPECT_FALSE(Offer(L"B7", L"SETUP.PATCH"));
  CloseHandle(held);
  EXPECT_EQ("held", Contents(InWorkDir(L"SETUP.PATCH")));
  EXPECT_STREQ(UNTOUCHED, setup_path.text);
}

// A numeric identifier gives no file name; the resource is refused unwritten.
// The image is a copy that gets such a resource at run time, since the test
// images' scripts name every resource.
TEST_F(PayloadResources, ResourceWithNumericIdentifierIsRefused) {
  const std::wstring copy = scratch.Child(L"numbered.exe");
  ASSERT_TRUE(CopyFileW(BuiltProgram(L"payload_test_image.exe").c_str(), copy.c_str(), FALSE));
  HANDLE update = BeginUpdateResourceW(copy.c_str(), FALSE);
  ASSERT_NE(nullptr, update);
  char bytes[] = "numbered payload";
  ASSERT_TRUE(UpdateResourceW(update, L"NUMBERED", MAKEINTRESOURCEW(7), 1033, bytes, sizeof bytes));
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
  HMODULE numbered = LoadLibraryExW(copy.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, numbered);
  ASSERT_NE(nullptr, FindResourceW(numbered, MAKEINTRESOURCEW(7), L"NUMBERED"));

  ScratchDirectory work;
  ASSERT_TRUE(work_dir.Assign((work.path() + L"\\").c_str()));
  // Called directly: the platform's enumeration would swallow a fault in the
  // callback and report it as a stop.
  EXPECT_FALSE(OnPayloadResource(numbered, L"NUMBERED", MAKEINTRESOURCEW(7), reinterpret_cast<LONG_PTR>(&context)));
  EXPECT_FALSE(EnumResourceNamesW(numbered, L"NUMBERED", OnPayloadResource, reinterpret_cast<LONG_PTR>(&context)));
  FreeLibrary(numbered);
  EXPECT_TRUE(ListDirectory(work.path()).empty());
  EXPECT_STREQ(UNTOUCHED, archive_path.text);
  EXPECT_STREQ(UNTOUCHED, setup_path.text);
}

TEST_F(PayloadResources, EmbeddedResourceLocatesSizesAndWrites) {
  const EmbeddedResource archive = EmbeddedResource::Find(L"KOLVEX.PACKED.7Z", L"B7", image);
  ASSERT_TRUE(archive.Found());
  EXPECT_EQ(image, archive.module);
  EXPECT_EQ(Fixture(L"archive.bin").size(), archive.ByteSize());
  EXPECT_TRUE(archive.WriteToFile(held->get(), L"anywhere.bin"));
  EXPECT_EQ(Fixture(L"archive.bin"), Contents(InWorkDir(L"anywhere.bin")));
  EXPECT_FALSE(archive.WriteToFile(held->get(), L"no such directory\\file.bin")) << "one name, never a path";
  EXPECT_FALSE(FileExists(InWorkDir(L"no such directory")));

  EXPECT_FALSE(EmbeddedResource::Find(L"KOLVEX.PACKED.7Z", L"BL", image).Found());
}

// The hold of a written file may rename it only where the writer asks for
// that (the plain route's setup program, renamed through its hold): Windows
// refuses a rename through a handle without DELETE, Wine does not, so the
// access is read as the system granted it.
TEST_F(PayloadResources, OnlyARenamableHoldHasTheRightToRename) {
  const EmbeddedResource archive = EmbeddedResource::Find(L"KOLVEX.PACKED.7Z", L"B7", image);
  ASSERT_TRUE(archive.Found());
  for (const bool renamable : {false, true}) {
    HANDLE hold = nullptr;
    ASSERT_TRUE(archive.WriteToFile(held->get(), renamable ? L"renamable.bin" : L"kept.bin", &hold, renamable));
    ASSERT_NE(nullptr, hold);
    EXPECT_EQ(renamable, (test_support::GrantedAccessOf(hold) & DELETE) != 0) << renamable;
    CloseHandle(hold);
  }
}

// Written in pieces of at most 8 MiB: two whole pieces and part of a third
// arrive in order, each once, and nothing beyond them.
TEST(LargePayload, ResourceOfSeveralWritePiecesArrivesWhole) {
  std::string expected;
  ASSERT_TRUE(ReadFileBytes(BuiltProgram(L"payload_fixtures\\large.bin"), &expected));
  ASSERT_GT(expected.size(), 2u * 8 * 1024 * 1024);
  ASSERT_NE(0u, expected.size() % (8 * 1024 * 1024));
  const HMODULE image =
      LoadLibraryExW(BuiltProgram(L"payload_large_image.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, image);
  const EmbeddedResource large = EmbeddedResource::Find(L"KOLVEX.LARGE", L"B7", image);
  ASSERT_TRUE(large.Found());
  ScratchDirectory scratch;
  const std::wstring path = scratch.Child(L"KOLVEX.LARGE");
  test_support::HeldDirectory held(scratch.path());
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(large.WriteToFile(held.get(), L"KOLVEX.LARGE"));
  FreeLibrary(image);
  const std::string written = Contents(path);
  EXPECT_EQ(expected.size(), written.size());
  EXPECT_TRUE(expected == written) << "the bytes differ";
}

TEST(PayloadSize, AcceptsOneByteUpToTwoToTheThirtiethBytes) {
  EXPECT_FALSE(IsPayloadSizeAcceptable(0));
  EXPECT_TRUE(IsPayloadSizeAcceptable(1));
  EXPECT_TRUE(IsPayloadSizeAcceptable(0x40000000u));
  EXPECT_FALSE(IsPayloadSizeAcceptable(0x40000001u));
  EXPECT_FALSE(IsPayloadSizeAcceptable(0xFFFFFFFFu));
}

}  // namespace
