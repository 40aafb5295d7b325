// Fuzzing the image inspector's readers, which read images that come back
// from outside: the PE headers, sections, imports and resources, the
// version record and the manifest, the cabinet header of each payload
// resource, its expansion, and the certificate table with its signatures
// (PKCS #7, SpcIndirectData, signed and unsigned attributes, nested
// signatures, RFC 3161 timestamps and countersignatures, and each signer's
// certificate chain, verified against the roots that $FUZZ_INSPECTOR_ROOTS
// names, which fuzz/inspector_seeds.sh writes beside the seeds). The first
// byte picks what the rest is:
//   0: a whole image, read as the inspector reads one (cabinet expansion
//      aside), its signatures verified against the roots;
//   1: a cabinet, read by the cabinet header reader;
//   2: the content of a certificate table entry, placed in a minimal PE32
//      image whose data directory 4 names it, then read as in 0;
//   3: a cabinet, expanded within small limits of files and decoded bytes.
// Every buffer is a heap block of exactly its size, so the sanitizer reports
// any read past its end. Besides memory faults, the readers' own claims are
// checked: a resource said to lie in the file lies in it, a signature said
// to match the image's digest has that digest, an expansion within its
// limits.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/image_inspector/authenticode.h"
#include "tools/image_inspector/cabinet_expansion.h"
#include "tools/image_inspector/cabinet_header.h"
#include "tools/image_inspector/pe_image.h"
#include "tools/image_inspector/setup_program.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

inspector::TrustFiles Roots() {
  inspector::TrustFiles trust;
  const char* roots = std::getenv("FUZZ_INSPECTOR_ROOTS");
  if (roots == nullptr || *roots == 0) {
    std::fprintf(stderr, "FUZZ_INSPECTOR_ROOTS must name a PEM file of roots (fuzz/run.sh sets it)\n");
    std::abort();
  }
  trust.cafile = roots;
  trust.tsa_cafile = roots;
  return trust;
}

void Put32(std::vector<unsigned char>* file, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*file)[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

void ReadWholeImage(const std::vector<unsigned char>& file) {
  static const inspector::TrustFiles trust = Roots();
  inspector::ImageFacts facts;
  std::string error;
  if (!inspector::ReadImage(file, &facts, &error)) {
    Check(!error.empty());
    return;
  }
  Check(facts.payload.size() <= inspector::RESOURCE_ENTRY_LIMIT);
  for (const inspector::PayloadResource& p : facts.payload) {
    Check(p.name.size() <= 4 * inspector::RESOURCE_NAME_LIMIT);
    if (!p.data_in_file) continue;
    Check(p.file_offset <= file.size() && p.size <= file.size() - p.file_offset);
    inspector::CabinetFacts cabinet;
    inspector::ReadCabinet(file.data() + p.file_offset, p.size, &cabinet, &error);
  }
  std::string level;
  if (facts.has_manifest) inspector::FindExecutionLevel(facts.manifest, &level);
  const inspector::CertificateTableFacts table = inspector::ReadCertificateTable(file, facts, trust);
  for (const inspector::SignatureFacts& s : table.signatures) {
    if (s.digest_matches) Check(s.image_digest == inspector::AuthenticodeDigest(file, facts, s.digest_algorithm));
    if (s.verified) Check(s.checked && s.digest_matches);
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

// Small limits, so that one input costs little; the caps are the same code
// whatever their values.
void ExpandCabinet(const unsigned char* cabinet, size_t size) {
  const inspector::ExpansionLimits limits{16, 1u << 20};
  std::vector<inspector::ExpandedFile> files;
  inspector::LastFileBytes last;
  std::string error;
  if (!inspector::ExpandCabinetBytes(cabinet, size, limits, &files, &last, &error)) {
    Check(!error.empty());
    return;
  }
  Check(files.size() <= limits.files);
  uint64_t total = 0;
  for (const inspector::ExpandedFile& f : files) total += f.size;
  Check(total <= limits.bytes);
  Check(files.empty() || last.size() == files.back().size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  const std::vector<unsigned char> rest(data + 1, data + size);
  if (mode == 0) {
    ReadWholeImage(rest);
  } else if (mode == 1 || mode == 3) {
    // A block of exactly the cabinet's size: the reader is handed a pointer.
    std::unique_ptr<unsigned char[]> cabinet(new unsigned char[rest.size()]);
    for (size_t i = 0; i < rest.size(); ++i) cabinet[i] = rest[i];
    if (mode == 3) {
      ExpandCabinet(cabinet.get(), rest.size());
      return 0;
    }
    inspector::CabinetFacts facts;
    std::string error;
    if (!inspector::ReadCabinet(cabinet.get(), rest.size(), &facts, &error)) Check(!error.empty());
  } else {
    ReadWholeImage(ImageAround(rest.data(), rest.size()));
  }
  return 0;
}
