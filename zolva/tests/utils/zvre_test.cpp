// Tests of the regular-expression engine: a table of match cases with group spans, invalid
// patterns, the limits on outside patterns (without stack overflow at any size), the pointer
// array contract, and one expression matched from several threads.
#include "zvre.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// unique_ptr calls this only for a non-null pointer, so a failed compile needs no special
// handling, and a test that leaves early through an ASSERT still frees its expression.
struct ReDeleter {
  void operator()(zvre *re) const { zvre_destroy(re); }
};
using RePtr = std::unique_ptr<zvre, ReDeleter>;

// k counts the leading groups that took part and stops at the first that did not. For "(a)|(b)" on
// "b" group 2 has a span, yet k is 1 because group 1 is unset. No match gives k 0 and an empty
// span list.
struct ReCase {
  const char *pattern;
  const char *text;
  int k;                                  // expected result with 64 pointers
  std::vector<std::pair<int, int>> spans;  // offsets of groups 0.. ({-1, -1}: did not take part)
};

// Span ends are exclusive, and a group inside a repetition reports its last pass: "(a|b)*c" on
// "xababc" matches 1 to 6, with group 1 at the final b, 4 to 5.
const std::vector<ReCase> kCases = {
    // Alternation: left preferred, an empty side makes the other optional.
    {"a|", "b", 1, {{0, 0}}},
    {"ab|a", "ab", 1, {{0, 2}}},
    {"a|ab", "ab", 1, {{0, 1}}},
    {"a|b|c", "xc", 1, {{1, 2}}},
    {"|b", "b", 1, {{0, 1}}},
    {"a||b", "b", 1, {{0, 1}}},
    {"|", "x", 1, {{0, 0}}},
    {"", "xyz", 1, {{0, 0}}},
    {"", "", 1, {{0, 0}}},
    // Repetition, greedy and lazy.
    {"a*?", "aaa", 1, {{0, 0}}},
    {"a*", "aaa", 1, {{0, 3}}},
    {"a+?", "aaa", 1, {{0, 1}}},
    {"a??b", "ab", 1, {{0, 2}}},
    {"a**", "aaa", 1, {{0, 3}}},
    {"a{2,3}", "aaaa", 1, {{0, 3}}},
    {"a{2,}", "aaaaa", 1, {{0, 5}}},
    {"a{2,}?", "aaaaa", 1, {{0, 2}}},
    {"a{1,3}?", "aaa", 1, {{0, 1}}},
    {"a{3}", "aa", 0, {}},
    {"a{0}", "a", 1, {{0, 0}}},
    {"x{,2}", "y", 1, {{0, 0}}},
    {"x{,2}", "xxx", 1, {{0, 2}}},
    {"x*", "", 1, {{0, 0}}},
    {"(a*)(a*)", "aa", 3, {{0, 2}, {0, 2}, {2, 2}}},
    {"(a*?)(a*)", "aa", 3, {{0, 2}, {0, 0}, {0, 2}}},
    {"(a|b)*c", "xababc", 2, {{1, 6}, {4, 5}}},
    {"((a)|b)+", "ab", 3, {{0, 2}, {1, 2}, {0, 1}}},
    // Braces that form no quantifier, and quantifiers at a sequence start, are plain bytes.
    {"x{", "x{", 1, {{0, 2}}},
    {"x{,}", "x{,}", 1, {{0, 4}}},
    {"x{}", "x{}", 1, {{0, 3}}},
    {"a{5,2}", "a{5,2}", 1, {{0, 6}}},
    {"a{2,x}", "a{2,x}", 1, {{0, 6}}},
    {"a{3", "aaa{3", 1, {{2, 5}}},
    {"{2}", "{2}", 1, {{0, 3}}},
    {"{2}", "22", 0, {}},
    {"*a", "*a", 1, {{0, 2}}},
    {"(*)", "*", 2, {{0, 1}, {0, 1}}},
    {"a|+", "+", 1, {{0, 1}}},
    {"]}", "]}", 1, {{0, 2}}},
    // Classes.
    {"[]a]", "]", 1, {{0, 1}}},
    {"[]a]", "a", 1, {{0, 1}}},
    {"[]a]", "b", 0, {}},
    {"[^-]", "-", 0, {}},
    {"[^-]", "x", 1, {{0, 1}}},
    {"[a-]", "-", 1, {{0, 1}}},
    {"[a-]", "a", 1, {{0, 1}}},
    {"[a-]", "b", 0, {}},
    {"[a-c]+", "xxabcd", 1, {{2, 5}}},
    {"[^]]", "]]x", 1, {{2, 3}}},
    {"[\\]]", "]", 1, {{0, 1}}},
    {"[a\\-z]", "b", 0, {}},
    {"[a\\-z]", "-", 1, {{0, 1}}},
    {"[\x80-\xff]", "a\x80", 1, {{1, 2}}},
    {"[\x80-\xff]", "a\xff", 1, {{1, 2}}},
    {"[\x80-\xff]", "a\x7f", 0, {}},
    {"[^a]", "", 0, {}},
    {"\xc3\xa9", "caf\xc3\xa9", 1, {{3, 5}}},
    // Escapes are the byte itself.
    {"\\.", ".", 1, {{0, 1}}},
    {"\\.", "x", 0, {}},
    {"\\d", "d", 1, {{0, 1}}},
    {"\\d", "1", 0, {}},
    {"a\\*", "aa*", 1, {{1, 3}}},
    // Any byte, anchors.
    {".*", "a\nb", 1, {{0, 3}}},
    {"a.", "a", 0, {}},
    {"^b", "ab", 0, {}},
    {"b", "ab", 1, {{1, 2}}},
    {"a$", "ab", 0, {}},
    {"a$|b", "ab", 1, {{1, 2}}},
    {"$", "abc", 1, {{3, 3}}},
    {"^a|^b", "b", 1, {{0, 1}}},
    {"(^a)?b", "xb", 1, {{1, 2}, {-1, -1}}},
    {"^*b", "xb", 1, {{1, 2}}},
    {"(^a)+b", "xab", 0, {}},
    // Groups.
    {"(a)|(b)", "b", 1, {{0, 1}, {-1, -1}, {0, 1}}},
    {"(a)(b)?", "a", 2, {{0, 1}, {0, 1}, {-1, -1}}},
    {"()", "x", 2, {{0, 0}, {0, 0}}},
    {"^/api/users/([0-9]+)/files/([a-z0-9_.-]+)$", "/api/users/42/files/a_b.txt", 3, {{0, 27}, {11, 13}, {20, 27}}},
    {"^/api/users/([0-9]+)/files/([a-z0-9_.-]+)$", "/api/users/42/files/A.txt", 0, {}},
};

