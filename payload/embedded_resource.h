// Payload resources of an image, and their writing into the work directory.
// The payload is the resources of the types of payload/payload_format.h; a
// resource named with the archive's prefix is the product archive, one named
// with the setup program's is the setup program (or a patch for it). What the names mean
// for the route of the setup program is decided by the caller of the
// enumeration, not here.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "text/bounded_string.h"

// One resource of a module, located by name and type. Owns nothing: the
// resource handle and its data belong to the loaded image.
struct EmbeddedResource {
  HRSRC resource;
  HMODULE module;

  static EmbeddedResource Find(const WideChar* name, const WideChar* type, HMODULE module);
  bool Found() const;
  // Size in bytes; 0 when the platform cannot tell.
  uint32_t ByteSize() const;
  // Writes the bytes straight from the loaded image into a new file of that
  // name in the held directory (opened relative to it, files/relative_open.h),
  // in pieces of at most 8 MiB; an entry of that name already there (a link
  // included) fails the write and stays as it was. A file that was created but could not be
  // written completely stays on disk. Given held, the file is held from its
  // write on, shared for reading only, and *held receives the handle (null on
  // failure); the caller closes it. Given renamable too, the handle may
  // rename the file (and only openers that share deletion can open it).
  bool WriteToFile(HANDLE directory, const WideChar* name, HANDLE* held = nullptr, bool renamable = false) const;
};

// What OnPayloadResource needs from its enumerating caller: the work
// directory (ending with a backslash), the handle that holds it (every file is
// made relative to that) and the two buffers that receive the
// paths of the written archive and setup program. The buffers belong to the
// caller. setup_hold (null at first) holds the file last recorded in
// setup_path from its write on, sharing reading only; the caller releases it
// (ReleaseSetupHold). setup_renamed: the hold may rename the file.
struct ExtractionContext {
  PathBuffer* work_dir;
  HANDLE work_dir_hold;
  PathBuffer* archive_path;
  PathBuffer* setup_path;
  HANDLE setup_hold;
  bool setup_renamed;
};

// Closes context.setup_hold, if any, and makes it null.
void ReleaseSetupHold(ExtractionContext& context);

// Payload sizes from 1 byte to PAYLOAD_SIZE_LIMIT are accepted.
bool IsPayloadSizeAcceptable(uint32_t size);

// EnumResourceNamesW callback; context is the address of an
// ExtractionContext. Writes the resource under its name in the held work
// directory, then records the path work_dir + name by the name's prefix. Zero stops the enumeration of the type: then a
// resource of an unknown name has still left its file in the work directory.
BOOL CALLBACK OnPayloadResource(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context);
