// P-256 on four 64-bit limbs with 128-bit products. Field elements mod p and scalars mod n are
// kept in Montgomery form (R = 2^256); points in Jacobian coordinates (a = -3 doubling, general
// and mixed additions). k*P is a fixed 4-bit window over a table of 1P..15P; k*G adds one entry
// per nibble from a table of j * 16^i * G (64 rows of 15 affine points, built once); x*A + y*B
// sums two such products. Signing follows BearSSL's ECDSA step for step (same nonce, same output).
// Constant time: secret values never pick a branch or an address; table entries are taken by a
// masked scan of the whole row. Scalars are reduced mod n first: with k < n no addition ever
// meets equal or opposite points, and the point at infinity is tracked by a mask.
#include "brs_p256_m64.h"

#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

typedef uint64_t u64;
typedef unsigned __int128 u128;

constexpr u64 P[4] = {0xffffffffffffffff, 0x00000000ffffffff, 0x0000000000000000, 0xffffffff00000001};
constexpr u64 P_RR[4] = {0x0000000000000003, 0xfffffffbffffffff, 0xfffffffffffffffe, 0x00000004fffffffd};
constexpr u64 P_ONE[4] = {0x0000000000000001, 0xffffffff00000000, 0xffffffffffffffff, 0x00000000fffffffe};
constexpr u64 N[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000};
constexpr u64 N_RR[4] = {0x83244c95be79eea2, 0x4699799c49bd6fa6, 0x2845b2392b6bec59, 0x66e12d94f3d95620};
constexpr u64 N_ONE[4] = {0x0c46353d039cdaaf, 0x4319055258e8617b, 0x0000000000000000, 0x00000000ffffffff};
constexpr u64 N0I = 0xccd1c8aaee00bc4f;  // -1/n mod 2^64 (for p it is 1)
constexpr u64 CURVE_B[4] = {0x3bce3c3e27d2604b, 0x651d06b0cc53b0f6, 0xb3ebbd55769886bc, 0x5ac635d8aa3a93e7};
constexpr u64 GEN_X[4] = {0xf4a13945d898c296, 0x77037d812deb33a0, 0xf8bce6e563a440f2, 0x6b17d1f2e12c4247};
constexpr u64 GEN_Y[4] = {0xcbb6406837bf51f5, 0x2bce33576b315ece, 0x8ee7eb4a7c0f9e16, 0x4fe342e2fe1a7f9b};
constexpr u64 PLAIN_ONE[4] = {1, 0, 0, 0};
// n - 2, big-endian: the exponent that inverts mod n.
constexpr unsigned char N_MINUS_2[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                         0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x4f};

struct jac {
  u64 x[4], y[4], z[4];
};
struct aff {
  u64 x[4], y[4];
};

// All-ones when a == b, else zero.
inline u64 eq_mask(u64 a, u64 b) {
  u64 d = a ^ b;
  return ((d | (0 - d)) >> 63) - 1;
}

// d = s where mask is all-ones, unchanged where it is zero (n limbs).
inline void cmov(u64 *d, const u64 *s, size_t n, u64 mask) {
  for (size_t i = 0; i < n; i++) d[i] ^= mask & (d[i] ^ s[i]);
}

inline void cmov_jac(jac *d, const jac *s, u64 mask) {
  cmov(d->x, s->x, 4, mask);
  cmov(d->y, s->y, 4, mask);
  cmov(d->z, s->z, 4, mask);
}

#if defined(__x86_64__)
inline u64 adc(u64 a, u64 b, unsigned char &c) {
  unsigned long long r;
  c = _addcarry_u64(c, a, b, &r);
  return r;
}
inline u64 sbb(u64 a, u64 b, unsigned char &c) {
  unsigned long long r;
  c = _subborrow_u64(c, a, b, &r);
  return r;
}
#else
inline u64 adc(u64 a, u64 b, unsigned char &c) {
  u128 z = (u128)a + b + c;
  c = (unsigned char)(z >> 64);
  return (u64)z;
}
inline u64 sbb(u64 a, u64 b, unsigned char &c) {
  u128 z = (u128)a - b - c;
  c = (unsigned char)((z >> 64) & 1);
  return (u64)z;
}
#endif

