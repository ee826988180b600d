// Text crossing the VST 3 boundary: the host speaks UTF-16 in fixed buffers,
// the shell keeps 8-bit (UTF-8) text. Both copies always terminate their
// output within the given size and never split a character.
#pragma once

#include <cstddef>

#include "pluginterfaces/base/ftypes.h"

namespace norve {

// UTF-16 (up to its NUL) into UTF-8, at most dstSize - 1 bytes plus the NUL;
// a character that does not fit whole is left out with everything after it.
// A lone surrogate becomes U+FFFD. A null source gives an empty text.
void utf16ToUtf8(const Steinberg::char16* src, char* dst, size_t dstSize);

// UTF-8 (up to its NUL) into UTF-16, at most dstUnits - 1 units plus the NUL.
// A malformed byte becomes U+FFFD. A null source gives an empty text.
void utf8ToUtf16(const char* src, Steinberg::char16* dst, size_t dstUnits);

}  // namespace norve
