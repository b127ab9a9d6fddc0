// SHA-256 with the x86 SHA extensions (two rounds per sha256rnds2, the message schedule from
// sha256msg1/msg2), four 32-bit words per vector: the state is kept as ABEF and CDGH, as the
// instructions want it, within a block run. Contexts have BearSSL's br_sha256_context layout and
// state encoding (big-endian words), so HMAC and the multi-hash of the engine take them as they
// take BearSSL's. No branch or index depends on the data.
#include "brs_sha256_x86.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace {

const uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

alignas(16) const uint32_t K[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

__attribute__((target("sha,sse4.1,ssse3"))) void blocks(uint32_t val[8], const unsigned char *data, size_t n) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&val[0]), 0xB1);  // CDAB
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&val[4]), 0x1B);  // EFGH
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
  for (; n; --n, data += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
    for (int i = 0; i < 16; ++i) {
      __m128i m;
      if (i < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), bswap);
      } else {
        // W[t] from W[t-16] + s0(W[t-15]), W[t-7] and s1(W[t-2]), four at a time.
        m = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
        m = _mm_add_epi32(m, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        m = _mm_sha256msg2_epu32(m, w[(i + 3) & 3]);
      }
      w[i & 3] = m;
      __m128i wk = _mm_add_epi32(m, _mm_load_si128((const __m128i *)&K[4 * i]));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  tmp = _mm_shuffle_epi32(abef, 0x1B);    // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);   // DCHG
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0);  // DCBA
  cdgh = _mm_alignr_epi8(cdgh, tmp, 8);     // HGFE
  _mm_storeu_si128((__m128i *)&val[0], abef);
  _mm_storeu_si128((__m128i *)&val[4], cdgh);
}

void put32be(unsigned char *p, uint32_t x) {
  p[0] = (unsigned char)(x >> 24);
  p[1] = (unsigned char)(x >> 16);
  p[2] = (unsigned char)(x >> 8);
  p[3] = (unsigned char)x;
}

uint32_t get32be(const unsigned char *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

extern const br_hash_class SHA256_X86;

br_sha256_context *ctx_of(const br_hash_class **c) {
  return (br_sha256_context *)(void *)c;
}

void x_init(const br_hash_class **c) {
  br_sha256_context *cc = ctx_of(c);
  cc->vtable = &SHA256_X86;
  std::memcpy(cc->val, IV, sizeof IV);
  cc->count = 0;
}

void x_update(const br_hash_class **c, const void *data, size_t len) {
  br_sha256_context *cc = ctx_of(c);
  if (!len) return;  // data may then be null
  const unsigned char *p = (const unsigned char *)data;
  size_t ptr = (size_t)cc->count & 63;
  cc->count += len;
  if (ptr) {
    size_t take = 64 - ptr < len ? 64 - ptr : len;
    std::memcpy(cc->buf + ptr, p, take);
    p += take;
    len -= take;
    if (ptr + take < 64) return;
    blocks(cc->val, cc->buf, 1);
  }
  if (len >= 64) {
    blocks(cc->val, p, len / 64);
    p += len & ~(size_t)63;
    len &= 63;
  }
  std::memcpy(cc->buf, p, len);
}

void x_out(const br_hash_class *const *c, void *dst) {
  const br_sha256_context *cc = (const br_sha256_context *)(const void *)c;
  unsigned char buf[128];
  uint32_t val[8];
  std::memcpy(val, cc->val, sizeof val);
  size_t ptr = (size_t)cc->count & 63;
  std::memcpy(buf, cc->buf, ptr);
  buf[ptr++] = 0x80;
  const size_t total = ptr > 56 ? 128 : 64;
  std::memset(buf + ptr, 0, total - ptr);
  const uint64_t bits = cc->count << 3;
  put32be(buf + total - 8, (uint32_t)(bits >> 32));
  put32be(buf + total - 4, (uint32_t)bits);
  blocks(val, buf, total / 64);
  for (int i = 0; i < 8; ++i) put32be((unsigned char *)dst + 4 * i, val[i]);
}

uint64_t x_state(const br_hash_class *const *c, void *dst) {
  const br_sha256_context *cc = (const br_sha256_context *)(const void *)c;
  for (int i = 0; i < 8; ++i) put32be((unsigned char *)dst + 4 * i, cc->val[i]);
  return cc->count;
}

void x_set_state(const br_hash_class **c, const void *stb, uint64_t count) {
  br_sha256_context *cc = ctx_of(c);
  for (int i = 0; i < 8; ++i) cc->val[i] = get32be((const unsigned char *)stb + 4 * i);
  cc->count = count;
}

const br_hash_class SHA256_X86 = {
    sizeof(br_sha256_context), br_sha256_vtable.desc, x_init, x_update, x_out, x_state, x_set_state,
};

// P_SHA256 of TLS 1.2: A(i) = HMAC(secret, A(i-1)), A(0) the label and seeds; the output is
// HMAC(secret, A(i) | label | seeds) for i = 1, 2, ...
void prf_x86(void *dst, size_t len, const void *secret, size_t secret_len, const char *label, size_t seed_num,
             const br_tls_prf_seed_chunk *seed) {
  br_hmac_key_context kc;
  br_hmac_context hc;
  unsigned char a[32], out[32];
  const size_t label_len = std::strlen(label);
  br_hmac_key_init(&kc, &SHA256_X86, secret, secret_len);
  br_hmac_init(&hc, &kc, 0);
  br_hmac_update(&hc, label, label_len);
  for (size_t i = 0; i < seed_num; ++i) br_hmac_update(&hc, seed[i].data, seed[i].len);
  br_hmac_out(&hc, a);
  unsigned char *d = (unsigned char *)dst;
  while (len) {
    br_hmac_init(&hc, &kc, 0);
    br_hmac_update(&hc, a, sizeof a);
    br_hmac_update(&hc, label, label_len);
    for (size_t i = 0; i < seed_num; ++i) br_hmac_update(&hc, seed[i].data, seed[i].len);
    br_hmac_out(&hc, out);
    const size_t n = len < sizeof out ? len : sizeof out;
    std::memcpy(d, out, n);
    d += n;
    len -= n;
    br_hmac_init(&hc, &kc, 0);
    br_hmac_update(&hc, a, sizeof a);
    br_hmac_out(&hc, a);
  }
  explicit_bzero(&kc, sizeof kc);  // the secret's pads
  explicit_bzero(&hc, sizeof hc);
  explicit_bzero(a, sizeof a);
  explicit_bzero(out, sizeof out);
}

bool has_sha_ni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b >> 29) & 1;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  return sha && ssse3 && sse41;
}

bool use_x86() {
  static const bool yes = has_sha_ni();
  return yes;
}

}  // namespace

const br_hash_class *brs_sha256_impl() {
  return use_x86() ? &SHA256_X86 : &br_sha256_vtable;
}

br_tls_prf_impl brs_tls12_sha256_prf_impl() {
  return use_x86() ? prf_x86 : br_tls12_sha256_prf;
}
