// The curve code of a TLS handshake against BearSSL's own 32-bit code, in microseconds per
// operation: X25519 point and base-point multiplications (two per handshake), ours against
// br_ec_c25519_m31. The ratio table at the end reads "m31 time / our time".
#include <bearssl.h>

#include <cstring>

#include "bench_ratio.h"
#include "brs_c25519_m64.h"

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

}  // namespace

VELMO_BENCH_MAIN_REPEATED(5)
