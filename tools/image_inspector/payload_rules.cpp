// The bootstrapper enumerates the types of PAYLOAD_ROUTE_ORDER in that order,
// writes every resource of an enumerated type as <work dir>\<name>, records
// names that begin with the archive's prefix as the archive and the setup
// program's as the setup program (the last one of a prefix wins), and fails when a resource is refused. The
// checks below follow that, and are stricter in one way: a resource in a
// type that the chosen route never enumerates is checked all the same.
#include "payload_rules.h"

#include <cctype>
#include <cstdio>

#include "digest.h"

namespace inspector {
namespace {

bool StartsWithIgnoreCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != 0; ++i) {
    if (i >= text.size()) return false;
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string ArchivePrefix() { return FormatText(PAYLOAD_ARCHIVE_PREFIX); }
std::string SetupPrefix() { return FormatText(PAYLOAD_SETUP_PREFIX); }

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

std::string Describe(const PayloadResource& p) {
  return p.type + " " + (p.numeric_name ? "#" + std::to_string(p.number) : "\"" + p.name + "\"");
}

std::string VersionText(const uint16_t parts[4]) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
         std::to_string(parts[3]);
}

// The four numbers of a version text, compared as numbers with the fixed
// block (so that "1.02.3.4" agrees with 1.2.3.4).
bool SameVersion(const std::string& text, const uint16_t parts[4]) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t value = 0;
    size_t digits = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 12; ++at, ++digits) {
      value = value * 10 + uint64_t(text[at] - '0');
    }
    if (digits == 0 || value != parts[i]) return false;
    if (i < 3 && (at >= text.size() || text[at++] != '.')) return false;
  }
  return at == text.size();
}

void CheckImage(const ImageFacts& facts, std::vector<std::string>* problems) {
  if (!facts.pe32) problems->push_back("the image is not PE32 (its optional header is PE32+)");
  if (facts.machine != 0x014C)
    problems->push_back("the image is not for 32-bit x86 (machine " + std::to_string(facts.machine) + ")");
  if (facts.subsystem != 2)
    problems->push_back("the image is not for the Windows GUI subsystem (subsystem " + std::to_string(facts.subsystem) +
                        ")");
  for (const std::string& library : facts.imports) {
    const std::string upper = Upper(library);
    if (upper != "KERNEL32.DLL" && upper != "ADVAPI32.DLL") {
      problems->push_back("the image imports " + library + "; only KERNEL32 and ADVAPI32 are allowed");
    }
  }
  static const struct {
    uint16_t bit;
    const char* name;
  } flags[] = {{DLL_DYNAMIC_BASE, "DYNAMIC_BASE"},
               {DLL_NX_COMPAT, "NX_COMPAT"},
               {DLL_NO_SEH, "NO_SEH"},
               {DLL_TERMINAL_SERVER_AWARE, "TERMINAL_SERVER_AWARE"}};
  for (const auto& flag : flags) {
    if (!(facts.dll_characteristics & flag.bit)) {
      problems->push_back(std::string("the image's DLL characteristics lack ") + flag.name);
    }
  }
  if (!(facts.characteristics & FILE_LARGE_ADDRESS_AWARE)) {
    problems->push_back(
        "the image is not LARGE_ADDRESS_AWARE; an image near the 2^30 payload limit may find no room for its "
        "mapping in a 32-bit process");
  }
  // The one writable section is the program's own data (the cabinet library
  // cache): imports, resources and constants are only read once loaded.
  for (const SectionFacts& s : facts.sections) {
    const bool writable = (s.characteristics & SECTION_MEM_WRITE) != 0;
    if (writable && s.name != ".data" && s.name != ".bss") {
      problems->push_back("the section " + s.name + " is writable and need not be");
    }
    if (writable && (s.characteristics & SECTION_MEM_EXECUTE)) {
      problems->push_back("the section " + s.name + " is both writable and executable");
    }
  }
  if (!facts.has_manifest) {
    problems->push_back("the image has no manifest (RT_MANIFEST 1)");
  } else {
    std::string level;
    if (!FindExecutionLevel(facts.manifest, &level) || level != "asInvoker") {
      problems->push_back("the image's manifest does not ask for requestedExecutionLevel asInvoker");
    }
  }
  if (facts.version.present) {
    const std::string fixed = VersionText(facts.version.file_version);
    for (const auto& entry : facts.version.strings) {
      if ((entry.first == "FileVersion" || entry.first == "ProductVersion") &&
          !SameVersion(entry.second, facts.version.file_version)) {
        problems->push_back("the version record's " + entry.first + " \"" + entry.second +
                            "\" differs from its fixed file version " + fixed);
      }
    }
  }
}

bool PayloadBytes(const std::vector<unsigned char>& file, const PayloadResource& p, const unsigned char** data) {
  if (!p.data_in_file) return false;
  *data = file.data() + p.file_offset;
  return true;
}

