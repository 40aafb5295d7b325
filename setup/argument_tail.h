// The text side of handing the bootstrapper's arguments on: which part of the
// raw command line goes behind the setup program's command line. Pure text
// work on bounded buffers, with no platform call, so that it can be checked
// on its own.
#pragma once

#include <stdint.h>

#include "text/bounded_string.h"

// Ends command with the arguments of raw (the process's command line as it
// was received; null appends nothing), given the program argument that the
// platform split from it, the argument count and the executable's file name.
// When program_argument ends with file_name, everything behind the
// program-name token goes on with its quoting and spacing, led by a blank;
// otherwise a blank and the whole raw command line. False when that text does
// not fit; command then reads as it did before.
bool AppendArgumentTail(const WideChar* program_argument, int32_t argc, const WideChar* raw, const WideChar* file_name,
                        CommandBuffer& command);
