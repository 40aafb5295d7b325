// libmspack reads and writes through a table of file operations; this one
// serves the cabinet from memory and hashes each extracted file as it is
// written (and, for the last, writes it on to the temporary file). The
// names "cabinet" and "out" are the only files it knows.
#include "cabinet_expansion.h"

#include <mspack.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "digest.h"

namespace inspector {
namespace {

// Where an extracted file goes: its hash, its size, and the descriptor of
// the temporary file for the last one (-1 for the others).
struct Output {
  Sha256Stream* hash = nullptr;
  uint64_t size = 0;
  int descriptor = -1;
  bool write_failed = false;
};

struct MemoryFile {
  const unsigned char* data = nullptr;  // the cabinet, when reading
  uint64_t size = 0;
  uint64_t position = 0;
  Output* out = nullptr;  // the extracted file, when writing
};

struct MemorySystem {
  mspack_system table;  // first, so that the library's pointer is this record's
  const unsigned char* cabinet = nullptr;
  uint64_t cabinet_size = 0;
  Output* out = nullptr;
};

mspack_file* Open(mspack_system* self, const char* name, int mode) {
  MemorySystem* system = reinterpret_cast<MemorySystem*>(self);
  MemoryFile* file = new MemoryFile;
  if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(name, "cabinet") == 0) {
    file->data = system->cabinet;
    file->size = system->cabinet_size;
  } else if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, "out") == 0) {
    file->out = system->out;
  } else {
    delete file;
    return nullptr;
  }
  return reinterpret_cast<mspack_file*>(file);
}

void Close(mspack_file* file) { delete reinterpret_cast<MemoryFile*>(file); }

int Read(mspack_file* handle, void* buffer, int bytes) {
  MemoryFile* file = reinterpret_cast<MemoryFile*>(handle);
  if (file->data == nullptr || bytes < 0) return -1;
  const uint64_t left = file->size - file->position;
  const uint64_t count = uint64_t(bytes) < left ? uint64_t(bytes) : left;
  std::memcpy(buffer, file->data + file->position, count);
  file->position += count;
  return static_cast<int>(count);
}

int Write(mspack_file* handle, void* buffer, int bytes) {
  MemoryFile* file = reinterpret_cast<MemoryFile*>(handle);
  if (file->out == nullptr || bytes < 0) return -1;
  const unsigned char* from = static_cast<const unsigned char*>(buffer);
  Output* out = file->out;
  out->hash->Add(from, uint64_t(bytes));
  out->size += uint64_t(bytes);
  for (int written = 0; out->descriptor >= 0 && written < bytes;) {
    const ssize_t result = ::write(out->descriptor, from + written, size_t(bytes - written));
    if (result <= 0) {
      out->write_failed = true;
      return -1;
    }
    written += static_cast<int>(result);
  }
  return bytes;
}

int Seek(mspack_file* handle, off_t offset, int mode) {
  MemoryFile* file = reinterpret_cast<MemoryFile*>(handle);
  const uint64_t size = file->data != nullptr ? file->size : file->out->size;
  int64_t base = 0;
  if (mode == MSPACK_SYS_SEEK_CUR) base = static_cast<int64_t>(file->position);
  if (mode == MSPACK_SYS_SEEK_END) base = static_cast<int64_t>(size);
  const int64_t target = base + offset;
  if (target < 0 || uint64_t(target) > size) return -1;
  file->position = uint64_t(target);
  return 0;
}

off_t Tell(mspack_file* handle) { return static_cast<off_t>(reinterpret_cast<MemoryFile*>(handle)->position); }

void Message(mspack_file*, const char*, ...) {}
void* Alloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void Free(void* pointer) { std::free(pointer); }
void Copy(void* from, void* to, size_t bytes) { std::memmove(to, from, bytes); }

