/*
 * Converts bytes to Base64 text and back, working on 24-bit groups: three bytes on one side, four
 * 6-bit digits on the other. Encoding appends to the caller's string, while decoding replaces the
 * contents of the output vector. The decoder works out the exact result size from the length and
 * the padding first, and that size then decides how many bytes the last group yields.
 */
#include "base64.h"

namespace norve {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

void base64Append(std::string& s, const uint8_t* bytes, size_t n) {
  if (n == 0 || bytes == nullptr) return;
  // Four characters for each group of three bytes begun: n = 4 gives 6 / 3 * 4 = 8.
  s.reserve(s.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += kAlphabet[v & 63];
  }
  const size_t rest = n - i;
  if (rest == 0) return;
  // One or two bytes are left, and the missing low bits stay zero. The single byte 0x4D gives
  // digits 19 and 16, hence "TQ==".
  uint32_t v = uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
  s += kAlphabet[(v >> 18) & 63];
  s += kAlphabet[(v >> 12) & 63];
  s += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  s += '=';
}

int32_t base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool base64Decode(const char* text, size_t length, std::vector<uint8_t>& out, size_t maxSize) {
  if (length % 4 != 0) return false;
  // Must come before the padding tests, which read the last two characters.
  if (length == 0) {
    out.clear();
    return true;
  }
  size_t size = length / 4 * 3;
  // Each of the last two characters that is "=" takes one byte off, even when
  // only the third one is (a last group like "YW=j" stands for two bytes).
  if (text[length - 1] == '=') --size;
  if (text[length - 2] == '=') --size;
  if (size > maxSize) return false;
  out.clear();
  out.reserve(size);
  for (size_t g = 0; g < length; g += 4) {
    const bool last = g + 4 == length;
    const int32_t a = base64Digit(text[g]);
    const int32_t b = base64Digit(text[g + 1]);
    if (a < 0 || b < 0) return false;
    int32_t c = base64Digit(text[g + 2]);
    int32_t d = base64Digit(text[g + 3]);
    if (c < 0) {
      // "=" has no digit value, so it arrives here as -1 and counts as zero bits, but only in the
      // last group.
      if (!last || text[g + 2] != '=') return false;
      c = 0;
    }
    if (d < 0) {
      if (!last || text[g + 3] != '=') return false;
      d = 0;
    }
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    const uint8_t group[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    // The size bound drops the padding bytes: "TQ==" gives v = 0x4D0000 and size 1, so only 0x4D
    // is stored.
    for (int k = 0; k < 3 && out.size() < size; ++k) out.push_back(group[k]);
  }
  return out.size() == size;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out, size_t maxSize) {
  return base64Decode(text.data(), text.size(), out, maxSize);
}

}  // namespace norve
