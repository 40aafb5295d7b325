#include "support/call_recorder.h"

#include <cstring>

namespace test_support {

namespace {

// The import address table entries of the test executable that hold the
// address of function, found by the names in the import descriptors. Both
// linkers keep the name table beside the address table, and both loaders
// (Windows' and Wine's) fill the address table only.
std::vector<void**> ImportSlots(const char* function) {
  BYTE* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<void**> slots;
  if (imports.VirtualAddress == 0) return slots;
  for (const IMAGE_IMPORT_DESCRIPTOR* library =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    if (library->OriginalFirstThunk == 0) continue;
    const IMAGE_THUNK_DATA* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; name->u1.AddressOfData != 0; ++name, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME* entry = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(entry->Name), function) == 0)
        slots.push_back(reinterpret_cast<void**>(&slot->u1.Function));
    }
  }
  return slots;
}

// The table may lie in a read-only section (lld puts it there).
void Store(void** slot, void* value) {
  DWORD protection = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) return;
  *slot = value;
  VirtualProtect(slot, sizeof *slot, protection, &protection);
}

CallRecorder* recorder = nullptr;

template <typename Function>
Function Real(void* address) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

void Keep(const RecordedCall& call) {
  if (recorder != nullptr) recorder->Keep(call);
}

// Where each wrapper finds the real function.
void* real_create_file;
void* real_create_directory;
void* real_create_process;
void* real_close_handle;
void* real_set_file_attributes;
void* real_set_file_time;
void* real_load_library;
void* real_set_dll_directory;
void* real_set_default_dll_directories;
void* real_heap_alloc;
void* real_heap_free;
void* real_get_proc_address;
void* real_find_first_file;
void* real_find_first_file_ex;
void* real_find_close;

HANDLE WINAPI RecordCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE model) {
  RecordedCall call;
  call.function = "CreateFileW";
  call.text = path != nullptr ? path : L"";
  call.access = access;
  call.share = share;
  call.disposition = disposition;
  call.flags = flags;
  call.handle =
      Real<decltype(&CreateFileW)>(real_create_file)(path, access, share, security, disposition, flags, model);
  call.succeeded = call.handle != INVALID_HANDLE_VALUE;
  Keep(call);
  return call.handle;
}

std::vector<RecordedAce> RecordedEntries(ACL* acl) {
  std::vector<RecordedAce> entries;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) break;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    RecordedAce entry;
    entry.type = header->AceType;
    entry.flags = header->AceFlags;
    // The allowed, denied and mandatory label entries share this layout;
    // others keep no SID here.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE ||
        header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      const BYTE* bytes = static_cast<const BYTE*>(sid);
      entry.sid.assign(bytes, bytes + GetLengthSid(sid));
    }
    entries.push_back(entry);
  }
  return entries;
}

BOOL WINAPI RecordCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  RecordedCall call;
  call.function = "CreateDirectoryW";
  call.text = path != nullptr ? path : L"";
  if (security != nullptr && security->lpSecurityDescriptor != nullptr) {
    DWORD revision = 0;
    call.has_descriptor =
        GetSecurityDescriptorControl(security->lpSecurityDescriptor, &call.control, &revision) != FALSE;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(security->lpSecurityDescriptor, &present, &dacl, &defaulted) && present &&
        dacl != nullptr) {
      call.dacl_present = true;
      call.dacl = RecordedEntries(dacl);
    }
    PACL sacl = nullptr;
    if (GetSecurityDescriptorSacl(security->lpSecurityDescriptor, &present, &sacl, &defaulted) && present &&
        sacl != nullptr) {
      call.sacl_present = true;
      call.sacl = RecordedEntries(sacl);
    }
  }
  const BOOL result = Real<decltype(&CreateDirectoryW)>(real_create_directory)(path, security);
  call.succeeded = result != FALSE;
  Keep(call);
  return result;
}

BOOL WINAPI RecordCreateProcess(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                                LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD flags,
                                LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                LPPROCESS_INFORMATION process) {
  RecordedCall call;
  call.function = "CreateProcessW";
  call.text = command_line != nullptr ? command_line : L"";
  call.inherit_handles = inherit_handles;
  call.flags = flags;
  call.environment_given = environment != nullptr;
  call.directory_given = directory != nullptr;
  if (startup != nullptr) call.startup = *startup;
  const BOOL result = Real<decltype(&CreateProcessW)>(real_create_process)(application, command_line, process_security,
                                                                           thread_security, inherit_handles, flags,
                                                                           environment, directory, startup, process);
  call.succeeded = result != FALSE;
  if (result && process != nullptr) {
    call.handle = process->hProcess;
    call.second_handle = process->hThread;
  }
  Keep(call);
  return result;
}

