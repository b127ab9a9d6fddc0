// Tests of the utilities: MT19937 reference outputs, draws and their ranges, UUID layout and
// validation, secret random bytes, temporary paths and files, word replacement, whole-file
// reads, stream comparison, and draws from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zvu.h"

namespace {

// Taken before main, hence before any test could seed or draw.
const uint32_t g_unseeded_first = zvu_rand_u32();

// Lets a unique_ptr release a zvxstr through its own destroy function rather than delete.
struct xstr_deleter {
  void operator()(zvxstr *x) const { zvxstr_destroy(x); }
};

// Stricter than zvu_uuid_valid, which also accepts upper case and letters beyond f. The generators
// are held to this narrower set.
bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The replacement callback for zvu_replace_words. A null result means that the word stays as it
// is. Two answers are chosen to expose repeated searching: "{x}" turns into another known word,
// and "a" turns into text that contains itself. The context argument is not used.
const char *upper_word(const char *word, void *) {
  if (!strcmp(word, "{x}")) return "{y}";
  if (!strcmp(word, "{y}")) return "Y";
  if (!strcmp(word, "a")) return "aa";
  if (!strcmp(word, "{home}")) return "/home/u";
  return nullptr;
}

// Returns a temporary stream holding s, or null if none could be opened. The position is left at
// the end of the written bytes, so a reader has to rewind first. The caller closes it.
FILE *stream_of(const std::string &s) {
  FILE *f = tmpfile();
  if (f && !s.empty()) fwrite(s.data(), 1, s.size(), f);
  return f;
}

}  // namespace

TEST(ZvuRandTest, ReferenceOutputs) {
  // A generator that was never seeded behaves as if seeded with 5489, so its first output equals
  // that of the explicit seed below.
  EXPECT_EQ(g_unseeded_first, 3499211612u);
  ASSERT_EQ(zvu_init(), 0u);
  ASSERT_EQ(zvu_init(), 0u);  // once only

  zvu_rand_seed(5489);
  EXPECT_EQ(zvu_rand_u32(), 3499211612u);
  // The zvu_rand and zvu_mt functions work on one shared state. The test seeds through one family
  // and draws through another to pin this.
  zvu_mt_seed(5489);
  std::mt19937 ref;  // the standard engine with its default seed 5489
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(zvu_mt_next(), ref()) << i;  // crosses two regenerations
  zvu_mt_seed_unlocked(5489);
  for (int i = 0; i < 9999; ++i) (void)zvu_rand_u32();
  EXPECT_EQ(zvu_rand_u32(), 4123659995u);  // the 10000th output

  const uint64_t key[] = {0x123, 0x234, 0x345, 0x456};
  zvu_mt_seed_array(key, 4);
  for (uint32_t want : {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u}) {
    EXPECT_EQ(zvu_mt_next(), want);
  }
  // Cut to 32 bits, the first entry is 0x123 and the last 0x456, so this is the same key as above
  // and must give the same first output.
  const uint64_t high_bits[] = {0xFFFFFFFF00000123ull, 0x234, 0x345, 0x1234567800000456ull};
  zvu_mt_seed_array(high_bits, 4);
  EXPECT_EQ(zvu_mt_next(), 1067595299u);  // only the low 32 bits count
  // No output is compared here; the test only requires that seeding with an empty key and drawing
  // afterwards complete.
  zvu_mt_seed_array(nullptr, 0);          // an empty key seeds too
  (void)zvu_mt_next();
}

