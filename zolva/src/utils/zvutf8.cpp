// The UTF-8 check, and case-insensitive comparison, search and in-place lower-casing over
// utf8proc.
#include "zvutf8.h"

#include <utf8proc.h>

#include <cstring>

namespace {

// Decodes one code point at s (at most max bytes); an invalid byte stands for itself.
int next_cp(const char *s, size_t max, utf8proc_int32_t *cp) {
  // utf8proc_iterate gives a result of zero or less when no valid sequence starts at s. Stepping
  // one byte then keeps the callers' loops moving through broken text.
  utf8proc_ssize_t n = utf8proc_iterate((const utf8proc_uint8_t *)s, (utf8proc_ssize_t)max, cp);
  if (n <= 0) {
    *cp = (unsigned char)*s;
    return 1;
  }
  return (int)n;
}

}  // namespace

size_t zvutf8_seq_len(const char *text, size_t n) {
  const unsigned char *p = (const unsigned char *)text;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  // The second byte's range shuts out overlong forms, surrogates and what lies above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and give 0: they are continuation bytes,
  // leads of overlong pairs, or leads above the code space.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first so that p[1] is read only when it exists. With E0 80 80, lo is
  // 0xA0 and the second byte fails, which rejects an overlong form.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

bool zvutf8_valid(const char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    size_t k = zvutf8_seq_len(s + i, n - i);
    if (!k) return false;
    i += k;
  }
  return true;
}

bool zvutf8_valid_text(const char *s, size_t n) {
  return (n == 0 || !memchr(s, 0, n)) && zvutf8_valid(s, n);
}

int zvutf8_ncasecmp(const char *a, const char *b, size_t n) {
  size_t ra = n, rb = n;
  while (ra > 0 && rb > 0) {
    // When one text ends first it sorts lower: "a" against "ab" gives 0 - 'b', negative. When both
    // end here the difference is 0.
    if (!*a || !*b) return (unsigned char)*a - (unsigned char)*b;
    utf8proc_int32_t ca, cb;
    int la = next_cp(a, ra, &ca), lb = next_cp(b, rb, &cb);
    ca = utf8proc_tolower(ca);
    cb = utf8proc_tolower(cb);
    if (ca != cb) return ca < cb ? -1 : 1;
    a += la;
    b += lb;
    // Each side has its own budget because code points that lower to the same value can differ in
    // length: the Kelvin sign takes three bytes, the k it lowers to takes one.
    ra -= (size_t)la;
    rb -= (size_t)lb;
  }
  return 0;
}

const char *zvutf8_casestr(const char *haystack, const char *needle) {
  if (!haystack || !needle) return nullptr;
  size_t nl = strlen(needle);
  if (!nl) return haystack;
  for (const char *h = haystack; *h;) {
    // Match needle's code points one by one from h.
    const char *p = h, *q = needle;
    while (*q && *p) {
      utf8proc_int32_t cp, cq;
      int lp = next_cp(p, 4, &cp), lq = next_cp(q, 4, &cq);
      if (utf8proc_tolower(cp) != utf8proc_tolower(cq)) break;
      p += lp;
      q += lq;
    }
    // Tested on needle alone, so a match that ends exactly at the end of haystack counts, while a
    // haystack that runs out first does not.
    if (!*q) return h;
    utf8proc_int32_t cp;
    h += next_cp(h, 4, &cp);
  }
  return nullptr;
}

void zvutf8_lwr(char *text) {
  if (!text) return;
  for (char *p = text; *p;) {
    utf8proc_int32_t cp;
    int len = next_cp(p, 4, &cp);
    utf8proc_int32_t lo = utf8proc_tolower(cp);
    if (lo != cp) {
      utf8proc_uint8_t buf[4];
      // The length test also keeps invalid bytes: a stray 0xC9 lowers to U+00E9, which encodes to
      // two bytes instead of one, so nothing is written.
      if (utf8proc_encode_char(lo, buf) == len) memcpy(p, buf, (size_t)len);
    }
    p += len;
  }
}
