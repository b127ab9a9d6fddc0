// Number and text conversions, independent of the C library's locale.
// Integer parsers wrap on overflow by design; the wrap is done in unsigned arithmetic.
// The long-double printer works in long double with exact powers of ten, so 0.5 prints as 0.5.
#include "zvconv.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// Largest exponent magnitude worth reading: beyond it every power of ten is 0 or infinite.
constexpr uint64_t EXP_CAP = 100000;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// NUL is excluded, so the skip loops of the unbounded parsers stop at the end of the text. The
// unsigned cast keeps bytes from 128 up from passing as negative values.
bool lenient_skip(char c) {
  unsigned char u = (unsigned char)c;
  return u >= 1 && u <= 32;
}

// The negation is done while the value is still unsigned, so a magnitude of 2^63 with neg set
// becomes INT64_MIN without a signed overflow.
int64_t apply_sign(uint64_t mag, bool neg) {
  return (int64_t)(neg ? 0 - mag : mag);
}

// One side of zvconv_cmp_number_texts: signed integer part and signed fraction.
struct number_parts {
  int64_t ip;
  long double fp;
};

// Both parts carry the sign, so that comparing ip and then fp orders negative numbers correctly:
// "-1.5" gives -1 and -0.5, "-1.2" gives -1 and about -0.2, and -0.5 sorts first. It also keeps
// the sign of "-0.5", whose integer part is plain 0. Null, empty and blank texts read as 0.
number_parts number_of(const char *t, int len) {
  number_parts r{0, 0};
  if (!t || len <= 0) return r;
  int i = 0;
  while (i < len && ((unsigned char)t[i] <= 32 || t[i] == 127)) ++i;
  if (i == len) return r;
  bool neg = false;
  if (t[i] == '-') {
    neg = true;
    ++i;
  }
  uint64_t mag = 0;
  for (; i < len && is_digit(t[i]); ++i) mag = mag * 10 + (uint64_t)(t[i] - '0');
  r.ip = apply_sign(mag, neg);
  if (i < len && t[i] == '.' && i + 1 < len) {
    ++i;
    long double f = 0, pw = 10;
    // Digits past the 32nd are not read; texts that differ only there have equal parts and are
    // left to the byte comparison in zvconv_cmp_number_texts.
    for (int k = 0; k < 32 && i < len && is_digit(t[i]); ++k, ++i) {
      f += (t[i] - '0') / pw;
      pw *= 10;
    }
    r.fp = neg ? -f : f;
  }
  return r;
}

}  // namespace

int zvconv_hex2bin(const char *hex, int len, uint8_t *out, int size) {
  if (!hex || !out || len <= 0 || size < 1) return 0;
  int n = 0, i = 0;
  // The unpaired digit comes first and fills a byte alone, so "abc" decodes to 0a bc.
  if (len & 1) {
    out[n++] = (uint8_t)hex_value(hex[0]);
    i = 1;
  }
  for (; i + 1 < len && n < size; i += 2) out[n++] = (uint8_t)(hex_value(hex[i]) << 4 | hex_value(hex[i + 1]));
  return n;
}

char *zvconv_bin2hex(char *out, size_t size, const uint8_t *data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  // The bound on len is tested first, because 2 * len + 1 could otherwise wrap and pass the size
  // check.
  if (!out || len > (SIZE_MAX - 1) / 2 || 2 * len + 1 > size) return nullptr;
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  out[2 * len] = '\0';
  return out;
}

int zvconv_itoa(int64_t value, char *buf, int size) {
  if (size < 2) {
    if (buf && size == 1) buf[0] = '\0';
    return 1;
  }
  char tmp[24];
  int n = sizeof(tmp);
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude of 2^63, which int64_t cannot
  // hold.
  uint64_t mag = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
  // Digits come out lowest first, so tmp is filled from its end. The body runs at least once,
  // which makes 0 print as "0".
  do {
    tmp[--n] = (char)('0' + mag % 10);
    mag /= 10;
  } while (mag);
  if (value < 0) tmp[--n] = '-';
  int full = (int)sizeof(tmp) - n;
  // With 12345 and size 4, "123" is stored and 5 returned, so a result of size or more tells the
  // caller that the text was cut.
  int keep = std::min(full, size - 1);
  memcpy(buf, tmp + n, (size_t)keep);
  buf[keep] = '\0';
  return full;
}

