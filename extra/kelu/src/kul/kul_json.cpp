// JSON text: the lenient recursive parser into node trees and the tree printer.
// Leniencies kept on purpose: commas are optional separators (trailing ones accepted), text
// after the first value is ignored, leading zeros are read, a backslash before any other
// character stays a backslash. Strict where output would otherwise be wrong: UTF-8 is
// validated, lone surrogates are refused, numbers follow the JSON grammar after their digits.
// All parser state lives in one record on the caller's stack.
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kul_int.h"
#include "kul_json.h"

namespace {

struct parser {
  zvpool *pool;
  const char *p;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const char *s, unsigned *out) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    int h = hexval(s[i]);
    if (h < 0) return false;
    v = (v << 4) | (unsigned)h;
  }
  *out = v;
  return true;
}

// Length of the valid UTF-8 sequence at s (lead byte >= 0x80), or 0.
int utf8_seq(const unsigned char *s) {
  unsigned c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return (s[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = s[1];
    if ((c1 & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = s[1];
    if ((c1 & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Whether len bytes at s are valid UTF-8 (the rules the parser applies to texts).
bool utf8_valid(const unsigned char *s, size_t len) {
  for (size_t i = 0; i < len;) {
    unsigned c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!need || len - i < need || utf8_seq(s + i) != (int)need) return false;
    i += need;
  }
  return true;
}

// Decodes the text after an opening quote. With dst null only measures (*len) and checks.
// *end receives the position after the closing quote.
zvrc scan_text(const char *s, char *dst, int *len, const char **end) {
  int n = 0;
  const unsigned char *p = (const unsigned char *)s;
  for (;;) {
    unsigned c = *p;
    if (c == '"') break;
    if (c == 0) return KUL_ERROR_PARSE_UNQUOTED_STRING;
    if (c == '\\') {
      unsigned e = p[1];
      char out = 0;
      switch (e) {
        case '"': case '/': case '\\': out = (char)e; break;
        case 'b': out = 0x08; break;
        case 'f': out = 0x0C; break;
        case 'n': out = 0x0A; break;
        case 'r': out = 0x0D; break;
        case 't': out = 0x09; break;
        case 'u': {
          unsigned cp;
          if (!read_hex4((const char *)p + 2, &cp)) return KUL_ERROR_PARSE_INVALID_CODEPOINT;
          p += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (p[0] != '\\' || p[1] != 'u' || !read_hex4((const char *)p + 2, &lo) || lo < 0xDC00 || lo > 0xDFFF)
              return KUL_ERROR_PARSE_INVALID_CODEPOINT;
            p += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (!utf8proc_codepoint_valid((utf8proc_int32_t)cp)) return KUL_ERROR_PARSE_INVALID_CODEPOINT;
          utf8proc_uint8_t buf[4];
          utf8proc_ssize_t k = utf8proc_encode_char((utf8proc_int32_t)cp, buf);
          if (k <= 0) return KUL_ERROR_PARSE_INVALID_CODEPOINT;
          if (dst) memcpy(dst + n, buf, (size_t)k);
          n += (int)k;
          continue;
        }
        default:
          // Not an escape: the backslash stays and the next character is read as usual.
          if (dst) dst[n] = '\\';
          n++;
          p++;
          continue;
      }
      if (dst) dst[n] = out;
      n++;
      p += 2;
      continue;
    }
    if (c < 0x80) {
      if (dst) dst[n] = (char)c;
      n++;
      p++;
      continue;
    }
    int k = utf8_seq(p);
    if (!k) return KUL_ERROR_PARSE_INVALID_UTF8;
    if (dst) memcpy(dst + n, p, (size_t)k);
    n += k;
    p += k;
    if (n > INT_MAX - 8) return KUL_ERROR_PARSE_JSON;
  }
  *len = n;
  *end = (const char *)p + 1;
  return 0;
}

zvrc read_text(parser &ps, const char **out, int *out_len) {
  const char *end;
  int len;
  zvrc rc = scan_text(ps.p, nullptr, &len, &end);
  if (rc) return rc;
  if (len == 0) {
    *out = "";
  } else {
    char *buf = (char *)zvpool_alloc((size_t)len + 1, ps.pool);
    if (!buf) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM));
    rc = scan_text(ps.p, buf, &len, &end);
    if (rc) return rc;
    buf[len] = 0;
    *out = buf;
  }
  *out_len = len;
  ps.p = end;
  return 0;
}

// A JSON number at ps.p: '-'? digits (leading zeros accepted) ('.' digits)? ([eE] [+-]? digits)?
zvrc read_number(parser &ps, KUL_NODE *n) {
  const char *s = ps.p, *q = s;
  if (*q == '-') q++;
  if (!is_digit(*q)) return KUL_ERROR_PARSE_JSON;
  bool neg = *s == '-';
  uint64_t acc = 0;
  bool overflow = false;
  while (is_digit(*q)) {
    unsigned d = (unsigned)(*q - '0');
    if (acc > (UINT64_MAX - d) / 10) overflow = true;
    else acc = acc * 10 + d;
    q++;
  }
  uint64_t lim = neg ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
  if (acc > lim) overflow = true;
  bool frac = *q == '.' || *q == 'e' || *q == 'E';
  if (!frac && !overflow) {
    n->type = KUL_TYPE_I64;
    n->value.i64 = neg ? (int64_t)(0 - acc) : (int64_t)acc;
    ps.p = q;
    return 0;
  }
  if (*q == '.') {
    q++;
    if (!is_digit(*q)) return KUL_ERROR_PARSE_JSON;
    while (is_digit(*q)) q++;
  }
  if (*q == 'e' || *q == 'E') {
    q++;
    if (*q == '+' || *q == '-') q++;
    if (!is_digit(*q)) return KUL_ERROR_PARSE_JSON;
    while (is_digit(*q)) q++;
  }
  // An integer past the 64-bit range is read as a double too, so printed large doubles read
  // back.
  n->type = KUL_TYPE_F64;
  zvrc rc = kul_read_double(s, q, &n->value.f64);
  if (rc) return rc;
  ps.p = q;
  return 0;
}

KUL_NODE *new_node(parser &ps, KUL_NODE *parent, const char *key, int klidx) {
  KUL_NODE *n = (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), ps.pool);
  if (!n) return nullptr;
  n->key = key;
  n->klidx = klidx;
  if (parent) kul_node_add(parent, n);  // array elements get their position here
  return n;
}

zvrc read_value(parser &ps, int depth, KUL_NODE *parent, const char *key, int klidx, KUL_NODE **out);

zvrc read_array(parser &ps, int depth, KUL_NODE *arr) {
  ps.p++;  // '['
  int idx = 0;
  for (;;) {
    KUL_NODE *child = nullptr;
    zvrc rc = read_value(ps, depth + 1, arr, nullptr, idx, &child);
    if (rc) return rc;
    if (child) idx++;
    if (*ps.p == ']') {
      ps.p++;
      return 0;
    }
  }
}

zvrc read_object(parser &ps, int depth, KUL_NODE *obj) {
  ps.p++;  // '{'
  for (;;) {
    while ((*ps.p >= 0x01 && *ps.p <= 0x20) || *ps.p == ',') ps.p++;
    if (*ps.p == '}') {
      ps.p++;
      return 0;
    }
    if (*ps.p != '"') return KUL_ERROR_PARSE_JSON;
    ps.p++;
    const char *key;
    int klen;
    zvrc rc = read_text(ps, &key, &klen);
    if (rc) return rc;
    while (*ps.p >= 0x01 && *ps.p <= 0x20) ps.p++;
    if (*ps.p != ':') return KUL_ERROR_PARSE_JSON;
    ps.p++;
    if (*ps.p == '}') {  // a member without value is dropped
      ps.p++;
      return 0;
    }
    KUL_NODE *child = nullptr;
    rc = read_value(ps, depth + 1, obj, key, (int)strlen(key), &child);
    if (rc) return rc;
    if (!child) return KUL_ERROR_PARSE_JSON;
  }
}

zvrc read_value(parser &ps, int depth, KUL_NODE *parent, const char *key, int klidx, KUL_NODE **out) {
  *out = nullptr;
  if (depth >= KUL_MAX_DEPTH) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
  for (char c = *ps.p; c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; c = *++ps.p) {
  }
  char c = *ps.p;
  if (c == ']') return 0;
  KUL_NODE *n;
  switch (c) {
    case '"': {
      ps.p++;
      const char *s;
      int len;
      zvrc rc = read_text(ps, &s, &len);
      if (rc) return rc;
      if (!(n = new_node(ps, parent, key, klidx))) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM));
      n->type = KUL_TYPE_STR;
      n->value.str = s;
      n->vsize = len;
      break;
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      KUL_NODE tmp{};
      zvrc rc = read_number(ps, &tmp);
      if (rc) return rc;
      if (!(n = new_node(ps, parent, key, klidx))) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM));
      n->type = tmp.type;
      n->value = tmp.value;
      break;
    }
    case '[':
    case '{': {
      if (!(n = new_node(ps, parent, key, klidx))) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM));
      n->type = c == '[' ? KUL_TYPE_ARRAY : KUL_TYPE_OBJECT;
      *out = n;
      return c == '[' ? read_array(ps, depth, n) : read_object(ps, depth, n);
    }
    case 't':
    case 'f':
    case 'n': {
      KUL_TYPE t;
      bool b = false;
      if (!strncmp(ps.p, "true", 4)) {
        t = KUL_TYPE_BOOL;
        b = true;
        ps.p += 4;
      } else if (!strncmp(ps.p, "false", 5)) {
        t = KUL_TYPE_BOOL;
        ps.p += 5;
      } else if (!strncmp(ps.p, "null", 4)) {
        t = KUL_TYPE_NULL;
        ps.p += 4;
      } else {
        return KUL_ERROR_PARSE_JSON;
      }
      if (!(n = new_node(ps, parent, key, klidx))) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM));
      n->type = t;
      n->value.vbool = b;
      break;
    }
    default: return KUL_ERROR_PARSE_JSON;
  }
  *out = n;
  return 0;
}