[[gnu::always_inline]] inline u64 add4(u64 *d, const u64 *a, const u64 *b) {
  unsigned char c = 0;
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) d[i] = adc(a[i], b[i], c);
  return c;
}

// Returns the borrow (0 or 1).
[[gnu::always_inline]] inline u64 sub4(u64 *d, const u64 *a, const u64 *b) {
  unsigned char c = 0;
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) d[i] = sbb(a[i], b[i], c);
  return c;
}

inline u64 is_zero4(const u64 *a) {
  return eq_mask(a[0] | a[1] | a[2] | a[3], 0);
}

// t = a*b, 512 bits.
[[gnu::always_inline]] inline void mul_512(u64 *t, const u64 *a, const u64 *b) {
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i++) t[i] = 0;
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) {
    u64 c = 0;
    #pragma GCC unroll 8
    for (int j = 0; j < 4; j++) {
      u128 z = (u128)a[j] * b[i] + t[i + j] + c;
      t[i + j] = (u64)z;
      c = (u64)(z >> 64);
    }
    t[i + 4] = c;
  }
}

// t = a^2: the six cross products once, doubled, plus the four squares.
[[gnu::always_inline]] inline void sqr_512(u64 *t, const u64 *a) {
  u128 z;
  z = (u128)a[0] * a[1];
  t[1] = (u64)z;
  z = (u128)a[0] * a[2] + (u64)(z >> 64);
  t[2] = (u64)z;
  z = (u128)a[0] * a[3] + (u64)(z >> 64);
  t[3] = (u64)z;
  t[4] = (u64)(z >> 64);
  z = (u128)a[1] * a[2] + t[3];
  t[3] = (u64)z;
  z = (u128)a[1] * a[3] + t[4] + (u64)(z >> 64);
  t[4] = (u64)z;
  t[5] = (u64)(z >> 64);
  z = (u128)a[2] * a[3] + t[5];
  t[5] = (u64)z;
  t[6] = (u64)(z >> 64);
  t[7] = t[6] >> 63;
  #pragma GCC unroll 8
  for (int i = 6; i > 1; i--) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
  t[1] <<= 1;
  t[0] = 0;
  unsigned char c = 0;
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) {
    z = (u128)a[i] * a[i];
    t[2 * i] = adc(t[2 * i], (u64)z, c);
    t[2 * i + 1] = adc(t[2 * i + 1], (u64)(z >> 64), c);
  }
}

// d = r - m if the 257-bit (top, r) is at least m, else r; for (top, r) < 2m.
[[gnu::always_inline]] inline void sub_once(u64 *d, const u64 *r, u64 top, const u64 *m) {
  u64 t[4];
  u64 br = sub4(t, r, m);
  u64 keep = 0 - (br & (top ^ 1));
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) d[i] = (r[i] & keep) | (t[i] & ~keep);
}

// d = t / 2^256 mod p (t < p * 2^256). With -1/p = 1 mod 2^64 each step's u is the low limb,
// and u*p = u*2^256 - u*2^224 + u*2^192 + u*2^96 - u needs one product.
[[gnu::always_inline]] inline void reduce_p(u64 *d, u64 *t) {
  u64 pend = 0;
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) {
    u64 u = t[i];
    unsigned char c = 0;
    t[i + 1] = adc(t[i + 1], u << 32, c);
    t[i + 2] = adc(t[i + 2], u >> 32, c);
    u128 z = (u128)u * P[3] + t[i + 3] + c;
    t[i + 3] = (u64)z;
    z = (u128)t[i + 4] + (u64)(z >> 64) + pend;
    t[i + 4] = (u64)z;
    pend = (u64)(z >> 64);
  }
  sub_once(d, t + 4, pend, P);
}

// d = t / 2^256 mod n (t < n * 2^256), word-by-word Montgomery reduction.
inline void reduce_n(u64 *d, u64 *t) {
  u64 pend = 0;
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) {
    u64 u = t[i] * N0I;
    u128 z = (u128)u * N[0] + t[i];
    #pragma GCC unroll 8
    for (int j = 1; j < 4; j++) {
      z = (u128)u * N[j] + t[i + j] + (u64)(z >> 64);
      t[i + j] = (u64)z;
    }
    z = (u128)t[i + 4] + (u64)(z >> 64) + pend;
    t[i + 4] = (u64)z;
    pend = (u64)(z >> 64);
  }
  sub_once(d, t + 4, pend, N);
}

