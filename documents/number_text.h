// Reading number text the way the C library's strtod does (sign, decimal and
// hexadecimal forms, exponents, the infinity and NaN words), but always with
// the "C" locale's decimal point whatever locale the host has set, and never
// reading past the end of the given range.
#pragma once

#include <cstddef>

namespace norve {

// Reads the longest prefix of [text, text + length) that strtod accepts in
// the "C" locale and returns the number of bytes it took; 0 means no number
// (out is then untouched). Leading white space is not skipped: callers skip
// their own. The range need not be NUL-terminated.
size_t readNumberPrefix(const char* text, size_t length, double& out);

}  // namespace norve