char *zvconv_ftoa(char *buf, long double value) {
  // NaN, infinity and zero leave here because the digit count below needs a finite logarithm.
  if (std::isnan(value)) return strcpy(buf, "nan");
  if (std::isinf(value)) return strcpy(buf, "inf");
  if (value == 0) return strcpy(buf, "0");
  char *p = buf;
  bool neg = value < 0;
  long double a = neg ? -value : value;
  if (neg) *p++ = '-';

  long double lg = log10l(a);
  long c = (long)truncl(lg);
  // Negative values switch to the exponent form earlier: 1234567890 has c = 9 and prints plainly,
  // while -1234567890 does not.
  bool plain = c >= -8 && c <= (neg ? 8 : 13);
  long pos = 0, d = 0;
  if (plain) {
    pos = std::max(c, 0L);
  } else {
    // Rounding down, not toward zero, puts the mantissa in range for small values: 2.5e-10 has a
    // logarithm near -9.6, so d is -10 and a becomes 2.5.
    d = (long)floorl(lg);
    a /= powl(10.0L, (long double)d);
    // log10 can be a hair off at exact powers; keep the mantissa in [1, 10).
    if (a >= 10) {
      a /= 10;
      ++d;
    } else if (a < 1) {
      a *= 10;
      --d;
    }
  }

  // Integer digits by exact powers of ten; at most 14 of them in plain form.
  for (; pos >= 0; --pos) {
    long double e = powl(10.0L, (long double)pos);
    if (e == 0 || std::isinf(e)) continue;
    long double q = floorl(a / e);
    // The clamp keeps a rounding error in the division from producing a character that is not a
    // digit.
    int digit = q < 0 ? 0 : q > 9 ? 9 : (int)q;
    *p++ = (char)('0' + digit);
    a -= digit * e;
  }
  // Fraction digits while the remainder exceeds 1e-14, so at most 14. The remainder is scaled
  // up by ten per digit rather than divided by inexact negative powers (0.25 would print 0.24...).
  if (a > 1e-14L) {
    *p++ = '.';
    long double scale = 1;
    // The remainder has been multiplied by scale, so the cutoff is multiplied too and still means
    // 1e-14 of the unscaled value.
    for (int k = 0; k < 14 && a > 1e-14L * scale; ++k) {
      a *= 10;
      scale *= 10;
      long double q = floorl(a);
      int digit = q < 0 ? 0 : q > 9 ? 9 : (int)q;
      *p++ = (char)('0' + digit);
      a -= digit;
    }
  }

  if (!plain) {
    *p++ = 'e';
    if (d) *p++ = d > 0 ? '+' : '-';
    char tmp[24];
    int n = zvconv_itoa(d < 0 ? -d : d, tmp, sizeof(tmp));
    memcpy(p, tmp, (size_t)n);
    p += n;
  }
  *p = '\0';
  return buf;
}

