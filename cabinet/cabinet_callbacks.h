// What the decompressor is given in place of its own memory and file access:
// process-heap blocks, file callbacks on platform handles (no path is ever
// opened), and the notification callback that sends every file of a cabinet
// to the one destination path.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "cabinet/fdi_interface.h"
#include "text/bounded_string.h"

// Blocks of the process heap, contents undefined; null on exhaustion.
void* DIAMONDAPI HeapAllocate(ULONG size);
void DIAMONDAPI HeapRelease(void* block);

// The text under which CabOpen opens the file that cabinet is open on: "|"
// (which no file name holds) and the handle's value in 16 hexadecimal digits.
// name has room for HELD_CABINET_NAME_SIZE bytes.
const uint32_t HELD_CABINET_NAME_SIZE = 18;
void HeldCabinetName(HANDLE cabinet, char* name);

// Handles are the platform's file handles; -1 reports failure. The cabinet is
// never opened by a path: the expansion hands the decompressor the text that
// HeldCabinetName makes of a handle it holds, and CabOpen opens that handle's
// file again for reading, sharing only reading. Any other text, and any flag
// asking for writing (_O_WRONLY 0x0001, _O_RDWR 0x0002, _O_CREAT 0x0100), is
// refused.
INT_PTR DIAMONDAPI CabOpen(char* path, int flags, int mode);
UINT DIAMONDAPI CabRead(INT_PTR file, void* buffer, UINT count);
UINT DIAMONDAPI CabWrite(INT_PTR file, void* buffer, UINT count);
int DIAMONDAPI CabClose(INT_PTR file);
LONG DIAMONDAPI CabSeek(INT_PTR file, LONG distance, int origin);

// What one expansion hands to its notifications: the held directory and the
// destination's name in it; whether a file of the cabinet has been written
// there and closed since the destination was last created (a cabinet that
// holds no file never sets it); whether this expansion created the
// destination; and the handle that holds the last file written there (null
// before), open for reading and sharing nothing but reading, which the
// expansion's caller closes.
struct ExpansionTarget {
  HANDLE directory;
  const WideChar* destination_name;
  bool file_written;
  bool created;
  HANDLE held;
};

// record->pv is the address of an ExpansionTarget. Refuses cabinets that
// belong to a set; creates the destination for every file, relative to the
// held directory (files/relative_open.h), the first time as a new file only
// (anything already there, a link included, fails the expansion, untouched,
// and is never written through its hard links or followed); gives it the stored time as its
// creation time and the stored attributes; and holds it from its write on,
// so that nobody can rewrite or rename it while the hold lasts.
INT_PTR DIAMONDAPI CabNotify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* record);
