// P-256 (secp256r1) point multiplication and ECDSA signing on 64-bit limbs, in the shapes of
// BearSSL's br_ec_impl methods and br_ecdsa_i31_sign_*: the outputs equal those of
// br_ec_p256_m31 and br_ecdsa_i31_sign_* byte for byte. Constant time in every scalar and key;
// stack only; the one shared state is the generator table, built once at first use
// (std::call_once) and read-only after. Any thread may call at once.
#pragma once

#include <bearssl.h>

#include <cstddef>
#include <cstdint>

// As br_ec_impl::mul: G (Glen bytes, must be 65: 0x04, X, Y with X, Y < p and on the curve) is
// replaced by k*G, k being the big-endian kb of any length (taken mod n). Returns 1; 0 for an
// invalid point (G left as it was) or a result at infinity (G then holds 0x04 and 64 zeros).
uint32_t brs_p256_m64_mul(unsigned char *G, size_t Glen, const unsigned char *kb, size_t kblen);

// As br_ec_impl::mulgen: writes k times the generator to R (65 bytes, uncompressed) and returns
// 65; k is big-endian of any length, taken mod n; k = 0 mod n writes 0x04 and 64 zeros.
size_t brs_p256_m64_mulgen(unsigned char *R, const unsigned char *kb, size_t kblen);

// As br_ec_impl::muladd: A = x*A + y*B, B null meaning the generator; A and B must be valid
// points of len (65) bytes, scalars as for mul. Returns 1; 0 for an invalid point, a scalar that
// is 0 mod n, or a sum at infinity (A then holds 0x04 and 64 zeros or is left as it was).
uint32_t brs_p256_m64_muladd(unsigned char *A, const unsigned char *B, size_t len, const unsigned char *x,
                             size_t xlen, const unsigned char *y, size_t ylen);

// As br_ecdsa_i31_sign_raw: signs hash_value (the output length of hf, truncated to 32 bytes)
// with a P-256 key, nonce by RFC 6979 (HMAC_DRBG over hf). Writes r and s (64 bytes) to sig and
// returns 64; 0 when the key is not on P-256 or not in [1, n-1]. The key is borrowed.
size_t brs_ecdsa_p256_m64_sign_raw(const br_hash_class *hf, const void *hash_value, const br_ec_private_key *sk,
                                   void *sig);

// As br_ecdsa_i31_sign_asn1: the same signature in DER (at most 72 bytes); returns its length, or 0.
size_t brs_ecdsa_p256_m64_sign_asn1(const br_hash_class *hf, const void *hash_value, const br_ec_private_key *sk,
                                    void *sig);
