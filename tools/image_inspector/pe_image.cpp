// The PE layout as the format defines it: the DOS header points at the PE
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
  Reader(const unsigned char* data, uint64_t size) : data_(data), size_(size) {}
  bool Has(uint64_t offset, uint64_t count) const { return offset <= size_ && count <= size_ - offset; }
  uint16_t U16(uint64_t offset) const {
    return Has(offset, 2) ? static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8) : 0;
  }
  uint32_t U32(uint64_t offset) const {
    return Has(offset, 4) ? static_cast<uint32_t>(U16(offset)) | static_cast<uint32_t>(U16(offset + 2)) << 16 : 0;
  }
  unsigned char Byte(uint64_t offset) const { return Has(offset, 1) ? data_[offset] : 0; }
  const unsigned char* At(uint64_t offset) const { return data_ + offset; }

 private:
  const unsigned char* data_;
  uint64_t size_;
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
  uint32_t id;          // when not named
  std::string name;     // when named, and no longer than RESOURCE_NAME_LIMIT
  uint32_t name_units;  // the name's length as stored
  bool subdirectory;
  uint32_t offset;  // from the start of the resource section
};

// What a walk has read so far, against the caps of pe_image.h: a directory
// whose entries all lead to one child would otherwise multiply with each
// level (three levels of 100 entries are a million resources).
struct WalkBudget {
  uint32_t entries = 0;
  std::string* error;
};

bool ReadDirectory(const Reader& r, uint64_t base, uint32_t offset, std::vector<DirectoryEntry>* entries,
                   WalkBudget* budget) {
  const uint64_t at = base + offset;
  if (!r.Has(at, 16)) return false;
  const uint32_t count = uint32_t(r.U16(at + 12)) + r.U16(at + 14);
  if (count > RESOURCE_DIRECTORY_ENTRY_LIMIT) {
    *budget->error = "a resource directory holds " + std::to_string(count) + " entries, over the limit of " +
                     std::to_string(RESOURCE_DIRECTORY_ENTRY_LIMIT) + " in one directory";
    return false;
  }
  budget->entries += count;
  if (budget->entries > RESOURCE_ENTRY_LIMIT) {
    *budget->error = "the resource directories hold more than the " + std::to_string(RESOURCE_ENTRY_LIMIT) +
                     " entries in all that the inspector reads";
    return false;
  }
  if (!r.Has(at + 16, uint64_t(count) * 8)) return false;
  entries->clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t name = r.U32(at + 16 + 8 * i);
    const uint32_t target = r.U32(at + 20 + 8 * i);
    DirectoryEntry e{(name & 0x80000000u) != 0,   name & 0xFFFF,       "", 0,
                     (target & 0x80000000u) != 0, target & 0x7FFFFFFFu};
    if (e.named) {
      e.name_units = r.U16(base + (name & 0x7FFFFFFFu));
      if (e.name_units <= RESOURCE_NAME_LIMIT && !DirectoryString(r, base + (name & 0x7FFFFFFFu), &e.name))
        return false;
    }
    entries->push_back(e);
  }
  return true;
}

bool IsPayloadType(const DirectoryEntry& type) {
  if (!type.named) return false;
  for (const wchar_t* payload_type : PAYLOAD_ROUTE_ORDER) {
    if (type.name_units == FormatText(payload_type).size() && type.name == FormatText(payload_type)) return true;
  }
  return false;
}

const uint32_t RT_VERSION_TYPE = 16;
const uint32_t RT_MANIFEST_TYPE = 24;

