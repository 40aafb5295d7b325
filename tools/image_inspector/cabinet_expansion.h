// Expands a cabinet held in memory with libmspack, the decoder that Debian's
// cabextract uses, so that the inspector can check what the bootstrapper's
// cabinet route will hand to the system as setup.exe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inspector {

struct ExpandedFile {
  std::string name;
  std::vector<unsigned char> bytes;
};

// Every file of the cabinet, in stored order; false with a message when the
// library cannot open the cabinet or decode one of its files.
bool ExpandCabinetBytes(const unsigned char* data, uint64_t size, std::vector<ExpandedFile>* files, std::string* error);

}  // namespace inspector
