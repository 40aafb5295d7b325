// What a file must be for the bootstrapper to start it as setup.exe: a
// Windows executable for x86 or x64, for the GUI or the console subsystem,
// and, when it is a 32-bit program, one whose manifest names an execution
// level. Without one, Windows with UAC on takes a 32-bit program whose name
// holds "setup" for an installer that needs elevation, and CreateProcessW
// then fails with ERROR_ELEVATION_REQUIRED (740): every run would end 103.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe_image.h"

namespace inspector {

struct SetupProgramFacts {
  bool executable = false;  // read as a PE image
  ImageFacts image;
  bool has_execution_level = false;
  std::string execution_level;  // the level attribute, when named
};

// The requestedExecutionLevel element's level in a manifest's text.
bool FindExecutionLevel(const std::string& manifest, std::string* level);

// Each problem as one sentence about "the setup program"; empty when the
// bootstrapper can start it.
std::vector<std::string> SetupProgramProblems(const std::vector<unsigned char>& bytes, SetupProgramFacts* facts);
std::vector<std::string> SetupProgramProblems(const unsigned char* data, uint64_t size, SetupProgramFacts* facts);

// The execution level when it makes Windows ask for elevation
// (requireAdministrator, or highestAvailable for a member of the
// administrators); empty otherwise. Started from an unelevated process,
// such a program fails with ERROR_ELEVATION_REQUIRED (740): CreateProcessW
// never shows the elevation prompt.
std::string ElevationLevel(const SetupProgramFacts& facts);

// One line of what the setup program is, for the report.
std::string DescribeSetupProgram(const SetupProgramFacts& facts);

}  // namespace inspector
