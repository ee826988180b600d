// Certificate reading: the SHA-1 fingerprint and the notBefore / notAfter
// times of one X.509 certificate, given as PEM text or DER bytes in a string
// or a typed array. Only as much of the DER structure is read as these three
// answers need; nothing is verified (no signature, chain or date check).
//
// An input holding no certificate (no PEM begin line, and not starting with
// the DER SEQUENCE tag 0x30) raises Error "ERR_OSSL_PEM_NO_START_LINE" and
// the operations return null. A certificate whose structure or time does not
// parse gives the validity text "Bad time value" without an exception; its
// fingerprint is still computed over its bytes. Every string returned is new
// (count 1). Out of memory while decoding PEM traps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_bytes.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TVR_X509_TIME_MAX = 32,          // time text buffer, NUL included
  TVR_X509_FINGERPRINT_LEN = 59,   // 20 upper-case hex pairs joined by ":"
};

// "AA:BB:...": the SHA-1 of the DER bytes.
tvr_str* tvr_crypto_x509_fingerprint(const tvr_bytes* cert);
tvr_str* tvr_crypto_x509_fingerprint_str(const tvr_str* cert);
// "Mon DD HH:MM:SS YYYY GMT" (day right-aligned in two places), or
// "Bad time value".
tvr_str* tvr_crypto_x509_valid_from(const tvr_bytes* cert);
tvr_str* tvr_crypto_x509_valid_from_str(const tvr_str* cert);
tvr_str* tvr_crypto_x509_valid_to(const tvr_bytes* cert);
tvr_str* tvr_crypto_x509_valid_to_str(const tvr_str* cert);

// The shared bodies over raw input bytes; to_not_after 0 for notBefore, 1 for
// notAfter.
tvr_str* tvr_x509_fingerprint_raw(const uint8_t* bytes, uint64_t len);
tvr_str* tvr_x509_validity_raw(const uint8_t* bytes, uint64_t len, int32_t to_not_after);

// Finds the certificate: the first PEM CERTIFICATE block decoded into a new
// heap block (*to_free, which the caller frees with tvr_mem_free), or the
// whole input as DER when it has no begin line and starts with 0x30 (*to_free
// null). Returns 1 when found, else raises the no-start-line Error and
// returns 0.
int32_t tvr_x509_der(const uint8_t* bytes, uint64_t len, const uint8_t** der, uint64_t* der_len,
                     uint8_t** to_free);

// Reads one DER element header (tag, then short- or long-form length of up
// to 8 bytes; the indefinite form is refused) from [p, end). Returns the
// position of the element's content, or null when the header does not fit or
// is refused. The content length is not checked against end.
const uint8_t* tvr_der_tl(const uint8_t* p, const uint8_t* end, uint8_t* tag, uint64_t* len);

// Formats a UTCTime (tag 0x17, 13 bytes YYMMDDHHMMSSZ) or GeneralizedTime
// (tag 0x18, 15 bytes YYYYMMDDHHMMSSZ) into buf (TVR_X509_TIME_MAX bytes).
// Returns the text length, or 0 when the content is not such a time.
uint64_t tvr_x509_time_print(uint8_t tag, const uint8_t* content, uint64_t len, char* buf);

#ifdef __cplusplus
}  // extern "C"
#endif