void CheckSetupProgram(const unsigned char* data, uint64_t size, const std::string& sha256, const std::string& where,
                       Inspection* in) {
  in->setup_program_checked = true;
  in->setup_program_sha256 = sha256;
  for (const std::string& problem : SetupProgramProblems(data, size, &in->setup_program)) {
    in->problems.push_back(where + ": " + problem);
  }
}

void CheckCabinetContent(const std::vector<unsigned char>& file, Inspection* in) {
  const PayloadResource& p = *in->setup;
  const unsigned char* data = nullptr;
  if (!PayloadBytes(file, p, &data)) return;
  std::string error;
  LastFileBytes last;
  if (!ExpandCabinetBytes(data, p.size, ExpansionLimits{CABINET_FILE_LIMIT, PAYLOAD_SIZE_LIMIT}, &in->expanded, &last,
                          &error)) {
    in->problems.push_back(Describe(p) + ": " + error);
    return;
  }
  in->cabinet_expanded = true;
  if (in->expanded.empty()) return;  // reported as a cabinet without a file
  const ExpandedFile& setup = in->expanded.back();
  CheckSetupProgram(last.data(), last.size(), setup.sha256, Describe(p) + " expands to \"" + setup.name + "\"", in);
}

void CheckResource(const PayloadResource& p, std::vector<std::string>* problems) {
  if (p.numeric_name) {
    problems->push_back(Describe(p) + ": a numeric resource name; payload names must be strings");
    return;
  }
  if (!StartsWithIgnoreCase(p.name, ArchivePrefix().c_str()) && !StartsWithIgnoreCase(p.name, SetupPrefix().c_str())) {
    problems->push_back(Describe(p) + ": the name begins with neither \"" + ArchivePrefix() + "\" nor \"" +
                        SetupPrefix() + "\"");
  }
  const std::string name_problem = FileNameProblem(p.name);
  if (!name_problem.empty()) problems->push_back(Describe(p) + ": " + name_problem);
  if (p.size == 0) problems->push_back(Describe(p) + ": the resource is empty");
  if (p.size > PAYLOAD_SIZE_LIMIT) {
    problems->push_back(Describe(p) + ": " + std::to_string(p.size) + " bytes, over the limit of 2^30");
  }
  if (!p.data_in_file) problems->push_back(Describe(p) + ": its bytes lie outside the image file");
}

void CheckCabinet(const std::vector<unsigned char>& file, Inspection* in) {
  const PayloadResource& p = *in->setup;
  if (!p.data_in_file) return;
  std::string error;
  const bool read = ReadCabinet(file.data() + p.file_offset, p.size, &in->cabinet, &error);
  const CabinetFacts& c = in->cabinet;
  // The flags are known even when the entries behind them are damaged.
  if (c.flags & (CABINET_PREVIOUS | CABINET_NEXT)) {
    in->problems.push_back(Describe(p) + ": the cabinet is part of a cabinet set; only a single cabinet expands");
  }
  if (!read) {
    in->problems.push_back(Describe(p) + ": " + error);
    return;
  }
  in->cabinet_read = true;
  for (const CabinetFile& f : c.files) {
    if (f.folder >= 0xFFFD) {
      in->problems.push_back(Describe(p) + ": \"" + f.name + "\" continues from or into another cabinet");
    }
  }
  if (c.files.empty()) in->problems.push_back(Describe(p) + ": the cabinet holds no file");
  if (c.folders.empty()) in->problems.push_back(Describe(p) + ": the cabinet holds no folder");
  for (const CabinetFolder& folder : c.folders) {
    if ((folder.compression & 0x000F) > 3) {
      in->problems.push_back(Describe(p) + ": a folder uses " + CompressionText(folder.compression));
    }
  }
  if (c.cabinet_bytes > p.size) {
    in->problems.push_back(Describe(p) + ": the cabinet claims " + std::to_string(c.cabinet_bytes) +
                           " bytes but the resource holds " + std::to_string(p.size));
  }
}

}  // namespace

const char* RouteName(Route route) {
  switch (route) {
    case Route::kPatch: return "patch";
    case Route::kCabinet: return "cabinet";
    case Route::kPlain: return "plain";
    default: return "none";
  }
}

std::string FileNameProblem(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > PAYLOAD_NAME_LIMIT) {
    return "the name has " + std::to_string(name.size()) + " characters, over the limit of " +
           std::to_string(PAYLOAD_NAME_LIMIT) + " that keeps <work dir>\\<name> within 259";
  }
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/') return "the name holds a path separator";
    if (c == ':') return "the name holds a colon";
    if (u < 0x20 || u == 0x7F) return "the name holds a control character";
    if (std::string("<>\"|?*").find(c) != std::string::npos) {
      return std::string("the name holds '") + c + "', which a Windows file name may not hold";
    }
  }
  if (name.back() == '.' || name.back() == ' ') return "the name ends with a dot or a space, which Windows drops";
  const std::string base = Upper(name.substr(0, name.find('.')));
  static const char* const reserved[] = {"CON", "PRN", "AUX", "NUL"};
  bool is_reserved = false;
  for (const char* r : reserved) is_reserved = is_reserved || base == r;
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
      std::isdigit(static_cast<unsigned char>(base[3]))) {
    is_reserved = true;
  }
  if (is_reserved) return "the name is a reserved device name";
  return "";
}

