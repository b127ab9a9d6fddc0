// The curve implementation our TLS engines use: 64-bit code of our own for P-256 (key exchange,
// signatures and their checks) and Curve25519, BearSSL's 32-bit code for P-384 and P-521. Installed into
// every server and client context; keys, encodings and results are those of BearSSL's own code.
#pragma once

#include <bearssl.h>

extern const br_ec_impl brs_ec_m64;

// ECDSA signatures in the ASN.1 format, as the server signs its key exchange: ours for P-256 keys
// (byte for byte BearSSL's), BearSSL's with impl for the others.
size_t brs_ecdsa_sign_asn1(const br_ec_impl *impl, const br_hash_class *hf, const void *hash_value,
                           const br_ec_private_key *sk, void *sig);
