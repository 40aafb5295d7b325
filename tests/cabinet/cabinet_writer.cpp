#include "cabinet/cabinet_writer.h"

namespace cabinet_writer {

namespace {

void Put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void Put32(std::string& out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value & 0xFFFF));
  Put16(out, static_cast<uint16_t>(value >> 16));
}

void Set32(std::string& out, size_t at, uint32_t value) {
  std::string bytes;
  Put32(bytes, value);
  out.replace(at, 4, bytes);
}

uint16_t Get16(const std::string& in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) | static_cast<uint8_t>(in[at + 1]) << 8);
}

uint32_t Get32(const std::string& in, size_t at) {
  return Get16(in, at) | static_cast<uint32_t>(Get16(in, at + 2)) << 16;
}

const uint16_t FLAG_PREVIOUS = 0x0001;
const uint16_t FLAG_NEXT = 0x0002;
const uint32_t BLOCK = 32768;

}  // namespace

std::string StoredCabinet(const Layout& layout) {
  std::string data;
  for (const StoredFile& file : layout.files) data += file.content;

  std::string out = "MSCF";
  Put32(out, 0);
  const size_t size_at = out.size();
  Put32(out, 0);  // cbCabinet, set below
  Put32(out, 0);
  const size_t files_at = out.size();
  Put32(out, 0);  // coffFiles, set below
  Put32(out, 0);
  out += '\x03';  // format 1.3
  out += '\x01';
  Put16(out, 1);  // one folder
  Put16(out, static_cast<uint16_t>(layout.files.size()));
  Put16(out, static_cast<uint16_t>((layout.has_previous ? FLAG_PREVIOUS : 0) | (layout.has_next ? FLAG_NEXT : 0)));
  Put16(out, 0x1234);                       // set identifier
  Put16(out, layout.has_previous ? 1 : 0);  // position in the set
  if (layout.has_previous) out += std::string("prev.cab\0disk 1\0", 16);
  if (layout.has_next) out += std::string("next.cab\0disk 3\0", 16);

  const size_t folder_at = out.size();
  Put32(out, 0);  // coffCabStart, set below
  const uint16_t blocks = static_cast<uint16_t>((data.size() + BLOCK - 1) / BLOCK);
  Put16(out, blocks);
  Put16(out, 0);  // no compression

  Set32(out, files_at, static_cast<uint32_t>(out.size()));
  uint32_t offset = 0;
  for (const StoredFile& file : layout.files) {
    Put32(out, static_cast<uint32_t>(file.content.size()));
    Put32(out, offset);
    Put16(out, file.folder);
    Put16(out, file.date);
    Put16(out, file.time);
    Put16(out, file.attribs);
    out += file.name;
    out += '\0';
    offset += static_cast<uint32_t>(file.content.size());
  }

  Set32(out, folder_at, static_cast<uint32_t>(out.size()));
  for (size_t at = 0; at < data.size(); at += BLOCK) {
    std::string block = data.substr(at, BLOCK);
    const bool last = at + BLOCK >= data.size();
    // A set's cabinet ends with a block whose rest lies in the next cabinet:
    // half of it is here, and its uncompressed size reads 0.
    const bool split = last && layout.has_next;
    if (split) block.resize(block.size() / 2);
    Put32(out, 0);  // no checksum
    Put16(out, static_cast<uint16_t>(block.size()));
    Put16(out, split ? 0 : static_cast<uint16_t>(block.size()));
    out += block;
  }
  Set32(out, size_at, static_cast<uint32_t>(out.size()));
  return out;
}

std::vector<FileRecord> ReadFileRecords(const std::string& cabinet) {
  std::vector<FileRecord> records;
  if (cabinet.size() < 36 || cabinet.compare(0, 4, "MSCF") != 0) return records;
  size_t at = Get32(cabinet, 16);
  const uint16_t count = Get16(cabinet, 28);
  for (uint16_t i = 0; i < count && at + 16 <= cabinet.size(); ++i) {
    FileRecord record;
    record.size = Get32(cabinet, at);
    record.folder = Get16(cabinet, at + 8);
    record.date = Get16(cabinet, at + 10);
    record.time = Get16(cabinet, at + 12);
    record.attribs = Get16(cabinet, at + 14);
    const size_t end = cabinet.find('\0', at + 16);
    record.name = cabinet.substr(at + 16, end - at - 16);
    records.push_back(record);
    at = end + 1;
  }
  return records;
}

}  // namespace cabinet_writer
