/*
 * Checks the digest, HMAC and random entry points against reference tables, known vectors and
 * properties of their output. Inputs for the table cases are regenerated by pattern from a length
 * and a seed, and results are turned into text by helpers kept apart from the encoders under test.
 * Random output has no expected value, so those tests look at length, alphabet, fixed bits and
 * distinctness. Failure paths are reached by installing refuse_all as the allocation gate, which
 * has to be removed again when the test goes on in the same process.
 */
#include "tvr_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_crypto_testing.h"

namespace {

using crypto_testing::Str;
using crypto_testing::take_error;

// Only the length of the input is kept: the bytes are pattern(len, 0), so the expected texts hold
// for that seed alone.
struct DigestCase {
  uint64_t len;
  const char* sha256;
  const char* sha1;
  const char* md5;
  const char* sha256_b64;
  const char* sha1_b64;
};
// The key is pattern(key_len, 1) and the message pattern(msg_len, 2); mac is compared with
// lower-case hexadecimal.
struct HmacCase {
  const char* alg;
  uint64_t key_len;
  uint64_t msg_len;
  const char* mac;
};

#include "tvr_digest_cases.inc"

// Same formula as tests/gen/digest_tables.js.
std::vector<uint8_t> pattern(uint64_t n, int seed) {
  std::vector<uint8_t> b(n);
  // The cast keeps the low eight bits. With seed 0 the bytes start 7, 38, 69, and index 9 gives
  // 286, stored as 30; seed 1 starts at 24. The expected tables depend on this exact sequence.
  for (uint64_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed * 17 + 7);
  return b;
}

// Has its own digit table, so a mistake in the library's encoder cannot cancel itself out in a
// comparison. A length of 0 gives an empty string.
std::string hex(const uint8_t* p, uint64_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint64_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string raw_hex(const char* alg, const std::string& data) {
  uint8_t out[TVR_DIGEST_MAX];
  // For a refused name n is 0, so the result is empty and the unset bytes of out are never read.
  const uint64_t n =
      tvr_crypto_digest_raw(alg, reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
  return hex(out, n);
}

std::string encoded(const std::string& alg, const std::string& data, const std::string& enc) {
  // The arguments are std::string rather than C text, so an embedded NUL in a name can be passed
  // along with its full length.
  Str a(alg), d(data), e(enc);
  return Str(tvr_crypto_hash_digest_str(a.p, d.p, e.p)).text();
}

// Padding boundaries (55/56/63/64/65 bytes and their second-block cousins)
// and longer inputs, against Node's digests, through every entry point.
TEST(Digest, PatternedInputsMatchReference) {
  // "base64" is not a name the library looks for; it selects Base64 simply by not being "hex".
  Str sha1("sha1"), sha256("sha256"), hexenc("hex"), b64("base64");
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.len);
    const std::vector<uint8_t> data = pattern(c.len, 0);
    uint8_t out[TVR_DIGEST_MAX];
    EXPECT_EQ(tvr_crypto_digest_raw("sha256", data.data(), c.len, out), 32u);
    EXPECT_EQ(hex(out, 32), c.sha256);
    EXPECT_EQ(tvr_crypto_digest_raw("sha1", data.data(), c.len, out), 20u);
    EXPECT_EQ(hex(out, 20), c.sha1);
    EXPECT_EQ(tvr_crypto_digest_raw("md5", data.data(), c.len, out), 16u);
    EXPECT_EQ(hex(out, 16), c.md5);

    // A std::string carries zero bytes and bytes above 127 unchanged, so the string entry points
    // see the same data as the raw ones.
    const std::string bytes(data.begin(), data.end());
    Str s(bytes);
    EXPECT_EQ(Str(tvr_crypto_hash_digest_str(sha256.p, s.p, hexenc.p)).text(), c.sha256);
    EXPECT_EQ(Str(tvr_crypto_hash_digest_str(sha1.p, s.p, hexenc.p)).text(), c.sha1);
    EXPECT_EQ(Str(tvr_crypto_hash_digest_str(sha256.p, s.p, b64.p)).text(), c.sha256_b64);
    EXPECT_EQ(Str(tvr_crypto_hash_digest_str(sha1.p, s.p, b64.p)).text(), c.sha1_b64);

    // One hexadecimal and one Base64 check are enough here, as the typed-array and string entry
    // points share tvr_hash_digest_raw after working out the byte length.
    tvr_bytes* u8 = tvr_bytes_from_data(data.data(), c.len);
    EXPECT_EQ(Str(tvr_crypto_hash_digest_bytes(sha256.p, u8, hexenc.p)).text(), c.sha256);
    EXPECT_EQ(Str(tvr_crypto_hash_digest_bytes(sha1.p, u8, b64.p)).text(), c.sha1_b64);
    tvr_bytes_release(u8);
  }
}

// Wider elements count all their bytes, and a view hashes only its window.
TEST(Digest, TypedArraysHashTheirBytes) {
  Str alg("sha256"), enc("hex");
  const std::vector<uint8_t> data = pattern(64, 0);
  // Stays null if the table has no 64-byte case, and the assertion after the loop then stops the
  // test before want is used.
  const char* want = nullptr;
  for (const DigestCase& c : kDigestCases) {
    if (c.len == 64) want = c.sha256;
  }
  ASSERT_NE(want, nullptr);
  for (tvr_bytes_kind kind : {TVR_BYTES_U32, TVR_BYTES_F32, TVR_BYTES_I32, TVR_BYTES_F64}) {
    // The element count varies so that the array spans 64 bytes each time: 16 elements of four
    // bytes or 8 of eight. Hashing the element count instead of the byte count would give a
    // different digest.
    tvr_bytes* a = tvr_bytes_new(kind, static_cast<double>(64 / tvr_bytes_elem_size(kind)));
    std::memcpy(a->data, data.data(), 64);
    EXPECT_EQ(Str(tvr_crypto_hash_digest_bytes(alg.p, a, enc.p)).text(), want) << kind;
    tvr_bytes_release(a);
  }
  // The array is 2 + 64 + 1 = 67 bytes, and the view covers indexes 2 to 65. Starting at the
  // owner's first byte or running to its end would draw in an 0xEE and change the digest.
  std::vector<uint8_t> padded = {0xEE, 0xEE};
  padded.insert(padded.end(), data.begin(), data.end());
  padded.push_back(0xEE);
  tvr_bytes* owner = tvr_bytes_from_data(padded.data(), padded.size());
  tvr_bytes* view = tvr_bytes_subarray(owner, 2, 66);
  EXPECT_EQ(Str(tvr_crypto_hash_digest_bytes(alg.p, view, enc.p)).text(), want);
  tvr_bytes_release(view);
  tvr_bytes_release(owner);
}

TEST(Digest, PublishedVectors) {
  // 56 characters is the shortest input whose padding needs a second block, so this vector
  // exercises that branch of digest_frame.
  const std::string two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(raw_hex("sha256", ""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(raw_hex("sha256", "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(raw_hex("sha256", two_block),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(raw_hex("sha1", "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(raw_hex("sha1", two_block), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(raw_hex("md5", ""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(raw_hex("md5", "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(raw_hex("md5", "message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  // A million bytes is exactly 15625 blocks of 64, so the last block compressed holds nothing but
  // padding and the length.
  EXPECT_EQ(raw_hex("sha1", std::string(1000000, 'a')),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The encoded path gives SHA-1 and MD5 for their exact names and SHA-256 for
// every other name; the raw path names exactly three digests and refuses
// every other name without writing.
TEST(Digest, AlgorithmAndEncodingNames) {
  // The expected values come from the raw path, which PublishedVectors ties to fixed digests for
  // this same input.
  const std::string sha256_abc = raw_hex("sha256", "abc");
  const std::string sha1_abc = raw_hex("sha1", "abc");
  const std::string md5_abc = raw_hex("md5", "abc");
  // The names include wrong case, a trailing space and proper prefixes. The prefixes and the
  // trailing spaces would slip through a comparison that ignored the length.
  struct {
    const char* alg;
    const std::string* digest;
  } algs[] = {{"sha1", &sha1_abc},    {"sha256", &sha256_abc}, {"md5", &md5_abc},
              {"sha512", &sha256_abc}, {"", &sha256_abc},       {"SHA1", &sha256_abc},
              {"sha1 ", &sha256_abc},  {"sha", &sha256_abc},    {"MD5", &sha256_abc},
              {"md5 ", &sha256_abc},   {"md", &sha256_abc}};
  for (const auto& a : algs) {
    EXPECT_EQ(encoded(a.alg, "abc", "hex"), *a.digest) << a.alg;
  }
  // Fixed texts back up the loop above, where both sides come from the library. A 16-byte digest
  // ends in "==", a 32-byte one in a single "=".
  EXPECT_EQ(encoded("md5", "abc", "hex"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(encoded("md5", "abc", "base64"), "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(encoded("sha256", "abc", "base64"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // Near misses of "hex" must all fall back to Base64. "base64url" gives the same text as
  // "base64", with "+", "/" and padding kept.
  for (const char* enc : {"base64", "base64url", "latin1", "", "HEX", "hex ", "he"}) {
    EXPECT_EQ(encoded("sha1", "abc", enc), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=") << enc;
  }
  // The name has length 4, so it is not "hex": 44 characters mean Base64, where hexadecimal would
  // give 64.
  EXPECT_EQ(encoded("sha256", "abc", std::string("hex\0", 4)).size(), 44u);

  for (const char* name : {"SHA256", "sha512", "", "md4", "sha1\n", "sha-256"}) {
    uint8_t out[TVR_DIGEST_MAX];
    // A known filler makes a stray write visible; after the refused call all 32 bytes must still
    // hold it.
    std::memset(out, 0xA5, sizeof out);
    EXPECT_EQ(tvr_crypto_digest_raw(name, reinterpret_cast<const uint8_t*>("abc"), 3, out), 0u)
        << name;
    for (uint8_t b : out) EXPECT_EQ(b, 0xA5);
  }
}

std::string hmac_hex(const char* alg, const std::vector<uint8_t>& key,
                     const std::vector<uint8_t>& msg) {
  uint8_t out[TVR_DIGEST_MAX];
  // A refused call returns 0 and so yields an empty string, which cannot equal an expected MAC.
  const uint64_t n = tvr_crypto_hmac_raw(alg, key.data(), key.size(), msg.data(), msg.size(), out);
  return hex(out, n);
}

TEST(Hmac, MatchesReference) {
  for (const HmacCase& c : kHmacCases) {
    // Different seeds give the key and the message different bytes even at equal lengths, so
    // swapping the two arguments would show.
    EXPECT_EQ(hmac_hex(c.alg, pattern(c.key_len, 1), pattern(c.msg_len, 2)), c.mac)
        << c.alg << " key " << c.key_len << " msg " << c.msg_len;
  }
  // RFC 4231 test case 2.
  const std::string key = "Jefe", msg = "what do ya want for nothing?";
  EXPECT_EQ(hmac_hex("sha256", std::vector<uint8_t>(key.begin(), key.end()),
                     std::vector<uint8_t>(msg.begin(), msg.end())),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hmac, LongKeysAreDigestedFirst) {
  const std::vector<uint8_t> msg = pattern(30, 3);
  for (const char* alg : {"sha256", "sha1", "md5"}) {
    // 65 bytes is the shortest key that gets digested. The digest, passed as a key itself, is
    // under 64 bytes and only zero-padded, so both calls must arrive at the same block.
    const std::vector<uint8_t> key = pattern(65, 4);
    uint8_t kd[TVR_DIGEST_MAX];
    const uint64_t n = tvr_crypto_digest_raw(alg, key.data(), key.size(), kd);
    EXPECT_EQ(hmac_hex(alg, key, msg), hmac_hex(alg, std::vector<uint8_t>(kd, kd + n), msg)) << alg;
    // A 64-byte key is used as it stands, not digested.
    const std::vector<uint8_t> key64 = pattern(64, 4);
    const uint64_t n64 = tvr_crypto_digest_raw(alg, key64.data(), 64, kd);
    EXPECT_NE(hmac_hex(alg, key64, msg), hmac_hex(alg, std::vector<uint8_t>(kd, kd + n64), msg));
  }
}

// Serves as an allocation gate; the tests that install it rely on its 0 making tvr_mem_alloc
// return null.
int refuse_all(size_t) { return 0; }

// The two keys reach different exits for an unknown name: the 100-byte key fails while being
// digested, the 10-byte key only at the inner digest. In the wrapping case, UINT64_MAX - 10 plus
// 64 would come out as 53, a buffer far too small for the message.
TEST(Hmac, FailuresReturnZero) {
  uint8_t out[TVR_DIGEST_MAX];
  const std::vector<uint8_t> key = pattern(10, 1), long_key = pattern(100, 1), msg = pattern(5, 2);
  for (const char* name : {"sha512", "", "SHA1"}) {
    EXPECT_EQ(tvr_crypto_hmac_raw(name, key.data(), key.size(), msg.data(), msg.size(), out), 0u);
    EXPECT_EQ(
        tvr_crypto_hmac_raw(name, long_key.data(), long_key.size(), msg.data(), msg.size(), out),
        0u);
  }
  // The message buffer's allocation failure is a result, not a trap.
  tvr_mem_set_gate(refuse_all);
  const uint64_t n =
      tvr_crypto_hmac_raw("sha256", key.data(), key.size(), msg.data(), msg.size(), out);
  // The gate comes off before the result is checked, so that later allocations, including those of
  // other tests, are not refused.
  tvr_mem_set_gate(nullptr);
  EXPECT_EQ(n, 0u);
  // A length whose buffer size would wrap around is refused before allocating.
  EXPECT_EQ(tvr_crypto_hmac_raw("sha256", key.data(), key.size(), msg.data(), UINT64_MAX - 10, out),
            0u);
  // Empty key and message are fine, null pointers included.
  EXPECT_EQ(tvr_crypto_hmac_raw("sha256", nullptr, 0, nullptr, 0, out), 32u);
  // An empty key leaves a block of 64 zero bytes, and the empty message makes the inner input just
  // that masked block.
  EXPECT_EQ(hex(out, 32), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

bool all_hex(const std::string& s) {
  // True for an empty string as well, so callers check the length separately. Upper-case digits
  // fail.
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Random, UuidsAreVersion4) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 400; ++i) {
    const std::string u = Str(tvr_crypto_random_uuid()).text();
    ASSERT_EQ(u.size(), 36u);
    // A dash follows 8, 12, 16 and 20 digits, which with the earlier dashes counted gives indexes
    // 8, 13, 18 and 23.
    for (size_t dash : {8, 13, 18, 23}) EXPECT_EQ(u[dash], '-') << u;
    std::string digits = u;
    digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(all_hex(digits)) << u;
    // Byte 6 follows twelve digits and two dashes, so its high nibble is printed at index 14. Byte
    // 8 likewise starts at index 19.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    variants.insert(u[19]);
    seen.insert(u);
  }
  // 122 of the 128 bits are random, so a repeat among 400 values points to a broken source rather
  // than to chance.
  EXPECT_EQ(seen.size(), 400u);
  // Four equally likely digits all turn up in 400 draws except with a chance below one in 10^49,
  // so the check is not flaky.
  EXPECT_EQ(variants.size(), 4u);  // the two free variant bits are random
}

// Standard Base64 back to bytes (test-side reference).
std::string unbase64(const std::string& s) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const size_t v = alphabet.find(c);
    EXPECT_NE(v, std::string::npos) << s;
    // Old bits run off the top of acc harmlessly, since fewer than eight are pending before each
    // step. For "YQ==" the values 24 and 16 make 1552 with 12 bits held; shifting right by 4 gives
    // 97, the letter "a".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

TEST(Random, StringSizesAndEncodings) {
  Str hexenc("hex"), b64("base64"), url("base64url");
  // bytes is size truncated towards zero, so 2.9 expects 2 and 0.5 expects an empty result.
  // Negative zero passes the range check, since it compares equal to 0.
  struct {
    double size;
    uint64_t bytes;
  } cases[] = {{0, 0}, {-0.0, 0}, {1, 1}, {2, 2}, {2.9, 2}, {3, 3}, {4, 4}, {0.5, 0}, {31, 31}, {1000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string h = Str(tvr_crypto_random_string(hexenc.p, c.size)).text();
    EXPECT_EQ(h.size(), 2 * c.bytes);
    EXPECT_TRUE(all_hex(h));
    for (const Str* enc : {&b64, &url}) {
      const std::string b = Str(tvr_crypto_random_string(enc->p, c.size)).text();
      ASSERT_EQ(b.size(), (c.bytes + 2) / 3 * 4);
      // One byte over a multiple of three expects two "=" signs, two bytes over expect one, and an
      // exact multiple expects none.
      const size_t pad = (3 - c.bytes % 3) % 3;
      // For an empty string find_last_not_of returns npos, and the unsigned subtraction wraps
      // round to 0, matching the empty size.
      EXPECT_EQ(b.size() - b.find_last_not_of('=') - 1, b.empty() ? b.size() : pad) << b;
      EXPECT_EQ(unbase64(b).size(), c.bytes);
    }
    EXPECT_FALSE(tvr_exc_pending());
  }
  // Fresh bytes every call.
  EXPECT_NE(Str(tvr_crypto_random_string(hexenc.p, 32)).text(),
            Str(tvr_crypto_random_string(hexenc.p, 32)).text());
}

TEST(Random, StringSizeOutOfRange) {
  Str enc("hex");
  const double inf = std::numeric_limits<double>::infinity();
  // Covers both sides of the range, values that only truncation would bring inside it, and NaN,
  // which fails every comparison. The received texts also fix how the number is printed, such as
  // "1e+21".
  struct {
    double size;
    const char* received;
  } cases[] = {{-1, "-1"},         {std::nan(""), "NaN"},  {2147483648.0, "2147483648"},
               {-0.5, "-0.5"},     {inf, "Infinity"},      {-inf, "-Infinity"},
               {1e21, "1e+21"},    {2147483647.5, "2147483647.5"}};
  for (const auto& c : cases) {
    tvr_str* s = tvr_crypto_random_string(enc.p, c.size);
    EXPECT_EQ(s, nullptr);
    tvr_str_release(s);
    // Taking the error inside the loop ties each message to its own case.
    EXPECT_EQ(take_error(),
              std::string("RangeError|ERR_OUT_OF_RANGE|The value of \"size\" is out of range. It "
                          "must be >= 0 && <= 2147483647. Received ") +
                  c.received);
  }
}

TEST(RandomDeathTest, OutOfMemoryTraps) {
  // This style runs the test binary afresh for the child process instead of continuing from a bare
  // fork, which suits a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Created before the gate is installed, so that the allocation that fails is the random buffer
  // inside the call, not this string.
  Str enc("base64");
  EXPECT_TRAP(
      {
        tvr_mem_set_gate(refuse_all);
        tvr_crypto_random_string(enc.p, 16);
      },
      "tolvc: out of memory\n", "TV4017");
}

}  // namespace
