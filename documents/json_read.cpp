#include "json_read.h"

#include <cmath>
#include <cstring>

#include "number_text.h"

namespace norve {

void JsonCursor::skipWhite() noexcept {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

char JsonCursor::peek() noexcept {
  skipWhite();
  return p_ < end_ ? *p_ : '\0';
}

bool JsonCursor::atEnd() noexcept {
  skipWhite();
  return p_ == end_;
}

bool JsonCursor::consume(char c) noexcept {
  skipWhite();
  if (p_ < end_ && *p_ == c) {
    ++p_;
    return true;
  }
  return false;
}

bool JsonCursor::readString(std::string& out) {
  skipWhite();
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  out.clear();
  while (p_ < end_) {
    const char c = *p_++;
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (p_ == end_) return false;  // a backslash as the last byte
    const char e = *p_++;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        // Only the four bytes are consumed, whatever they are; the character
        // is not decoded.
        for (int i = 0; i < 4 && p_ < end_; ++i) ++p_;
        out += '?';
        break;
      default: out += e;
    }
  }
  return false;  // no closing quote
}

bool JsonCursor::skipString() noexcept {
  // Same walk as readString without keeping the bytes.
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  while (p_ < end_) {
    const char c = *p_++;
    if (c == '"') return true;
    if (c != '\\') continue;
    if (p_ == end_) return false;
    if (*p_++ == 'u') {
      for (int i = 0; i < 4 && p_ < end_; ++i) ++p_;
    }
  }
  return false;
}

bool JsonCursor::readNumber(double& out) noexcept {
  skipWhite();
  double v = 0.0;
  const size_t used = readNumberPrefix(p_, static_cast<size_t>(end_ - p_), v);
  if (used == 0) return false;
  p_ += used;
  out = v;
  return true;
}

bool JsonCursor::readWord(const char* word) noexcept {
  skipWhite();
  const size_t n = std::strlen(word);
  if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
  p_ += n;
  return true;
}

JsonCursor::Step JsonCursor::nextMember(bool& first, std::string& key) {
  skipWhite();
  if (p_ == end_) return Step::kError;
  if (*p_ == '}') {
    ++p_;
    return Step::kEnd;
  }
  if (!first) {
    if (*p_ != ',') return Step::kError;
    ++p_;  // a member must follow: "{"a":1,}" is not an object
  }
  first = false;
  if (!readString(key)) return Step::kError;
  if (!consume(':')) return Step::kError;
  return Step::kItem;
}

JsonCursor::Step JsonCursor::nextElement(bool& first) noexcept {
  skipWhite();
  if (p_ == end_) return Step::kError;
  if (*p_ == ']') {
    ++p_;
    return Step::kEnd;
  }
  if (!first) {
    if (*p_ != ',') return Step::kError;
    ++p_;
    skipWhite();  // an element must follow: "[1,]" is not an array
    if (p_ == end_ || *p_ == ']') return Step::kError;
  }
  first = false;
  return Step::kItem;
}

bool JsonCursor::skipValue(int depth) {
  if (depth > kJsonMaxDepth) return false;
  skipWhite();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"':
      return skipString();
    case '[': {
      ++p_;
      bool first = true;
      for (;;) {
        const Step s = nextElement(first);
        if (s == Step::kEnd) return true;
        if (s == Step::kError || !skipValue(depth + 1)) return false;
      }
    }
    case '{': {
      ++p_;
      bool first = true;
      std::string key;
      for (;;) {
        const Step s = nextMember(first, key);
        if (s == Step::kEnd) return true;
        if (s == Step::kError || !skipValue(depth + 1)) return false;
      }
    }
    case 't':
      return readWord("true");
    case 'f':
      return readWord("false");
    default: {
      if (readWord("null")) return true;
      double ignored;
      return readNumber(ignored);
    }
  }
}

int32_t jsonToInt32(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(std::trunc(v));
}

}  // namespace norve
