// SHA-256 through OpenSSL's libcrypto, as lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <string>

namespace inspector {

std::string Sha256Hex(const unsigned char* data, uint64_t size);

}  // namespace inspector
