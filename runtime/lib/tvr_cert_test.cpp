/*
 * Tests the certificate operations on tabled certificates, on PEM layout variants and on synthetic
 * DER built element by element. Nearly every input goes through answers, which runs the three
 * operations on it as a string and as a typed array, requires both to agree and checks the pending
 * error after each call. Expected fingerprints come from the case table or from fingerprint_of,
 * which hashes the bytes the code under test should have selected. Separate tests cover single
 * element headers and the trap on a failed PEM allocation.
 */
#include "tvr_cert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_crypto_testing.h"
#include "tvr_digest.h"

namespace {

using crypto_testing::Str;
using crypto_testing::take_error;

// One certificate in both encodings, so pem and der_hex must give the same three answers. The
// table included below needs this type, so it has to stay after it.
struct CertCase {
  const char* name;
  const char* pem;
  const char* der_hex;
  const char* fingerprint;
  const char* valid_from;
  const char* valid_to;
};

#include "tvr_cert_cases.inc"

// Type, code and message joined by "|", the form in which take_error is compared.
const char kNoCert[] = "Error|ERR_OSSL_PEM_NO_START_LINE|error:0480006C:PEM routines::no start line";

std::string unhex(const std::string& h) {
  std::string out;
  // Two hex digits make one byte ("3082" gives 30 82); an odd last digit would be dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string fingerprint_of(const std::string& bytes) {
  uint8_t d[TVR_DIGEST_MAX];
  // This uses the same SHA-1 routine as the code under test, so it checks which bytes were hashed
  // and how the text is laid out, not the digest algorithm.
  tvr_sha1_digest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), d);
  static const char* x = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) s += ':';
    s += x[d[i] >> 4];
    s += x[d[i] & 15];
  }
  return s;
}

// The three answers for an input, through the string entry points and the
// typed-array ones (which must agree); "<null>" where no certificate was
// found, with the pending error checked to be the no-start-line one.
struct Answers {
  std::string fingerprint, from, to;
};

std::string checked(tvr_str* s) {
  const std::string text = Str(s).text();
  const std::string err = take_error();
  // A null result must come with the no-start-line Error and every other result with no error, so
  // "Bad time value" is also shown to raise nothing.
  if (text == "<null>") {
    EXPECT_EQ(err, kNoCert);
  } else {
    EXPECT_EQ(err, "<none>");
  }
  return text;
}

