// UTF-8 case-insensitive comparison, search and in-place lower-casing over utf8proc.
#include "zvutf8.h"

#include <utf8proc.h>

#include <cstring>

namespace {

// Decodes one code point at s (at most max bytes); an invalid byte stands for itself.
int next_cp(const char *s, size_t max, utf8proc_int32_t *cp) {
  utf8proc_ssize_t n = utf8proc_iterate((const utf8proc_uint8_t *)s, (utf8proc_ssize_t)max, cp);
  if (n <= 0) {
    *cp = (unsigned char)*s;
    return 1;
  }
  return (int)n;
}

}  // namespace

int zvutf8_ncasecmp(const char *a, const char *b, size_t n) {
  size_t ra = n, rb = n;
  while (ra > 0 && rb > 0) {
    if (!*a || !*b) return (unsigned char)*a - (unsigned char)*b;
    utf8proc_int32_t ca, cb;
    int la = next_cp(a, ra, &ca), lb = next_cp(b, rb, &cb);
    ca = utf8proc_tolower(ca);
    cb = utf8proc_tolower(cb);
    if (ca != cb) return ca < cb ? -1 : 1;
    a += la;
    b += lb;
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
      if (utf8proc_encode_char(lo, buf) == len) memcpy(p, buf, (size_t)len);
    }
    p += len;
  }
}