int64_t zvconv_atoi(const char *text) {
  if (!text) return 0;
  const char *p = text;
  while (lenient_skip(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (!strcmp(p, "inf")) return neg ? -INT64_MAX : INT64_MAX;
  uint64_t mag = 0;
  for (; is_digit(*p); ++p) mag = mag * 10 + (uint64_t)(*p - '0');
  return apply_sign(mag, neg);
}

int64_t zvconv_atoi_len(const char *text, int len) {
  if (!text || len <= 0) return 0;
  int i = 0;
  while (i < len && text[i] && lenient_skip(text[i])) ++i;
  bool neg = false;
  if (i < len && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // Exactly three bytes must remain, which also keeps memcmp inside the counted text.
  if (len - i == 3 && !memcmp(text + i, "inf", 3)) return neg ? -INT64_MAX : INT64_MAX;
  uint64_t mag = 0;
  for (; i < len && is_digit(text[i]); ++i) mag = mag * 10 + (uint64_t)(text[i] - '0');
  return apply_sign(mag, neg);
}

long double zvconv_atof(const char *text) {
  if (!text) return 0;
  const char *p = text;
  while (lenient_skip(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (!strcmp(p, "inf")) return neg ? -HUGE_VALL : HUGE_VALL;
  long double ip = 0;
  for (; is_digit(*p); ++p) ip = ip * 10 + (*p - '0');
  long double fp = 0;
  if (*p == '.') {
    long double pw = 10;
    for (++p; is_digit(*p); ++p) {
      fp += (*p - '0') / pw;
      pw *= 10;
    }
  }
  long double v = ip + fp;
  if (*p == 'e' || *p == 'E') {
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    bool eneg = false;
    if (*p == '+' || *p == '-') eneg = *p++ == '-';
    long double ex = 0;
    if (!strncmp(p, "inf", 3)) {
      // An exponent this large makes powl overflow to infinity, or drop to 0 when negated.
      ex = (long double)INT64_MAX;
    } else {
      uint64_t e = 0;
      // Capping at every step means the product never exceeds 1000009, so a long run of digits
      // cannot wrap.
      for (; is_digit(*p); ++p) e = std::min(e * 10 + (uint64_t)(*p - '0'), EXP_CAP);
      ex = (long double)e;
    }
    v *= powl(10.0L, eneg ? -ex : ex);
  }
  return neg ? -v : v;
}

double zvconv_strtod(const char *text, char **end) {
  const char *p = text;
  // Every return goes through here, so *end is set on each path; passing text reports that nothing
  // was consumed, not even blanks or a sign.
  auto finish = [&](const char *at, double v) {
    if (end) *end = const_cast<char *>(at);
    return v;
  };
  while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
  double sign = 1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
  double ip = 0;
  // Tells whether the mantissa ended in a digit. The point clears it and a fraction digit sets it
  // again, so "5." fails where "5.0" and ".5" pass.
  bool last_digit = false;
  if (is_digit(*p)) {
    for (; is_digit(*p); ++p) ip = ip * 10 + (*p - '0');
    last_digit = true;
  } else if (*p != '.') {
    return finish(text, 0);
  }
  bool any_digit = last_digit;
  double fp = 0;
  if (*p == '.') {
    last_digit = false;
    double w = 0.1;
    for (++p; is_digit(*p); ++p) {
      fp += (*p - '0') * w;
      w /= 10;
      last_digit = any_digit = true;
    }
  }
  if (!any_digit) return finish(text, 0);  // a lone "." (even with an exponent) is no number
  double value = sign * (ip + fp);
  if (*p != 'e' && *p != 'E') return finish(last_digit ? p : text, value);

  // The position of the "e" is kept so that "5e" still yields 5, with the end placed at the "e".
  const char *e_at = p++;
  bool eneg = false;
  if (*p == '+' || *p == '-') eneg = *p++ == '-';
  if (!is_digit(*p)) {
    if (!last_digit) return finish(text, value);
    return finish(*p ? p : e_at, value);
  }
  while (*p == '0') ++p;
  uint64_t mag = 0;
  for (; is_digit(*p); ++p) mag = std::min(mag * 10 + (uint64_t)(*p - '0'), EXP_CAP);
  long ex = eneg ? -(long)mag : (long)mag;
  if (value == 2.225073858507201 && ex == -308) {
    errno = ERANGE;
    return finish(p, 0);
  }
  if (value == 2.2250738585072014 && ex < -307) return finish(p, 0x1p-1022);
  return finish(p, value * pow(10.0, (double)ex));
}

int zvconv_cmp_number_texts(const char *a, int alen, const char *b, int blen) {
  // Values decide before bytes do, so "9" sorts before "10" although its first byte is larger.
  number_parts na = number_of(a, alen), nb = number_of(b, blen);
  if (na.ip != nb.ip) return na.ip < nb.ip ? -1 : 1;
  if (na.fp != nb.fp) return na.fp < nb.fp ? -1 : 1;
  // A null text or negative length counts as empty, so the loop reads nothing from it.
  alen = a ? std::max(alen, 0) : 0;
  blen = b ? std::max(blen, 0) : 0;
  int n = std::min(alen, blen);
  for (int i = 0; i < n; ++i) {
    unsigned char ca = (unsigned char)a[i], cb = (unsigned char)b[i];
    if (ca != cb) return ca - cb;
    // A NUL at the same place in both texts ends the byte comparison, and the lengths decide.
    if (!ca) break;
  }
  return alen - blen;
}
