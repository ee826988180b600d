#include "sha256.h"

#include <openssl/evp.h>

namespace norve {

std::string sha256Hex(const unsigned char* data, unsigned long length) {
  static const unsigned char kNothing = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The one-shot digest fails only when the crypto library itself cannot
  // run (no memory, no provider); an empty text then matches no pinned digest.
  if (EVP_Digest(data != nullptr ? data : &kNothing, length, digest, &digestLength, EVP_sha256(), nullptr) != 1 ||
      digestLength != 32) {
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (unsigned int i = 0; i < 32; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace norve
