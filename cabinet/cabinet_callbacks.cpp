#include "cabinet/cabinet_callbacks.h"

#include "files/relative_open.h"
#include "files/written_file.h"

// Open flags that the decompressor passes to CabOpen, the runtime's _O_WRONLY,
// _O_RDWR and _O_CREAT under names of our own (the image includes no runtime
// header, and names with a leading underscore are the runtime's).
static const int OPEN_WRITE_ONLY = 0x0001;
static const int OPEN_READ_WRITE = 0x0002;
static const int OPEN_CREATE = 0x0100;

// Read-only, hidden, system and archive: the attributes a cabinet stores
// under the same bits as the platform.
static const USHORT KEPT_ATTRIBUTES = 0x27;

void* DIAMONDAPI HeapAllocate(ULONG size) { return HeapAlloc(GetProcessHeap(), 0, size); }

// cppcheck-suppress constParameterPointer ; the signature is FDI's PFNFREE
void DIAMONDAPI HeapRelease(void* block) { HeapFree(GetProcessHeap(), 0, block); }

// The decompressor carries platform handles in its integer handle type.
// NOLINTNEXTLINE(performance-no-int-to-ptr): the handle travels as an integer by the interface's design
static HANDLE AsHandle(INT_PTR file) { return reinterpret_cast<HANDLE>(file); }

static INT_PTR AsCabinetHandle(HANDLE file) { return reinterpret_cast<INT_PTR>(file); }

void HeldCabinetName(HANDLE cabinet, char* name) {
  const char digits[] = "0123456789abcdef";
  uint64_t value = static_cast<uint64_t>(reinterpret_cast<UINT_PTR>(cabinet));
  name[0] = '|';
  for (int i = 16; i >= 1; --i, value >>= 4) name[i] = digits[value & 0xF];
  name[17] = 0;
}

// The handle that text names, as HeldCabinetName wrote it; false for any
// other text.
static bool ParseHeldCabinetName(const char* text, HANDLE* cabinet) {
  if (text == nullptr || text[0] != '|') return false;
  uint64_t value = 0;
  for (int i = 1; i <= 16; ++i) {
    const char c = text[i];
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a') + 10;
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  if (text[17] != 0) return false;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle travels as text through the decompressor
  *cabinet = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(value));
  return true;
}

// cppcheck-suppress constParameterPointer ; the signature is FDI's PFNOPEN
INT_PTR DIAMONDAPI CabOpen(char* path, int flags, int mode) {
  (void)mode;
  HANDLE cabinet = nullptr;
  if ((flags & (OPEN_WRITE_ONLY | OPEN_READ_WRITE | OPEN_CREATE)) != 0) return -1;
  if (!ParseHeldCabinetName(path, &cabinet)) return -1;
  return AsCabinetHandle(ReOpenFile(cabinet, GENERIC_READ, FILE_SHARE_READ, 0));
}

UINT DIAMONDAPI CabRead(INT_PTR file, void* buffer, UINT count) {
  DWORD transferred = 0;
  if (!ReadFile(AsHandle(file), buffer, count, &transferred, nullptr)) return static_cast<UINT>(-1);
  return transferred;
}

// cppcheck-suppress constParameterPointer ; the signature is FDI's PFNWRITE
UINT DIAMONDAPI CabWrite(INT_PTR file, void* buffer, UINT count) {
  DWORD transferred = 0;
  if (!WriteFile(AsHandle(file), buffer, count, &transferred, nullptr)) return static_cast<UINT>(-1);
  return transferred;
}

int DIAMONDAPI CabClose(INT_PTR file) { return CloseHandle(AsHandle(file)) ? 0 : -1; }

LONG DIAMONDAPI CabSeek(INT_PTR file, LONG distance, int origin) {
  // The decompressor's origins 0, 1, 2 are the platform's FILE_BEGIN,
  // FILE_CURRENT, FILE_END; positions stay within 32 bits.
  return static_cast<LONG>(SetFilePointer(AsHandle(file), distance, nullptr, static_cast<DWORD>(origin)));
}

// The stored date and time are local; the creation time is set in UTC. A
// value that is no calendar time sets nothing.
static void SetCreationTime(HANDLE file, USHORT date, USHORT time) {
  FILETIME local;
  FILETIME universal;
  if (!DosDateTimeToFileTime(date, time, &local)) return;
  if (!LocalFileTimeToFileTime(&local, &universal)) return;
  SetFileTime(file, &universal, nullptr, nullptr);
}

// The stored attributes, set through the writing handle, never by path.
static void SetStoredAttributes(HANDLE written, USHORT attributes) {
  FILE_BASIC_INFO basic;
  FillBytes(&basic, 0, sizeof basic);
  // Zero leaves the attributes as they are; a normal file is 0x80.
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(written, FileBasicInfo, &basic, sizeof basic);
}

static void ReleaseHeld(ExpansionTarget* target) {
  if (target->held != nullptr && target->held != INVALID_HANDLE_VALUE) CloseHandle(target->held);
  target->held = nullptr;
}

INT_PTR DIAMONDAPI CabNotify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* record) {
  ExpansionTarget* target = static_cast<ExpansionTarget*>(record->pv);
  switch (type) {
    case fdintCABINET_INFO:
    case fdintENUMERATE: return 0;
    case fdintCOPY_FILE: {
      // Whatever name the cabinet stores: every file goes to the destination,
      // and each one truncates what the one before it wrote. A file that was
      // there before the expansion is not ours to replace.
      target->file_written = false;
      ReleaseHeld(target);
      HANDLE file = OpenFileInDirectory(
          target->directory, target->destination_name, GENERIC_WRITE, FILE_SHARE_READ,
          target->created ? EntryDisposition::TRUNCATE_OR_CREATE : EntryDisposition::CREATE_NEW_ONLY);
      if (file != INVALID_HANDLE_VALUE) target->created = true;
      return AsCabinetHandle(file);
    }
    case fdintCLOSE_FILE_INFO: {
      HANDLE written = AsHandle(record->hf);
      SetCreationTime(written, record->date, record->time);
      SetStoredAttributes(written, record->attribs & KEPT_ATTRIBUTES);
      bool closed = false;
      target->held = HoldWrittenFile(written, GENERIC_READ, &closed);
      // A file that could not be held may have been changed by somebody
      // else: it is no file of the cabinet.
      const bool kept = closed && target->held != INVALID_HANDLE_VALUE;
      if (target->held == INVALID_HANDLE_VALUE) target->held = nullptr;
      target->file_written = kept;
      return kept ? 1 : 0;
    }
    case fdintPARTIAL_FILE:
    case fdintNEXT_CABINET:
    default:
      // Part of a cabinet set: only a cabinet that holds its files whole
      // expands. The destination may be left partly written.
      return -1;
  }
}
