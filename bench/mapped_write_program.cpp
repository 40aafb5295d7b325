// The mapped write of bench/mapped_write.cpp as a 32-bit image under Wine,
// with no runtime, as the bootstrapper runs: makes the directory that
// BENCH_WRITE_DIR names, writes the file that BENCH_WRITE_SOURCE names into
// it from a read-only view of that file in pieces of 8 MiB, deletes it and
// the directory, and appends "write=US delete=US" (microseconds) to the file
// that BENCH_WRITE_TIMES names. Set beside the bootstrapper's stages, it tells
// what the platform costs from what the bootstrapper's own code adds.
#include <windows.h>

namespace {

const DWORD PIECE = 8 * 1024 * 1024;
const DWORD CAPACITY = 520;

bool Variable(const wchar_t* name, wchar_t* value) {
  const DWORD length = GetEnvironmentVariableW(name, value, CAPACITY);
  return length != 0 && length < CAPACITY;
}

char* AppendNumber(char* at, unsigned long long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *at++ = digits[--count];
  return at;
}

char* AppendText(char* at, const char* text) {
  while (*text != 0) *at++ = *text++;
  return at;
}

// The name part of path, after its last backslash.
const wchar_t* NamePart(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* at = path; *at != 0; ++at)
    if (*at == L'\\') name = at + 1;
  return name;
}

bool WriteFromView(const BYTE* data, DWORD size, const wchar_t* target) {
  HANDLE file = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = true;
  for (DWORD done = 0; written && done < size;) {
    const DWORD piece = size - done < PIECE ? size - done : PIECE;
    DWORD count = 0;
    written = WriteFile(file, data + done, piece, &count, nullptr) && count == piece;
    done += piece;
  }
  return CloseHandle(file) && written;
}

UINT Run() {
  wchar_t source[CAPACITY], directory[CAPACITY], times[CAPACITY], target[2 * CAPACITY];
  if (!Variable(L"BENCH_WRITE_SOURCE", source) || !Variable(L"BENCH_WRITE_DIR", directory) ||
      !Variable(L"BENCH_WRITE_TIMES", times)) {
    return 2;
  }
  lstrcpyW(target, directory);
  lstrcatW(target, L"\\");
  lstrcatW(target, NamePart(source));
  HANDLE file = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const DWORD size = GetFileSize(file, nullptr);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  const BYTE* view =
      mapping != nullptr ? static_cast<const BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
  if (view == nullptr) return 1;
  LARGE_INTEGER frequency, begin, written, deleted;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  const bool ok = CreateDirectoryW(directory, nullptr) && WriteFromView(view, size, target);
  QueryPerformanceCounter(&written);
  DeleteFileW(target);
  const bool removed = RemoveDirectoryW(directory) != FALSE;
  QueryPerformanceCounter(&deleted);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(file);
  const unsigned long long ticks = static_cast<unsigned long long>(frequency.QuadPart);
  char line[96];
  char* at = AppendText(line, "write=");
  at = AppendNumber(at, static_cast<unsigned long long>(written.QuadPart - begin.QuadPart) * 1000000 / ticks);
  at = AppendText(at, " delete=");
  at = AppendNumber(at, static_cast<unsigned long long>(deleted.QuadPart - written.QuadPart) * 1000000 / ticks);
  at = AppendText(at, "\n");
  HANDLE log = CreateFileW(times, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 1;
  DWORD count = 0;
  WriteFile(log, line, static_cast<DWORD>(at - line), &count, nullptr);
  CloseHandle(log);
  return ok && removed ? 0 : 1;
}

}  // namespace

extern "C" void __stdcall MappedWriteEntry() { ExitProcess(Run()); }