// --- Tree printer ------------------------------------------------------------------------

struct node_printer {
  KUL_PRINTER pr;
  void *op;
  unsigned flags;
};

zvrc print_node(node_printer &np, const KUL_NODE *n, int level) {
  if (level >= KUL_MAX_DEPTH) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
  zvrc rc;
  switch (n->type) {
    case KUL_TYPE_NULL: return np.pr("null", 4, 0, 1, np.op);
    case KUL_TYPE_BOOL: return n->value.vbool ? np.pr("true", 4, 0, 1, np.op) : np.pr("false", 5, 0, 1, np.op);
    case KUL_TYPE_I64: return kul_print_i64(n->value.i64, np.pr, np.op);
    case KUL_TYPE_F64: return kul_print_double(n->value.f64, np.pr, np.op);
    case KUL_TYPE_STR: return kul_print_text(n->value.str, n->value.str ? n->vsize : 0, np.pr, np.op, np.flags);
    case KUL_TYPE_OBJECT:
    case KUL_TYPE_ARRAY: {
      bool obj = n->type == KUL_TYPE_OBJECT, pretty = np.flags & KUL_PRINT_PRETTY;
      if ((rc = np.pr(nullptr, 0, obj ? '{' : '[', 1, np.op))) return rc;
      if (pretty && n->child && (rc = np.pr("\n", 1, 0, 1, np.op))) return rc;
      for (const KUL_NODE *c = n->child; c; c = c->next) {
        if (pretty && (rc = np.pr(nullptr, 0, ' ', level + 1, np.op))) return rc;
        if (obj) {
          if (c->key) {
            rc = kul_print_text(c->key, c->klidx, np.pr, np.op, np.flags);
          } else {
            // A member of a map (keyed by an integer) is written with its id as the key.
            char ib[16];
            rc = kul_print_text(ib, snprintf(ib, sizeof(ib), "%d", c->klidx), np.pr, np.op, np.flags);
          }
          if (rc) return rc;
          if ((rc = pretty ? np.pr(": ", 2, 0, 1, np.op) : np.pr(nullptr, 0, ':', 1, np.op))) return rc;
        }
        if ((rc = print_node(np, c, level + 1))) return rc;
        if (c->next && (rc = np.pr(nullptr, 0, ',', 1, np.op))) return rc;
        if (pretty && (rc = np.pr("\n", 1, 0, 1, np.op))) return rc;
      }
      if (pretty && n->child && level > 0 && (rc = np.pr(nullptr, 0, ' ', level, np.op))) return rc;
      return np.pr(nullptr, 0, obj ? '}' : ']', 1, np.op);
    }
    default: return zvrc_report(ZV_ERROR_ASSERTION);
  }
}

}  // namespace

