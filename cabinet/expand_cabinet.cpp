#include "cabinet/expand_cabinet.h"

#include <windows.h>

#include "cabinet/cabinet_api.h"
#include "cabinet/cabinet_callbacks.h"

// Index of the last backslash among source_path[1..], or -1.
static int SplitPoint(const WideChar* source_path) {
  // cppcheck-suppress lstrlenWCalled ; source_path is a terminated path buffer of ours
  for (int i = lstrlenW(source_path); i >= 1; --i) {
    if (source_path[i] == L'\\') return i;
  }
  return -1;
}

// Runs one decompression context over the cabinet; the context is destroyed
// whatever the copy gave. The decompressor reports success for a cabinet that
// holds no file: only a file written at the destination and closed counts.
static bool CopyWithNewContext(char* name, char* directory, const WideChar* destination_path, HANDLE* held) {
  ERF error;
  FillBytes(&error, 0, sizeof error);
  HFDI context = cabinet_api.fdi_create(HeapAllocate, HeapRelease, CabOpen, CabRead, CabWrite, CabClose, CabSeek,
                                        cpuUNKNOWN, &error);
  if (context == nullptr) return false;
  ExpansionTarget target = {destination_path, false, false, nullptr};
  // The decompressor joins directory and name into the path that it opens.
  const bool copied = cabinet_api.fdi_copy(context, name, directory, 0, CabNotify, nullptr, &target) != FALSE;
  cabinet_api.fdi_destroy(context);
  const bool expanded = copied && target.file_written;
  if (expanded && held != nullptr) {
    *held = target.held;
  } else if (target.held != nullptr) {
    CloseHandle(target.held);
  }
  return expanded;
}

bool ExpandCabinet(const WideChar* source_path, const WideChar* destination_path, HANDLE* held) {
  if (held != nullptr) *held = nullptr;
  if (!LoadCabinetApi()) return false;
  const int split = SplitPoint(source_path);
  if (split < 0) return false;
  char* name = ToUtf8Block(source_path + split + 1, -1);
  char* directory = ToUtf8Block(source_path, split + 1);
  bool expanded = false;
  if (name != nullptr && directory != nullptr) expanded = CopyWithNewContext(name, directory, destination_path, held);
  if (name != nullptr) HeapRelease(name);
  if (directory != nullptr) HeapRelease(directory);
  return expanded;
}
