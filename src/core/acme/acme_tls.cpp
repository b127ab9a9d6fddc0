// Key and certificate helpers of the ACME client: P-256 key generation as PEM, the temporary
// self-signed certificate the HTTPS port serves until the first chain arrives, certificate
// dates, the renewal rule and the port-80 redirect target. Stateless; any thread.
//
// The self-signed certificate (DER, X.509 v3):
//   SEQUENCE { tbs SEQUENCE { [0] { INTEGER 2 }, INTEGER serial, SEQUENCE { ecdsa-with-SHA256 },
//     issuer Name, SEQUENCE { UTCTime, UTCTime }, subject Name (= issuer), SubjectPublicKeyInfo,
//     [3] { SEQUENCE { subjectAltName dNSName } } }, SEQUENCE { ecdsa-with-SHA256 }, BIT STRING }
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "bre_asn1.h"
#include "bre_pkcs10.h"
#include "brs.h"
#include "core/acme/acme.h"
#include "core/pd_env.h"
#include "utils/network.h"

namespace {

// Seconds between 0000-01-01 (day 0 of the X.509 decoder) and the epoch.
const int64_t k_epoch_offset = 62167219200;

// malloc and free behind the names bre_arena_create takes. The PEM text of the self-signed
// certificate is allocated through this one too, outside the arena, which is why it is released
// with free().
void *asn1_alloc(size_t n) { return malloc(n); }
void asn1_free(void *p) { free(p); }

bool add_name(bre_asn1_ctx *ctx, bre_asn1_node *parent, const char *cn) {
  bre_asn1_node *name = bre_asn1_add_container(ctx, 0x30, parent);
  if (!name) return false;
  // X.509 limits a commonName to 64 characters; the test counts bytes. A 64-byte name is written,
  // a 65-byte one leaves the SEQUENCE empty, and that still counts as success.
  if (strlen(cn) > 64) return true;  // an empty name; the dNSName carries the domain
  bre_asn1_node *set = bre_asn1_add_container(ctx, 0x31, name);
  bre_asn1_node *seq = set ? bre_asn1_add_container(ctx, 0x30, set) : nullptr;
  return seq && bre_asn1_add_oid(ctx, "2.5.4.3", seq) && bre_asn1_add_bytes(ctx, 0x0C, cn, (uint32_t)strlen(cn), 0, seq);
}

// UTCTime "YYMMDDHHMMSSZ" (years 1950..2049); the writer has no UTCTime creator, so the node is
// made as an IA5String and retagged (both are primitive byte strings).
bool add_time(bre_asn1_ctx *ctx, bre_asn1_node *parent, time_t t) {
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return false;
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so March 2025 (125, 2) is printed as "2503".
  snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  // The 13 bytes are six two-digit groups and the "Z", without the NUL. The copy is needed because
  // buf ends with this function, while the tree is encoded later.
  bre_asn1_node *n = bre_asn1_add_bytes(ctx, 0x16, buf, 13, BRE_ASN1_COPY, parent);
  if (!n) return false;
  n->tag = 0x17;
  return true;
}

}  // namespace

