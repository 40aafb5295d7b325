// The Windows calls that the product's code makes, seen from inside a test
// process, for flags whose effect only Windows shows. The product's library
// is linked into the test executable, so its calls to the system go through
// the executable's import address table: a CallRecorder points chosen
// entries of that table at wrappers that keep the arguments and call the real
// function, and puts the entries back when it goes. The product's code runs
// as it is; only what it asks of the system is written down.
//
// Kept are the calls made on the thread that made the recorder, while it
// lives. The test's own code uses the same table: a test picks the product's
// calls by their arguments, or records only around one product call.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

// Points every import of the test executable named function (by any library)
// at replacement for one scope. original() is what the entry held; null, and
// nothing patched, when the executable does not import the function.
class ImportPatch {
 public:
  ImportPatch(const char* function, void* replacement);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  void* original() const { return original_; }

 private:
  std::vector<void**> slots_;
  void* original_ = nullptr;
};

// One entry of a DACL or SACL as it reached the system: its type, flags,
// access mask (a mandatory label's: its policy) and the bytes of its SID.
struct RecordedAce {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::vector<BYTE> sid;
};

// One call, its arguments as the system received them. Fields a function
// does not have stay 0 or empty.
struct RecordedCall {
  std::string function;
  // The path (CreateFileW, CreateDirectoryW, SetFileAttributesW,
  // LoadLibraryExW, SetDllDirectoryW, which shows a null one as "(null)"),
  // the pattern (FindFirstFileW, FindFirstFileExW) or the command line
  // (CreateProcessW).
  std::wstring text;
  DWORD access = 0;       // CreateFileW: desired access
  DWORD share = 0;        // CreateFileW: share mode
  DWORD disposition = 0;  // CreateFileW: creation disposition
  // CreateFileW: flags and attributes; CreateProcessW: creation flags;
  // LoadLibraryExW, SetDefaultDllDirectories, FindFirstFileExW: flags;
  // SetFileAttributesW: the attributes.
  DWORD flags = 0;
  // CreateDirectoryW: whether a security descriptor came with the call, and
  // its control bits (SE_DACL_PROTECTED...).
  bool has_descriptor = false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  // CreateDirectoryW: the descriptor's DACL, entry by entry, in order (empty
  // for none or a null one; dacl_present tells them apart from an empty one).
  bool dacl_present = false;
  std::vector<RecordedAce> dacl;
  // CreateDirectoryW: the descriptor's SACL (where a mandatory label goes),
  // entry by entry, the same way.
  bool sacl_present = false;
  std::vector<RecordedAce> sacl;
  // CreateProcessW: the handle inheritance, whether an environment block or
  // a current directory was given, and the startup record.
  BOOL inherit_handles = FALSE;
  bool environment_given = false;
  bool directory_given = false;
  STARTUPINFOW startup{};
  // CreateFileW, CreateProcessW (the process), CloseHandle, FindFirstFileW,
  // FindFirstFileExW, FindClose: the handle returned or closed;
  // CreateProcessW: the thread's in second_handle.
  HANDLE handle = nullptr;
  HANDLE second_handle = nullptr;
  // SetFileTime: the creation time, when one was given, and whether a last
  // access or last write time came with it (the file is in handle).
  bool creation_given = false;
  FILETIME creation{};
  bool other_times_given = false;
  // HeapAlloc: the block returned and its size; HeapFree: the block freed.
  const void* block = nullptr;
  SIZE_T size = 0;
  // The call's success (a non-null, valid result or TRUE).
  bool succeeded = false;
};

// Records the functions named, out of CreateFileW, CreateDirectoryW,
// CreateProcessW, CloseHandle, SetFileAttributesW, SetFileTime, LoadLibraryExW,
// SetDllDirectoryW, SetDefaultDllDirectories (which the product looks up with
// GetProcAddress: the lookup hands out the wrapper), HeapAlloc, HeapFree,
// FindFirstFileW, FindFirstFileExW and FindClose.
// One recorder at a time.
class CallRecorder {
 public:
  explicit CallRecorder(std::initializer_list<const char*> functions);
  ~CallRecorder();
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  // Whether every function named is routed through its wrapper.
  bool active() const { return active_; }
  const std::vector<RecordedCall>& calls() const { return calls_; }
  std::vector<RecordedCall> CallsOf(const char* function) const;
  void Clear() { calls_.clear(); }

  // For the wrappers: keeps call when it was made on the recording thread.
  void Keep(const RecordedCall& call);

 private:
  std::vector<std::unique_ptr<ImportPatch>> patches_;
  std::vector<RecordedCall> calls_;
  DWORD thread_;
  bool active_ = true;
};

// Whether a LoadLibraryExW call names a library of the system directory by
// its full path, with LOAD_WITH_ALTERED_SEARCH_PATH (Windows then looks for
// the libraries that it imports in that directory first, not in the
// executable's, where a download lies among anybody's files; also on a
// system without SetDefaultDllDirectories) or LOAD_LIBRARY_SEARCH_SYSTEM32
// (in the system directory only; a system without SetDefaultDllDirectories
// fails such a load).
bool LoadsFromSystemDirectory(const RecordedCall& load);

}  // namespace test_support
