// SHA-256 on the processor's SHA instructions, as a BearSSL hash class, and the TLS 1.2 PRF over
// it: the handshake hash, the HMAC_DRBG of an engine, its PRF and the RFC 6979 nonce of a
// signature then run several times faster than on BearSSL's portable code. Results are those
// of br_sha256_vtable and br_tls12_sha256_prf byte for byte. Stateless apart from a processor
// check made once: any thread may call.
#pragma once

#include <bearssl.h>

// Our class when the processor has the SHA instructions, br_sha256_vtable otherwise. Its
// contexts are br_sha256_context.
const br_hash_class *brs_sha256_impl();

// The PRF that goes with brs_sha256_impl() (br_tls12_sha256_prf when that is BearSSL's class).
br_tls_prf_impl brs_tls12_sha256_prf_impl();
