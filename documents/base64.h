// Standard Base64 ("+/" alphabet, "=" padding, no line breaks), used for the
// opaque authored-state bytes of the state document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norve {

// Appends the Base64 text of n bytes; n = 0 appends nothing.
void base64Append(std::string& s, const uint8_t* bytes, size_t n);

// The value 0..63 of one Base64 digit, or -1 for any other character ("="
// included).
int32_t base64Digit(char c);

// Decodes a whole Base64 text. Fails for a length that is not a multiple of
// four, a result larger than maxSize (checked before anything is decoded), a
// character outside the alphabet or an "=" anywhere but the third or fourth
// place of the last group. On failure out may hold a partial result: decode
// into a scratch vector and adopt it only on success.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out, size_t maxSize);
bool base64Decode(const char* text, size_t length, std::vector<uint8_t>& out, size_t maxSize);

}  // namespace norve
