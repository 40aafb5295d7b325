// The rules that a bootstrapper image must keep: its own headers, flags,
// sections, manifest and version record, and its payload, which must unpack
// into an archive and a setup program that Windows will start; and the route
// that its payload takes. Each broken rule is one message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authenticode.h"
#include "cabinet_expansion.h"
#include "cabinet_header.h"
#include "pe_image.h"
#include "setup_program.h"

namespace inspector {

// Longest payload name accepted. The bootstrapper writes each payload file
// as <work dir>\<name>, at most 259 characters, and its work dir is the
// temporary directory plus "KV_", sixteen hex digits and ".tmp\" (24). 128
// leaves 107 characters for the temporary directory: more than twice a usual
// C:\Users\<20-character user name>\AppData\Local\Temp\ (49). The build
// judges the names of its settings by asking the inspector (--check-name).
const size_t PAYLOAD_NAME_LIMIT = 128;
// The files of the setup program's cabinet that the inspector expands; the
// bytes their expansion decodes are held to PAYLOAD_SIZE_LIMIT, the most a
// payload resource may unpack to.
const uint32_t CABINET_FILE_LIMIT = 256;

// The routes, kPatch onwards in PAYLOAD_ROUTE_ORDER's order.
enum class Route { kNone, kPatch, kCabinet, kPlain };
const char* RouteName(Route route);

struct Inspection {
  Route route = Route::kNone;
  uint32_t computed_checksum = 0;            // what the image's bytes sum to
  const PayloadResource* setup = nullptr;    // the resource that the route uses
  const PayloadResource* archive = nullptr;  // the archive the run hands on
  bool cabinet_read = false;
  CabinetFacts cabinet;
  // The cabinet route: what the cabinet expands to (each file's name, size
  // and SHA-256); the last file is the one that stays as setup.exe.
  bool cabinet_expanded = false;
  std::vector<ExpandedFile> expanded;
  // The program the bootstrapper will start as setup.exe (plain and cabinet
  // routes), and its SHA-256.
  bool setup_program_checked = false;
  SetupProgramFacts setup_program;
  std::string setup_program_sha256;
  CertificateTableFacts certificates;
  std::vector<std::string> problems;
};

// Every bit of the DLL characteristics that a bootstrapper image must carry,
// and the one of the file header.
const uint16_t REQUIRED_DLL_CHARACTERISTICS = DLL_DYNAMIC_BASE | DLL_NX_COMPAT | DLL_NO_SEH | DLL_TERMINAL_SERVER_AWARE;

// Problems of a file given as the product archive: it must not be a Windows
// executable (a setup program given in its place).
std::vector<std::string> ArchiveProblems(const unsigned char* data, uint64_t size);

// Empty when the name may be a payload file name, else why not.
std::string FileNameProblem(const std::string& name);

// Empty when the build may give a payload resource this name for the role
// that prefix (PAYLOAD_ARCHIVE_PREFIX, PAYLOAD_SETUP_PREFIX) stands for, else why not: a payload file
// name, in printable ASCII only (the resource compiler reads its script in a
// code page of its own and upper-cases the name, so any other character
// could reach the image changed), beginning with the prefix.
std::string BuildNameProblem(const std::string& name, const char* prefix);

// Every rule of the image; with trust files, each signature is also
// verified (which is no rule: Inspection::certificates says how it went).
Inspection InspectPayload(const std::vector<unsigned char>& file, const ImageFacts& facts,
                          const TrustFiles& trust = TrustFiles());

// True when every signature verified against the trust files, and there is
// at least one.
bool SignaturesVerified(const Inspection& in);

}  // namespace inspector
