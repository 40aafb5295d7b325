// The rules that a bootstrapper image must keep for its payload to unpack,
// and the route that its payload takes. Each broken rule is one message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cabinet_header.h"
#include "pe_image.h"

namespace inspector {

// Longest payload name accepted. The bootstrapper writes each payload file
// as <work dir>\<name>, at most 259 characters, and its work dir is the
// temporary directory plus "KV_xxxxx.tmp\" (13). 128 leaves 118 characters
// for the temporary directory: more than twice a usual
// C:\Users\<20-character user name>\AppData\Local\Temp\ (49). The build
// refuses longer archive names with the same figure (cmake/PayloadChecks.cmake).
const size_t PAYLOAD_NAME_LIMIT = 128;
const uint32_t PAYLOAD_SIZE_LIMIT = 0x40000000u;

enum class Route { kNone, kPatch, kCabinet, kPlain };
const char* RouteName(Route route);

struct Inspection {
  Route route = Route::kNone;
  const PayloadResource* setup = nullptr;    // the resource that the route uses
  const PayloadResource* archive = nullptr;  // the archive the run hands on
  bool cabinet_read = false;
  CabinetFacts cabinet;
  std::vector<std::string> problems;
};

// Empty when the name may be a payload file name, else why not.
std::string FileNameProblem(const std::string& name);

Inspection InspectPayload(const std::vector<unsigned char>& file, const ImageFacts& facts);

}  // namespace inspector
