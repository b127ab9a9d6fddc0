// X25519 with 64-bit limbs: the point multiplications of BearSSL's br_ec_impl for
// BR_EC_curve25519, byte for byte as br_ec_c25519_m31 gives them, in less time.
// Constant time in the scalar and in the point; stack only, no state: any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

// G (Glen bytes) is a little-endian u-coordinate; bit 255 is ignored and values >= p are taken
// mod p. kb is the little-endian scalar, zero-extended to 32 bytes and clamped (bits 0-2 and
// 255 cleared, bit 254 set). Writes k*u, fully reduced, over G and returns 1; returns 0 and
// leaves G unchanged when Glen != 32 or kblen > 32. Both buffers are borrowed.
uint32_t brs_c25519_m64_mul(unsigned char *G, size_t Glen, const unsigned char *kb, size_t kblen);

// k times the base point u = 9 into R (32 bytes) as brs_c25519_m64_mul takes k; returns 32.
// When kblen > 32, R holds the base point itself (as with br_ec_c25519_m31).
size_t brs_c25519_m64_mulgen(unsigned char *R, const unsigned char *kb, size_t kblen);
