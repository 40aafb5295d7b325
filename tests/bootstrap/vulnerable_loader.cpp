// The control of the planted-library tests: a program that loads libraries
// by bare name, the way that lets a planted copy beside it or in the current
// directory win. Each argument is a library name; the exit code is the number
// of them that could not be loaded.
#include <windows.h>

#include <shellapi.h>

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  int missing = 0;
  for (int i = 1; i < count; ++i)
    if (LoadLibraryW(arguments[i]) == nullptr) ++missing;
  LocalFree(arguments);
  return missing;
}
