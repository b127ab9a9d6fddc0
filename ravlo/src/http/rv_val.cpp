// Text spans, pairs, URL coding, backslash unescaping and header parameter items.
// Lookups return spans into memory they do not own; only rv_vals_add and rv_url_encode_alloc
// allocate on the heap, rv_pair_add in the caller's pool.
#include "rv_val.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A negative length means the text ends at its NUL; a length of zero or more is taken as given and
// s is not read. Null with a negative length counts as empty.
inline size_t text_len(const char *s, int64_t len) {
  if (len >= 0) return (size_t)len;
  return s ? std::strlen(s) : 0;
}

inline bool is_alnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_blank(uint8_t c) {
  return c == ' ' || c == '\t';
}

// The two bytes after '%' read as strtol base 16 would read them, cut to 8 bits.
char hex_pair(const char *p) {
  // strtol needs the closing zero. "41" gives 0x41, 'A'; it stops at the first byte that is no
  // digit, so "4g" gives 4 and "zz" gives 0 instead of an error.
  char two[3] = {p[0], p[1], 0};
  return (char)(uint8_t)(std::strtol(two, nullptr, 16) & 0xFF);
}

}  // namespace

zvrc rv_vals_add(rv_vals *list, const char *buf, size_t len) {
  rv_val *v = (rv_val *)std::malloc(sizeof(rv_val));
  if (!v) return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  v->len = len;
  v->buf = buf;
  v->next = nullptr;
  rv_vals_append(list, v);
  return 0;
}

void rv_vals_append(rv_vals *list, rv_val *node) {
  // Cleared before linking because the node becomes the tail; a node that comes from another list
  // must not bring its old followers along.
  node->next = nullptr;
  // An empty list is told by last being null, so a new list must start with both pointers null.
  if (list->last) list->last->next = node;
  else list->first = node;
  list->last = node;
}

void rv_val_buf_free(rv_val *val) {
  if (!val) return;
  std::free((void *)val->buf);
  // Clearing the pointer makes a second call do nothing, as free() accepts null. len keeps its old
  // value.
  val->buf = nullptr;
}

void rv_pairs_append(rv_pairs *list, rv_pair *pair) {
  pair->next = nullptr;
  if (list->last) list->last->next = pair;
  else list->first = pair;
  list->last = pair;
}

rv_pair *rv_pair_find(const rv_pairs *list, const char *key, int64_t key_len) {
  if (!list || !key) return nullptr;
  const size_t n = text_len(key, key_len);
  if (!n) return nullptr;
  for (rv_pair *p = list->first; p; p = p->next) {
    // Lengths are compared first, so memcmp reads n bytes only from a key that has n bytes.
    if (p->key_len == n && std::memcmp(p->key, key, n) == 0) return p;
  }
  return nullptr;
}

rv_val rv_pair_find_val(const rv_pairs *list, const char *key, int64_t key_len) {
  rv_pair *p = rv_pair_find(list, key, key_len);
  if (!p) return rv_val{0, nullptr, nullptr};
  // next is null because the result is a lone span, not a node of a list. The bytes still belong
  // to whoever owns the pair's value.
  return rv_val{p->val_len, p->val, nullptr};
}

uint64_t rv_url_encoded_len(const char *src, int64_t len) {
  const size_t n = text_len(src, len);
  uint64_t out = 0;
  for (size_t i = 0; i < n; ++i) out += is_alnum((uint8_t)src[i]) ? 1 : 3;
  return out;
}

void rv_url_encode(const char *src, int64_t len, char *dst, size_t dst_size) {
  static const char HEX[] = "0123456789ABCDEF";
  // Leaves early because dst_size - 1 at the end would wrap round for a zero size.
  if (!dst_size) return;
  const size_t n = text_len(src, len);
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = (uint8_t)src[i];
    if (is_alnum(c)) {
      if (w >= dst_size) break;
      dst[w++] = (char)c;
    } else {
      // An escape is started only when all three bytes fit: "a b" into 3 bytes stores 'a', finds 1
      // + 3 > 3 and ends as "a".
      if (w + 3 > dst_size) break;
      dst[w++] = '%';
      dst[w++] = HEX[c >> 4];
      dst[w++] = HEX[c & 15];
    }
  }
  // When the loop filled the buffer, the NUL replaces its last byte: "a b" into 4 bytes first
  // holds "a%20" and ends as "a%2". A caller who needs the whole text passes rv_url_encoded_len +
  // 1, here 6.
  dst[w < dst_size ? w : dst_size - 1] = 0;
}

char *rv_url_encode_alloc(const char *src, int64_t len) {
  const size_t n = text_len(src, len);
  // The length is settled once and passed on, so counting and encoding see the same bytes. Both
  // use is_alnum, which is why out + 1 bytes hold the text and its NUL.
  const uint64_t out = rv_url_encoded_len(src, (int64_t)n);
  char *dst = (char *)std::malloc(out + 1);
  if (!dst) return nullptr;
  rv_url_encode(src, (int64_t)n, dst, out + 1);
  return dst;
}

