// The PE32 layout as the format defines it: the DOS header points at the PE
// signature, the COFF header and the optional header follow, then the
// section table; the data directories name the import table (1), the
// resource directory (2) and the certificate table (4, a file offset).
#include "pe_image.h"

namespace inspector {
namespace {

struct Section {
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t raw_offset;
  uint32_t raw_size;
};

class Reader {
 public:
  explicit Reader(const std::vector<unsigned char>& file) : file_(file) {}
  bool Has(uint64_t offset, uint64_t count) const { return offset <= file_.size() && count <= file_.size() - offset; }
  uint16_t U16(uint64_t offset) const {
    return Has(offset, 2) ? static_cast<uint16_t>(file_[offset] | file_[offset + 1] << 8) : 0;
  }
  uint32_t U32(uint64_t offset) const {
    return Has(offset, 4) ? static_cast<uint32_t>(U16(offset)) | static_cast<uint32_t>(U16(offset + 2)) << 16 : 0;
  }
  unsigned char Byte(uint64_t offset) const { return Has(offset, 1) ? file_[offset] : 0; }

 private:
  const std::vector<unsigned char>& file_;
};

// File offset of a relative virtual address, or false when no section holds it.
bool FileOffset(const std::vector<Section>& sections, uint32_t rva, uint64_t* offset) {
  for (const Section& s : sections) {
    const uint32_t extent = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
    if (rva >= s.virtual_address && rva - s.virtual_address < extent) {
      if (rva - s.virtual_address >= s.raw_size) return false;  // not backed by file bytes
      *offset = uint64_t(s.raw_offset) + (rva - s.virtual_address);
      return true;
    }
  }
  return false;
}

void AppendUtf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | code >> 6);
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | code >> 12);
    *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | code >> 18);
    *out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A resource directory string: a count of UTF-16 units, then the units.
bool DirectoryString(const Reader& r, uint64_t offset, std::string* text) {
  const uint16_t count = r.U16(offset);
  if (!r.Has(offset + 2, uint64_t(count) * 2)) return false;
  text->clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t unit = r.U16(offset + 2 + 2 * i);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
      const uint32_t low = r.U16(offset + 4 + 2 * i);
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(text, unit);
  }
  return true;
}

struct DirectoryEntry {
  bool named;
  uint32_t id;       // when not named
  std::string name;  // when named
  bool subdirectory;
  uint32_t offset;  // from the start of the resource section
};

bool ReadDirectory(const Reader& r, uint64_t base, uint32_t offset, std::vector<DirectoryEntry>* entries) {
  const uint64_t at = base + offset;
  if (!r.Has(at, 16)) return false;
  const uint32_t count = uint32_t(r.U16(at + 12)) + r.U16(at + 14);
  if (!r.Has(at + 16, uint64_t(count) * 8)) return false;
  entries->clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t name = r.U32(at + 16 + 8 * i);
    const uint32_t target = r.U32(at + 20 + 8 * i);
    DirectoryEntry e{(name & 0x80000000u) != 0, name & 0xFFFF, "", (target & 0x80000000u) != 0, target & 0x7FFFFFFFu};
    if (e.named && !DirectoryString(r, base + (name & 0x7FFFFFFFu), &e.name)) return false;
    entries->push_back(e);
  }
  return true;
}

bool ReadPayload(const Reader& r, const std::vector<Section>& sections, uint32_t resource_rva, ImageFacts* facts,
                 std::string* error) {
  uint64_t base = 0;
  if (!FileOffset(sections, resource_rva, &base)) {
    *error = "the resource directory lies outside the image's sections";
    return false;
  }
  std::vector<DirectoryEntry> types, names, languages;
  if (!ReadDirectory(r, base, 0, &types)) {
    *error = "the resource directory is cut short";
    return false;
  }
  for (const DirectoryEntry& type : types) {
    if (!type.named || (type.name != "B7" && type.name != "BL" && type.name != "BN")) continue;
    facts->payload_types_present.push_back(type.name);
    if (!type.subdirectory || !ReadDirectory(r, base, type.offset, &names)) {
      *error = "the resource directory of type " + type.name + " is damaged";
      return false;
    }
    for (const DirectoryEntry& name : names) {
      if (!name.subdirectory || !ReadDirectory(r, base, name.offset, &languages)) {
        *error = "the resource directory of type " + type.name + " is damaged";
        return false;
      }
      for (const DirectoryEntry& language : languages) {
        const uint64_t data_entry = base + language.offset;
        if (language.subdirectory || !r.Has(data_entry, 16)) {
          *error = "a resource data entry of type " + type.name + " is damaged";
          return false;
        }
        PayloadResource p;
        p.type = type.name;
        p.numeric_name = !name.named;
        p.number = name.id;
        p.name = name.name;
        p.language = language.id;
        p.size = r.U32(data_entry + 4);
        p.data_in_file = FileOffset(sections, r.U32(data_entry), &p.file_offset) && r.Has(p.file_offset, p.size);
        facts->payload.push_back(p);
      }
    }
  }
  return true;
}

