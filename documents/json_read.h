// The forward-only JSON cursor that every reader of the shell and of the
// editor bridge is built on (state document, CC map, pad overrides, bridge
// messages). It works on a byte range that need not end in a NUL and never
// reads past its end.
//
// Reading rules, the same for every document:
//  - white space is space, tab, line feed and carriage return only;
//  - strings take their bytes unchanged (no UTF-8 check); the escapes \b \f
//    \n \r \t give their control byte, \u takes up to four more bytes and
//    gives a single "?", and a backslash before any other byte gives that
//    byte;
//  - numbers are the longest prefix the C library's strtod accepts in the
//    "C" locale (hexadecimal forms and the infinity and NaN words included),
//    whatever locale the process has;
//  - true, false and null are exactly these lower-case words;
//  - no trailing commas; keys compare whole and case-sensitive, and a key met
//    twice is processed twice, so the later value wins;
//  - a value nested more than 32 levels deep fails;
//  - the whole-text entry points accept only white space after their value,
//    and parse into a fresh record that they hand over only on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norve {

constexpr int kJsonMaxDepth = 32;

class JsonCursor {
 public:
  JsonCursor(const char* data, size_t length) noexcept : p_(data), end_(data + (data ? length : 0)) {}

  enum class Step { kItem, kEnd, kError };

  // Skips white space and returns the next byte, or '\0' at the end (a NUL
  // byte in the text also reads as '\0'; no value begins with one).
  char peek() noexcept;

  // Skips white space; true when nothing else is left.
  bool atEnd() noexcept;

  // Skips white space and takes the byte c when it is next.
  bool consume(char c) noexcept;

  // A string value; the cursor is left where it was when it fails before
  // the opening quote.
  bool readString(std::string& out);

  // A number value; nothing is taken when there is none.
  bool readNumber(double& out) noexcept;

  // The word (true, false or null) when it lies wholly in the text; nothing
  // is taken otherwise.
  bool readWord(const char* word) noexcept;

  // Skips one value at nesting depth `depth` (failing above kJsonMaxDepth);
  // the elements and members of arrays and objects are skipped at depth + 1.
  bool skipValue(int depth);

  // After an object's "{" was taken: kItem with the next member's key read
  // and its ":" taken (the value is next), kEnd after the closing "}", or
  // kError. `first` starts true and is kept by the cursor.
  Step nextMember(bool& first, std::string& key);

  // After an array's "[" was taken: kItem when an element is next, kEnd
  // after the closing "]", or kError.
  Step nextElement(bool& first) noexcept;

 private:
  void skipWhite() noexcept;
  bool skipString() noexcept;

  const char* p_;
  const char* end_;
};

// Truncates a double toward zero into the int32 range (saturating; NaN
// gives 0), all in the double domain so no undefined conversion is reached.
int32_t jsonToInt32(double v) noexcept;

}  // namespace norve
