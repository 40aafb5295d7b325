// SHA-256 through OpenSSL's libcrypto, as lower-case hexadecimal; and the
// PE checksum of an image file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace inspector {

std::string Sha256Hex(const unsigned char* data, uint64_t size);

// SHA-256 of bytes that arrive in pieces, so that none has to be kept.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(const unsigned char* data, uint64_t size);
  std::string Hex();  // lower-case hexadecimal; "unavailable" when libcrypto failed

 private:
  EVP_MD_CTX* context_;
  bool ok_;
};

// The PE checksum: 16-bit words summed with their carries folded back, the
// four bytes of the checksum field at checksum_at counted as zero, plus the
// file's length. It covers every byte of the file, the certificate table
// included, which the Authenticode signature does not cover in full.
uint32_t PeChecksum(const std::vector<unsigned char>& file, uint64_t checksum_at);

}  // namespace inspector