Answers answers(const std::string& input) {
  Str s(input);
  // Braced initialisation evaluates left to right, so each call's error is taken before the next
  // call runs.
  Answers a{checked(tvr_crypto_x509_fingerprint_str(s.p)),
            checked(tvr_crypto_x509_valid_from_str(s.p)),
            checked(tvr_crypto_x509_valid_to_str(s.p))};
  tvr_bytes* b = tvr_bytes_from_data(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  EXPECT_EQ(checked(tvr_crypto_x509_fingerprint(b)), a.fingerprint);
  EXPECT_EQ(checked(tvr_crypto_x509_valid_from(b)), a.from);
  EXPECT_EQ(checked(tvr_crypto_x509_valid_to(b)), a.to);
  tvr_bytes_release(b);
  return a;
}

void expect_answers(const std::string& input, const std::string& fp, const std::string& from,
                    const std::string& to) {
  const Answers a = answers(input);
  EXPECT_EQ(a.fingerprint, fp);
  EXPECT_EQ(a.from, from);
  EXPECT_EQ(a.to, to);
}

TEST(Cert, GeneratedCertificatesAsPemAndDer) {
  for (const CertCase& c : kCertCases) {
    SCOPED_TRACE(c.name);
    expect_answers(c.pem, c.fingerprint, c.valid_from, c.valid_to);
    expect_answers(unhex(c.der_hex), c.fingerprint, c.valid_from, c.valid_to);
  }
  // A wider typed array counts all of its bytes.
  const std::string der = unhex(kCertCases[0].der_hex);
  // A U32 array holds whole 4-byte elements, so the DER is padded with zeros. The padding is part
  // of the expected fingerprint, but the validity walk ignores it because it lies after the outer
  // element. Passing the element count as a byte count would hash only a quarter of the data.
  std::string padded = der;
  while (padded.size() % 4 != 0) padded += '\0';
  tvr_bytes* u32 = tvr_bytes_new(TVR_BYTES_U32, static_cast<double>(padded.size() / 4));
  std::memcpy(u32->data, padded.data(), padded.size());
  EXPECT_EQ(Str(tvr_crypto_x509_fingerprint(u32)).text(), fingerprint_of(padded));
  EXPECT_EQ(Str(tvr_crypto_x509_valid_to(u32)).text(), kCertCases[0].valid_to);
  tvr_bytes_release(u32);
}

// The Base64 body of a PEM text: everything between the boundary lines.
std::string body_of(const std::string& pem) {
  // The first "-----\n" is the end of the begin line, since the dashes that open that line are
  // followed by "BEGIN". Adding 6 steps over the dashes and the newline.
  const size_t b = pem.find("-----\n") + 6;
  return pem.substr(b, pem.find("-----END") - b);
}

std::string without(std::string s, const std::string& chars) {
  std::string out;
  for (char c : s) {
    if (chars.find(c) == std::string::npos) out += c;
  }
  return out;
}

TEST(Cert, PemLayoutDoesNotMatter) {
  const CertCase& c = kCertCases[2];
  const std::string flat = without(body_of(c.pem), "\n");
  std::string crlf, narrow, spaced;
  for (char ch : std::string(c.pem)) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  for (size_t i = 0; i < flat.size(); ++i) {
    narrow += flat[i];
    // Breaks after every 7th character, and blanks after characters 0, 3, 6 and so on, fall inside
    // groups of four. The decoder must therefore carry a partial group across skipped bytes.
    if (i % 7 == 6) narrow += "\n";
    spaced += flat[i];
    if (i % 3 == 0) spaced += " \t";
  }
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const std::string other = kCertCases[0].pem;
  // Every variant must decode to the same DER, so the fingerprint has to match exactly, not just
  // the times.
  const std::string inputs[] = {
      crlf,
      begin + flat + end,
      begin + "\n" + narrow + "\n" + end + "\n",
      begin + spaced + end,
      begin + without(flat, "=") + end,                  // padding is skipped anyway
      "subject=CN junk\nnoise ----- " + std::string(c.pem) + "trailer",
      std::string(c.pem) + other,                        // the first certificate wins
      begin + "\n" + flat + "\n",                        // no end line: up to the end
      std::string("\x30\x82junk", 6) + c.pem,            // a begin line beats leading DER
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 40));
    expect_answers(in, c.fingerprint, c.valid_from, c.valid_to);
  }
}

TEST(Cert, Base64Leftovers) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  // Bodies that end in the middle of a group or contain characters to skip. A lone leftover
  // character adds no byte, so "MABCD" equals "MABC", and the URL-style "-" and "_" are skipped,
  // not decoded. An empty body is still a found certificate, with the fingerprint of zero bytes.
  struct {
    const char* body;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"M", ""},
      {"MA", std::string("\x30", 1)},
      {"MA==", std::string("\x30", 1)},
      {"MAB", std::string("\x30\x00", 2)},
      {"MABC", std::string("\x30\x00\x42", 3)},
      {"MABCD", std::string("\x30\x00\x42", 3)},
      {"M=A=B=C", std::string("\x30\x00\x42", 3)},
      {"*MA!B-C_", std::string("\x30\x00\x42", 3)},
  };
  for (const auto& c : cases) {
    expect_answers(begin + c.body + end, fingerprint_of(c.bytes), "Bad time value",
                   "Bad time value");
  }
}