uint64_t rv_url_decode(char *text, char *end) {
  char *r = text;
  char *w = text;
  // Each step writes one byte and reads one or three, so w cannot overtake r and decoding in place
  // works. "a%20b+c" shrinks from 7 bytes to the 5 of "a b c".
  while (r < end) {
    const char c = *r;
    if (c == '+') {
      *w++ = ' ';
      ++r;
    } else if (c == '%' && end - r >= 3) {
      *w++ = hex_pair(r + 1);
      r += 3;
    } else {
      *w++ = c;  // also a '%' too close to the end: kept as it is
      ++r;
    }
  }
  return (uint64_t)(w - text);
}

void rv_url_decode_cstr(char *text) {
  const uint64_t n = rv_url_decode(text, text + std::strlen(text));
  text[n] = 0;
}

uint64_t rv_unescape_backslash(char *buf, int64_t len) {
  const uint64_t n = len < 0 ? UINT64_MAX : (uint64_t)len;
  uint64_t r = 0;
  uint64_t w = 0;
  while (r < n && buf[r]) {
    if (buf[r] == '\\') {
      ++r;
      // A backslash with nothing after it is dropped. Otherwise the byte after it is copied below
      // without being looked at, so two backslashes give one.
      if (r >= n || !buf[r]) break;
    }
    buf[w++] = buf[r++];
  }
  return w;
}

bool rv_http_param_char_ok(uint8_t c, bool blanks_too) {
  // Must come before the control byte test, since a tab is below 0x20. A space passes in both
  // modes, so the parser checks blanks itself.
  if (blanks_too && (c == '\t' || c == ',')) return true;
  if (c < 0x20) return false;
  switch (c) {
    case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=':
    case '>': case '?': case '@': case '[': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

char *rv_http_header_param_next(bool first, char *p, char *end, rv_http_header_param *out) {
  if (!p || p >= end || *p == '\r' || *p == '\n') return nullptr;
  std::memset(out, 0, sizeof(*out));
  char *name = nullptr;
  char *name_end = nullptr;
  bool blank_after = false;
  // Name phase.
  for (;;) {
    if (p >= end) return nullptr;
    const uint8_t c = (uint8_t)*p;
    if (is_blank(c)) {
      if (name) blank_after = true;
      ++p;
      continue;
    }
    if (c == '=') {
      ++p;
      break;
    }
    if (c == ';' || c == '\r' || c == '\n') {
      // An item without '=' is accepted with an empty value, as "form-data" in "form-data;
      // name=x". A later item with a blank between its name and the ';' ends the parse instead.
      if (c == ';' && blank_after && !first) return nullptr;
      if (c != ';' && !first) return nullptr;
      out->name = name ? name : p;
      out->name_len = name ? (size_t)(name_end - name) : 0;
      out->value = p;
      out->value_len = 0;
      return c == ';' ? p + 1 : p;
    }
    // The first item may hold '/' after its first character, so that "text/plain" parses as one
    // name.
    const bool ok = (c != ' ' && rv_http_param_char_ok(c, false)) || (first && c == '/' && name);
    if (!ok) return nullptr;
    // In the first item blanks inside the name are kept, so "a b;" is named "a b"; in later items
    // a second word ends the parse.
    if (blank_after) {
      if (!first) return nullptr;
      blank_after = false;
    }
    if (!name) name = p;
    name_end = ++p;
  }
  out->name = name ? name : p - 1;
  out->name_len = name ? (size_t)(name_end - name) : 0;
  // Value phase.
  if (p < end && *p == '"') {
    char *vs = ++p;
    while (p < end && *p != '"') {
      if (*p == '\\') {
        if (end - p < 2) {
          p = end;
          break;
        }
        // Steps over the escaped byte too, so an escaped quote does not end the value.
        p += 2;
        continue;
      }
      if (*p == '\r' || *p == '\n') return nullptr;
      ++p;
    }
    if (p >= end) {  // unterminated: an empty value
      out->value = vs;
      out->value_len = 0;
      return end;
    }
    out->value = vs;
    out->value_len = (size_t)rv_unescape_backslash(vs, p - vs);
    // Unescaping moved bytes only before p, so p is still the closing quote. A ';' after it is
    // left for the next call, which returns an item with an empty name for it.
    return p + 1;
  }
  char *vs = p;
  while (p < end) {
    const uint8_t c = (uint8_t)*p;
    if (is_blank(c) || c == ';') {
      out->value = vs;
      out->value_len = (size_t)(p - vs);
      return p + 1;
    }
    if (c == '\r' || c == '\n') {
      out->value = vs;
      out->value_len = (size_t)(p - vs);
      // The line end is not consumed, so the next call sees it first and returns null.
      return p;
    }
    if (!rv_http_param_char_ok(c, true)) return nullptr;
    ++p;
  }
  if (p == vs) return nullptr;
  out->value = vs;
  out->value_len = (size_t)(p - vs);
  return end;
}

char *rv_http_header_param_next_at(char *start, char *p, char *end, rv_http_header_param *out) {
  return rv_http_header_param_next(p == start, p, end, out);
}

rv_http_header_param *rv_http_header_param_find(rv_http_header_param *out, char *text, char *end,
                                                const char *name) {
  const size_t n = std::strlen(name);
  rv_http_header_param item;
  char *p = text;
  bool first = true;
  while ((p = rv_http_header_param_next(first, p, end, &item))) {
    first = false;
    if (item.name_len == n && std::memcmp(item.name, name, n) == 0) {
      *out = item;
      return out;
    }
  }
  std::memset(out, 0, sizeof(*out));
  return out;
}