zvrc kul_read_double(const char *s, const char *end, double *out) {
  if (!s || !end || !out || end <= s) return ZV_ERROR_INVALID_ARGS;
  double d = 0;
  auto r = std::from_chars(s, end, d);  // correctly rounded, locale-free
  if (r.ec == std::errc() && r.ptr == end) {
    *out = d;
    return 0;
  }
  if (r.ec != std::errc::result_out_of_range || r.ptr != end) return KUL_ERROR_PARSE_JSON;
  // Out of range: zero or below the smallest subnormal reads as (signed) zero, anything
  // past the largest double is refused. Decide by the decimal exponent of the first
  // significant digit.
  const char *p = s;
  bool neg = *p == '-';
  if (neg) p++;
  long mag = 0;
  bool seen = false;
  for (; p < end && is_digit(*p); p++) {
    seen = seen || *p != '0';
    if (seen && mag < LONG_MAX / 4) mag++;
  }
  if (p < end && *p == '.')
    for (p++; p < end && is_digit(*p); p++) {
      if (seen) continue;
      if (*p != '0') seen = true;
      else if (mag > LONG_MIN / 4) mag--;
    }
  long ex = 0;
  bool eneg = false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < end && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    for (; p < end && is_digit(*p); p++) ex = std::min(ex * 10 + (*p - '0'), 1L << 40);
  }
  if (seen && mag + (eneg ? -ex : ex) > 0) return KUL_ERROR_PARSE_JSON;
  *out = neg ? -0.0 : 0.0;
  return 0;
}