// Field mod p (Montgomery form); outputs may alias inputs.
inline void fp_mul(u64 *d, const u64 *a, const u64 *b) {
  u64 t[8];
  mul_512(t, a, b);
  reduce_p(d, t);
}
inline void fp_sqr(u64 *d, const u64 *a) {
  u64 t[8];
  sqr_512(t, a);
  reduce_p(d, t);
}
inline void fp_add(u64 *d, const u64 *a, const u64 *b) {
  u64 s[4];
  u64 c = add4(s, a, b);
  sub_once(d, s, c, P);
}
inline void fp_sub(u64 *d, const u64 *a, const u64 *b) {
  u64 s[4], t[4];
  u64 mask = 0 - sub4(s, a, b);
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) t[i] = P[i] & mask;
  add4(d, s, t);
}
void fp_sqr_n(u64 *d, const u64 *a, int n) {
  fp_sqr(d, a);
  for (int i = 1; i < n; i++) fp_sqr(d, d);
}
// d = a^(p-2) = 1/a (0 for 0), by a fixed chain: p-2 is 32 ones, 31 zeros, a one, 96 zeros,
// 94 ones, 0, 1.
void fp_inv(u64 *d, const u64 *a) {
  u64 x2[4], x4[4], x8[4], x16[4], x30[4], x32[4], t[4];
  fp_sqr(t, a);
  fp_mul(x2, t, a);
  fp_sqr_n(t, x2, 2);
  fp_mul(x4, t, x2);
  fp_sqr_n(t, x4, 4);
  fp_mul(x8, t, x4);
  fp_sqr_n(t, x8, 8);
  fp_mul(x16, t, x8);
  fp_sqr_n(t, x16, 8);
  fp_mul(t, t, x8);  // 24 ones
  fp_sqr_n(t, t, 4);
  fp_mul(t, t, x4);  // 28
  fp_sqr_n(t, t, 2);
  fp_mul(x30, t, x2);
  fp_sqr_n(t, x30, 2);
  fp_mul(x32, t, x2);
  fp_sqr_n(t, x32, 32);
  fp_mul(t, t, a);
  fp_sqr_n(t, t, 96);
  fp_sqr_n(t, t, 32);
  fp_mul(t, t, x32);
  fp_sqr_n(t, t, 32);
  fp_mul(t, t, x32);
  fp_sqr_n(t, t, 30);
  fp_mul(t, t, x30);
  fp_sqr_n(t, t, 2);
  fp_mul(d, t, a);
}

// Scalars mod n (Montgomery form where noted).
void fn_mul(u64 *d, const u64 *a, const u64 *b) {
  u64 t[8];
  mul_512(t, a, b);
  reduce_n(d, t);
}
void fn_sqr(u64 *d, const u64 *a) {
  u64 t[8];
  sqr_512(t, a);
  reduce_n(d, t);
}
void fn_add(u64 *d, const u64 *a, const u64 *b) {
  u64 s[4];
  u64 c = add4(s, a, b);
  sub_once(d, s, c, N);
}
// a < 2n to a mod n.
void fn_reduce_once(u64 *a) {
  sub_once(a, a, 0, N);
}
// d = a^(n-2) for a in Montgomery form (result too): 4-bit windows over the public exponent.
void fn_inv(u64 *d, const u64 *a) {
  u64 tab[16][4], r[4];
  std::memcpy(tab[0], N_ONE, sizeof tab[0]);
  std::memcpy(tab[1], a, sizeof tab[1]);
  for (int i = 2; i < 16; i++) fn_mul(tab[i], tab[i - 1], a);
  std::memcpy(r, N_ONE, sizeof r);
  for (int i = 0; i < 64; i++) {
    if (i != 0)
      for (int j = 0; j < 4; j++) fn_sqr(r, r);
    unsigned nib = (N_MINUS_2[i >> 1] >> ((i & 1) ? 0 : 4)) & 15;
    fn_mul(r, r, tab[nib]);
  }
  std::memcpy(d, r, sizeof r);
}

