// PKCS#10 certificate signing requests (RFC 2986) for elliptic-curve keys, signed with ECDSA by
// BearSSL, as DER bytes or PEM text. Each call builds its tree in its own arena (destroyed before
// returning), so calls may run on several threads at once.
#pragma once

#include <bearssl.h>

#include <cstddef>

#include "bre_asn1.h"

struct bre_pkcs10_spec {
  const char *cn;        // subject common name; left out when null or longer than 64 bytes
  const char *email;     // subject e-mail address, or null
  const char *dns_name;  // one subjectAltName dNSName, or null
  br_ec_private_key private_key;  // P-256, P-384 or P-521; the scalar stays with the caller
  const br_hash_class *hash;      // SHA-224, SHA-256, SHA-384 or SHA-512
};

// The DER request in one block from alloc_fn (release it with free_fn); *out_length its size.
// Null on failure, with *out_error a static text ("Unsupported EC Public key", "Failed to
// generate EC signature", "Unsupported ECDSA hash function", or the DER writer's texts), or a
// null *out_error when the arena cannot be made or the public key cannot be derived.
void *bre_pkcs10_create(bre_alloc_fn alloc_fn, bre_free_fn free_fn, const bre_pkcs10_spec *spec, size_t *out_length,
                        const char **out_error);

// The same as NUL-terminated PEM ("CERTIFICATE REQUEST" armour, 76-character lines); *out_length
// excludes the NUL.
char *bre_pkcs10_create_pem(bre_alloc_fn alloc_fn, bre_free_fn free_fn, const bre_pkcs10_spec *spec,
                            size_t *out_length, const char **out_error);

// Hashes and signs the serialised CertificationRequestInfo and appends signatureAlgorithm and
// signature to request. Returns request, or null with the context's error set.
bre_asn1_node *bre_pkcs10_sign(const void *info, size_t info_len, const bre_pkcs10_spec *spec,
                               bre_asn1_node *request);
