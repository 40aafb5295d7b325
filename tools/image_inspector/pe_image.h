// Reads a bootstrapper image as data: the PE32 headers, the imported
// libraries, the certificate table and the resources of the payload types.
// Nothing of the image is executed or loaded by the system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inspector {

// One resource of a payload type, one entry per language.
struct PayloadResource {
  std::string type;  // "B7", "BL" or "BN"
  std::string name;  // UTF-8; empty when the name is numeric
  bool numeric_name = false;
  uint32_t number = 0;  // the numeric name, when numeric_name
  uint32_t language = 0;
  uint32_t size = 0;
  uint64_t file_offset = 0;   // where its bytes start in the image file
  bool data_in_file = false;  // false when the bytes lie outside the file
};

struct ImageFacts {
  bool pe32 = false;  // optional header magic 0x10B
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  std::vector<std::string> imports;  // library names, in table order
  // Certificate table: the first entry's revision and type, and the count.
  uint32_t certificate_entries = 0;
  uint16_t certificate_revision = 0;
  uint16_t certificate_type = 0;
  uint32_t certificate_bytes = 0;
  // The payload, in the order of the resource directory (which is the order
  // of the platform's enumeration): types, then names, then languages.
  std::vector<PayloadResource> payload;
  std::vector<std::string> payload_types_present;  // of "B7", "BL", "BN"
};

// Parses the image; false with a message when it is no readable PE32 image.
bool ReadImage(const std::vector<unsigned char>& file, ImageFacts* facts, std::string* error);

}  // namespace inspector