void ReadImports(const Reader& r, const std::vector<Section>& sections, uint32_t import_rva, ImageFacts* facts) {
  uint64_t at = 0;
  if (import_rva == 0 || !FileOffset(sections, import_rva, &at)) return;
  // Descriptors of 20 bytes, ended by an all-zero one.
  for (; r.Has(at, 20) && r.U32(at + 12) != 0; at += 20) {
    uint64_t name = 0;
    if (!FileOffset(sections, r.U32(at + 12), &name)) continue;
    std::string text;
    while (r.Has(name, 1) && r.Byte(name) != 0 && text.size() < 256) text += static_cast<char>(r.Byte(name++));
    facts->imports.push_back(text);
  }
}

void ReadCertificates(const Reader& r, uint32_t offset, uint32_t size, ImageFacts* facts) {
  // Entries of dwLength, wRevision, wCertificateType and the content, each
  // padded to eight bytes.
  uint64_t at = offset;
  const uint64_t end = uint64_t(offset) + size;
  while (size != 0 && at + 8 <= end && r.Has(at, 8)) {
    const uint32_t length = r.U32(at);
    if (length < 8) break;
    if (facts->certificate_entries == 0) {
      facts->certificate_revision = r.U16(at + 4);
      facts->certificate_type = r.U16(at + 6);
      facts->certificate_bytes = length;
    }
    ++facts->certificate_entries;
    at += (uint64_t(length) + 7) & ~uint64_t(7);
  }
}

}  // namespace

bool ReadImage(const std::vector<unsigned char>& file, ImageFacts* facts, std::string* error) {
  const Reader r(file);
  if (!r.Has(0, 64) || r.U16(0) != 0x5A4D) {
    *error = "not an executable image (no MZ header)";
    return false;
  }
  const uint64_t pe = r.U32(0x3C);
  if (!r.Has(pe, 24) || r.U32(pe) != 0x00004550) {
    *error = "not a PE image (no PE signature)";
    return false;
  }
  facts->machine = r.U16(pe + 4);
  const uint16_t section_count = r.U16(pe + 6);
  const uint16_t optional_size = r.U16(pe + 20);
  const uint64_t optional = pe + 24;
  if (!r.Has(optional, optional_size) || optional_size < 96) {
    *error = "the optional header is cut short";
    return false;
  }
  facts->pe32 = r.U16(optional) == 0x10B;
  if (!facts->pe32) {
    *error = "not a PE32 image (optional header magic is not 0x10B)";
    return false;
  }
  facts->subsystem = r.U16(optional + 68);
  const uint32_t directory_count = r.U32(optional + 92);
  auto directory = [&](uint32_t index, uint32_t part) -> uint32_t {
    if (index >= directory_count || 96 + 8 * (index + 1) > optional_size) return 0;
    return r.U32(optional + 96 + 8 * index + 4 * part);
  };

  std::vector<Section> sections;
  const uint64_t table = optional + optional_size;
  if (!r.Has(table, uint64_t(section_count) * 40)) {
    *error = "the section table is cut short";
    return false;
  }
  for (uint32_t i = 0; i < section_count; ++i) {
    const uint64_t s = table + 40 * i;
    sections.push_back(Section{r.U32(s + 12), r.U32(s + 8), r.U32(s + 20), r.U32(s + 16)});
  }
  ReadImports(r, sections, directory(1, 0), facts);
  ReadCertificates(r, directory(4, 0), directory(4, 1), facts);
  if (directory(2, 0) == 0) return true;  // no resources at all
  return ReadPayload(r, sections, directory(2, 0), facts, error);
}

}  // namespace inspector
