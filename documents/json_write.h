// The two value forms every JSON text of the shell is built from. Writers
// append structural characters and member names themselves; numbers and
// strings go through these so that they come out the same everywhere.
#pragma once

#include <string>

namespace norve {

// Appends x in the shortest decimal form that reads back to the same double
// (plain or exponent notation, whichever is shorter; "1e-07", "16", "-0").
// Infinity and NaN have no JSON form and are written as null. Independent of
// the process locale.
void jsonAppendNumber(std::string& s, double x);

// Appends text (up to its NUL) as a JSON string. The double quote and the
// backslash are escaped, and so is every control character below 0x20 (the
// short forms \b \f \n \r \t, otherwise \u00XX), so that a host name or a
// message holding one cannot make the document unreadable. Bytes of 128 and
// above are copied as they are; the text is not checked as UTF-8. A null
// text is written as "".
void jsonAppendQuoted(std::string& s, const char* text);

// Same, for a byte range that may hold NUL bytes (they are written \u0000).
void jsonAppendQuoted(std::string& s, const char* text, size_t length);

}  // namespace norve
