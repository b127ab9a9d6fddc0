// Small text utilities: the text span rv_val returned by every lookup, lists of spans,
// name/value pairs, URL coding, backslash unescaping and the parser of header parameter lists
// (name=value items separated by ';', values plain or quoted).
// Nothing here copies the bytes it points to; no state, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvlog.h"

struct zvpool;

// A span of bytes, not necessarily NUL-terminated. Absent: {0, nullptr, nullptr}.
struct rv_val {
  size_t len;
  const char *buf;
  rv_val *next;
};

struct rv_vals {
  rv_val *first;
  rv_val *last;
};

struct rv_pairs;

struct rv_pair {
  const char *key;
  const char *val;
  size_t key_len;
  size_t val_len;
  rv_pair *next;
  rv_pairs *extra;  // nested pairs (a multipart part's filename and content type), or null
};

struct rv_pairs {
  rv_pair *first;
  rv_pair *last;
};

// One item of a header parameter list; both point into the parsed text.
struct rv_http_header_param {
  const char *name;
  const char *value;
  size_t name_len;
  size_t value_len;
};

// Appends a heap node {len, buf} (bytes not copied). 70013 with errno when out of memory.
// The node is freed by the list's owner with free().
[[nodiscard]] zvrc rv_vals_add(rv_vals *list, const char *buf, size_t len);
// Appends an existing node; its next becomes null.
void rv_vals_append(rv_vals *list, rv_val *node);
// Frees val->buf as a heap block and clears it; null val does nothing.
void rv_val_buf_free(rv_val *val);

// Appends a pair allocated in pool (key and value not copied); a negative length stands for the
// text's length. 70013 with errno when the pool is out of memory.
[[nodiscard]] zvrc rv_pair_add(zvpool *pool, rv_pairs *list, const char *key, int64_t key_len, const char *val,
                               int64_t val_len);
// Appends an existing pair; its next becomes null.
void rv_pairs_append(rv_pairs *list, rv_pair *pair);
// The first pair whose key has exactly these bytes (case-sensitive); key_len < 0: text length.
// Null for a null list or key, or a zero length.
rv_pair *rv_pair_find(const rv_pairs *list, const char *key, int64_t key_len);
// The value of rv_pair_find as an rv_val, or {0, null, null}.
rv_val rv_pair_find_val(const rv_pairs *list, const char *key, int64_t key_len);

// Length of the URL encoding (no NUL): 1 per ASCII letter or digit, 3 per other byte.
uint64_t rv_url_encoded_len(const char *src, int64_t len);
// Encodes into dst (letters and digits kept, others as %XX), stopping at the first byte that does
// not fit; always NUL-terminates when dst_size > 0 (on the last byte when the buffer is full).
void rv_url_encode(const char *src, int64_t len, char *dst, size_t dst_size);
// The whole encoding in a new heap text (free() it); null when out of memory.
char *rv_url_encode_alloc(const char *src, int64_t len);
// Decodes [text, end) in place ('+' is a blank, %XX a byte); returns the decoded length, adds no NUL.
uint64_t rv_url_decode(char *text, char *end);
// Decodes a NUL-terminated text in place and terminates the result.
void rv_url_decode_cstr(char *text);
// Removes backslash escapes in place from the first len bytes (stopping at a NUL; len < 0: only
// the NUL ends the text). Returns the new length; adds no NUL.
uint64_t rv_unescape_backslash(char *buf, int64_t len);

// Parses the item at p; first is true at the start of the header value. Returns the position
// after the item, or null when there is no further well-formed item. A quoted value is unescaped
// in place, so the text must be writable.
char *rv_http_header_param_next(bool first, char *p, char *end, rv_http_header_param *out);
// The same with first := (p == start).
char *rv_http_header_param_next_at(char *start, char *p, char *end, rv_http_header_param *out);
// The first item of [text, end) whose name has exactly the bytes of name; all zero when none.
rv_http_header_param *rv_http_header_param_find(rv_http_header_param *out, char *text, char *end,
                                                const char *name);
// True for bytes >= 0x20 except '"' and ( ) , / : ; < = > ? @ [ \ ]; with blanks_too, tab and ','.
bool rv_http_param_char_ok(uint8_t c, bool blanks_too);
