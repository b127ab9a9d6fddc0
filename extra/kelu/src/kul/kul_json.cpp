// JSON text: the lenient recursive parser into node trees and the tree printer.
// Leniencies kept on purpose: commas are optional separators (trailing ones accepted), text
// after the first value is ignored, leading zeros are read, a backslash before any other
// character stays a backslash. Strict where output would otherwise be wrong: UTF-8 is
// validated, lone surrogates are refused, numbers follow the JSON grammar after their digits.
// All parser state lives in one record on the caller's stack.
#include <emmintrin.h>
#include <utf8proc.h>

#include "zvutf8.h"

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

// Nodes and texts are carved from blocks taken from the pool: from what is left in its
// current chunk first, the block size doubling from 512 bytes to 16 KiB, so a parse leaves at
// most one block's unused tail behind. The readers keep the input position in a local (at),
// which stays in a register where a member would be reloaded after every byte stored; p
// carries it across the calls of one container reader to the next.
//
// The input's length is not known up front: bytes before lim are known to come before its
// NUL, found a few KiB at a time when a reader wants 16 bytes past lim, so 16-byte loads
// never pass the end.
struct parser {
  zvpool *pool;
  const char *p;
  const char *lim;
  bool lim_final = false;  // lim is at the NUL
  char *cur = nullptr;
  char *end = nullptr;
  size_t block = 512;

  // Whether the 16 bytes at q lie before the NUL (q at or before it, as every parse position).
  bool room16(const unsigned char *q) { return lim - (const char *)q >= 16 || (!lim_final && extend((const char *)q)); }
  __attribute__((noinline)) bool extend(const char *q) {
    constexpr size_t kStep = 16384;
    const char *from = lim > q ? lim : q;
    size_t n = strnlen(from, kStep);
    lim = from + n;
    lim_final = n < kStep;
    return lim - q >= 16;
  }

