/*
 * Converts NUL-terminated text between UTF-16 and UTF-8, one code point at a time, into a buffer
 * of the caller's size. Each loop decodes a code point, works out its encoded length, checks that
 * it fits with one unit left for the terminator, and then writes it and advances. Malformed input
 * turns into a replacement character and the conversion goes on.
 */
#include "host_text.h"

#include <cstdint>

namespace norve {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// The limits must match the branches of putUtf8, since the room check in utf16ToUtf8 trusts this
// length.
size_t utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes utf8Length(cp) bytes with no room check and no NUL. U+20AC takes the third branch and
// gives E2 82 AC.
void putUtf8(uint32_t cp, char* out) {
  auto b = [](uint32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  if (cp < 0x80) {
    out[0] = b(cp);
  } else if (cp < 0x800) {
    out[0] = b(0xC0 | (cp >> 6));
    out[1] = b(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[0] = b(0xE0 | (cp >> 12));
    out[1] = b(0x80 | ((cp >> 6) & 0x3F));
    out[2] = b(0x80 | (cp & 0x3F));
  } else {
    out[0] = b(0xF0 | (cp >> 18));
    out[1] = b(0x80 | ((cp >> 12) & 0x3F));
    out[2] = b(0x80 | ((cp >> 6) & 0x3F));
    out[3] = b(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 character at s (not at its NUL) and answers the bytes it
// took; malformed input takes one byte and gives U+FFFD.
size_t takeUtf8(const unsigned char* s, uint32_t& cp) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  uint32_t least;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, least = 0x10000;
  } else {
    cp = kReplacement;
    return 1;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) {  // also stops at the NUL
      cp = kReplacement;
      return 1;
    }
    v = (v << 6) | (s[i] & 0x3F);
  }
  // least rejects overlong forms: C0 80 decodes to 0, below 0x80, so C0 becomes U+FFFD and the
  // stray 80 becomes another. Surrogates and values past U+10FFFF are refused too.
  if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    cp = kReplacement;
    return 1;
  }
  cp = v;
  return n;
}

}  // namespace

void utf16ToUtf8(const Steinberg::char16* src, char* dst, size_t dstSize) {
  if (dst == nullptr || dstSize == 0) return;
  size_t out = 0;
  if (src != nullptr) {
    for (size_t i = 0; src[i] != 0;) {
      uint32_t cp = static_cast<uint16_t>(src[i]);
      size_t used = 1;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // Reading one unit ahead stays inside the text: src[i] is not the NUL, so the next unit is
        // at worst the NUL, which is no low surrogate.
        const uint32_t lo = static_cast<uint16_t>(src[i + 1]);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          used = 2;
        } else {
          cp = kReplacement;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = kReplacement;
      }
      const size_t len = utf8Length(cp);
      // dstSize is at least 1 here, so the subtraction cannot wrap. Stopping, rather than
      // skipping, keeps the output a prefix of the text.
      if (out + len > dstSize - 1) break;
      putUtf8(cp, dst + out);
      out += len;
      i += used;
    }
  }
  dst[out] = '\0';
}

void utf8ToUtf16(const char* src, Steinberg::char16* dst, size_t dstUnits) {
  if (dst == nullptr || dstUnits == 0) return;
  size_t out = 0;
  if (src != nullptr) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    for (size_t i = 0; s[i] != 0;) {
      uint32_t cp = 0;
      const size_t used = takeUtf8(s + i, cp);
      const size_t units = cp >= 0x10000 ? 2 : 1;
      if (out + units > dstUnits - 1) break;
      if (units == 2) {
        // The reverse of the pairing above: 0x1F600 leaves 0xF600, whose top bits 0x3D give D83D
        // and low ten bits 0x200 give DE00.
        const uint32_t v = cp - 0x10000;
        dst[out++] = static_cast<Steinberg::char16>(0xD800 + (v >> 10));
        dst[out++] = static_cast<Steinberg::char16>(0xDC00 + (v & 0x3FF));
      } else {
        dst[out++] = static_cast<Steinberg::char16>(cp);
      }
      i += used;
    }
  }
  dst[out] = 0;
}

}  // namespace norve
