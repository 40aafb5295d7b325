#include "support/test_support.h"

#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <cwctype>

namespace test_support {

namespace {

std::atomic<unsigned> scratch_counter{0};

std::wstring TempRoot() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring root(buffer, n);
  if (!root.empty() && root.back() == L'\\') root.pop_back();
  root += L"\\bootstrapper-tests";
  CreateDirectoryW(root.c_str(), nullptr);
  return root;
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
  const std::wstring root = TempRoot();
  for (;;) {
    path_ = root + L"\\s" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(scratch_counter++);
    if (CreateDirectoryW(path_.c_str(), nullptr)) break;
  }
}

ScratchDirectory::~ScratchDirectory() { RemoveTree(path_); }

std::wstring ScratchDirectory::Child(const std::wstring& name) const { return path_ + L"\\" + name; }

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveTree(child);
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(child.c_str());
      } else {
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(path.c_str());
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

bool ReadFileBytes(const std::wstring& path, std::string* bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes->append(buffer, n);
  CloseHandle(file);
  return true;
}

bool FileExists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

ACCESS_MASK GrantedAccessOf(HANDLE handle) {
  // PUBLIC_OBJECT_BASIC_INFORMATION's first fields: attributes, then the
  // granted access.
  ULONG information[14] = {};
  typedef LONG(NTAPI * QueryObjectFunction)(HANDLE, int, void*, ULONG, ULONG*);
  const QueryObjectFunction query = reinterpret_cast<QueryObjectFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr || query(handle, 0, information, sizeof information, nullptr) < 0) return 0;
  return information[1];
}

bool DirectoryExists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> ListDirectory(const std::wstring& path) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

std::wstring ExecutableDirectory() {
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  std::wstring path(buffer, n);
  return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring BuiltProgram(const std::wstring& file_name) { return ExecutableDirectory() + L"\\" + file_name; }

namespace {

// Our environment with the overrides applied, as a CreateProcessW block.
// Names compare without regard to case, as the platform does.
std::wstring EnvironmentBlock(const std::map<std::wstring, std::wstring>& overrides) {
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> variables;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != 0; p += wcslen(p) + 1) {
    std::wstring entry = p;
    size_t equals = entry.find(L'=', 1);
    if (equals == std::wstring::npos) continue;
    std::wstring name = entry.substr(0, equals);
    variables[Upper(name)] = {name, entry.substr(equals + 1)};
  }
  FreeEnvironmentStringsW(block);
  for (const auto& item : overrides) {
    if (item.second.empty()) {
      variables.erase(Upper(item.first));
    } else {
      variables[Upper(item.first)] = {item.first, item.second};
    }
  }
  std::wstring environment;
  for (const auto& item : variables) environment += item.second.first + L"=" + item.second.second + L'\0';
  environment += L'\0';
  return environment;
}

bool Start(const std::wstring& application, const std::wstring& command_line,
           const std::map<std::wstring, std::wstring>& overrides, const std::wstring& current_directory, DWORD flags,
           PROCESS_INFORMATION* process) {
  std::wstring environment = EnvironmentBlock(overrides);
  std::vector<wchar_t> writable(command_line.begin(), command_line.end());
  writable.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  *process = {};
  return CreateProcessW(application.empty() ? nullptr : application.c_str(), writable.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | flags, &environment[0],
                        current_directory.empty() ? nullptr : current_directory.c_str(), &startup, process) != FALSE;
}

std::map<std::wstring, std::wstring> WithTemp(const std::wstring& temp_dir,
                                              const std::map<std::wstring, std::wstring>& overrides) {
  std::map<std::wstring, std::wstring> environment = overrides;
  environment[L"TMP"] = temp_dir;
  environment[L"TEMP"] = temp_dir;
  return environment;
}

std::wstring ImageCommandLine(const std::wstring& image, const std::wstring& arguments) {
  std::wstring command_line = L"\"" + image + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  return command_line;
}

}  // namespace