  void *refill(size_t n) {
    size_t want = n > block ? n : block;
    if (block < 16384) block *= 2;
    size_t rest = zvpool_chunk_size(pool) - zvpool_chunk_used(pool);
    size_t take = rest >= n && rest < want ? rest : want;
    char *b = (char *)zvpool_alloc(take, pool);
    if (!b) return nullptr;
    cur = b + n;
    end = b + take;
    return b;
  }
  // n bytes, 8-byte aligned.
  void *alloc(size_t n) {
    n = (n + 7) & ~(size_t)7;
    if ((size_t)(end - cur) >= n) {
      char *r = cur;
      cur += n;
      return r;
    }
    return refill(n);
  }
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

// Decodes the text after an opening quote, or its rest after n0 bytes already read (written
// at dst + n0). With dst null only measures (*len, n0 included) and checks. *end receives the
// position after the closing quote.
zvrc scan_text(const char *s, char *dst, int n0, int *len, const char **end) {
  int n = n0;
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
    // The input is NUL-terminated, so a cut sequence stops at its end.
    int k = (int)zvutf8_seq_len((const char *)p, 4);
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

// Bytes that end the plain run of a text: the closing quote, a backslash, the NUL and every
// non-ASCII lead (validated one sequence at a time).
struct text_stops {
  bool t[256];
  constexpr text_stops() : t() {
    t[0] = t[(unsigned char)'"'] = t[(unsigned char)'\\'] = true;
    for (int c = 0x80; c < 256; c++) t[c] = true;
  }
};
constexpr text_stops kStops;

// Copies n bytes; short texts (most keys and values) without a library call.
inline void copy_short(char *d, const unsigned char *s, size_t n) {
  if (n >= 8 && n <= 16) {
    memcpy(d, s, 8);
    memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    memcpy(d, s, 4);
    memcpy(d + n - 4, s + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; i++) d[i] = (char)s[i];
  } else {
    memcpy(d, s, n);
  }
}

// A NUL-terminated copy of the text after an opening quote in the pool, extra bytes (8-byte
// aligned) ahead of it when extra is above 0 (*front receives them). Texts without escapes
// are measured and copied in one pass; in the others the part after the first escape goes
// through scan_text twice (*escaped).
// Inlined, as read_number is: the out-parameters then stay in registers.
__attribute__((always_inline)) inline zvrc read_text_into(parser &ps, const char *&at, size_t extra, void **front,
                                                          const char **out, int *out_len, bool *escaped) {
  const unsigned char *s = (const unsigned char *)at, *p = s;
  bool plain = true;
  // Most texts end within their first 16 bytes, read one at a time; a longer run goes on 16
  // bytes at a time while 16 are there, to the first quote, backslash or byte above 0x7F.
  int i = 0;
  while (i < 16 && !kStops.t[p[i]]) i++;
  p += i;
  if (i == 16) {
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\');
    while (ps.room16(p)) {
      __m128i v = _mm_loadu_si128((const __m128i *)p);
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)), v);
      unsigned m = (unsigned)_mm_movemask_epi8(hit);
      if (m) {
        p += __builtin_ctz(m);
        break;
      }
      p += 16;
    }
  }
  for (;;) {
    while (!kStops.t[*p]) p++;
    if (*p == '"') break;
    if (*p < 0x80) {
      plain = false;  // an escape or the end of the input
      break;
    }
    // The input is NUL-terminated, so a cut sequence stops at its end.
    int k = (int)zvutf8_seq_len((const char *)p, 4);
    if (!k) return KUL_ERROR_PARSE_INVALID_UTF8;
    p += k;
  }
  if (p - s > INT_MAX - 8) return KUL_ERROR_PARSE_JSON;
  // The plain run ahead of an escape is measured once and copied as it is.
  int head = (int)(p - s);
  const char *end;
  int len;
  if (plain) {
    len = head;
    end = (const char *)p + 1;
  } else {
    zvrc rc = scan_text((const char *)p, nullptr, head, &len, &end);
    if (rc) return rc;
  }
  char *buf;
  if (extra) {
    buf = (char *)ps.alloc(extra + (size_t)len + 1);
    if (!buf) return zvrc_report(zvrc_alloc_error());
    *front = buf;
    buf += extra;
  } else if (len == 0) {
    buf = nullptr;
  } else {
    buf = (char *)ps.alloc((size_t)len + 1);
    if (!buf) return zvrc_report(zvrc_alloc_error());
  }
  if (!buf) {
    *out = "";
  } else {
    copy_short(buf, s, (size_t)head);
    if (!plain) {
      zvrc rc = scan_text((const char *)p, buf, head, &len, &end);
      if (rc) return rc;
    }
    buf[len] = 0;
    *out = buf;
  }
  *out_len = len;
  *escaped = !plain;
  at = end;
  return 0;
}

// A JSON number at at: '-'? digits (leading zeros accepted) ('.' digits)? ([eE] [+-]? digits)?
__attribute__((always_inline)) inline zvrc read_number(const char *&at, KUL_NODE *n) {
  const char *s = at, *q = s;
  if (*q == '-') q++;
  if (!is_digit(*q)) return KUL_ERROR_PARSE_JSON;
  bool neg = *s == '-';
  uint64_t acc = 0;
  bool overflow = false;
  // Nineteen digits always fit; only longer runs need the overflow check.
  for (int i = 0; i < 19 && is_digit(*q); i++, q++) acc = acc * 10 + (unsigned)(*q - '0');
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
    at = q;
    return 0;
  }
  // Digits and exponent are gathered for the exact case: a mantissa below 2^53 and a power of
  // ten up to 22 are both exact doubles, so one multiplication or division rounds correctly.
  uint64_t mant = acc;
  bool exact = !overflow && acc < (1ull << 53);
  int e10 = 0;
  if (*q == '.') {
    q++;
    if (!is_digit(*q)) return KUL_ERROR_PARSE_JSON;
    while (is_digit(*q)) {
      if (exact && mant < (1ull << 53) / 10) {
        mant = mant * 10 + (unsigned)(*q - '0');
        e10--;
      } else {
        exact = false;
      }
      q++;
    }
  }
  if (*q == 'e' || *q == 'E') {
    q++;
    bool eneg = false;
    if (*q == '+' || *q == '-') eneg = *q++ == '-';
    if (!is_digit(*q)) return KUL_ERROR_PARSE_JSON;
    int ex = 0;
    while (is_digit(*q)) {
      if (ex < 10000) ex = ex * 10 + (*q - '0');
      q++;
    }
    e10 += eneg ? -ex : ex;
  }
  static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (exact && e10 >= -22 && e10 <= 22) {
    double d = (double)mant;
    d = e10 < 0 ? d / kPow10[-e10] : d * kPow10[e10];
    n->type = KUL_TYPE_F64;
    n->value.f64 = neg ? -d : d;
    at = q;
    return 0;
  }
  n->type = KUL_TYPE_F64;
  zvrc rc = kul_read_double(s, q, &n->value.f64);
  if (rc) return rc;
  at = q;
  return 0;
}