std::string BuildNameProblem(const std::string& name, const char* prefix) {
  const std::string problem = FileNameProblem(name);
  if (!problem.empty()) return problem;
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return "the name holds a character outside printable ASCII";
  }
  if (!StartsWithIgnoreCase(name, prefix)) {
    return std::string("the name does not begin with \"") + prefix + "\"; the bootstrapper finds the " +
           (prefix == ArchivePrefix() ? "archive" : "setup program") + " by that prefix";
  }
  return "";
}

Inspection InspectPayload(const std::vector<unsigned char>& file, const ImageFacts& facts, const TrustFiles& trust) {
  Inspection in;
  CheckImage(facts, &in.problems);
  in.certificates = ReadCertificateTable(file, facts, trust);
  in.problems.insert(in.problems.end(), in.certificates.problems.begin(), in.certificates.problems.end());
  // The link writes the checksum (tools/seal_sections) and so does a
  // signature; a byte changed since then shows here even in an unsigned image.
  in.computed_checksum = PeChecksum(file, facts.checksum_offset);
  if (in.computed_checksum != facts.checksum) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the image's checksum field says 0x%08X but its bytes sum to 0x%08X: the image was changed after "
                  "it was linked or signed",
                  facts.checksum, in.computed_checksum);
    in.problems.push_back(text);
  }
  for (const PayloadResource& p : facts.payload) CheckResource(p, &in.problems);

  // The platform enumerates each name once, whatever its languages.
  const Route routes[] = {Route::kPatch, Route::kCabinet, Route::kPlain};
  static_assert(sizeof routes / sizeof routes[0] == sizeof PAYLOAD_ROUTE_ORDER / sizeof PAYLOAD_ROUTE_ORDER[0],
                "one route for each payload type");
  const std::string patch_type = FormatText(PAYLOAD_PATCH_TYPE);
  for (size_t i = 0; i < sizeof routes / sizeof routes[0]; ++i) {
    const std::string type = FormatText(PAYLOAD_ROUTE_ORDER[i]);
    const PayloadResource* setup = nullptr;
    for (const PayloadResource& p : facts.payload) {
      if (p.type != type || p.numeric_name) continue;
      if (StartsWithIgnoreCase(p.name, ArchivePrefix().c_str())) {
        in.archive = &p;
      } else if (StartsWithIgnoreCase(p.name, SetupPrefix().c_str())) {
        setup = &p;
      }
    }
    if (type == patch_type && in.archive == nullptr) {
      in.problems.push_back("no archive (a name beginning with \"" + ArchivePrefix() + "\") among the " + type +
                            " resources");
    }
    if (setup != nullptr) {
      in.setup = setup;
      in.route = routes[i];
      break;
    }
  }
  if (in.route == Route::kNone)
    in.problems.push_back("no setup program (a name beginning with \"" + SetupPrefix() + "\") among " +
                          FormatText(PAYLOAD_PATCH_TYPE) + ", " + FormatText(PAYLOAD_CABINET_TYPE) + " or " +
                          FormatText(PAYLOAD_PLAIN_TYPE));
  if (in.route == Route::kCabinet) {
    CheckCabinet(file, &in);
    if (in.cabinet_read) CheckCabinetContent(file, &in);
  }
  const unsigned char* data = nullptr;
  if (in.route == Route::kPlain && PayloadBytes(file, *in.setup, &data)) {
    CheckSetupProgram(data, in.setup->size, Sha256Hex(data, in.setup->size), Describe(*in.setup), &in);
  }
  if (in.archive != nullptr && PayloadBytes(file, *in.archive, &data)) {
    for (const std::string& problem : ArchiveProblems(data, in.archive->size)) {
      in.problems.push_back(Describe(*in.archive) + ": " + problem);
    }
    if (LooksLikeWindowsExecutable(data, in.archive->size) && in.setup_program_checked &&
        !in.setup_program.executable) {
      in.problems.push_back("the archive and the setup program look swapped: the archive " + Describe(*in.archive) +
                            " is a Windows executable and the setup program is not");
    }
  }
  return in;
}

bool SignaturesVerified(const Inspection& in) {
  for (const SignatureFacts& s : in.certificates.signatures) {
    if (!s.verified) return false;
  }
  return !in.certificates.signatures.empty() && in.certificates.problems.empty();
}

std::vector<std::string> ArchiveProblems(const unsigned char* data, uint64_t size) {
  std::vector<std::string> problems;
  if (LooksLikeWindowsExecutable(data, size)) {
    problems.push_back("the archive is a Windows executable, not a product archive");
  }
  return problems;
}

}  // namespace inspector
