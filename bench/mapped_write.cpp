// The part of the bootstrapper's file work that its design cannot avoid,
// natively and in one process: makes the directory DIR, writes each FILE into
// it from a read-only mapping of FILE in pieces of 8 MiB (the bootstrapper
// writes its payload from the mapping of its own image in such pieces), then
// deletes the copies and DIR. With --times, appends one line to TIMES: the
// microseconds of the writing (directory included) and of the deletion.
//   mapped_write [--times TIMES] DIR FILE...
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const size_t PIECE = 8 << 20;

long long Microseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

bool WriteMapped(const char* source, const std::string& target) {
  const int from = open(source, O_RDONLY);
  if (from < 0) return false;
  struct stat status;
  if (fstat(from, &status) != 0 || status.st_size == 0) {
    close(from);
    return false;
  }
  const size_t size = static_cast<size_t>(status.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, from, 0);
  close(from);
  if (mapping == MAP_FAILED) return false;
  const int to = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  bool written = to >= 0;
  const char* next = static_cast<const char*>(mapping);
  for (size_t left = size; written && left > 0;) {
    const ssize_t put = write(to, next, left < PIECE ? left : PIECE);
    if (put <= 0) {
      written = false;
    } else {
      next += put;
      left -= static_cast<size_t>(put);
    }
  }
  if (to >= 0 && close(to) != 0) written = false;
  munmap(mapping, size);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* times = nullptr;
  if (argc > 2 && strcmp(argv[1], "--times") == 0) {
    times = argv[2];
    first = 3;
  }
  if (argc - first < 2) {
    fprintf(stderr, "usage: mapped_write [--times TIMES] DIR FILE...\n");
    return 2;
  }
  const long long begin = Microseconds();
  const std::string directory = argv[first];
  if (mkdir(directory.c_str(), 0755) != 0) {
    fprintf(stderr, "mapped_write: cannot make %s: %s\n", directory.c_str(), strerror(errno));
    return 1;
  }
  std::vector<std::string> copies;
  int status = 0;
  for (int i = first + 1; i < argc; ++i) {
    std::string name = argv[i];
    copies.push_back(directory + "/" + basename(&name[0]));
    if (!WriteMapped(argv[i], copies.back())) {
      fprintf(stderr, "mapped_write: cannot write %s: %s\n", copies.back().c_str(), strerror(errno));
      status = 1;
      break;
    }
  }
  const long long written = Microseconds();
  for (const std::string& copy : copies) unlink(copy.c_str());
  if (rmdir(directory.c_str()) != 0) status = 1;
  const long long deleted = Microseconds();
  if (times != nullptr) {
    FILE* file = fopen(times, "a");
    if (file == nullptr) {
      fprintf(stderr, "mapped_write: cannot open %s: %s\n", times, strerror(errno));
      return 1;
    }
    fprintf(file, "write=%lld delete=%lld\n", written - begin, deleted - written);
    fclose(file);
  }
  return status;
}
