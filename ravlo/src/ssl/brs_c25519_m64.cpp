// X25519 over GF(2^255 - 19) in radix 2^51: five 64-bit limbs, products in unsigned __int128.
// The x-only Montgomery ladder runs over all 255 scalar bits with masked swaps, and 1/z is
// z^(p-2) by a fixed chain, so the work and the memory touched never depend on the scalar or
// on the point. Inputs of fe_mul/fe_sq keep limbs below 2^54 (a sum of two reduced elements
// or a bias-subtracted one), which keeps every column below 2^115.
#include "brs_c25519_m64.h"

#include <cstring>

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr u64 kMask51 = (u64(1) << 51) - 1;

struct fe {
  u64 v[5];
};

inline u64 load64_le(const unsigned char *b) {
  u64 x = 0;
  for (int i = 7; i >= 0; i--) x = (x << 8) | b[i];
  return x;
}

inline void store64_le(unsigned char *b, u64 x) {
  for (int i = 0; i < 8; i++) b[i] = (unsigned char)(x >> (8 * i));
}

// Bit 255 is dropped; a value >= p stays as it is (limbs < 2^51 are all the ladder needs).
inline void fe_decode(fe &r, const unsigned char b[32]) {
  r.v[0] = load64_le(b) & kMask51;
  r.v[1] = (load64_le(b + 6) >> 3) & kMask51;
  r.v[2] = (load64_le(b + 12) >> 6) & kMask51;
  r.v[3] = (load64_le(b + 19) >> 1) & kMask51;
  r.v[4] = (load64_le(b + 24) >> 12) & kMask51;
}

// The limb loops below are written out: at -O2 the compiler would keep them as loops.
inline void fe_add(fe &r, const fe &a, const fe &b) {
  r.v[0] = a.v[0] + b.v[0];
  r.v[1] = a.v[1] + b.v[1];
  r.v[2] = a.v[2] + b.v[2];
  r.v[3] = a.v[3] + b.v[3];
  r.v[4] = a.v[4] + b.v[4];
}

// a + 2p - b: needs limbs of b at most 2^52 - 38, true of every fe_mul/fe_sq result.
inline void fe_sub(fe &r, const fe &a, const fe &b) {
  r.v[0] = a.v[0] + 0xFFFFFFFFFFFDAu - b.v[0];
  r.v[1] = a.v[1] + 0xFFFFFFFFFFFFEu - b.v[1];
  r.v[2] = a.v[2] + 0xFFFFFFFFFFFFEu - b.v[2];
  r.v[3] = a.v[3] + 0xFFFFFFFFFFFFEu - b.v[3];
  r.v[4] = a.v[4] + 0xFFFFFFFFFFFFEu - b.v[4];
}

// Carries five columns into limbs below 2^51 (limb 1 below 2^51 + 2^18); the carry out of the
// top limb comes back times 19, since 2^255 = 19 mod p.
inline void fe_carry(fe &r, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  t1 += (u64)(t0 >> 51);
  t2 += (u64)(t1 >> 51);
  t3 += (u64)(t2 >> 51);
  t4 += (u64)(t3 >> 51);
  u128 s = (u128)(u64)(t4 >> 51) * 19 + ((u64)t0 & kMask51);
  r.v[0] = (u64)s & kMask51;
  r.v[1] = ((u64)t1 & kMask51) + (u64)(s >> 51);
  r.v[2] = (u64)t2 & kMask51;
  r.v[3] = (u64)t3 & kMask51;
  r.v[4] = (u64)t4 & kMask51;
}

inline void fe_mul(fe &r, const fe &a, const fe &b) {
  u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  u64 c1 = 19 * b1, c2 = 19 * b2, c3 = 19 * b3, c4 = 19 * b4;
  u128 t0 = (u128)a0 * b0 + (u128)a1 * c4 + (u128)a2 * c3 + (u128)a3 * c2 + (u128)a4 * c1;
  u128 t1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * c4 + (u128)a3 * c3 + (u128)a4 * c2;
  u128 t2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * c4 + (u128)a4 * c3;
  u128 t3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * c4;
  u128 t4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  fe_carry(r, t0, t1, t2, t3, t4);
}