// What libmspack decodes to extract the files in stored order: it goes on
// from where it stopped when the next file lies further on in the same
// folder, and otherwise starts the folder again from its beginning (an empty
// file too, though it then decodes nothing); it decodes up to the file's end.
// Overlapping entries therefore cost a folder each, however small the cabinet.
uint64_t DecodedBytes(const mscabd_file* files) {
  uint64_t total = 0, position = 0;
  const mscabd_folder* folder = nullptr;
  for (const mscabd_file* file = files; file != nullptr; file = file->next) {
    if (file->folder != folder || file->offset < position) position = 0;
    folder = file->folder;
    if (file->length == 0) continue;
    const uint64_t end = uint64_t(file->offset) + file->length;
    total += end - position;
    position = end;
  }
  return total;
}

// An unnamed temporary file in $TMPDIR (else /tmp), or -1.
int TemporaryFile() {
  const char* directory = std::getenv("TMPDIR");
  std::string name = std::string(directory != nullptr && *directory != 0 ? directory : "/tmp") + "/inspector.XXXXXX";
  const int descriptor = ::mkstemp(&name[0]);
  if (descriptor >= 0) ::unlink(name.c_str());
  return descriptor;
}

}  // namespace

LastFileBytes::~LastFileBytes() {
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool LastFileBytes::Map(int descriptor, uint64_t size) {
  descriptor_ = descriptor;
  size_ = size;
  if (size == 0) return true;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  if (mapped == MAP_FAILED) return false;
  data_ = static_cast<const unsigned char*>(mapped);
  return true;
}

bool ExpandCabinetBytes(const unsigned char* data, uint64_t size, const ExpansionLimits& limits,
                        std::vector<ExpandedFile>* files, LastFileBytes* last, std::string* error) {
  Output out;
  MemorySystem system{{Open, Close, Read, Write, Seek, Tell, Message, Alloc, Free, Copy, nullptr}, data, size, &out};
  mscab_decompressor* decompressor = mspack_create_cab_decompressor(&system.table);
  if (decompressor == nullptr) {
    *error = "libmspack cannot make a cabinet decompressor";
    return false;
  }
  bool ok = true;
  mscabd_cabinet* cabinet = decompressor->open(decompressor, const_cast<char*>("cabinet"));
  if (cabinet == nullptr) {
    *error = "libmspack cannot open the cabinet (error " + std::to_string(decompressor->last_error(decompressor)) + ")";
    ok = false;
  }
  uint32_t count = 0;
  for (const mscabd_file* file = ok ? cabinet->files : nullptr; file != nullptr; file = file->next) ++count;
  if (ok && count > limits.files) {
    *error = "the cabinet holds " + std::to_string(count) + " files, over the limit of " + std::to_string(limits.files);
    ok = false;
  }
  const uint64_t decoded = ok ? DecodedBytes(cabinet->files) : 0;
  if (ok && decoded > limits.bytes) {
    *error = "expanding the cabinet decodes " + std::to_string(decoded) + " bytes, over the limit of " +
             std::to_string(limits.bytes);
    ok = false;
  }
  for (mscabd_file* file = ok ? cabinet->files : nullptr; file != nullptr; file = file->next) {
    Sha256Stream hash;
    out = Output{&hash, 0, file->next == nullptr ? TemporaryFile() : -1, false};
    if (file->next == nullptr && out.descriptor < 0) {
      *error = "cannot make a temporary file for the cabinet's last file";
      ok = false;
      break;
    }
    if (decompressor->extract(decompressor, file, const_cast<char*>("out")) != MSPACK_ERR_OK) {
      *error = std::string("libmspack cannot expand \"") + file->filename + "\" (error " +
               std::to_string(decompressor->last_error(decompressor)) + ")";
      if (out.write_failed) *error = std::string("cannot write \"") + file->filename + "\" to a temporary file";
      if (out.descriptor >= 0) ::close(out.descriptor);
      ok = false;
      break;
    }
    files->push_back(ExpandedFile{file->filename, out.size, hash.Hex()});
    if (out.descriptor >= 0 && !last->Map(out.descriptor, out.size)) {
      *error = std::string("cannot map \"") + file->filename + "\" from its temporary file";
      ok = false;
    }
  }
  if (cabinet != nullptr) decompressor->close(decompressor, cabinet);
  mspack_destroy_cab_decompressor(decompressor);
  return ok;
}

}  // namespace inspector
