/*
 * Hashes a whole buffer at once or piece by piece, and sums the PE checksum. Both SHA-256 forms
 * end in HexText and turn a libcrypto failure into "unavailable". In the stream, ok_ stays false
 * after the first failed step, and Hex finishes the context, so it comes once, after the last Add.
 */
#include "digest.h"

#include <openssl/evp.h>

namespace inspector {

namespace {

std::string HexText(const unsigned char* digest, unsigned int length) {
  static const char* const hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace

std::string Sha256Hex(const unsigned char* data, uint64_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return "unavailable";
  return HexText(digest, length);
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_); }

void Sha256Stream::Add(const unsigned char* data, uint64_t size) {
  ok_ = ok_ && EVP_DigestUpdate(context_, data, size) == 1;
}

std::string Sha256Stream::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok_ = ok_ && EVP_DigestFinal_ex(context_, digest, &length) == 1;
  return ok_ ? HexText(digest, length) : "unavailable";
}

uint32_t PeChecksum(const std::vector<unsigned char>& file, uint64_t checksum_at) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < file.size(); i += 2) {
    if (i >= checksum_at && i < checksum_at + 4) continue;
    // In a file of odd length the last byte counts as a word with a zero high byte.
    sum += file[i] | (i + 1 < file.size() ? uint32_t(file[i + 1]) << 8 : 0);
    // For example, 0xFFFF + 0x0002 = 0x10001 folds to 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

}  // namespace inspector
