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

// While no library is loaded, loads cabinet.dll from the system directory.
// True when a library is loaded, now or earlier.
bool LoadCabinetLibrary();

// Loads the library if need be and looks the entry points up again. True when all three are present.
bool LoadCabinetApi();