void ExpectCase(const ReCase &c) {
  SCOPED_TRACE(std::string("pattern \"") + c.pattern + "\" text \"" + c.text + "\"");
  RePtr re(zvre_compile(c.pattern));
  // An ASSERT in a void helper leaves only the helper, so the table loop goes on with the next
  // case.
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(zvre_pattern(re.get()), c.pattern);
  // Left uninitialised: the null checks below hold only if the match call itself writes the
  // pointers, also when nothing matches.
  const char *mp[64];
  int k = zvre_match(re.get(), c.text, mp, 64);
  EXPECT_EQ(k, c.k);
  for (size_t g = 0; g < c.spans.size(); g++) {
    auto [s, e] = c.spans[g];
    // A negative start marks a group that took no part; both of its pointers must be null, not an
    // empty span.
    if (s < 0) {
      EXPECT_EQ(mp[2 * g], nullptr) << "group " << g;
      EXPECT_EQ(mp[2 * g + 1], nullptr) << "group " << g;
    } else {
      // EXPECT_EQ on two const char pointers compares addresses, so this checks the position in
      // the text and not just equal content.
      EXPECT_EQ(mp[2 * g], c.text + s) << "group " << g;
      EXPECT_EQ(mp[2 * g + 1], c.text + e) << "group " << g;
    }
  }
  // Everything behind the listed groups must be null. With three spans the check starts at pointer
  // 6; for a case without a match it starts at 0 and covers all 64.
  for (size_t i = 2 * c.spans.size(); i < 64; i++) EXPECT_EQ(mp[i], nullptr) << "pointer " << i;
}

