// The per-user switch that keeps a run's unpacked files for inspection:
// "KolvexInstallerCleanup" under HKEY_CURRENT_USER\Software\Ostrel. The run
// sequence reads it once, before the discard.
#pragma once

// False only when the switch holds the text "0"; anything unreadable lets the
// unpacked files go.
bool UnpackedFilesRemovable();
