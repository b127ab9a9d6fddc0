// Hash functions of the utility layer. Tables are built at compile time; the only runtime
// state is the MurmurHash3 seed, read relaxed (it is set, if at all, before any hashing).
#include "zvu_hash.h"

#include <array>
#include <atomic>
#include <cstring>

namespace {

// Entry i is the remainder of byte i shifted through all 8 bits. Entry 1 moves up 7 places without
// a reduction, then the eighth shift pushes out the top bit and leaves 0x04C11DB7.
constexpr std::array<uint32_t, 256> crc_table_build() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> crc_table = crc_table_build();

// Slicing by 8: crc_slices[k][b] is the CRC of byte b followed by k zero bytes, so eight input
// bytes fold in with eight independent lookups (the log checksums every record it writes).
constexpr std::array<std::array<uint32_t, 256>, 8> crc_slices_build() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  t[0] = crc_table;
  for (int k = 1; k < 8; k++)
    for (int b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] << 8) ^ crc_table[t[k - 1][b] >> 24];
  return t;
}
constexpr std::array<std::array<uint32_t, 256>, 8> crc_slices = crc_slices_build();

// The CRC takes the first byte as the most significant; building the word from single bytes gives
// this on any host and at any alignment.
inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The de Bruijn multiply of a smeared value (all bits below the top one set) is a perfect
// hash of the top bit's index; the tables invert it.
constexpr uint32_t DB32 = 0x07C4ACDDu;
constexpr uint64_t DB64 = 0x03F6EAF2CD271461ull;

constexpr std::array<uint8_t, 32> log2_table32() {
  std::array<uint8_t, 32> t{};
  for (uint32_t k = 0; k < 32; k++) {
    // k = 31 is apart because a shift by 32 is undefined. For k = 1, v is 3, the product
    // 0x174E0697 and its top five bits 2, so slot 2 holds 1.
    uint32_t v = k == 31 ? 0xFFFFFFFFu : (1u << (k + 1)) - 1;
    t[(uint32_t)(v * DB32) >> 27] = (uint8_t)k;
  }
  return t;
}
constexpr std::array<uint8_t, 64> log2_table64() {
  std::array<uint8_t, 64> t{};
  for (uint32_t k = 0; k < 64; k++) {
    uint64_t v = k == 63 ? ~0ull : (1ull << (k + 1)) - 1;
    t[(v * DB64) >> 58] = (uint8_t)k;
  }
  return t;
}
constexpr std::array<uint8_t, 32> log2_tab32 = log2_table32();
constexpr std::array<uint8_t, 64> log2_tab64 = log2_table64();

// If two values of k shared a slot, the later one would overwrite the earlier, and this check
// would stop the build.
constexpr bool log2_tables_ok() {
  for (uint32_t k = 0; k < 32; k++) {
    uint32_t v = k == 31 ? 0xFFFFFFFFu : (1u << (k + 1)) - 1;
    if (log2_tab32[(uint32_t)(v * DB32) >> 27] != k) return false;
  }
  for (uint32_t k = 0; k < 64; k++) {
    uint64_t v = k == 63 ? ~0ull : (1ull << (k + 1)) - 1;
    if (log2_tab64[(v * DB64) >> 58] != k) return false;
  }
  return true;
}
static_assert(log2_tables_ok(), "de Bruijn multipliers must map every top bit to its own slot");

std::atomic<uint32_t> g_murmur_seed{0x02FA1BCAu};

inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Every step can be undone, so different inputs stay different; 0 stays 0.
inline uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

// Little-endian block read; memcpy keeps unaligned input legal.
inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

}  // namespace

uint32_t zvu_crc32(const void *data, int len, uint32_t init) {
  const uint8_t *p = (const uint8_t *)data;
  uint32_t crc = init;
  const auto &t = crc_slices;
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    // The running CRC is folded into the first four bytes only; each byte then uses the slice for
    // the number of bytes after it, 7 for the first down to 0 for the last.
    uint32_t a = crc ^ load_be32(p + i);
    uint32_t b = load_be32(p + i + 4);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
          t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
  }
  // Takes the 0 to 7 bytes left over; a len of 0 or less enters neither loop.
  for (; i < len; i++) crc = (crc << 8) ^ crc_table[(p[i] ^ (crc >> 24)) & 0xFF];
  return crc;
}

