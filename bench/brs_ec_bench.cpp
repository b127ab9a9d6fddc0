// The curve code of a TLS handshake: our 64-bit code (brs_ec_m64, brs_ecdsa_sign_asn1) against
// BearSSL's m31 code (br_ec_all_m31, br_ecdsa_i31_sign_asn1), both through BearSSL's own
// interfaces, in microseconds per operation, with the ratio m31 time / our time. A full
// handshake with an EC key costs one P-256 signature and two X25519 (or P-256) multiplications.
#include <bearssl.h>

#include <cstring>

#include "bench_ratio.h"
#include "brs_ec64.h"

namespace {

// A fixed peer point and private scalar (RFC 7748 section 5.2).
const unsigned char kPeer[32] = {0xe6, 0xdb, 0x68, 0x67, 0x58, 0x30, 0x30, 0xdb, 0x35, 0x94, 0xc1,
                                 0xa4, 0x24, 0xb1, 0x5f, 0x7c, 0x72, 0x66, 0x24, 0xec, 0x26, 0xb3,
                                 0x35, 0x3b, 0x10, 0xa9, 0x03, 0xa6, 0xd0, 0xab, 0x1c, 0x4c};
const unsigned char kScalar[32] = {0xa5, 0x46, 0xe3, 0x6b, 0xf0, 0x52, 0x7c, 0x9d, 0x3b, 0x16, 0x15,
                                   0x4b, 0x82, 0x46, 0x5e, 0xdd, 0x62, 0x14, 0x4c, 0x0a, 0xc1, 0xfc,
                                   0x5a, 0x18, 0x50, 0x6a, 0x22, 0x44, 0xba, 0x44, 0x9a, 0xc4};
// A P-256 scalar below n, as an ECDHE share or a private key would be.
const unsigned char kP256Scalar[32] = {0x4a, 0x1d, 0x93, 0x07, 0xe2, 0x6b, 0x5c, 0x38, 0x91, 0xfe, 0x20,
                                       0x7d, 0x44, 0xc9, 0x13, 0x8a, 0x6e, 0x02, 0xb5, 0x7f, 0x31, 0xd8,
                                       0x9c, 0x45, 0x0a, 0xe7, 0x66, 0x12, 0xbb, 0x80, 0x3c, 0x59};

// The point to multiply: X25519's peer, or a P-256 point made from the scalar (k*G).
size_t peer_point(int curve, unsigned char *out) {
  if (curve == BR_EC_curve25519) {
    std::memcpy(out, kPeer, sizeof kPeer);
    return sizeof kPeer;
  }
  return br_ec_all_m31.mulgen(out, kP256Scalar + 1, 31, curve);
}

const unsigned char *scalar_of(int curve) {
  return curve == BR_EC_curve25519 ? kScalar : kP256Scalar;
}

// k*P; the point is restored before each multiplication so that every iteration does the same work.
void ec_mul(benchmark::State &st, const br_ec_impl *impl, int curve) {
  unsigned char p[65], g[65];
  size_t len = peer_point(curve, p);
  for (auto _ : st) {
    std::memcpy(g, p, len);
    benchmark::DoNotOptimize(impl->mul(g, len, scalar_of(curve), 32, curve));
    benchmark::ClobberMemory();
  }
}

void ec_mulgen(benchmark::State &st, const br_ec_impl *impl, int curve) {
  unsigned char r[65];
  for (auto _ : st) {
    benchmark::DoNotOptimize(impl->mulgen(r, scalar_of(curve), 32, curve));
    benchmark::ClobberMemory();
  }
}

// x*A + y*G, as when checking a signature.
void ec_muladd(benchmark::State &st, const br_ec_impl *impl, int curve) {
  unsigned char p[65], a[65];
  size_t len = peer_point(curve, p);
  for (auto _ : st) {
    std::memcpy(a, p, len);
    benchmark::DoNotOptimize(impl->muladd(a, nullptr, len, kP256Scalar, 32, kP256Scalar + 2, 30, curve));
  }
}

void ecdsa_sign(benchmark::State &st, const br_ec_impl *impl, br_ecdsa_sign sign) {
  unsigned char key[32], hash[32], sig[80];
  std::memcpy(key, kP256Scalar, sizeof key);
  br_ec_private_key sk{BR_EC_secp256r1, key, sizeof key};
  unsigned i = 0;
  for (auto _ : st) {
    std::memset(hash, (int)(i++ & 0xff), sizeof hash);  // a fresh nonce each time
    benchmark::DoNotOptimize(sign(impl, &br_sha256_vtable, hash, &sk, sig));
  }
}

const br_ec_impl *const ours = &brs_ec_m64, *const m31 = &br_ec_all_m31;

}  // namespace

#define EC_CASE(fn, name, ...)                                                                  \
  BENCHMARK_CAPTURE(fn, ours, ours, __VA_ARGS__)->Name(name ":ours")->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(fn, m31, m31, __VA_ARGS__)->Name(name ":m31")->Unit(benchmark::kMicrosecond)

EC_CASE(ec_mul, "x25519_mul", BR_EC_curve25519);
EC_CASE(ec_mulgen, "x25519_mulgen", BR_EC_curve25519);
EC_CASE(ec_mulgen, "p256_mulgen", BR_EC_secp256r1);
EC_CASE(ec_mul, "p256_mul", BR_EC_secp256r1);
EC_CASE(ec_muladd, "p256_muladd", BR_EC_secp256r1);
BENCHMARK_CAPTURE(ecdsa_sign, ours, ours, brs_ecdsa_sign_asn1)
    ->Name("p256_ecdsa_sign:ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_sign, m31, m31, br_ecdsa_i31_sign_asn1)
    ->Name("p256_ecdsa_sign:m31")
    ->Unit(benchmark::kMicrosecond);

VELMO_BENCH_MAIN_REPEATED(5)
