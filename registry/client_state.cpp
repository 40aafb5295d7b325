#include "registry/client_state.h"

#include "options/product_ids.h"

namespace {

const WideChar CLIENT_STATE_SUBKEY[] = L"\\Update\\ClientState\\";
const WideChar AP_VALUE[] = L"ap";
const WideChar MULTI_TAG[] = L"-multi";
const WideChar FULL_TAG[] = L"-full";
const uint32_t QUERY_AND_SET = KEY_QUERY_VALUE | KEY_SET_VALUE;

typedef BoundedBuffer<128> ApBuffer;

// Reads "ap" through an open key; a missing value counts as the empty text.
uint32_t ReadApText(RegistryKey& key, ApBuffer& ap) {
  ap.Truncate(0);
  const uint32_t result = key.ReadString(AP_VALUE, ap.text, ApBuffer::CAPACITY);
  if (result == ERROR_FILE_NOT_FOUND) {
    ap.Truncate(0);
    return ERROR_SUCCESS;
  }
  return result;
}

// Opens id's state and reads its "ap"; false leaves no key open.
bool OpenApState(HKEY root, const WideChar* id, RegistryKey& key, ApBuffer& ap) {
  if (!OpenProductStateKey(root, id, QUERY_AND_SET, key)) return false;
  if (ReadApText(key, ap) == ERROR_SUCCESS) return true;
  key.Close();
  return false;
}

}  // namespace

bool OpenProductStateKey(HKEY root, const WideChar* product_id, uint32_t access, RegistryKey& key) {
  PathBuffer path;
  if (!path.Assign(VENDOR_KEY) || !path.Append(CLIENT_STATE_SUBKEY) || !path.Append(product_id)) return false;
  return key.Open(root, path.text, access) == ERROR_SUCCESS;
}

void MarkFullInstaller(const LaunchOptions& options) {
  const HKEY root = options.system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const WideChar* id = options.frame_product ? PRODUCT_ID_FRAME : options.product_id;
  ApBuffer ap;
  RegistryKey key;
  // In a multi-install the tag belongs to the shared multi-install state,
  // unless the product keeps readable state of its own that is not part of it.
  bool own_state = false;
  if (options.multi_install) {
    own_state = OpenApState(root, id, key, ap) && !HasDashTag(ap.text, MULTI_TAG);
    if (!own_state) {
      key.Close();
      id = PRODUCT_ID_MULTI;
    }
  }
  if (!own_state && !OpenApState(root, id, key, ap)) return;
  // A text of more than 122 characters has no room for the tag and stays as it is.
  if (!EndsWithIgnoreCase(ap.text, FULL_TAG) && ap.Append(FULL_TAG)) key.WriteString(AP_VALUE, ap.text);
  key.Close();
}

bool ReadUninstallString(bool system_level, const WideChar* product_id, WideChar* buffer, uint32_t capacity) {
  const HKEY root = system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  RegistryKey key;
  if (!OpenProductStateKey(root, product_id, KEY_QUERY_VALUE, key)) return false;
  const bool read = key.ReadString(L"UninstallString", buffer, capacity) == ERROR_SUCCESS;
  key.Close();
  return read;
}

bool FindPreviousSetupCommand(const LaunchOptions& options, WideChar* buffer, uint32_t capacity) {
  const bool system_level = options.system_level;
  if (options.multi_install && ReadUninstallString(system_level, PRODUCT_ID_MULTI, buffer, capacity)) return true;
  if (options.frame_product && ReadUninstallString(system_level, PRODUCT_ID_FRAME, buffer, capacity)) return true;
  if (ReadUninstallString(system_level, options.product_id, buffer, capacity)) return true;
  return options.launcher_product && ReadUninstallString(system_level, PRODUCT_ID_LAUNCHER, buffer, capacity);
}
