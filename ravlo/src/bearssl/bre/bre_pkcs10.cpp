// Certificate requests: subject (CN, e-mail), EC public key, an attributes element (empty, or one
// extensionRequest with a subjectAltName dNSName), then the ECDSA signature over the DER of the
// CertificationRequestInfo. BearSSL derives the public point and signs (deterministic k).
#include "bre_pkcs10.h"

#include <cstring>

// Two levels are needed: the outer macro expands its argument first, so __LINE__ becomes the
// number and not the word itself.
#define BRE_STR2(x) #x
#define BRE_STR(x) BRE_STR2(x)
#define BRE_ERR(msg) (msg " ravlo/src/bearssl/bre/bre_pkcs10:" BRE_STR(__LINE__))

namespace {

// Upper bound of a common name (ub-common-name of X.520).
constexpr size_t k_cn_max = 64;
// Longest ASN.1 ECDSA signature (P-521): 2 * (66 + 1 + 2) + 3 bytes.
constexpr size_t k_sig_max = 160;

// Maps a BearSSL curve number to its dotted identifier; the null for every other curve becomes the
// caller's "Unsupported EC Public key".
const char *curve_oid(int curve) {
  switch (curve) {
    case BR_EC_secp256r1:
      return "1.2.840.10045.3.1.7";
    case BR_EC_secp384r1:
      return "1.3.132.0.34";
    case BR_EC_secp521r1:
      return "1.3.132.0.35";
    default:
      return nullptr;
  }
}

const char *sig_oid(int hash_id) {
  switch (hash_id) {
    case br_sha224_ID:
      return "1.2.840.10045.4.3.1";
    case br_sha256_ID:
      return "1.2.840.10045.4.3.2";
    case br_sha384_ID:
      return "1.2.840.10045.4.3.3";
    case br_sha512_ID:
      return "1.2.840.10045.4.3.4";
    default:
      return nullptr;
  }
}

// An RDN: SET { SEQUENCE { oid, value } }.
bool add_rdn(bre_asn1_ctx *ctx, bre_asn1_node *name, const char *oid, uint8_t tag, const char *value) {
  bre_asn1_node *set = bre_asn1_add_container(ctx, 0x31, name);
  bre_asn1_node *seq = set ? bre_asn1_add_container(ctx, 0x30, set) : nullptr;
  // The value is not copied (flags 0), so the text must stay unchanged until the request has been
  // serialised for the last time.
  return seq && bre_asn1_add_oid(ctx, oid, seq) &&
         bre_asn1_add_bytes(ctx, tag, value, (uint32_t)strlen(value), 0, seq);
}

// Adds the [0] element as the last child of info. Without a DNS name it stays empty and encodes as
// A0 00.
bool add_attributes(bre_asn1_ctx *ctx, bre_asn1_node *info, const char *dns_name) {
  // The attributes element is not optional in a request: empty when there is nothing to ask.
  bre_asn1_node *attrs = bre_asn1_add_container(ctx, 0xA0, info);
  if (!attrs) {
    return false;
  }
  if (!dns_name) {
    return true;
  }
  bre_asn1_node *attr = bre_asn1_add_container(ctx, 0x30, attrs);
  if (!attr || !bre_asn1_add_oid(ctx, "1.2.840.113549.1.9.14", attr)) {
    return false;
  }
  bre_asn1_node *set = bre_asn1_add_container(ctx, 0x31, attr);
  bre_asn1_node *exts = set ? bre_asn1_add_container(ctx, 0x30, set) : nullptr;
  bre_asn1_node *ext = exts ? bre_asn1_add_container(ctx, 0x30, exts) : nullptr;
  if (!ext || !bre_asn1_add_oid(ctx, "2.5.29.17", ext)) {
    return false;
  }
  // An extension's value is an OCTET STRING that holds DER. Making it a container lets the writer
  // work out the inner length. Tag 0x82 below is the dNSName choice, context tag 2.
  bre_asn1_node *wrap = bre_asn1_add_container(ctx, 0x04, ext);
  bre_asn1_node *names = wrap ? bre_asn1_add_container(ctx, 0x30, wrap) : nullptr;
  return names && bre_asn1_add_bytes(ctx, 0x82, dns_name, (uint32_t)strlen(dns_name), 0, names);
}

}  // namespace

// Expects request to hold the info node as its only child, because the algorithm and the signature
// are appended in that order. The bytes in info must equal what that node encodes to later, or the
// signature will not verify.
bre_asn1_node *bre_pkcs10_sign(const void *info, size_t info_len, const bre_pkcs10_spec *spec,
                               bre_asn1_node *request) {
  bre_asn1_ctx *ctx = request->owner;
  const br_hash_class *hc = spec->hash;
  uint8_t digest[64];
  br_hash_compat_context hctx;
  // The compat context has room for any of the supported hashes, and init stores the class pointer
  // that the later calls go through. The 64-byte digest fits the longest, SHA-512.
  hc->init(&hctx.vtable);
  hc->update(&hctx.vtable, info, info_len);
  hc->out(&hctx.vtable, digest);
  uint8_t sig[k_sig_max];
  size_t sig_len = br_ecdsa_sign_asn1_get_default()(br_ec_get_default(), hc, digest, &spec->private_key, sig);
  if (sig_len == 0) {
    ctx->error = BRE_ERR("Failed to generate EC signature");
    return nullptr;
  }
  // BearSSL packs the hash number into the class descriptor, so the identifier follows from the
  // same class that made the digest.
  int hash_id = (int)((hc->desc >> BR_HASHDESC_ID_OFF) & BR_HASHDESC_ID_MASK);
  const char *oid = sig_oid(hash_id);
  if (!oid) {
    ctx->error = "Unsupported ECDSA hash function";
    return nullptr;
  }
  bre_asn1_node *alg = bre_asn1_add_container(ctx, 0x30, request);
  // The signature lives on this stack frame, hence the copy. A BIT STRING is measured in bits: 71
  // signature bytes give 568.
  if (!alg || !bre_asn1_add_oid(ctx, oid, alg) ||
      !bre_asn1_add_bytes(ctx, 0x03, sig, (uint32_t)(sig_len * 8), BRE_ASN1_COPY, request)) {
    return nullptr;
  }
  return request;
}

