/*
 * Turns certificate input into a fingerprint or a validity text in two stages. tvr_x509_der first
 * locates the DER bytes, either by decoding a PEM block into a heap buffer or by pointing into the
 * caller's input, and with_der then runs one operation over them and releases the buffer. The
 * fingerprint hashes those bytes without parsing them, while the validity path walks nested DER
 * elements down to the two times and formats one. The string and typed-array entry points only
 * reduce their argument to a pointer and a byte count, so both follow the same path.
 */
#include "tvr_cert.h"

#include <cstdio>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_digest.h"
#include "tvr_error.h"
#include "tvr_exc.h"

namespace {

constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
// The - 1 leaves out the terminating NUL, which must not take part in the match.
constexpr uint64_t kBeginLen = sizeof kBegin - 1;  // 27
constexpr char kEnd[] = "-----END CERTIFICATE-----";
constexpr uint64_t kEndLen = sizeof kEnd - 1;  // 25

constexpr char kNoStartLine[] = "error:0480006C:PEM routines::no start line";
constexpr char kBadTime[] = "Bad time value";

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagVersion = 0xA0;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagGeneralizedTime = 0x18;

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Position of the first occurrence of needle in [p, p + len), or null.
const uint8_t* find(const uint8_t* p, uint64_t len, const char* needle, uint64_t nlen) {
  if (len < nlen) return nullptr;
  // The bound keeps memcmp inside the input and still allows a match that ends on the last byte.
  for (uint64_t i = 0; i + nlen <= len; ++i) {
    if (p[i] == static_cast<uint8_t>(needle[0]) && std::memcmp(p + i, needle, nlen) == 0) {
      return p + i;
    }
  }
  return nullptr;
}

// The 6-bit value of a Base64 character, or -1 for anything else.
int b64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes the Base64 characters of [p, p + len), skipping every other byte
// (line breaks, spaces and "=" alike). Returns the number of bytes written.
uint64_t b64_decode_lenient(const uint8_t* p, uint64_t len, uint8_t* out) {
  uint64_t n = 0;
  uint32_t acc = 0;
  int have = 0;
  for (uint64_t i = 0; i < len; ++i) {
    const int v = b64_value(p[i]);
    if (v < 0) continue;
    // Four 6-bit values fill 24 bits. "MABC" has the values 12, 0, 1, 2, so acc becomes 0x300042
    // and the bytes are 30 00 42.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out[n++] = static_cast<uint8_t>(acc >> 16);
      out[n++] = static_cast<uint8_t>(acc >> 8);
      out[n++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // An incomplete group still yields its whole bytes. Two characters hold 12 bits, so one byte
  // comes out and the low 4 bits are dropped ("MA" gives 0x300, then 0x30). Three hold 18 bits,
  // giving two bytes. A single leftover character has too few bits and adds nothing.
  if (have == 2) {
    out[n++] = static_cast<uint8_t>(acc >> 4);
  } else if (have == 3) {
    out[n++] = static_cast<uint8_t>(acc >> 10);
    out[n++] = static_cast<uint8_t>(acc >> 2);
  }
  return n;
}

// One element inside [*p, end): its header must fit and its content must lie
// within end. Advances *p past the element.
bool next_element(const uint8_t** p, const uint8_t* end, uint8_t* tag, const uint8_t** content,
                  uint64_t* len) {
  const uint8_t* c = tvr_der_tl(*p, end, tag, len);
  if (c == nullptr) return false;
  // The length is compared with the bytes left rather than added to the pointer, since a length
  // near 2^64 would overflow the addition. On failure *p and *content are unchanged, but *tag and
  // *len may already be overwritten.
  if (*len > static_cast<uint64_t>(end - c)) return false;
  *content = c;
  *p = c + *len;
  return true;
}

bool is_time_tag(uint8_t tag) { return tag == kTagUtcTime || tag == kTagGeneralizedTime; }

// The chosen validity time of a DER certificate as text; 0 when the
// structure or the time does not parse.
uint64_t validity_text(const uint8_t* der, uint64_t der_len, bool not_after, char* buf) {
  const uint8_t* end = der + der_len;
  const uint8_t* p = der;
  uint8_t tag;
  const uint8_t* content;
  uint64_t len;

  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
  if (der_len < 2 || !next_element(&p, end, &tag, &content, &len)) return 0;
  if (tag != kTagSequence || len <= 1) return 0;
  // Each nested end comes from its parent's content, so a child cannot run past its parent, and
  // bytes after the outer element are ignored.
  const uint8_t* cert_end = content + len;

  // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
  //                               signature, issuer, validity, ... }
  p = content;
  if (!next_element(&p, cert_end, &tag, &content, &len) || tag != kTagSequence) return 0;
  const uint8_t* tbs_end = content + len;
  p = content;
  int count = 0;
  while (count < 4) {
    if (tbs_end - p < 2) return 0;
    if (!next_element(&p, tbs_end, &tag, &content, &len)) return 0;
    // count reaches 4 once the issuer has been read. With a version it goes 1, 2, 3, 4; without
    // one the first element is the serial number and counting starts at 2, so only three elements
    // are passed.
    count = count == 0 ? (tag == kTagVersion ? 1 : 2) : count + 1;
  }

  // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
  if (!next_element(&p, tbs_end, &tag, &content, &len)) return 0;
  if (tag != kTagSequence || len <= 1) return 0;
  const uint8_t* validity_end = content + len;
  p = content;
  // notBefore must be present with a time tag even when notAfter is wanted, but its digits are not
  // looked at in that case.
  if (!next_element(&p, validity_end, &tag, &content, &len) || !is_time_tag(tag)) return 0;
  if (not_after) {
    if (!next_element(&p, validity_end, &tag, &content, &len) || !is_time_tag(tag)) return 0;
  }
  return tvr_x509_time_print(tag, content, len, buf);
}

// The caller must have checked that all n bytes are '0' to '9'; nothing is checked here.
int digits(const uint8_t* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// Runs one of the public operations over found DER bytes, or returns null
// (with the no-start-line Error pending) when there is no certificate.
template <typename Fn>
tvr_str* with_der(const uint8_t* bytes, uint64_t len, Fn fn) {
  const uint8_t* der;
  uint64_t der_len;
  uint8_t* to_free;
  if (!tvr_x509_der(bytes, len, &der, &der_len, &to_free)) return nullptr;
  // fn has to finish with der before the next line, because der may point into the block released
  // there.
  tvr_str* s = fn(der, der_len);
  tvr_mem_free(to_free);
  return s;
}

const uint8_t* str_bytes(const tvr_str* s) { return reinterpret_cast<const uint8_t*>(s->data); }
// a->len counts elements, so it is scaled to bytes; three 4-byte elements give 12.
uint64_t array_len(const tvr_bytes* a) { return a->len * tvr_bytes_elem_size(a->kind); }
const uint8_t* array_bytes(const tvr_bytes* a) { return static_cast<const uint8_t*>(a->data); }

}  // namespace

extern "C" {

const uint8_t* tvr_der_tl(const uint8_t* p, const uint8_t* end, uint8_t* tag, uint64_t* len) {
  if (p >= end || end - p < 2) return nullptr;
  *tag = p[0];
  const uint8_t first = p[1];
  p += 2;
  if (first < 0x80) {
    *len = first;
    return p;
  }
  const uint64_t n = first & 0x7F;
  if (n == 0 || n > 8) return nullptr;  // indefinite form, or longer than 64 bits
  if (static_cast<uint64_t>(end - p) < n) return nullptr;
  uint64_t v = 0;
  // The length bytes are big-endian: 82 01 00 gives n = 2 and v = 256. With n at most 8, no bits
  // are shifted out of v.
  for (uint64_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  *len = v;
  return p + n;
}

uint64_t tvr_x509_time_print(uint8_t tag, const uint8_t* content, uint64_t len, char* buf) {
  uint64_t want;
  if (tag == kTagUtcTime) {
    want = 13;
  } else if (tag == kTagGeneralizedTime) {
    want = 15;
  } else {
    return 0;
  }
  // The length test comes first, so content[len - 1] is read only when len is 13 or 15.
  if (len != want || content[len - 1] != 'Z') return 0;
  // The final 'Z' is left out of the digit check. After this loop digits() can be used on every
  // field.
  for (uint64_t i = 0; i + 1 < len; ++i) {
    if (content[i] < '0' || content[i] > '9') return 0;
  }
  int year;
  const uint8_t* p;
  if (tag == kTagUtcTime) {
    const int yy = digits(content, 2);
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    p = content + 2;
  } else {
    year = digits(content, 4);
    p = content + 4;
  }
  const int month = digits(p, 2);
  // The month indexes kMonths, so it is the one field with a range check; day, hour, minute and
  // second are printed as written.
  if (month < 1 || month > 12) return 0;
  // The longest text is 24 characters plus the NUL, which fits TVR_X509_TIME_MAX. The year is not
  // padded, so 0001 prints as "1".
  const int n = std::snprintf(buf, TVR_X509_TIME_MAX, "%s %2d %02d:%02d:%02d %d GMT",
                              kMonths[month - 1], digits(p + 2, 2), digits(p + 4, 2),
                              digits(p + 6, 2), digits(p + 8, 2), year);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

int32_t tvr_x509_der(const uint8_t* bytes, uint64_t len, const uint8_t** der, uint64_t* der_len,
                     uint8_t** to_free) {
  *der = nullptr;
  *der_len = 0;
  *to_free = nullptr;
  // The begin line is searched for before the tag test below, so PEM wins even when the input
  // starts with 0x30.
  const uint8_t* begin = find(bytes, len, kBegin, kBeginLen);
  if (begin != nullptr) {
    const uint8_t* body = begin + kBeginLen;
    const uint64_t rest = len - static_cast<uint64_t>(body - bytes);
    const uint8_t* stop = find(body, rest, kEnd, kEndLen);
    const uint64_t text_len = stop != nullptr ? static_cast<uint64_t>(stop - body) : rest;
    // Full groups of four need text_len / 4 * 3 bytes and a remainder at most 2 more. The + 6
    // covers that and keeps the size above zero for an empty body. For text_len 7 the block is 9
    // bytes and at most 5 are written.
    const uint64_t cap = text_len / 4 * 3 + 6;
    uint8_t* buf = static_cast<uint8_t*>(tvr_mem_alloc(static_cast<size_t>(cap)));
    if (buf == nullptr) tvr_oom();
    *der_len = b64_decode_lenient(body, text_len, buf);
    *der = buf;
    *to_free = buf;
    // A block counts as found even if its body decodes to nothing; der_len is then 0.
    return 1;
  }
  // Only the first byte is tested here; a malformed structure shows up later, in validity_text.
  if (len > 0 && bytes[0] == kTagSequence) {
    *der = bytes;
    *der_len = len;
    return 1;
  }
  tvr_throw_error_msg_code(TVR_ERR_ERROR, kNoStartLine, sizeof kNoStartLine - 1,
                           "ERR_OSSL_PEM_NO_START_LINE");
  return 0;
}

tvr_str* tvr_x509_fingerprint_raw(const uint8_t* bytes, uint64_t len) {
  return with_der(bytes, len, [](const uint8_t* der, uint64_t der_len) {
    static const char kUpper[] = "0123456789ABCDEF";
    uint8_t digest[TVR_SHA1_LEN];
    tvr_sha1_digest(der, der_len, digest);
    // 20 pairs and 19 colons make exactly 59 characters. There is no room for a NUL, so the length
    // is passed explicitly.
    char text[TVR_X509_FINGERPRINT_LEN];
    char* p = text;
    for (int i = 0; i < TVR_SHA1_LEN; ++i) {
      if (i > 0) *p++ = ':';
      *p++ = kUpper[digest[i] >> 4];
      *p++ = kUpper[digest[i] & 0x0F];
    }
    return tvr_str_new(text, sizeof text);
  });
}

tvr_str* tvr_x509_validity_raw(const uint8_t* bytes, uint64_t len, int32_t to_not_after) {
  return with_der(bytes, len, [to_not_after](const uint8_t* der, uint64_t der_len) {
    char buf[TVR_X509_TIME_MAX];
    const uint64_t n = validity_text(der, der_len, to_not_after != 0, buf);
    // Structure errors and unreadable times both arrive here as 0 and become ordinary text, with
    // no exception raised.
    if (n == 0) return tvr_str_new(kBadTime, sizeof kBadTime - 1);
    return tvr_str_new(buf, n);
  });
}

tvr_str* tvr_crypto_x509_fingerprint(const tvr_bytes* cert) {
  return tvr_x509_fingerprint_raw(array_bytes(cert), array_len(cert));
}
tvr_str* tvr_crypto_x509_fingerprint_str(const tvr_str* cert) {
  return tvr_x509_fingerprint_raw(str_bytes(cert), cert->len);
}
tvr_str* tvr_crypto_x509_valid_from(const tvr_bytes* cert) {
  return tvr_x509_validity_raw(array_bytes(cert), array_len(cert), 0);
}
tvr_str* tvr_crypto_x509_valid_from_str(const tvr_str* cert) {
  return tvr_x509_validity_raw(str_bytes(cert), cert->len, 0);
}
tvr_str* tvr_crypto_x509_valid_to(const tvr_bytes* cert) {
  return tvr_x509_validity_raw(array_bytes(cert), array_len(cert), 1);
}
tvr_str* tvr_crypto_x509_valid_to_str(const tvr_str* cert) {
  return tvr_x509_validity_raw(str_bytes(cert), cert->len, 1);
}

}  // extern "C"