TEST(Cert, NoCertificateFound) {
  // Near misses: another label, four leading dashes, lower case, an end line alone, a well-formed
  // element with tag 0x31, and 0x30 as the second byte instead of the first.
  const std::string inputs[] = {
      "",
      "hello",
      "-----BEGIN CERT-----\nMA==\n-----END CERT-----\n",
      "----BEGIN CERTIFICATE-----\nMA==\n",
      "-----begin certificate-----\nMA==\n",
      "-----BEGIN PUBLIC KEY-----\nMA==\n-----END PUBLIC KEY-----\n",
      std::string("\x31\x03\x02\x01\x00", 5),
      std::string("\x00\x30", 2),
      "-----END CERTIFICATE-----",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    expect_answers(in, "<null>", "<null>", "<null>");
  }
}

// ---- synthetic certificates --------------------------------------------

std::string tlv(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  // Picks the shortest length form: 127 is 7F, 200 is 81 C8 and 300 is 82 01 2C. Content must stay
  // below 65536 bytes, as only two length bytes are written at most.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += static_cast<char>(n);
  } else {
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + content;
}

// The defaults describe a certificate that parses, with a UTCTime first and a GeneralizedTime
// second, so a test changes only the field it is about.
struct Shape {
  bool version = true;
  uint8_t from_tag = 0x17;
  std::string from = "250305010203Z";
  uint8_t to_tag = 0x18;
  std::string to = "20510101000000Z";
  int times = 2;  // elements in the validity
};

std::string synth(const Shape& s) {
  const std::string name = tlv(0x30, tlv(0x31, tlv(0x30, tlv(0x06, "\x55\x04\x03") + tlv(0x0C, "t"))));
  const std::string alg = tlv(0x30, tlv(0x06, "\x2A\x86\x48\xCE\x3D\x04\x03\x02"));
  std::string validity;
  // With times at 1 notAfter is missing; with 0 the validity is an empty SEQUENCE.
  if (s.times >= 1) validity += tlv(s.from_tag, s.from);
  if (s.times >= 2) validity += tlv(s.to_tag, s.to);
  std::string tbs;
  if (s.version) tbs += tlv(0xA0, tlv(0x02, "\x02"));
  // The order matters to the walk under test: serial number, algorithm and issuer come before the
  // validity. The same name serves again as the subject after it.
  tbs += tlv(0x02, "\x01") + alg + name + tlv(0x30, validity) + name +
         tlv(0x30, alg + tlv(0x03, std::string("\x00\x04\x01\x02", 4)));
  // The explicit length is needed because the string contains a zero byte, which would otherwise
  // end it.
  return tlv(0x30, tlv(0x30, tbs) + alg + tlv(0x03, std::string("\x00\x55", 2)));
}

std::string validity_from(const std::string& der) { return answers(der).from; }

