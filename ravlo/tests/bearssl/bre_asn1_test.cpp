// DER writer: arena growth, encodings of every node kind, OID rules, error texts, Base64 armour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bre_asn1.h"

namespace {

// Builds node trees, encodes them and compares the DER, as uppercase hex, with fixed strings; the
// arena, the integer reader and the Base64 helpers are called directly. The fixture gives the
// arena a counting allocator, and der() encodes a node, frees the buffer and returns the hex or
// "<null>". The allocator hooks share globals: g_sizes records requests and doubles as the index
// that g_fail_at is compared with, and g_live_blocks must be back at zero once TearDown has
// destroyed the arena. SetUp resets them before it creates the arena, so a test starts with the
// arena's own allocations already counted.
int g_live_blocks = 0;
std::vector<size_t> g_sizes;
int g_fail_at = -1;  // fail the Nth allocation (0-based), -1: never

void *count_alloc(size_t n) {
  if (g_fail_at >= 0 && (int)g_sizes.size() == g_fail_at) {
    // A failed request is recorded too, as size 0, so that the index moves on; otherwise it would
    // stay equal to g_fail_at and later requests would fail as well.
    g_sizes.push_back(0);
    return nullptr;
  }
  g_sizes.push_back(n);
  ++g_live_blocks;
  return malloc(n);
}
void count_free(void *p) {
  if (p) {
    --g_live_blocks;
    free(p);
  }
}

class BreAsn1 : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live_blocks = 0;
    g_sizes.clear();
    g_fail_at = -1;
    ctx.arena = bre_arena_create(count_alloc, count_free, 0);
    ctx.error = nullptr;
    ASSERT_NE(ctx.arena, nullptr);
  }
  void TearDown() override {
    // The arena's own blocks are counted, so it has to go before the check; a block still live
    // after that was never handed to count_free.
    bre_arena_destroy(ctx.arena);
    EXPECT_EQ(g_live_blocks, 0);
  }
  std::string der(bre_asn1_node *n) {
    // The non-zero start value proves that a failed encode sets the length to 0 itself.
    size_t len = 99;
    uint8_t *b = bre_asn1_encode(&ctx, n, &len);
    if (!b) {
      EXPECT_EQ(len, 0u);
      return "<null>";
    }
    std::string hex;
    char tmp[4];
    for (size_t i = 0; i < len; ++i) {
      snprintf(tmp, sizeof(tmp), "%02X", b[i]);
      hex += tmp;
    }
    count_free(b);
    return hex;
  }
  bre_asn1_ctx ctx{};
};

}  // namespace

TEST_F(BreAsn1, ArenaChunksGrowAndAlign) {
  // Creating the arena takes three allocations, the last of 32 bytes. The 112-byte request below
  // does not fit there and causes two more, the second of 144 bytes: 112 for a and 32 left over
  // for the small pieces.
  EXPECT_EQ(g_sizes.size(), 3u);
  EXPECT_EQ(g_sizes[2], 32u);
  void *a = bre_arena_alloc(112, ctx.arena);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(g_sizes.size(), 5u);
  EXPECT_EQ(g_sizes[4], 144u);
  void *b = bre_arena_alloc(3, ctx.arena);
  void *c = bre_arena_alloc(1, ctx.arena);
  EXPECT_EQ((uint8_t *)b, (uint8_t *)a + 112);
  // Pieces are spaced in steps of 8: the 3 bytes of b take 8, so c starts 120 bytes after a.
  EXPECT_EQ((uint8_t *)c, (uint8_t *)b + 8);
  EXPECT_EQ((uintptr_t)c % 8, 0u);
  char *s = bre_arena_strndup(ctx.arena, "hello", 3);
  EXPECT_STREQ(s, "hel");
  // Rounded up to a multiple of 8 this size would wrap to 0, so it has to be refused rather than
  // served as a tiny piece.
  EXPECT_EQ(bre_arena_alloc(SIZE_MAX - 3, ctx.arena), nullptr);
}

