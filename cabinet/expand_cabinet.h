// Expansion of a cabinet file through the system's cabinet library.
#pragma once

#include <windows.h>

#include "text/bounded_string.h"

// Writes what the cabinet at source_path holds to destination_path (both full
// paths): every file of the cabinet to that one path, so the last one stays,
// with its stored creation time and attributes. True when the decompressor
// reports success and a file of the cabinet was written at the destination
// and closed: a cabinet that holds no file fails. A destination that exists
// before the expansion fails it and stays as it was. Deletes nothing: on
// failure the destination may be left partly written, and the cabinet file
// always stays. On success *held (if given) is a handle that has held the
// destination since its write, sharing only reading (cabinet_callbacks.h);
// the caller closes it. Otherwise *held is null.
bool ExpandCabinet(const WideChar* source_path, const WideChar* destination_path, HANDLE* held = nullptr);
