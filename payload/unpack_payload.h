// Turning the payload of the image into the two files of an install run: the
// product archive, and the setup program at work_dir + "setup.exe", unpacked
// by the route that the payload's resource types prescribe (patch, cabinet or
// plain: payload/payload_format.h). Only files are written here: the patch
// route's run of the installed setup program is the run sequence's.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"

// What the unpacking wrote.
enum class UnpackOutcome : uint32_t {
  // Not the two files: see UnpackPayload for what stays.
  NOT_UNPACKED,
  // archive_path and setup_path name the written archive and the setup
  // program to run.
  SETUP_UNPACKED,
  // archive_path names the archive and setup_path the patch, let go of: the
  // installed setup program is to build the new one at PatchedSetupPath from
  // it, and TakePatchedSetup then ends the route.
  PATCH_UNPACKED,
};

// work_dir is only read, and work_dir_hold (MakeWorkDirectory's hold of it) is what every file is
// written, renamed, held and deleted relative to: nothing is opened by a path that is resolved
// again. archive_path and setup_path are empty on entry. A file of the payload that is already in
// the work directory fails the unpacking and stays as it was. On SETUP_UNPACKED *setup_hold (if
// given) holds the setup program from its write on, shared for reading only; the caller closes it
// once the setup process has been compared with it. Otherwise it is null.
UnpackOutcome UnpackPayload(HMODULE module, PathBuffer& work_dir, HANDLE work_dir_hold, PathBuffer& archive_path,
                            PathBuffer& setup_path, HANDLE* setup_hold = nullptr);

// work_dir + "setup.exe", where every route leaves the setup program to run;
// false when it does not fit.
bool PatchedSetupPath(const PathBuffer& work_dir, PathBuffer& path);

// The patch route's end, once the installed setup program has ended. Given
// patched, the new setup program (it wrote the file itself, so no hold can go
// back to the write) is held from now on as the other routes hold theirs
// (*setup_hold, if given), and setup_path names it; the patch stays. Otherwise,
// or when it cannot be held, the patch that setup_path names is deleted and
// the result is false.
bool TakePatchedSetup(bool patched, HANDLE work_dir_hold, const PathBuffer& new_setup_path, PathBuffer& setup_path,
                      HANDLE* setup_hold = nullptr);