ChildRun RunChild(const std::wstring& application, const std::wstring& command_line,
                  const std::map<std::wstring, std::wstring>& overrides, const std::wstring& current_directory) {
  PROCESS_INFORMATION process;
  ChildRun run;
  if (!Start(application, command_line, overrides, current_directory, 0, &process)) return run;
  // Wine's start of a Linux program gives no process handle, and leaves the
  // thread handle undefined: nothing of it is ours to wait for or close.
  if (process.hProcess == nullptr) return run;
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hProcess);
  run.started = true;
  return run;
}

bool RunLinuxProgram(const std::wstring& application, const std::wstring& command_line) {
  // Wine gives a Linux program the Unix descriptor behind the standard output
  // handle as its own standard output (a pipe of Wine's has none; a socket
  // has). The program holds one end of a connected loopback pair: the other
  // end reads the stream's end once the program, and all it started, have
  // ended.
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return false;
  bool ended = false;
  const SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  SOCKET ours = INVALID_SOCKET;
  SOCKET theirs = INVALID_SOCKET;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (listener != INVALID_SOCKET && bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    ours = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (ours != INVALID_SOCKET && connect(ours, reinterpret_cast<sockaddr*>(&address), size) == 0) {
      theirs = accept(listener, nullptr, nullptr);
    }
  }
  if (theirs != INVALID_SOCKET) {
    std::vector<wchar_t> writable(command_line.begin(), command_line.end());
    writable.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = reinterpret_cast<HANDLE>(theirs);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    const bool started = CreateProcessW(application.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &startup, &process) != FALSE;
    closesocket(theirs);
    if (started) {
      char output[256];
      int read = 0;
      while ((read = recv(ours, output, sizeof output, 0)) > 0) {
      }
      ended = read == 0;
    }
  }
  if (ours != INVALID_SOCKET) closesocket(ours);
  if (listener != INVALID_SOCKET) closesocket(listener);
  WSACleanup();
  return ended;
}

SuspendedChild StartImageSuspended(const std::wstring& image, const std::wstring& arguments,
                                   const std::wstring& temp_dir,
                                   const std::map<std::wstring, std::wstring>& overrides) {
  PROCESS_INFORMATION process;
  SuspendedChild child;
  if (!Start(image, ImageCommandLine(image, arguments), WithTemp(temp_dir, overrides), L"", CREATE_SUSPENDED,
             &process)) {
    return child;
  }
  child.process = process.hProcess;
  child.thread = process.hThread;
  return child;
}

ChildRun RunImage(const std::wstring& image, const std::wstring& arguments, const std::wstring& temp_dir,
                  const std::map<std::wstring, std::wstring>& overrides) {
  return RunChild(image, ImageCommandLine(image, arguments), WithTemp(temp_dir, overrides));
}

std::string Narrow(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
  return out;
}

std::wstring Widen(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size);
  return out;
}

HeldDirectory::HeldDirectory(const std::wstring& path)
    : handle_(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {}

HeldDirectory::~HeldDirectory() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

std::wstring LinuxPath(const std::wstring& path) {
  typedef char*(CDECL * UnixName)(LPCWSTR);
  const UnixName unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return L"";
  char* name = unix_name(path.c_str());
  if (name == nullptr) return L"";
  const std::wstring wide = Widen(name);
  HeapFree(GetProcessHeap(), 0, name);
  return wide;
}

bool MakeLinuxLink(const std::wstring& target, const std::wstring& link) {
  const std::wstring target_name = LinuxPath(target);
  const std::wstring link_name = LinuxPath(link);
  if (target_name.empty() || link_name.empty()) return false;
  // Only once ln has ended is the link there or not: the test acts on it next.
  if (!RunLinuxProgram(L"Z:\\bin\\ln", L"/bin/ln -s \"" + target_name + L"\" \"" + link_name + L"\"")) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0);
}

bool RetargetLinuxLink(const std::wstring& target, const std::wstring& link) {
  const std::wstring fresh = link + L".retargeted";
  if (!MakeLinuxLink(target, fresh)) return false;
  const std::wstring fresh_name = LinuxPath(fresh);
  const std::wstring link_name = LinuxPath(link);
  return RunLinuxProgram(L"Z:\\bin\\mv", L"/bin/mv -T \"" + fresh_name + L"\" \"" + link_name + L"\"");
}

}  // namespace test_support
