// The 64-bit P-256 code against BearSSL's m31 and i31 code as the oracle: random and edge
// scalars, malformed points, double multiplication, signatures with several hash lengths, the
// RFC 6979 vector.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brs_p256_m64.h"
#include "rv_test_hex.h"

namespace {

// Runs the same inputs through the 64-bit P-256 functions and through BearSSL's m31 curve code and
// i31 ECDSA signer, then compares the results as hex strings. The expect_ helpers do the
// comparing, and the tests feed them fixed edge values and random bytes from fixed seeds, so a
// failure repeats on the next run. Where the two sides differ by contract, as for a result at
// infinity or a scalar that is zero or not below n, the expected result is set out in the test or
// helper. Point multiplication writes its result over the input point, so each side works on its
// own copy.
const br_ec_impl *const m31 = &br_ec_p256_m31;

using rvtest::bytes;
using rvtest::from_hex;
using rvtest::to_hex;

// Kept as hex text so that tests can build longer scalars by joining strings: ORDER + "03" is n *
// 256 + 3, and ORDER + ORDER is n * (2^256 + 1).
const std::string ORDER = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string FIELD = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

// n + d for a small d, 32 bytes big-endian.
std::string order_plus(int d) {
  bytes n = from_hex(ORDER);
  int carry = d;
  for (int i = 31; i >= 0 && carry != 0; i--) {
    int v = n[i] + carry;
    n[i] = (unsigned char)v;
    carry = v >> 8;
  }
  return to_hex(n.data(), n.size());
}

// Uses the low byte of one generator draw for each output byte, so the data of a test depends on
// the order and sizes of all earlier draws. Adding a call in the middle changes every later case.
bytes random_bytes(std::mt19937_64 &rng, size_t n) {
  bytes b(n);
  for (auto &c : b) c = (unsigned char)rng();
  return b;
}

// Returns a copy of the 65-byte uncompressed generator (04, X, Y), because the callers flip bits
// in it or multiply it in place.
bytes generator() {
  size_t len = 0;
  const unsigned char *g = m31->generator(BR_EC_secp256r1, &len);
  return bytes(g, g + len);
}

// Recognises the point at infinity as m31 writes it: the tag 04 and 64 zero bytes. No real point
// looks like this, since (0, 0) is not on the curve.
bool all_zero_after_tag(const unsigned char *p) {
  for (int i = 1; i < 65; i++)
    if (p[i] != 0) return false;
  return p[0] == 0x04;
}

// Scalars on which m31 gives the right answer: small, around n, all ones, short and long forms.
const char *const EDGE_SCALARS[] = {
    "",
    "00",
    "01",
    "02",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000001",
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",  // n - 1
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",  // n
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552",  // n + 1
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "8000000000000000000000000000000000000000000000000000000000000000",
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000005",
    "0100000000000000000000000000000000000000000000000000000000000000000000",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63255000",  // (n - 1) * 256
};

void expect_mulgen_matches(const bytes &k) {
  unsigned char want[65], got[65];
  // The returned length must equal m31's for scalars that are 0 mod n as well. The full 65 bytes
  // are then compared, so both sides must write infinity in the same form.
  size_t wl = m31->mulgen(want, k.data(), k.size(), BR_EC_secp256r1);
  size_t gl = brs_p256_m64_mulgen(got, k.data(), k.size());
  ASSERT_EQ(gl, wl);
  ASSERT_EQ(to_hex(got, 65), to_hex(want, 65)) << "k=" << to_hex(k.data(), k.size());
}

// m31 returns 1 with an all-zero point at infinity; ours reports that result as a failure.
void expect_mul_matches(const bytes &pt, const bytes &k) {
  bytes want = pt, got = pt;
  uint32_t wr = m31->mul(want.data(), want.size(), k.data(), k.size(), BR_EC_secp256r1);
  uint32_t gr = brs_p256_m64_mul(got.data(), got.size(), k.data(), k.size());
  // The callers pass only points on the curve, so a 0 from m31 here would mean a broken test
  // input.
  ASSERT_EQ(wr, 1u);
  // With k = 0 or k = n, m31 leaves 04 and zeros, so ours must return 0. The next check still
  // compares the buffer, so ours has to write that encoding even while reporting failure.
  ASSERT_EQ(gr, all_zero_after_tag(want.data()) ? 0u : 1u) << "k=" << to_hex(k.data(), k.size());
  ASSERT_EQ(to_hex(got.data(), 65), to_hex(want.data(), 65)) << "k=" << to_hex(k.data(), k.size());
}

TEST(BrsP256M64, MulgenMatchesM31OnRandomAndEdgeScalars) {
  for (const char *h : EDGE_SCALARS) expect_mulgen_matches(from_hex(h));
  std::mt19937_64 rng(0x5eed256);
  for (int i = 0; i < 2000; i++) {
    // Every tenth scalar is 1 to 40 bytes long, which covers both short scalars and ones longer
    // than the 32 bytes of n.
    size_t len = i % 10 == 0 ? 1 + rng() % 40 : 32;
    expect_mulgen_matches(random_bytes(rng, len));
  }
}

TEST(BrsP256M64, MulMatchesM31OnRandomPointsAndScalars) {
  std::mt19937_64 rng(0x3a11);
  bytes g = generator();
  for (const char *h : EDGE_SCALARS) expect_mul_matches(g, from_hex(h));
  for (int i = 0; i < 600; i++) {
    bytes pt(65);
    bytes k0 = random_bytes(rng, 32);
    // A random multiple of the generator is on the curve by construction, so no square root is
    // needed to find a valid point.
    m31->mulgen(pt.data(), k0.data(), k0.size(), BR_EC_secp256r1);
    // Every 50th round, 12 of the 600, repeats the whole edge list on a random point, so the edge
    // scalars do not depend on the generator alone.
    if (i % 50 == 0)
      for (const char *h : EDGE_SCALARS) expect_mul_matches(pt, from_hex(h));
    size_t len = i % 10 == 0 ? 1 + rng() % 40 : 32;
    expect_mul_matches(pt, random_bytes(rng, len));
  }
}

// m31 loses the point on a few scalars not below n (an addition meets equal or opposite points
// halfway); ours reduces the scalar first and gives k mod n times the point.
TEST(BrsP256M64, ScalarsNotBelowOrderActAsTheirRemainder) {
  struct Case {
    std::string k, rem;
  } cases[] = {
      {order_plus(6), "06"},
      {order_plus(30), "1e"},
      {ORDER + "03", "03"},
      {ORDER + ORDER, "00"},
  };
  bytes g = generator();
  for (const Case &c : cases) {
    bytes k = from_hex(c.k), r = from_hex(c.rem);
    unsigned char a[65], b[65];
    brs_p256_m64_mulgen(a, k.data(), k.size());
    // The oracle gets only the remainder, which is below n, where its answers can be relied on.
    m31->mulgen(b, r.data(), r.size(), BR_EC_secp256r1);
    EXPECT_EQ(to_hex(a, 65), to_hex(b, 65)) << c.k;
    bytes p1 = g, p2 = g;
    uint32_t r1 = brs_p256_m64_mul(p1.data(), p1.size(), k.data(), k.size());
    m31->mul(p2.data(), p2.size(), r.data(), r.size(), BR_EC_secp256r1);
    EXPECT_EQ(to_hex(p1.data(), 65), to_hex(p2.data(), 65)) << c.k;
    // The remainder 00 puts p2 at infinity, so a return of 0 is expected there and 1 in the other
    // cases.
    EXPECT_EQ(r1, all_zero_after_tag(p2.data()) ? 0u : 1u);
  }
}

TEST(BrsP256M64, MulRejectsInvalidPoints) {
  bytes g = generator();
  std::string gx = to_hex(g.data() + 1, 32), gy = to_hex(g.data() + 33, 32);
  bytes flipped = g;
  // For one x only y and p - y lie on the curve. Changing the generator's y by one gives neither,
  // so the coordinates stay below p but the point is off the curve.
  flipped[64] ^= 1;
  std::string cases[] = {
      "04" + gx,                                    // too short
      "04" + gx + gy + "00",                        // too long
      "03" + gx,                                    // compressed
      "00" + gx + gy, "02" + gx + gy, "03" + gx + gy, "06" + gx + gy, "07" + gx + gy,
      "04" + FIELD + gy,                            // x = p
      "04" + gx + FIELD,                            // y = p
      "04" + std::string(64, 'f') + gy,             // x > p
      "04" + to_hex(flipped.data() + 1, 64),        // off the curve
      "04" + std::string(128, '0'),                 // (0, 0)
      "",
  };
  // A small scalar that is not zero, so that a refusal can only come from the point.
  bytes k = from_hex("0102030405");
  for (const std::string &h : cases) {
    bytes mine = from_hex(h), theirs = mine;
    EXPECT_EQ(m31->mul(theirs.data(), theirs.size(), k.data(), k.size(), BR_EC_secp256r1), 0u) << h;
    EXPECT_EQ(brs_p256_m64_mul(mine.data(), mine.size(), k.data(), k.size()), 0u) << h;
    // A refused point must be left byte for byte as it was passed in. This is checked for our
    // function only.
    EXPECT_EQ(to_hex(mine.data(), mine.size()), h);
  }
}

// Draws 32 bytes as the scalar and multiplies the generator by it, so the result is on the curve.
bytes random_point(std::mt19937_64 &rng) {
  bytes pt(65), k = random_bytes(rng, 32);
  m31->mulgen(pt.data(), k.data(), k.size(), BR_EC_secp256r1);
  return pt;
}

// Both return 0 or both return 1 with the same point.
void expect_muladd_matches(const bytes &a, const bytes *b, const bytes &x, const bytes &y) {
  bytes want = a, got = a;
  // A null b is passed on to both functions and stands for the generator.
  const unsigned char *bp = b ? b->data() : nullptr;
  uint32_t wr = m31->muladd(want.data(), bp, 65, x.data(), x.size(), y.data(), y.size(), BR_EC_secp256r1);
  uint32_t gr = brs_p256_m64_muladd(got.data(), bp, 65, x.data(), x.size(), y.data(), y.size());
  ASSERT_EQ(gr, wr) << to_hex(x.data(), x.size()) << " " << to_hex(y.data(), y.size());
  // The points are compared only on success; after a refusal the buffers may differ.
  if (wr) {
    ASSERT_EQ(to_hex(got.data(), 65), to_hex(want.data(), 65));
  }
}

TEST(BrsP256M64, MuladdMatchesM31ForScalarsBelowOrder) {
  std::mt19937_64 rng(0x3add);
  for (int i = 0; i < 150; i++) {
    bytes a = random_point(rng), b = random_point(rng), x = random_bytes(rng, 32), y = random_bytes(rng, 32);
    // Clearing the top bit keeps the scalar below 2^255, and n starts with 0xff, so x and y are
    // below n without a reduction.
    x[0] &= 0x7f;
    y[0] &= 0x7f;
    expect_muladd_matches(a, i % 2 ? &b : nullptr, x, y);
  }
  // x*A = y*B (the sum is a double) and x*A = -y*B (at infinity).
  bytes a = random_point(rng), g = generator(), three = from_hex("03"), five = from_hex("05");
  expect_muladd_matches(a, &a, three, three);
  // 3 + (n - 3) = n, so the two products cancel. An addition that does not notice opposite points
  // would give a wrong point here instead of a failure.
  expect_muladd_matches(a, &a, three, from_hex(order_plus(-3)));
  expect_muladd_matches(g, nullptr, five, five);
  expect_muladd_matches(g, nullptr, five, from_hex(order_plus(-5)));
}

// m31 reports success with a wrong point for a zero scalar; ours refuses it as the contract says.
TEST(BrsP256M64, MuladdRejectsZeroScalarsAndInvalidPoints) {
  std::mt19937_64 rng(0x3adf);
  bytes a = random_point(rng), b = random_point(rng), bad = b, k = from_hex("1234");
  bad[64] ^= 1;
  struct Case {
    const bytes *a, *b;
    std::string x, y;
  } cases[] = {
      {&a, &b, "00", "1234"}, {&a, &b, "1234", ""}, {&a, nullptr, ORDER, "1234"},
      {&a, nullptr, "1234", ORDER + "00"}, {&bad, &b, "05", "07"}, {&a, &bad, "05", "07"},
  };
  for (const Case &c : cases) {
    bytes x = from_hex(c.x), y = from_hex(c.y), out = *c.a;
    EXPECT_EQ(brs_p256_m64_muladd(out.data(), c.b ? c.b->data() : nullptr, 65, x.data(), x.size(), y.data(),
                                  y.size()),
              0u)
        << c.x << " " << c.y;
  }
  bytes out = a;
  // Everything is valid here except the point length, 64 instead of 65.
  EXPECT_EQ(brs_p256_m64_muladd(out.data(), b.data(), 64, k.data(), k.size(), k.data(), k.size()), 0u);
}

struct HashCase {
  const br_hash_class *hf;
  const char *name;
};
// The outputs are 32, 48, 20, 28 and 64 bytes, so hashes shorter and longer than the 32-byte order
// both occur. SHA-256 must stay first, because the fixed cases in the signing test use HASHES[0]
// with 32-byte hashes.
const HashCase HASHES[] = {
    {&br_sha256_vtable, "sha256"}, {&br_sha384_vtable, "sha384"}, {&br_sha1_vtable, "sha1"},
    {&br_sha224_vtable, "sha224"}, {&br_sha512_vtable, "sha512"},
};

// Reads the output length in bytes from the class descriptor's bit field, which gives 32 for
// SHA-256.
size_t hash_len(const br_hash_class *hf) {
  return (hf->desc >> BR_HASHDESC_OUT_OFF) & BR_HASHDESC_OUT_MASK;
}

// Signs with both, compares, and checks ours verifies under m31 (whose verifier refuses a hash
// that is 0 mod n).
void expect_sign_matches(const bytes &key, const HashCase &h, const bytes &hash, bool verify = true) {
  // The key struct takes a pointer to non-const bytes, hence the cast. It borrows the vector's
  // memory, so key must outlive sk.
  br_ec_private_key sk{BR_EC_secp256r1, const_cast<unsigned char *>(key.data()), key.size()};
  unsigned char want[64], got[64];
  size_t wl = br_ecdsa_i31_sign_raw(m31, h.hf, hash.data(), &sk, want);
  size_t gl = brs_ecdsa_p256_m64_sign_raw(h.hf, hash.data(), &sk, got);
  ASSERT_EQ(wl, 64u);
  ASSERT_EQ(gl, 64u);
  // Signatures can be compared byte for byte only because the nonce is derived from the key and
  // the hash, as in RFC 6979. With a random nonce two correct signers would differ.
  ASSERT_EQ(to_hex(got, 64), to_hex(want, 64)) << h.name << " key=" << to_hex(key.data(), key.size());
  if (!verify) return;
  unsigned char pub[BR_EC_KBUF_PUB_MAX_SIZE];
  br_ec_public_key pk;
  ASSERT_NE(br_ec_compute_pub(m31, &pk, pub, &sk), 0u);
  EXPECT_EQ(br_ecdsa_i31_vrfy_raw(m31, hash.data(), hash.size(), &pk, got, 64), 1u) << h.name;
}

TEST(BrsP256M64, SignRawMatchesI31ForManyKeysAndHashLengths) {
  std::mt19937_64 rng(0xec05a);
  for (int i = 0; i < 300; i++) {
    const HashCase &h = HASHES[i % 5];
    bytes key = random_bytes(rng, 32);
    key[0] &= 0x7f;  // below n
    // Removes 1 to 16 leading bytes, which leaves a key of 16 to 31 bytes. Both this and the zero
    // padding below can hit the same key, as at i = 38.
    if (i % 7 == 3) key.erase(key.begin(), key.begin() + 1 + (long)(rng() % 16));  // short form
    if (i % 11 == 5) key.insert(key.begin(), 1 + rng() % 4, 0);                     // leading zeros
    bytes hash = random_bytes(rng, hash_len(h.hf));
    // For the 32, 48 and 64-byte hashes the leftmost 256 bits become 2^256 - 1, which is above n.
    // The shorter SHA-1 and SHA-224 values stay below it.
    if (i % 13 == 0) std::memset(hash.data(), 0xff, hash.size());  // above n before reduction
    expect_sign_matches(key, h, hash);
  }
  bytes one = from_hex("01"), nm1 = from_hex(order_plus(-1));
  bytes h32(32, 0);
  // Keys 1 and n - 1 are the ends of the valid range. Hashes 0 and n are both 0 mod n, so
  // verification is turned off for them; n + 1 reduces to 1 and is verified.
  expect_sign_matches(one, HASHES[0], h32, false);
  expect_sign_matches(nm1, HASHES[0], from_hex(ORDER), false);
  expect_sign_matches(nm1, HASHES[0], from_hex(order_plus(1)));
}

TEST(BrsP256M64, SignAsn1MatchesI31) {
  std::mt19937_64 rng(0xa5a1);
  for (int i = 0; i < 40; i++) {
    const HashCase &h = HASHES[i % 5];
    bytes key = random_bytes(rng, 32);
    key[0] &= 0x7f;
    if (i % 4 == 1) key[1] = 0;  // keys whose r or s often start with a high bit or a zero
    bytes hash = random_bytes(rng, hash_len(h.hf));
    br_ec_private_key sk{BR_EC_secp256r1, key.data(), key.size()};
    // A DER integer of this size takes at most 2 + 33 bytes, so a signature is at most 2 + 2 * 35
    // = 72 bytes and fits.
    unsigned char want[80], got[80];
    size_t wl = br_ecdsa_i31_sign_asn1(m31, h.hf, hash.data(), &sk, want);
    size_t gl = brs_ecdsa_p256_m64_sign_asn1(h.hf, hash.data(), &sk, got);
    // Without this check two failing signers would compare as equal empty strings.
    ASSERT_GT(wl, 0u);
    ASSERT_EQ(to_hex(got, gl), to_hex(want, wl));
  }
}

// The valid range is 1 to n - 1. The key 01 followed by n - 1 has a valid key in its last 32
// bytes, so it catches code that ignores the extra leading byte. The other curves use key 1, so
// only the curve can be the reason to refuse.
TEST(BrsP256M64, SignRejectsKeysOutsideRangeOrCurve) {
  struct Case {
    int curve;
    std::string key;
  } cases[] = {
      {BR_EC_secp256r1, ""},
      {BR_EC_secp256r1, "00"},
      {BR_EC_secp256r1, std::string(64, '0')},
      {BR_EC_secp256r1, ORDER},
      {BR_EC_secp256r1, order_plus(1)},
      {BR_EC_secp256r1, std::string(64, 'f')},
      {BR_EC_secp256r1, "01" + std::string(64, '0')},  // 2^256
      {BR_EC_secp256r1, "01" + order_plus(-1)},
      {BR_EC_secp384r1, "01"},
      {BR_EC_curve25519, "01"},
  };
  bytes hash(32, 0x42), zero(1, 0);
  for (const Case &c : cases) {
    bytes key = from_hex(c.key);
    // An empty vector may give a null pointer, so the empty key points at a real byte with length
    // 0.
    br_ec_private_key sk{c.curve, key.empty() ? zero.data() : key.data(), key.size()};
    unsigned char sig[80];
    EXPECT_EQ(br_ecdsa_i31_sign_raw(m31, &br_sha256_vtable, hash.data(), &sk, sig), 0u) << c.key;
    EXPECT_EQ(brs_ecdsa_p256_m64_sign_raw(&br_sha256_vtable, hash.data(), &sk, sig), 0u) << c.key;
    EXPECT_EQ(brs_ecdsa_p256_m64_sign_asn1(&br_sha256_vtable, hash.data(), &sk, sig), 0u) << c.key;
  }
}

// RFC 6979, A.2.5: P-256, SHA-256, message "sample".
TEST(BrsP256M64, Rfc6979Sha256SampleVector) {
  bytes key = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  br_ec_private_key sk{BR_EC_secp256r1, key.data(), key.size()};
  unsigned char hash[32];
  br_sha256_context sc;
  br_sha256_init(&sc);
  br_sha256_update(&sc, "sample", 6);
  br_sha256_out(&sc, hash);
  unsigned char sig[64];
  // This result is checked against published values, so it does not depend on the m31 and i31 code
  // being right.
  ASSERT_EQ(brs_ecdsa_p256_m64_sign_raw(&br_sha256_vtable, hash, &sk, sig), 64u);
  EXPECT_EQ(to_hex(sig, 64),
            "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  unsigned char pub[65];
  ASSERT_EQ(brs_p256_m64_mulgen(pub, key.data(), key.size()), 65u);
  EXPECT_EQ(to_hex(pub, 65),
            "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
}

// The generator table is built at first use: threads racing to it all get m31's answers.
TEST(BrsP256M64Concurrency, ThreadsSignAndMultiplyAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the main thread reads them
  // after the joins. Elements of a vector of bool would share words and break this.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([t, &bad] {
      std::mt19937_64 rng(100 + t);
      for (int i = 0; i < 10; i++) {
        bytes key = random_bytes(rng, 32), hash = random_bytes(rng, 32);
        key[0] &= 0x7f;
        br_ec_private_key sk{BR_EC_secp256r1, key.data(), key.size()};
        unsigned char a[64], b[64], pa[65], pb[65];
        br_ecdsa_i31_sign_raw(m31, &br_sha256_vtable, hash.data(), &sk, a);
        if (brs_ecdsa_p256_m64_sign_raw(&br_sha256_vtable, hash.data(), &sk, b) != 64 || std::memcmp(a, b, 64) != 0)
          bad[t]++;
        m31->mulgen(pa, key.data(), 32, BR_EC_secp256r1);
        brs_p256_m64_mulgen(pb, key.data(), 32);
        if (std::memcmp(pa, pb, 65) != 0) bad[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
