// The system's cabinet library, loaded at run time on first use and never
// unloaded, and its three decompression entry points.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "cabinet/fdi_interface.h"
#include "text/bounded_string.h"

// The process's one piece of global state: all null at start (a plain record
// without constructor, zeroed with the image). Written only by the loading
// below.
struct CabinetApi {
  HMODULE library;
  FdiCreateFunction fdi_create;
  FdiDestroyFunction fdi_destroy;
  FdiCopyFunction fdi_copy;
};

extern CabinetApi cabinet_api;

// Candidate paths of the library, with environment references, in the order
// they are tried.
extern const WideChar* const CABINET_LIBRARY_PATHS[3];

// While no library is loaded, tries each candidate in order: its environment
// references are expanded (an undefined one stays as written) and, when the
// expansion fits in 260 characters, it is loaded. The first load that gives
// a module ends the search. True when a library is loaded, now or earlier.
bool LoadCabinetLibraryFrom(const WideChar* const* paths, uint32_t count);

// Loads the library from CABINET_LIBRARY_PATHS if need be and looks the
// entry points up again. True when all three are present.
bool LoadCabinetApi();
