// Certificate and key loading from PEM and DER, with certificates made by the openssl CLI.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brs.h"
#include "brs_names.h"
#include "rv_brssl.h"
#include "rv_test_certs.h"

namespace {

// Feeds PEM and DER data to the loaders and checks what they return, what they refuse and who owns
// the memory. The fixture makes one certificate directory for the whole suite, and its tests read
// or add files there; the name and parser tests need no files and use plain TEST. Objects returned
// by the loaders are released with the matching brs_ free function, so a test also shows how a
// caller should clean up.
class Brs : public ::testing::Test {
 protected:
  static rvtest::CertDir *certs;
  static void SetUpTestSuite() {
    certs = new rvtest::CertDir();
    ASSERT_TRUE(certs->make("ec", "ec"));
    ASSERT_TRUE(certs->make("rsa", "rsa"));
    // The DER copy serves the tests that pass a bare certificate without PEM armour.
    rvtest::run_cmd("openssl x509 -in '" + certs->path("ec.crt") + "' -outform DER -out '" + certs->path("ec.der") + "'");
    // A password-protected key, needed to show that the key loader refuses one.
    rvtest::run_cmd("openssl pkcs8 -topk8 -in '" + certs->path("ec.key") + "' -passout pass:secret -out '" +
                    certs->path("enc.key") + "' 2>/dev/null");
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
  static std::string text(const char *name) { return rvtest::read_text(certs->path(name)); }
};
rvtest::CertDir *Brs::certs = nullptr;

TEST_F(Brs, PemWithoutFinalNewlineLoads) {
  std::string pem = text("ec.crt");
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  size_t n = 0;
  br_x509_certificate *xcs = brs_certs_from_buffer(pem.data(), pem.size(), &n);
  ASSERT_NE(xcs, nullptr);
  EXPECT_EQ(n, 1u);
  // The array has one more entry than the count, with null data, so it can be walked without
  // knowing n.
  EXPECT_EQ(xcs[1].data, nullptr);
  EXPECT_EQ(brs_cert_signer_key_type(&xcs[0]), BR_KEYTYPE_EC);
  brs_certs_free(xcs, n);
}

TEST_F(Brs, KeyAndTwoCertificatesInOneBuffer) {
  // Three PEM objects but two certificates: the certificate loader has to skip the key, and the
  // key loader below has to find it among them.
  std::string pem = text("rsa.key") + text("ec.crt") + text("rsa.crt");
  size_t n = 0;
  br_x509_certificate *xcs = brs_certs_from_buffer(pem.data(), pem.size(), &n);
  ASSERT_NE(xcs, nullptr);
  EXPECT_EQ(n, 2u);
  brs_certs_free(xcs, n);
  brs_private_key *k = brs_private_key_from_buffer(pem.data(), pem.size());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->key_type, BR_KEYTYPE_RSA);
  EXPECT_GE(k->key.rsa.n_bitlen, 2047u);
  brs_private_key_free(k);
  k = brs_private_key_from_file(certs->path("ec.key").c_str());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->key_type, BR_KEYTYPE_EC);
  EXPECT_EQ(k->key.ec.curve, BR_EC_secp256r1);
  brs_private_key_free(k);
}

TEST_F(Brs, SingleDerCertificateIsCopied) {
  std::string der = text("ec.der");
  ASSERT_EQ(brs_is_single_der((const unsigned char *)der.data(), der.size()), 1);
  size_t n = 0;
  br_x509_certificate *xcs = brs_certs_from_buffer(der.data(), der.size(), &n);
  ASSERT_NE(xcs, nullptr);
  EXPECT_EQ(n, 1u);
  EXPECT_NE((const void *)xcs[0].data, (const void *)der.data());
  std::string copy = der;
  // Wiping the source shows that the certificate does not point into the caller's buffer. The
  // comparison then uses the copy saved beforehand.
  std::memset(der.data(), 0, der.size());
  EXPECT_EQ(std::memcmp(xcs[0].data, copy.data(), copy.size()), 0);
  brs_certs_free(xcs, n);
  // One byte after the object is enough to make the buffer neither a single DER object nor usable
  // PEM.
  std::string stray = copy + "x";
  EXPECT_EQ(brs_is_single_der((const unsigned char *)stray.data(), stray.size()), 0);
  EXPECT_EQ(brs_certs_from_buffer(stray.data(), stray.size(), &n), nullptr);
  EXPECT_EQ(n, 0u);
}

