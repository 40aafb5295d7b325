// CFHEADER, then the optional reserve sizes and the names of the previous
// and next cabinets, then CFFOLDER entries; the CFFILE entries start at the
// offset that the header gives.
#include "cabinet_header.h"

namespace inspector {
namespace {

// Reads little-endian numbers from borrowed memory, which must outlive it. U16 and U32 check no
// bounds, so call Has for the range first; String checks its own.
class Bytes {
 public:
  Bytes(const unsigned char* data, uint64_t size) : data_(data), size_(size) {}
  // Subtracting only after offset is known to fit keeps huge values from wrapping: with size 44,
  // offset 40 and count 8, 8 exceeds the 4 left.
  bool Has(uint64_t offset, uint64_t count) const { return offset <= size_ && count <= size_ - offset; }
  uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(data_[at] | data_[at + 1] << 8); }
  uint32_t U32(uint64_t at) const { return U16(at) | static_cast<uint32_t>(U16(at + 2)) << 16; }
  // A terminated string of at most 256 bytes starting at *at; moves *at past it.
  bool String(uint64_t* at, std::string* text) const {
    text->clear();
    // Up to 257 bytes are examined, 256 of text and the terminator. On failure *at stays put, but
    // text keeps what was read.
    for (uint64_t i = *at; i < size_ && i - *at <= 256; ++i) {
      if (data_[i] == 0) {
        *at = i + 1;
        return true;
      }
      *text += static_cast<char>(data_[i]);
    }
    return false;
  }
  const unsigned char* data_;
  uint64_t size_;
};

}  // namespace

std::string CompressionText(uint16_t compression) {
  // The low four bits pick the method and the higher ones hold its parameters: 0x1503 is type 3
  // with 0x15 = 21, so "LZX window 2^21".
  switch (compression & 0x000F) {
    case 0: return "none";
    case 1: return "MSZIP";
    case 2:
      return "Quantum level " + std::to_string(compression >> 4 & 0xF) + " memory 2^" +
             std::to_string(compression >> 8 & 0x1F);
    case 3: return "LZX window 2^" + std::to_string(compression >> 8 & 0x1F);
    default: return "unknown compression " + std::to_string(compression & 0x000F);
  }
}

bool ReadCabinet(const unsigned char* data, uint64_t size, CabinetFacts* facts, std::string* error) {
  const Bytes b(data, size);
  // This one check covers every fixed header field read below, the last ending at byte 36.
  if (!b.Has(0, 36) || b.U32(0) != 0x4643534D) {  // "MSCF"
    *error = "not a cabinet (no MSCF signature)";
    return false;
  }
  facts->cabinet_bytes = b.U32(8);
  const uint32_t files_offset = b.U32(16);
  facts->version_minor = data[24];
  facts->version_major = data[25];
  const uint16_t folder_count = b.U16(26);
  const uint16_t file_count = b.U16(28);
  facts->flags = b.U16(30);
  facts->set_id = b.U16(32);
  facts->set_index = b.U16(34);
  uint64_t at = 36;
  if (facts->flags & CABINET_RESERVE) {
    if (!b.Has(at, 4)) {
      *error = "the cabinet header is cut short";
      return false;
    }
    facts->header_reserve = b.U16(at);
    facts->folder_reserve = data[at + 2];
    facts->data_reserve = data[at + 3];
    at += 4 + uint64_t(facts->header_reserve);
  }
  std::string ignored;
  // Each flag that is set brings two strings, previous before next; they are read only to move at
  // to the folder entries.
  for (uint16_t flag : {CABINET_PREVIOUS, CABINET_NEXT}) {
    if (!(facts->flags & flag)) continue;
    if (!b.String(&at, &ignored) || !b.String(&at, &ignored)) {
      *error = "the names of the neighbouring cabinets run past the cabinet's end";
      return false;
    }
  }
  // The stride includes the per-folder reserve, which stays at the caller's value when the header
  // has no reserve block.
  for (uint16_t i = 0; i < folder_count; ++i, at += 8 + uint64_t(facts->folder_reserve)) {
    if (!b.Has(at, 8)) {
      *error = "the folder entries run past the cabinet's end";
      return false;
    }
    facts->folders.push_back(CabinetFolder{b.U16(at + 6), b.U16(at + 4)});
  }
  at = files_offset;
  for (uint16_t i = 0; i < file_count; ++i) {
    CabinetFile f;
    if (!b.Has(at, 16)) {
      *error = "the file entries run past the cabinet's end";
      return false;
    }
    f.size = b.U32(at);
    f.folder = b.U16(at + 8);
    at += 16;
    if (!b.String(&at, &f.name)) {
      *error = "a file name runs past the cabinet's end";
      return false;
    }
    // Entries are appended, so facts should arrive empty, and a later failure leaves those already
    // read.
    facts->files.push_back(f);
  }
  return true;
}

}  // namespace inspector