TEST_F(BreAsn1, ArenaCreateReleasesOnFailure) {
  // Fails each of the three allocations of create in turn; clearing g_sizes restarts the index at
  // 0, and what was obtained before the failure must be given back.
  for (int k = 0; k < 3; ++k) {
    g_sizes.clear();
    g_fail_at = k;
    EXPECT_EQ(bre_arena_create(count_alloc, count_free, 0), nullptr);
  }
  g_fail_at = -1;
  EXPECT_EQ(g_live_blocks, 3);  // only the fixture's arena
}

TEST_F(BreAsn1, ContainersAndLengths) {
  // This node is encoded empty and again with a child, so encoding must leave a tree open to
  // additions.
  bre_asn1_node *seq = bre_asn1_add_container(&ctx, 0x30, nullptr);
  EXPECT_EQ(der(seq), "3000");
  std::vector<uint8_t> data(126, 0xAB);
  bre_asn1_add_bytes(&ctx, 0x04, data.data(), 126, 0, seq);  // 128 bytes of contents
  // 126 bytes and the child's 2-byte header make 128, one more than the short length form can
  // hold, hence 81 80.
  EXPECT_EQ(der(seq).substr(0, 8), "30818004");
  bre_asn1_node *s3 = bre_asn1_add_container(&ctx, 0x30, nullptr);
  std::vector<uint8_t> d3(251, 1);
  // A length of 251 needs the form 81 FB, so this child takes 3 + 251 = 254 bytes.
  bre_asn1_add_bytes(&ctx, 0x04, d3.data(), 251, 0, s3);
  bre_asn1_add_bytes(&ctx, 0x04, d3.data(), 0, 0, s3);  // + 04 00 = 256 bytes of contents
  std::string h = der(s3);
  EXPECT_EQ(h.substr(0, 8), "30820100");
  EXPECT_EQ(h.size(), 2u * (4 + 256));
}

TEST_F(BreAsn1, Integers) {
  // Contents are the shortest two's complement form: 128 needs a leading 00 or it would read as
  // -128, while -129 no longer fits one byte and becomes FF 7F.
  struct {
    int64_t v;
    const char *hex;
  } cases[] = {{0, "020100"},     {127, "02017F"},   {128, "02020080"}, {255, "020200FF"},
               {-1, "0201FF"},    {-128, "020180"},  {-129, "0202FF7F"}, {INT64_MIN, "02088000000000000000"},
               {INT64_MAX, "02087FFFFFFFFFFFFFFF"}};
  for (const auto &c : cases) {
    EXPECT_EQ(der(bre_asn1_add_integer(&ctx, c.v, nullptr)), c.hex) << c.v;
  }
}

