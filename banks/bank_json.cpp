/*
 * Recursive descent over a bounded byte range: the entry function at the bottom starts a cursor at
 * the first byte, and the value reader picks a branch by the next character, calling itself for
 * array elements and object members. Strings, keywords and numbers each move the cursor past what
 * they accept. A false result from a nested step is returned straight up without repair, so after
 * a failure the tree is incomplete and the cursor position means nothing. Whatever follows the
 * outermost value is judged last.
 */
#include "bank_json.h"

#include <cstring>
#include <utility>

#include "number_text.h"

namespace norve {

namespace {

// Bounds the recursion of value(). The outermost value is at depth 0, so 32 arrays around a number
// put that number at depth 32, which passes, and a 33rd array is refused.
constexpr int kMaxDepth = 32;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The C locale's isspace, which strtod skips in front of a number.
bool isCSpace(char c) { return isJsonSpace(c) || c == '\v' || c == '\f'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "uXXXX" after a backslash: four hexadecimal digits inside the text.
bool readHex4(const char*& p, const char* end, uint32_t& code) {
  // The length test comes before any indexing. p moves only on success, so a caller can try a read
  // and carry on from the old place, though code may already be overwritten.
  if (end - p < 5 || p[0] != 'u') return false;
  code = 0;
  for (int i = 1; i <= 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return false;
    code = code * 16 + static_cast<uint32_t>(d);
  }
  p += 5;
  return true;
}

// Encodes by magnitude: 0x20AC takes the three-byte branch and becomes E2 82 AC. An unpaired
// surrogate takes the same branch without being refused, so 0xD83D becomes ED A0 BD.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// The result points into this value's own map, so it must not outlive the value or the removal of
// that member.
const JsonValue* JsonValue::find(const char* name) const {
  if (kind != kObject) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

std::string JsonValue::str(const char* name, const char* fallback) const {
  const JsonValue* v = find(name);
  return v != nullptr && v->kind == kString ? v->string : std::string(fallback);
}

void JsonReader::skipWhitespace() {
  while (pos_ < end_ && isJsonSpace(*pos_)) ++pos_;
}

// Moves the cursor only on a full match, and does not look at what follows: "true1" matches here,
// and the caller must refuse the leftover "1".
bool JsonReader::literal(const char* text) {
  const size_t n = std::strlen(text);
  if (static_cast<size_t>(end_ - pos_) < n || std::memcmp(pos_, text, n) != 0) return false;
  pos_ += n;
  return true;
}

// The strtod reading of the text at the cursor: leading C-locale space, then
// the longest prefix strtod accepts. The conversion itself is the C library's
// in the "C" locale, so malformed tails ("0x1p+-3", "1e+-3") stop where strtod
// stops instead of being taken as exponents.
bool JsonReader::number(double& out) {
  const char* p = pos_;
  while (p < end_ && isCSpace(*p)) ++p;
  const size_t used = readNumberPrefix(p, static_cast<size_t>(end_ - p), out);
  if (used == 0) return false;
  pos_ = p + used;
  return true;
}

// Works on a local pointer and moves pos_ past the closing quote only on success. Raw bytes,
// control characters included, are copied unchanged.
bool JsonReader::string(std::string& out) {
  if (pos_ == end_ || *pos_ != '"') return false;
  out.clear();
  const char* p = pos_ + 1;
  while (true) {
    if (p == end_) return false;
    const char c = *p;
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      ++p;
      continue;
    }
    ++p;  // past the backslash
    if (p == end_) return false;
    // Inside this switch, continue restarts the outer loop. Only 'u' breaks out to the code below,
    // with p still on the 'u' that readHex4 expects.
    switch (*p) {
      case '"': out.push_back('"'); ++p; continue;
      case '/': out.push_back('/'); ++p; continue;
      case '\\': out.push_back('\\'); ++p; continue;
      case 'b': out.push_back('\b'); ++p; continue;
      case 'f': out.push_back('\f'); ++p; continue;
      case 'n': out.push_back('\n'); ++p; continue;
      case 'r': out.push_back('\r'); ++p; continue;
      case 't': out.push_back('\t'); ++p; continue;
      case 'u': break;
      default: return false;
    }
    uint32_t code = 0;
    if (!readHex4(p, end_, code)) return false;
    if (code >= 0xD800 && code <= 0xDBFF && end_ - p >= 6 && p[0] == '\\') {
      // Only a well-formed low surrogate joins the pair; anything else is
      // read again as ordinary text after the lone high half.
      const char* q = p + 1;
      uint32_t low = 0;
      if (readHex4(q, end_, low) && low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D DE00: 0x3D shifted left by ten is 0xF400, plus 0x200, plus 0x10000, gives
        // 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        p = q;
      }
    }
    appendUtf8(out, code);
  }
  pos_ = p + 1;
  return true;
}

bool JsonReader::value(JsonValue& out, int depth) {
  if (depth > kMaxDepth) return false;
  skipWhitespace();
  if (pos_ == end_) return false;
  // The reset matters to the branches below: null returns with the default kind, and false relies
  // on boolean starting as false.
  out = JsonValue();
  const char c = *pos_;
  if (c == '"') {
    out.kind = JsonValue::kString;
    return string(out.string);
  }
  if (c == '[') {
    out.kind = JsonValue::kArray;
    ++pos_;
    skipWhitespace();
    // Emptiness is settled before the loop, because inside it each turn demands a value; that is
    // how "[1,]" fails.
    if (pos_ < end_ && *pos_ == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      out.array.emplace_back();
      if (!value(out.array.back(), depth + 1)) return false;
      skipWhitespace();
      if (pos_ == end_) return false;
      if (*pos_ == ',') {
        ++pos_;
        continue;
      }
      if (*pos_ == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }
  if (c == '{') {
    out.kind = JsonValue::kObject;
    ++pos_;
    skipWhitespace();
    if (pos_ < end_ && *pos_ == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skipWhitespace();
      std::string key;
      if (!string(key)) return false;
      skipWhitespace();
      if (pos_ == end_ || *pos_ != ':') return false;
      ++pos_;
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      // Assignment through operator[] lets a repeated key replace the earlier member.
      out.object[std::move(key)] = std::move(member);
      skipWhitespace();
      if (pos_ == end_) return false;
      if (*pos_ == '}') {
        ++pos_;
        return true;
      }
      if (*pos_ == ',') {
        ++pos_;
        continue;
      }
      return false;
    }
  }
  // A keyword that does not match leaves the cursor in place, so "nan" still reaches number()
  // after failing against "null".
  if (literal("true")) {
    out.kind = JsonValue::kBoolean;
    out.boolean = true;
    return true;
  }
  if (literal("false")) {
    out.kind = JsonValue::kBoolean;
    return true;
  }
  if (literal("null")) return true;
  out.kind = JsonValue::kNumber;
  return number(out.number);
}

bool parseJsonDocument(const std::vector<uint8_t>& bytes, JsonValue& out) {
  // The reader is bounded by its end pointer throughout, number conversion
  // included, so the bytes are read in place.
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  // With no bytes, begin equals end, and value() returns false before reading anything.
  JsonReader reader(begin, begin + bytes.size());
  if (!reader.value(out, 0)) return false;
  reader.skipWhitespace();
  return reader.atEnd();
}

}  // namespace norve
