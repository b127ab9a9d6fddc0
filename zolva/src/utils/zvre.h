// Small regular-expression engine: pattern -> parse tree -> Pike VM program, matched in one
// pass over a NUL-terminated text without backtracking (leftmost match, alternation order and
// greedy/lazy priorities as a backtracking engine would report them).
// A compiled expression is read-only while matching: any number of threads may match with it
// at once; compiling and destroying are the owner's business.
#pragma once

#include <cstdint>

struct zvre;

// Limits for patterns that come from outside; a pattern beyond any of them does not compile.
enum : uint32_t {
  ZVRE_MAX_PATTERN = 16384,  // pattern bytes
  ZVRE_MAX_DEPTH = 256,      // nesting of groups
  ZVRE_MAX_REPEAT = 1000,    // any number inside braces
  ZVRE_MAX_PROGRAM = 32768,  // instructions of the compiled program
};

// Compiles pattern. Returns null when the pattern is invalid, exceeds a limit above, or memory
// runs out. The pattern is borrowed, not copied: it must outlive every zvre_pattern call.
// Free the result with zvre_destroy.
zvre *zvre_compile(const char *pattern);

// Matches re against the NUL-terminated text, filling mp[0..n) with start/end pointers into text
// (pair i is group i, end exclusive, group 0 the whole match; at most 32 groups; null when a
// group did not take part). Returns the number of leading groups that took part, 0 for no match
// (also when n is 0 or memory runs short), -1 with errno EINVAL when n is odd or negative.
int zvre_match(const zvre *re, const char *text, const char **mp, int n);

// Frees re; null is ignored.
void zvre_destroy(zvre *re);

// The pattern text given to zvre_compile (borrowed).
const char *zvre_pattern(const zvre *re);
