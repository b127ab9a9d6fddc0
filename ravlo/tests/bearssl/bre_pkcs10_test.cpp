// Certificate requests from fixed test keys: structure, signatures (checked with BearSSL and with
// the openssl command line), the golden P-256 request, failures and allocation faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bre_pkcs10.h"

#ifndef BRE_TEST_DATA_DIR
// Creates certificate requests from fixed keys and checks them in independent ways: by searching
// for DER fragments, by verifying the signature with BearSSL, by running the openssl tool and by
// comparing with a stored file. Most tests go through make(), which copies the result into a
// vector, frees the original and checks that no block is left; an empty vector means failure.
// split() cuts out the signed part and the signature for the BearSSL check. The allocator hooks
// count live blocks and can fail one chosen call through globals that SetUp resets before each
// test.
#define BRE_TEST_DATA_DIR "."
#endif

namespace {

// Reads two digits per byte and stops at the end of the text; a single digit left over is ignored.
std::vector<uint8_t> unhex(const char *h) {
  std::vector<uint8_t> v;
  for (; h[0] && h[1]; h += 2) {
    unsigned b;
    sscanf(h, "%2x", &b);
    v.push_back((uint8_t)b);
  }
  return v;
}

std::vector<uint8_t> k_p256 = unhex("a8af7774b4e4bcdc8753d1f88eb6b7aee1540472533f501622351ef50e966322");
std::vector<uint8_t> k_p384 =
    unhex("21c219c7906a15c086afe517e0a8bf68051207e329188c64298abb6c6bdc1b69af72ac9962f030735ef3036d4d042a14");
std::vector<uint8_t> k_p521 = unhex(
    "0067409fff28077fb6128ee76eb84ce360e741ada84600e3ae9ae4a2d570a2898298b3f576b915d8ca1586ca5dff455fdc70e1695b834e"
    "f31c50bb1a0df683fcd81f");

// The key only points into x, so the vector must outlive the key and keep its size; taking a
// non-const reference also keeps temporaries out.
br_ec_private_key key_of(int curve, std::vector<uint8_t> &x) { return br_ec_private_key{curve, x.data(), x.size()}; }

int g_live = 0;
int g_alloc_count = 0;
int g_fail_at = -1;
void *t_alloc(size_t n) {
  // Calls are counted only while g_fail_at is set. Exactly one call fails, the one whose 0-based
  // number equals g_fail_at, and those after it succeed.
  if (g_fail_at >= 0 && g_alloc_count++ == g_fail_at) {
    return nullptr;
  }
  ++g_live;
  return malloc(n);
}
void t_free(void *p) {
  if (p) {
    --g_live;
    free(p);
  }
}

std::vector<uint8_t> make(const bre_pkcs10_spec &spec, const char **err = nullptr) {
  size_t n = 0;
  // The placeholder shows whether create wrote the error: tests that expect null would see this
  // text if it had been left alone.
  const char *e = "unset";
  void *der = bre_pkcs10_create(t_alloc, t_free, &spec, &n, &e);
  if (err) {
    *err = e;
  }
  std::vector<uint8_t> out;
  if (der) {
    out.assign((uint8_t *)der, (uint8_t *)der + n);
    t_free(der);
  }
  // Holds for success and failure alike, so a caller must not keep a t_alloc block of its own
  // across a call to make().
  EXPECT_EQ(g_live, 0);
  return out;
}

bool contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
  // Matches raw bytes at any position, without regard to element borders, so needles should carry
  // tag and length to be distinctive.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Runs openssl on the DER request; returns its output and exit status.
std::string openssl(const std::vector<uint8_t> &der, const char *args, int *status) {
  // Must be a writable array: mkstemp replaces the X characters with the name it picked.
  char path[] = "/tmp/bre-csr-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, der.data(), der.size()), (ssize_t)der.size());
  close(fd);
  // The command goes through a shell and args is pasted in as it is, so callers pass plain
  // literals. Error output is merged in, so messages are found whichever stream they were printed
  // to.
  std::string cmd = std::string("openssl req -inform DER -in ") + path + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  // Reads to the end of the output before pclose, which waits for the command; the status is
  // therefore final and the file can be removed afterwards.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  *status = pclose(p);
  unlink(path);
  return out;
}

// Splits the request: returns the bytes of the CertificationRequestInfo and the signature.
void split(const std::vector<uint8_t> &der, std::vector<uint8_t> *info, std::vector<uint8_t> *sig) {
  // Returns the content length of the element at the given offset and sets hdr to the size of its
  // tag and length. It expects one-byte tags and a complete element.
  auto tlv_len = [&](size_t at, size_t *hdr) {
    size_t l = der[at + 1];
    *hdr = 2;
    // Long form: the low 7 bits give the number of length bytes. For 30 82 01 00, k is 2, the
    // length is 256 and the header 4 bytes.
    if (l & 0x80) {
      size_t k = l & 0x7F;
      l = 0;
      for (size_t i = 0; i < k; ++i) {
        l = (l << 8) | der[at + 2 + i];
      }
      *hdr = 2 + k;
    }
    return l;
  };
  size_t h;
  // Only the header size matters here: it steps inside the outer SEQUENCE.
  tlv_len(0, &h);
  size_t at = h;
  size_t ilen = tlv_len(at, &h);
  // The element's own tag and length are kept, because the signature covers them too.
  info->assign(der.begin() + at, der.begin() + at + h + ilen);
  at += h + ilen;
  // The signature algorithm between the two parts is skipped.
  size_t alen = tlv_len(at, &h);
  at += h + alen;
  size_t slen = tlv_len(at, &h);
  sig->assign(der.begin() + at + h + 1, der.begin() + at + h + slen);  // skip the unused-bits octet
}

class BrePkcs10 : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live = 0;
    g_alloc_count = 0;
    // The allocation fault test ends with this still set, which would make a later test fail at
    // some allocation.
    g_fail_at = -1;
  }
};

}  // namespace

