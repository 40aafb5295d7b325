// Reads the header of a cabinet (MS-CAB): its folders with their compression,
// its files, whether it belongs to a set, and its reserved areas.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inspector {

struct CabinetFolder {
  uint16_t compression = 0;  // typeCompress as stored
  uint16_t data_blocks = 0;
};

struct CabinetFile {
  std::string name;
  uint32_t size = 0;
  uint16_t folder = 0;  // 0xFFFD..0xFFFF: continued from or into another cabinet
};

struct CabinetFacts {
  uint8_t version_major = 0;
  uint8_t version_minor = 0;
  uint32_t cabinet_bytes = 0;  // cbCabinet: the size the header claims
  uint16_t flags = 0;
  uint16_t set_id = 0;
  uint16_t set_index = 0;
  uint16_t header_reserve = 0;  // bytes reserved in the header, each folder, each data block
  uint8_t folder_reserve = 0;
  uint8_t data_reserve = 0;
  std::vector<CabinetFolder> folders;
  std::vector<CabinetFile> files;
};

const uint16_t CABINET_PREVIOUS = 0x0001;
const uint16_t CABINET_NEXT = 0x0002;
const uint16_t CABINET_RESERVE = 0x0004;

// "none", "MSZIP", "Quantum level L memory 2^M", "LZX window 2^W", or unknown.
std::string CompressionText(uint16_t compression);

// Parses the header, folder and file entries; false with a message when the
// bytes are no cabinet or the entries run past its end.
bool ReadCabinet(const unsigned char* data, uint64_t size, CabinetFacts* facts, std::string* error);

}  // namespace inspector