TEST_F(BreAsn1, ObjectIdentifiers) {
  EXPECT_EQ(der(bre_asn1_add_oid(&ctx, "1.2.840.113549.1.9.1", nullptr)), "06092A864886F70D010901");
  EXPECT_EQ(der(bre_asn1_add_oid(&ctx, "2.5.29.17", nullptr)), "0603551D11");
  // The first two arcs share one subidentifier: 2 * 40 + 999 = 1079 = 8 * 128 + 55, which gives 88
  // 37.
  EXPECT_EQ(der(bre_asn1_add_oid(&ctx, "2.999", nullptr)), "06028837");
  // The first subidentifier is computed in 64 bits: 2*40 + 4294967294 needs five groups.
  EXPECT_EQ(der(bre_asn1_add_oid(&ctx, "2.4294967294", nullptr)), "0605908080804E");
  // These are well-formed numbers, so a node is returned, and the arc rules fail only at encoding:
  // a first arc above 2, a second arc of 40 under 1, and a single arc.
  for (const char *bad : {"3.1", "1.40", "1"}) {
    ctx.error = nullptr;
    bre_asn1_node *n = bre_asn1_add_oid(&ctx, bad, nullptr);
    ASSERT_NE(n, nullptr) << bad;
    EXPECT_EQ(der(n), "<null>") << bad;
    EXPECT_EQ(strncmp(ctx.error, "Operation failed ravlo/src/bearssl/bre/bre_asn1:", 48), 0) << ctx.error;
  }
  // These are refused while the text is read, so no node is made: empty pieces, a sign, and arcs
  // from 4294967295 up, one more than the value accepted above.
  for (const char *bad : {"1..2", ".1", "1.", "", "1.-1", "1.2.4294967295", "1.2.99999999999999999999"}) {
    ctx.error = nullptr;
    EXPECT_EQ(bre_asn1_add_oid(&ctx, bad, nullptr), nullptr) << bad;
    ASSERT_NE(ctx.error, nullptr);
    EXPECT_EQ(strncmp(ctx.error, "Invalid argument ravlo/src/bearssl/bre/bre_asn1:", 48), 0) << ctx.error;
  }
  bre_asn1_node *many = bre_asn1_add_oid(&ctx, "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17", nullptr);
  ASSERT_NE(many, nullptr);
  // Of the 17 arcs the first 15 are encoded: 1.2 as 2A, then 3 to 15 in one byte each, 14 bytes in
  // all. The last two are dropped without an error.
  EXPECT_EQ(der(many), "060E2A030405060708090A0B0C0D0E0F");
  // Trailing bytes of a piece are ignored, as the decimal reader does.
  EXPECT_EQ(der(bre_asn1_add_oid(&ctx, "2.5x.29", nullptr)), "0602551D");
}

TEST_F(BreAsn1, BitStringsAndPrimitives) {
  EXPECT_EQ(der(bre_asn1_add_bytes(&ctx, 0x03, nullptr, 0, 0, nullptr)), "030100");
  const uint8_t abcd[] = {0xAB, 0xCD};
  // For tag 0x03 the length counts bits: 12 bits take two bytes, the leading 04 says that 4 bits
  // are unused, and those are cleared, so CD becomes C0.
  EXPECT_EQ(der(bre_asn1_add_bytes(&ctx, 0x03, abcd, 12, 0, nullptr)), "030304ABC0");
  EXPECT_EQ(der(bre_asn1_add_bytes(&ctx, 0x03, abcd, 16, 0, nullptr)), "030300ABCD");
  // With the copy flag exactly (bits + 7) / 8 bytes are read (ASan checks the heap block).
  uint8_t *exact = (uint8_t *)malloc(2);
  exact[0] = 0xAB;
  exact[1] = 0xCD;
  bre_asn1_node *copied = bre_asn1_add_bytes(&ctx, 0x03, exact, 12, BRE_ASN1_COPY, nullptr);
  // The source is wiped and freed before encoding, so the right bytes can only come from the
  // node's own copy.
  memset(exact, 0, 2);
  free(exact);
  EXPECT_EQ(der(copied), "030304ABC0");
  EXPECT_EQ(der(bre_asn1_add_bytes(&ctx, 0x0C, "hi", 2, 0, nullptr)), "0C026869");
  EXPECT_EQ(der(bre_asn1_add_bytes(&ctx, 0x82, "a.b", 3, 0, nullptr)), "8203612E62");
  for (uint8_t bad : {0x05, 0x02, 0x30}) {
    ctx.error = nullptr;
    EXPECT_EQ(bre_asn1_add_bytes(&ctx, bad, "x", 1, 0, nullptr), nullptr);
    EXPECT_EQ(strncmp(ctx.error, "Invalid argument", 16), 0);
  }
}