void dec32(u64 *d, const unsigned char *b) {
  for (int i = 0; i < 4; i++) {
    u64 w = 0;
    for (int j = 0; j < 8; j++) w = (w << 8) | b[(3 - i) * 8 + j];
    d[i] = w;
  }
}
void enc32(unsigned char *b, const u64 *a) {
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 8; j++) b[(3 - i) * 8 + j] = (unsigned char)(a[i] >> (56 - 8 * j));
}
// Big-endian, at most 32 bytes, right-aligned.
void dec_short(u64 *d, const unsigned char *b, size_t len) {
  unsigned char buf[32] = {0};
  if (len != 0) std::memcpy(buf + 32 - len, b, len);
  dec32(d, buf);
}

void wipe(void *p, size_t len) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (len--) *v++ = 0;
}

// k = big-endian kb mod n, any length: 32-byte chunks from the top, k = k*2^256 + chunk.
void scalar_decode(u64 *k, const unsigned char *kb, size_t kblen) {
  std::memset(k, 0, 4 * sizeof(u64));
  size_t first = kblen % 32 ? kblen % 32 : 32;
  for (size_t pos = 0; pos < kblen;) {
    size_t len = pos == 0 ? first : 32;
    u64 c[4];
    dec_short(c, kb + pos, len);
    fn_reduce_once(c);
    if (pos != 0) fn_mul(k, k, N_RR);
    fn_add(k, k, c);
    wipe(c, sizeof c);
    pos += len;
  }
}

// Jacobian doubling for a = -3; infinity (z = 0) stays there.
void p_dbl(jac *r, const jac *p) {
  u64 delta[4], gamma[4], beta[4], alpha[4], t[4], u[4];
  fp_sqr(delta, p->z);
  fp_sqr(gamma, p->y);
  fp_mul(beta, p->x, gamma);
  fp_sub(t, p->x, delta);
  fp_add(u, p->x, delta);
  fp_mul(alpha, t, u);
  fp_add(t, alpha, alpha);
  fp_add(alpha, t, alpha);
  fp_add(t, p->y, p->z);
  fp_sqr(t, t);
  fp_sub(t, t, gamma);
  fp_sub(r->z, t, delta);
  fp_add(beta, beta, beta);
  fp_add(beta, beta, beta);
  fp_sqr(t, alpha);
  fp_add(u, beta, beta);
  fp_sub(r->x, t, u);
  fp_sub(t, beta, r->x);
  fp_mul(t, alpha, t);
  fp_sqr(gamma, gamma);
  fp_add(gamma, gamma, gamma);
  fp_add(gamma, gamma, gamma);
  fp_add(gamma, gamma, gamma);
  fp_sub(r->y, t, gamma);
}

// r = p + q for p != +-q, neither at infinity (the callers guarantee it or discard the result).
// Returns the all-ones mask when p = q (r is then wrong: the caller doubles instead).
u64 p_add(jac *r, const jac *p, const jac *q) {
  u64 z1z1[4], z2z2[4], u1[4], u2[4], s1[4], s2[4], h[4], rr[4], h2[4], h3[4], t[4];
  fp_sqr(z1z1, p->z);
  fp_sqr(z2z2, q->z);
  fp_mul(u1, p->x, z2z2);
  fp_mul(u2, q->x, z1z1);
  fp_mul(s1, p->y, q->z);
  fp_mul(s1, s1, z2z2);
  fp_mul(s2, q->y, p->z);
  fp_mul(s2, s2, z1z1);
  fp_sub(h, u2, u1);
  fp_sub(rr, s2, s1);
  fp_sqr(h2, h);
  fp_mul(h3, h2, h);
  fp_mul(u1, u1, h2);
  fp_mul(t, p->z, q->z);
  fp_mul(r->z, t, h);
  fp_sqr(t, rr);
  fp_sub(t, t, h3);
  fp_sub(t, t, u1);
  fp_sub(r->x, t, u1);
  fp_sub(t, u1, r->x);
  fp_mul(t, rr, t);
  fp_mul(s1, s1, h3);
  fp_sub(r->y, t, s1);
  return is_zero4(h) & is_zero4(rr);
}

