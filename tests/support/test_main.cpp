// The main function of every test program. GoogleTest on Windows starts a
// watcher thread for each thread that first makes an assertion; in a test
// that passes within a millisecond the process then ends while that thread
// is still being set up, and Wine dies of SIGSEGV in the signal handler that
// ends such a thread (in pthread_sigmask, then in NtCurrentTeb, as core dumps
// of those runs show), after the test printed PASSED. So the main thread is
// made known to GoogleTest before any test runs, and the tests start only
// once the watcher thread has come up: the system calls each thread's TLS
// callbacks with DLL_THREAD_ATTACH when the thread is set up and about to run
// its start routine, and a callback of ours notes which thread that was.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// The threads that have come up, up to a bound; written only by the TLS
// callback, one slot per thread.
const LONG MAX_THREADS = 256;
volatile LONG attached_count = 0;
volatile DWORD attached[MAX_THREADS];

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH) return;
  const LONG slot = InterlockedIncrement(&attached_count) - 1;
  if (slot < MAX_THREADS) attached[slot] = GetCurrentThreadId();
}

bool HasAttached(DWORD thread_id) {
  const LONG count = attached_count < MAX_THREADS ? attached_count : MAX_THREADS;
  for (LONG i = 0; i < count; ++i) {
    if (attached[i] == thread_id) return true;
  }
  return false;
}

// The other threads of this process now.
std::set<DWORD> OtherThreads() {
  std::set<DWORD> threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId()) {
      threads.insert(entry.th32ThreadID);
    }
  }
  CloseHandle(snapshot);
  return threads;
}

// GoogleTest keeps a trace per thread: one made and gone registers the
// calling thread, and so starts the thread's watcher.
void MakeThreadKnownToGoogleTest() {
  const ::testing::ScopedTrace trace(__FILE__, __LINE__, "this thread, made known to GoogleTest");
}

// Makes GoogleTest register the main thread, and waits until each thread
// started meanwhile, its watcher, has come up or ended.
void StartGoogleTestWatcher() {
  const std::set<DWORD> before = OtherThreads();
  MakeThreadKnownToGoogleTest();
  for (const DWORD thread_id : OtherThreads()) {
    if (before.count(thread_id) != 0) continue;
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, thread_id);
    if (thread == nullptr) continue;  // gone already
    while (!HasAttached(thread_id) && WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) {
    }
    CloseHandle(thread);
  }
}

}  // namespace

// The TLS callback, in the section between the C runtime's first and last
// entries of the callback array.
extern "C" __attribute__((section(".CRT$XLM"), used)) const PIMAGE_TLS_CALLBACK test_main_thread_callback =
    OnThreadEvent;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  StartGoogleTestWatcher();
  return RUN_ALL_TESTS();
}
