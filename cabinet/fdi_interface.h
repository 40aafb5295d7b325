// The file decompression interface of the system's cabinet library, declared
// from its published signatures: only what the expansion uses. Every entry
// point and every callback uses the C calling convention.
#pragma once

#include <windows.h>

// The names below are the published interface's own, so that the calls read
// as its documentation does.
// NOLINTBEGIN(readability-identifier-naming)

#define DIAMONDAPI __cdecl

typedef void* HFDI;

// Error record filled by the decompressor; the expansion never reads it.
struct ERF {
  int erfOper;
  int erfType;
  BOOL fError;
};

enum FDINOTIFICATIONTYPE {
  fdintCABINET_INFO = 0,
  fdintPARTIAL_FILE = 1,
  fdintCOPY_FILE = 2,
  fdintCLOSE_FILE_INFO = 3,
  fdintNEXT_CABINET = 4,
  fdintENUMERATE = 5,
};

// Error codes as the decompressor stores them in a notification record.
typedef int FDIERROR;

struct FDINOTIFICATION {
  LONG cb;
  char* psz1;
  char* psz2;
  char* psz3;
  void* pv;
  INT_PTR hf;
  USHORT date;
  USHORT time;
  USHORT attribs;
  USHORT setID;
  USHORT iCabinet;
  USHORT iFolder;
  FDIERROR fdie;
};

static const int cpuUNKNOWN = -1;

typedef void*(DIAMONDAPI* PFNALLOC)(ULONG cb);
typedef void(DIAMONDAPI* PFNFREE)(void* pv);
typedef INT_PTR(DIAMONDAPI* PFNOPEN)(char* pszFile, int oflag, int pmode);
typedef UINT(DIAMONDAPI* PFNREAD)(INT_PTR hf, void* pv, UINT cb);
typedef UINT(DIAMONDAPI* PFNWRITE)(INT_PTR hf, void* pv, UINT cb);
typedef int(DIAMONDAPI* PFNCLOSE)(INT_PTR hf);
typedef LONG(DIAMONDAPI* PFNSEEK)(INT_PTR hf, LONG dist, int seektype);
typedef INT_PTR(DIAMONDAPI* PFNFDINOTIFY)(FDINOTIFICATIONTYPE fdint, FDINOTIFICATION* pfdin);
// The decryption callback is never given; its parameter stays untyped.
typedef void* PFNFDIDECRYPT;

typedef HFDI(DIAMONDAPI* FdiCreateFunction)(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread,
                                            PFNWRITE pfnwrite, PFNCLOSE pfnclose, PFNSEEK pfnseek, int cpuType,
                                            ERF* perf);
typedef BOOL(DIAMONDAPI* FdiCopyFunction)(HFDI hfdi, char* pszCabinet, char* pszCabPath, int flags,
                                          PFNFDINOTIFY pfnfdin, PFNFDIDECRYPT pfnfdid, void* pvUser);
typedef BOOL(DIAMONDAPI* FdiDestroyFunction)(HFDI hfdi);
// NOLINTEND(readability-identifier-naming)