TEST_F(BrePkcs10, P256CommonNameOnly) {
  // The two null fields leave out the e-mail address and the DNS name, so no extensions are
  // requested.
  bre_pkcs10_spec spec{"example.org", nullptr, nullptr, key_of(BR_EC_secp256r1, k_p256), &br_sha256_vtable};
  const char *err = nullptr;
  std::vector<uint8_t> der = make(spec, &err);
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(err, nullptr);
  // The public key's BIT STRING: 0x42 = 66 bytes, made of the unused-bits octet 00 and a 65-byte
  // uncompressed point (04, then two 32-byte coordinates).
  EXPECT_TRUE(contains(der, {0x03, 0x42, 0x00, 0x04}));
  EXPECT_TRUE(contains(der, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));  // ecdsa-with-SHA256
  std::vector<uint8_t> info, sig;
  split(der, &info, &sig);
  // One RDN and an empty attributes element close the CertificationRequestInfo.
  EXPECT_EQ(info[info.size() - 2], 0xA0);
  EXPECT_EQ(info[info.size() - 1], 0x00);
  uint8_t pub[BR_EC_KBUF_PUB_MAX_SIZE];
  br_ec_public_key pk;
  // The public key is computed from the private key instead of being read from the request, so the
  // check does not depend on the encoding under test.
  ASSERT_EQ(br_ec_compute_pub(br_ec_get_default(), &pk, pub, &spec.private_key), 65u);
  uint8_t digest[32];
  br_sha256_context sc;
  br_sha256_init(&sc);
  br_sha256_update(&sc, info.data(), info.size());
  br_sha256_out(&sc, digest);
  // BearSSL verifies a digest, not the message, hence the separate hash over the signed part; the
  // signature is in its ASN.1 form.
  EXPECT_EQ(br_ecdsa_vrfy_asn1_get_default()(br_ec_get_default(), digest, sizeof(digest), &pk, sig.data(), sig.size()),
            1u);
  int status = -1;
  std::string out = openssl(der, "-verify -noout", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
}

TEST_F(BrePkcs10, MatchesGoldenFile) {
  bre_pkcs10_spec spec{"example.org", "admin@example.org", "example.org", key_of(BR_EC_secp256r1, k_p256),
                       &br_sha256_vtable};
  std::vector<uint8_t> der = make(spec);
  ASSERT_FALSE(der.empty());
  // The macro is joined to the file name as adjacent literals, so it must be a string literal; by
  // default the file is looked for in the working directory.
  std::ifstream f(BRE_TEST_DATA_DIR "/csr_p256.der", std::ios::binary);
  ASSERT_TRUE(f.good()) << "missing golden file";
  std::vector<uint8_t> golden((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Comparing whole requests works only while the same key and contents give the same signature; a
  // random nonce would change it on each run.
  EXPECT_EQ(der, golden);
}

TEST_F(BrePkcs10, DnsNameAndEmailAsOpensslSeesThem) {
  // The DNS name differs from the common name, so finding it in the output proves that it came
  // from the extension.
  bre_pkcs10_spec spec{"example.org", "admin@example.org", "www.example.org", key_of(BR_EC_secp256r1, k_p256),
                       &br_sha256_vtable};
  std::vector<uint8_t> der = make(spec);
  ASSERT_FALSE(der.empty());
  int status = -1;
  std::string out = openssl(der, "-verify -noout -text", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("CN = example.org"), std::string::npos) << out;
  EXPECT_NE(out.find("emailAddress = admin@example.org"), std::string::npos) << out;
  EXPECT_NE(out.find("Requested Extensions:"), std::string::npos) << out;
  EXPECT_NE(out.find("DNS:www.example.org"), std::string::npos) << out;
  EXPECT_NE(out.find("ASN1 OID: prime256v1"), std::string::npos) << out;
}

TEST_F(BrePkcs10, LargerCurves) {
  struct {
    int curve;
    std::vector<uint8_t> *x;
    const br_hash_class *hash;
    std::vector<uint8_t> curve_oid, sig_oid;
    const char *name;
  } cases[] = {
      {BR_EC_secp384r1, &k_p384, &br_sha384_vtable, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22},
       {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03}, "secp384r1"},
      {BR_EC_secp521r1, &k_p521, &br_sha512_vtable, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23},
       {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04}, "secp521r1"},
      {BR_EC_secp256r1, &k_p256, &br_sha224_vtable, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07},
       {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x01}, "prime256v1"},
  };
  // The hash comes from the spec and not from the curve: the last case signs with P-256 and
  // SHA-224, and its signature OID ends in 01 where SHA-256 has 02.
  for (auto &c : cases) {
    bre_pkcs10_spec spec{"example.org", nullptr, "example.org", key_of(c.curve, *c.x), c.hash};
    std::vector<uint8_t> der = make(spec);
    ASSERT_FALSE(der.empty()) << c.name;
    EXPECT_TRUE(contains(der, c.curve_oid)) << c.name;
    EXPECT_TRUE(contains(der, c.sig_oid)) << c.name;
    int status = -1;
    std::string out = openssl(der, "-verify -noout -text", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(c.name), std::string::npos) << out;
  }
}

