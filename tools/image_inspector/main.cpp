// image_inspector [--json FILE] [--sign-cafile FILE [--sign-tsa-cafile FILE]
// [--expect-signer SHA256] [--expect-signer-subject DN]] IMAGE: prints what a bootstrapper image carries and how it
// will unpack, with the SHA-256 of the image, of each payload resource and
// of the setup program that the route delivers, and checks every rule that
// the bootstrapper relies on.
// The image's signatures are read and each one's signed digest compared with
// the image's own; with --sign-cafile each one is also verified against
// those roots (and its timestamp against --sign-tsa-cafile's, which then
// requires the primary signature to carry one), and the primary signature's
// signer against the expected one: its certificate's SHA-256 fingerprint
// and/or its subject as RFC 2253 prints it. --json FILE also writes the
// report as JSON (json_report.h lists its fields).
// image_inspector --check-name archive|setup NAME: checks a name that the
// build is to give a payload resource.
// image_inspector --limits: the payload limits, as JSON.
// image_inspector --setup-program FILE: checks a file that is to travel as
// the setup program (plain or cabinet route).
// image_inspector --archive FILE: checks a file that is to travel as the
// product archive.
// A setup program that asks for elevation is a warning line, not a broken
// rule: such an image works only when started elevated, which the build
// accepts only when asked to (BOOTSTRAPPER_SETUP_ELEVATION).
// Exit code 0: every rule holds (and, with --sign-cafile, every signature
// verifies); 1: at least one is broken or a signature does not verify (each is printed
// as an "error:" line on the error output); 2: the file cannot be read (as a
// PE32 image, for IMAGE), or the command line is wrong.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "cabinet_header.h"
#include "digest.h"
#include "json_report.h"
#include "payload_rules.h"
#include "pe_image.h"
#include "setup_program.h"

