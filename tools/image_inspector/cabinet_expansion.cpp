// libmspack reads and writes through a table of file operations; this one
// serves the cabinet from memory and collects each extracted file in memory,
// so nothing is written to disk. The names "cabinet" and "out" are the only
// files it knows.
#include "cabinet_expansion.h"

#include <mspack.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace inspector {
namespace {

struct MemoryFile {
  const unsigned char* data = nullptr;  // the cabinet, when reading
  uint64_t size = 0;
  uint64_t position = 0;
  std::vector<unsigned char>* out = nullptr;  // the extracted file, when writing
};

struct MemorySystem {
  mspack_system table;  // first, so that the library's pointer is this record's
  const unsigned char* cabinet = nullptr;
  uint64_t cabinet_size = 0;
  std::vector<unsigned char>* out = nullptr;
};

mspack_file* Open(mspack_system* self, const char* name, int mode) {
  MemorySystem* system = reinterpret_cast<MemorySystem*>(self);
  MemoryFile* file = new MemoryFile;
  if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(name, "cabinet") == 0) {
    file->data = system->cabinet;
    file->size = system->cabinet_size;
  } else if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, "out") == 0) {
    file->out = system->out;
    file->out->clear();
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
  file->out->insert(file->out->end(), from, from + bytes);
  return bytes;
}

int Seek(mspack_file* handle, off_t offset, int mode) {
  MemoryFile* file = reinterpret_cast<MemoryFile*>(handle);
  const uint64_t size = file->data != nullptr ? file->size : file->out->size();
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

}  // namespace

bool ExpandCabinetBytes(const unsigned char* data, uint64_t size, std::vector<ExpandedFile>* files,
                        std::string* error) {
  std::vector<unsigned char> out;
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
  for (mscabd_file* file = ok ? cabinet->files : nullptr; file != nullptr; file = file->next) {
    if (decompressor->extract(decompressor, file, const_cast<char*>("out")) != MSPACK_ERR_OK) {
      *error = std::string("libmspack cannot expand \"") + file->filename + "\" (error " +
               std::to_string(decompressor->last_error(decompressor)) + ")";
      ok = false;
      break;
    }
    files->push_back(ExpandedFile{file->filename, out});
  }
  if (cabinet != nullptr) decompressor->close(decompressor, cabinet);
  mspack_destroy_cab_decompressor(decompressor);
  return ok;
}

}  // namespace inspector
