// The floor's share of the files, natively and in one process: makes the
// directory DIR, copies each FILE into it as cp does (copy_file_range, or
// read and write where that is refused), then deletes the copies and DIR.
//   copy_files DIR FILE...
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

bool CopyContent(int from, int to) {
  for (;;) {
    const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (copied == 0) return true;
    if (copied < 0) break;
  }
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  static char buffer[1 << 17];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0) return false;
      done += put;
    }
  }
}

bool CopyFile(const char* source, const std::string& target) {
  const int from = open(source, O_RDONLY);
  if (from < 0) return false;
  const int to = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  bool copied = to >= 0 && CopyContent(from, to);
  if (to >= 0 && close(to) != 0) copied = false;
  close(from);
  return copied;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: copy_files DIR FILE...\n");
    return 2;
  }
  const std::string directory = argv[1];
  if (mkdir(directory.c_str(), 0755) != 0) {
    fprintf(stderr, "copy_files: cannot make %s: %s\n", directory.c_str(), strerror(errno));
    return 1;
  }
  std::vector<std::string> copies;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    copies.push_back(directory + "/" + basename(&name[0]));
    if (!CopyFile(argv[i], copies.back())) {
      fprintf(stderr, "copy_files: cannot copy %s: %s\n", argv[i], strerror(errno));
      status = 1;
      break;
    }
  }
  for (const std::string& copy : copies) unlink(copy.c_str());
  if (rmdir(directory.c_str()) != 0) status = 1;
  return status;
}