// The raw outputs are recorded first, then the same seed is replayed. Each real draw must consume
// exactly one output, and res53 two, or the checks after it would compare against the wrong entry.
TEST(ZvuRandTest, RealsDeriveFromTheOutputs) {
  zvu_rand_seed(42);
  std::vector<uint32_t> out;
  for (int i = 0; i < 6; ++i) out.push_back(zvu_rand_u32());
  zvu_rand_seed(42);
  EXPECT_EQ(zvu_mt_next31(), out[0] >> 1);
  // The divisor is 2^32 - 1, so the largest output gives exactly 1.0. That is why real1 is absent
  // from the loop below, which demands values under 1.
  EXPECT_DOUBLE_EQ(zvu_mt_real1(), out[1] / 4294967295.0);
  EXPECT_DOUBLE_EQ(zvu_mt_real2(), out[2] / 4294967296.0);
  // The added half keeps the result above 0 even when the output is 0.
  EXPECT_DOUBLE_EQ(zvu_mt_real3(), (out[3] + 0.5) / 4294967296.0);
  // The first output supplies 27 bits and the second 26. Multiplying by 2^26 places them side by
  // side as a 53-bit number, which is then divided by 2^53 and so stays below 1.
  EXPECT_DOUBLE_EQ(zvu_mt_res53(), ((out[4] >> 5) * 67108864.0 + (out[5] >> 6)) / 9007199254740992.0);
  for (int i = 0; i < 10000; ++i) {
    double r2 = zvu_mt_real2(), r3 = zvu_mt_real3(), r53 = zvu_mt_res53();
    ASSERT_TRUE(r2 >= 0 && r2 < 1);
    ASSERT_TRUE(r3 > 0 && r3 < 1);
    ASSERT_TRUE(r53 >= 0 && r53 < 1);
  }
}

TEST(ZvuRandTest, RangeAndNormalDraws) {
  // A range of 0 has no valid draw and yields 0 instead of dividing by zero.
  EXPECT_EQ(zvu_rand_range(0), 0u);
  EXPECT_EQ(zvu_rand_range(1), 0u);
  zvu_rand_seed(7);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(zvu_rand_range(10), 10u);

  const int n = 20000;
  double sum = 0, sq = 0;
  for (int i = 0; i < n; ++i) {
    double v = zvu_rand_dnorm(5.0, 2.0);
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    sq += v * v;
  }
  // The deviation is the root of the mean square minus the squared mean. With 20000 draws the mean
  // strays by about 2 / sqrt(20000) = 0.014, so the tolerance of 0.1 is wide enough not to fail by
  // chance.
  double mean = sum / n, dev = std::sqrt(sq / n - mean * mean);
  EXPECT_NEAR(mean, 5.0, 0.1);
  EXPECT_NEAR(dev, 2.0, 0.1);

  sum = sq = 0;
  for (int i = 0; i < n; ++i) {
    int v = zvu_rand_inorm(100);
    // These are assertions inside the loop, so one draw outside 0 to 99 ends the test before the
    // averages are judged.
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 100);
    sum += v;
    sq += (double)v * v;
  }
  mean = sum / n;
  dev = std::sqrt(sq / n - mean * mean);
  EXPECT_NEAR(mean, 49.5, 1.0);  // truncation moves the centre down by a half
  EXPECT_NEAR(dev, 10.0, 1.0);

  // Draws beyond int's range must fall back to 0, never be converted.
  for (int i = 0; i < 2000; ++i) {
    int v = zvu_rand_inorm(INT_MAX);
    ASSERT_GE(v, 0);
  }
  // For range 1 the only valid draw is 0, and empty or negative ranges give 0 as well.
  for (int range : {0, 1, -1, -100}) {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(zvu_rand_inorm(range), 0) << range;
  }
}

TEST(ZvuUuidTest, Uuid4FillHasTheExactByteLayout) {
  zvu_rand_seed(2024);
  // The declarators of one declaration are evaluated left to right, so a is certainly the first
  // draw and d the fourth. As arguments of a single call their order would not be fixed.
  uint32_t a = zvu_rand_u32(), b = zvu_rand_u32(), c = zvu_rand_u32(), d = zvu_rand_u32();
  char want[64];
  // Each draw supplies four bytes, lowest first. Two bytes are altered: the third of b keeps its
  // low four bits under the version 4, so 0xAB becomes 0x4B, and the first of c keeps its low six
  // bits under the variant mark, so 0xFF becomes 0xBF.
  snprintf(want, sizeof want, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", a & 0xFF,
           (a >> 8) & 0xFF, (a >> 16) & 0xFF, a >> 24, b & 0xFF, (b >> 8) & 0xFF, ((b >> 16) & 0x0F) | 0x40, b >> 24,
           (c & 0x3F) | 0x80, (c >> 8) & 0xFF, (c >> 16) & 0xFF, c >> 24, d & 0xFF, (d >> 8) & 0xFF,
           (d >> 16) & 0xFF, d >> 24);
  zvu_rand_seed(2024);
  // A buffer needs 37 bytes: 36 characters and the terminating zero.
  char got[37];
  zvu_uuid4_fill(got);
  EXPECT_STREQ(got, want);
}

