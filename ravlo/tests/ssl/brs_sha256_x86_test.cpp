// SHA-256 on the SHA instructions against BearSSL's br_sha256_vtable: digests of every length
// around the block and padding edges fed whole and split, state export and import, and the
// HMAC_DRBG and TLS 1.2 PRF built on it. Skipped where the processor lacks the instructions.
#include <gtest/gtest.h>

#include <bearssl.h>

#include <random>
#include <string>

#include "brs_sha256_x86.h"
#include "rv_test_hex.h"

namespace {

using rvtest::bytes;
using rvtest::to_hex;

// Hashes the same data with the class from brs_sha256_impl and with BearSSL's own SHA-256 and
// expects equal output. The class's init stores its table in the context, and the later calls go
// through that pointer, so one helper can drive either class. Both use the same br_sha256_context,
// which is what lets a saved state move from one to the other. The HMAC_DRBG and the PRF are then
// compared in the same way.
std::string digest(const br_hash_class *hc, const bytes &data, size_t split) {
  br_sha256_context c;
  hc->init(&c.vtable);
  c.vtable->update(&c.vtable, data.data(), split);
  c.vtable->update(&c.vtable, data.data() + split, data.size() - split);
  unsigned char out[32];
  c.vtable->out(&c.vtable, out);
  c.vtable->out(&c.vtable, out);  // out leaves the context as it was
  return to_hex(out, sizeof out);
}

class BrsSha256X86 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the instructions the function returns BearSSL's own table, and comparing that with
    // itself would prove nothing.
    if (brs_sha256_impl() == &br_sha256_vtable) GTEST_SKIP() << "no SHA instructions";
  }
  const br_hash_class *ours = brs_sha256_impl();
};

TEST_F(BrsSha256X86, KnownDigests) {
  const std::string abc = "abc", two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(digest(ours, bytes(abc.begin(), abc.end()), 1),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The message has 56 bytes. With the 0x80 byte and the 8 length bytes that makes 65, so the
  // padding spills into a second block.
  EXPECT_EQ(digest(ours, bytes(two.begin(), two.end()), 30),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(digest(ours, bytes(), 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(BrsSha256X86, EveryLengthAndSplitMatchesBearssl) {
  std::mt19937_64 rng(7);
  for (size_t len = 0; len <= 300; ++len) {
    bytes data(len);
    for (auto &b : data) b = (unsigned char)rng();
    // For a length of 300 the splits are 0, 100, 150 and 300, so one of the two updates may be
    // empty or may end inside a block.
    for (size_t split : {(size_t)0, len / 3, len / 2, len}) {
      ASSERT_EQ(digest(ours, data, split), digest(&br_sha256_vtable, data, split)) << len << " split " << split;
    }
  }
}

TEST_F(BrsSha256X86, StateMovesBetweenBothClasses) {
  bytes data(200, 0x5a);
  br_sha256_context a, b;
  ours->init(&a.vtable);
  ours->update(&a.vtable, data.data(), 128);  // a state moves at a block boundary
  unsigned char st[32];
  // The exported state holds only the chaining value. The count, 128 here, must go with it,
  // because the final padding includes the total length.
  uint64_t count = ours->state(&a.vtable, st);
  br_sha256_vtable.init(&b.vtable);
  br_sha256_vtable.set_state(&b.vtable, st, count);
  // 72 bytes are one full block and 8 bytes left for the buffer, so both paths run after the move.
  ours->update(&a.vtable, data.data(), 72);
  br_sha256_vtable.update(&b.vtable, data.data(), 72);
  unsigned char oa[32], ob[32];
  ours->out(&a.vtable, oa);
  br_sha256_vtable.out(&b.vtable, ob);
  EXPECT_EQ(to_hex(oa, 32), to_hex(ob, 32));
}

TEST_F(BrsSha256X86, HmacDrbgAndPrfMatchBearssl) {
  const unsigned char seed[48] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  br_hmac_drbg_context d1, d2;
  br_hmac_drbg_init(&d1, ours, seed, sizeof seed);
  br_hmac_drbg_init(&d2, &br_sha256_vtable, seed, sizeof seed);
  unsigned char o1[100], o2[100];
  br_hmac_drbg_generate(&d1, o1, sizeof o1);
  br_hmac_drbg_generate(&d2, o2, sizeof o2);
  EXPECT_EQ(to_hex(o1, sizeof o1), to_hex(o2, sizeof o2));

  const br_tls_prf_impl prf = brs_tls12_sha256_prf_impl();
  const unsigned char secret[48] = {0xaa, 0xbb};
  // The chunks overlap on purpose within the 48 bytes: the first covers bytes 0 to 31 and the
  // second 16 to 47.
  br_tls_prf_seed_chunk chunks[2] = {{seed, 32}, {seed + 16, 32}};
  // HMAC-SHA-256 yields 32 bytes at a time, so 32 and 64 end on a whole output and the other
  // lengths cut one short.
  for (size_t len : {(size_t)1, (size_t)12, (size_t)32, (size_t)40, (size_t)48, (size_t)64, (size_t)104}) {
    for (size_t n : {(size_t)0, (size_t)1, (size_t)2}) {
      unsigned char p1[104], p2[104];
      prf(p1, len, secret, sizeof secret, "key expansion", n, chunks);
      br_tls12_sha256_prf(p2, len, secret, sizeof secret, "key expansion", n, chunks);
      EXPECT_EQ(to_hex(p1, len), to_hex(p2, len)) << len << " " << n;
    }
  }
}

}  // namespace
