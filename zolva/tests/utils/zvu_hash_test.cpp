// CRC-32, MurmurHash3, the string hash and the base-2 logarithms against known values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zvu_hash.h"

// The third argument is the starting register and is used as it stands. The result is not inverted
// at the end, so an empty text returns its init unchanged, as the last row pins.
TEST(ZvuHash, Crc32KnownValues) {
  struct Case {
    const char *text;
    uint32_t init;
    uint32_t want;
  } cases[] = {
      {"123456789", 0, 0x89A1897Fu},
      {"123456789", 0xFFFFFFFFu, 0x0376E6E7u},
      {"abc", 0, 0x2C17398Cu},
      {"", 0x12345678u, 0x12345678u},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zvu_crc32(c.text, (int)strlen(c.text), c.init), c.want) << c.text << " init " << c.init;
  }
}

// The result of one call serves as the init of the next, which works because nothing is inverted
// on the way in or out. Splits 0 and 9 also pass an empty piece first or last.
TEST(ZvuHash, Crc32ChainsOverPieces) {
  const char *t = "123456789";
  for (int split = 0; split <= 9; split++) {
    uint32_t crc = zvu_crc32(t, split, 0);
    EXPECT_EQ(zvu_crc32(t + split, 9 - split, crc), 0x89A1897Fu) << split;
  }
}

// The eight-byte fold must give what one bit at a time gives, at every length and alignment.
TEST(ZvuHash, Crc32MatchesBitwiseDefinition) {
  // Each byte enters at the top of the register, and the bit shifted out at the top decides
  // whether the polynomial is folded in.
  auto bitwise = [](const uint8_t *p, int len, uint32_t crc) {
    for (int i = 0; i < len; i++) {
      crc ^= (uint32_t)p[i] << 24;
      for (int b = 0; b < 8; b++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
    }
    return crc;
  };
  uint8_t buf[80];
  for (int i = 0; i < 80; i++) buf[i] = (uint8_t)(i * 37 + 11);
  // Every start offset from 0 to 7 is tried with each length that fits the buffer, so offset 0
  // runs up to 80 bytes and offset 7 up to 73.
  for (int off = 0; off < 8; off++)
    for (int len = 0; len + off <= 80; len++)
      ASSERT_EQ(zvu_crc32(buf + off, len, 0xA5A5A5A5u), bitwise(buf + off, len, 0xA5A5A5A5u)) << off << " " << len;
}

// The reference self-check: hash keys {}, {0}, {0,1}, ... {0..254} with seeds 256 - length,
// then hash the 256 concatenated digests with seed 0. Covers every tail length and block path.
TEST(ZvuHash, Murmur3VerificationValue) {
  uint8_t key[256];
  uint8_t digests[256 * 16];
  for (int i = 0; i < 256; i++) {
    // Byte i is stored before the call but lies outside it, since the key of round i is key[0] to
    // key[i - 1].
    key[i] = (uint8_t)i;
    uint64_t out[2];
    zvu_murmur3_128(key, (size_t)i, (uint32_t)(256 - i), out);
    memcpy(digests + i * 16, out, 16);
  }
  uint64_t fin[2];
  zvu_murmur3_128(digests, sizeof digests, 0, fin);
  // Only the low 32 bits of the first output word form the verification value.
  EXPECT_EQ((uint32_t)fin[0], 0x6384BA69u);
}

TEST(ZvuHash, Murmur3KnownDigests) {
  uint64_t out[2];
  zvu_murmur3_128("", 0, 0, out);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);
  zvu_murmur3_128("foo", 3, 0, out);
  EXPECT_EQ(out[0], 16316970633193145697ull);
  EXPECT_EQ(out[1], 9128664383759220103ull);
}

TEST(ZvuHash, Murmur3HashUsesSeedAndSecondWord) {
  const char *k = "session-key";
  uint64_t out[2];
  zvu_murmur3_128(k, strlen(k), 0x02FA1BCAu, out);
  // The first check relies on the default seed 0x02FA1BCA still being in force. The short hash is
  // the low half of the second output word.
  EXPECT_EQ(zvu_murmur3_hash(k, strlen(k)), (uint32_t)out[1]);

  zvu_murmur3_set_seed(7);
  zvu_murmur3_128(k, strlen(k), 7, out);
  EXPECT_EQ(zvu_murmur3_hash(k, strlen(k)), (uint32_t)out[1]);
  // The seed outlives the test, so it is put back. Otherwise a repeated run in the same process
  // would fail the first check above.
  zvu_murmur3_set_seed(0x02FA1BCAu);
}

TEST(ZvuHash, StrHash) {
  EXPECT_EQ(zvu_str_hash(""), 0u);
  EXPECT_EQ(zvu_str_hash("A"), 65u);
  // Each step is h * 31 + c, so "abc" gives (97 * 31 + 98) * 31 + 99 = 96354.
  EXPECT_EQ(zvu_str_hash("abc"), (uint32_t)(('a' * 31 + 'b') * 31 + 'c'));
  // Bytes above 0x7F count as negative.
  EXPECT_EQ(zvu_str_hash("\xff"), 0xFFFFFFFFu);
  // The byte 0xFF adds -1, so the sum is 97 * 31 - 1 = 3006.
  EXPECT_EQ(zvu_str_hash("a\xff"), (uint32_t)('a' * 31 - 1));
  // Long texts wrap in 32 bits (no overflow trap under the sanitizers).
  std::string longtext(1000, 'z');
  uint32_t h = 0;
  for (char c : longtext) h = h * 31u + (uint32_t)c;
  EXPECT_EQ(zvu_str_hash(longtext.c_str()), h);
}

// The result is rounded down, and 0 is defined to give 0, the same as 1.
TEST(ZvuHash, Log2) {
  EXPECT_EQ(zvu_log2_u32(0), 0u);
  EXPECT_EQ(zvu_log2_u32(1), 0u);
  EXPECT_EQ(zvu_log2_u32(0x80000000u), 31u);
  EXPECT_EQ(zvu_log2_u64(0), 0u);
  EXPECT_EQ(zvu_log2_u64(1ull << 40), 40u);
  for (uint32_t k = 0; k < 32; k++) {
    uint32_t p = 1u << k;
    EXPECT_EQ(zvu_log2_u32(p), k);
    // Setting all lower bits gives the largest value with the same logarithm. For k = 3, both 8
    // and 15 give 3, while 7 gives 2.
    EXPECT_EQ(zvu_log2_u32(p | (p - 1)), k);
    // For k = 0 the expected k - 1 would wrap to 0xFFFFFFFF, whereas the logarithm of 0 is 0.
    if (k) {
      EXPECT_EQ(zvu_log2_u32(p - 1), k - 1);
    }
  }
  for (uint32_t k = 0; k < 64; k++) {
    uint64_t p = 1ull << k;
    EXPECT_EQ(zvu_log2_u64(p), k);
    EXPECT_EQ(zvu_log2_u64(p | (p - 1)), k);
    if (k) {
      EXPECT_EQ(zvu_log2_u64(p - 1), k - 1);
    }
  }
}
