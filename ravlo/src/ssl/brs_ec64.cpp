/*
 * Routes each elliptic-curve operation by curve id. Multiplications on P-256 and Curve25519 go to
 * the 64-bit routines; other ids, and the generator, order and x-offset queries for all curves, go
 * to br_ec_all_m31, so its answers for unsupported curves pass through unchanged. BearSSL reaches
 * these functions through the brs_ec_m64 table, while ECDSA signing has its own entry point that
 * picks by the key's curve.
 */
#include "brs_ec64.h"

#include "brs_c25519_m64.h"
#include "brs_p256_m64.h"

namespace {

uint32_t ec_mul(unsigned char *G, size_t Glen, const unsigned char *x, size_t xlen, int curve) {
  switch (curve) {
    case BR_EC_secp256r1: return brs_p256_m64_mul(G, Glen, x, xlen);
    case BR_EC_curve25519: return brs_c25519_m64_mul(G, Glen, x, xlen);
    default: return br_ec_all_m31.mul(G, Glen, x, xlen, curve);
  }
}

size_t ec_mulgen(unsigned char *R, const unsigned char *x, size_t xlen, int curve) {
  switch (curve) {
    case BR_EC_secp256r1: return brs_p256_m64_mulgen(R, x, xlen);
    case BR_EC_curve25519: return brs_c25519_m64_mulgen(R, x, xlen);
    default: return br_ec_all_m31.mulgen(R, x, xlen, curve);
  }
}

// Curve25519 has none (BearSSL's neither).
uint32_t ec_muladd(unsigned char *A, const unsigned char *B, size_t len, const unsigned char *x, size_t xlen,
                   const unsigned char *y, size_t ylen, int curve) {
  if (curve == BR_EC_secp256r1) return brs_p256_m64_muladd(A, B, len, x, xlen, y, ylen);
  return br_ec_all_m31.muladd(A, B, len, x, xlen, y, ylen, curve);
}

const unsigned char *ec_generator(int curve, size_t *len) {
  return br_ec_all_m31.generator(curve, len);
}

const unsigned char *ec_order(int curve, size_t *len) {
  return br_ec_all_m31.order(curve, len);
}

size_t ec_xoff(int curve, size_t *len) {
  return br_ec_all_m31.xoff(curve, len);
}

}  // namespace

// The first field is a bit mask with bit n set for curve id n: ids 23, 24, 25 and 29 give
// 0x23800000. The functions after it are positional, so they must keep br_ec_impl's field order.
const br_ec_impl brs_ec_m64 = {
    (1u << BR_EC_secp256r1) | (1u << BR_EC_secp384r1) | (1u << BR_EC_secp521r1) | (1u << BR_EC_curve25519),
    ec_generator, ec_order, ec_xoff, ec_mul, ec_mulgen, ec_muladd,
};

size_t brs_ecdsa_sign_asn1(const br_ec_impl *impl, const br_hash_class *hf, const void *hash_value,
                           const br_ec_private_key *sk, void *sig) {
  if (sk && sk->curve == BR_EC_secp256r1) return brs_ecdsa_p256_m64_sign_asn1(hf, hash_value, sk, sig);
  return br_ecdsa_i31_sign_asn1(impl, hf, hash_value, sk, sig);
}