TEST_F(BrePkcs10, LongCommonNameIsLeftOut) {
  std::string cn(65, 'a');
  bre_pkcs10_spec spec{cn.c_str(), nullptr, "example.org", key_of(BR_EC_secp256r1, k_p256), &br_sha256_vtable};
  std::vector<uint8_t> der = make(spec);
  ASSERT_FALSE(der.empty());
  EXPECT_FALSE(contains(der, {0x06, 0x03, 0x55, 0x04, 0x03}));
  int status = -1;
  std::string out = openssl(der, "-verify -noout", &status);
  EXPECT_EQ(status, 0) << out;
  cn.pop_back();
  // Set again because changing the string may invalidate the earlier c_str() pointer.
  spec.cn = cn.c_str();
  EXPECT_TRUE(contains(make(spec), {0x06, 0x03, 0x55, 0x04, 0x03}));
}

TEST_F(BrePkcs10, Failures) {
  const char *err = nullptr;
  bre_pkcs10_spec spec{"example.org", nullptr, nullptr, key_of(BR_EC_secp256r1, k_p256), &br_sha1_vtable};
  EXPECT_TRUE(make(spec, &err).empty());
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "Unsupported ECDSA hash function");
  std::vector<uint8_t> x25519(32, 0x11);
  // Curve25519 has no ECDSA keys, so it is refused with a message; only its fixed start is
  // compared.
  spec = {"example.org", nullptr, nullptr, key_of(BR_EC_curve25519, x25519), &br_sha256_vtable};
  EXPECT_TRUE(make(spec, &err).empty());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(strncmp(err, "Unsupported EC Public key ravlo/src/bearssl/bre/bre_pkcs10:", 59), 0) << err;
  spec = {"example.org", nullptr, nullptr, key_of(BR_EC_brainpoolP256r1, k_p256), &br_sha256_vtable};
  EXPECT_TRUE(make(spec, &err).empty());
  // Here creation fails and the error is null, so callers must judge failure by the missing result
  // and not by the error text.
  EXPECT_EQ(err, nullptr);
}

