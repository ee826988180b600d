// Test helpers shared by the text-decoding and byte-buffer tests: owned
// handles, hex conversion, the pending error and death-test trap matching.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tvr_bytes.h"
#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_str.h"
#include "tvr_trap.h"

namespace tvr_testing {

struct Bytes {
  tvr_bytes* p;
  explicit Bytes(tvr_bytes* a) : p(a) {}
  ~Bytes() { tvr_bytes_release(p); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  tvr_bytes* operator->() const { return p; }
  operator tvr_bytes*() const { return p; }
};

struct Str {
  tvr_str* p;
  explicit Str(tvr_str* s) : p(s) {}
  explicit Str(const std::string& s) : p(tvr_str_new(s.data(), s.size())) {}
  ~Str() { tvr_str_release(p); }
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;
  operator tvr_str*() const { return p; }
  std::string text() const { return p == nullptr ? "<null>" : std::string(p->data, p->len); }
};

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

inline std::string to_hex(const void* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  const unsigned char* b = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len; i++) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

inline std::string hex_of(const tvr_bytes* b) { return to_hex(b->data, b->len); }

inline tvr_bytes* buf_of(const std::string& bytes) {
  return tvr_bytes_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
inline tvr_bytes* buf_hex(const std::string& hex) { return buf_of(from_hex(hex)); }

// The pending error as "Class|CODE|message" (and clears it); "" when nothing
// is pending.
inline std::string take_error() {
  if (tvr_exc_pending() == 0) return "";
  const ExceptionCell* cell = tvr_exc_current_cell();
  std::string text = "<not an error>";
  if (cell->kind == TVR_EXC_OBJ && tvr_error_is(cell->value) != 0) {
    const tvr_error* err = static_cast<const tvr_error*>(cell->value);
    const char* cls = err->cls == &tvr_error_vts[TVR_ERR_RANGE]  ? "RangeError"
                      : err->cls == &tvr_error_vts[TVR_ERR_TYPE] ? "TypeError"
                                                                 : "Other";
    text = cls;
    text += '|';
    if (err->code != nullptr) text.append(err->code->data, err->code->len);
    text += '|';
    text.append(err->message->data, err->message->len);
  }
  tvr_exc_clear();
  return text;
}

// Death tests: the child's sink prints the record with 0x01, 0x1F and line
// feeds made visible, and the pattern matches that rendering exactly.
inline std::string render(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b == 0x01) {
      out += "<SOH>";
    } else if (b == 0x1F) {
      out += "<US>";
    } else if (b == '\n') {
      out += "\\n";
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

inline void stderr_sink(void*, const uint8_t* rec, uint64_t len, uint64_t) {
  std::string out = "[";
  out += render(std::string(reinterpret_cast<const char*>(rec), len));
  out += "]END\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

inline std::string trap_pattern(const std::string& message, const char* code) {
  std::string record = "\x01";
  record += message;
  record += '\x1F';
  record += code;
  record += '\x1F';
  std::string want = "[" + render(record) + "]END";
  std::string re;
  for (char c : want) {
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) re += '\\';
    re += c;
  }
  return re;
}

}  // namespace tvr_testing

#define TVR_EXPECT_TRAP(stmt, message, code)                          \
  EXPECT_DEATH(                                                       \
      {                                                               \
        tvr_library_set_sink(tvr_testing::stderr_sink, nullptr);      \
        stmt;                                                         \
      },                                                              \
      tvr_testing::trap_pattern(message, code))
