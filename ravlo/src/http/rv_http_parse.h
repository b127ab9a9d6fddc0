// HTTP/1.1 request tokenizer: one table lookup per byte over the connection's read buffer.
// Yields method, target, version, header names and values, the body (in memory or in pieces)
// and the request end as offsets into the buffer, or a malformed verdict. Framing is checked
// strictly (no request smuggling): conflicting or odd framing headers make the request malformed.
// Not thread-safe: one connection, one thread at a time.
#pragma once

#include <cstdint>

enum rv_http_token_kind : uint32_t {
  RV_HTTP_TOK_NONE = 0,
  RV_HTTP_TOK_METHOD = 1,
  RV_HTTP_TOK_TARGET = 2,
  RV_HTTP_TOK_VERSION = 3,
  RV_HTTP_TOK_HEADER_NAME = 4,
  RV_HTTP_TOK_HEADER_VALUE = 5,
  RV_HTTP_TOK_BODY_PIECE = 6,   // piece of a streamed body; length 0 marks its end
  RV_HTTP_TOK_BODY = 7,         // the whole body in memory (length 0: none)
  RV_HTTP_TOK_BODY_STREAM = 8,  // a streamed body follows
  RV_HTTP_TOK_REQUEST_END = 9,
  RV_HTTP_TOK_MALFORMED = 11,
};

struct rv_http_token {
  uint32_t off;
  uint32_t len;
  uint32_t kind;
};

// Framing of the body, decided by the head.
enum rv_http_framing : uint8_t {
  RV_HTTP_FR_OPEN = 0,
  RV_HTTP_FR_LENGTH,
  RV_HTTP_FR_CHUNKED,
  RV_HTTP_FR_BODY,
  RV_HTTP_FR_STREAMING,
  RV_HTTP_FR_CHUNK_START,
  RV_HTTP_FR_CHUNK_SIZE,
  RV_HTTP_FR_CHUNK_DATA,
  RV_HTTP_FR_LAST_CHUNK,
  RV_HTTP_FR_STREAM_END,
  RV_HTTP_FR_END,
};

// Parser state. buf, len and the limits are set by the owner; the rest is the parser's.
struct rv_http_parser {
  char *buf;      // the read buffer (borrowed)
  uint32_t len;   // bytes buffered
  uint32_t pos;   // parse position
  uint32_t mark;  // first byte after the head
  uint32_t max_headers;
  uint32_t token_max_len;
  uint32_t buf_max_size;
  uint64_t chunk_max;  // a chunk size above it is refused with 413 as it is read (0: no limit)

  uint8_t state;
  uint8_t framing;
  uint8_t hdr;    // framing header being read: 0 none, 1 content-length, 2 transfer-encoding
  uint8_t flags;  // private bits
  uint16_t match;
  uint16_t headers;
  uint16_t vmatch;  // index into "chunked" while a transfer-encoding value is read
  uint16_t vdigits;
  uint16_t status;  // with a malformed verdict: the answer it calls for (400, 414 or 431)
  rv_http_token tok;
  bool tok_on;
  uint64_t clen;
  uint64_t taken;
  uint64_t hval;  // content-length value being read
};

// Clears the per-request state (position, buffer and limits are kept).
void rv_http_parser_reset(rv_http_parser *p);

// Returns the next token, or kind RV_HTTP_TOK_NONE when the buffered bytes end first (the
// position then equals len). Continues where the last call stopped. A streamed body piece is
// valid until the next call: the buffer is rewound to `mark` after it.
// RV_HTTP_TOK_MALFORMED is sticky; the owner answers p->status (400, or 414/431 for a target or
// header line over token_max_len or too many header lines, 413 for a chunk size over
// chunk_max) and parses no further. A chunk size over 2^63 - 1 is malformed.
rv_http_token rv_http_parse_next(rv_http_parser *p);

// True once the whole body has been read (the next token is the request end).
bool rv_http_parser_body_done(const rv_http_parser *p);
// True while the head is still being read.
bool rv_http_parser_in_head(const rv_http_parser *p);
// True once the whole head has been read without a malformed verdict.
bool rv_http_parser_head_done(const rv_http_parser *p);
// Body bytes still to come when the length is known (0 when none); false for a chunked body.
bool rv_http_parser_body_left(const rv_http_parser *p, uint64_t *out_left);
