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
#include "tvr_trap_testing.h"

namespace tvr_testing {

// Owns one handle and releases it at the end of the scope. Copying is deleted because two owners
// would release the same handle twice. The conversion lets it be passed directly where a tvr_bytes
// pointer is expected.
struct Bytes {
  tvr_bytes* p;
  explicit Bytes(tvr_bytes* a) : p(a) {}
  ~Bytes() { tvr_bytes_release(p); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  tvr_bytes* operator->() const { return p; }
  operator tvr_bytes*() const { return p; }
};

// Owns a string handle in the same way as Bytes. text() goes by the stored length, so embedded
// zero bytes are kept, and a null handle gives a printable marker.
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
  // Reads whole pairs only: a last odd digit is ignored, so "0a1" yields the single byte 0a.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

inline std::string to_hex(const void* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Bytes must be unsigned here: ff splits into indexes 15 and 15, while a negative char would
  // index outside the digits.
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
  // The kind is tested first, so the value is only treated as an error object when the cell holds
  // an object.
  if (cell->kind == TVR_EXC_OBJ && tvr_error_is(cell->value) != 0) {
    const tvr_error* err = static_cast<const tvr_error*>(cell->value);
    // The class is recognised by the address of its entry in the table, not by a name.
    const char* cls = err->cls == &tvr_error_vts[TVR_ERR_RANGE]  ? "RangeError"
                      : err->cls == &tvr_error_vts[TVR_ERR_TYPE] ? "TypeError"
                                                                 : "Other";
    text = cls;
    text += '|';
    // An error without a code leaves the middle field empty, as in "TypeError||message".
    if (err->code != nullptr) text.append(err->code->data, err->code->len);
    text += '|';
    text.append(err->message->data, err->message->len);
  }
  // Clearing comes last because the text above is read through the pending cell.
  tvr_exc_clear();
  return text;
}

}  // namespace tvr_testing

// Death tests use the run-time's shared trap helpers.
#define TVR_EXPECT_TRAP(stmt, message, code) EXPECT_TRAP(stmt, message, code)