// Builds the tree, encodes the info part alone to sign it, then encodes the whole request. Every
// failure after the arena exists leaves through out.
void *bre_pkcs10_create(bre_alloc_fn alloc_fn, bre_free_fn free_fn, const bre_pkcs10_spec *spec, size_t *out_length,
                        const char **out_error) {
  *out_length = 0;
  *out_error = nullptr;
  if (!spec || !spec->hash) {
    return nullptr;
  }
  bre_asn1_ctx ctx{};
  ctx.arena = bre_arena_create(alloc_fn, free_fn, 0);
  if (!ctx.arena) {
    return nullptr;
  }
  // These are set before the first goto, since C++ forbids a jump past an initialisation and the
  // cleanup reads them.
  uint8_t *info_der = nullptr;
  uint8_t *result = nullptr;
  size_t info_len = 0;
  uint8_t pub[BR_EC_KBUF_PUB_MAX_SIZE];
  br_ec_public_key pk;
  const char *calg;
  bre_asn1_node *req = bre_asn1_add_container(&ctx, 0x30, nullptr);
  bre_asn1_node *info = req ? bre_asn1_add_container(&ctx, 0x30, req) : nullptr;
  bre_asn1_node *name = nullptr, *spki = nullptr, *alg = nullptr;
  // Children are encoded in the order they are added: version 0, subject, public key, attributes.
  if (!info || !bre_asn1_add_integer(&ctx, 0, info) || !(name = bre_asn1_add_container(&ctx, 0x30, info))) {
    goto out;
  }
  // The limit counts bytes, not characters. With neither name nor e-mail the subject remains an
  // empty SEQUENCE.
  if (spec->cn && strlen(spec->cn) <= k_cn_max && !add_rdn(&ctx, name, "2.5.4.3", 0x0C, spec->cn)) {
    goto out;
  }
  if (spec->email && !add_rdn(&ctx, name, "1.2.840.113549.1.9.1", 0x16, spec->email)) {
    goto out;
  }
  // The public point is written into pub and pk.q points there, so pub must outlive every use of
  // pk.
  if (br_ec_compute_pub(br_ec_get_default(), &pk, pub, &spec->private_key) == 0) {
    goto out;
  }
  calg = curve_oid(spec->private_key.curve);
  if (!calg) {
    ctx.error = BRE_ERR("Unsupported EC Public key");
    goto out;
  }
  spki = bre_asn1_add_container(&ctx, 0x30, info);
  alg = spki ? bre_asn1_add_container(&ctx, 0x30, spki) : nullptr;
  // The algorithm names the key type first and the curve second. A P-256 point is 65 bytes, so its
  // BIT STRING has 520 bits.
  if (!alg || !bre_asn1_add_oid(&ctx, "1.2.840.10045.2.1", alg) || !bre_asn1_add_oid(&ctx, calg, alg) ||
      !bre_asn1_add_bytes(&ctx, 0x03, pk.q, (uint32_t)(pk.qlen * 8), BRE_ASN1_COPY, spki)) {
    goto out;
  }
  if (!add_attributes(&ctx, info, spec->dns_name)) {
    goto out;
  }
  // Nothing may be added to info after this: the second encoding has to repeat exactly these bytes
  // inside the request.
  info_der = bre_asn1_encode(&ctx, info, &info_len);
  if (!info_der || !bre_pkcs10_sign(info_der, info_len, spec, req)) {
    goto out;
  }
  free_fn(info_der);
  // Cleared so that the cleanup does not release the block a second time.
  info_der = nullptr;
  result = bre_asn1_encode(&ctx, req, out_length);
out:
  *out_error = ctx.error;
  if (info_der) {
    free_fn(info_der);
  }
  // The tree goes with the arena; the result is a separate block that now belongs to the caller.
  bre_arena_destroy(ctx.arena);
  return result;
}

char *bre_pkcs10_create_pem(bre_alloc_fn alloc_fn, bre_free_fn free_fn, const bre_pkcs10_spec *spec,
                            size_t *out_length, const char **out_error) {
  *out_length = 0;
  *out_error = nullptr;
  size_t der_len = 0;
  void *der = bre_pkcs10_create(alloc_fn, free_fn, spec, &der_len, out_error);
  if (!der) {
    return nullptr;
  }
  char *pem = bre_base64_pem_encode(alloc_fn, der, der_len, out_length, "-----BEGIN CERTIFICATE REQUEST-----",
                                    "-----END CERTIFICATE REQUEST-----", 0);
  // The DER is only an intermediate form and is released whether or not the PEM text could be
  // made.
  free_fn(der);
  if (!pem) {
    *out_length = 0;
    *out_error = BRE_ERR("Allocation failed");
    return nullptr;
  }
  return pem;
}