// r = p + q with q affine, under the same conditions as p_add.
void p_madd(jac *r, const jac *p, const aff *q) {
  u64 z1z1[4], u2[4], s2[4], h[4], rr[4], h2[4], h3[4], u1[4], s1[4], t[4];
  fp_sqr(z1z1, p->z);
  fp_mul(u2, q->x, z1z1);
  fp_mul(s2, q->y, p->z);
  fp_mul(s2, s2, z1z1);
  fp_sub(h, u2, p->x);
  fp_sub(rr, s2, p->y);
  fp_sqr(h2, h);
  fp_mul(h3, h2, h);
  fp_mul(u1, p->x, h2);
  fp_mul(s1, p->y, h3);
  fp_mul(r->z, p->z, h);
  fp_sqr(t, rr);
  fp_sub(t, t, h3);
  fp_sub(t, t, u1);
  fp_sub(r->x, t, u1);
  fp_sub(t, u1, r->x);
  fp_mul(t, rr, t);
  fp_sub(r->y, t, s1);
}

// 0x04, X, Y; all zeros after the first byte when inf is all-ones.
void encode_point(unsigned char *out, const jac *q, u64 inf) {
  u64 zi[4], zi2[4], x[4], y[4];
  fp_inv(zi, q->z);
  fp_sqr(zi2, zi);
  fp_mul(x, q->x, zi2);
  fp_mul(zi2, zi2, zi);
  fp_mul(y, q->y, zi2);
  fp_mul(x, x, PLAIN_ONE);
  fp_mul(y, y, PLAIN_ONE);
  for (int i = 0; i < 4; i++) {
    x[i] &= ~inf;
    y[i] &= ~inf;
  }
  out[0] = 0x04;
  enc32(out + 1, x);
  enc32(out + 33, y);
}

inline u64 nibble(const u64 *k, int i) {
  return (k[i >> 4] >> ((i & 15) * 4)) & 15;
}

// Row i holds j * 16^i * G for j = 1..15, affine, Montgomery form.
struct gen_table {
  aff pt[64][15];
};
gen_table g_gen;
std::once_flag g_gen_once;

void gen_table_build() {
  aff b;
  fp_mul(b.x, GEN_X, P_RR);
  fp_mul(b.y, GEN_Y, P_RR);
  for (int i = 0; i < 64; i++) {
    jac j[16];
    std::memcpy(j[0].x, b.x, sizeof b.x);
    std::memcpy(j[0].y, b.y, sizeof b.y);
    std::memcpy(j[0].z, P_ONE, sizeof P_ONE);
    p_dbl(&j[1], &j[0]);
    for (int k = 2; k < 15; k++) p_madd(&j[k], &j[k - 1], &b);
    p_dbl(&j[15], &j[7]);  // 16 * base: the next row's base
    // One inversion for the 16 z: prefix products, then walk back.
    u64 pre[16][4], inv[4], zi[4], zi2[4];
    std::memcpy(pre[0], j[0].z, sizeof pre[0]);
    for (int k = 1; k < 16; k++) fp_mul(pre[k], pre[k - 1], j[k].z);
    fp_inv(inv, pre[15]);
    for (int k = 15; k >= 0; k--) {
      if (k > 0) {
        fp_mul(zi, inv, pre[k - 1]);
        fp_mul(inv, inv, j[k].z);
      } else {
        std::memcpy(zi, inv, sizeof zi);
      }
      aff &a = k < 15 ? g_gen.pt[i][k] : b;
      fp_sqr(zi2, zi);
      fp_mul(a.x, j[k].x, zi2);
      fp_mul(zi2, zi2, zi);
      fp_mul(a.y, j[k].y, zi2);
    }
  }
}

