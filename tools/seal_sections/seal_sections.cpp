// seal_sections IMAGE SECTION...: clears the write permission of the named
// sections in a linked PE image and writes the image's checksum anew. The
// GNU linker marks the import and resource sections writable; neither needs
// to be: the loader unprotects the import address table while it binds the
// imports, and a writable resource section is charged against the system's
// commit limit for its whole size (up to 2^30 bytes of payload) and could be
// changed by a stray write of the program. Run before signing: the signature
// covers the section table. Exit code 0 when every named section was found
// and sealed, 1 otherwise (the file is then left as it was).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

uint32_t U32(const std::vector<unsigned char>& f, size_t at) {
  return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}

void Put32(std::vector<unsigned char>* f, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*f)[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// The PE checksum: 16-bit words summed with their carries folded back, the
// checksum field itself counted as zero, plus the file's length.
uint32_t Checksum(const std::vector<unsigned char>& f, size_t checksum_at) {
  uint64_t sum = 0;
  for (size_t i = 0; i < f.size(); i += 2) {
    if (i >= checksum_at && i < checksum_at + 4) continue;
    const uint32_t word = f[i] | (i + 1 < f.size() ? uint32_t(f[i + 1]) << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + f.size());
}

int Fail(const char* image, const std::string& message) {
  std::fprintf(stderr, "seal_sections: %s: %s\n", image, message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: seal_sections IMAGE SECTION...\n");
    return 2;
  }
  const char* image = argv[1];
  std::vector<unsigned char> f;
  {
    std::ifstream in(image, std::ios::binary);
    if (!in) return Fail(image, "cannot open");
    f.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (f.size() < 64 || f[0] != 'M' || f[1] != 'Z') return Fail(image, "no MZ header");
  const size_t pe = U32(f, 0x3C);
  if (pe > f.size() || f.size() - pe < 24 || U32(f, pe) != 0x00004550) return Fail(image, "no PE signature");
  const size_t sections = f[pe + 6] | size_t(f[pe + 7]) << 8;
  const size_t optional_size = f[pe + 20] | size_t(f[pe + 21]) << 8;
  const size_t optional = pe + 24;
  const size_t table = optional + optional_size;
  if (optional_size < 68 || table + 40 * sections > f.size()) return Fail(image, "the headers are cut short");
  for (int a = 2; a < argc; ++a) {
    bool found = false;
    for (size_t i = 0; i < sections; ++i) {
      const size_t s = table + 40 * i;
      char name[9] = {0};
      std::memcpy(name, &f[s], 8);
      if (std::strcmp(name, argv[a]) != 0) continue;
      Put32(&f, s + 36, U32(f, s + 36) & ~0x80000000u);
      found = true;
    }
    if (!found) return Fail(image, std::string("no section ") + argv[a]);
  }
  const size_t checksum_at = optional + 64;
  Put32(&f, checksum_at, Checksum(f, checksum_at));
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  out.close();
  if (!out) return Fail(image, "cannot write");
  return 0;
}
