#include "workdir/removal_walk.h"

#include "workdir/directory_removal.h"

namespace {

const DWORD KIND = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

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

// What the looking handle shows is what the listing showed, on the volume
// of the directory it was listed in.
bool IsListedEntry(const DirectoryEntry& listed, const EntryIdentity* parent, const EntryIdentity& found) {
  if (found.attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((found.attributes & KIND) != (listed.attributes & KIND)) return false;
  if (listed.has_id && found.file_id != listed.file_id) return false;
  return parent == nullptr || found.volume == parent->volume;
}

bool IsOwnedByUs(const Removal& removal, HANDLE handle) {
  DWORD buffer[128];
  const void* owner = removal.calls.read_owner(handle, buffer, sizeof buffer);
  return owner != nullptr && IsOurOwner(owner, removal.owners);
}

void RemoveContent(Removal& removal, PathBuffer& path, OpenDirectory& directory) {
  const uint32_t a = path.Length();
  DirectoryEntry entry;
  FillBytes(&entry, 0, sizeof entry);
  EntryIdentity here;
  while (removal.budget > 0 && removal.calls.next_entry(path.text, directory, entry)) {
    --removal.budget;
    const WideChar* name = EntryName(entry);
    if (!IsOwnName(name)) continue;
    // Only the owner of the directory (ours) can make it a junction while it
    // is open, once it is empty; from then on its entries' paths would lead
    // elsewhere.
    if (!removal.calls.identify(directory.handle, here) || !IsPlainDirectory(here.attributes)) break;
    if (path.Append(L"\\") && path.Append(name)) RemoveEntryWith(removal, path, entry, &here);
    path.Truncate(a);
  }
  path.Truncate(a);
}

// Lists the directory through a handle of its own, removes its content and
// marks it for deletion through the same handle: it goes once the looking
// handle is closed too, if it is empty by then.
void RemoveDirectoryThrough(Removal& removal, PathBuffer& path, HANDLE looking) {
  if (path.Length() + 4 >= PathBuffer::CAPACITY) return;
  OpenDirectory directory;
  FillBytes(&directory, 0, sizeof directory);
  directory.search = INVALID_HANDLE_VALUE;
  // Without delete sharing: a run that holds the directory as its work
  // directory makes this fail, and the directory stays whole.
  directory.handle = removal.calls.reopen_file(looking, WORK_ACCESS, WORK_SHARE, OPEN_FLAGS);
  if (directory.handle == INVALID_HANDLE_VALUE) return;
  RemoveContent(removal, path, directory);
  removal.calls.mark_for_deletion(directory.handle);
  removal.calls.end_listing(directory);
  removal.calls.close(directory.handle);
}

}  // namespace

bool IsOurOwner(const void* owner, const PrivateAccess& owners) {
  PSID sid = const_cast<void*>(owner);
  return EqualSid(sid, const_cast<DWORD*>(owners.user_sid)) || EqualSid(sid, const_cast<DWORD*>(owners.system_sid)) ||
         EqualSid(sid, const_cast<DWORD*>(owners.administrators_sid));
}

void RemoveEntryWith(Removal& removal, PathBuffer& path, const DirectoryEntry& listed, const EntryIdentity* parent) {
  HANDLE looking = removal.calls.open_file(path.text, LOOK_ACCESS, LOOK_SHARE, OPEN_FLAGS);
  // Gone, or refused: it stays as it is.
  if (looking == INVALID_HANDLE_VALUE) return;
  EntryIdentity found;
  if (removal.calls.identify(looking, found) && IsListedEntry(listed, parent, found) && IsOwnedByUs(removal, looking)) {
    if (IsDirectory(listed.attributes) && !IsReparsePoint(listed.attributes)) {
      RemoveDirectoryThrough(removal, path, looking);
    } else {
      // A file, or a link that goes as a link: what it leads to is somebody
      // else's.
      HANDLE doomed = removal.calls.reopen_file(looking, DELETE_ACCESS, LOOK_SHARE, OPEN_FLAGS);
      if (doomed != INVALID_HANDLE_VALUE) {
        removal.calls.mark_for_deletion(doomed);
        removal.calls.close(doomed);
      }
    }
  }
  removal.calls.close(looking);
}

void RemoveTreeWith(Removal& removal, PathBuffer& path) {
  DirectoryEntry listed;
  FillBytes(&listed, 0, sizeof listed);
  listed.attributes = FILE_ATTRIBUTE_DIRECTORY;
  RemoveEntryWith(removal, path, listed, nullptr);
}
