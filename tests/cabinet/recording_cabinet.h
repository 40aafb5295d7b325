// A stand-in cabinet library for the tests: it exports the three
// decompression entry points, passes every call on to the system's
// cabinet.dll, and records what it was given. A test puts its module into the
// cabinet library record to see calls that the real library leaves invisible.
#pragma once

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
  BOOL copy_result;
};

typedef RecordedCabinetCalls*(__cdecl* RecordedCabinetCallsFunction)();
