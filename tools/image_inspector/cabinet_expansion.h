// Expands a cabinet held in memory with libmspack, the decoder that Debian's
// cabextract uses, so that the inspector can check what the bootstrapper's
// cabinet route will hand to the system as setup.exe. Each file is hashed
// as it is decoded and never kept whole; only the last one, the file that
// stays as setup.exe, is written to a temporary file that has no name (it is
// removed as soon as it is made, so nothing stays on disk whatever happens)
// and mapped read-only, so that its headers and manifest can be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inspector {

struct ExpandedFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};

// What an expansion may cost: the files of the cabinet, and the bytes the
// decoder produces (those it skips to reach a file's offset included).
struct ExpansionLimits {
  uint32_t files = 0;
  uint64_t bytes = 0;
};

// The last file's bytes, mapped read-only; empty until an expansion fills it.
class LastFileBytes {
 public:
  LastFileBytes() = default;
  ~LastFileBytes();
  LastFileBytes(const LastFileBytes&) = delete;
  LastFileBytes& operator=(const LastFileBytes&) = delete;
  const unsigned char* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool Map(int descriptor, uint64_t size);  // takes the descriptor

 private:
  int descriptor_ = -1;
  const unsigned char* data_ = nullptr;
  uint64_t size_ = 0;
};

// Every file of the cabinet, in stored order, and the last file's bytes;
// false with a message when the cabinet breaks a limit (checked before
// anything is decoded), the library cannot open the cabinet or decode one of
// its files, or the temporary file cannot be written.
bool ExpandCabinetBytes(const unsigned char* data, uint64_t size, const ExpansionLimits& limits,
                        std::vector<ExpandedFile>* files, LastFileBytes* last, std::string* error);

}  // namespace inspector