zvrc kul_node_check_utf8(const KUL_NODE *root) {
  if (!root) return ZV_ERROR_INVALID_ARGS;
  // Depth-first over the links, without recursion: trees built by callers have no depth cap.
  for (const KUL_NODE *n = root; n;) {
    if (n != root && n->key && n->parent && n->parent->type == KUL_TYPE_OBJECT && n->klidx > 0 &&
        !utf8_valid((const unsigned char *)n->key, (size_t)n->klidx))
      return KUL_ERROR_PARSE_INVALID_UTF8;
    if (n->type == KUL_TYPE_STR && n->value.str && n->vsize > 0 &&
        !utf8_valid((const unsigned char *)n->value.str, (size_t)n->vsize))
      return KUL_ERROR_PARSE_INVALID_UTF8;
    if ((n->type == KUL_TYPE_OBJECT || n->type == KUL_TYPE_ARRAY) && n->child) {
      n = n->child;
      continue;
    }
    while (n != root && !n->next) n = n->parent;
    n = n == root ? nullptr : n->next;
  }
  return 0;
}

zvrc kul_node_from_json(const char *text, KUL_NODE **out, zvpool *pool) {
  if (!text || !out || !pool) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  parser ps{pool, text};
  if ((unsigned char)ps.p[0] == 0xEF && (unsigned char)ps.p[1] == 0xBB && (unsigned char)ps.p[2] == 0xBF) ps.p += 3;
  KUL_NODE *root = nullptr;
  zvrc rc = read_value(ps, 0, nullptr, nullptr, 0, &root);
  if (rc) return rc;
  if (!root) return KUL_ERROR_PARSE_JSON;
  *out = root;
  return 0;
}

zvrc kul_node_from_json_printf(KUL_NODE **out, zvpool *pool, const char *fmt, ...) {
  if (!out || !pool || !fmt) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return ZV_ERROR_INVALID_ARGS;
  char *buf = (char *)malloc((size_t)n + 1);
  if (!buf) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  va_start(ap, fmt);
  int m = vsnprintf(buf, (size_t)n + 1, fmt, ap);
  va_end(ap);
  zvrc rc = m < 0 ? (zvrc)ZV_ERROR_INVALID_ARGS : kul_node_from_json(buf, out, pool);
  free(buf);
  return rc;
}

zvrc kul_from_json(KUL **out, const char *text) {
  if (!out || !text) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  size_t len = strlen(text);
  zvpool *pool = zvpool_create(len * 2 < 64 ? 64 : len * 2);
  if (!pool) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM));
  KUL_NODE *root = nullptr;
  zvrc rc = kul_node_from_json(text, &root, pool);
  if (!rc) {
    if (root->type != KUL_TYPE_OBJECT && root->type != KUL_TYPE_ARRAY)
      rc = KUL_ERROR_CREATION;
    else
      rc = kul_from_node(out, root);
  }
  zvpool_destroy(pool);
  return rc;
}

zvrc kul_from_json_va(KUL **out, const char *fmt, va_list ap) {
  if (!out || !fmt) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  va_list cp;
  va_copy(cp, ap);
  int n = vsnprintf(nullptr, 0, fmt, cp);
  va_end(cp);
  if (n < 0) return ZV_ERROR_INVALID_ARGS;
  char *buf = (char *)malloc((size_t)n + 1);
  if (!buf) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  int m = vsnprintf(buf, (size_t)n + 1, fmt, ap);
  zvrc rc = m < 0 ? (zvrc)ZV_ERROR_INVALID_ARGS : kul_from_json(out, buf);
  free(buf);
  return rc;
}

zvrc kul_from_json_printf(KUL **out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zvrc rc = kul_from_json_va(out, fmt, ap);
  va_end(ap);
  return rc;
}

zvrc kul_node_as_json(const KUL_NODE *root, KUL_PRINTER pr, void *opaque, unsigned flags) {
  if (!root || !pr) return ZV_ERROR_INVALID_ARGS;
  node_printer np{pr, opaque, flags & 0xFF};
  return print_node(np, root, 0);
}