BOOL WINAPI RecordCloseHandle(HANDLE handle) {
  RecordedCall call;
  call.function = "CloseHandle";
  call.handle = handle;
  const BOOL result = Real<decltype(&CloseHandle)>(real_close_handle)(handle);
  call.succeeded = result != FALSE;
  Keep(call);
  return result;
}

BOOL WINAPI RecordSetFileAttributes(LPCWSTR path, DWORD attributes) {
  RecordedCall call;
  call.function = "SetFileAttributesW";
  call.text = path != nullptr ? path : L"";
  call.flags = attributes;
  const BOOL result = Real<decltype(&SetFileAttributesW)>(real_set_file_attributes)(path, attributes);
  call.succeeded = result != FALSE;
  Keep(call);
  return result;
}

BOOL WINAPI RecordSetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                              const FILETIME* last_write) {
  RecordedCall call;
  call.function = "SetFileTime";
  call.handle = file;
  call.creation_given = creation != nullptr;
  if (creation != nullptr) call.creation = *creation;
  call.other_times_given = last_access != nullptr || last_write != nullptr;
  const BOOL result = Real<decltype(&SetFileTime)>(real_set_file_time)(file, creation, last_access, last_write);
  call.succeeded = result != FALSE;
  Keep(call);
  return result;
}

HMODULE WINAPI RecordLoadLibrary(LPCWSTR path, HANDLE file, DWORD flags) {
  RecordedCall call;
  call.function = "LoadLibraryExW";
  call.text = path != nullptr ? path : L"";
  call.flags = flags;
  const HMODULE module = Real<decltype(&LoadLibraryExW)>(real_load_library)(path, file, flags);
  call.succeeded = module != nullptr;
  Keep(call);
  return module;
}

BOOL WINAPI RecordSetDllDirectory(LPCWSTR path) {
  RecordedCall call;
  call.function = "SetDllDirectoryW";
  call.text = path != nullptr ? path : L"(null)";
  const BOOL result = Real<decltype(&SetDllDirectoryW)>(real_set_dll_directory)(path);
  call.succeeded = result != FALSE;
  Keep(call);
  return result;
}

typedef BOOL(WINAPI* SetDefaultDllDirectoriesFunction)(DWORD);

BOOL WINAPI RecordSetDefaultDllDirectories(DWORD flags) {
  RecordedCall call;
  call.function = "SetDefaultDllDirectories";
  call.flags = flags;
  const BOOL result = Real<SetDefaultDllDirectoriesFunction>(real_set_default_dll_directories)(flags);
  call.succeeded = result != FALSE;
  Keep(call);
  return result;
}

LPVOID WINAPI RecordHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  RecordedCall call;
  call.function = "HeapAlloc";
  call.flags = flags;
  call.size = size;
  void* block = Real<decltype(&HeapAlloc)>(real_heap_alloc)(heap, flags, size);
  call.block = block;
  call.succeeded = block != nullptr;
  Keep(call);
  return block;
}

BOOL WINAPI RecordHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  RecordedCall call;
  call.function = "HeapFree";
  call.flags = flags;
  call.block = block;
  const BOOL result = Real<decltype(&HeapFree)>(real_heap_free)(heap, flags, block);
  call.succeeded = result != FALSE;
  Keep(call);
  return result;
}

HANDLE WINAPI RecordFindFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW record) {
  RecordedCall call;
  call.function = "FindFirstFileW";
  call.text = pattern != nullptr ? pattern : L"";
  call.handle = Real<decltype(&FindFirstFileW)>(real_find_first_file)(pattern, record);
  call.succeeded = call.handle != INVALID_HANDLE_VALUE;
  Keep(call);
  return call.handle;
}

HANDLE WINAPI RecordFindFirstFileEx(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID record, FINDEX_SEARCH_OPS search,
                                    LPVOID filter, DWORD flags) {
  RecordedCall call;
  call.function = "FindFirstFileExW";
  call.text = pattern != nullptr ? pattern : L"";
  call.flags = flags;
  call.handle =
      Real<decltype(&FindFirstFileExW)>(real_find_first_file_ex)(pattern, level, record, search, filter, flags);
  call.succeeded = call.handle != INVALID_HANDLE_VALUE;
  Keep(call);
  return call.handle;
}

BOOL WINAPI RecordFindClose(HANDLE search) {
  RecordedCall call;
  call.function = "FindClose";
  call.handle = search;
  const BOOL result = Real<decltype(&FindClose)>(real_find_close)(search);
  call.succeeded = result != FALSE;
  Keep(call);
  return result;
}

// Hands out the wrapper for a function that is looked up by name.
FARPROC WINAPI RecordGetProcAddress(HMODULE module, LPCSTR name) {
  const FARPROC found = Real<decltype(&GetProcAddress)>(real_get_proc_address)(module, name);
  const bool by_name = reinterpret_cast<ULONG_PTR>(name) > 0xFFFF;
  if (found != nullptr && by_name && std::strcmp(name, "SetDefaultDllDirectories") == 0 &&
      real_set_default_dll_directories != nullptr) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&RecordSetDefaultDllDirectories));
  }
  return found;
}

