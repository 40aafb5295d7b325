#include "leftovers/removal_walk.h"

namespace {

const DWORD KIND = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

bool IsDirectory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

bool IsPlainDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && IsDirectory(attributes) && !IsReparsePoint(attributes);
}

// The name that builds the entry's path: its short name, which keeps deep
// paths within the buffer, or its own name where it has the 8.3 form already
// (and so no short name).
const WideChar* NameForPath(const DirectoryEntry& entry) {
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

// What the security of the object open on looking allows: NOT_OURS nothing,
// OURS its deletion, OURS_AND_PRIVATE also its listing (a directory that is
// ours and private). The security is read through a handle of its own,
// opened from looking with READ_CONTROL.
enum class Standing { NOT_OURS, OURS, OURS_AND_PRIVATE };

// Whether security is what a run gives its work directory, as the file
// system shows it: its DACL and, for a run above Medium, a label at least
// at the run's level. What a directory made in removal.made_in reads back
// with is asked for only when either is not as given; it stands in for the
// one that differs (a file system that keeps no DACL as given, or no label).
bool IsMadeByARun(Removal& removal, const EntrySecurity& security) {
  const bool dacl_given = IsWorkDirectoryDacl(security, removal.rights);
  // Below the run's level, the same user's unelevated processes could have
  // made it, and written into it.
  const bool label_given = security.label_level >= removal.rights.label_level;
  if (dacl_given && label_given) return true;
  if (removal.made_in == nullptr) return false;
  if (!removal.made_asked) {
    removal.made_asked = true;
    removal.made_known = removal.calls.read_made_security(removal.made_in, removal.made_buffer,
                                                          sizeof removal.made_buffer, removal.made);
  }
  if (!removal.made_known) return false;
  return (dacl_given || IsSameDacl(security, removal.made)) &&
         (label_given || security.label_level == removal.made.label_level);
}

Standing StandingOf(Removal& removal, HANDLE looking, bool made_by_a_run) {
  HANDLE inspecting = removal.calls.reopen_file(looking, INSPECT_ACCESS, LOOK_SHARE, OPEN_FLAGS);
  if (inspecting == INVALID_HANDLE_VALUE) return Standing::NOT_OURS;
  // Room for a descriptor with the largest owner SID and a DACL of a dozen
  // entries; one that does not fit is not ours to decide, and stays.
  DWORD buffer[128];
  EntrySecurity security = {nullptr, nullptr, false, 0};
  Standing standing = Standing::NOT_OURS;
  if (removal.calls.read_security(inspecting, buffer, sizeof buffer, security) && security.owner != nullptr &&
      IsOurOwner(security.owner, removal.rights)) {
    standing = IsPrivateAcl(security.dacl, removal.rights) ? Standing::OURS_AND_PRIVATE : Standing::OURS;
    // Name and place were chosen by whoever may add entries there: only
    // rights that a run gives make it one of ours.
    if (made_by_a_run && !IsMadeByARun(removal, security)) standing = Standing::NOT_OURS;
  }
  removal.calls.close(inspecting);
  return standing;
}

void RemoveContent(Removal& removal, PathBuffer& path, OpenDirectory& directory) {
  const uint32_t directory_length = path.Length();
  DirectoryEntry entry;
  FillBytes(&entry, 0, sizeof entry);
  EntryIdentity here;
  while (removal.budget > 0 && removal.calls.next_entry(path.text, directory, entry)) {
    --removal.budget;
    const WideChar* name = NameForPath(entry);
    if (!IsOwnName(name)) continue;
    // Only the owner of the directory (ours) can make it a junction while it
    // is open, once it is empty; from then on its entries' paths would lead
    // elsewhere.
    if (!removal.calls.identify(directory.handle, here) || !IsPlainDirectory(here.attributes)) break;
    if (path.Append(L"\\") && path.Append(name)) RemoveEntryWith(removal, path, entry, &here);
    path.Truncate(directory_length);
  }
  path.Truncate(directory_length);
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

void RemoveEntryAs(Removal& removal, PathBuffer& path, const DirectoryEntry& listed, const EntryIdentity* parent,
                   bool made_by_a_run) {
  HANDLE looking = removal.calls.open_file(path.text, LOOK_ACCESS, LOOK_SHARE, OPEN_FLAGS);
  // Gone, or refused: it stays as it is.
  if (looking == INVALID_HANDLE_VALUE) return;
  EntryIdentity found;
  if (removal.calls.identify(looking, found) && IsListedEntry(listed, parent, found)) {
    const Standing standing = StandingOf(removal, looking, made_by_a_run);
    if (IsDirectory(listed.attributes) && !IsReparsePoint(listed.attributes)) {
      // A directory that others may change is not entered: it could hold
      // their files, and their locks would make the walk wait.
      if (standing == Standing::OURS_AND_PRIVATE) RemoveDirectoryThrough(removal, path, looking);
    } else if (standing != Standing::NOT_OURS) {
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

}  // namespace

void RemoveEntryWith(Removal& removal, PathBuffer& path, const DirectoryEntry& listed, const EntryIdentity* parent) {
  RemoveEntryAs(removal, path, listed, parent, false);
}

void RemoveLeftoverWith(Removal& removal, PathBuffer& path, const DirectoryEntry& listed, bool made_by_a_run) {
  RemoveEntryAs(removal, path, listed, nullptr, made_by_a_run);
}

bool IsDotEntry(const WideChar* name) {
  if (name == nullptr || name[0] != L'.') return false;
  return name[1] == 0 || (name[1] == L'.' && name[2] == 0);
}