// q = k*G (k < n); returns the all-ones mask when the result is the point at infinity (k = 0).
u64 gen_mul(jac *q, const u64 *k) {
  std::call_once(g_gen_once, gen_table_build);
  std::memset(q, 0, sizeof *q);
  u64 inf = ~(u64)0;
  for (int i = 0; i < 64; i++) {
    u64 w = nibble(k, i);
    aff t;
    std::memset(&t, 0, sizeof t);
    for (int j = 0; j < 15; j++) {
      u64 m = eq_mask(w, (u64)j + 1);
      cmov(t.x, g_gen.pt[i][j].x, 4, m);
      cmov(t.y, g_gen.pt[i][j].y, 4, m);
    }
    jac s, tj;
    p_madd(&s, q, &t);
    std::memcpy(tj.x, t.x, sizeof t.x);
    std::memcpy(tj.y, t.y, sizeof t.y);
    std::memcpy(tj.z, P_ONE, sizeof P_ONE);
    u64 wz = eq_mask(w, 0);
    cmov_jac(&s, &tj, inf);
    cmov_jac(q, &s, ~wz);
    inf &= wz;
  }
  return inf;
}

// q = k*p (k < n, p affine on the curve); returns the infinity mask as gen_mul.
u64 point_mul(jac *q, const aff *p, const u64 *k) {
  jac tab[15];
  std::memcpy(tab[0].x, p->x, sizeof p->x);
  std::memcpy(tab[0].y, p->y, sizeof p->y);
  std::memcpy(tab[0].z, P_ONE, sizeof P_ONE);
  p_dbl(&tab[1], &tab[0]);
  for (int j = 2; j < 15; j++) p_madd(&tab[j], &tab[j - 1], p);
  std::memset(q, 0, sizeof *q);
  u64 inf = ~(u64)0;
  for (int i = 63; i >= 0; i--) {
    if (i != 63)
      for (int d = 0; d < 4; d++) p_dbl(q, q);
    u64 w = nibble(k, i);
    jac t;
    std::memset(&t, 0, sizeof t);
    for (int j = 0; j < 15; j++) cmov_jac(&t, &tab[j], eq_mask(w, (u64)j + 1));
    jac s;
    (void)p_add(&s, q, &t);  // never equal points: k < n
    u64 wz = eq_mask(w, 0);
    cmov_jac(&s, &t, inf);
    cmov_jac(q, &s, ~wz);
    inf &= wz;
  }
  return inf;
}

// Public input: 0x04, X < p, Y < p, Y^2 = X^3 - 3X + b. Out in Montgomery form.
bool point_decode(aff *p, const unsigned char *buf, size_t len) {
  if (len != 65 || buf[0] != 0x04) return false;
  u64 x[4], y[4], t[4], rhs[4], lhs[4], b[4];
  dec32(x, buf + 1);
  dec32(y, buf + 33);
  if (!sub4(t, x, P) || !sub4(t, y, P)) return false;
  fp_mul(p->x, x, P_RR);
  fp_mul(p->y, y, P_RR);
  fp_mul(b, CURVE_B, P_RR);
  fp_sqr(t, p->x);
  fp_mul(rhs, t, p->x);
  fp_add(t, p->x, p->x);
  fp_add(t, t, p->x);
  fp_sub(rhs, rhs, t);
  fp_add(rhs, rhs, b);
  fp_sqr(lhs, p->y);
  return std::memcmp(lhs, rhs, sizeof lhs) == 0;
}

}  // namespace

uint32_t brs_p256_m64_mul(unsigned char *G, size_t Glen, const unsigned char *kb, size_t kblen) {
  aff p;
  if (!point_decode(&p, G, Glen)) return 0;
  u64 k[4];
  scalar_decode(k, kb, kblen);
  jac q;
  u64 inf = point_mul(&q, &p, k);
  encode_point(G, &q, inf);
  wipe(k, sizeof k);
  wipe(&q, sizeof q);
  return (uint32_t)(~inf & 1);
}

size_t brs_p256_m64_mulgen(unsigned char *R, const unsigned char *kb, size_t kblen) {
  u64 k[4];
  scalar_decode(k, kb, kblen);
  jac q;
  u64 inf = gen_mul(&q, k);
  encode_point(R, &q, inf);
  wipe(k, sizeof k);
  wipe(&q, sizeof q);
  return 65;
}