// Sets every field of a fresh node (array elements take their position from klidx, which the
// array reader counts); the container reader links it.
inline KUL_NODE *init_node(void *mem, KUL_NODE *parent, const char *key, int klidx, KUL_TYPE type) {
  KUL_NODE *n = (KUL_NODE *)mem;
  n->next = nullptr;
  n->prev = nullptr;
  n->parent = parent;
  n->key = key;
  n->klidx = klidx;
  n->flags = 0;
  n->child = nullptr;
  n->vsize = 0;
  n->type = type;
  n->value.i64 = 0;
  return n;
}

// Appends n to parent's children as kul_node_add does, the ends kept by the caller.
inline void link_child(KUL_NODE *parent, KUL_NODE *&first, KUL_NODE *&last, KUL_NODE *n) {
  if (!first) {
    parent->child = n;
    first = n;
  } else {
    last->next = n;
    n->prev = last;
    first->prev = n;
  }
  last = n;
}

// Inlined into the container readers, so a scalar member or element costs no call.
__attribute__((always_inline)) inline zvrc read_value(parser &ps, const char *&at, int depth, KUL_NODE *parent,
                                                      const char *key, int klidx, void *mem, KUL_NODE **out);

zvrc read_array(parser &ps, int depth, KUL_NODE *arr) {
  const char *at = ps.p + 1;  // '['
  KUL_NODE *first = nullptr, *last = nullptr;
  int idx = 0;
  for (;;) {
    KUL_NODE *child = nullptr;
    zvrc rc = read_value(ps, at, depth + 1, arr, nullptr, idx, nullptr, &child);
    if (rc) return rc;
    if (child) {
      link_child(arr, first, last, child);
      idx++;
    }
    if (*at == ']') {
      ps.p = at + 1;
      return 0;
    }
  }
}

zvrc read_object(parser &ps, int depth, KUL_NODE *obj) {
  const char *at = ps.p + 1;  // '{'
  KUL_NODE *first = nullptr, *last = nullptr;
  for (;;) {
    while ((*at >= 0x01 && *at <= 0x20) || *at == ',') at++;
    if (*at == '}') {
      ps.p = at + 1;
      return 0;
    }
    if (*at != '"') return KUL_ERROR_PARSE_JSON;
    at++;
    // The member's node is allocated with its key, in one piece.
    const char *key = nullptr;
    int klen = 0;
    void *mem = nullptr;
    bool escaped = false;
    zvrc rc = read_text_into(ps, at, sizeof(KUL_NODE), &mem, &key, &klen, &escaped);
    if (rc) return rc;
    while (*at >= 0x01 && *at <= 0x20) at++;
    if (*at != ':') return KUL_ERROR_PARSE_JSON;
    at++;
    if (*at == '}') {  // a member without value is dropped
      ps.p = at + 1;
      return 0;
    }
    KUL_NODE *child = nullptr;
    // A key with an escaped NUL ends at the NUL, as a C string does.
    if (escaped && memchr(key, 0, (size_t)klen)) klen = (int)strlen(key);
    rc = read_value(ps, at, depth + 1, obj, key, klen, mem, &child);
    if (rc) return rc;
    if (!child) return KUL_ERROR_PARSE_JSON;
    link_child(obj, first, last, child);
  }
}

