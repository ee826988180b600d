// The bank facility's own JSON reader: a full document tree for bank
// manifests, sampler instrument documents and preset documents. Object members
// are kept sorted by key; every string escape is decoded to UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norve {

struct JsonValue {
  enum : uint8_t { kNull = 0, kBoolean = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };

  uint8_t kind = kNull;
  bool boolean = false;
  double number = 0.0;
  std::string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;  // byte-wise key order

  // The member `name` of an object, or null when this is no object or has no
  // such member.
  const JsonValue* find(const char* name) const;
  // The member's text when it exists and is a string, else fallback.
  std::string str(const char* name, const char* fallback) const;
};

// A forward cursor over JSON text. Numbers are read the way the C library's
// strtod reads them (so "+1", ".5", "0x10", "inf" and "nan" are numbers),
// independently of the process locale.
class JsonReader {
 public:
  JsonReader(const char* begin, const char* end) : pos_(begin), end_(end) {}

  bool value(JsonValue& out, int depth);
  bool string(std::string& out);
  bool literal(const char* text);

  void skipWhitespace();
  bool atEnd() const { return pos_ == end_; }

 private:
  bool number(double& out);

  const char* pos_;
  const char* end_;
};

// True when bytes hold exactly one JSON value, optionally surrounded by
// whitespace; nesting deeper than 32 levels fails. On failure out holds a
// partly built tree that the caller discards.
bool parseJsonDocument(const std::vector<uint8_t>& bytes, JsonValue& out);

}  // namespace norve
