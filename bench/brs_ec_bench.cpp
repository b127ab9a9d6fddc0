// The curve code of a TLS handshake: our 64-bit code against BearSSL's m31 (and i31 ECDSA), in
// microseconds per operation, with the ratio m31 time / our time. A full handshake with an EC
// key costs one P-256 signature and two X25519 (or P-256) multiplications.
#include <bearssl.h>

#include <cstring>

#include "bench_ratio.h"
#include "brs_c25519_m64.h"
#include "brs_p256_m64.h"

namespace {

// A fixed peer point and private scalar (RFC 7748 section 5.2); the point is restored before
// each multiplication so that every iteration does the same work.
const unsigned char kPeer[32] = {0xe6, 0xdb, 0x68, 0x67, 0x58, 0x30, 0x30, 0xdb, 0x35, 0x94, 0xc1,
                                 0xa4, 0x24, 0xb1, 0x5f, 0x7c, 0x72, 0x66, 0x24, 0xec, 0x26, 0xb3,
                                 0x35, 0x3b, 0x10, 0xa9, 0x03, 0xa6, 0xd0, 0xab, 0x1c, 0x4c};
const unsigned char kScalar[32] = {0xa5, 0x46, 0xe3, 0x6b, 0xf0, 0x52, 0x7c, 0x9d, 0x3b, 0x16, 0x15,
                                   0x4b, 0x82, 0x46, 0x5e, 0xdd, 0x62, 0x14, 0x4c, 0x0a, 0xc1, 0xfc,
                                   0x5a, 0x18, 0x50, 0x6a, 0x22, 0x44, 0xba, 0x44, 0x9a, 0xc4};

void x25519_mul_ours(benchmark::State &state) {
  unsigned char g[32];
  for (auto _ : state) {
    std::memcpy(g, kPeer, 32);
    benchmark::DoNotOptimize(brs_c25519_m64_mul(g, 32, kScalar, 32));
    benchmark::ClobberMemory();
  }
}

void x25519_mul_m31(benchmark::State &state) {
  unsigned char g[32];
  for (auto _ : state) {
    std::memcpy(g, kPeer, 32);
    benchmark::DoNotOptimize(br_ec_c25519_m31.mul(g, 32, kScalar, 32, BR_EC_curve25519));
    benchmark::ClobberMemory();
  }
}

void x25519_mulgen_ours(benchmark::State &state) {
  unsigned char r[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(brs_c25519_m64_mulgen(r, kScalar, 32));
    benchmark::ClobberMemory();
  }
}

void x25519_mulgen_m31(benchmark::State &state) {
  unsigned char r[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(br_ec_c25519_m31.mulgen(r, kScalar, 32, BR_EC_curve25519));
    benchmark::ClobberMemory();
  }
}

BENCHMARK(x25519_mul_ours)->Name("x25519_mul:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(x25519_mul_m31)->Name("x25519_mul:m31")->Unit(benchmark::kMicrosecond);
BENCHMARK(x25519_mulgen_ours)->Name("x25519_mulgen:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(x25519_mulgen_m31)->Name("x25519_mulgen:m31")->Unit(benchmark::kMicrosecond);


// A fixed scalar below n and a point from it (k*G), as an ECDHE share would be.
const unsigned char SCALAR[32] = {0x4a, 0x1d, 0x93, 0x07, 0xe2, 0x6b, 0x5c, 0x38, 0x91, 0xfe, 0x20,
                                  0x7d, 0x44, 0xc9, 0x13, 0x8a, 0x6e, 0x02, 0xb5, 0x7f, 0x31, 0xd8,
                                  0x9c, 0x45, 0x0a, 0xe7, 0x66, 0x12, 0xbb, 0x80, 0x3c, 0x59};

void p256_mulgen_ours(benchmark::State &st) {
  unsigned char r[65];
  for (auto _ : st) {
    brs_p256_m64_mulgen(r, SCALAR, sizeof SCALAR);
    benchmark::DoNotOptimize(r);
  }
}
void p256_mulgen_m31(benchmark::State &st) {
  unsigned char r[65];
  for (auto _ : st) {
    br_ec_p256_m31.mulgen(r, SCALAR, sizeof SCALAR, BR_EC_secp256r1);
    benchmark::DoNotOptimize(r);
  }
}

void p256_mul_with(benchmark::State &st, bool ours) {
  unsigned char p[65];
  br_ec_p256_m31.mulgen(p, SCALAR + 1, 31, BR_EC_secp256r1);
  for (auto _ : st) {
    unsigned char g[65];
    std::memcpy(g, p, sizeof g);
    if (ours)
      benchmark::DoNotOptimize(brs_p256_m64_mul(g, sizeof g, SCALAR, sizeof SCALAR));
    else
      benchmark::DoNotOptimize(br_ec_p256_m31.mul(g, sizeof g, SCALAR, sizeof SCALAR, BR_EC_secp256r1));
  }
}
void p256_mul_ours(benchmark::State &st) {
  p256_mul_with(st, true);
}
void p256_mul_m31(benchmark::State &st) {
  p256_mul_with(st, false);
}

// x*A + y*G, as when verifying a signature.
void p256_muladd_with(benchmark::State &st, bool ours) {
  unsigned char p[65];
  br_ec_p256_m31.mulgen(p, SCALAR + 1, 31, BR_EC_secp256r1);
  for (auto _ : st) {
    unsigned char a[65];
    std::memcpy(a, p, sizeof a);
    if (ours)
      benchmark::DoNotOptimize(brs_p256_m64_muladd(a, nullptr, sizeof a, SCALAR, 32, SCALAR + 2, 30));
    else
      benchmark::DoNotOptimize(br_ec_p256_m31.muladd(a, nullptr, sizeof a, SCALAR, 32, SCALAR + 2, 30, BR_EC_secp256r1));
  }
}
void p256_muladd_ours(benchmark::State &st) {
  p256_muladd_with(st, true);
}
void p256_muladd_m31(benchmark::State &st) {
  p256_muladd_with(st, false);
}

void p256_sign_with(benchmark::State &st, bool ours) {
  unsigned char key[32], hash[32], sig[64];
  std::memcpy(key, SCALAR, sizeof key);
  br_ec_private_key sk{BR_EC_secp256r1, key, sizeof key};
  unsigned i = 0;
  for (auto _ : st) {
    std::memset(hash, (int)(i++ & 0xff), sizeof hash);  // a fresh nonce each time
    if (ours)
      benchmark::DoNotOptimize(brs_ecdsa_p256_m64_sign_asn1(&br_sha256_vtable, hash, &sk, sig));
    else
      benchmark::DoNotOptimize(br_ecdsa_i31_sign_asn1(&br_ec_p256_m31, &br_sha256_vtable, hash, &sk, sig));
  }
}
void p256_sign_ours(benchmark::State &st) {
  p256_sign_with(st, true);
}
void p256_sign_m31(benchmark::State &st) {
  p256_sign_with(st, false);
}

}  // namespace

BENCHMARK(p256_mulgen_ours)->Name("p256_mulgen:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(p256_mulgen_m31)->Name("p256_mulgen:m31")->Unit(benchmark::kMicrosecond);
BENCHMARK(p256_mul_ours)->Name("p256_mul:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(p256_mul_m31)->Name("p256_mul:m31")->Unit(benchmark::kMicrosecond);
BENCHMARK(p256_muladd_ours)->Name("p256_muladd:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(p256_muladd_m31)->Name("p256_muladd:m31")->Unit(benchmark::kMicrosecond);
BENCHMARK(p256_sign_ours)->Name("p256_ecdsa_sign:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(p256_sign_m31)->Name("p256_ecdsa_sign:m31")->Unit(benchmark::kMicrosecond);

VELMO_BENCH_MAIN_REPEATED(5)
