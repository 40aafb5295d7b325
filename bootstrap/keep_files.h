// The per-user switch that keeps a run's unpacked files for inspection:
// "KolvexInstallerCleanup" in the vendor's key (registry/client_state.h) of
// HKEY_CURRENT_USER. The run
// sequence reads it once, before the discard.
#pragma once

// False only when the switch holds the text "0"; anything unreadable lets the
// unpacked files go.
bool UnpackedFilesRemovable();