TEST_F(BrePkcs10, AllocationFaultsLeakNothing) {
  bre_pkcs10_spec spec{"example.org", "a@example.org", "example.org", key_of(BR_EC_secp256r1, k_p256),
                       &br_sha256_vtable};
  // Fails allocation 0, then 1, and so on, restarting the count each round. Once k is past the
  // last allocation nothing fails, a request comes back and the loop ends.
  for (int k = 0;; ++k) {
    g_alloc_count = 0;
    g_fail_at = k;
    size_t n = 0;
    const char *err = nullptr;
    void *der = bre_pkcs10_create(t_alloc, t_free, &spec, &n, &err);
    if (der) {
      t_free(der);
      EXPECT_EQ(g_live, 0);
      break;
    }
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(g_live, 0) << k;
    // Stops the test if creation never succeeds, which would otherwise loop forever.
    ASSERT_LT(k, 200);
  }
}

TEST_F(BrePkcs10, PemForm) {
  bre_pkcs10_spec spec{"example.org", nullptr, "example.org", key_of(BR_EC_secp256r1, k_p256), &br_sha256_vtable};
  // Made before the PEM text, since make() expects no live blocks.
  std::vector<uint8_t> again = make(spec);
  size_t n = 0;
  const char *err = nullptr;
  char *pem = bre_pkcs10_create_pem(t_alloc, t_free, &spec, &n, &err);
  ASSERT_NE(pem, nullptr);
  EXPECT_EQ(strlen(pem), n);
  std::string s(pem);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(s.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  EXPECT_EQ(s.substr(s.size() - 34), "-----END CERTIFICATE REQUEST-----\n");
  // The BEGIN line takes 36 characters with its newline, so the search starts at the first Base64
  // line and measures its length.
  EXPECT_EQ(s.find('\n', 36) - 36, 76u);
  size_t dn = 0;
  // Decodes only the body, without the 36 characters of the BEGIN line and the 34 of the END line;
  // the decoder skips the newlines in between.
  uint8_t *back = bre_base64_decode(t_alloc, t_free, pem + 36, n - 36 - 34, &dn);
  ASSERT_NE(back, nullptr);
  // The two requests were signed separately, so this too relies on repeatable signatures.
  EXPECT_EQ(std::vector<uint8_t>(back, back + dn), again);
  t_free(back);
  t_free(pem);
  EXPECT_EQ(g_live, 0);
}
