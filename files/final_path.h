// The path that a handle's object has now, as the system resolves it
// (GetFinalPathNameByHandleW): every mount point, junction and link on the way
// followed, short names made long. A path that names the same object through
// any of those reads differently.
#pragma once

#include <windows.h>

#include "text/bounded_string.h"

// The final path of the object open on handle in its DOS form, without the
// "\\?\" that the system puts before it ("\\?\UNC\server\..." becomes
// "\\server\..."); false when it cannot be read or does not fit.
bool FinalPathOf(HANDLE handle, PathBuffer& path);

// Whether final (a final path as FinalPathOf gives it) and path name the same
// place: equal in any letter case, apart from one trailing backslash on
// either and a "\\?\" before path.
bool IsSamePlace(const WideChar* final, const WideChar* path);