TEST_F(BreAsn1, FailingChildFailsTheTree) {
  bre_asn1_node *seq = bre_asn1_add_container(&ctx, 0x30, nullptr);
  bre_asn1_add_integer(&ctx, 5, seq);
  // Adding this child succeeds; its bad first arc shows up when the parent is encoded, and then
  // the whole tree yields nothing.
  bre_asn1_add_oid(&ctx, "3.1", seq);
  EXPECT_EQ(der(seq), "<null>");
  EXPECT_EQ(strncmp(ctx.error, "Operation failed", 16), 0);
}

TEST_F(BreAsn1, ParseInt) {
  // Leading blanks and one sign are accepted, reading stops at the first other character, no
  // digits give 0, and values out of range stop at the int64_t limits.
  struct {
    const char *text;
    int64_t v;
  } cases[] = {{"12", 12},     {"  -7", -7}, {"+5", 5},   {"-", 0},   {"12x", 12},   {"abc", 0}, {"", 0},
               {"\t 3 4", 3}, {"9223372036854775807", INT64_MAX}, {"99999999999999999999", INT64_MAX},
               {"-9223372036854775808", INT64_MIN}, {"-99999999999999999999", INT64_MIN}};
  for (const auto &c : cases) {
    EXPECT_EQ(bre_parse_int(c.text, strlen(c.text)), c.v) << c.text;
  }
  // The length bounds the read, so the 3 is not looked at.
  EXPECT_EQ(bre_parse_int("123", 2), 12);
}

TEST_F(BreAsn1, PemEncode) {
  size_t n = 0;
  char *t = bre_base64_pem_encode(count_alloc, "abc", 3, &n, nullptr, nullptr, 0);
  EXPECT_STREQ(t, "YWJj\n");
  EXPECT_EQ(n, 5u);
  count_free(t);
  t = bre_base64_pem_encode(count_alloc, "", 0, &n, "-----BEGIN X-----", "-----END X-----", 0);
  EXPECT_STREQ(t, "-----BEGIN X-----\n-----END X-----\n");
  count_free(t);
  std::string in(20, 'z');
  t = bre_base64_pem_encode(count_alloc, in.data(), in.size(), &n, nullptr, nullptr, 10);
  // A line length of 10 is raised to 12, a whole number of 4-character groups; 20 bytes give 28
  // characters, split 12, 12 and 4.
  EXPECT_STREQ(t, "enp6enp6enp6\nenp6enp6enp6\neno=\n");
  count_free(t);
  std::vector<uint8_t> der300(300, 0x5A);
  t = bre_base64_pem_encode(count_alloc, der300.data(), der300.size(), &n, "-----BEGIN CERTIFICATE REQUEST-----",
                            "-----END CERTIFICATE REQUEST-----", 0);
  // 300 bytes give 400 characters on six lines of at most 76, so 406 with newlines, plus 36 and 34
  // for the marker lines.
  EXPECT_EQ(n, 476u);
  EXPECT_EQ(strlen(t), 476u);
  count_free(t);
}

TEST_F(BreAsn1, Base64Decode) {
  // Whitespace is skipped and decoding ends at the first padded group, so "YQ==YWJj" gives just
  // "a"; an incomplete group, too much padding or empty text gives null.
  struct {
    const char *text;
    const char *out;
  } cases[] = {{"YW Jj", "abc"}, {"YWI=", "ab"}, {"YQ==", "a"}, {"Y===", nullptr}, {"YWJ", nullptr},
               {"YQ==YWJj", "a"}, {"YW\nJj\r\n", "abc"}, {"", nullptr}};
  for (const auto &c : cases) {
    size_t n = 77;
    uint8_t *b = bre_base64_decode(count_alloc, count_free, c.text, strlen(c.text), &n);
    if (!c.out) {
      EXPECT_EQ(b, nullptr) << c.text;
      // Unlike the DER encoder, a failed decode leaves the length untouched.
      EXPECT_EQ(n, 77u);
    } else {
      ASSERT_NE(b, nullptr) << c.text;
      EXPECT_EQ(std::string((char *)b, n), c.out);
    }
    count_free(b);
  }
}
