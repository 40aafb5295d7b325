// The registry values the bootstrapper shares with the product's update
// client and with an installed setup program: the "ap" tags and the
// "UninstallString" of a product's client-state key. Client-state keys lie
// under HKEY_LOCAL_MACHINE for a system-level run, under HKEY_CURRENT_USER
// otherwise. Keys are never created or deleted;
// the one value ever written is "ap", in a key that exists already.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "options/launch_options.h"
#include "registry/registry_key.h"
#include "text/bounded_string.h"

// The vendor's key, below HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE: the
// update client's state lies under it, and so does the per-user switch that
// keeps a run's unpacked files (bootstrap/keep_files.h).
const WideChar VENDOR_KEY[] = L"Software\\Ostrel";

// Opens VENDOR_KEY + "\Update\ClientState\<product_id>" below root into key.
bool OpenProductStateKey(HKEY root, const WideChar* product_id, uint32_t access, RegistryKey& key);

// Appends "-full" to the "ap" value of the product whose state the install
// updates (the shared multi-install state when the product's own "ap" says
// so). Gives up silently on any failure; a written tag is never taken back.
void MarkFullInstaller(const LaunchOptions& options);

// Reads the product's "UninstallString" into buffer.
bool ReadUninstallString(bool system_level, const WideChar* product_id, WideChar* buffer, uint32_t capacity);

// The command of the setup program already installed: the "UninstallString"
// of the first product that has one, multi-install, frame, the selected
// product, launcher, each tried only when the options name it.
bool FindPreviousSetupCommand(const LaunchOptions& options, WideChar* buffer, uint32_t capacity);
