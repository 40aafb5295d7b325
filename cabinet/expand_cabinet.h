// Expansion of a cabinet file through the system's cabinet library.
#pragma once

#include <windows.h>

#include "text/bounded_string.h"

// Writes what the cabinet open on cabinet (a handle with read access that
// shares reading) holds to destination_name in the held directory: every file
// of the cabinet to that one name, so the last one stays, with its stored
// creation time and attributes. Nothing is opened by a path: the cabinet is
// read through handles opened from cabinet, the destination made relative to
// directory. True when the decompressor reports success and a file of the
// cabinet was written at the destination and closed: a cabinet that holds no
// file fails. An entry of that name before the expansion fails it and stays
// as it was. Deletes nothing: on failure the destination may be left partly
// written. On success *held (if given) is a handle that has held the
// destination since its write, sharing only reading (cabinet_callbacks.h);
// the caller closes it. Otherwise *held is null.
bool ExpandHeldCabinet(HANDLE cabinet, HANDLE directory, const WideChar* destination_name, HANDLE* held = nullptr);