TEST(Zvre, MatchTable) {
  for (const ReCase &c : kCases) ExpectCase(c);
}

TEST(Zvre, InvalidPatternsDoNotCompile) {
  // Counts above 1000 are refused in either position, also when their digits would overflow an
  // integer. In "(a{1000}){1000}" each count is in range, but together they ask for 1,000,000
  // copies.
  const char *bad[] = {")", "a)", "(a))", "(", "(a", "((a)", "[a", "[]", "[^]", "[z-a]", "[a-\\", "a\\",
                       "\\", "[\\", "a{1001}", "a{0,1001}", "a{1001,}", "a{,1001}", "a{99999999999999999999}",
                       "a{1,99999999999999999999999}", "(a{1000}){1000}", "((a{1000}){1000}){1000}"};
  for (const char *p : bad) EXPECT_EQ(zvre_compile(p), nullptr) << p;
  EXPECT_EQ(zvre_compile(nullptr), nullptr);
}

// Compiles and matches text; returns the result and leaves the spans in mp.
int CompileAndMatch(const std::string &pattern, const char *text, const char **mp, int n, bool *compiled) {
  // The expression dies when this function returns. The spans point into text, so they stay usable
  // for as long as the caller keeps text alive.
  RePtr re(zvre_compile(pattern.c_str()));
  *compiled = re != nullptr;
  // A failed compile and a text without a match both give 0; the compiled flag tells them apart.
  return re ? zvre_match(re.get(), text, mp, n) : 0;
}