struct Wrapper {
  const char* function;
  void* wrapper;
  void** real;
};

const Wrapper WRAPPERS[] = {
    {"CreateFileW", reinterpret_cast<void*>(&RecordCreateFile), &real_create_file},
    {"CreateDirectoryW", reinterpret_cast<void*>(&RecordCreateDirectory), &real_create_directory},
    {"CreateProcessW", reinterpret_cast<void*>(&RecordCreateProcess), &real_create_process},
    {"CloseHandle", reinterpret_cast<void*>(&RecordCloseHandle), &real_close_handle},
    {"SetFileAttributesW", reinterpret_cast<void*>(&RecordSetFileAttributes), &real_set_file_attributes},
    {"SetFileTime", reinterpret_cast<void*>(&RecordSetFileTime), &real_set_file_time},
    {"LoadLibraryExW", reinterpret_cast<void*>(&RecordLoadLibrary), &real_load_library},
    {"SetDllDirectoryW", reinterpret_cast<void*>(&RecordSetDllDirectory), &real_set_dll_directory},
    {"HeapAlloc", reinterpret_cast<void*>(&RecordHeapAlloc), &real_heap_alloc},
    {"HeapFree", reinterpret_cast<void*>(&RecordHeapFree), &real_heap_free},
    {"FindFirstFileW", reinterpret_cast<void*>(&RecordFindFirstFile), &real_find_first_file},
    {"FindFirstFileExW", reinterpret_cast<void*>(&RecordFindFirstFileEx), &real_find_first_file_ex},
    {"FindClose", reinterpret_cast<void*>(&RecordFindClose), &real_find_close},
};

}  // namespace

ImportPatch::ImportPatch(const char* function, void* replacement) : slots_(ImportSlots(function)) {
  if (slots_.empty()) return;
  original_ = *slots_[0];
  for (void** slot : slots_) Store(slot, replacement);
}

ImportPatch::~ImportPatch() {
  for (void** slot : slots_) Store(slot, original_);
}

CallRecorder::CallRecorder(std::initializer_list<const char*> functions) : thread_(GetCurrentThreadId()) {
  if (recorder != nullptr) {
    active_ = false;
    return;
  }
  for (const char* function : functions) {
    if (std::strcmp(function, "SetDefaultDllDirectories") == 0) {
      real_set_default_dll_directories =
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories"));
      patches_.push_back(
          std::make_unique<ImportPatch>("GetProcAddress", reinterpret_cast<void*>(&RecordGetProcAddress)));
      real_get_proc_address = patches_.back()->original();
      active_ = active_ && real_get_proc_address != nullptr && real_set_default_dll_directories != nullptr;
      continue;
    }
    const Wrapper* wrapper = nullptr;
    for (const Wrapper& w : WRAPPERS) {
      if (std::strcmp(w.function, function) == 0) wrapper = &w;
    }
    if (wrapper == nullptr) {
      active_ = false;
      continue;
    }
    patches_.push_back(std::make_unique<ImportPatch>(function, wrapper->wrapper));
    *wrapper->real = patches_.back()->original();
    active_ = active_ && *wrapper->real != nullptr;
  }
  recorder = this;
}

CallRecorder::~CallRecorder() {
  if (recorder != this) return;
  // Taken back in the reverse order; a wrapper still running (on another
  // thread) keeps its real function.
  while (!patches_.empty()) patches_.pop_back();
  recorder = nullptr;
}

std::vector<RecordedCall> CallRecorder::CallsOf(const char* function) const {
  std::vector<RecordedCall> found;
  for (const RecordedCall& call : calls_) {
    if (call.function == function) found.push_back(call);
  }
  return found;
}

bool LoadsFromSystemDirectory(const RecordedCall& load) {
  wchar_t directory[MAX_PATH];
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  const std::wstring prefix = std::wstring(directory, length) + L"\\";
  const std::wstring& path = load.text;
  const bool imports_from_system_directory =
      load.flags == LOAD_WITH_ALTERED_SEARCH_PATH || load.flags == LOAD_LIBRARY_SEARCH_SYSTEM32;
  return imports_from_system_directory && path.size() > prefix.size() &&
         CompareStringOrdinal(path.c_str(), static_cast<int>(prefix.size()), prefix.c_str(), -1, TRUE) == CSTR_EQUAL &&
         path.find(L'\\', prefix.size()) == std::wstring::npos;
}

void CallRecorder::Keep(const RecordedCall& call) {
  // Storing the record may itself allocate; that call is not the product's.
  static bool keeping = false;
  if (GetCurrentThreadId() != thread_ || keeping) return;
  keeping = true;
  calls_.push_back(call);
  keeping = false;
}

}  // namespace test_support