// Seeds an HMAC-DRBG from the system's random bytes, draws a P-256 key from it and encodes the key
// first as DER, then as PEM. *out is assigned only when every step has succeeded; the working
// buffers that held key material are wiped on the way out.
zvrc acme_key_generate_pem(std::string *out) {
  uint8_t seed[20];
  zvrc rc = net_random_bytes(seed, sizeof seed);
  if (rc) return rc;
  br_hmac_drbg_context rng;
  br_hmac_drbg_init(&rng, &br_sha256_vtable, seed, sizeof seed);
  explicit_bzero(seed, sizeof seed);
  const br_ec_impl *impl = br_ec_get_default();
  uint8_t kbuf[BR_EC_KBUF_PRIV_MAX_SIZE], pbuf[BR_EC_KBUF_PUB_MAX_SIZE];
  br_ec_private_key sk;
  br_ec_public_key pk;
  // Failure is assumed from here on: the error branches only log, and just the innermost success
  // sets rc to 0.
  rc = PD_ERROR_CRYPTO_API_FAIL;
  // Both calls return 0 on failure. sk and pk point into kbuf and pbuf, so these buffers must stay
  // untouched until the key has been encoded.
  if (br_ec_keygen(&rng.vtable, impl, &sk, kbuf, BR_EC_secp256r1) == 0 || br_ec_compute_pub(impl, &pk, pbuf, &sk) == 0) {
    ZVL_ERROR(rc, "ACME | Failed to generate EC key");
  } else {
    // With a null destination the encoder only reports the length. The second call has to produce
    // exactly that many bytes, otherwise the result is rejected.
    size_t dl = br_encode_ec_raw_der(nullptr, &sk, &pk);
    std::vector<uint8_t> der(dl);
    if (dl == 0 || br_encode_ec_raw_der(der.data(), &sk, &pk) != dl) {
      ZVL_ERROR(rc, "ACME | Failed to encode EC private key as DER");
    } else {
      // The returned length leaves out the terminating NUL that the encoder also writes, hence the
      // buffer of pl + 1.
      size_t pl = br_pem_encode(nullptr, der.data(), dl, BR_ENCODE_PEM_EC_RAW, 0);
      std::vector<char> pem(pl + 1);
      if (pl == 0 || br_pem_encode(pem.data(), der.data(), dl, BR_ENCODE_PEM_EC_RAW, 0) != pl) {
        ZVL_ERROR(rc, "ACME | Failed to encode EC private key as PEM");
      } else {
        out->assign(pem.data(), pl);
        rc = 0;
      }
      // The vector's destructor frees memory without clearing it, so the key text is wiped while
      // the buffer is still owned.
      explicit_bzero(pem.data(), pem.size());
    }
    explicit_bzero(der.data(), der.size());
  }
  explicit_bzero(kbuf, sizeof kbuf);
  explicit_bzero(&rng, sizeof rng);
  return rc;
}

