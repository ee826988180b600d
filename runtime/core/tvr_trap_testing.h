// Death-test support shared by the run-time's tests: the child's panic sink
// prints the trap record readably (0x01 as <SOH>, 0x1F as <US>, a newline as
// \n) between brackets, and trap_pattern matches that rendering of the exact
// expected record (message, code, empty entry name).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tvr_trap.h"

namespace tvr_trap_testing {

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
  std::string want = "[";
  want += render(record);
  want += "]END";
  std::string re;
  for (char c : want) {
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) re += '\\';
    re += c;
  }
  return re;
}

}  // namespace tvr_trap_testing

#define EXPECT_TRAP(stmt, message, code)                              \
  EXPECT_DEATH(                                                       \
      {                                                               \
        tvr_library_set_sink(tvr_trap_testing::stderr_sink, nullptr); \
        stmt;                                                         \
      },                                                              \
      tvr_trap_testing::trap_pattern(message, code))