// Walks types, names and languages, and keeps every resource of the payload
// types and of the version record's and manifest's types.
bool ReadResources(const Reader& r, const std::vector<Section>& sections, uint32_t resource_rva,
                   std::vector<PayloadResource>* found, ImageFacts* facts, std::string* error) {
  uint64_t base = 0;
  if (!FileOffset(sections, resource_rva, &base)) {
    *error = "the resource directory lies outside the image's sections";
    return false;
  }
  std::vector<DirectoryEntry> types, names, languages;
  WalkBudget budget{0, error};
  error->clear();
  // A cap's own message stands; any other failure is damage.
  if (!ReadDirectory(r, base, 0, &types, &budget)) {
    if (error->empty()) *error = "the resource directory is cut short";
    return false;
  }
  for (const DirectoryEntry& type : types) {
    const bool payload = IsPayloadType(type);
    if (!payload && (type.named || (type.id != RT_VERSION_TYPE && type.id != RT_MANIFEST_TYPE))) continue;
    const std::string type_text = type.named ? type.name : "#" + std::to_string(type.id);
    if (payload) facts->payload_types_present.push_back(type.name);
    if (!type.subdirectory || !ReadDirectory(r, base, type.offset, &names, &budget)) {
      if (error->empty()) *error = "the resource directory of type " + type_text + " is damaged";
      return false;
    }
    for (const DirectoryEntry& name : names) {
      if (name.named && name.name_units > RESOURCE_NAME_LIMIT) {
        *error = "a resource name of type " + type_text + " has " + std::to_string(name.name_units) +
                 " characters, over the limit of " + std::to_string(RESOURCE_NAME_LIMIT);
        return false;
      }
      if (!name.subdirectory || !ReadDirectory(r, base, name.offset, &languages, &budget)) {
        if (error->empty()) *error = "the resource directory of type " + type_text + " is damaged";
        return false;
      }
      for (const DirectoryEntry& language : languages) {
        const uint64_t data_entry = base + language.offset;
        if (language.subdirectory || !r.Has(data_entry, 16)) {
          *error = "a resource data entry of type " + type_text + " is damaged";
          return false;
        }
        PayloadResource p;
        p.type = type_text;
        p.numeric_name = !name.named;
        p.number = name.id;
        p.name = name.name;
        p.language = language.id;
        p.size = r.U32(data_entry + 4);
        p.data_in_file = FileOffset(sections, r.U32(data_entry), &p.file_offset) && r.Has(p.file_offset, p.size);
        found->push_back(p);
      }
    }
  }
  return true;
}

// A version record block: wLength, wValueLength, wType, a terminated UTF-16
// key, padding to four bytes, the value, padding, then child blocks up to
// wLength.
struct VersionBlock {
  uint64_t start = 0;
  uint64_t end = 0;
  uint16_t value_length = 0;
  uint16_t type = 0;  // 1: the value is text
  std::string key;
  uint64_t value = 0;
  uint64_t children = 0;
};

std::string Utf16Text(const Reader& r, uint64_t at, uint64_t end, uint64_t* after) {
  std::string text;
  while (at + 2 <= end && r.Has(at, 2) && r.U16(at) != 0) {
    AppendUtf8(&text, r.U16(at));
    at += 2;
  }
  *after = at + 2;
  return text;
}

uint64_t Align4(uint64_t at) { return (at + 3) & ~uint64_t(3); }

bool ReadVersionBlock(const Reader& r, uint64_t start, uint64_t limit, VersionBlock* block) {
  if (!r.Has(start, 6)) return false;
  const uint16_t length = r.U16(start);
  if (length < 6 || start + length > limit) return false;
  block->start = start;
  block->end = start + length;
  block->value_length = r.U16(start + 2);
  block->type = r.U16(start + 4);
  uint64_t after = 0;
  block->key = Utf16Text(r, start + 6, block->end, &after);
  block->value = Align4(after);
  const uint64_t value_bytes = block->type == 1 ? uint64_t(block->value_length) * 2 : block->value_length;
  block->children = Align4(block->value + value_bytes);
  return true;
}

// The string tables' keys and values, and the fixed block's versions.
void ReadVersionRecord(const Reader& r, const PayloadResource& p, VersionRecord* version) {
  if (!p.data_in_file) return;
  VersionBlock root;
  if (!ReadVersionBlock(r, p.file_offset, p.file_offset + p.size, &root) || root.key != "VS_VERSION_INFO") return;
  version->present = true;
  if (root.value_length >= 52 && r.U32(root.value) == 0xFEEF04BDu) {
    const uint32_t parts[4] = {r.U32(root.value + 8), r.U32(root.value + 12), r.U32(root.value + 16),
                               r.U32(root.value + 20)};
    for (int i = 0; i < 2; ++i) {
      version->file_version[2 * i] = static_cast<uint16_t>(parts[i] >> 16);
      version->file_version[2 * i + 1] = static_cast<uint16_t>(parts[i] & 0xFFFF);
      version->product_version[2 * i] = static_cast<uint16_t>(parts[2 + i] >> 16);
      version->product_version[2 * i + 1] = static_cast<uint16_t>(parts[2 + i] & 0xFFFF);
    }
  }
  VersionBlock info, table, entry;
  for (uint64_t at = root.children; at < root.end && ReadVersionBlock(r, at, root.end, &info); at = Align4(info.end)) {
    if (info.key != "StringFileInfo") continue;
    for (uint64_t t = info.children; t < info.end && ReadVersionBlock(r, t, info.end, &table); t = Align4(table.end)) {
      for (uint64_t s = table.children; s < table.end && ReadVersionBlock(r, s, table.end, &entry);
           s = Align4(entry.end)) {
        uint64_t after = 0;
        version->strings.emplace_back(entry.key, Utf16Text(r, entry.value, entry.end, &after));
      }
    }
  }
}