TEST(Cert, TimeTexts) {
  // Many of the rejected texts have the right length on purpose, so that they get past the length
  // test and reach the digit, 'Z' or month check.
  struct {
    uint8_t tag;
    const char* text;
    const char* want;
  } cases[] = {
      {0x17, "491231235959Z", "Dec 31 23:59:59 2049 GMT"},
      {0x17, "500101000000Z", "Jan  1 00:00:00 1950 GMT"},
      {0x17, "000229120000Z", "Feb 29 12:00:00 2000 GMT"},
      {0x17, "991105000000Z", "Nov  5 00:00:00 1999 GMT"},
      {0x17, "250100000000Z", "Jan  0 00:00:00 2025 GMT"},  // day taken as written
      {0x17, "251299996099Z", "Dec 99 99:60:99 2025 GMT"},
      {0x18, "20510101000000Z", "Jan  1 00:00:00 2051 GMT"},
      {0x18, "00010615083009Z", "Jun 15 08:30:09 1 GMT"},
      {0x18, "99991231235959Z", "Dec 31 23:59:59 9999 GMT"},
      {0x17, "251300000000Z", "Bad time value"},  // month 13
      {0x17, "250000000000Z", "Bad time value"},  // month 0
      {0x18, "20510101000000.5Z", "Bad time value"},
      {0x18, "20510101000000", "Bad time value"},
      {0x17, "2503050102+0100", "Bad time value"},
      {0x17, "250305010203+0100", "Bad time value"},
      {0x17, "2503050102Z", "Bad time value"},
      {0x17, "20510101000000Z", "Bad time value"},  // UTCTime of the other length
      {0x18, "250305010203Z", "Bad time value"},
      {0x17, "25030501020AZ", "Bad time value"},
      {0x17, "-50305010203Z", "Bad time value"},
      {0x17, "250305010203z", "Bad time value"},
      {0x17, "", "Bad time value"},
      {0x04, "250305010203Z", "Bad time value"},  // not a time type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Shape s;
    s.from_tag = c.tag;
    s.from = c.text;
    EXPECT_EQ(validity_from(synth(s)), c.want);
    // The same time as notAfter, behind a valid notBefore.
    Shape t;
    // Only notAfter changes here, so the from answer must stay valid whatever the second time
    // holds.
    t.to_tag = c.tag;
    t.to = c.text;
    const Answers a = answers(synth(t));
    EXPECT_EQ(a.from, "Mar  5 01:02:03 2025 GMT");
    EXPECT_EQ(a.to, c.want);
  }
}

TEST(Cert, StructureWalk) {
  const std::string good = synth(Shape{});
  const std::string fp_good = fingerprint_of(good);
  expect_answers(good, fp_good, "Mar  5 01:02:03 2025 GMT", "Jan  1 00:00:00 2051 GMT");

  // Without the version element the validity is the fourth element instead of the fifth, and the
  // same times must still be found.
  Shape v1;
  v1.version = false;
  const std::string no_version = synth(v1);
  expect_answers(no_version, fingerprint_of(no_version), "Mar  5 01:02:03 2025 GMT",
                 "Jan  1 00:00:00 2051 GMT");

  // Trailing bytes after DER input are hashed too; the walk still succeeds.
  const std::string trailing = good + "tail";
  expect_answers(trailing, fingerprint_of(trailing), "Mar  5 01:02:03 2025 GMT",
                 "Jan  1 00:00:00 2051 GMT");

  Shape one;
  // Only the to answer fails, because notBefore is read without looking for a second element.
  one.times = 1;
  expect_answers(synth(one), fingerprint_of(synth(one)), "Mar  5 01:02:03 2025 GMT",
                 "Bad time value");

  // Broken structures: no exception, "Bad time value", fingerprint of the bytes.
  Shape none;
  none.times = 0;
  std::string cut = good.substr(0, good.size() - 1);  // outer length overruns the input
  std::string tbs_not_seq = good;
  // The content of good is 120 bytes, so its outer header takes two bytes: index 1 is the length
  // and index 2 the TBS tag. If synth grew it past 127 bytes, the header would lengthen and these
  // edits would hit other bytes.
  tbs_not_seq[2] = 0x31;
  std::string indefinite = good;
  indefinite[1] = static_cast<char>(0x80);
  std::string nine = good;
  // 0x89 announces nine length bytes, one more than a 64-bit length can hold.
  nine[1] = static_cast<char>(0x89);
  // The outer length is 2^64 - 16. Added to a pointer it would wrap, so this case needs the
  // comparison with the remaining bytes.
  const std::string huge =
      std::string("\x30\x88\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF0", 10) + good.substr(2);
  // A TBS of only version, serial, algorithm and issuer: no validity.
  const std::string short_tbs =
      tlv(0x30, tlv(0x30, tlv(0xA0, tlv(0x02, "\x02")) + tlv(0x02, "\x01") +
                              tlv(0x30, tlv(0x06, "\x2A")) + tlv(0x30, "")));
  // An issuer whose length runs past the end of the TBS.
  const std::string overrun_inner =
      tlv(0x30, tlv(0x30, tlv(0x02, "\x01") + tlv(0x30, "") + std::string("\x30\x7F", 2) +
                              tlv(0x30, tlv(0x17, "250305010203Z"))) +
                    std::string(200, 'x'));
  // A validity whose content is a single byte.
  const std::string tiny_validity = tlv(
      0x30, tlv(0x30, tlv(0x02, "\x01") + tlv(0x30, "") + tlv(0x30, "") + tlv(0x30, "\x05")));
  // All of these start with 0x30, so they are accepted as DER and fail only in the walk. The short
  // ones stop at different points: no length byte, empty content, one byte of content, an empty
  // TBS, and a first child that is not a SEQUENCE.
  const std::string broken[] = {
      synth(none),
      cut,
      tbs_not_seq,
      indefinite,
      nine,
      huge,
      short_tbs,
      overrun_inner,
      tiny_validity,
      std::string("\x30", 1),
      std::string("\x30\x00", 2),
      std::string("\x30\x01\x30", 3),
      std::string("\x30\x02\x30\x00", 4),
      std::string("\x30\x03\x02\x01\x00", 5),
  };
  for (const std::string& der : broken) {
    SCOPED_TRACE(der.size());
    expect_answers(der, fingerprint_of(der), "Bad time value", "Bad time value");
  }
}

