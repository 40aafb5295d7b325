// Writes MS-CAB cabinets byte by byte, for the cases that the packing tool
// cannot make: files continued across cabinets, any stored attributes and
// dates. One folder, no compression, data checksums left 0 (not checked).
// Also reads back the file records of any cabinet.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace cabinet_writer {

const uint16_t CONTINUED_FROM_PREVIOUS = 0xFFFD;
const uint16_t CONTINUED_TO_NEXT = 0xFFFE;

struct StoredFile {
  std::string name;
  std::string content;
  uint16_t date = 0x3E43;  // 2011-02-03
  uint16_t time = 0x5A6D;  // 11:19:26
  uint16_t attribs = 0x20;
  uint16_t folder = 0;
};

struct Layout {
  std::vector<StoredFile> files;
  bool has_previous = false;  // header names a previous cabinet
  bool has_next = false;      // header names a following cabinet
};

std::string StoredCabinet(const Layout& layout);

struct FileRecord {
  uint32_t size;
  uint16_t folder;
  uint16_t date;
  uint16_t time;
  uint16_t attribs;
  std::string name;
};

// The file records of a cabinet without reserved areas.
std::vector<FileRecord> ReadFileRecords(const std::string& cabinet);

}  // namespace cabinet_writer
