// The image's entry point, run as the image runs it, with the calls that
// decide where libraries come from routed through the recorder: the library
// search that the entry point restricts, and every library that the run
// loads. A test program, not an image: main() starts the recording and then
// calls the entry point, which ends the process from inside; the calls are
// written to the file that ENTRY_PROBE_REPORT names just before that end, one
// line each: function, tab, path, tab, flags in hexadecimal.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "support/call_recorder.h"

extern "C" void __stdcall BootstrapperEntry();

namespace {

test_support::CallRecorder* recorder = nullptr;
test_support::ImportPatch* exit_patch = nullptr;

void WriteReport() {
  const wchar_t* path = _wgetenv(L"ENTRY_PROBE_REPORT");
  if (path == nullptr || recorder == nullptr) return;
  FILE* report = _wfopen(path, L"w");
  if (report == nullptr) return;
  for (const test_support::RecordedCall& call : recorder->calls()) {
    std::fprintf(report, "%s\t%ls\t%lx\n", call.function.c_str(), call.text.c_str(),
                 static_cast<unsigned long>(call.flags));
  }
  std::fclose(report);
}

void WINAPI ReportAndExit(UINT code) {
  WriteReport();
  reinterpret_cast<void(WINAPI*)(UINT)>(reinterpret_cast<void (*)()>(exit_patch->original()))(code);
}

}  // namespace

int main() {
  static test_support::CallRecorder calls({"SetDllDirectoryW", "SetDefaultDllDirectories", "LoadLibraryExW"});
  if (!calls.active()) return 2;
  static test_support::ImportPatch exit("ExitProcess", reinterpret_cast<void*>(&ReportAndExit));
  if (exit.original() == nullptr) return 2;
  recorder = &calls;
  exit_patch = &exit;
  BootstrapperEntry();
  return 3;
}
