// ACME helpers without an authority: the renewal rule, the expiry text, the port-80 redirect
// target, the key and the temporary self-signed certificate as BearSSL reads them back.
#include "core/acme/acme.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "brs.h"

namespace {

TEST(AcmeRenewDue, TwoThirdsRuleOrConfiguredMargin) {
  const int64_t day = 86400, cts = 1000 * day, ets = cts + 90 * day;
  struct Case {
    int64_t cts, ets, now, margin;
    bool due;
  } cases[] = {
      {0, 0, cts, 0, true},                    // no certificate yet
      {cts, ets, cts + 29 * day, 0, false},    // more than a third left
      {cts, ets, cts + 60 * day, 0, true},     // 60 days into 90
      {cts, ets, cts + 59 * day, 0, false},
      {cts, ets, ets + 1, 0, true},            // expired
      {cts, ets, cts + day, 89 * day, true},   // margin: due once now + margin reaches notAfter
      {cts, ets, cts + day, 88 * day, false},
      {ets, cts, cts, 0, true},                // dates the wrong way round
      {cts, ets, cts + day, 90 * day, false},  // a margin as long as the life: two thirds instead
      {cts, ets, cts + 61 * day, 400 * day, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(acme_renew_due(c.cts, c.ets, c.now, c.margin), c.due) << c.now - c.cts << " " << c.margin;
}

TEST(AcmeExpiry, DateThenTimeLeftOrSinceExpiry) {
  const int64_t ets = 1797571631;  // 2026-12-18 05:27:11 UTC
  struct Case {
    int64_t now;
    const char *text;
  } cases[] = {
      {ets - 12 * 86400 - 5, "2026-12-18 05:27:11 UTC, 12 days left"},
      {ets - 3 * 3600 - 120, "2026-12-18 05:27:11 UTC, 3 h 2 min left"},
      {ets - 75, "2026-12-18 05:27:11 UTC, 1 min 15 s left"},
      {ets + 2 * 86400, "2026-12-18 05:27:11 UTC, expired 2 days ago"},
  };
  for (const Case &c : cases) EXPECT_EQ(acme_expiry_text(ets, c.now), c.text);
}

TEST(AcmeRedirect, GoesToTheGivenHostWithTheRawTarget) {
  struct Case {
    const char *host;
    int port;
    const char *target;
    const char *location;  // null: refused
  } cases[] = {
      {"velmo.test", 443, "/a/b?c=%20d", "https://velmo.test/a/b?c=%20d"},
      {"velmo.test", 8443, "/", "https://velmo.test:8443/"},
      {"2001:db8::1", 443, "/x", "https://[2001:db8::1]/x"},
      {"[::1]", 8443, "/x", "https://[::1]:8443/x"},
      {"velmo.test", 443, "http://evil.example/x", "https://velmo.test/"},  // absolute form
      {"velmo.test", 443, "*", "https://velmo.test/"},
      {"velmo.test", 443, "//evil.example/x", "https://velmo.test//evil.example/x"},
      {"velmo.test", 443, "/a\r\nSet-Cookie: x=1", nullptr},
      {"velmo.test", 443, "/a\nb", nullptr},
  };
  for (const Case &c : cases) {
    std::string loc;
    bool ok = acme_redirect_location(c.host, c.port, c.target, strlen(c.target), &loc);
    EXPECT_EQ(ok, c.location != nullptr) << c.target;
    if (c.location) {
      EXPECT_EQ(loc, c.location) << c.target;
    }
  }
}

TEST(AcmeKeys, GeneratedKeyAndSelfSignedCertificateDecode) {
  std::string pem, cert;
  ASSERT_EQ(acme_key_generate_pem(&pem), 0u);
  EXPECT_EQ(pem.compare(0, 30, "-----BEGIN EC PRIVATE KEY-----"), 0) << pem;
  brs_private_key *k = brs_private_key_from_buffer(pem.data(), pem.size());
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->key_type, BR_KEYTYPE_EC);
  EXPECT_EQ(k->key.ec.curve, BR_EC_secp256r1);
  ASSERT_EQ(acme_self_signed_pem(k, "velmo.test", 30, &cert), 0u);
  size_t n = 0;
  br_x509_certificate *certs = brs_certs_from_buffer(cert.data(), cert.size(), &n);
  ASSERT_NE(certs, nullptr) << cert;
  ASSERT_EQ(n, 1u);
  int64_t cts = 0, ets = 0;
  ASSERT_TRUE(acme_certs_dates(certs, n, &cts, &ets));
  int64_t now = (int64_t)time(nullptr);
  EXPECT_NEAR((double)cts, (double)(now - 86400), 5);
  EXPECT_NEAR((double)ets, (double)(now + 30 * 86400), 5);
  // The certificate's public key is the key's own.
  br_x509_decoder_context dc;
  br_x509_decoder_init(&dc, nullptr, nullptr);
  br_x509_decoder_push(&dc, certs[0].data, certs[0].data_len);
  br_x509_pkey *pk = br_x509_decoder_get_pkey(&dc);
  ASSERT_NE(pk, nullptr);
  uint8_t pub[BR_EC_KBUF_PUB_MAX_SIZE];
  br_ec_public_key own;
  ASSERT_NE(br_ec_compute_pub(br_ec_get_default(), &own, pub, &k->key.ec), 0u);
  ASSERT_EQ(pk->key.ec.qlen, own.qlen);
  EXPECT_EQ(memcmp(pk->key.ec.q, own.q, own.qlen), 0);
  brs_certs_free(certs, n);
  brs_private_key_free(k);
  std::string other;
  ASSERT_EQ(acme_key_generate_pem(&other), 0u);
  EXPECT_NE(other, pem) << "every key is new";
}

}  // namespace
