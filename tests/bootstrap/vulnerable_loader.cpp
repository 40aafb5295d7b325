// The control of the planted-library tests: a program that loads libraries
// by bare name, the way that lets a planted copy beside it or in the current
// directory win. Each argument is a library name; the exit code is the number
// of them that could not be loaded. It imports no shell library, so that
// copies planted under those names are loaded only on request.
#include <windows.h>

int main(int argc, char** argv) {
  int missing = 0;
  for (int i = 1; i < argc; ++i)
    if (LoadLibraryA(argv[i]) == nullptr) ++missing;
  return missing;
}