bool ReadImports(const Reader& r, const std::vector<Section>& sections, uint32_t import_rva, ImageFacts* facts,
                 std::string* error) {
  uint64_t at = 0;
  if (import_rva == 0 || !FileOffset(sections, import_rva, &at)) return true;
  // Descriptors of 20 bytes, ended by an all-zero one.
  for (; r.Has(at, 20) && r.U32(at + 12) != 0; at += 20) {
    if (facts->imports.size() == IMPORT_LIMIT) {
      *error =
          "the import table names more than the " + std::to_string(IMPORT_LIMIT) + " libraries the inspector reads";
      return false;
    }
    uint64_t name = 0;
    if (!FileOffset(sections, r.U32(at + 12), &name)) continue;
    std::string text;
    while (r.Has(name, 1) && r.Byte(name) != 0 && text.size() < 256) text += static_cast<char>(r.Byte(name++));
    facts->imports.push_back(text);
  }
  return true;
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

bool LooksLikeWindowsExecutable(const unsigned char* data, uint64_t size) {
  if (size < 64 || data[0] != 'M' || data[1] != 'Z') return false;
  const uint64_t pe =
      uint64_t(data[0x3C]) | uint64_t(data[0x3D]) << 8 | uint64_t(data[0x3E]) << 16 | uint64_t(data[0x3F]) << 24;
  return pe <= size && size - pe >= 4 && data[pe] == 'P' && data[pe + 1] == 'E' && data[pe + 2] == 0 &&
         data[pe + 3] == 0;
}

bool ReadImage(const std::vector<unsigned char>& file, ImageFacts* facts, std::string* error) {
  return ReadImage(file.data(), file.size(), facts, error);
}

bool ReadImage(const unsigned char* data, uint64_t size, ImageFacts* facts, std::string* error) {
  const Reader r(data, size);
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
  facts->characteristics = r.U16(pe + 22);
  const uint64_t optional = pe + 24;
  const uint16_t magic = r.U16(optional);
  if (magic != 0x10B && magic != 0x20B) {
    *error = "the optional header's magic is neither PE32 (0x10B) nor PE32+ (0x20B)";
    return false;
  }
  facts->pe32 = magic == 0x10B;
  // The data directories start at 96 in PE32 and at 112 in PE32+.
  const uint32_t directories = facts->pe32 ? 96 : 112;
  if (!r.Has(optional, optional_size) || optional_size < directories) {
    *error = "the optional header is cut short";
    return false;
  }
  facts->subsystem = r.U16(optional + 68);
  facts->dll_characteristics = r.U16(optional + 70);
  facts->checksum = r.U32(optional + 64);
  facts->checksum_offset = optional + 64;
  const uint32_t directory_count = r.U32(optional + directories - 4);
  auto directory = [&](uint32_t index, uint32_t part) -> uint32_t {
    if (index >= directory_count || directories + 8 * (index + 1) > optional_size) return 0;
    return r.U32(optional + directories + 8 * index + 4 * part);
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
    SectionFacts section;
    for (uint32_t c = 0; c < 8 && r.Byte(s + c) != 0; ++c) section.name += static_cast<char>(r.Byte(s + c));
    section.characteristics = r.U32(s + 36);
    section.raw_size = r.U32(s + 16);
    facts->sections.push_back(section);
  }
  if (!ReadImports(r, sections, directory(1, 0), facts, error)) return false;
  facts->certificate_offset = directory(4, 0);
  facts->certificate_size = directory(4, 1);
  facts->certificate_directory_offset = optional + directories + 8 * 4;
  ReadCertificates(r, directory(4, 0), directory(4, 1), facts);
  if (directory(2, 0) == 0) return true;  // no resources at all
  std::vector<PayloadResource> resources;
  if (!ReadResources(r, sections, directory(2, 0), &resources, facts, error)) return false;
  for (const PayloadResource& p : resources) {
    if (p.type == "#24" && p.numeric_name && p.number == 1 && !facts->has_manifest && p.data_in_file) {
      facts->has_manifest = true;
      facts->manifest.assign(reinterpret_cast<const char*>(r.At(p.file_offset)), p.size);
    } else if (p.type == "#16" && !facts->version.present) {
      ReadVersionRecord(r, p, &facts->version);
    } else if (p.type[0] != '#') {
      facts->payload.push_back(p);
    }
  }
  // Each payload resource is hashed where it is reported: resources whose
  // bytes overlap would make that work grow with their count and not with
  // the image's size. A linked image's resources never overlap.
  uint64_t claimed = 0;
  for (const PayloadResource& p : facts->payload) claimed += p.data_in_file ? p.size : 0;
  if (claimed > size) {
    *error = "the payload resources claim " + std::to_string(claimed) + " bytes in all, more than the image's " +
             std::to_string(size) + ": their bytes overlap";
    return false;
  }
  return true;
}

}  // namespace inspector
