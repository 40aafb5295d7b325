/*
 * Judges whether an image can be started as the setup program and puts the findings into
 * sentences. SetupProgramProblems parses the bytes with ReadImage, stores what it learns in the
 * caller's SetupProgramFacts and tests those values, taking the execution level from
 * FindExecutionLevel. ElevationLevel and DescribeSetupProgram work from the stored facts alone, so
 * SetupProgramProblems has to fill them first.
 */
#include "setup_program.h"

namespace inspector {
namespace {

// Takes the low 16 bits, four at a time from the top, so leading zeros stay: 0x14C gives "0x014C".
// Higher bits are dropped.
std::string Hex4(uint32_t value) {
  static const char* const digits = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += digits[value >> shift & 0xF];
  return text;
}

std::string SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case 2: return "Windows GUI";
    case 3: return "Windows console";
    default: return "subsystem " + std::to_string(subsystem);
  }
}

}  // namespace

// The element may carry a namespace prefix (ms_asmv2:requestedExecutionLevel)
// and its attribute either kind of quotation mark.
bool FindExecutionLevel(const std::string& manifest, std::string* level) {
  const size_t element = manifest.find("requestedExecutionLevel");
  if (element == std::string::npos) return false;
  const size_t end = manifest.find('>', element);
  // The tag stops before its '>', so a level= of a later element is not picked up; with no '>' it
  // runs to the end of the text.
  const std::string tag = manifest.substr(element, end == std::string::npos ? std::string::npos : end - element);
  level->clear();
  const size_t attribute = tag.find("level=");
  if (attribute != std::string::npos && attribute + 6 < tag.size()) {
    const char quote = tag[attribute + 6];
    // The value ends at the same kind of quotation mark that opened it. For level="asInvoker" at
    // position 0, the marks are at 6 and 16, and the 9 characters from 7 are kept.
    const size_t close = tag.find(quote, attribute + 7);
    if ((quote == '"' || quote == '\'') && close != std::string::npos) {
      *level = tag.substr(attribute + 7, close - attribute - 7);
    }
  }
  // True means the element was found, even when its level is missing or badly quoted; *level is
  // then empty.
  return true;
}

std::vector<std::string> SetupProgramProblems(const std::vector<unsigned char>& bytes, SetupProgramFacts* facts) {
  return SetupProgramProblems(bytes.data(), bytes.size(), facts);
}

std::vector<std::string> SetupProgramProblems(const unsigned char* data, uint64_t size, SetupProgramFacts* facts) {
  std::vector<std::string> problems;
  std::string error;
  facts->executable = ReadImage(data, size, &facts->image, &error);
  if (!facts->executable) {
    problems.push_back("the setup program is not a Windows executable (" + error + ")");
    // The later tests need parsed headers, so an unreadable image yields this one problem; after
    // this point problems accumulate.
    return problems;
  }
  const ImageFacts& image = facts->image;
  if (image.machine != MACHINE_X86 && image.machine != MACHINE_X64) {
    problems.push_back("the setup program is for machine " + Hex4(image.machine) +
                       ", not for x86 (0x014C) or x64 (0x8664)");
  }
  if (!(image.characteristics & 0x0002)) problems.push_back("the setup program is not marked as an executable image");
  if (image.characteristics & 0x2000) problems.push_back("the setup program is a DLL, not a program");
  if (image.subsystem != 2 && image.subsystem != 3) {
    problems.push_back("the setup program is for " + SubsystemName(image.subsystem) +
                       ", not for the Windows GUI (2) or console (3) subsystem");
  }
  // Without a manifest neither field is written, so facts should arrive with its default values.
  if (image.has_manifest) facts->has_execution_level = FindExecutionLevel(image.manifest, &facts->execution_level);
  // The element alone satisfies this test, whatever its level; x64 programs are exempt.
  if (image.machine == MACHINE_X86 && !facts->has_execution_level) {
    problems.push_back(
        std::string("the setup program is a 32-bit program ") +
        (image.has_manifest ? "whose manifest has no requestedExecutionLevel"
                            : "without a manifest (so without requestedExecutionLevel)") +
        ": Windows with UAC on takes a 32-bit program named setup.exe without one for an installer that needs "
        "elevation, CreateProcessW fails with ERROR_ELEVATION_REQUIRED (740), and every run would end with 103; "
        "give it a manifest with requestedExecutionLevel level=\"asInvoker\"");
  }
  return problems;
}

// The comparison is exact and case-sensitive; asInvoker, an empty level or an unknown one gives an
// empty result.
std::string ElevationLevel(const SetupProgramFacts& facts) {
  if (!facts.has_execution_level) return "";
  if (facts.execution_level == "requireAdministrator" || facts.execution_level == "highestAvailable") {
    return facts.execution_level;
  }
  return "";
}

std::string DescribeSetupProgram(const SetupProgramFacts& facts) {
  if (!facts.executable) return "not a Windows executable";
  const ImageFacts& image = facts.image;
  std::string text = std::string(image.pe32 ? "PE32" : "PE32+") + ", machine " + Hex4(image.machine) + ", " +
                     SubsystemName(image.subsystem) + ", ";
  if (!image.has_manifest) return text + "no manifest";
  if (!facts.has_execution_level) return text + "manifest without requestedExecutionLevel";
  return text + "requestedExecutionLevel " + (facts.execution_level.empty() ? "(no level)" : facts.execution_level);
}

}  // namespace inspector