TEST(Zvre, LimitsAreExactAndHugePatternsFailCleanly) {
  const char *mp[64];
  bool ok;
  std::string a1000(1000, 'a');
  EXPECT_EQ(CompileAndMatch("a{1000}", a1000.c_str(), mp, 64, &ok), 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(mp[1], a1000.c_str() + 1000);
  // The anchor makes the optional copies run to the end of the text, so all 1000 of them are
  // needed for a match at offset 0.
  EXPECT_EQ(CompileAndMatch("a{0,1000}$", a1000.c_str(), mp, 64, &ok), 1);
  EXPECT_TRUE(ok);

  // One group per level, up to the exact depth limit. The result stops at 32 because 64 pointers
  // hold 32 pairs.
  std::string nest = std::string(ZVRE_MAX_DEPTH, '(') + "a" + std::string(ZVRE_MAX_DEPTH, ')');
  EXPECT_EQ(CompileAndMatch(nest, "xa", mp, 64, &ok), 32);
  ASSERT_TRUE(ok);
  // Start minus end of the last pair that fits, group 31: -1 means that it spans the single byte
  // "a".
  EXPECT_EQ(mp[62] - mp[63], -1);
  // One more level goes over the depth limit, so the same shape no longer compiles.
  nest = "(" + nest + ")";
  EXPECT_EQ(zvre_compile(nest.c_str()), nullptr);

  // A pattern of exactly the maximum length, with every alternative empty; a single byte more is
  // refused below.
  std::string bars(ZVRE_MAX_PATTERN, '|');
  EXPECT_EQ(CompileAndMatch(bars, "x", mp, 64, &ok), 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(zvre_compile((bars + "|").c_str()), nullptr);

  // Long chains stay off the C stack when emitting and adding threads.
  std::string stars = "a" + std::string(16000, '*');
  EXPECT_EQ(CompileAndMatch(stars, "baaa", mp, 64, &ok), 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(mp[1] - mp[0], 0);  // the empty match at 0 wins
  std::string alts;
  for (int i = 0; i < 5000; i++) alts += "a|";
  alts += "b";
  // Neither "x" nor any of the 5000 "a" branches matches, so the result depends on reaching the
  // last branch at offset 1.
  EXPECT_EQ(CompileAndMatch(alts, "xb", mp, 64, &ok), 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(mp[1] - mp[0], 1);

  // Near and beyond the program limit.
  std::string bytes(ZVRE_MAX_PATTERN - 1, 'a');
  // The anchor and the bytes together are exactly ZVRE_MAX_PATTERN long. The extra b in the text
  // does no harm, since the pattern has no end anchor.
  EXPECT_EQ(CompileAndMatch("^" + bytes, (bytes + "b").c_str(), mp, 64, &ok), 1);
  EXPECT_TRUE(ok);
  // The pattern text is short and each count is allowed, but written out it needs 4 * 1000 + 15 *
  // 1000 = 19000 class copies.
  EXPECT_EQ(zvre_compile("[a-z]{1000}[a-z]{1000}[a-z]{1000}[a-z]{1000}([a-z]{0,1000}){15}"), nullptr);

  // 10^5 levels and bars: refused by the length limit, without touching the stack.
  std::string deep = std::string(100000, '(') + std::string(100000, ')');
  EXPECT_EQ(zvre_compile(deep.c_str()), nullptr);
  std::string bars5(100000, '|');
  EXPECT_EQ(zvre_compile(bars5.c_str()), nullptr);
}

TEST(Zvre, PointerArrayContract) {
  RePtr re(zvre_compile("(a)(b)"));
  ASSERT_NE(re, nullptr);
  const char *text = "xab";
  const char *mp[70];
  // Filled with a non-null value, so that a null found later was written by the match call.
  for (auto &p : mp) p = text;

  // Cleared before each failing call, otherwise an EINVAL left by the previous one would satisfy
  // the check.
  errno = 0;
  EXPECT_EQ(zvre_match(re.get(), text, mp, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(zvre_match(re.get(), text, mp, -2), -1);
  EXPECT_EQ(errno, EINVAL);

  // The text matches, but the result counts the pairs that were filled, so without room it is 0,
  // the same as for no match.
  EXPECT_EQ(zvre_match(re.get(), text, mp, 0), 0);
  // With room for one pair only the whole match is reported, 1 to 3, and the result is 1 although
  // the pattern has two groups.
  EXPECT_EQ(zvre_match(re.get(), text, mp, 2), 1);
  EXPECT_EQ(mp[0], text + 1);
  EXPECT_EQ(mp[1], text + 3);
  EXPECT_EQ(zvre_match(re.get(), text, mp, 4), 2);
  EXPECT_EQ(mp[3], text + 2);

  // Refilled because the calls above left spans behind. Without a match all 70 pointers become
  // null, including those past the 64th.
  for (auto &p : mp) p = text;
  EXPECT_EQ(zvre_match(re.get(), "ba", mp, 70), 0);
  for (auto *p : mp) EXPECT_EQ(p, nullptr);

  // More groups than 32: only 64 pointers are filled.
  std::string many;
  for (int i = 0; i < 40; i++) many += "(x)";
  RePtr big(zvre_compile(many.c_str()));
  ASSERT_NE(big, nullptr);
  std::string xs(40, 'x');
  for (auto &p : mp) p = text;
  EXPECT_EQ(zvre_match(big.get(), xs.c_str(), mp, 70), 32);
  // Pointer 63 is the end of group 31, which matched the 31st x, at offset 30 to 31.
  EXPECT_EQ(mp[63], xs.c_str() + 31);
  for (int i = 64; i < 70; i++) EXPECT_EQ(mp[i], nullptr);

  zvre_destroy(nullptr);
}

TEST(ZvreConcurrency, OneExpressionManyThreads) {
  RePtr re(zvre_compile("^/api/users/([0-9]+)/files/([a-z0-9_.-]+)$"));
  ASSERT_NE(re, nullptr);
  const std::string hit = "/api/users/12345/files/report-2024.pdf";
  const std::string miss = "/api/users/12345/files/Report.pdf";
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value, as the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        const char *mp[64];
        // Threads with neighbouring numbers start on opposite texts, so matching and failing runs
        // overlap on the shared expression.
        if ((i + t) % 2 == 0) {
          // "/api/users/" is 11 bytes long and "12345" ends at 16; the second group runs to the
          // end of the text.
          if (zvre_match(re.get(), hit.c_str(), mp, 64) != 3 || mp[2] != hit.c_str() + 11 ||
              mp[3] != hit.c_str() + 16 || mp[5] != hit.c_str() + hit.size())
            faults++;
        } else if (zvre_match(re.get(), miss.c_str(), mp, 64) != 0) {
          // The capital R is outside the class and both ends are anchored, so nothing may match.
          faults++;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