// Builds the certificate as a node tree in an arena, encodes the tbs part alone, signs those bytes
// into cert and encodes the whole. The key must be EC on P-256 and cn non-null; *out changes only
// on success.
zvrc acme_self_signed_pem(const brs_private_key *key, const char *cn, int days, std::string *out) {
  zvrc rc = PD_ERROR_CRYPTO_API_FAIL;
  if (!key || key->key_type != BR_KEYTYPE_EC || !cn) {
    ZVL_ERROR(rc, "ACME | Self-signed certificate needs an EC key");
    return rc;
  }
  uint64_t serial = 0;
  if ((rc = net_random_bytes(&serial, sizeof serial))) return rc;
  // The shift clears the top bit, so the cast to int64_t below cannot turn negative, and the OR
  // rules out zero: a random 0 becomes 1.
  serial = (serial >> 1) | 1;  // positive and non-zero
  const br_ec_private_key *sk = &key->key.ec;
  uint8_t pbuf[BR_EC_KBUF_PUB_MAX_SIZE];
  br_ec_public_key pk;
  rc = PD_ERROR_CRYPTO_API_FAIL;
  // The algorithm and curve identifiers below are fixed to P-256, so a key on another curve would
  // contradict its own certificate.
  if (sk->curve != BR_EC_secp256r1 || br_ec_compute_pub(br_ec_get_default(), &pk, pbuf, sk) == 0) {
    ZVL_ERROR(rc, "ACME | Unsupported EC curve");
    return rc;
  }
  bre_asn1_ctx ctx{};
  ctx.arena = bre_arena_create(asn1_alloc, asn1_free, 0);
  if (!ctx.arena) {
    ZVL_ERROR(ZV_ERROR_ALLOC, "ACME | Failed to create a certificate");
    return ZV_ERROR_ALLOC;
  }
  time_t now = time(nullptr);
  uint8_t *tbs_der = nullptr, *der = nullptr;
  size_t tbs_len = 0, der_len = 0;
  bre_pkcs10_spec sign{};
  sign.private_key = *sk;
  sign.hash = &br_sha256_vtable;
  // Every node is made only if the one before it exists, so a failure anywhere falls through to
  // the single error branch and the shared clean-up. The order of the calls is the field order of
  // the certificate.
  bre_asn1_node *cert = bre_asn1_add_container(&ctx, 0x30, nullptr);
  bre_asn1_node *tbs = cert ? bre_asn1_add_container(&ctx, 0x30, cert) : nullptr;
  // 0xA0 is the explicit [0] tag; version value 2 means v3, which the extensions require.
  bre_asn1_node *ver = tbs ? bre_asn1_add_container(&ctx, 0xA0, tbs) : nullptr;
  bool ok = ver && bre_asn1_add_integer(&ctx, 2, ver) && bre_asn1_add_integer(&ctx, (int64_t)serial, tbs);
  bre_asn1_node *alg = ok ? bre_asn1_add_container(&ctx, 0x30, tbs) : nullptr;
  ok = alg && bre_asn1_add_oid(&ctx, "1.2.840.10045.4.3.2", alg) && add_name(&ctx, tbs, cn);
  bre_asn1_node *validity = ok ? bre_asn1_add_container(&ctx, 0x30, tbs) : nullptr;
  // The validity begins a day ago, so a client whose clock runs behind accepts the certificate.
  // The cast comes before the multiplication because 30000 days are 2592000000 seconds, too many
  // for a 32-bit int.
  ok = validity && add_time(&ctx, validity, now - 86400) && add_time(&ctx, validity, now + (time_t)days * 86400) &&
       add_name(&ctx, tbs, cn);
  bre_asn1_node *spki = ok ? bre_asn1_add_container(&ctx, 0x30, tbs) : nullptr;
  bre_asn1_node *kalg = spki ? bre_asn1_add_container(&ctx, 0x30, spki) : nullptr;
  // A BIT STRING is measured in bits: the 65-byte uncompressed P-256 point gives 520.
  ok = kalg && bre_asn1_add_oid(&ctx, "1.2.840.10045.2.1", kalg) && bre_asn1_add_oid(&ctx, "1.2.840.10045.3.1.7", kalg) &&
       bre_asn1_add_bytes(&ctx, 0x03, pk.q, (uint32_t)(pk.qlen * 8), BRE_ASN1_COPY, spki);
  bre_asn1_node *exts = ok ? bre_asn1_add_container(&ctx, 0xA3, tbs) : nullptr;
  bre_asn1_node *list = exts ? bre_asn1_add_container(&ctx, 0x30, exts) : nullptr;
  bre_asn1_node *san = list ? bre_asn1_add_container(&ctx, 0x30, list) : nullptr;
  // The OCTET STRING is added as a container, so the encoding of the nested SEQUENCE becomes its
  // content without a separate encoding pass.
  bre_asn1_node *wrap = san && bre_asn1_add_oid(&ctx, "2.5.29.17", san) ? bre_asn1_add_container(&ctx, 0x04, san) : nullptr;
  bre_asn1_node *names = wrap ? bre_asn1_add_container(&ctx, 0x30, wrap) : nullptr;
  // 0x82 is the context tag [2], dNSName. The name goes in at full length even where add_name left
  // the commonName out.
  ok = names && bre_asn1_add_bytes(&ctx, 0x82, cn, (uint32_t)strlen(cn), 0, names);
  // The signature covers these exact bytes, so tbs must be complete here and must not change
  // before cert is encoded.
  if (ok) ok = (tbs_der = bre_asn1_encode(&ctx, tbs, &tbs_len)) != nullptr;
  if (ok) ok = bre_pkcs10_sign(tbs_der, tbs_len, &sign, cert) != nullptr;
  if (ok) ok = (der = bre_asn1_encode(&ctx, cert, &der_len)) != nullptr;
  char *pem = ok ? bre_base64_pem_encode(asn1_alloc, der, der_len, nullptr, "-----BEGIN CERTIFICATE-----",
                                         "-----END CERTIFICATE-----", 64)
                 : nullptr;
  if (pem) {
    out->assign(pem);
    rc = 0;
  } else {
    ZVL_ERROR(rc, "ACME | Failed to create a self-signed certificate: %s", ctx.error ? ctx.error : "no memory");
  }
  // sign holds a copy of the key structure, whose pointer still leads to the caller's key bytes;
  // wiping it leaves the caller's key intact.
  explicit_bzero(&sign, sizeof sign);
  free(pem);
  free(der);
  free(tbs_der);
  bre_arena_destroy(ctx.arena);
  return rc;
}

