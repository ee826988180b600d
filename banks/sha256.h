// SHA-256 digests as bank manifests write them.
#pragma once

#include <string>

namespace norve {

// The SHA-256 digest of length bytes at data, as 64 lowercase hexadecimal
// characters (empty only when the crypto library cannot run at all).
std::string sha256Hex(const unsigned char* data, unsigned long length);

}  // namespace norve
