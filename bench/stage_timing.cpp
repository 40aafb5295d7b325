// The stage marks of the measuring image (timing/stage_timing.h). Linked only
// into the benchmark's images: the shipped image has no writable data but the
// cabinet library cache, and no run of it writes anything like this.
#include <windows.h>
#include <stdint.h>

#include "timing/stage_timing.h"

namespace {

const uint32_t MARK_CAPACITY = 16;
const uint32_t LINE_CAPACITY = 1024;

const char* mark_names[MARK_CAPACITY];
LARGE_INTEGER mark_counts[MARK_CAPACITY];
uint32_t mark_count;

void AppendText(char* line, uint32_t& length, const char* text) {
  while (*text != 0 && length < LINE_CAPACITY) line[length++] = *text++;
}

void AppendNumber(char* line, uint32_t& length, uint64_t value) {
  char digits[24];
  uint32_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0 && length < LINE_CAPACITY) line[length++] = digits[--count];
}

}  // namespace

void MarkStage(const char* name) {
  if (mark_count == MARK_CAPACITY) return;
  QueryPerformanceCounter(&mark_counts[mark_count]);
  mark_names[mark_count++] = name;
}

// One line: each stage's name and its duration in microseconds since the mark
// before it. A file that cannot be opened gets nothing; the run goes on.
void WriteStageTimes() {
  WCHAR path[MAX_PATH];
  const DWORD path_length = GetEnvironmentVariableW(L"BOOTSTRAPPER_STAGE_TIMES", path, MAX_PATH);
  if (path_length == 0 || path_length >= MAX_PATH) return;
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return;
  char line[LINE_CAPACITY];
  uint32_t length = 0;
  for (uint32_t i = 1; i < mark_count; ++i) {
    const uint64_t ticks = static_cast<uint64_t>(mark_counts[i].QuadPart - mark_counts[i - 1].QuadPart);
    AppendText(line, length, i == 1 ? "" : " ");
    AppendText(line, length, mark_names[i]);
    AppendText(line, length, "=");
    AppendNumber(line, length, ticks * 1000000 / static_cast<uint64_t>(frequency.QuadPart));
  }
  AppendText(line, length, "\n");
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, length, &written, nullptr);
  CloseHandle(file);
}
