// Tables of BearSSL names (hashes, curves, suites, versions, implementations) and the small
// parsers and helpers that go with them. Messages go to stderr, one line each.
#include "brs_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brs.h"

namespace {

// Each flag is its own bit, so a suite row can OR together one key exchange, one cipher mode and
// one hash, plus REQ_TLS12 where the suite needs that version. For 0xC02F this is 0x0002 | 0x0020
// | 0x0800 | 0x0001 = 0x0823. The SHA-1 rows carry no REQ_TLS12, and CCM and CCM_8 share one flag.
enum : unsigned {
  REQ_TLS12 = 0x0001,
  REQ_ECDHE_RSA = 0x0002,
  REQ_ECDHE_ECDSA = 0x0004,
  REQ_ECDH = 0x0008,
  REQ_RSAKEYX = 0x0010,
  REQ_AESGCM = 0x0020,
  REQ_AESCBC = 0x0040,
  REQ_AESCCM = 0x0080,
  REQ_CHAPOL = 0x0100,
  REQ_3DESCBC = 0x0200,
  REQ_SHA1 = 0x0400,
  REQ_SHA256 = 0x0800,
  REQ_SHA384 = 0x1000,
};

// Lookups scan this table from the top and brs_list_names prints it in this order.
// brs_suite_uses_ecdhe does not read the flags but keeps its own list of ids, so an ECDHE row
// added here must be added there too.
const brs_suite SUITES[] = {
    {"ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, REQ_ECDHE_ECDSA | REQ_CHAPOL | REQ_SHA256 | REQ_TLS12,
     "ECDHE with ECDSA, ChaCha20+Poly1305 encryption (TLS 1.2+)"},
    {"ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, REQ_ECDHE_RSA | REQ_CHAPOL | REQ_SHA256 | REQ_TLS12,
     "ECDHE with RSA, ChaCha20+Poly1305 encryption (TLS 1.2+)"},
    {"ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, REQ_ECDHE_ECDSA | REQ_AESGCM | REQ_SHA256 | REQ_TLS12,
     "ECDHE with ECDSA, AES-128/GCM encryption (TLS 1.2+)"},
    {"ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, REQ_ECDHE_RSA | REQ_AESGCM | REQ_SHA256 | REQ_TLS12,
     "ECDHE with RSA, AES-128/GCM encryption (TLS 1.2+)"},
    {"ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, REQ_ECDHE_ECDSA | REQ_AESGCM | REQ_SHA384 | REQ_TLS12,
     "ECDHE with ECDSA, AES-256/GCM encryption (TLS 1.2+)"},
    {"ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, REQ_ECDHE_RSA | REQ_AESGCM | REQ_SHA384 | REQ_TLS12,
     "ECDHE with RSA, AES-256/GCM encryption (TLS 1.2+)"},
    {"ECDHE_ECDSA_WITH_AES_128_CCM", 0xC0AC, REQ_ECDHE_ECDSA | REQ_AESCCM | REQ_SHA256 | REQ_TLS12,
     "ECDHE with ECDSA, AES-128/CCM encryption (TLS 1.2+)"},
    {"ECDHE_ECDSA_WITH_AES_256_CCM", 0xC0AD, REQ_ECDHE_ECDSA | REQ_AESCCM | REQ_SHA256 | REQ_TLS12,
     "ECDHE with ECDSA, AES-256/CCM encryption (TLS 1.2+)"},
    {"ECDHE_ECDSA_WITH_AES_128_CCM_8", 0xC0AE, REQ_ECDHE_ECDSA | REQ_AESCCM | REQ_SHA256 | REQ_TLS12,
     "ECDHE with ECDSA, AES-128/CCM_8 encryption (TLS 1.2+)"},
    {"ECDHE_ECDSA_WITH_AES_256_CCM_8", 0xC0AF, REQ_ECDHE_ECDSA | REQ_AESCCM | REQ_SHA256 | REQ_TLS12,
     "ECDHE with ECDSA, AES-256/CCM_8 encryption (TLS 1.2+)"},
    {"ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, REQ_ECDHE_ECDSA | REQ_AESCBC | REQ_SHA256 | REQ_TLS12,
     "ECDHE with ECDSA, AES-128/CBC + SHA-256 (TLS 1.2+)"},
    {"ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, REQ_ECDHE_RSA | REQ_AESCBC | REQ_SHA256 | REQ_TLS12,
     "ECDHE with RSA, AES-128/CBC + SHA-256 (TLS 1.2+)"},
    {"ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", 0xC024, REQ_ECDHE_ECDSA | REQ_AESCBC | REQ_SHA384 | REQ_TLS12,
     "ECDHE with ECDSA, AES-256/CBC + SHA-384 (TLS 1.2+)"},
    {"ECDHE_RSA_WITH_AES_256_CBC_SHA384", 0xC028, REQ_ECDHE_RSA | REQ_AESCBC | REQ_SHA384 | REQ_TLS12,
     "ECDHE with RSA, AES-256/CBC + SHA-384 (TLS 1.2+)"},
    {"ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, REQ_ECDHE_ECDSA | REQ_AESCBC | REQ_SHA1,
     "ECDHE with ECDSA, AES-128/CBC + SHA-1"},
    {"ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, REQ_ECDHE_RSA | REQ_AESCBC | REQ_SHA1, "ECDHE with RSA, AES-128/CBC + SHA-1"},
    {"ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, REQ_ECDHE_ECDSA | REQ_AESCBC | REQ_SHA1,
     "ECDHE with ECDSA, AES-256/CBC + SHA-1"},
    {"ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, REQ_ECDHE_RSA | REQ_AESCBC | REQ_SHA1, "ECDHE with RSA, AES-256/CBC + SHA-1"},
    {"ECDH_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02D, REQ_ECDH | REQ_AESGCM | REQ_SHA256 | REQ_TLS12,
     "ECDH key exchange (EC cert), AES-128/GCM (TLS 1.2+)"},
    {"ECDH_RSA_WITH_AES_128_GCM_SHA256", 0xC031, REQ_ECDH | REQ_AESGCM | REQ_SHA256 | REQ_TLS12,
     "ECDH key exchange (RSA cert), AES-128/GCM (TLS 1.2+)"},
    {"ECDH_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02E, REQ_ECDH | REQ_AESGCM | REQ_SHA384 | REQ_TLS12,
     "ECDH key exchange (EC cert), AES-256/GCM (TLS 1.2+)"},
    {"ECDH_RSA_WITH_AES_256_GCM_SHA384", 0xC032, REQ_ECDH | REQ_AESGCM | REQ_SHA384 | REQ_TLS12,
     "ECDH key exchange (RSA cert), AES-256/GCM (TLS 1.2+)"},
    {"ECDH_ECDSA_WITH_AES_128_CBC_SHA256", 0xC025, REQ_ECDH | REQ_AESCBC | REQ_SHA256 | REQ_TLS12,
     "ECDH key exchange (EC cert), AES-128/CBC + SHA-256 (TLS 1.2+)"},
    {"ECDH_RSA_WITH_AES_128_CBC_SHA256", 0xC029, REQ_ECDH | REQ_AESCBC | REQ_SHA256 | REQ_TLS12,
     "ECDH key exchange (RSA cert), AES-128/CBC + SHA-256 (TLS 1.2+)"},
    {"ECDH_ECDSA_WITH_AES_256_CBC_SHA384", 0xC026, REQ_ECDH | REQ_AESCBC | REQ_SHA384 | REQ_TLS12,
     "ECDH key exchange (EC cert), AES-256/CBC + SHA-384 (TLS 1.2+)"},
    {"ECDH_RSA_WITH_AES_256_CBC_SHA384", 0xC02A, REQ_ECDH | REQ_AESCBC | REQ_SHA384 | REQ_TLS12,
     "ECDH key exchange (RSA cert), AES-256/CBC + SHA-384 (TLS 1.2+)"},
    {"ECDH_ECDSA_WITH_AES_128_CBC_SHA", 0xC004, REQ_ECDH | REQ_AESCBC | REQ_SHA1,
     "ECDH key exchange (EC cert), AES-128/CBC + SHA-1"},
    {"ECDH_RSA_WITH_AES_128_CBC_SHA", 0xC00E, REQ_ECDH | REQ_AESCBC | REQ_SHA1,
     "ECDH key exchange (RSA cert), AES-128/CBC + SHA-1"},
    {"ECDH_ECDSA_WITH_AES_256_CBC_SHA", 0xC005, REQ_ECDH | REQ_AESCBC | REQ_SHA1,
     "ECDH key exchange (EC cert), AES-256/CBC + SHA-1"},
    {"ECDH_RSA_WITH_AES_256_CBC_SHA", 0xC00F, REQ_ECDH | REQ_AESCBC | REQ_SHA1,
     "ECDH key exchange (RSA cert), AES-256/CBC + SHA-1"},
    {"RSA_WITH_AES_128_GCM_SHA256", 0x009C, REQ_RSAKEYX | REQ_AESGCM | REQ_SHA256 | REQ_TLS12,
     "RSA key exchange, AES-128/GCM encryption (TLS 1.2+)"},
    {"RSA_WITH_AES_256_GCM_SHA384", 0x009D, REQ_RSAKEYX | REQ_AESGCM | REQ_SHA384 | REQ_TLS12,
     "RSA key exchange, AES-256/GCM encryption (TLS 1.2+)"},
    {"RSA_WITH_AES_128_CCM", 0xC09C, REQ_RSAKEYX | REQ_AESCCM | REQ_SHA256 | REQ_TLS12,
     "RSA key exchange, AES-128/CCM encryption (TLS 1.2+)"},
    {"RSA_WITH_AES_256_CCM", 0xC09D, REQ_RSAKEYX | REQ_AESCCM | REQ_SHA256 | REQ_TLS12,
     "RSA key exchange, AES-256/CCM encryption (TLS 1.2+)"},
    {"RSA_WITH_AES_128_CCM_8", 0xC0A0, REQ_RSAKEYX | REQ_AESCCM | REQ_SHA256 | REQ_TLS12,
     "RSA key exchange, AES-128/CCM_8 encryption (TLS 1.2+)"},
    {"RSA_WITH_AES_256_CCM_8", 0xC0A1, REQ_RSAKEYX | REQ_AESCCM | REQ_SHA256 | REQ_TLS12,
     "RSA key exchange, AES-256/CCM_8 encryption (TLS 1.2+)"},
    {"RSA_WITH_AES_128_CBC_SHA256", 0x003C, REQ_RSAKEYX | REQ_AESCBC | REQ_SHA256 | REQ_TLS12,
     "RSA key exchange, AES-128/CBC + HMAC/SHA-256 (TLS 1.2+)"},
    {"RSA_WITH_AES_256_CBC_SHA256", 0x003D, REQ_RSAKEYX | REQ_AESCBC | REQ_SHA256 | REQ_TLS12,
     "RSA key exchange, AES-256/CBC + HMAC/SHA-256 (TLS 1.2+)"},
    {"RSA_WITH_AES_128_CBC_SHA", 0x002F, REQ_RSAKEYX | REQ_AESCBC | REQ_SHA1, "RSA key exchange, AES-128/CBC + HMAC/SHA-1"},
    {"RSA_WITH_AES_256_CBC_SHA", 0x0035, REQ_RSAKEYX | REQ_AESCBC | REQ_SHA1, "RSA key exchange, AES-256/CBC + HMAC/SHA-1"},
    {"ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA", 0xC008, REQ_ECDHE_ECDSA | REQ_3DESCBC | REQ_SHA1,
     "ECDHE with ECDSA, 3DES/CBC + SHA-1"},
    {"ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, REQ_ECDHE_RSA | REQ_3DESCBC | REQ_SHA1, "ECDHE with RSA, 3DES/CBC + SHA-1"},
    {"ECDH_ECDSA_WITH_3DES_EDE_CBC_SHA", 0xC003, REQ_ECDH | REQ_3DESCBC | REQ_SHA1,
     "ECDH key exchange (EC cert), 3DES/CBC + HMAC/SHA-1"},
    {"ECDH_RSA_WITH_3DES_EDE_CBC_SHA", 0xC00D, REQ_ECDH | REQ_3DESCBC | REQ_SHA1,
     "ECDH key exchange (RSA cert), 3DES/CBC + HMAC/SHA-1"},
    {"RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, REQ_RSAKEYX | REQ_3DESCBC | REQ_SHA1, "RSA key exchange, 3DES/CBC + HMAC/SHA-1"},
};

// names[0] is the main name and the aliases follow without gaps. Slots that a row leaves out are
// null by aggregate initialisation, and the loops over names rely on that.
struct curve_row {
  int id;
  const char *display;
  const char *names[4];
};

// Row order is part of the contract: id n must sit at index n - 1, because the name functions
// index the table directly instead of searching. Curve 23 is read from CURVES[22]. A removed or
// reordered row would shift the names of the curves after it.
const curve_row CURVES[] = {
    {1, "sect163k1", {"sect163k1", "K-163"}},
    {2, "sect163r1", {"sect163r1"}},
    {3, "sect163r2", {"sect163r2", "B-163"}},
    {4, "sect193r1", {"sect193r1"}},
    {5, "sect193r2", {"sect193r2"}},
    {6, "sect233k1", {"sect233k1", "K-233"}},
    {7, "sect233r1", {"sect233r1", "B-233"}},
    {8, "sect239k1", {"sect239k1"}},
    {9, "sect283k1", {"sect283k1", "K-283"}},
    {10, "sect283r1", {"sect283r1", "B-283"}},
    {11, "sect409k1", {"sect409k1", "K-409"}},
    {12, "sect409r1", {"sect409r1", "B-409"}},
    {13, "sect571k1", {"sect571k1", "K-571"}},
    {14, "sect571r1", {"sect571r1", "B-571"}},
    {15, "secp160k1", {"secp160k1"}},
    {16, "secp160r1", {"secp160r1"}},
    {17, "secp160r2", {"secp160r2"}},
    {18, "secp192k1", {"secp192k1"}},
    {19, "secp192r1 (P-192)", {"secp192r1", "P-192", "prime192v1"}},
    {20, "secp224k1", {"secp224k1"}},
    {21, "secp224r1 (P-224)", {"secp224r1", "P-224"}},
    {22, "secp256k1", {"secp256k1"}},
    {23, "secp256r1 (P-256)", {"secp256r1", "P-256", "prime256v1"}},
    {24, "secp384r1 (P-384)", {"secp384r1", "P-384"}},
    {25, "secp521r1 (P-521)", {"secp521r1", "P-521"}},
    {26, "brainpoolP256r1", {"brainpoolP256r1"}},
    {27, "brainpoolP384r1", {"brainpoolP384r1"}},
    {28, "brainpoolP512r1", {"brainpoolP512r1"}},
    {29, "Curve25519", {"curve25519", "c25519"}},
    {30, "Curve448", {"curve448", "c448"}},
};

const unsigned char OID_SHA1[] = {0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
const unsigned char OID_SHA224[] = {0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};
const unsigned char OID_SHA256[] = {0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const unsigned char OID_SHA384[] = {0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
const unsigned char OID_SHA512[] = {0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

// The parsers compare against name, while display is only printed. What value means depends on the
// table: a protocol version in VERSIONS, a hash id in HASHES, which brs_parse_hash_functions turns
// into a bit position.
struct name_row {
  const char *name;
  const char *display;
  unsigned value;
};

const name_row VERSIONS[] = {{"tls10", "TLS 1.0", BR_TLS10}, {"tls11", "TLS 1.1", BR_TLS11}, {"tls12", "TLS 1.2", BR_TLS12}};
const name_row HASHES[] = {{"md5", "MD5", br_md5_ID},          {"sha1", "SHA-1", br_sha1_ID},
                           {"sha224", "SHA-224", br_sha224_ID}, {"sha256", "SHA-256", br_sha256_ID},
                           {"sha384", "SHA-384", br_sha384_ID}, {"sha512", "SHA-512", br_sha512_ID}};

// Splits a comma-separated list, calling fn on each trimmed name; false stops.
template <class F>
bool each_name(const char *str, F fn) {
  // Works on a copy, so the caller's string is left alone; str must not be null.
  std::string s(str);
  size_t start = 0;
  // The test is <= so that an empty last piece still ends the loop normally: when no comma is
  // left, comma becomes s.size() and start moves to one past it. For "a, b" start goes 0, 2, 5 and
  // fn sees "a" and "b".
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string item = s.substr(start, comma - start);
    size_t a = item.find_first_not_of(" \t");
    size_t b = item.find_last_not_of(" \t");
    // Blank pieces are skipped, so "md5,,sha1" yields two names. An empty string yields none and
    // still returns true, which is why callers check for an empty result themselves.
    if (a != std::string::npos && !fn(item.substr(a, b - a + 1))) return false;
    start = comma + 1;
  }
  return true;
}

// Two sorts of BearSSL implementation addresses: fixed, and those known only at run time.
struct algo_row {
  // impl is compared only as an address and is never called or read through, so one table can hold
  // vtables, function pointers and whole implementation records.
  const void *impl;
  const char *long_name;
  const char *short_name;
};

// Takes the address of the symbol itself, which is known at link time, so the table needs no code
// to fill it. The cast erases the differing types of the symbols.
#define ALGO(sym, lname, sname) {(const void *)&(sym), lname, sname}
const algo_row ALGOS[] = {
    ALGO(br_aes_big_cbcenc_vtable, "aes_big_cbcenc", "big"),
    ALGO(br_aes_big_cbcdec_vtable, "aes_big_cbcdec", "big"),
    ALGO(br_aes_big_ctr_vtable, "aes_big_ctr", "big"),
    ALGO(br_aes_big_ctrcbc_vtable, "aes_big_ctrcbc", "big"),
    ALGO(br_aes_small_cbcenc_vtable, "aes_small_cbcenc", "small"),
    ALGO(br_aes_small_cbcdec_vtable, "aes_small_cbcdec", "small"),
    ALGO(br_aes_small_ctr_vtable, "aes_small_ctr", "small"),
    ALGO(br_aes_small_ctrcbc_vtable, "aes_small_ctrcbc", "small"),
    ALGO(br_aes_ct_cbcenc_vtable, "aes_ct_cbcenc", "ct"),
    ALGO(br_aes_ct_cbcdec_vtable, "aes_ct_cbcdec", "ct"),
    ALGO(br_aes_ct_ctr_vtable, "aes_ct_ctr", "ct"),
    ALGO(br_aes_ct_ctrcbc_vtable, "aes_ct_ctrcbc", "ct"),
    ALGO(br_aes_ct64_cbcenc_vtable, "aes_ct64_cbcenc", "ct64"),
    ALGO(br_aes_ct64_cbcdec_vtable, "aes_ct64_cbcdec", "ct64"),
    ALGO(br_aes_ct64_ctr_vtable, "aes_ct64_ctr", "ct64"),
    ALGO(br_aes_ct64_ctrcbc_vtable, "aes_ct64_ctrcbc", "ct64"),
    ALGO(br_des_tab_cbcenc_vtable, "des_tab_cbcenc", "tab"),
    ALGO(br_des_tab_cbcdec_vtable, "des_tab_cbcdec", "tab"),
    ALGO(br_des_ct_cbcenc_vtable, "des_ct_cbcenc", "ct"),
    ALGO(br_des_ct_cbcdec_vtable, "des_ct_cbcdec", "ct"),
    ALGO(br_chacha20_ct_run, "chacha20_ct", "ct"),
    ALGO(br_ghash_ctmul, "ghash_ctmul", "ctmul"),
    ALGO(br_ghash_ctmul32, "ghash_ctmul32", "ctmul32"),
    ALGO(br_ghash_ctmul64, "ghash_ctmul64", "ctmul64"),
    ALGO(br_poly1305_ctmul_run, "poly1305_ctmul", "ctmul"),
    ALGO(br_poly1305_ctmul32_run, "poly1305_ctmul32", "ctmul32"),
    ALGO(br_poly1305_i15_run, "poly1305_i15", "i15"),
    ALGO(br_ec_all_m15, "ec_all_m15", "all_m15"),
    ALGO(br_ec_all_m31, "ec_all_m31", "all_m31"),
    ALGO(br_ec_c25519_i15, "ec_c25519_i15", "c25519_i15"),
    ALGO(br_ec_c25519_i31, "ec_c25519_i31", "c25519_i31"),
    ALGO(br_ec_c25519_m15, "ec_c25519_m15", "c25519_m15"),
    ALGO(br_ec_c25519_m31, "ec_c25519_m31", "c25519_m31"),
    ALGO(br_ec_p256_m15, "ec_p256_m15", "p256_m15"),
    ALGO(br_ec_p256_m31, "ec_p256_m31", "p256_m31"),
    ALGO(br_ec_prime_i15, "ec_prime_i15", "prime_i15"),
    ALGO(br_ec_prime_i31, "ec_prime_i31", "prime_i31"),
    ALGO(br_ecdsa_i15_sign_asn1, "ecdsa_i15_sign_asn1", "i15"),
    ALGO(br_ecdsa_i15_sign_raw, "ecdsa_i15_sign_raw", "i15"),
    ALGO(br_ecdsa_i31_sign_asn1, "ecdsa_i31_sign_asn1", "i31"),
    ALGO(br_ecdsa_i31_sign_raw, "ecdsa_i31_sign_raw", "i31"),
    ALGO(br_ecdsa_i15_vrfy_asn1, "ecdsa_i15_vrfy_asn1", "i15"),
    ALGO(br_ecdsa_i15_vrfy_raw, "ecdsa_i15_vrfy_raw", "i15"),
    ALGO(br_ecdsa_i31_vrfy_asn1, "ecdsa_i31_vrfy_asn1", "i31"),
    ALGO(br_ecdsa_i31_vrfy_raw, "ecdsa_i31_vrfy_raw", "i31"),
    ALGO(br_rsa_i15_public, "rsa_i15_public", "i15"),
    ALGO(br_rsa_i15_private, "rsa_i15_private", "i15"),
    ALGO(br_rsa_i31_public, "rsa_i31_public", "i31"),
    ALGO(br_rsa_i31_private, "rsa_i31_private", "i31"),
    ALGO(br_rsa_i32_public, "rsa_i32_public", "i32"),
};
#undef ALGO

// These implementations depend on the processor or the build. BearSSL's getter returns null when
// one cannot be used, so the address has to be asked for at lookup time.
struct runtime_row {
  const void *(*get)();
  const char *long_name;
  const char *short_name;
};

// The getters have different return types, so each is wrapped in a lambda that returns const void
// *. The lambda captures nothing and therefore converts to the plain function pointer that
// runtime_row stores.
#define RT(fn, lname, sname) {[]() -> const void * { return (const void *)fn(); }, lname, sname}
const runtime_row RUNTIME_ALGOS[] = {
    RT(br_aes_x86ni_cbcenc_get_vtable, "aes_x86ni_cbcenc", "x86ni"),
    RT(br_aes_x86ni_cbcdec_get_vtable, "aes_x86ni_cbcdec", "x86ni"),
    RT(br_aes_x86ni_ctr_get_vtable, "aes_x86ni_ctr", "x86ni"),
    RT(br_aes_x86ni_ctrcbc_get_vtable, "aes_x86ni_ctrcbc", "x86ni"),
    RT(br_aes_pwr8_cbcenc_get_vtable, "aes_pwr8_cbcenc", "pwr8"),
    RT(br_aes_pwr8_cbcdec_get_vtable, "aes_pwr8_cbcdec", "pwr8"),
    RT(br_aes_pwr8_ctr_get_vtable, "aes_pwr8_ctr", "pwr8"),
    RT(br_aes_pwr8_ctrcbc_get_vtable, "aes_pwr8_ctrcbc", "pwr8"),
    RT(br_chacha20_sse2_get, "chacha20_sse2", "sse2"),
    RT(br_ghash_pclmul_get, "ghash_pclmul", "pclmul"),
    RT(br_ghash_pwr8_get, "ghash_pwr8", "pwr8"),
    RT(br_poly1305_ctmulq_get, "poly1305_ctmulq", "ctmulq"),
    RT(br_rsa_i62_public_get, "rsa_i62_public", "i62"),
    RT(br_rsa_i62_private_get, "rsa_i62_private", "i62"),
    RT(br_rsa_i62_pkcs1_sign_get, "rsa_i62_pkcs1_sign", "i62"),
    RT(br_rsa_i62_pkcs1_vrfy_get, "rsa_i62_pkcs1_vrfy", "i62"),
    RT(br_rsa_i62_oaep_encrypt_get, "rsa_i62_oaep_encrypt", "i62"),
    RT(br_rsa_i62_oaep_decrypt_get, "rsa_i62_oaep_decrypt", "i62"),
};
#undef RT

// BearSSL hands the callbacks the address of the context's vtable pointer. Casting that back to
// the whole context works only while vtable is the first field of brs_x509_noanchor_context.
const br_x509_class **noanchor_inner(const br_x509_class **ctx) {
  return ((brs_x509_noanchor_context *)(void *)ctx)->inner;
}
// The wrapped engine is called through its own vtable and gets its own context pointer, not ctx;
// passing ctx on would make it read this wrapper's memory as its own state. The other forwarding
// callbacks do the same.
void na_start_chain(const br_x509_class **ctx, const char *server_name) {
  (*noanchor_inner(ctx))->start_chain(noanchor_inner(ctx), server_name);
}
void na_start_cert(const br_x509_class **ctx, uint32_t length) {
  (*noanchor_inner(ctx))->start_cert(noanchor_inner(ctx), length);
}
void na_append(const br_x509_class **ctx, const unsigned char *buf, size_t len) {
  (*noanchor_inner(ctx))->append(noanchor_inner(ctx), buf, len);
}
void na_end_cert(const br_x509_class **ctx) {
  (*noanchor_inner(ctx))->end_cert(noanchor_inner(ctx));
}
// Only the "not trusted" result becomes 0, which means success to BearSSL. A chain that leads to
// no known anchor is therefore accepted, while other errors from the wrapped engine, such as a bad
// signature or an expired certificate, are returned unchanged and still end the handshake.
unsigned na_end_chain(const br_x509_class **ctx) {
  unsigned r = (*noanchor_inner(ctx))->end_chain(noanchor_inner(ctx));
  return r == BR_ERR_X509_NOT_TRUSTED ? 0 : r;
}
// Needs its own cast because this callback receives a const context, which noanchor_inner does not
// accept. The returned key belongs to the wrapped engine.
const br_x509_pkey *na_get_pkey(const br_x509_class *const *ctx, unsigned *usages) {
  const br_x509_class **inner = ((const brs_x509_noanchor_context *)(const void *)ctx)->inner;
  return (*inner)->get_pkey(inner, usages);
}

// Copies name into dst when it fits with its NUL; otherwise dst is left empty and -1 returned.
int copy_name(const char *name, char *dst, size_t len) {
  const size_t n = std::strlen(name);
  // A name as long as the buffer is refused too, since the NUL needs one more byte: "secp256r1
  // (P-256)" has 17 characters and needs len of at least 18.
  if (n >= len) {
    // With len 0 nothing is written at all, not even the terminator.
    if (len) dst[0] = 0;
    return -1;
  }
  std::memcpy(dst, name, n + 1);
  return 0;
}

}  // namespace

// BearSSL sees the wrapper as an ordinary X.509 engine through this table. The callbacks keep no
// state of their own; what happens between start_chain and end_chain lives in the wrapped engine.
const br_x509_class brs_x509_noanchor_vtable = {
    .context_size = sizeof(brs_x509_noanchor_context),
    .start_chain = na_start_chain,
    .start_cert = na_start_cert,
    .append = na_append,
    .end_cert = na_end_cert,
    .end_chain = na_end_chain,
    .get_pkey = na_get_pkey,
};

// Stores the pointer without taking ownership. The inner engine must be initialised by the caller
// and stay alive as long as this context is in use. Nothing is allocated, so there is no matching
// release call.
void brs_x509_noanchor_init(brs_x509_noanchor_context *xwc, const br_x509_class **inner) {
  xwc->vtable = &brs_x509_noanchor_vtable;
  xwc->inner = inner;
}

// Creates the file or empties an existing one before writing; len 0 leaves an empty file. The "e"
// in the mode is the glibc flag that closes the descriptor on exec. After a failure the file is
// not removed, so a partial one may remain.
int brs_write_file(const char *path, const void *data, size_t len) {
  FILE *f = fopen(path, "wbe");
  if (!f) {
    fprintf(stderr, "ERROR: could not open file '%s' for writing\n", path);
    return -1;
  }
  const unsigned char *buf = (const unsigned char *)data;
  // fwrite may take fewer bytes than asked, so the loop moves on by what was accepted. A count of
  // 0 while bytes remain means no progress is possible and ends the loop with an error.
  while (len > 0) {
    size_t n = fwrite(buf, 1, len, f);
    if (n == 0) {
      fprintf(stderr, "ERROR: could not write all bytes to '%s'\n", path);
      fclose(f);
      return -1;
    }
    buf += n;
    len -= n;
  }
  if (ferror(f)) {
    fprintf(stderr, "ERROR: write error on file '%s'\n", path);
    fclose(f);
    return -1;
  }
  fclose(f);
  return 0;
}

// Makes a deep copy: the record and its number or point buffers are separate heap blocks, so the
// copy outlives the certificate decoder or engine that pk points into. Release it with
// brs_pkey_free.
br_x509_pkey *brs_pkey_dup(const br_x509_pkey *pk) {
  auto *pk2 = (br_x509_pkey *)brs_mem_alloc(sizeof(br_x509_pkey));
  pk2->key_type = pk->key_type;
  switch (pk->key_type) {
    case BR_KEYTYPE_RSA:
      pk2->key.rsa.n = (unsigned char *)brs_mem_dup(pk->key.rsa.n, pk->key.rsa.nlen);
      pk2->key.rsa.nlen = pk->key.rsa.nlen;
      pk2->key.rsa.e = (unsigned char *)brs_mem_dup(pk->key.rsa.e, pk->key.rsa.elen);
      pk2->key.rsa.elen = pk->key.rsa.elen;
      return pk2;
    case BR_KEYTYPE_EC:
      pk2->key.ec.curve = pk->key.ec.curve;
      pk2->key.ec.q = (unsigned char *)brs_mem_dup(pk->key.ec.q, pk->key.ec.qlen);
      pk2->key.ec.qlen = pk->key.ec.qlen;
      return pk2;
    // key_type decides which union member is valid, so an unknown value leaves nothing that could
    // be copied. The process ends here, and callers never get null for this reason.
    default:
      fprintf(stderr, "Unknown public key type: %u\n", (unsigned)pk->key_type);
      exit(EXIT_FAILURE);
  }
}

// Meant for keys from brs_pkey_dup: it frees the component buffers as well as the record. A key
// that still points into a decoder's or engine's own storage must not be passed, because those
// buffers are not separate heap blocks. Null is ignored.
void brs_pkey_free(br_x509_pkey *pk) {
  if (!pk) return;
  switch (pk->key_type) {
    case BR_KEYTYPE_RSA:
      brs_mem_free(pk->key.rsa.n);
      brs_mem_free(pk->key.rsa.e);
      break;
    case BR_KEYTYPE_EC:
      brs_mem_free(pk->key.ec.q);
      break;
    default:
      fprintf(stderr, "Unknown public key type: %u\n", (unsigned)pk->key_type);
      exit(EXIT_FAILURE);
  }
  brs_mem_free(pk);
}

// The result points to a static array, so it must not be freed. MD5 and the MD5+SHA-1 pair (id 0)
// have no entry and give null, just like an unknown id.
const unsigned char *brs_hash_oid(int id) {
  switch (id) {
    case br_sha1_ID: return OID_SHA1;
    case br_sha224_ID: return OID_SHA224;
    case br_sha256_ID: return OID_SHA256;
    case br_sha384_ID: return OID_SHA384;
    case br_sha512_ID: return OID_SHA512;
    default: return nullptr;
  }
}

// Id 0 stands for the MD5 and SHA-1 pair that TLS 1.0 and 1.1 use in RSA signatures, and is
// answered before the scan because its class is not in the array. An id that no class carries
// gives null.
const br_hash_class *brs_hash_impl(int id) {
  static const br_hash_class *const classes[] = {&br_md5_vtable,    &br_sha1_vtable,   &br_sha224_vtable,
                                                 &br_sha256_vtable, &br_sha384_vtable, &br_sha512_vtable};
  if (id == 0) return &br_md5sha1_vtable;
  for (const br_hash_class *hc : classes) {
    // A BearSSL hash class packs its id with its sizes into one desc word, so the id is shifted
    // and masked out before comparing. This avoids relying on the array order.
    if ((int)((hc->desc >> BR_HASHDESC_ID_OFF) & BR_HASHDESC_ID_MASK) == id) return hc;
  }
  return nullptr;
}

// Unlike brs_hash_impl this never returns null, so the result can go straight into a printf.
const char *brs_hash_function_name(int id) {
  switch (id) {
    case 0: return "MD5+SHA-1";
    case br_md5_ID: return "MD5";
    case br_sha1_ID: return "SHA-1";
    case br_sha224_ID: return "SHA-224";
    case br_sha256_ID: return "SHA-256";
    case br_sha384_ID: return "SHA-384";
    case br_sha512_ID: return "SHA-512";
    default: return "unknown";
  }
}

// Stops at 28, so Curve25519 (29) and Curve448 (30) give "unknown" here although the table has
// them. It returns the bare name: 23 gives "secp256r1", where brs_curve_name gives "secp256r1
// (P-256)".
const char *brs_ec_curve_name(int curve) {
  if (curve < 1 || curve > 28) return "unknown";
  return CURVES[curve - 1].names[0];
}

// Covers the whole table and signals an id outside it with null rather than a text;
// brs_curve_name_ext depends on that to build its own wording.
const char *brs_curve_name(int curve) {
  if (curve < 1 || curve > 30) return nullptr;
  return CURVES[curve - 1].display;
}

int brs_curve_name_ext(int curve, char *dst, size_t len) {
  const char *name = brs_curve_name(curve);
  // Declared outside the if because name may point into it until copy_name has run. The longest
  // text, "unknown (-2147483648)", takes 21 characters and fits. An unknown curve is not an error:
  // -1 is returned only when dst is too small.
  char tmp[32];
  if (!name) {
    snprintf(tmp, sizeof(tmp), "unknown (%d)", curve);
    name = tmp;
  }
  return copy_name(name, dst, len);
}

// Tries the main name and the aliases, but not display. Since brs_name_eq ignores case and
// punctuation, "p256" finds "P-256" and returns 23. No match gives -1.
int brs_curve_by_name(const char *str) {
  for (const curve_row &c : CURVES) {
    for (const char *n : c.names) {
      // The null test skips unused alias slots, which brs_name_eq must not be given.
      if (n && brs_name_eq(n, str)) return c.id;
    }
  }
  return -1;
}

void brs_list_curves() {
  for (const curve_row &c : CURVES) {
    printf("   %s", c.names[0]);
    if (c.names[1]) {
      printf(" (");
      // The bound is tested before the slot is read, so a row with four names would not run past
      // the array. Curve 23 prints as "secp256r1 (P-256, prime256v1)".
      for (int i = 1; i < 4 && c.names[i]; ++i) printf("%s%s", i > 1 ? ", " : "", c.names[i]);
      printf(")");
    }
    printf("\n");
  }
}

// Returns the static name from the table, or null for an id it does not hold; brs_suite_name_ext
// turns that null into a readable text.
const char *brs_suite_name(unsigned suite) {
  for (const brs_suite &s : SUITES) {
    if (s.suite == suite) return s.name;
  }
  return nullptr;
}

int brs_suite_name_ext(unsigned suite, char *dst, size_t len) {
  const char *name = brs_suite_name(suite);
  char tmp[32];
  if (!name) {
    // Even an eight-digit value fits in tmp. 0x1301, which the table lacks, becomes "unknown
    // (0x1301)", 16 characters, so dst needs 17 bytes.
    snprintf(tmp, sizeof(tmp), "unknown (0x%04X)", suite);
    name = tmp;
  }
  return copy_name(name, dst, len);
}

// The ids match the rows flagged REQ_ECDHE_RSA or REQ_ECDHE_ECDSA. The gaps matter: 0xC00D to
// 0xC00F and 0xC025 are static ECDH and must give 0. An id that is not listed also gives 0.
int brs_suite_uses_ecdhe(unsigned suite) {
  return (suite >= 0xC008 && suite <= 0xC00A) || (suite >= 0xC012 && suite <= 0xC014) || suite == 0xC023 ||
         suite == 0xC024 || suite == 0xC027 || suite == 0xC028 || suite == 0xC02B || suite == 0xC02C ||
         suite == 0xC02F || suite == 0xC030 || (suite >= 0xC0AC && suite <= 0xC0AF) || suite == 0xCCA8 ||
         suite == 0xCCA9;
}

brs_suite *brs_parse_suites(const char *str, size_t *num) {
  *num = 0;
  // The array grows on the heap and passes to the caller, who releases it with brs_mem_free. Rows
  // keep the order of the list, and a name given twice appears twice.
  brs_suite *out = nullptr;
  size_t count = 0, cap = 0;
  bool ok = each_name(str, [&](const std::string &name) {
    for (const brs_suite &s : SUITES) {
      if (brs_name_eq(s.name, name.c_str())) {
        // The reserve may move the block, so its result must replace out before the new row is
        // stored. It only makes room; count is advanced on the next line.
        out = (brs_suite *)brs_vec_reserve(out, sizeof(brs_suite), &count, &cap, 1);
        out[count++] = s;
        return true;
      }
    }
    fprintf(stderr, "ERROR: unrecognised cipher suite '%s'\n", name.c_str());
    return false;
  });
  // An unknown name has already printed its message and stopped the scan, so only the empty list
  // is reported here. Rows gathered before a bad name are dropped: the result is the complete list
  // or null, with *num left at 0.
  if (!ok || !count) {
    if (ok) fprintf(stderr, "ERROR: no cipher suite provided\n");
    brs_mem_free(out);
    return nullptr;
  }
  *num = count;
  return out;
}

// Prints to standard output, unlike the error messages. The left-hand names are the ones the
// parsers match against, so a new table row shows up here without further changes.
void brs_list_names() {
  printf("Protocol versions:\n");
  for (const name_row &v : VERSIONS) printf("   %-8s %s\n", v.name, v.display);
  printf("Hash functions:\n");
  for (const name_row &h : HASHES) printf("   %-8s %s\n", h.name, h.display);
  printf("Cipher suites:\n");
  for (const brs_suite &s : SUITES) printf("   %s\n        %s\n", s.name, s.descr);
}

unsigned brs_parse_version(const char *name, size_t len) {
  // The length bounds the name, so it may be a slice of a longer string without a NUL. Matching is
  // loose: "TLS-1.2" equals "tls12" and gives BR_TLS12. Version values are not 0, which leaves 0
  // free to mean failure.
  std::string n(name, len);
  for (const name_row &v : VERSIONS) {
    if (brs_name_eq(v.name, n.c_str())) return v.value;
  }
  fprintf(stderr, "ERROR: unrecognised protocol version name: '%s'\n", n.c_str());
  return 0;
}

unsigned brs_parse_hash_functions(const char *arg) {
  unsigned r = 0;
  bool ok = each_name(arg, [&](const std::string &name) {
    for (const name_row &h : HASHES) {
      if (brs_name_eq(h.name, name.c_str())) {
        // Each hash sets the bit of its BearSSL id: "sha256,sha384" gives 1 << 4 | 1 << 5 = 0x30.
        // Repeating a name changes nothing.
        r |= 1u << h.value;
        return true;
      }
    }
    fprintf(stderr, "ERROR: unrecognised hash function name: '%s'\n", name.c_str());
    return false;
  });
  // One unknown name discards the hashes already collected. Past this point r is 0 only when the
  // list held no names, since a match sets a bit.
  if (!ok) return 0;
  if (!r) fprintf(stderr, "ERROR: no hash function name provided\n");
  return r;
}

// Accepts plain digits or a 0x prefix, with no sign, blanks or unit suffix. A leading zero alone
// does not mean octal: "010" is 10. An empty string gives 0. Valid results are never negative, so
// -1 is a clear error value.
int64_t brs_parse_size(const char *s) {
  const char *p = s;
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  uint64_t v = 0;
  for (; *p; ++p) {
    // The cast keeps bytes above 127 from becoming negative before the range tests.
    int c = (unsigned char)*p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else {
      fprintf(stderr, "ERROR: not a valid digit: '%c'\n", c);
      return -1;
    }
    // Checks before multiplying, so v * base + d cannot pass INT64_MAX. In decimal with v =
    // 922337203685477580, a digit 7 gives exactly INT64_MAX and is accepted; with 8 the limit
    // drops to 922337203685477579 and the value is refused.
    if (v > ((uint64_t)INT64_MAX - (uint64_t)d) / base) {
      fprintf(stderr, "ERROR: value too large: %s\n", s);
      return -1;
    }
    v = v * base + (uint64_t)d;
  }
  return (int64_t)v;
}

// Finds the name by address, first among the fixed symbols and then by asking the run-time
// getters. Short names are not unique, since AES, DES and ChaCha20 rows all use "ct", so the long
// form is needed to tell algorithms apart. The result is a static string and never null.
const char *brs_algo_name(const void *impl, int long_name) {
  for (const algo_row &a : ALGOS) {
    if (a.impl == impl) return long_name ? a.long_name : a.short_name;
  }
  for (const runtime_row &r : RUNTIME_ALGOS) {
    const void *p = r.get();
    // A getter gives null for an implementation this machine cannot use. Without the test on p, a
    // null impl would match the first such row instead of giving "UNKNOWN".
    if (p && p == impl) return long_name ? r.long_name : r.short_name;
  }
  return "UNKNOWN";
}
