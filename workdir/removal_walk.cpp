#include "workdir/removal_walk.h"

#include "workdir/directory_removal.h"

namespace {

bool IsDirectory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

bool IsPlainDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && IsDirectory(attributes) && !IsReparsePoint(attributes);
}

// The short name keeps deep paths within the buffer; it is empty when the
// entry's own name already has the 8.3 form.
const WideChar* EntryName(const DirectoryEntry& entry) {
  return entry.short_name[0] != 0 ? entry.short_name : entry.name;
}

// One name within the directory: never empty, a dot entry, or a path that
// would lead out of it.
bool IsOwnName(const WideChar* name) {
  if (name[0] == 0 || IsDotEntry(name)) return false;
  for (const WideChar* c = name; *c != 0; ++c) {
    if (*c == L'\\' || *c == L'/') return false;
  }
  return true;
}

void RemoveContent(const RemovalCalls& calls, PathBuffer& path, OpenDirectory& directory, uint32_t& budget) {
  const uint32_t a = path.Length();
  DirectoryEntry entry;
  FillBytes(&entry, 0, sizeof entry);
  while (budget > 0 && calls.next_entry(directory, entry)) {
    --budget;
    const WideChar* name = EntryName(entry);
    if (!IsOwnName(name)) continue;
    // The owner of an emptied directory can make it a junction while it is
    // open; from then on its entries' paths would lead elsewhere.
    if (!IsPlainDirectory(calls.directory_attributes(directory))) break;
    path.Truncate(a);
    if (!path.Append(L"\\") || !path.Append(name)) continue;
    RemoveEntryWith(calls, path, entry.attributes, budget);
  }
  path.Truncate(a);
}

}  // namespace

void RemoveEntryWith(const RemovalCalls& calls, PathBuffer& path, DWORD attributes, uint32_t& budget) {
  if (IsDirectory(attributes) && IsReparsePoint(attributes)) {
    // Only the link goes; the directory it leads to is somebody else's.
    calls.remove_directory(path.text);
  } else if (IsDirectory(attributes)) {
    RemoveTreeWith(calls, path, budget);
  } else {
    calls.delete_file(path.text);
  }
}

void RemoveTreeWith(const RemovalCalls& calls, PathBuffer& path, uint32_t& budget) {
  if (path.Length() + 4 >= PathBuffer::CAPACITY) return;
  OpenDirectory directory;
  FillBytes(&directory, 0, sizeof directory);
  if (calls.open_directory(path.text, directory)) {
    // Listed as a directory, it may have become a junction since: what the
    // handle shows decides.
    if (IsPlainDirectory(calls.directory_attributes(directory))) RemoveContent(calls, path, directory, budget);
    // Closed first: the directory itself cannot be removed while it is open
    // without delete sharing. What lies at the path once it is closed can
    // only go if it is an empty directory or a link.
    calls.close_directory(directory);
  }
  // Tried also when it could not be opened: an empty directory goes, one
  // that still holds anything stays, and one that a run holds refuses.
  calls.remove_directory(path.text);
}