TEST(ZvuUuidTest, GeneratedUuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  // Round 0 uses the seedable generator and round 1 the secure one. Both fill the same set, so a
  // repeat within a round or across rounds lowers the final count below 2000.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1000; ++i) {
      char u[37];
      if (round == 0) {
        zvu_uuid4_fill(u);
      } else {
        ASSERT_EQ(zvu_uuid4_secure_fill(u), 0u);
      }
      // The length is asserted first because the checks below index up to 35, and strchr would
      // also find a terminating zero.
      ASSERT_EQ(strlen(u), 36u);
      ASSERT_TRUE(zvu_uuid_valid(u)) << u;
      EXPECT_EQ(u[14], '4') << u;
      // The variant fixes the top two bits of this digit to 10, which leaves 8, 9, a and b.
      EXPECT_NE(strchr("89ab", u[19]), nullptr) << u;
      for (int k = 0; k < 36; ++k) {
        if (k != 8 && k != 13 && k != 18 && k != 23) {
          ASSERT_TRUE(is_lower_hex(u[k])) << u;
        }
      }
      seen.insert(u);
    }
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// Both calls start from the same seed. If the secure variant drew from the seeded sequence, the
// two texts would be equal.
TEST(ZvuUuidTest, SecureUuidsIgnoreTheSeed) {
  char a[37], b[37];
  zvu_rand_seed(1);
  ASSERT_EQ(zvu_uuid4_secure_fill(a), 0u);
  zvu_rand_seed(1);
  ASSERT_EQ(zvu_uuid4_secure_fill(b), 0u);
  EXPECT_STRNE(a, b);
}