TEST(Cert, ElementHeaders) {
  struct {
    std::string bytes;
    bool ok;
    uint8_t tag;
    uint64_t len;
    // Bytes taken by tag and length together: 2 for the short form, 2 plus the number of length
    // bytes for the long form.
    size_t header;
  } cases[] = {
      {std::string("\x02\x00", 2), true, 0x02, 0, 2},
      {std::string("\x30\x7F", 2), true, 0x30, 127, 2},
      {std::string("\x30\x81\x80", 3), true, 0x30, 128, 3},
      {std::string("\x04\x82\x01\x00", 4), true, 0x04, 256, 4},
      {std::string("\x04\x88\x01\x02\x03\x04\x05\x06\x07\x08", 10), true, 0x04,
       0x0102030405060708ull, 10},
      {std::string("\x04\x88\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10), true, 0x04, UINT64_MAX, 10},
      {std::string("\x30\x80", 2), false, 0, 0, 0},  // indefinite
      {std::string("\x30\x89\x01\x01\x01\x01\x01\x01\x01\x01\x01", 11), false, 0, 0, 0},
      {std::string("\x30\x82\x01", 3), false, 0, 0, 0},  // length bytes cut off
      {std::string("\x30", 1), false, 0, 0, 0},
      {std::string(), false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    uint8_t tag = 0;
    uint64_t len = 0;
    // Lengths far beyond the buffer, up to UINT64_MAX, are expected to succeed: the function reads
    // the header alone and leaves the bounds check on the content to its caller.
    const uint8_t* content = tvr_der_tl(p, p + c.bytes.size(), &tag, &len);
    EXPECT_EQ(content != nullptr, c.ok) << c.bytes.size();
    // A refused header has no content position, so the remaining fields are compared only for
    // accepted ones.
    if (content == nullptr || !c.ok) continue;
    EXPECT_EQ(static_cast<size_t>(content - p), c.header);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(len, c.len);
  }
}

// An allocation gate that turns down every size.
int refuse_all(size_t) { return 0; }

TEST(CertDeathTest, PemDecodingOutOfMemoryTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The input string is built before the gate is set, so the allocation that fails is the one for
  // decoding the PEM body.
  Str pem(kCertCases[0].pem);
  EXPECT_TRAP(
      {
        tvr_mem_set_gate(refuse_all);
        tvr_crypto_x509_fingerprint_str(pem.p);
      },
      "tolvc: out of memory\n", "TV4017");
}

}  // namespace
