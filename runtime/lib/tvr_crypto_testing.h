// Test helpers shared by the crypto module's tests: owned strings, the
// pending error as plain text, and death-test matching of trap records.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_str.h"
#include "tvr_trap.h"

namespace crypto_testing {

// Owns one string reference; null allowed.
struct Str {
  tvr_str* p;
  explicit Str(tvr_str* s) : p(s) {}
  explicit Str(const std::string& s) : p(tvr_str_new(s.data(), s.size())) {}
  ~Str() { tvr_str_release(p); }
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;
  std::string text() const { return p != nullptr ? std::string(p->data, p->len) : "<null>"; }
};

// The pending exception, which must be an error object, as
// "<name>|<code>|<message>"; the cell is left empty. "<none>" when nothing
// is pending.
inline std::string take_error() {
  if (!tvr_exc_pending()) return "<none>";
  EXPECT_EQ(tvr_exc_current_cell()->kind, TVR_EXC_OBJ);
  CaughtException* rec = tvr_exc_take();
  auto* e = static_cast<tvr_error*>(rec->exc.value);
  auto text = [](const tvr_str* s) { return s != nullptr ? std::string(s->data, s->len) : "-"; };
  std::string out = text(e->name) + "|" + text(e->code) + "|" + text(e->message);
  tvr_caught_release(rec);
  return out;
}

inline std::string render(const uint8_t* rec, uint64_t len) {
  std::string out;
  for (uint64_t i = 0; i < len; ++i) {
    const uint8_t b = rec[i];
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
  const std::string out = "[" + render(rec, len) + "]END\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// A regular expression matching the sink's rendering of the record with this
// message and code (entry name empty).
inline std::string trap_pattern(const std::string& message, const char* code) {
  std::string record = "\x01" + message + "\x1F" + code + "\x1F";
  const std::string want =
      "[" + render(reinterpret_cast<const uint8_t*>(record.data()), record.size()) + "]END";
  std::string re;
  for (char c : want) {
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) re += '\\';
    re += c;
  }
  return re;
}

}  // namespace crypto_testing

#define EXPECT_TRAP(stmt, message, code)                                     \
  EXPECT_DEATH(                                                              \
      {                                                                      \
        tvr_library_set_sink(crypto_testing::stderr_sink, nullptr);          \
        stmt;                                                                \
      },                                                                     \
      crypto_testing::trap_pattern(message, code))
