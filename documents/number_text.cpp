#include "number_text.h"

#include <locale.h>
#include <stdlib.h>

#include <string>

namespace norve {

namespace {

locale_t cLocale() {
  // Made once and kept for the life of the process.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Every byte that can be part of a prefix strtod accepts: signs, digits, the
// point, exponent and hex letters, the letters of "infinity" and "nan", and
// the parenthesised tail that "nan(...)" may carry.
bool candidate(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '(' || c == ')';
}

}  // namespace

size_t readNumberPrefix(const char* text, size_t length, double& out) {
  if (text == nullptr || length == 0) return 0;
  size_t n = 0;
  while (n < length && candidate(text[n])) ++n;
  if (n == 0) return 0;

  // strtod needs a NUL-terminated text, and the range may end without one:
  // copy the candidate run (short in practice) and convert the copy.
  char small[128];
  std::string big;
  const char* src;
  if (n < sizeof small) {
    for (size_t i = 0; i < n; ++i) small[i] = text[i];
    small[n] = '\0';
    src = small;
  } else {
    big.assign(text, n);
    src = big.c_str();
  }
  const locale_t loc = cLocale();
  if (loc == static_cast<locale_t>(nullptr)) return 0;
  char* end = nullptr;
  const double v = strtod_l(src, &end, loc);
  const size_t used = static_cast<size_t>(end - src);
  if (used == 0) return 0;
  out = v;
  return used;
}

}  // namespace norve