// mem: room for the node allocated by the caller, or null. A container is read by its own
// reader, which takes the position through ps.p and leaves it there.
__attribute__((always_inline)) inline zvrc read_value(parser &ps, const char *&at, int depth, KUL_NODE *parent,
                                                      const char *key, int klidx, void *mem, KUL_NODE **out) {
  *out = nullptr;
  if (depth >= KUL_MAX_DEPTH) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
  for (char c = *at; c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; c = *++at) {
  }
  char c = *at;
  if (c == ']') return 0;
  KUL_NODE *n;
  switch (c) {
    case '"': {
      at++;
      const char *s = nullptr;
      int len = 0;
      bool escaped = false;
      zvrc rc = read_text_into(ps, at, mem ? 0 : sizeof(KUL_NODE), mem ? nullptr : &mem, &s, &len, &escaped);
      if (rc) return rc;
      n = init_node(mem, parent, key, klidx, KUL_TYPE_STR);
      n->value.str = s;
      n->vsize = len;
      break;
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      KUL_NODE tmp;
      zvrc rc = read_number(at, &tmp);
      if (rc) return rc;
      if (!mem && !(mem = ps.alloc(sizeof(KUL_NODE)))) return zvrc_report(zvrc_alloc_error());
      n = init_node(mem, parent, key, klidx, tmp.type);
      n->value = tmp.value;
      break;
    }
    case '[':
    case '{': {
      if (!mem && !(mem = ps.alloc(sizeof(KUL_NODE)))) return zvrc_report(zvrc_alloc_error());
      n = init_node(mem, parent, key, klidx, c == '[' ? KUL_TYPE_ARRAY : KUL_TYPE_OBJECT);
      *out = n;
      ps.p = at;
      zvrc rc = c == '[' ? read_array(ps, depth, n) : read_object(ps, depth, n);
      at = ps.p;
      return rc;
    }
    case 't':
    case 'f':
    case 'n': {
      KUL_TYPE t;
      bool b = false;
      const char *w = at;
      if (w[0] == 't' && w[1] == 'r' && w[2] == 'u' && w[3] == 'e') {
        t = KUL_TYPE_BOOL;
        b = true;
        at += 4;
      } else if (w[0] == 'f' && w[1] == 'a' && w[2] == 'l' && w[3] == 's' && w[4] == 'e') {
        t = KUL_TYPE_BOOL;
        at += 5;
      } else if (w[0] == 'n' && w[1] == 'u' && w[2] == 'l' && w[3] == 'l') {
        t = KUL_TYPE_NULL;
        at += 4;
      } else {
        return KUL_ERROR_PARSE_JSON;
      }
      if (!mem && !(mem = ps.alloc(sizeof(KUL_NODE)))) return zvrc_report(zvrc_alloc_error());
      n = init_node(mem, parent, key, klidx, t);
      n->value.vbool = b;
      break;
    }
    default: return KUL_ERROR_PARSE_JSON;
  }
  *out = n;
  return 0;
}

// --- Tree printer ------------------------------------------------------------------------
// Output is gathered in a buffer and handed to the printer in large pieces: the printer sees
// the same bytes, in far fewer calls.

struct node_printer {
  KUL_PRINTER pr;
  void *op;
  unsigned flags;
  size_t len = 0;
  char buf[16384];

