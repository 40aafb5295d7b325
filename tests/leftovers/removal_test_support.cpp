#include "leftovers/removal_test_support.h"

#include "access/private_access.h"
#include "leftovers/leftover_removal.h"

namespace test_support {

void RemoveTreeWith(Removal& removal, PathBuffer& path) {
  DirectoryEntry listed;
  FillBytes(&listed, 0, sizeof listed);
  listed.attributes = FILE_ATTRIBUTE_DIRECTORY;
  RemoveEntryWith(removal, path, listed, nullptr);
}

void RemoveDirectoryTree(PathBuffer& path) {
  PrivateAccess rights;
  if (!MakePrivateAccess(rights)) return;
  Removal removal = {PLATFORM_CALLS, rights, REMOVAL_ENTRY_LIMIT};
  RemoveTreeWith(removal, path);
}

}  // namespace test_support
