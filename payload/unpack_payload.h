// Turning the payload of the image into the two files of an install run: the
// product archive, and the setup program at work_dir + "setup.exe", unpacked
// by the route that the payload's resource types prescribe (patch in "B7",
// cabinet in "BL", plain in "BN").
#pragma once

#include <windows.h>

#include "options/launch_options.h"
#include "text/bounded_string.h"

// work_dir is only read, and work_dir_hold (MakeWorkDirectory's hold of it) is what every file is
// written, renamed, held and deleted relative to: nothing is opened by a path that is resolved
// again. archive_path and setup_path are empty on entry. True when they name the
// written archive and the setup program to run. A file of the payload that is already in the work
// directory fails the unpacking and stays as it was. On true *setup_hold (if given) holds the setup
// program, shared for reading only: from its write on in the cabinet and plain routes, from the end
// of the installed setup program in the patch route; the caller closes it once the setup process has
// been compared with it. Otherwise it is null. When false, *arguments_left_out (if given) tells whether it was
// because the bootstrapper's own arguments did not all fit behind the installed setup program's
// command line, which was then not started.
bool UnpackPayload(const LaunchOptions& options, HMODULE module, PathBuffer& work_dir, HANDLE work_dir_hold,
                   PathBuffer& archive_path, PathBuffer& setup_path, HANDLE* setup_hold = nullptr,
                   bool* arguments_left_out = nullptr);