TEST_F(Brs, RefusedInputs) {
  // The counters in this test start at values other than zero, so that reading 0 afterwards proves
  // the function wrote it on failure.
  size_t n = 7;
  EXPECT_EQ(brs_certs_from_buffer(nullptr, 0, &n), nullptr);
  EXPECT_EQ(n, 0u);
  std::string enc = text("enc.key");
  // Makes sure the file really holds an encrypted key; otherwise an empty file would let the
  // refusals below pass for the wrong reason.
  ASSERT_NE(enc.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(brs_private_key_from_buffer(enc.data(), enc.size()), nullptr);
  EXPECT_EQ(brs_private_key_from_file(certs->path("enc.key").c_str()), nullptr);
  // Only the first key object is tried.
  std::string good = text("ec.key");
  std::string damaged = good;
  // Position 5 after the newline is the fifth base64 character, the start of a group of four.
  // Eight letters A therefore turn DER bytes 3 to 8 into zeros: the PEM still decodes, but the key
  // inside is broken.
  damaged.replace(damaged.find('\n') + 5, 8, "AAAAAAAA");
  std::string both = damaged + good;
  EXPECT_EQ(brs_private_key_from_buffer(both.data(), both.size()), nullptr);
  rvtest::write_text(certs->path("empty"), "");
  size_t len = 9;
  EXPECT_EQ(brs_read_file(certs->path("empty").c_str(), &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(brs_certs_from_file(certs->path("empty").c_str(), &n), nullptr);
  EXPECT_EQ(brs_certs_from_file(certs->path("missing").c_str(), &n), nullptr);
  // An object that begins but never ends is an error and gives null. Empty input, tested below, is
  // valid and gives a list with no objects.
  std::string open_only = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  EXPECT_EQ(brs_pem_decode(open_only.data(), open_only.size(), &n), nullptr);
  size_t count = 5;
  brs_pem_object *none = brs_pem_decode("", 0, &count);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(count, 0u);
  // Even an empty list is allocated and ends in an entry with a null name, so the caller must free
  // it.
  EXPECT_EQ(none[0].name, nullptr);
  brs_mem_free(none);
}

TEST(BrsNames, ComparisonAndErrorTable) {
  // Case, spaces, hyphens and underscores do not count in the comparison, which is why the empty
  // string equals one made of separators only.
  EXPECT_TRUE(brs_name_eq("X509CERTIFICATE", "X509 CERTIFICATE"));
  EXPECT_TRUE(brs_name_eq("x509-certificate", "X509 CERTIFICATE"));
  EXPECT_FALSE(brs_name_eq("ENCRYPTED PRIVATE KEY", "PRIVATE KEY"));
  EXPECT_TRUE(brs_name_eq("", "-_"));
  // These codes have no row in the table. A null description pointer is allowed when only the name
  // is wanted.
  for (int code : {11, 30, 32, 61, 0, 63}) EXPECT_EQ(brs_error_name(code, nullptr), nullptr) << code;
  const char *desc = nullptr;
  EXPECT_STREQ(brs_error_name(62, &desc), "BR_ERR_X509_NOT_TRUSTED");
  EXPECT_STREQ(desc, "Chain could not be linked to a trust anchor.");
  EXPECT_STREQ(brs_error_name(34, &desc), "BR_ERR_X509_TRUNCATED");
  EXPECT_STREQ(desc, "Truncated certificate or other ASN.1 object.");
  int rows = 0;
  for (int c = 0; c < 300; ++c) rows += brs_error_name(c, nullptr) != nullptr;
  // The scan counts the rows of the error table, so adding or removing one means changing this
  // number.
  EXPECT_EQ(rows, 58);
}

TEST(BrsNames, SingleDerTest) {
  const unsigned char short_form[] = {0x30, 0x02, 0x01, 0x00};
  // A length byte of 0x80 means indefinite length, which BER allows and DER does not.
  const unsigned char indefinite[] = {0x30, 0x80, 0x00, 0x00};
  // 0x81 says that one length byte follows, and that byte is 2, so the object is 3 + 2 = 5 bytes
  // long.
  const unsigned char long_form[] = {0x30, 0x81, 0x02, 0x05, 0x00};
  EXPECT_EQ(brs_is_single_der(short_form, 4), 1);
  EXPECT_EQ(brs_is_single_der(short_form, 3), 0);
  EXPECT_EQ(brs_is_single_der(indefinite, 4), 0);
  EXPECT_EQ(brs_is_single_der(long_form, 5), 1);
  EXPECT_EQ(brs_is_single_der(long_form, 4), 0);  // shorter than its length bytes allow
  // Only the tag is within the given length, so the length byte must not be read.
  EXPECT_EQ(brs_is_single_der(long_form, 1), 0);
}

// Reserving makes room but leaves count alone; the caller raises it after storing items. The first
// call gives 8 places, and one more than 8 doubles that to 16. With count still 8, asking for 100
// more needs 108, which is beyond another doubling, so the capacity becomes exactly 108.
TEST(BrsNames, VecReserveGrowth) {
  size_t count = 0, cap = 0;
  void *items = brs_vec_reserve(nullptr, 4, &count, &cap, 1);
  EXPECT_EQ(cap, 8u);
  count = 8;
  items = brs_vec_reserve(items, 4, &count, &cap, 1);
  EXPECT_EQ(cap, 16u);
  items = brs_vec_reserve(items, 4, &count, &cap, 100);
  EXPECT_EQ(cap, 108u);
  brs_mem_free(items);
}

TEST_F(Brs, TrustAnchorsFromCertificates) {
  brs_anchor_list list{};
  std::string pem = text("ec.crt") + text("rsa.crt");
  EXPECT_EQ(brs_trust_anchors_from_buffer(&list, pem.data(), pem.size()), 2u);
  // A file that cannot be read adds nothing and leaves the two anchors already in the list
  // untouched.
  EXPECT_EQ(brs_trust_anchors_from_file(&list, certs->path("missing").c_str()), 0u);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.items[0].pkey.key_type, BR_KEYTYPE_EC);
  EXPECT_EQ(list.items[1].pkey.key_type, BR_KEYTYPE_RSA);
  // The contents go first, because the anchors themselves live in the array that is freed
  // afterwards.
  for (size_t i = 0; i < list.count; ++i) brs_trust_anchor_free_contents(&list.items[i]);
  brs_mem_free(list.items);
}

TEST(BrsErrors, EveryTextEndsInItsName) {
// Expands to one check for each row of the error list. The # operator turns the constant's name
// into text, so a row whose message names another constant fails.
#define BRS_CHECK(code, name, text) EXPECT_NE(std::string(text).rfind("(" #name ")"), std::string::npos);
  BRS_ERROR_LIST(BRS_CHECK)
#undef BRS_CHECK
  EXPECT_NE(rv_brssl_ecodefn(nullptr, BRS_ERROR_INVALID_PRIVKEY_DATA), nullptr);
  EXPECT_EQ(rv_brssl_ecodefn(nullptr, 70000), nullptr);
}

TEST(BrsNames, ParsersTable) {
  EXPECT_EQ(brs_parse_version("tls12", 5), (unsigned)BR_TLS12);
  EXPECT_EQ(brs_parse_version("TLS-1.1", 7), (unsigned)BR_TLS11);
  EXPECT_EQ(brs_parse_version("tls12x", 5), (unsigned)BR_TLS12);  // only the given length counts
  EXPECT_EQ(brs_parse_version("ssl3", 4), 0u);
  EXPECT_EQ(brs_parse_hash_functions("sha256, sha1"), (1u << br_sha256_ID) | (1u << br_sha1_ID));
  // One unknown name makes the whole list fail with 0; the known names before it are not returned
  // as a partial mask.
  EXPECT_EQ(brs_parse_hash_functions("sha256,whirlpool"), 0u);
  EXPECT_EQ(brs_parse_hash_functions(""), 0u);
  EXPECT_EQ(brs_parse_size("123"), 123);
  EXPECT_EQ(brs_parse_size("0x1F"), 31);
  EXPECT_EQ(brs_parse_size("12a"), -1);
  // The value is larger than 2^64, so it must be reported as an error rather than wrapped round.
  EXPECT_EQ(brs_parse_size("99999999999999999999"), -1);
  size_t n = 0;
  brs_suite *s = brs_parse_suites("ECDHE_RSA_WITH_AES_128_GCM_SHA256, rsa-with-aes-128-cbc-sha", &n);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(s[0].suite, 0xC02F);
  EXPECT_EQ(s[1].suite, 0x002F);
  brs_mem_free(s);
  EXPECT_EQ(brs_parse_suites("bogus", &n), nullptr);
  // A list of separators only is refused like an unknown name, and the count is reset to 0.
  EXPECT_EQ(brs_parse_suites(" , ", &n), nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(BrsNames, SuitesCurvesHashesAlgorithms) {
  EXPECT_STREQ(brs_suite_name(0xCCA9), "ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(brs_suite_name(0x1234), nullptr);
  int known = 0;
  // Walks all 16-bit suite identifiers, so a new row in the table changes this total as well.
  for (unsigned id = 0; id < 0x10000; ++id) known += brs_suite_name(id) != nullptr;
  EXPECT_EQ(known, 45);
  char buf[64];
  EXPECT_EQ(brs_suite_name_ext(0x1234, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "unknown (0x1234)");
  // The name does not fit in 8 bytes. The result is -1 and an empty string, not a cut-off name
  // that could be taken for another suite.
  EXPECT_EQ(brs_suite_name_ext(0xCCA9, buf, 8), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(brs_suite_uses_ecdhe(0xC02F), 1);
  EXPECT_EQ(brs_suite_uses_ecdhe(0xC0AE), 1);
  EXPECT_EQ(brs_suite_uses_ecdhe(0x009C), 0);
  // 0xC02D is a static ECDH suite. Its key exchange is not ephemeral, so it must not count as
  // ECDHE.
  EXPECT_EQ(brs_suite_uses_ecdhe(0xC02D), 0);
  EXPECT_EQ(brs_curve_by_name("prime256v1"), BR_EC_secp256r1);
  EXPECT_EQ(brs_curve_by_name("p256"), BR_EC_secp256r1);
  // The display form returned by brs_curve_name is not accepted as an input name.
  EXPECT_EQ(brs_curve_by_name("secp256r1 (P-256)"), -1);
  EXPECT_EQ(brs_curve_by_name("c25519"), BR_EC_curve25519);
  EXPECT_STREQ(brs_curve_name(BR_EC_secp256r1), "secp256r1 (P-256)");
  EXPECT_EQ(brs_curve_name(31), nullptr);
  EXPECT_STREQ(brs_ec_curve_name(28), "brainpoolP512r1");
  EXPECT_STREQ(brs_ec_curve_name(29), "unknown");
  EXPECT_EQ(brs_curve_name_ext(99, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "unknown (99)");
  EXPECT_NE(brs_hash_oid(br_sha256_ID), nullptr);
  EXPECT_EQ(brs_hash_oid(br_md5_ID), nullptr);
  EXPECT_EQ(brs_hash_impl(br_sha256_ID), &br_sha256_vtable);
  // Identifier 0 stands for the joined MD5 and SHA-1 hash that TLS before 1.2 signs.
  EXPECT_EQ(brs_hash_impl(0), &br_md5sha1_vtable);
  EXPECT_EQ(brs_hash_impl(9), nullptr);
  EXPECT_STREQ(brs_hash_function_name(0), "MD5+SHA-1");
  EXPECT_STREQ(brs_hash_function_name(7), "unknown");
  EXPECT_STREQ(brs_algo_name(&br_aes_big_cbcenc_vtable, 1), "aes_big_cbcenc");
  EXPECT_STREQ(brs_algo_name(&br_aes_big_cbcenc_vtable, 0), "big");
  EXPECT_STREQ(brs_algo_name((const void *)&br_ec_prime_i31, 1), "ec_prime_i31");
  // Lookup goes by address, so a pointer to something that is not in the table gives the fallback
  // text.
  EXPECT_STREQ(brs_algo_name(buf, 1), "UNKNOWN");
  // The getter returns null on a processor without the AES instructions, and then there is nothing
  // to look up.
  if (const void *ni = br_aes_x86ni_cbcenc_get_vtable()) {
    EXPECT_STREQ(brs_algo_name(ni, 0), "x86ni");
  }
}

TEST_F(Brs, WriteFileKeyCopiesAndNoAnchorEngine) {
  const std::string path = certs->path("written.bin");
  ASSERT_EQ(brs_write_file(path.c_str(), "abc", 3), 0);
  EXPECT_EQ(rvtest::read_text(path), "abc");
  EXPECT_EQ(brs_write_file("/nonexistent-dir/x", "abc", 3), -1);
  std::string der = text("ec.der");
  // The certificate struct borrows the bytes of der, so der has to live until the last use of xc.
  br_x509_certificate xc{(unsigned char *)der.data(), der.size()};
  br_x509_trust_anchor *ta = brs_cert_to_trust_anchor(&xc);
  ASSERT_NE(ta, nullptr);
  br_x509_pkey *copy = brs_pkey_dup(&ta->pkey);
  EXPECT_EQ(copy->key.ec.qlen, ta->pkey.key.ec.qlen);
  EXPECT_EQ(std::memcmp(copy->key.ec.q, ta->pkey.key.ec.q, copy->key.ec.qlen), 0);
  // The copy is freed while ta is still in use and is itself freed later, so the two must not
  // share the key bytes.
  brs_pkey_free(copy);
  brs_pkey_free(nullptr);
  // A chain that links to no anchor passes the wrapped validator.
  br_x509_minimal_context xmin;
  // With no anchors given, the plain validator would end any chain as not trusted. The wrapper is
  // expected to turn just that outcome into success.
  br_x509_minimal_init_full(&xmin, nullptr, 0);
  const time_t now = time(nullptr);
  // BearSSL counts days from year 0, and 719528 is the day number of 1 January 1970. The second
  // argument is the number of seconds into the day.
  br_x509_minimal_set_time(&xmin, (uint32_t)(now / 86400 + 719528), (uint32_t)(now % 86400));
  brs_x509_noanchor_context na;
  brs_x509_noanchor_init(&na, &xmin.vtable);
  na.vtable->start_chain(&na.vtable, nullptr);
  // The length announced here has to match the bytes appended, and end_cert must come before
  // end_chain, because the key is read only after the chain has ended.
  na.vtable->start_cert(&na.vtable, (uint32_t)der.size());
  na.vtable->append(&na.vtable, (const unsigned char *)der.data(), der.size());
  na.vtable->end_cert(&na.vtable);
  EXPECT_EQ(na.vtable->end_chain(&na.vtable), 0u);
  EXPECT_NE(na.vtable->get_pkey(&na.vtable, nullptr), nullptr);
  brs_trust_anchor_free_contents(ta);
  brs_mem_free(ta);
}

}  // namespace