  zvrc flush() {
    if (!len) return 0;
    zvrc rc = pr(buf, (int)len, 0, 1, op);
    len = 0;
    return rc;
  }
  // Room for n more bytes (n at most the buffer's size).
  zvrc room(size_t n) { return len + n <= sizeof buf ? 0 : flush(); }
  zvrc put(const char *s, size_t n) {
    if (n > sizeof buf / 2) {
      zvrc rc = flush();
      return rc ? rc : pr(s, (int)n, 0, 1, op);
    }
    zvrc rc = room(n);
    if (rc) return rc;
    memcpy(buf + len, s, n);
    len += n;
    return 0;
  }
  zvrc ch(char c) {
    zvrc rc = room(1);
    if (rc) return rc;
    buf[len++] = c;
    return 0;
  }
  zvrc fill(char c, int count) {
    while (count > 0) {
      size_t n = (size_t)count < sizeof buf ? (size_t)count : sizeof buf;
      zvrc rc = room(n);
      if (rc) return rc;
      memset(buf + len, c, n);
      len += n;
      count -= (int)n;
    }
    return 0;
  }
};

// Bytes a text cannot hold as they are (the codepoint flag adds everything above 0x7E).
struct escape_table {
  bool plain[256];
  bool plain_ascii[256];
  constexpr escape_table() : plain(), plain_ascii() {
    for (int c = 0x20; c < 256; c++) plain[c] = c != '"' && c != '\\';
    for (int c = 0x20; c < 0x7F; c++) plain_ascii[c] = c != '"' && c != '\\';
  }
};
constexpr escape_table kEscapes;

// The same text as kul_print_text writes.
zvrc print_text(node_printer &np, const char *s, int len) {
  const bool *plain = np.flags & KUL_PRINT_CODEPOINTS ? kEscapes.plain_ascii : kEscapes.plain;
  const unsigned char *p = (const unsigned char *)s, *end = p + (len > 0 ? len : 0);
  size_t n = (size_t)(end - p);
  zvrc rc;
  // Most texts are short and need no escape: measured, then written in one piece.
  if (n + 2 <= sizeof np.buf / 2) {
    size_t i = 0;
    while (i < n && plain[p[i]]) i++;
    if (i == n) {
      if ((rc = np.room(n + 2))) return rc;
      char *o = np.buf + np.len;
      o[0] = '"';
      copy_short(o + 1, p, n);
      o[n + 1] = '"';
      np.len += n + 2;
      return 0;
    }
  }
  if ((rc = np.ch('"'))) return rc;
  while (p < end) {
    const unsigned char *run = p;
    while (p < end && plain[*p]) p++;
    if (p > run && (rc = np.put((const char *)run, (size_t)(p - run)))) return rc;
    if (p == end) break;
    char esc[KUL_ESC_BUF];
    int elen = kul_escape_char(&p, end, esc);
    if (!elen) return KUL_ERROR_PARSE_INVALID_UTF8;
    if ((rc = np.put(esc, (size_t)elen))) return rc;
  }
  return np.ch('"');
}

zvrc print_scalar(node_printer &np, const KUL_NODE *n) {
  zvrc rc;
  switch (n->type) {
    case KUL_TYPE_NULL: return np.put("null", 4);
    case KUL_TYPE_BOOL: return n->value.vbool ? np.put("true", 4) : np.put("false", 5);
    case KUL_TYPE_I64: {
      if ((rc = np.room(24))) return rc;
      np.len = (size_t)(std::to_chars(np.buf + np.len, np.buf + np.len + 24, n->value.i64).ptr - np.buf);
      return 0;
    }
    case KUL_TYPE_F64: {
      if ((rc = np.room(KUL_DBL_BUF))) return rc;
      np.len += (size_t)kul_format_double(n->value.f64, np.buf + np.len);
      return 0;
    }
    case KUL_TYPE_STR: return print_text(np, n->value.str, n->value.str ? n->vsize : 0);
    default: return zvrc_report(ZV_ERROR_ASSERTION);
  }
}