void zvu_murmur3_128(const void *data, size_t len, uint32_t seed, uint64_t out[2]) {
  const uint8_t *p = (const uint8_t *)data;
  const size_t nblocks = len / 16;
  const uint64_t c1 = 0x87C37B91114253D5ull;
  const uint64_t c2 = 0x4CF5AD432745937Full;
  uint64_t h1 = seed, h2 = seed;

  for (size_t i = 0; i < nblocks; i++) {
    uint64_t k1 = load64(p + i * 16);
    uint64_t k2 = load64(p + i * 16 + 8);
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52DCE729;
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    // h2 takes in the h1 just updated, so the halves must be mixed in this order.
    h2 += h1;
    h2 = h2 * 5 + 0x38495AB5;
  }

  const uint8_t *tail = p + nblocks * 16;
  uint64_t k1 = 0, k2 = 0;
  // Enters at the number of bytes left and falls through to byte 0: len 19 leaves 3 and starts at
  // case 3. k2 is mixed only from 9 bytes up, and a multiple of 16 skips the switch.
  switch (len & 15) {
    case 15: k2 ^= (uint64_t)tail[14] << 48; [[fallthrough]];
    case 14: k2 ^= (uint64_t)tail[13] << 40; [[fallthrough]];
    case 13: k2 ^= (uint64_t)tail[12] << 32; [[fallthrough]];
    case 12: k2 ^= (uint64_t)tail[11] << 24; [[fallthrough]];
    case 11: k2 ^= (uint64_t)tail[10] << 16; [[fallthrough]];
    case 10: k2 ^= (uint64_t)tail[9] << 8; [[fallthrough]];
    case 9:
      k2 ^= (uint64_t)tail[8];
      k2 *= c2;
      k2 = rotl64(k2, 33);
      k2 *= c1;
      h2 ^= k2;
      [[fallthrough]];
    case 8: k1 ^= (uint64_t)tail[7] << 56; [[fallthrough]];
    case 7: k1 ^= (uint64_t)tail[6] << 48; [[fallthrough]];
    case 6: k1 ^= (uint64_t)tail[5] << 40; [[fallthrough]];
    case 5: k1 ^= (uint64_t)tail[4] << 32; [[fallthrough]];
    case 4: k1 ^= (uint64_t)tail[3] << 24; [[fallthrough]];
    case 3: k1 ^= (uint64_t)tail[2] << 16; [[fallthrough]];
    case 2: k1 ^= (uint64_t)tail[1] << 8; [[fallthrough]];
    case 1:
      k1 ^= (uint64_t)tail[0];
      k1 *= c1;
      k1 = rotl64(k1, 31);
      k1 *= c2;
      h1 ^= k1;
  }

  // Zero tail bytes leave h1 and h2 unchanged, so only the length keeps an empty input and a
  // single zero byte apart.
  h1 ^= (uint64_t)len;
  h2 ^= (uint64_t)len;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  out[0] = h1;
  out[1] = h2;
}

uint32_t zvu_murmur3_hash(const void *data, size_t len) {
  uint64_t out[2];
  zvu_murmur3_128(data, len, g_murmur_seed.load(std::memory_order_relaxed), out);
  return (uint32_t)out[1];
}

void zvu_murmur3_set_seed(uint32_t seed) { g_murmur_seed.store(seed, std::memory_order_relaxed); }

uint32_t zvu_str_hash(const char *text) {
  uint32_t h = 0;
  // The signed cast gives the same hash where plain char is unsigned. "ab" gives 97 * 31 + 98 =
  // 3105; a byte 0xFF subtracts 1.
  for (const signed char *p = (const signed char *)text; *p; p++) h = h * 31u + (uint32_t)(int32_t)*p;
  return h;
}

// Copies the top bit into all lower ones, so 40 becomes 63 and its slot holds 5. Zero stays 0 and
// lands in slot 0, which holds the index for 1, also 0.
uint32_t zvu_log2_u32(uint32_t v) {
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return log2_tab32[(uint32_t)(v * DB32) >> 27];
}

uint32_t zvu_log2_u64(uint64_t v) {
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  v |= v >> 32;
  // The product wraps modulo 2^64 and its top six bits are the slot.
  return log2_tab64[(v * DB64) >> 58];
}