TEST(ZvuUuidTest, ValidationTable) {
  // The check covers shape only: 36 bytes, dashes at 8, 13, 18 and 23, and ASCII letters or digits
  // elsewhere. Neither hex digits nor the version are required. The row with the two-byte
  // character is 36 bytes long, so it fails on its bytes and not on its length.
  const struct {
    const char *text;
    bool valid;
  } cases[] = {
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", true},
      {"01234567-89AB-cdef-XYZ0-0123456789ab", true},
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzz", false},    // 35
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzzz", false},  // 37
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzz-", false},
      {"zzzzzzzzz-zzz-zzzz-zzzz-zzzzzzzzzzzz", false},
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzz zzzzzzz", false},
      {"zzzzzzzz_zzzz-zzzz-zzzz-zzzzzzzzzzzz", false},
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzz\xC3\xA9zzzz", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(zvu_uuid_valid(c.text), c.valid) << c.text;
  EXPECT_FALSE(zvu_uuid_valid(nullptr));
}

TEST(ZvuSecureTest, SecureRandomFillsBuffers) {
  EXPECT_EQ(zvu_secure_random(nullptr, 0), 0u);
  // The vectors start as zeros, so any stretch left unfilled would show up in the zero count
  // below.
  std::vector<uint8_t> a(1 << 20), b(1 << 20);
  ASSERT_EQ(zvu_secure_random(a.data(), a.size()), 0u);
  ASSERT_EQ(zvu_secure_random(b.data(), b.size()), 0u);
  EXPECT_NE(a, b);
  size_t zeros = std::count(a.begin(), a.end(), 0);
  // About 4096 zeros are expected in 1 MiB and the limit is 8192, so chance will not reach it, but
  // an unfilled stretch of some 4 KiB or more will.
  EXPECT_LT(zeros, a.size() / 128);  // about 1/256 expected
}

TEST(ZvuTmpTest, TmpPathShape) {
  // A null prefix and an empty one must give the same shape, a bare UUID directly under /tmp/.
  for (const char *prefix : {(const char *)nullptr, "", "rv-wf-stream-"}) {
    char *p = zvp_tmp_path(prefix);
    char *q = zvp_tmp_path(prefix);
    ASSERT_TRUE(p && q);
    std::string head = std::string("/tmp/") + (prefix ? prefix : "");
    ASSERT_EQ(strlen(p), head.size() + 36) << p;
    EXPECT_EQ(std::string(p, head.size()), head);
    EXPECT_TRUE(zvu_uuid_valid(p + head.size())) << p;
    EXPECT_STRNE(p, q);
    // The returned path belongs to the caller and is released with free.
    free(p);
    free(q);
  }
}

TEST(ZvuTmpTest, TmpCreateMakesAPrivateNewFile) {
  char *path = nullptr;
  int fd = -1;
  ASSERT_EQ(zvp_tmp_create("zvu-test-", &path, &fd), 0u);
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(path);
  EXPECT_EQ(strncmp(path, "/tmp/zvu-test-", 14), 0);
  struct stat st;
  // lstat does not follow links, so the regular-file check applies to the name itself and not to
  // something it points to.
  ASSERT_EQ(lstat(path, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 077 covers all rights of group and others, none of which may be set.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  // Close-on-exec keeps the descriptor from passing into programs started by this process.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(write(fd, "xy", 2), 2);
  // Reading through the path what was written through the descriptor shows that both refer to the
  // same file. The descriptor can stay open because write leaves nothing in a user-space buffer.
  char *back = zvu_file_read_all(path);
  EXPECT_STREQ(back, "xy");
  free(back);
  close(fd);
  unlink(path);
  free(path);

  // The file must be created where nothing stood before: a name that exists is never reused.
  ASSERT_EQ(zvp_tmp_create(nullptr, &path, &fd), 0u);
  EXPECT_EQ(open(path, O_CREAT | O_EXCL | O_RDWR, 0600), -1);
  close(fd);
  unlink(path);
  free(path);

  EXPECT_EQ(zvp_tmp_create(nullptr, nullptr, &fd), ZV_ERROR_INVALID_ARGS);
  char *bad = nullptr;
  std::string long_prefix(300, 'p');  // longer than a file name may be
  // The prefix and the UUID make a name of 336 bytes, above the usual limit of 255. The error code
  // is compared in the low 32 bits of the result only, the system error is read with
  // zvrc_take_errno, and the path output stays null.
  zvrc rc = zvp_tmp_create(long_prefix.c_str(), &bad, &fd);
  EXPECT_EQ(rc & 0xFFFFFFFFu, ZV_ERROR_ERRNO);
  EXPECT_EQ(zvrc_take_errno(&rc), ENAMETOOLONG);
  EXPECT_EQ(bad, nullptr);
}

TEST(ZvuTextTest, ReplaceWordsTable) {
  // Words are applied one after another, each in a full pass over the text so far. "{x}-{y}"
  // becomes "{y}-{y}" and then "Y-Y". In the other order "{y}-{x}" becomes "Y-{x}" and then
  // "Y-{y}", because the pass for "{y}" is already over.
  const struct {
    const char *text;
    int64_t length;  // -1: whole text
    std::vector<const char *> words;
    const char *want;
  } cases[] = {
      {"nothing here", -1, {"{x}"}, "nothing here"},
      {"{home}/a:{home}/b", -1, {"{home}"}, "/home/u/a:/home/u/b"},
      {"aXa", -1, {"a"}, "aaXaa"},  // a replacement is not searched again for its word
      {"{x}-{y}", -1, {"{x}", "{y}"}, "Y-Y"},  // later words see earlier replacements
      {"{y}-{x}", -1, {"{y}", "{x}"}, "Y-{y}"},
      {"keep {z} as is", -1, {"{z}"}, "keep {z} as is"},  // null replacement keeps the word
      {"{home}{home}", 6, {"{home}"}, "/home/u"},
      {"{home}", 0, {"{home}"}, ""},
      {"{home}", -5, {"{home}"}, ""},
      {"abc", -1, {}, "abc"},
  };
  // data() of an empty vector may be null, and a null word list is rejected. This array gives the
  // call a valid pointer to go with the count 0.
  const char *no_words[] = {nullptr};
  for (const auto &c : cases) {
    zvxstr *out = nullptr;
    // The mark -1 belongs to this table and is resolved here. Other lengths go through unchanged,
    // so -5 reaches the function, which treats it as empty text.
    int64_t len = c.length == -1 ? (int64_t)strlen(c.text) : c.length;
    const char *const *words = c.words.empty() ? no_words : c.words.data();
    ASSERT_EQ(zvu_replace_words(&out, c.text, len, words, (int)c.words.size(), upper_word, nullptr), 0u)
        << c.text;
    // Takes ownership so that each row's result is destroyed at the end of its iteration.
    std::unique_ptr<zvxstr, xstr_deleter> hold(out);
    EXPECT_STREQ(zvxstr_data(out), c.want) << c.text;
    EXPECT_EQ(zvxstr_length(out), strlen(c.want));
  }
  // A negative count reads the words up to a null entry.
  const char *words[] = {"{x}", "{y}", nullptr};
  zvxstr *out = nullptr;
  ASSERT_EQ(zvu_replace_words(&out, "{x}{y}", 6, words, -1, upper_word, nullptr), 0u);
  EXPECT_STREQ(zvxstr_data(out), "YY");
  zvxstr_destroy(out);
}

TEST(ZvuTextTest, ReplaceWordsRejectsBadArguments) {
  // The empty second word is seen only by the call that passes a count of 2. The calls with count
  // 1 stop before it, so each fails for its own null argument.
  const char *words[] = {"a", ""};
  zvxstr *out = nullptr;
  EXPECT_EQ(zvu_replace_words(nullptr, "a", 1, words, 1, upper_word, nullptr), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvu_replace_words(&out, nullptr, 1, words, 1, upper_word, nullptr), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvu_replace_words(&out, "a", 1, nullptr, 1, upper_word, nullptr), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvu_replace_words(&out, "a", 1, words, 1, nullptr, nullptr), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(zvu_replace_words(&out, "a", 1, words, 2, upper_word, nullptr), ZV_ERROR_INVALID_ARGS);
  // With a positive count a null entry is an error, whereas with a negative count it ends the
  // list.
  const char *null_word[] = {nullptr};
  EXPECT_EQ(zvu_replace_words(&out, "a", 1, null_word, 1, upper_word, nullptr), ZV_ERROR_INVALID_ARGS);
  // None of the rejected calls that were given an output may have stored anything in it.
  EXPECT_EQ(out, nullptr);
}

TEST(ZvuTextTest, ReplaceChar) {
  // The text is edited in place and the same pointer comes back, so it must be a writable array
  // and not a literal.
  char text[] = "a.b.c";
  EXPECT_EQ(zvu_replace_char(text, '.', '/'), text);
  EXPECT_STREQ(text, "a/b/c");
  EXPECT_EQ(zvu_replace_char(nullptr, 'a', 'b'), nullptr);
}

TEST(ZvuFileTest, ReadAll) {
  char *path = nullptr;
  int fd = -1;
  ASSERT_EQ(zvp_tmp_create("zvu-read-", &path, &fd), 0u);
  // The explicit length keeps the embedded zero and the 0xFF byte: 6 + 1 + 3 + 1 = 11. Without it
  // the string would end after "line1\n".
  std::string content("line1\n\0bin\xFF", 11);
  content += std::string(100000, 'z');
  ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
  close(fd);
  char *got = zvu_file_read_all(path);
  ASSERT_TRUE(got);
  // The comparison uses the known size, as strlen on the result would stop at the embedded zero.
  // The next check pins the terminator added after the content.
  EXPECT_EQ(std::string(got, content.size()), content);
  EXPECT_EQ(got[content.size()], '\0');
  free(got);

  ASSERT_EQ(truncate(path, 0), 0);
  // An empty file gives an allocated empty string that must still be freed, which keeps null as
  // the sign of failure.
  got = zvu_file_read_all(path);
  ASSERT_TRUE(got);
  EXPECT_STREQ(got, "");
  free(got);
  unlink(path);

  // The file is gone by now. Clearing errno first ensures that ENOENT comes from this call.
  errno = 0;
  EXPECT_EQ(zvu_file_read_all(path), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(zvu_file_read_all("/tmp"), nullptr);
  EXPECT_EQ(zvu_file_read_all(nullptr), nullptr);
  free(path);
}

TEST(ZvuFileTest, CmpFilesTable) {
  // The result is the difference of the first unequal bytes, with the end of a stream counting as
  // -1: "ab" against "abc" gives -1 - 99 = -100. The report names line and column from 1. When one
  // stream ends first, the column stays at the last shared byte, so that pair reports 1:2.
  const struct {
    std::string a, b;
    int want;
    const char *report;
  } cases[] = {
      {"", "", 0, ""},
      {"same\ntext", "same\ntext", 0, ""},
      {"abc", "abd", 'c' - 'd', "\nDiff at: 1:3\n"},
      {"ab\ncX", "ab\ncY", 'X' - 'Y', "\nDiff at: 2:2\n"},
      {"ab", "abc", -1 - 'c', "\nDiff at: 1:2\n"},
      {"abc", "ab", 'c' + 1, "\nDiff at: 1:2\n"},
      {"a\n", "ab", '\n' - 'b', "\nDiff at: 1:2\n"},
  };
  for (const auto &c : cases) {
    FILE *a = stream_of(c.a), *b = stream_of(c.b);
    ASSERT_TRUE(a && b);
    // Capture must begin before the call, since the report goes to stderr. An equal pair has to
    // leave it empty.
    testing::internal::CaptureStderr();
    int got = zvu_cmp_files(a, b, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.a << " | " << c.b;
    EXPECT_EQ(err, c.report) << c.a << " | " << c.b;
    // The first comparison has moved both streams, so the same result here shows that each call
    // starts from the beginning. Without the report flag the result is unchanged.
    EXPECT_EQ(zvu_cmp_files(a, b, false), c.want);  // rewinds again
    fclose(a);
    fclose(b);
  }
  FILE *f = stream_of("x");
  // Two null streams compare equal, and a null stream sorts before a real one, even on the left or
  // right side alone.
  EXPECT_EQ(zvu_cmp_files(nullptr, nullptr, false), 0);
  EXPECT_LT(zvu_cmp_files(nullptr, f, false), 0);
  EXPECT_GT(zvu_cmp_files(f, nullptr, false), 0);
  fclose(f);
}

// Every draw from any thread is one step of the single sequence: together the threads see
// exactly the outputs of one thread drawing alone.
TEST(ZvuConcurrencyTest, DrawsFromManyThreadsPartitionTheSequence) {
  const int threads = 4, per = 20000;
  zvu_rand_seed(99);
  std::vector<uint32_t> want(threads * per);
  for (auto &v : want) v = zvu_rand_u32();
  zvu_rand_seed(99);
  // The outer vector has its full size before any thread starts and is not resized later. Each
  // thread touches only its own element, so the results need no lock.
  std::vector<std::vector<uint32_t>> got(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The index is captured by value because the loop changes t while the threads run.
    pool.emplace_back([&got, t] {
      got[t].reserve(per);
      for (int i = 0; i < per; ++i) got[t].push_back(zvu_rand_u32());
    });
  }
  // All threads must have finished before their results are read.
  for (auto &th : pool) th.join();
  std::vector<uint32_t> all;
  for (auto &g : got) all.insert(all.end(), g.begin(), g.end());
  // How the threads interleave is not fixed, so both sides are sorted and compared as collections
  // of 80000 values. A step handed out twice or lost would still leave a difference.
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}