zvrc print_node(node_printer &np, const KUL_NODE *n, int level) {
  if (level >= KUL_MAX_DEPTH) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
  if (n->type != KUL_TYPE_OBJECT && n->type != KUL_TYPE_ARRAY) return print_scalar(np, n);
  zvrc rc;
  bool obj = n->type == KUL_TYPE_OBJECT, pretty = np.flags & KUL_PRINT_PRETTY;
  if ((rc = np.ch(obj ? '{' : '['))) return rc;
  if (pretty && n->child && (rc = np.ch('\n'))) return rc;
  for (const KUL_NODE *c = n->child; c; c = c->next) {
    if (pretty && (rc = np.fill(' ', level + 1))) return rc;
    if (obj) {
      if (c->key) {
        rc = print_text(np, c->key, c->klidx);
      } else {
        // A member of a map (keyed by an integer) is written with its id as the key.
        char ib[16];
        rc = print_text(np, ib, snprintf(ib, sizeof(ib), "%d", c->klidx));
      }
      if (rc) return rc;
      if ((rc = pretty ? np.put(": ", 2) : np.ch(':'))) return rc;
    }
    if ((rc = print_node(np, c, level + 1))) return rc;
    if (c->next && (rc = np.ch(','))) return rc;
    if (pretty && (rc = np.ch('\n'))) return rc;
  }
  if (pretty && n->child && level > 0 && (rc = np.fill(' ', level))) return rc;
  return np.ch(obj ? '}' : ']');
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
        !zvutf8_valid(n->key, (size_t)n->klidx))
      return KUL_ERROR_PARSE_INVALID_UTF8;
    if (n->type == KUL_TYPE_STR && n->value.str && n->vsize > 0 &&
        !zvutf8_valid(n->value.str, (size_t)n->vsize))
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
  parser ps;
  ps.pool = pool;
  ps.lim = text;
  const char *at = text;
  if ((unsigned char)at[0] == 0xEF && (unsigned char)at[1] == 0xBB && (unsigned char)at[2] == 0xBF) at += 3;
  KUL_NODE *root = nullptr;
  zvrc rc = read_value(ps, at, 0, nullptr, nullptr, 0, nullptr, &root);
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
  // The text stays in the pool with the tree; a null is a format that failed or no memory.
  const char *text = zvpool_vprintf(pool, fmt, ap);
  va_end(ap);
  return text ? kul_node_from_json(text, out, pool) : (zvrc)ZV_ERROR_INVALID_ARGS;
}

namespace {

// Parses text into a document through a tree in pool (freed by the caller).
zvrc doc_from_json_in(KUL **out, const char *text, zvpool *pool) {
  KUL_NODE *root = nullptr;
  zvrc rc = kul_node_from_json(text, &root, pool);
  if (rc) return rc;
  if (root->type != KUL_TYPE_OBJECT && root->type != KUL_TYPE_ARRAY) return KUL_ERROR_CREATION;
  return kul_from_node(out, root);
}

}  // namespace

zvrc kul_from_json(KUL **out, const char *text) {
  if (!out || !text) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  size_t len = strlen(text);
  zvpool *pool = zvpool_create(len * 2 < 64 ? 64 : len * 2);
  if (!pool) return zvrc_report(zvrc_alloc_error());
  zvrc rc = doc_from_json_in(out, text, pool);
  zvpool_destroy(pool);
  return rc;
}

zvrc kul_from_json_va(KUL **out, const char *fmt, va_list ap) {
  if (!out || !fmt) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  zvpool *pool = zvpool_create(256);
  if (!pool) return zvrc_report(zvrc_alloc_error());
  const char *text = zvpool_vprintf(pool, fmt, ap);
  zvrc rc = text ? doc_from_json_in(out, text, pool) : (zvrc)ZV_ERROR_INVALID_ARGS;
  zvpool_destroy(pool);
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
  node_printer np;
  np.pr = pr;
  np.op = opaque;
  np.flags = flags & 0xFF;
  zvrc rc = print_node(np, root, 0);
  // What was gathered before an error still reaches the printer, as it did piece by piece.
  zvrc frc = np.flush();
  return rc ? rc : frc;
}
