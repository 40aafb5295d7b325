// image_inspector IMAGE: prints what a bootstrapper image carries and how it
// will unpack, and checks every payload rule that the bootstrapper relies
// on. Exit code 0: the image keeps them all; 1: it breaks at least one (each
// is printed as an "error:" line on the error output); 2: the file cannot be
// read as a PE32 image, or the command line is wrong.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cabinet_header.h"
#include "payload_rules.h"
#include "pe_image.h"

namespace {

using inspector::CabinetFacts;
using inspector::ImageFacts;
using inspector::Inspection;

void PrintImage(const ImageFacts& facts) {
  std::printf("image: PE32, machine 0x%04X, subsystem %u%s\n", facts.machine, facts.subsystem,
              facts.subsystem == 2 ? " (Windows GUI)" : "");
  std::printf("imports:");
  for (const std::string& library : facts.imports) std::printf(" %s", library.c_str());
  std::printf("\n");
  if (facts.certificate_entries == 0) {
    std::printf("signature: none\n");
  } else {
    std::printf("signature: %u certificate table entr%s; first: revision %u.%u, %s, %u bytes\n",
                facts.certificate_entries, facts.certificate_entries == 1 ? "y" : "ies",
                facts.certificate_revision >> 8, facts.certificate_revision & 0xFF,
                facts.certificate_type == 2 ? "PKCS #7 SignedData" : "not PKCS #7", facts.certificate_bytes);
  }
}

void PrintPayload(const ImageFacts& facts) {
  std::printf("payload:\n");
  for (const inspector::PayloadResource& p : facts.payload) {
    const std::string name = p.numeric_name ? "#" + std::to_string(p.number) : p.name;
    std::printf("  %s  %-24s  %10u bytes  language %u\n", p.type.c_str(), name.c_str(), p.size, p.language);
  }
}

void PrintCabinet(const CabinetFacts& c) {
  std::printf("cabinet: version %u.%u, %u bytes, %zu folder%s, %zu file%s\n", c.version_major, c.version_minor,
              c.cabinet_bytes, c.folders.size(), c.folders.size() == 1 ? "" : "s", c.files.size(),
              c.files.size() == 1 ? "" : "s");
  for (size_t i = 0; i < c.folders.size(); ++i) {
    std::printf("  folder %zu: %s, %u data blocks\n", i, inspector::CompressionText(c.folders[i].compression).c_str(),
                c.folders[i].data_blocks);
  }
  for (const inspector::CabinetFile& f : c.files) {
    std::printf("  file \"%s\": %u bytes, folder %u\n", f.name.c_str(), f.size, f.folder);
  }
  const bool previous = (c.flags & inspector::CABINET_PREVIOUS) != 0;
  const bool next = (c.flags & inspector::CABINET_NEXT) != 0;
  std::printf("  cabinet set: %s (previous cabinet: %s, next cabinet: %s)\n",
              previous || next ? "part of a set" : "not part of a set", previous ? "yes" : "no", next ? "yes" : "no");
  if (c.flags & inspector::CABINET_RESERVE) {
    std::printf("  reserved areas: header %u, folder %u, data block %u bytes\n", c.header_reserve, c.folder_reserve,
                c.data_reserve);
  } else {
    std::printf("  reserved areas: none\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_inspector IMAGE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot open %s\n", argv[1]);
    return 2;
  }
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ImageFacts facts;
  std::string error;
  if (!inspector::ReadImage(file, &facts, &error)) {
    std::fprintf(stderr, "error: %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  const Inspection inspection = inspector::InspectPayload(file, facts);
  PrintImage(facts);
  PrintPayload(facts);
  std::printf("route: %s", inspector::RouteName(inspection.route));
  if (inspection.setup != nullptr) {
    std::printf(" (setup program from %s %s)", inspection.setup->type.c_str(), inspection.setup->name.c_str());
  }
  std::printf("\n");
  if (inspection.archive != nullptr) std::printf("archive: %s\n", inspection.archive->name.c_str());
  if (inspection.cabinet_read) PrintCabinet(inspection.cabinet);
  std::fflush(stdout);
  for (const std::string& problem : inspection.problems) std::fprintf(stderr, "error: %s\n", problem.c_str());
  if (!inspection.problems.empty()) {
    std::fprintf(stderr, "%s breaks %zu payload rule%s\n", argv[1], inspection.problems.size(),
                 inspection.problems.size() == 1 ? "" : "s");
    return 1;
  }
  std::printf("result: the image keeps every payload rule\n");
  return 0;
}