inline void fe_sq(fe &r, const fe &a) {
  u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  u64 d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, d3 = 2 * a3;
  u64 a3_19 = 19 * a3, a4_19 = 19 * a4;
  u128 t0 = (u128)a0 * a0 + (u128)d1 * a4_19 + (u128)d2 * a3_19;
  u128 t1 = (u128)d0 * a1 + (u128)d2 * a4_19 + (u128)a3 * a3_19;
  u128 t2 = (u128)d0 * a2 + (u128)a1 * a1 + (u128)d3 * a4_19;
  u128 t3 = (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * a4_19;
  u128 t4 = (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2;
  fe_carry(r, t0, t1, t2, t3, t4);
}

inline void fe_sqn(fe &r, const fe &a, int n) {
  fe_sq(r, a);
  for (int i = 1; i < n; i++) fe_sq(r, r);
}

inline void fe_mul_small(fe &r, const fe &a, u64 c) {
  fe_carry(r, (u128)a.v[0] * c, (u128)a.v[1] * c, (u128)a.v[2] * c, (u128)a.v[3] * c, (u128)a.v[4] * c);
}

// Swaps a and b when bit is 1. The empty asm hides the mask's origin from the optimiser, so
// that it cannot turn the masked exchange back into a branch on the secret bit.
inline void fe_cswap(fe &a, fe &b, u64 bit) {
  u64 m = 0 - bit;
  asm("" : "+r"(m));
  u64 t0 = m & (a.v[0] ^ b.v[0]), t1 = m & (a.v[1] ^ b.v[1]), t2 = m & (a.v[2] ^ b.v[2]);
  u64 t3 = m & (a.v[3] ^ b.v[3]), t4 = m & (a.v[4] ^ b.v[4]);
  a.v[0] ^= t0, a.v[1] ^= t1, a.v[2] ^= t2, a.v[3] ^= t3, a.v[4] ^= t4;
  b.v[0] ^= t0, b.v[1] ^= t1, b.v[2] ^= t2, b.v[3] ^= t3, b.v[4] ^= t4;
}

// z^(p-2) = z^(2^255 - 21): 254 squarings and 11 multiplications; 0 maps to 0.
void fe_invert(fe &r, const fe &z) {
  fe z2, z11, t, z_5_0, z_10_0, z_20_0, z_50_0, z_100_0;
  fe_sq(z2, z);                 // 2
  fe_sqn(t, z2, 2);             // 8
  fe_mul(t, t, z);              // 9
  fe_mul(z11, t, z2);           // 11
  fe_sq(z2, z11);               // 22
  fe_mul(z_5_0, z2, t);         // 2^5 - 1
  fe_sqn(t, z_5_0, 5);
  fe_mul(z_10_0, t, z_5_0);     // 2^10 - 1
  fe_sqn(t, z_10_0, 10);
  fe_mul(z_20_0, t, z_10_0);    // 2^20 - 1
  fe_sqn(t, z_20_0, 20);
  fe_mul(t, t, z_20_0);         // 2^40 - 1
  fe_sqn(t, t, 10);
  fe_mul(z_50_0, t, z_10_0);    // 2^50 - 1
  fe_sqn(t, z_50_0, 50);
  fe_mul(z_100_0, t, z_50_0);   // 2^100 - 1
  fe_sqn(t, z_100_0, 100);
  fe_mul(t, t, z_100_0);        // 2^200 - 1
  fe_sqn(t, t, 50);
  fe_mul(t, t, z_50_0);         // 2^250 - 1
  fe_sqn(t, t, 5);              // 2^255 - 32
  fe_mul(r, t, z11);            // 2^255 - 21
}

// The unique representative in [0, p), little-endian.
void fe_encode(unsigned char out[32], const fe &a) {
  u64 h[5] = {a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]};
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < 4; i++) {
      h[i + 1] += h[i] >> 51;
      h[i] &= kMask51;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= kMask51;
  }
  // Now h < 2^255; q = 1 exactly when h >= p, i.e. when h + 19 reaches 2^255.
  u64 q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask51;
  }
  h[4] &= kMask51;
  store64_le(out, h[0] | (h[1] << 51));
  store64_le(out + 8, (h[1] >> 13) | (h[2] << 38));
  store64_le(out + 16, (h[2] >> 26) | (h[3] << 25));
  store64_le(out + 24, (h[3] >> 39) | (h[4] << 12));
}

// (x2 : z2) = k * (x1 : 1) for the clamped scalar k. kBase: x1 is 9, a small-constant product.
template <bool kBase>
void ladder(fe &out_x, fe &out_z, const fe &x1, const unsigned char k[32]) {
  fe x2 = {{1, 0, 0, 0, 0}}, z2 = {{0, 0, 0, 0, 0}}, x3 = x1, z3 = {{1, 0, 0, 0, 0}};
  fe a, aa, b, bb, e, c, d, da, cb;
  u64 swap = 0;
  for (int t = 254; t >= 0; t--) {
    u64 bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = bit;
    fe_add(a, x2, z2);
    fe_sq(aa, a);
    fe_sub(b, x2, z2);
    fe_sq(bb, b);
    fe_sub(e, aa, bb);
    fe_add(c, x3, z3);
    fe_sub(d, x3, z3);
    fe_mul(da, d, a);
    fe_mul(cb, c, b);
    fe_add(x3, da, cb);
    fe_sq(x3, x3);
    fe_sub(z3, da, cb);
    fe_sq(z3, z3);
    if constexpr (kBase)
      fe_mul_small(z3, z3, 9);
    else
      fe_mul(z3, z3, x1);
    fe_mul(x2, aa, bb);
    fe_mul_small(z2, e, 121665);  // (A - 2) / 4
    fe_add(z2, z2, aa);
    fe_mul(z2, z2, e);
  }
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);
  out_x = x2;
  out_z = z2;
  explicit_bzero(&x2, sizeof x2);
  explicit_bzero(&z2, sizeof z2);
  explicit_bzero(&x3, sizeof x3);
  explicit_bzero(&z3, sizeof z3);
}

template <bool kBase>
void x25519(unsigned char out[32], const unsigned char u[32], const unsigned char *kb, size_t kblen) {
  unsigned char k[32] = {0};
  if (kblen > 0) std::memcpy(k, kb, kblen);
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
  fe x1, x, z, zi;
  fe_decode(x1, u);
  ladder<kBase>(x, z, x1, k);
  fe_invert(zi, z);
  fe_mul(x, x, zi);
  fe_encode(out, x);
  explicit_bzero(k, sizeof k);
  explicit_bzero(&x, sizeof x);
  explicit_bzero(&z, sizeof z);
  explicit_bzero(&zi, sizeof zi);
}

const unsigned char kBasePoint[32] = {9};

}  // namespace

uint32_t brs_c25519_m64_mul(unsigned char *G, size_t Glen, const unsigned char *kb, size_t kblen) {
  if (Glen != 32 || kblen > 32) return 0;
  x25519<false>(G, G, kb, kblen);
  return 1;
}

size_t brs_c25519_m64_mulgen(unsigned char *R, const unsigned char *kb, size_t kblen) {
  std::memcpy(R, kBasePoint, 32);
  if (kblen <= 32) x25519<true>(R, kBasePoint, kb, kblen);
  return 32;
}
