// X25519 with 64-bit limbs: the published vectors, and byte-for-byte agreement with BearSSL's
// br_ec_c25519_m31 (results and return values) on edge and random scalars and points.
#include <gtest/gtest.h>

#include <bearssl.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "brs_c25519_m64.h"
#include "rv_test_hex.h"

namespace {

using rvtest::bytes;
using rvtest::from_hex;
using rvtest::to_hex;

std::string m64_mul(const std::string &k_hex, const std::string &u_hex) {
  bytes k = from_hex(k_hex), u = from_hex(u_hex);
  if (brs_c25519_m64_mul(u.data(), u.size(), k.data(), k.size()) != 1) return "failed";
  return to_hex(u.data(), u.size());
}

// Compares both implementations on one (scalar, point) input: return value and every byte.
void expect_same_as_m31(const bytes &k, const bytes &u) {
  bytes ours = u, theirs = u;
  uint32_t r_ours = brs_c25519_m64_mul(ours.data(), ours.size(), k.data(), k.size());
  uint32_t r_theirs = br_ec_c25519_m31.mul(theirs.data(), theirs.size(), k.data(), k.size(), BR_EC_curve25519);
  ASSERT_EQ(r_ours, r_theirs) << "k=" << to_hex(k.data(), k.size()) << " u=" << to_hex(u.data(), u.size());
  ASSERT_EQ(to_hex(ours.data(), ours.size()), to_hex(theirs.data(), theirs.size()))
      << "k=" << to_hex(k.data(), k.size()) << " u=" << to_hex(u.data(), u.size());
}

bytes random_bytes(std::mt19937_64 &rng, size_t n) {
  bytes b(n);
  for (auto &x : b) x = (unsigned char)rng();
  return b;
}

// Little-endian 32-byte encodings of p + d for small d (d may be negative).
bytes p_plus(int d) {
  bytes b(32, 0xFF);
  b[31] = 0x7F;
  b[0] = (unsigned char)(0xED + d);  // p = 2^255 - 19 ends in 0xED; |d| stays within that byte
  return b;
}

TEST(BrsC25519M64, Rfc7748ScalarMultiplicationVectors) {
  struct {
    const char *k, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto &c : cases) EXPECT_EQ(m64_mul(c.k, c.u), c.out) << c.k;
}

TEST(BrsC25519M64, Rfc7748IteratedOnceAndThousandTimes) {
  bytes k(32, 0), u(32, 0);
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; i++) {
    bytes r = u;
    ASSERT_EQ(brs_c25519_m64_mul(r.data(), 32, k.data(), 32), 1u);
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(to_hex(k.data(), 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k.data(), 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(BrsC25519M64, Rfc7748DiffieHellmanAgreesOnSharedSecret) {
  const std::string alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const std::string bob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  const std::string alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  for (const auto &[priv, pub] : {std::pair{alice, alice_pub}, std::pair{bob, bob_pub}}) {
    bytes k = from_hex(priv);
    unsigned char r[32];
    ASSERT_EQ(brs_c25519_m64_mulgen(r, k.data(), k.size()), 32u);
    EXPECT_EQ(to_hex(r, 32), pub);
  }
  EXPECT_EQ(m64_mul(alice, bob_pub), shared);
  EXPECT_EQ(m64_mul(bob, alice_pub), shared);
}

// Edge scalars (as the little-endian strings the function takes, short and long ones too)
// against edge points: 0, 1, p - 1 and the non-canonical p, p + 1, 2^255 - 1, with and without
// bit 255, and a point of order 8.
TEST(BrsC25519M64, EdgeScalarsAndPointsMatchM31) {
  std::vector<bytes> scalars = {
      bytes(32, 0), from_hex("01"), bytes(32, 0xFF), bytes(), from_hex("09"), bytes(31, 0xFF), bytes(33, 0x01),
      bytes(64, 0xFF),
      // 2^255 - 2, 2^255 - 1 and 2^255 (the order BearSSL reports, and its neighbours)
      from_hex("feffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      from_hex("0000000000000000000000000000000000000000000000000000000000000080"),
      // l - 1, l, l + 1 for the prime subgroup order l = 2^252 + 27742317777372353535851937790883648493
      from_hex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"),
      from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"),
      from_hex("eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"),
  };
  std::vector<bytes> points = {bytes(32, 0), from_hex("01"), p_plus(-1), p_plus(0), p_plus(1), p_plus(18),
                               bytes(32, 0xFF), from_hex("09"),
                               from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")};
  for (auto &u : points) u.resize(32, 0);
  for (const auto &u : points) {
    bytes top = u;
    top[31] |= 0x80;
    for (const auto &k : scalars) {
      expect_same_as_m31(k, u);
      expect_same_as_m31(k, top);
    }
  }
}

TEST(BrsC25519M64, RandomScalarsAndPointsMatchM31) {
  std::mt19937_64 rng(25519);
  for (int i = 0; i < 3000; i++) {
    bytes u = random_bytes(rng, 32);
    if (i % 4 == 1) u[31] |= 0x80;
    if (i % 4 == 2) u = p_plus((int)(rng() % 19));  // the 19 non-canonical values below 2^255
    // Mostly full scalars; every length 0..40 comes up too, the long ones rejected.
    size_t klen = i % 3 == 0 ? (size_t)(rng() % 41) : 32;
    expect_same_as_m31(random_bytes(rng, klen), u);
  }
}

TEST(BrsC25519M64, BadLengthsFailAndLeavePointUnchanged) {
  std::mt19937_64 rng(7);
  bytes k = random_bytes(rng, 32);
  for (size_t glen : {0u, 1u, 31u, 33u, 64u, 65u}) {
    bytes g = random_bytes(rng, glen), before = g;
    EXPECT_EQ(brs_c25519_m64_mul(g.data(), g.size(), k.data(), k.size()), 0u) << glen;
    EXPECT_EQ(g, before);
    expect_same_as_m31(k, g);
  }
  for (size_t klen : {33u, 48u, 64u}) {
    bytes g = random_bytes(rng, 32), before = g, long_k = random_bytes(rng, klen);
    EXPECT_EQ(brs_c25519_m64_mul(g.data(), g.size(), long_k.data(), long_k.size()), 0u) << klen;
    EXPECT_EQ(g, before);
    expect_same_as_m31(long_k, g);
  }
}

TEST(BrsC25519M64, MulgenMatchesM31AndMulOfBasePoint) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < 400; i++) {
    bytes k = random_bytes(rng, i < 41 ? (size_t)i : 32);
    unsigned char ours[32], theirs[32];
    std::memset(ours, 0xAA, sizeof ours);
    std::memset(theirs, 0x55, sizeof theirs);
    ASSERT_EQ(brs_c25519_m64_mulgen(ours, k.data(), k.size()),
              br_ec_c25519_m31.mulgen(theirs, k.data(), k.size(), BR_EC_curve25519));
    ASSERT_EQ(to_hex(ours, 32), to_hex(theirs, 32)) << "k=" << to_hex(k.data(), k.size());
    if (k.size() <= 32) {
      bytes g(32, 0);
      g[0] = 9;
      ASSERT_EQ(brs_c25519_m64_mul(g.data(), 32, k.data(), k.size()), 1u);
      ASSERT_EQ(to_hex(g.data(), 32), to_hex(ours, 32));
    }
  }
}

}  // namespace
