// The hold of a file the run has just written, taken over from the handle it
// was written through, so that from the write on nobody can change it before
// it is used.
#pragma once

#include <windows.h>

// The writing handle (written) is closed only once a handle sharing
// everything holds the file, and that one once a handle with held_access
// sharing reading alone holds it; the last open fails if anybody opened the
// file for writing in between. The system's own open to start a program
// still succeeds. written is closed either way, *closed saying whether that
// close succeeded. The hold, or INVALID_HANDLE_VALUE when the file could not
// be held.
HANDLE HoldWrittenFile(HANDLE written, DWORD held_access, bool* closed);
