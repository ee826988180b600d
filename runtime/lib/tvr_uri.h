// encodeURI, encodeURIComponent and decodeURIComponent over the run-time's
// UTF-8 strings. Arguments are borrowed; results are owned by the caller.
#pragma once

#include <stdint.h>

#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ! ~ * ' ( ), and with
// keep_reserved also outside ; / ? : @ & = + $ , #. A string with nothing to
// escape comes back as itself (retained). Never fails.
tvr_str* tvr_encode_uri_impl(tvr_str* s, uint32_t keep_reserved);
tvr_str* tvr_encode_uri(tvr_str* s);
tvr_str* tvr_encode_uri_component(tvr_str* s);
tvr_str* tvr_str_encode_uri_component(tvr_str* s);  // same as the one above

// Decodes every escape; escapes of 0x80 and above must spell one well-formed
// UTF-8 character. Null when the text is malformed.
tvr_str* tvr_str_decode_uri_component_try(tvr_str* s);
// As above, but a malformed text throws URIError "URI malformed" into the
// pending-exception cell and returns null.
tvr_str* tvr_str_decode_uri_component(tvr_str* s);

#ifdef __cplusplus
}
#endif
