// What the tests share: scratch directories on the real file system, file
// helpers, and running a real image as a child process with its own
// temporary directory.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under the test process's temporary directory, removed
// with all its content when the record goes. path() has no trailing backslash.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::wstring& path() const { return path_; }
  // path() + "\" + name
  std::wstring Child(const std::wstring& name) const;

 private:
  std::wstring path_;
};

// Removes a directory tree, clearing read-only attributes first.
void RemoveTree(const std::wstring& path);

bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool ReadFileBytes(const std::wstring& path, std::string* bytes);
bool FileExists(const std::wstring& path);
bool DirectoryExists(const std::wstring& path);

// The access the system granted handle (NtQueryObject's basic information:
// generic rights as they were mapped), 0 when it cannot be read.
ACCESS_MASK GrantedAccessOf(HANDLE handle);
// Names of the entries of a directory, without "." and "..", sorted.
std::vector<std::wstring> ListDirectory(const std::wstring& path);

// The directory that holds the running test executable, without a trailing
// backslash; images and helper programs are built next to it.
std::wstring ExecutableDirectory();
std::wstring BuiltProgram(const std::wstring& file_name);

struct ChildRun {
  bool started = false;
  DWORD exit_code = 0;
};

// Runs command_line (program and arguments, as the child will receive them)
// with the environment of this process, changed by overrides (a name mapped
// to an empty string removes the variable), and waits for its end. Wine
// starts a Linux program without a process handle, so there is nothing to
// wait for: started stays false (RunLinuxProgram waits for one).
ChildRun RunChild(const std::wstring& application, const std::wstring& command_line,
                  const std::map<std::wstring, std::wstring>& overrides = {},
                  const std::wstring& current_directory = L"");

// Under Wine: runs the Linux program application (a Windows path such as
// Z:\bin\ln) with command_line, and returns once it has ended; false when
// it could not be started or waited for.
bool RunLinuxProgram(const std::wstring& application, const std::wstring& command_line);

// Runs an image with TMP and TEMP pointing at temp_dir.
ChildRun RunImage(const std::wstring& image, const std::wstring& arguments, const std::wstring& temp_dir,
                  const std::map<std::wstring, std::wstring>& overrides = {});

// An image started with TMP and TEMP pointing at temp_dir, its first thread
// not yet running: ResumeThread(thread) lets it go. Null handles when it could
// not be started; the caller closes both.
struct SuspendedChild {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
};
SuspendedChild StartImageSuspended(const std::wstring& image, const std::wstring& arguments,
                                   const std::wstring& temp_dir,
                                   const std::map<std::wstring, std::wstring>& overrides = {});

// A child process cannot be given a redirected registry, so these runs use
// the real keys of the build tree's private prefix. Every test that creates
// client state there, or starts an install run that may tag it, holds this
// lock of the prefix's wineserver for its whole length.
class ClientStateGuard {
 public:
  ClientStateGuard() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\BootstrapperTestsClientState")) {
    if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
  }
  ~ClientStateGuard() {
    if (mutex_ == nullptr) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  ClientStateGuard(const ClientStateGuard&) = delete;
  ClientStateGuard& operator=(const ClientStateGuard&) = delete;

 private:
  HANDLE mutex_;
};

// Sets an environment variable of this process for one scope; children
// started meanwhile inherit it.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

// A directory held open as a run holds its work directory (listing, no
// delete sharing, the directory itself), for one scope: what the product
// opens relative to a hold is opened relative to get().
class HeldDirectory {
 public:
  explicit HeldDirectory(const std::wstring& path);
  ~HeldDirectory();
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  HANDLE get() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Wine's Linux name of a Windows path; empty when there is none.
std::wstring LinuxPath(const std::wstring& path);

// Under Wine a Windows program can make a Linux symbolic link only through a
// native program; Wine shows a path swapped for a link that way (a stand-in
// for a mount point or a directory link). Never point one at anything but
// scratch data: Wine deletes through such links.
bool MakeLinuxLink(const std::wstring& target, const std::wstring& link);

// Points the Linux link at link to target instead, as a mount point is
// retargeted: a new link renamed over the old one.
bool RetargetLinuxLink(const std::wstring& target, const std::wstring& link);

}  // namespace test_support
