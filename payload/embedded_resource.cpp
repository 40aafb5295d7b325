#include "payload/embedded_resource.h"

static const uint32_t LARGEST_PAYLOAD_SIZE = 0x40000000;
// Very large single writes can fail through network redirectors (a work
// directory on a share, a redirected temporary directory): no write call
// takes more than this.
static const uint32_t LARGEST_WRITE = 8 * 1024 * 1024;

// Opened for writing without sharing; a file of that name already there is
// replaced. The file is first asked for as a new one: Wine carries out the
// replacing disposition by truncating the file, a new empty one too, and
// ext4 takes a file truncated to nothing and written again for rewritten
// content, which it starts writing to disk as soon as it is closed; the
// payload would then go to disk during the setup program's run, and its
// deletion wait for that. In the fresh work directory the first attempt
// serves; on Windows both dispositions create a file that is not there alike.
static HANDLE CreateNewFile(const WideChar* path) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  return CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

EmbeddedResource EmbeddedResource::Find(const WideChar* name, const WideChar* type, HMODULE module) {
  EmbeddedResource found;
  found.module = module;
  found.resource = FindResourceW(module, name, type);
  return found;
}

bool EmbeddedResource::Found() const { return resource != nullptr; }

uint32_t EmbeddedResource::ByteSize() const { return SizeofResource(module, resource); }

bool EmbeddedResource::WriteToFile(const WideChar* path) const {
  HGLOBAL loaded = LoadResource(module, resource);
  if (loaded == nullptr) return false;
  // The image's own mapping of the bytes: they reach the file without a copy.
  const BYTE* next = static_cast<const BYTE*>(LockResource(loaded));
  if (next == nullptr) return false;
  uint32_t left = ByteSize();
  HANDLE file = CreateNewFile(path);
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
  return CloseHandle(file) != FALSE;
}

bool IsPayloadSizeAcceptable(uint32_t size) { return size >= 1 && size <= LARGEST_PAYLOAD_SIZE; }

BOOL CALLBACK OnPayloadResource(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the enumeration hands its context on as an integer
  ExtractionContext* extraction = reinterpret_cast<ExtractionContext*>(context);
  if (extraction == nullptr) return FALSE;
  // A payload resource with a numeric identifier has no name to become a
  // file name; it is refused before anything is written.
  if (IS_INTRESOURCE(name)) return FALSE;
  const EmbeddedResource resource = EmbeddedResource::Find(name, type, module);
  if (!resource.Found()) return FALSE;
  if (!IsPayloadSizeAcceptable(resource.ByteSize())) return FALSE;
  PathBuffer path;
  if (!path.Assign(extraction->work_dir->text) || !path.Append(name)) return FALSE;
  if (!resource.WriteToFile(path.text)) return FALSE;
  // Classified only after writing: a resource of an unknown name leaves its
  // complete file in the work directory, and nothing is recorded.
  PathBuffer* target = nullptr;
  if (StartsWithIgnoreCase(name, L"kolvex")) {
    target = extraction->archive_path;
  } else if (StartsWithIgnoreCase(name, L"setup")) {
    target = extraction->setup_path;
  } else {
    return FALSE;
  }
  return target->Assign(path.text) ? TRUE : FALSE;
}
