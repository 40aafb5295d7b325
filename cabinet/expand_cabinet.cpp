#include "cabinet/expand_cabinet.h"

#include <windows.h>

#include "cabinet/cabinet_api.h"
#include "cabinet/cabinet_callbacks.h"

// Runs one decompression context over the cabinet; the context is destroyed
// whatever the copy gave. The decompressor reports success for a cabinet that
// holds no file: only a file written at the destination and closed counts.
bool ExpandHeldCabinet(HANDLE cabinet, HANDLE directory, const WideChar* destination_name, HANDLE* held) {
  if (held != nullptr) *held = nullptr;
  if (!LoadCabinetApi()) return false;
  ERF error;
  FillBytes(&error, 0, sizeof error);
  HFDI context = cabinet_api.fdi_create(HeapAllocate, HeapRelease, CabOpen, CabRead, CabWrite, CabClose, CabSeek,
                                        cpuUNKNOWN, &error);
  if (context == nullptr) return false;
  ExpansionTarget target = {directory, destination_name, false, false, nullptr};
  // The decompressor joins the two into the text it hands to CabOpen: no
  // directory, and the name of the held cabinet.
  char name[HELD_CABINET_NAME_SIZE];
  HeldCabinetName(cabinet, name);
  char no_directory[1] = {0};
  const bool copied = cabinet_api.fdi_copy(context, name, no_directory, 0, CabNotify, nullptr, &target) != FALSE;
  cabinet_api.fdi_destroy(context);
  const bool expanded = copied && target.file_written;
  if (expanded && held != nullptr) {
    *held = target.held;
  } else if (target.held != nullptr) {
    CloseHandle(target.held);
  }
  return expanded;
}