uint32_t brs_p256_m64_muladd(unsigned char *A, const unsigned char *B, size_t len, const unsigned char *x,
                             size_t xlen, const unsigned char *y, size_t ylen) {
  aff pa, pb;
  if (!point_decode(&pa, A, len) || (B != nullptr && !point_decode(&pb, B, len))) return 0;
  u64 kx[4], ky[4];
  scalar_decode(kx, x, xlen);
  scalar_decode(ky, y, ylen);
  jac p, q, s, d;
  u64 inf = point_mul(&p, &pa, kx);
  inf |= B != nullptr ? point_mul(&q, &pb, ky) : gen_mul(&q, ky);
  // The sum formula fails on equal points (the double is the answer) and on opposite ones
  // (z = 0: the sum is at infinity).
  u64 same = p_add(&s, &p, &q);
  p_dbl(&d, &q);
  cmov_jac(&s, &d, same);
  inf |= is_zero4(s.z);
  encode_point(A, &s, inf);
  return (uint32_t)(~inf & 1);
}

size_t brs_ecdsa_p256_m64_sign_raw(const br_hash_class *hf, const void *hash_value, const br_ec_private_key *sk,
                                   void *sig) {
  if (sk->curve != BR_EC_secp256r1) return 0;
  // The key: any length, 0 < x < n (leading bytes beyond 32 must be zero).
  u64 x[4], t[4];
  unsigned char high = 0;
  size_t xlen = sk->xlen;
  for (size_t i = 0; i + 32 < xlen; i++) high |= sk->x[i];
  size_t tail = xlen < 32 ? xlen : 32;
  dec_short(x, sk->x + (xlen - tail), tail);
  u64 ok = (0 - (u64)sub4(t, x, N)) & ~is_zero4(x) & eq_mask(high, 0);
  if (!ok) {
    wipe(x, sizeof x);
    return 0;
  }
  // The hash: its leftmost 256 bits as an integer, mod n.
  size_t hlen = (hf->desc >> BR_HASHDESC_OUT_OFF) & BR_HASHDESC_OUT_MASK;
  u64 m[4];
  dec_short(m, static_cast<const unsigned char *>(hash_value), hlen < 32 ? hlen : 32);
  fn_reduce_once(m);
  // RFC 6979 nonce: HMAC_DRBG seeded with x || m; candidates outside [1, n-1] are skipped.
  unsigned char tt[64];
  enc32(tt, x);
  enc32(tt + 32, m);
  br_hmac_drbg_context drbg;
  br_hmac_drbg_init(&drbg, hf, tt, sizeof tt);
  u64 k[4];
  for (;;) {
    br_hmac_drbg_generate(&drbg, tt, 32);
    dec32(k, tt);
    if (is_zero4(k)) continue;
    if (sub4(t, k, N)) break;
  }
  jac q;
  unsigned char pt[65];
  (void)gen_mul(&q, k);  // k != 0
  encode_point(pt, &q, 0);
  u64 r[4], s[4], kinv[4];
  dec32(r, pt + 1);
  fn_reduce_once(r);
  // s = (m + x*r) / k
  fn_mul(kinv, k, N_RR);
  fn_inv(kinv, kinv);
  fn_mul(t, x, r);
  fn_mul(t, t, N_RR);
  fn_add(t, t, m);
  fn_mul(s, t, kinv);
  unsigned char *out = static_cast<unsigned char *>(sig);
  enc32(out, r);
  enc32(out + 32, s);
  wipe(x, sizeof x);
  wipe(k, sizeof k);
  wipe(kinv, sizeof kinv);
  wipe(t, sizeof t);
  wipe(tt, sizeof tt);
  wipe(&q, sizeof q);
  wipe(&drbg, sizeof drbg);
  return 64;
}

size_t brs_ecdsa_p256_m64_sign_asn1(const br_hash_class *hf, const void *hash_value, const br_ec_private_key *sk,
                                    void *sig) {
  unsigned char rsig[72];
  size_t len = brs_ecdsa_p256_m64_sign_raw(hf, hash_value, sk, rsig);
  if (len == 0) return 0;
  len = br_ecdsa_raw_to_asn1(rsig, len);
  std::memcpy(sig, rsig, len);
  return len;
}
