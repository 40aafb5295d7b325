// Fuzzing the image inspector's readers, which read images that come back
// from outside: the PE headers, sections, imports and resources, the
// version record and the manifest, the cabinet header of each payload
// resource, and the certificate table with its signatures (PKCS #7,
// SpcIndirectData, nested signatures, RFC 3161 timestamps). The first byte
// picks what the rest is:
//   0: a whole image, read as the inspector reads one (cabinet expansion
//      aside, which is libmspack's);
//   1: a cabinet, read by the cabinet header reader;
//   2: the content of a certificate table entry, placed in a minimal PE32
//      image whose data directory 4 names it.
// Every buffer is a heap block of exactly its size, so the sanitizer reports
// any read past its end. Besides memory faults, the readers' own claims are
// checked: a resource said to lie in the file lies in it, a signature said
// to match the image's digest has that digest.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/image_inspector/authenticode.h"
#include "tools/image_inspector/cabinet_header.h"
#include "tools/image_inspector/pe_image.h"
#include "tools/image_inspector/setup_program.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

void Put32(std::vector<unsigned char>* file, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*file)[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

void ReadWholeImage(const std::vector<unsigned char>& file) {
  inspector::ImageFacts facts;
  std::string error;
  if (!inspector::ReadImage(file, &facts, &error)) {
    Check(!error.empty());
    return;
  }
  for (const inspector::PayloadResource& p : facts.payload) {
    if (!p.data_in_file) continue;
    Check(p.file_offset <= file.size() && p.size <= file.size() - p.file_offset);
    inspector::CabinetFacts cabinet;
    inspector::ReadCabinet(file.data() + p.file_offset, p.size, &cabinet, &error);
  }
  std::string level;
  if (facts.has_manifest) inspector::FindExecutionLevel(facts.manifest, &level);
  const inspector::CertificateTableFacts table = inspector::ReadCertificateTable(file, facts, inspector::TrustFiles());
  for (const inspector::SignatureFacts& s : table.signatures) {
    if (s.digest_matches) Check(s.image_digest == inspector::AuthenticodeDigest(file, facts, s.digest_algorithm));
    Check(!s.checked);
  }
}

// A PE32 image of headers only: 64 bytes of DOS header, the PE signature,
// the file header and an optional header with 16 data directories, then
// the certificate table at the next 8-byte boundary.
std::vector<unsigned char> ImageAround(const uint8_t* entry, size_t size) {
  const size_t pe = 64, optional = pe + 24, header_end = optional + 224;
  const size_t table = (header_end + 7) & ~size_t(7);
  const size_t table_size = (8 + size + 7) & ~size_t(7);
  std::vector<unsigned char> image(table + table_size, 0);
  image[0] = 'M';
  image[1] = 'Z';
  Put32(&image, 0x3C, static_cast<uint32_t>(pe));
  image[pe] = 'P';
  image[pe + 1] = 'E';
  image[pe + 4] = 0x4C;  // machine 0x014C
  image[pe + 5] = 0x01;
  image[pe + 20] = 224;  // the optional header's size
  image[optional] = 0x0B;
  image[optional + 1] = 0x01;
  Put32(&image, optional + 92, 16);
  Put32(&image, optional + 128, static_cast<uint32_t>(table));
  Put32(&image, optional + 132, static_cast<uint32_t>(table_size));
  Put32(&image, table, static_cast<uint32_t>(8 + size));
  image[table + 4] = 0x00;  // revision 2.0
  image[table + 5] = 0x02;
  image[table + 6] = 0x02;  // PKCS #7 SignedData
  for (size_t i = 0; i < size; ++i) image[table + 8 + i] = entry[i];
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const std::vector<unsigned char> rest(data + 1, data + size);
  if (mode == 0) {
    ReadWholeImage(rest);
  } else if (mode == 1) {
    // A block of exactly the cabinet's size: the reader is handed a pointer.
    std::unique_ptr<unsigned char[]> cabinet(new unsigned char[rest.size()]);
    for (size_t i = 0; i < rest.size(); ++i) cabinet[i] = rest[i];
    inspector::CabinetFacts facts;
    std::string error;
    if (!inspector::ReadCabinet(cabinet.get(), rest.size(), &facts, &error)) Check(!error.empty());
  } else {
    ReadWholeImage(ImageAround(rest.data(), rest.size()));
  }
  return 0;
}
