#include "payload/embedded_resource.h"

#include "files/relative_open.h"
#include "files/written_file.h"
#include "payload/payload_format.h"

// Very large single writes can fail through network redirectors (a work
// directory on a share, a redirected temporary directory): no write call
// takes more than this.
static const uint32_t LARGEST_WRITE = 8 * 1024 * 1024;

// Opened for writing as a new file only, relative to the held directory: an
// entry of that name already there (put there before the write, perhaps as a
// hard link to somebody's file, or a link to elsewhere) fails the write and is
// left as it was, never truncated, written through or followed. Others may
// read it meanwhile only where the writer asks for a hold (see
// HoldWrittenFile), which opens it again for reading.
static HANDLE CreateNewFile(HANDLE directory, const WideChar* name, bool to_hold) {
  return OpenFileInDirectory(directory, name, GENERIC_WRITE, to_hold ? FILE_SHARE_READ : 0,
                             EntryDisposition::CREATE_NEW_ONLY);
}

EmbeddedResource EmbeddedResource::Find(const WideChar* name, const WideChar* type, HMODULE module) {
  EmbeddedResource found;
  found.module = module;
  found.resource = FindResourceW(module, name, type);
  return found;
}

bool EmbeddedResource::Found() const { return resource != nullptr; }

uint32_t EmbeddedResource::ByteSize() const { return SizeofResource(module, resource); }

bool EmbeddedResource::WriteToFile(HANDLE directory, const WideChar* name, HANDLE* held, bool renamable) const {
  if (held != nullptr) *held = nullptr;
  HGLOBAL loaded = LoadResource(module, resource);
  if (loaded == nullptr) return false;
  // The image's own mapping of the bytes: they reach the file without a copy.
  const BYTE* next = static_cast<const BYTE*>(LockResource(loaded));
  if (next == nullptr) return false;
  uint32_t left = ByteSize();
  HANDLE file = CreateNewFile(directory, name, held != nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  while (left > 0) {
    const DWORD piece = left < LARGEST_WRITE ? left : LARGEST_WRITE;
    DWORD written = 0;
    // A full disk may take part of the bytes and still report success: a
    // file shorter than the resource is a failed write, not a payload. Either
    // way the partly written file stays; the unpacking fails, and a later
    // run's leftover removal takes what the discard does not know of.
    if (!WriteFile(file, next, piece, &written, nullptr) || written != piece) {
      CloseHandle(file);
      return false;
    }
    next += piece;
    left -= piece;
  }
  if (held == nullptr) return CloseHandle(file) != FALSE;
  bool closed = false;
  // Given renamable, the hold has the right to rename the file, which only
  // openers that share deletion can live with.
  HANDLE hold = HoldWrittenFile(file, renamable ? GENERIC_READ | DELETE : GENERIC_READ, &closed);
  if (hold == INVALID_HANDLE_VALUE) return false;
  if (!closed) {
    CloseHandle(hold);
    return false;
  }
  *held = hold;
  return true;
}

void ReleaseSetupHold(ExtractionContext& context) {
  if (context.setup_hold != nullptr && context.setup_hold != INVALID_HANDLE_VALUE) CloseHandle(context.setup_hold);
  context.setup_hold = nullptr;
}

bool IsPayloadSizeAcceptable(uint32_t size) { return size >= 1 && size <= PAYLOAD_SIZE_LIMIT; }

BOOL CALLBACK OnPayloadResource(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the enumeration hands its context on as an integer
  ExtractionContext* unpacking = reinterpret_cast<ExtractionContext*>(context);
  if (unpacking == nullptr) return FALSE;
  // A payload resource with a numeric identifier has no name to become a
  // file name; it is refused before anything is written.
  if (IS_INTRESOURCE(name)) return FALSE;
  const EmbeddedResource resource = EmbeddedResource::Find(name, type, module);
  if (!resource.Found()) return FALSE;
  if (!IsPayloadSizeAcceptable(resource.ByteSize())) return FALSE;
  PathBuffer path;
  if (!path.Assign(unpacking->work_dir->text) || !path.Append(name)) return FALSE;
  HANDLE held = nullptr;
  if (!resource.WriteToFile(unpacking->work_dir_hold, name, &held, unpacking->setup_renamed)) return FALSE;
  // Classified only after writing: a resource of an unknown name leaves its
  // complete file in the work directory, and nothing is recorded. Only the
  // setup program stays held.
  PathBuffer* target = nullptr;
  if (StartsWithIgnoreCase(name, PAYLOAD_ARCHIVE_PREFIX)) {
    target = unpacking->archive_path;
    CloseHandle(held);
  } else if (StartsWithIgnoreCase(name, PAYLOAD_SETUP_PREFIX)) {
    target = unpacking->setup_path;
    ReleaseSetupHold(*unpacking);
    unpacking->setup_hold = held;
  } else {
    CloseHandle(held);
    return FALSE;
  }
  return target->Assign(path.text) ? TRUE : FALSE;
}