// Gives the dates of the first certificate that decodes, as seconds since the epoch. False, with
// the outputs untouched, when none decodes or when that one has a date at or before 1970.
bool acme_certs_dates(const br_x509_certificate *certs, size_t count, int64_t *out_cts, int64_t *out_ets) {
  for (size_t i = 0; i < count; ++i) {
    br_x509_decoder_context dc;
    br_x509_decoder_init(&dc, nullptr, nullptr);
    br_x509_decoder_push(&dc, certs[i].data, certs[i].data_len);
    if (br_x509_decoder_last_error(&dc) != 0) continue;
    // Day 719528 is 1970-01-01, and 719528 * 86400 equals the offset, so it gives 0. The cast
    // keeps the product out of 32 bits.
    int64_t cts = (int64_t)dc.notbefore_days * 86400 + dc.notbefore_seconds - k_epoch_offset;
    int64_t ets = (int64_t)dc.notafter_days * 86400 + dc.notafter_seconds - k_epoch_offset;
    if (cts <= 0 || ets <= 0) return false;
    *out_cts = cts;
    *out_ets = ets;
    return true;
  }
  return false;
}

// The comparison is strict: for a 90-day certificate a margin of 89 days fits, one of 90 does not.
bool acme_margin_fits(int64_t cts, int64_t ets, int64_t margin) { return margin > 0 && ets > cts && margin < ets - cts; }

// Unknown or reversed dates are due at once. Otherwise a fitting margin decides, and without one
// the last third of the lifetime does.
bool acme_renew_due(int64_t cts, int64_t ets, int64_t now, int64_t margin) {
  if (ets <= 0) return true;
  if (ets < cts) return true;
  // A margin as long as the lifetime would order a new certificate at every check.
  if (acme_margin_fits(cts, ets, margin)) return now + margin >= ets;
  // A 90-day certificate is due from day 60, a 6-day one from day 4.
  return now >= ets - (ets - cts) / 3;
}

std::string acme_expiry_text(int64_t ets, int64_t now) {
  time_t t = (time_t)ets;
  struct tm tm;
  char date[40] = "?";
  if (gmtime_r(&t, &tm)) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tm);
  // The size is split from the sign so the divisions work on a non-negative number: -7500 reads
  // "expired 2 h 5 min ago".
  int64_t left = ets - now, span = left < 0 ? -left : left;
  char rest[64];
  if (span >= 86400)
    snprintf(rest, sizeof rest, "%lld days", (long long)(span / 86400));
  else if (span >= 3600)
    snprintf(rest, sizeof rest, "%lld h %lld min", (long long)(span / 3600), (long long)(span % 3600 / 60));
  else
    snprintf(rest, sizeof rest, "%lld min %lld s", (long long)(span / 60), (long long)(span % 60));
  return std::string(date) + (left < 0 ? ", expired " + std::string(rest) + " ago" : ", " + std::string(rest) + " left");
}

bool acme_redirect_location(const char *host, int32_t port, const char *target, size_t target_len,
                            std::string *out) {
  // Either character would end the header line the location is written into.
  if (memchr(target, '\r', target_len) || memchr(target, '\n', target_len)) return false;
  std::string h = host ? host : "";
  // A colon is taken as the mark of an IPv6 literal: "::1" becomes "[::1]", while a bracketed host
  // stays as it is. Host must therefore come without a port.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  std::string loc = "https://" + h;
  if (port != 443) loc += ":" + std::to_string(port);
  if (target_len && target[0] == '/')
    loc.append(target, target_len);
  else
    loc += "/";
  *out = std::move(loc);
  return true;
}