namespace {

using inspector::CabinetFacts;
using inspector::ImageFacts;
using inspector::Inspection;

std::string Sha256(const std::vector<unsigned char>& bytes) { return inspector::Sha256Hex(bytes.data(), bytes.size()); }

void PrintFlags(const ImageFacts& facts) {
  std::printf("characteristics: 0x%04X%s\n", facts.characteristics,
              facts.characteristics & inspector::FILE_LARGE_ADDRESS_AWARE ? " LARGE_ADDRESS_AWARE" : "");
  std::printf("dll characteristics: 0x%04X", facts.dll_characteristics);
  static const struct {
    uint16_t bit;
    const char* name;
  } names[] = {{0x0020, "HIGH_ENTROPY_VA"},
               {inspector::DLL_DYNAMIC_BASE, "DYNAMIC_BASE"},
               {0x0080, "FORCE_INTEGRITY"},
               {inspector::DLL_NX_COMPAT, "NX_COMPAT"},
               {0x0200, "NO_ISOLATION"},
               {inspector::DLL_NO_SEH, "NO_SEH"},
               {0x0800, "NO_BIND"},
               {0x1000, "APPCONTAINER"},
               {0x2000, "WDM_DRIVER"},
               {0x4000, "GUARD_CF"},
               {inspector::DLL_TERMINAL_SERVER_AWARE, "TERMINAL_SERVER_AWARE"}};
  for (const auto& name : names) {
    if (facts.dll_characteristics & name.bit) std::printf(" %s", name.name);
  }
  std::printf("\nsections:");
  for (const inspector::SectionFacts& s : facts.sections) {
    std::printf(" %s (%c%c%c)", s.name.c_str(), s.characteristics & inspector::SECTION_MEM_READ ? 'r' : '-',
                s.characteristics & inspector::SECTION_MEM_WRITE ? 'w' : '-',
                s.characteristics & inspector::SECTION_MEM_EXECUTE ? 'x' : '-');
  }
  std::printf("\n");
}

void PrintImage(const ImageFacts& facts, const std::string& sha256, uint32_t computed_checksum) {
  std::printf("image: PE32, machine 0x%04X, subsystem %u%s\n", facts.machine, facts.subsystem,
              facts.subsystem == 2 ? " (Windows GUI)" : "");
  std::printf("image sha256: %s\n", sha256.c_str());
  std::printf("checksum: 0x%08X (%s)\n", facts.checksum,
              facts.checksum == computed_checksum ? "matches the image's bytes" : "does not match the image's bytes");
  PrintFlags(facts);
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

void PrintSignatures(const inspector::CertificateTableFacts& table) {
  for (size_t i = 0; i < table.signatures.size(); ++i) {
    const inspector::SignatureFacts& s = table.signatures[i];
    std::printf("signature %zu (%s): ", i, s.nested ? "nested" : "primary");
    if (!s.readable) {
      std::printf("unreadable: %s\n", s.error.c_str());
      continue;
    }
    std::printf("signer %s, %s digest %s the image", s.signer.empty() ? "(none named)" : s.signer.c_str(),
                s.digest_algorithm.c_str(), s.digest_matches ? "matches" : "does not match");
    const inspector::TimestampFacts& t = s.timestamp;
    if (t.present) {
      std::printf("; timestamp (%s) %s by %s%s", t.kind.c_str(), t.time.empty() ? "(no time)" : t.time.c_str(),
                  t.authority.empty() ? "(none named)" : t.authority.c_str(),
                  !t.checked   ? ""
                  : t.verified ? ", verified"
                               : ", not verified");
    } else {
      std::printf("; no timestamp");
    }
    if (s.checked) {
      std::printf("; %s%s\n", s.verified ? "verified" : "NOT verified: ", s.verified ? "" : s.error.c_str());
    } else {
      std::printf("; not verified (no --sign-cafile)\n");
    }
  }
}

void PrintVersionAndManifest(const ImageFacts& facts) {
  if (facts.version.present) {
    const uint16_t* f = facts.version.file_version;
    const uint16_t* p = facts.version.product_version;
    std::printf("version record: file %u.%u.%u.%u, product %u.%u.%u.%u\n", f[0], f[1], f[2], f[3], p[0], p[1], p[2],
                p[3]);
    for (const auto& entry : facts.version.strings) {
      std::printf("  %s: %s\n", entry.first.c_str(), entry.second.c_str());
    }
  } else {
    std::printf("version record: none\n");
  }
  if (!facts.has_manifest) {
    std::printf("manifest: none\n");
    return;
  }
  std::printf("manifest:\n");
  size_t start = 0;
  while (start < facts.manifest.size()) {
    size_t end = facts.manifest.find('\n', start);
    if (end == std::string::npos) end = facts.manifest.size();
    std::string line = facts.manifest.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::printf("  | %s\n", line.c_str());
    start = end + 1;
  }
}

void PrintPayload(const std::vector<unsigned char>& file, const ImageFacts& facts) {
  std::printf("payload:\n");
  for (const inspector::PayloadResource& p : facts.payload) {
    const std::string name = p.numeric_name ? "#" + std::to_string(p.number) : p.name;
    std::printf("  %s  %-24s  %10u bytes  language %u", p.type.c_str(), name.c_str(), p.size, p.language);
    if (p.data_in_file) std::printf("  sha256 %s", inspector::Sha256Hex(file.data() + p.file_offset, p.size).c_str());
    std::printf("\n");
  }
}

void PrintCabinet(const CabinetFacts& c, const Inspection& in) {
  std::printf("cabinet: version %u.%u, %u bytes, %zu folder%s, %zu file%s\n", c.version_major, c.version_minor,
              c.cabinet_bytes, c.folders.size(), c.folders.size() == 1 ? "" : "s", c.files.size(),
              c.files.size() == 1 ? "" : "s");
  for (size_t i = 0; i < c.folders.size(); ++i) {
    std::printf("  folder %zu: %s, %u data blocks\n", i, inspector::CompressionText(c.folders[i].compression).c_str(),
                c.folders[i].data_blocks);
  }
  for (size_t i = 0; i < c.files.size(); ++i) {
    const inspector::CabinetFile& f = c.files[i];
    std::printf("  file \"%s\": %u bytes, folder %u", f.name.c_str(), f.size, f.folder);
    if (in.cabinet_expanded && i < in.expanded.size()) {
      std::printf(", expands to %llu bytes, sha256 %s", static_cast<unsigned long long>(in.expanded[i].size),
                  in.expanded[i].sha256.c_str());
    }
    std::printf("\n");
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

void PrintElevation(const inspector::SetupProgramFacts& facts) {
  const std::string level = inspector::ElevationLevel(facts);
  if (level.empty()) return;
  std::printf(
      "warning: the setup program asks for requestedExecutionLevel %s: the image works only when started elevated "
      "(started otherwise, CreateProcessW fails with ERROR_ELEVATION_REQUIRED (740) and the run ends with 103)\n",
      level.c_str());
}

int Finish(const char* path, const std::vector<std::string>& problems, const char* what) {
  std::fflush(stdout);
  for (const std::string& problem : problems) std::fprintf(stderr, "error: %s\n", problem.c_str());
  if (!problems.empty()) {
    std::fprintf(stderr, "%s breaks %zu rule%s\n", path, problems.size(), problems.size() == 1 ? "" : "s");
    return 1;
  }
  std::printf("result: the %s keeps every rule\n", what);
  return 0;
}

struct ImageOptions {
  std::string json;  // where the JSON report goes, empty for none
  inspector::TrustFiles trust;
};

int InspectImage(const char* path, const std::vector<unsigned char>& file, const ImageOptions& options) {
  ImageFacts facts;
  std::string error;
  if (inspector::ReadImage(file, &facts, &error) && !facts.pe32) {
    error = "not a PE32 image (optional header magic is not 0x10B)";
  }
  if (!error.empty()) {
    std::fprintf(stderr, "error: %s: %s\n", path, error.c_str());
    if (!options.json.empty() &&
        !inspector::WriteUnreadableJsonReport(options.json, path, file, error, options.trust)) {
      std::fprintf(stderr, "error: cannot write the JSON report %s\n", options.json.c_str());
    }
    return 2;
  }
  const Inspection inspection = inspector::InspectPayload(file, facts, options.trust);
  const bool checked = !options.trust.cafile.empty();
  if (!options.json.empty() &&
      !inspector::WriteJsonReport(options.json, path, file, facts, inspection, options.trust)) {
    std::fprintf(stderr, "error: cannot write the JSON report %s\n", options.json.c_str());
    return 2;
  }
  PrintImage(facts, Sha256(file), inspection.computed_checksum);
  PrintSignatures(inspection.certificates);
  PrintPayload(file, facts);
  std::printf("route: %s", inspector::RouteName(inspection.route));
  if (inspection.setup != nullptr) {
    std::printf(" (setup program from %s %s)", inspection.setup->type.c_str(), inspection.setup->name.c_str());
  }
  std::printf("\n");
  // The two files that a run hands to the setup program, or, on the patch
  // route, the archive and the patch, as release.sh --verify compares them.
  if (inspection.archive != nullptr) {
    std::printf("archive: %s\n", inspection.archive->name.c_str());
    if (inspection.archive->data_in_file) {
      std::printf(
          "archive sha256: %s\n",
          inspector::Sha256Hex(file.data() + inspection.archive->file_offset, inspection.archive->size).c_str());
    }
  }
  if (inspection.cabinet_read) PrintCabinet(inspection.cabinet, inspection);
  if (inspection.setup_program_checked) {
    std::printf("setup program: %s\n", inspector::DescribeSetupProgram(inspection.setup_program).c_str());
    std::printf("setup program sha256: %s\n", inspection.setup_program_sha256.c_str());
    PrintElevation(inspection.setup_program);
  } else if (inspection.route == inspector::Route::kPatch && inspection.setup->data_in_file) {
    std::printf("setup patch sha256: %s\n",
                inspector::Sha256Hex(file.data() + inspection.setup->file_offset, inspection.setup->size).c_str());
  }
  PrintVersionAndManifest(facts);
  const int result = Finish(path, inspection.problems, "image");
  if (checked && !inspector::SignaturesVerified(inspection)) {
    std::fprintf(
        stderr, "error: %s: %s\n", path,
        inspection.certificates.signatures.empty() ? "the image is not signed" : "not every signature verifies");
    return 1;
  }
  return result;
}

int InspectSetupProgram(const char* path, const std::vector<unsigned char>& file) {
  inspector::SetupProgramFacts facts;
  const std::vector<std::string> problems = inspector::SetupProgramProblems(file, &facts);
  std::printf("setup program: %s\n", inspector::DescribeSetupProgram(facts).c_str());
  std::printf("setup program sha256: %s\n", Sha256(file).c_str());
  PrintElevation(facts);
  return Finish(path, problems, "setup program");
}

// Only the headers decide, so only they are read: an archive may be 2^30 bytes.
int InspectArchive(const char* path, std::ifstream& in) {
  std::vector<unsigned char> head(64);
  in.read(reinterpret_cast<char*>(head.data()), 64);
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.size() == 64) {
    const uint32_t pe =
        head[0x3C] | uint32_t(head[0x3D]) << 8 | uint32_t(head[0x3E]) << 16 | uint32_t(head[0x3F]) << 24;
    // The bytes up to the PE signature, which must lie in the file.
    if (pe >= 64 && pe < (1u << 20)) {
      head.resize(pe + 4);
      in.read(reinterpret_cast<char*>(head.data()) + 64, pe + 4 - 64);
      head.resize(64 + static_cast<size_t>(in.gcount()));
    }
  }
  return Finish(path, inspector::ArchiveProblems(head.data(), head.size()), "archive");
}

// The file in one block of its own size: read piece by piece into a growing
// vector it would take up to three times that for a while.
bool ReadWhole(std::ifstream& in, std::vector<unsigned char>* file) {
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) return false;
  file->resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(file->data()), size);
  return in.gcount() == size;
}

int CheckName(const std::string& role, const std::string& name) {
  const wchar_t* prefix = role == "archive" ? PAYLOAD_ARCHIVE_PREFIX : role == "setup" ? PAYLOAD_SETUP_PREFIX : nullptr;
  if (prefix == nullptr) {
    std::fprintf(stderr, "usage: image_inspector --check-name archive|setup NAME\n");
    return 2;
  }
  const std::string problem = inspector::BuildNameProblem(name, inspector::FormatText(prefix).c_str());
  if (problem.empty()) return 0;
  std::fprintf(stderr, "error: %s\n", problem.c_str());
  return 1;
}

// A SHA-256 fingerprint as people copy it: 64 hexadecimal digits, in any
// case, colons between them optional; lower-case hex without colons.
bool Fingerprint(const std::string& text, std::string* hex) {
  hex->clear();
  for (const char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    *hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex->size() == 64;
}

int Usage() {
  std::fprintf(stderr,
               "usage: image_inspector [--json FILE] [--sign-cafile FILE [--sign-tsa-cafile FILE]\n"
               "                       [--expect-signer SHA256] [--expect-signer-subject DN]] IMAGE\n"
               "       image_inspector --setup-program FILE | --archive FILE\n"
               "       image_inspector --check-name archive|setup NAME | --limits\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--limits") == 0) {
    std::printf(
        "{\"payload_size_limit\": %u, \"payload_name_limit\": %zu, \"patch_type\": \"%s\", \"cabinet_type\": \"%s\", "
        "\"plain_type\": \"%s\"}\n",
        PAYLOAD_SIZE_LIMIT, inspector::PAYLOAD_NAME_LIMIT, inspector::FormatText(PAYLOAD_PATCH_TYPE).c_str(),
        inspector::FormatText(PAYLOAD_CABINET_TYPE).c_str(), inspector::FormatText(PAYLOAD_PLAIN_TYPE).c_str());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--check-name") == 0) return CheckName(argv[2], argv[3]);
  const bool setup_mode = argc == 3 && std::strcmp(argv[1], "--setup-program") == 0;
  const bool archive_mode = argc == 3 && std::strcmp(argv[1], "--archive") == 0;
  ImageOptions options;
  int at = 1;
  while (!setup_mode && !archive_mode && at + 1 < argc && argv[at][0] == '-' && argv[at][1] == '-') {
    const std::string option = argv[at];
    if (option == "--json") {
      options.json = argv[at + 1];
    } else if (option == "--sign-cafile") {
      options.trust.cafile = argv[at + 1];
    } else if (option == "--sign-tsa-cafile") {
      options.trust.tsa_cafile = argv[at + 1];
    } else if (option == "--expect-signer") {
      if (!Fingerprint(argv[at + 1], &options.trust.expect_sha256)) {
        std::fprintf(stderr,
                     "error: --expect-signer takes a SHA-256 fingerprint, 64 hexadecimal digits (colons "
                     "optional), not '%s'\n",
                     argv[at + 1]);
        return 2;
      }
    } else if (option == "--expect-signer-subject") {
      options.trust.expect_subject = argv[at + 1];
    } else {
      return Usage();
    }
    at += 2;
  }
  if (!setup_mode && !archive_mode && at != argc - 1) return Usage();
  const bool expects = !options.trust.expect_sha256.empty() || !options.trust.expect_subject.empty();
  if ((!options.trust.tsa_cafile.empty() || expects) && options.trust.cafile.empty()) {
    std::fprintf(stderr,
                 "error: --sign-tsa-cafile, --expect-signer and --expect-signer-subject need --sign-cafile, the roots "
                 "the signatures are verified against\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot open %s\n", path);
    return 2;
  }
  if (archive_mode) return InspectArchive(path, in);
  // Every cap keeps the inspection small; should memory still run out, the
  // refusal says so rather than ending without a word.
  try {
    std::vector<unsigned char> file;
    if (!ReadWhole(in, &file)) {
      std::fprintf(stderr, "error: cannot read %s\n", path);
      return 2;
    }
    if (setup_mode) return InspectSetupProgram(path, file);
    return InspectImage(path, file, options);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "error: %s: the inspector ran out of memory\n", path);
    return 2;
  }
}
