// Reads a Windows executable image as data: the PE headers (PE32 or PE32+),
// the section table, the imported libraries, the certificate table, the
// resources of the payload types, the manifest and the version record.
// Nothing of the image is executed or loaded by the system.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "payload/payload_format.h"

namespace inspector {

// A text of the payload format (ASCII), as the inspector's strings hold it.
inline std::string FormatText(const wchar_t* text) {
  std::string ascii;
  for (; *text != 0; ++text) ascii += static_cast<char>(*text);
  return ascii;
}

// One resource, one entry per language.
struct PayloadResource {
  std::string type;  // a type of PAYLOAD_ROUTE_ORDER; "#16", "#24" for the numeric types read
  std::string name;  // UTF-8; empty when the name is numeric
  bool numeric_name = false;
  uint32_t number = 0;  // the numeric name, when numeric_name
  uint32_t language = 0;
  uint32_t size = 0;
  uint64_t file_offset = 0;   // where its bytes start in the image file
  bool data_in_file = false;  // false when the bytes lie outside the file
};

struct SectionFacts {
  std::string name;
  uint32_t characteristics = 0;  // IMAGE_SCN_* as stored
  uint32_t raw_size = 0;
};

const uint16_t MACHINE_X86 = 0x014C;
const uint16_t MACHINE_X64 = 0x8664;
const uint16_t FILE_LARGE_ADDRESS_AWARE = 0x0020;
const uint16_t DLL_DYNAMIC_BASE = 0x0040;
const uint16_t DLL_NX_COMPAT = 0x0100;
const uint16_t DLL_NO_SEH = 0x0400;
const uint16_t DLL_TERMINAL_SERVER_AWARE = 0x8000;
const uint32_t SECTION_MEM_WRITE = 0x80000000u;
const uint32_t SECTION_MEM_EXECUTE = 0x20000000u;
const uint32_t SECTION_MEM_READ = 0x40000000u;

struct VersionRecord {
  bool present = false;
  uint16_t file_version[4] = {0, 0, 0, 0};  // the fixed-information block
  uint16_t product_version[4] = {0, 0, 0, 0};
  std::vector<std::pair<std::string, std::string>> strings;  // key, value, in stored order
};

struct ImageFacts {
  bool pe32 = false;  // optional header magic 0x10B; PE32+ (0x20B) otherwise
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint16_t characteristics = 0;      // of the COFF file header
  uint16_t dll_characteristics = 0;  // of the optional header
  uint32_t checksum = 0;             // the optional header's CheckSum field
  uint64_t checksum_offset = 0;      // where that field lies in the file
  std::vector<SectionFacts> sections;
  std::vector<std::string> imports;  // library names, in table order
  // Certificate table: the first entry's revision and type, and the count.
  uint32_t certificate_entries = 0;
  uint16_t certificate_revision = 0;
  uint16_t certificate_type = 0;
  uint32_t certificate_bytes = 0;
  // Where the table lies (a file offset and a size, as data directory 4
  // holds them), and where that directory entry itself lies in the file.
  uint32_t certificate_offset = 0;
  uint32_t certificate_size = 0;
  uint64_t certificate_directory_offset = 0;
  // The payload, in the order of the resource directory (which is the order
  // of the platform's enumeration): types, then names, then languages.
  std::vector<PayloadResource> payload;
  std::vector<std::string> payload_types_present;  // of PAYLOAD_ROUTE_ORDER
  // RT_MANIFEST resource 1, the one the system reads when it starts a
  // program: its text, when present and in the file.
  bool has_manifest = false;
  std::string manifest;
  VersionRecord version;
};

// The caps of the resource walk, which keep what it reads and keeps
// bounded whatever the directory claims: entries in one directory (of
// types, of names or of languages), entries of every directory read in all,
// and the characters of a name that is kept. A real image has a few dozen
// entries and names far below the 128 characters a payload name may have;
// a directory whose entries all lead to one child is refused at a cap.
const uint32_t RESOURCE_DIRECTORY_ENTRY_LIMIT = 256;
const uint32_t RESOURCE_ENTRY_LIMIT = 1024;
const uint32_t RESOURCE_NAME_LIMIT = 256;
// The libraries of the import table that are read: a program imports a few
// dozen; a table of descriptors that all name one library would otherwise
// grow with the image by a name each 20 bytes.
const size_t IMPORT_LIMIT = 256;

// Parses the image; false with a message when it is no readable PE image,
// breaks a cap, or has payload resources that claim more bytes than the
// image holds.
bool ReadImage(const std::vector<unsigned char>& file, ImageFacts* facts, std::string* error);
bool ReadImage(const unsigned char* data, uint64_t size, ImageFacts* facts, std::string* error);

// True when the bytes start like a Windows executable: an MZ header whose
// pointer leads to a PE signature inside the bytes.
bool LooksLikeWindowsExecutable(const unsigned char* data, uint64_t size);

}  // namespace inspector
