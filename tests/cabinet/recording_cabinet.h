// A stand-in cabinet library for the tests: it exports the three
// decompression entry points, passes every call on to the system's
// cabinet.dll, and records what it was given. A test puts its module into the
// cabinet library record to see calls that the real library leaves invisible.
// It also stands between the decompressor and the callbacks it is given, and
// counts the blocks and file handles that are still open through them.
#pragma once

#include "cabinet/cabinet_callbacks.h"
#include "cabinet/fdi_interface.h"

struct RecordedCabinetCalls {
  int creates;
  int copies;
  int destroys;
  HFDI created;
  HFDI destroyed;
  char cabinet_name[1024];
  char cabinet_path[1024];
  void* user_value;
  // The destination name that the user value carried to the notifications.
  const wchar_t* destination_name;
  BOOL copy_result;
  // Blocks allocated and not yet released through the memory callbacks.
  int live_blocks;
  // Handles opened through the open callback or the copy notification and
  // not yet closed through the close callback or the close notification.
  int live_handles;
  int blocks_allocated;
  int handles_opened;
};

typedef RecordedCabinetCalls*(__cdecl* RecordedCabinetCallsFunction)();
