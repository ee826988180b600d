/*
 * Turns doubles and byte strings into JSON values by appending to a caller's string, leaving what
 * it already holds in place.
 */
#include "json_write.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace norve {

void jsonAppendNumber(std::string& s, double x) {
  if (!std::isfinite(x)) {
    s += "null";
    return;
  }
  // The shortest round-trip form of any double fits in 24 characters; 64
  // leaves room to spare.
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, x);
  s.append(buf, static_cast<size_t>(r.ptr - buf));
}

void jsonAppendQuoted(std::string& s, const char* text, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  s += '"';
  for (size_t i = 0; i < length; ++i) {
    // Taken as unsigned: where char is signed, bytes from 128 up would be negative, pass the c <
    // 0x20 test and be escaped instead of copied.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\b': s += "\\b"; break;
      case '\f': s += "\\f"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          s.append(esc, sizeof esc);
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += '"';
}

void jsonAppendQuoted(std::string& s, const char* text) {
  // Must come before strlen, which has no defined result for null.
  if (text == nullptr) {
    s += "\"\"";
    return;
  }
  jsonAppendQuoted(s, text, std::strlen(text));
}

}  // namespace norve
