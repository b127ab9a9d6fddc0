// HTTP server, response half: status and reason phrases, headers (lower-case names, newest
// first, no CR/LF/NUL), bodies, the head writer with the keep-alive decision and the date cache,
// whole, chunked and streamed responses, and the write step (small chunks are gathered into one
// write; Nagle goes off before any write but a connection's lone last one). Runs in the
// connection's event processing (one thread at a time per connection); the date cache is per thread.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "rv_http_int.h"
#include "zvpool.h"
#include "zvxstr.h"

// Turns the status, headers and body collected on a request into output bytes and pushes them to
// the socket. Headers form a linked list in a per-response pool; head_write serialises them,
// out_take queues the result on the request, and rv_http_response_state_reset then clears what was
// collected. Status and headers therefore have to be set before the call that writes the head: the
// whole-response end, the first chunk or the stream start. rv_http_write drains the queue and uses
// the connection flags to choose what follows: ask the producer for more, run the completion
// callback, wait for the next request or close.
struct rv_http_header {
  char *name;
  size_t name_len;
  char *value;
  size_t value_len;
  rv_http_header *next;
};

namespace {

// Works on an explicit length, so a NUL in the middle of a counted value is found too instead of
// ending the scan.
bool has_bad_byte(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '\r' || s[i] == '\n' || s[i] == 0) return true;
  }
  return false;
}

// The list is newest first, so with duplicate names this finds the one added last. Names match
// without regard to case; null when there is none.
rv_http_header *header_find(rv_http_request *req, const char *name) {
  const size_t n = std::strlen(name);
  for (rv_http_header *h = req->headers; h; h = h->next) {
    if (h->name_len == n && strcasecmp(h->name, name) == 0) return h;
  }
  return nullptr;
}

// A null body_free means the body is borrowed and is left alone. The fields are cleared, so a
// second call does nothing.
void body_release(rv_http_request *req) {
  if (req->body && req->body_free) req->body_free((void *)req->body);
  req->body = nullptr;
  req->body_len = 0;
  req->body_free = nullptr;
}

// Unlike the body, a null out_free here means the bytes came from malloc and are released with
// free(). Borrowed output therefore needs a release function that does nothing, as
// rv_http_response_stream_write supplies.
void out_release(rv_http_request *req) {
  if (req->out) {
    if (req->out_free) req->out_free(req->out);
    else std::free(req->out);
  }
  req->out = nullptr;
  req->out_free = nullptr;
  req->out_len = req->out_written = 0;
}

// The string's bytes become the output (released with free()).
void out_take(rv_http_request *req, zvxstr *x) {
  out_release(req);
  req->out_len = zvxstr_length(x);
  req->out = zvxstr_data(x);
  req->out_free = nullptr;
  // Has to follow the reads of length and data above: x is gone after this, while its bytes live
  // on as req->out.
  zvxstr_destroy_keep(x);
  req->out_written = 0;
  // rv_http_write checks for this state after calling a producer, to see whether output is still
  // queued.
  rv_http_state_set(req, RV_HTTP_ST_WRITING);
}

// A new output string holding what is still unwritten of the current one (chunks gathered
// before a write), with room for extra more bytes. Null when out of memory.
zvxstr *out_begin(rv_http_request *req, size_t extra) {
  // With 300 bytes queued and 120 already written, 180 are carried over. The old output is only
  // read here; out_take releases it once the new string is complete, so a failure in between
  // leaves the queue as it was.
  const size_t pending = req->out ? req->out_len - req->out_written : 0;
  zvxstr *x = zvxstr_create_cap(512 + pending + extra);
  if (x && pending && zvxstr_cat(x, req->out + req->out_written, pending)) {
    zvxstr_destroy(x);
    return nullptr;
  }
  return x;
}

// One cache per thread: a lock shared by every connection would cost more than the text.
void date_text(char out[32]) {
  thread_local time_t cached_sec = 0;
  thread_local char cached[32];
  const time_t now = time(nullptr);
  // Compares for inequality rather than order, so a clock set back refreshes the text as well.
  if (now != cached_sec) {
    struct tm tm;
    if (gmtime_r(&now, &tm)) {
      // Set only after gmtime_r succeeds; after a failure the old text is used and the next call
      // tries again.
      cached_sec = now;
      strftime(cached, sizeof(cached), "%a, %d %b %Y %T GMT", &tm);
    }
  }
  // Copies the whole array: the text is 29 characters and its terminator fits in the 32 bytes.
  std::memcpy(out, cached, 32);
}

// Digits of v in base 10 or 16 (upper case) at the end of buf[24]; returns the first.
char *digits(uint64_t v, unsigned base, char buf[24]) {
  // Fills from the back, lowest digit first. For v = 200 in base 10 the digits land in buf[21] to
  // buf[23] and buf + 21 is returned, so the length is buf + 24 minus the result. The longest
  // 64-bit value takes 20 decimal digits. The do loop makes 0 come out as one digit.
  char *d = buf + 24;
  do {
    *--d = "0123456789ABCDEF"[v % base];
    v /= base;
  } while (v);
  return d;
}

// Appends text and the decimal or hexadecimal digits of v, then CR LF (the head's numbers
// without printf, which costs more than the rest of a small head).
zvrc cat_number_line(zvxstr *x, const char *text, size_t text_len, uint64_t v, unsigned base) {
  // Two bytes more than digits() fills, so the line end sits right behind the number and one
  // append takes both. For 26 in base 16 the digits 1A go to buf[22] and buf[23], and the four
  // bytes from there are "1A" CR LF.
  char buf[26];
  char *d = digits(v, base, buf);
  buf[24] = '\r';
  buf[25] = '\n';
  zvrc rc = text_len ? zvxstr_cat(x, text, text_len) : 0;
  if (!rc) rc = zvxstr_cat(x, d, (size_t)(buf + 26 - d));
  return rc;
}

// The value points into the request buffer, so it is valid only until rv_http_request_buf_release.
// False when the buffer is gone or the request line did not get as far as a version.
bool version_token(rv_http_request *req, rv_val *out) {
  if (!req->buf) return false;
  for (uint32_t i = 0; i < req->tokens_num; ++i) {
    if (req->tokens[i].kind == RV_HTTP_TOK_VERSION) {
      *out = rv_val{req->tokens[i].len, req->buf + req->tokens[i].off, nullptr};
      return true;
    }
  }
  return false;
}

zvrc head_write(rv_http_request *req, zvxstr *x) {
  // A content-length the handler set itself is kept, and the flag stops a second one from being
  // added at the end of the head.
  rv_val cl = rv_http_response_header_get(req, "content-length");
  if (cl.buf && cl.len) req->flags |= RV_HTTP_CONN_HAS_LENGTH;
  rv_val version;
  // In automatic mode the request decides: a connection header wins over the version, and without
  // one a version ending in 1 keeps the connection, so HTTP/1.1 stays open and HTTP/1.0 closes.
  // Both are read from the request buffer, which is why callers release that buffer only after
  // this function.
  if ((req->flags & RV_HTTP_CONN_AUTO) && version_token(req, &version)) {
    bool keep;
    rv_val c = rv_http_request_header_get(req, "connection", 10);
    if (c.buf) keep = !(c.len == 5 && strncasecmp(c.buf, "close", 5) == 0);
    else keep = version.len && version.buf[version.len - 1] == '1';
    if (keep) req->flags |= RV_HTTP_CONN_KEEP;
    else req->flags &= (uint8_t)~RV_HTTP_CONN_KEEP;
  }
  // The rest of a request body that was not read: a short one is read and dropped after the
  // answer so that the connection (and a pipelined request) survives; after a longer one, or a
  // body the client was told to wait for and may or may not send, nothing can be trusted.
  if (!rv_http_parser_body_done(&req->parser) && !req->discard) {
    uint64_t left = 0;
    // The length is unknown for a chunked body, so the size limit below applies only to a body
    // with a declared length.
    const bool known = rv_http_parser_body_left(&req->parser, &left);
    // Draining pays off only when the connection is to be kept. An unfinished head leaves no known
    // point where the next request would start, so that case closes too.
    if (req->expect_100 || !rv_http_parser_head_done(&req->parser) || !(req->flags & RV_HTTP_CONN_KEEP) ||
        (known && left > RV_HTTP_DISCARD_MAX)) {
      req->force_close = true;
    } else {
      req->discard = true;
    }
  }
  // Comes before the connection header is chosen, so that the client is told "close" whenever the
  // connection is going to be closed by force.
  if (req->force_close) req->flags &= (uint8_t)~RV_HTTP_CONN_KEEP;
  // Both hooks run while the header list can still change, and before the flags are turned into
  // the connection header.
  if (req->on_response_headers_write) req->on_response_headers_write(req);
  if (req->wf_before_head) req->wf_before_head(req);
  const char *sts = req->server ? req->server->spec.tls_sts : nullptr;
  // Added only on a secure connection, and a value the handler has set takes precedence.
  if (sts && rv_http_request_is_secure(req) && !header_find(req, "strict-transport-security")) {
    zvrc rc = rv_http_response_header_set(req, "strict-transport-security", sts, -1);
    if (rc) return rc;
  }
  const char *conn = (req->flags & RV_HTTP_CONN_UPGRADE) ? "upgrade"
                     : (req->flags & RV_HTTP_CONN_KEEP)  ? "keep-alive"
                                                         : "close";
  // Uses set rather than add, so a connection header from the handler is replaced by what the
  // server will really do.
  zvrc rc = rv_http_response_header_set(req, "connection", conn, -1);
  if (rc) return rc;
  if (req->status == 0) req->status = 200;
  char date[32];
  date_text(date);
  char code[24];
  const char *c = digits((uint64_t)req->status, 10, code);
  const char *reason = rv_http_status_text(req->status);
  rc = zvxstr_cat(x, "HTTP/1.1 ", 9);
  if (!rc) rc = zvxstr_cat(x, c, (size_t)(code + 24 - c));
  if (!rc) rc = zvxstr_cat(x, " ", 1);
  if (!rc) rc = zvxstr_cat(x, reason, std::strlen(reason));
  if (!rc) rc = zvxstr_cat(x, "\r\ndate: ", 8);
  if (!rc) rc = zvxstr_cat(x, date, std::strlen(date));
  if (!rc) rc = zvxstr_cat(x, "\r\n", 2);
  for (rv_http_header *h = req->headers; !rc && h; h = h->next) {
    rc = zvxstr_cat(x, h->name, h->name_len);
    if (!rc) rc = zvxstr_cat(x, ": ", 2);
    if (!rc) rc = zvxstr_cat(x, h->value, h->value_len);
    if (!rc) rc = zvxstr_cat(x, "\r\n", 2);
  }
  // Chunked and streamed answers have no length to give here. An answer to HEAD still gets the
  // length of the body that is set, although rv_http_response_end leaves the body itself out.
  if (!rc && !(req->flags & (RV_HTTP_CONN_CHUNKED_OUT | RV_HTTP_CONN_STREAMED_OUT | RV_HTTP_CONN_HAS_LENGTH)) &&
      req->status != 304) {
    rc = cat_number_line(x, "content-length: ", 16, req->body ? (uint64_t)req->body_len : 0, 10);
  }
  if (!rc) rc = zvxstr_cat(x, "\r\n", 2);
  return rc;
}

}  // namespace

// An unlisted code gives an empty string, not null, so callers can take its length; the status
// line then ends in a space after the code.
const char *rv_http_status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

// Called once the head or chunk has been copied into the output. Destroying the pool frees every
// header name and value at once, so values obtained from rv_http_response_header_get are invalid
// afterwards.
void rv_http_response_state_reset(rv_http_request *req) {
  zvpool_destroy(req->headers_pool);
  req->headers_pool = nullptr;
  req->headers = nullptr;
  body_release(req);
  req->status = 200;
}

int rv_http_response_code_get(rv_http_request *req) {
  return req->status;
}

zvrc rv_http_response_code_set(rv_http_request *req, int code) {
  // The cast turns negative codes into large numbers, so one comparison refuses both ends. 0 is
  // accepted and stands for 200.
  if ((unsigned)code > 599) return ZV_ERROR_INVALID_ARGS;
  req->status = code ? code : 200;
  return 0;
}

// Adds without looking for an existing header of that name, so a name can occur several times. A
// negative value_len means the value is NUL-terminated. Name and value are copied into the pool.
zvrc rv_http_response_header_add(rv_http_request *req, const char *name, const char *value, int64_t value_len) {
  const size_t nlen = std::strlen(name);
  const size_t vlen = value_len < 0 ? std::strlen(value) : (size_t)value_len;
  // A decoded path or form value must never split the head.
  if (!nlen || has_bad_byte(name, nlen) || has_bad_byte(value, vlen)) return ZV_ERROR_INVALID_ARGS;
  // The pool is created with the first header, so a response without headers never makes one.
  if (!req->headers_pool && !(req->headers_pool = zvpool_create_empty())) {
    return zvrc_alloc_error();
  }
  zvrc rc = 0;
  auto *h = (rv_http_header *)zvpool_calloc(sizeof(rv_http_header), req->headers_pool);
  if (!h) return zvrc_alloc_error();
  h->name = zvpool_strndup(req->headers_pool, name, nlen, &rc);
  if (rc) return rc;
  h->name_len = nlen;
  h->value = zvpool_strndup(req->headers_pool, value, vlen, &rc);
  if (rc) return rc;
  h->value_len = vlen;
  for (char *c = h->name; *c; ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = (char)(*c | 0x20);
  }
  // Linked in only after both copies succeeded: a failed call leaves the list unchanged, and its
  // partial memory goes with the pool.
  h->next = req->headers;
  req->headers = h;
  return 0;
}

// Replaces the value of the newest header with this name and leaves older duplicates in place;
// adds the header when there is none.
zvrc rv_http_response_header_set(rv_http_request *req, const char *name, const char *value, int64_t value_len) {
  rv_http_header *h = header_find(req, name);
  if (!h) return rv_http_response_header_add(req, name, value, value_len);
  const size_t vlen = value_len < 0 ? std::strlen(value) : (size_t)value_len;
  // Only the value needs checking: the name matched one that rv_http_response_header_add had
  // already accepted.
  if (has_bad_byte(value, vlen)) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = 0;
  char *v = zvpool_strndup(req->headers_pool, value, vlen, &rc);
  if (rc) return rc;
  // Assigned after the copy succeeded, so on failure the old value stays. The replaced text
  // remains in the pool until the reset.
  h->value = v;
  h->value_len = vlen;
  return 0;
}

zvrc rv_http_response_header_i64_set(rv_http_request *req, const char *name, int64_t value) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%" PRId64, value);
  return rv_http_response_header_set(req, name, buf, -1);
}

zvrc rv_http_response_header_printf_va(rv_http_request *req, const char *name, const char *fmt, va_list va) {
  char buf[1024];
  va_list cp;
  // The arguments may be walked twice, first to format or measure and then into the heap buffer,
  // so each pass takes its own copy of va.
  va_copy(cp, va);
  int n = vsnprintf(buf, sizeof(buf), fmt, cp);
  va_end(cp);
  if (n < 0) return ZV_ERROR_FAIL;
  // vsnprintf returns the length without the terminator: 1023 characters still fit, 1024 would be
  // cut and go to the heap.
  if ((size_t)n < sizeof(buf)) return rv_http_response_header_set(req, name, buf, n);
  char *heap = (char *)std::malloc((size_t)n + 1);
  if (!heap) return zvrc_alloc_error();
  va_copy(cp, va);
  vsnprintf(heap, (size_t)n + 1, fmt, cp);
  va_end(cp);
  zvrc rc = rv_http_response_header_set(req, name, heap, n);
  // Can be freed at once, as the header holds its own copy in the pool.
  std::free(heap);
  return rc;
}

zvrc rv_http_response_header_printf(rv_http_request *req, const char *name, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  zvrc rc = rv_http_response_header_printf_va(req, name, fmt, va);
  va_end(va);
  return rc;
}

// The value is not copied: it points into the header pool and lasts until the response state is
// reset. A null buf means there is no such header.
rv_val rv_http_response_header_get(rv_http_request *req, const char *name) {
  rv_http_header *h = header_find(req, name);
  if (!h) return rv_val{0, nullptr, nullptr};
  return rv_val{h->value_len, h->value, nullptr};
}

// Keeps the pointer and does not copy the bytes, so they have to stay valid until
// rv_http_response_end has copied them or the body is released. With a null body_free they remain
// the caller's.
void rv_http_response_body_set(rv_http_request *req, const char *body, int64_t body_len, void (*body_free)(void *)) {
  if (body && body_len < 0) body_len = (int64_t)std::strlen(body);
  if (!body || !body_len) {
    body_release(req);
    return;
  }
  body_release(req);
  req->body = body;
  req->body_len = body_len;
  req->body_free = body_free;
}

void rv_http_response_body_clear(rv_http_request *req) {
  body_release(req);
}

zvrc rv_http_response_end(rv_http_request *req) {
  // Room for a usual head and the body at once: no copies while the string grows.
  zvxstr *x = zvxstr_create_cap(512 + (req->body && req->body_len > 0 ? (size_t)req->body_len : 0));
  if (!x) return zvrc_alloc_error();
  zvrc rc = head_write(req, x);
  if (!rc && req->body && req->body_len > 0 && !req->is_head) rc = zvxstr_cat(x, req->body, (size_t)req->body_len);
  if (rc) {
    zvxstr_destroy(x);
    return rc;
  }
  // Waits until head_write is done with the version and connection header that live in this
  // buffer.
  rv_http_request_buf_release(req);
  out_take(req, x);
  rv_http_response_state_reset(req);
  // Last on purpose: writing can finish the response and close the connection or make it ready for
  // the next request, so the state of this response has to be cleared first.
  rv_http_write_or_defer(req);
  return 0;
}

// Sends a complete response in one call. The body stays the caller's and may be a local buffer,
// because rv_http_response_end copies it before returning.
bool rv_http_response_write(rv_http_request *req, int status, const char *content_type, const char *body,
                            int64_t body_len) {
  zvrc rc = rv_http_response_code_set(req, status);
  // A null type means text/plain, while an empty one sets no header and leaves any content-type
  // set earlier.
  if (!rc && (!content_type || *content_type)) {
    rc = rv_http_response_header_set(req, "content-type", content_type ? content_type : "text/plain", -1);
  }
  if (!rc) {
    rv_http_response_body_set(req, body, body_len, nullptr);
    rc = rv_http_response_end(req);
  }
  if (rc) {
    zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "");
    return false;
  }
  return true;
}

bool rv_http_response_write_code(rv_http_request *req, int status) {
  // A 304 carries no body, so it skips the path below, where the reason phrase becomes the text of
  // the answer.
  if (status == 304) {
    zvrc rc = rv_http_response_code_set(req, 304);
    if (!rc) {
      rv_http_response_body_clear(req);
      rc = rv_http_response_end(req);
    }
    if (rc) zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "");
    return rc == 0;
  }
  return rv_http_response_write(req, status, "text/plain", rv_http_status_text(status), -1);
}

bool rv_http_response_printf_va(rv_http_request *req, int status, const char *content_type, const char *fmt,
                                va_list va) {
  char buf[1024];
  va_list cp;
  va_copy(cp, va);
  int n = vsnprintf(buf, sizeof(buf), fmt, cp);
  va_end(cp);
  if (n < 0) return false;
  if ((size_t)n < sizeof(buf)) return rv_http_response_write(req, status, content_type, buf, n);
  char *heap = (char *)std::malloc((size_t)n + 1);
  if (!heap) return false;
  va_copy(cp, va);
  vsnprintf(heap, (size_t)n + 1, fmt, cp);
  va_end(cp);
  bool ok = rv_http_response_write(req, status, content_type, heap, n);
  // The response has copied the text into its own output by now, even if the socket has not taken
  // it yet.
  std::free(heap);
  return ok;
}

bool rv_http_response_printf(rv_http_request *req, int status, const char *content_type, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  bool ok = rv_http_response_printf_va(req, status, content_type, fmt, va);
  va_end(va);
  return ok;
}

// Queues one chunk behind whatever is still unwritten; the first call puts the head in front. Both
// land in the same string, so a head and small chunks can leave in one write. Headers and status
// are reset each time, so headers set after the last chunk are the ones rv_http_response_chunk_end
// sends as trailers.
zvrc rv_http_response_chunk_write(rv_http_request *req, const char *data, int64_t data_len, rv_http_on_chunk on_chunk,
                                  bool *again) {
  if (data_len < 0) data_len = data ? (int64_t)std::strlen(data) : 0;
  zvxstr *x = out_begin(req, (size_t)data_len);
  if (!x) return zvrc_alloc_error();
  req->on_chunk = on_chunk;
  if (on_chunk && again) *again = true;
  zvrc rc = 0;
  if (!(req->flags & RV_HTTP_CONN_CHUNKED_OUT)) {
    // Set before head_write, which looks at this flag to leave out content-length.
    req->flags |= RV_HTTP_CONN_CHUNKED_OUT;
    rc = rv_http_response_header_set(req, "transfer-encoding", "chunked", -1);
    if (!rc) rc = head_write(req, x);
    if (rc) {
      zvxstr_destroy(x);
      return rc;
    }
    rv_http_request_buf_release(req);
  }
  // A zero-length chunk would end the body on the wire: nothing is sent for it.
  if (!req->is_head && data_len > 0) {
    // The size line is hexadecimal: 26 bytes of data give "1A" CR LF, then the data, then CR LF.
    rc = cat_number_line(x, "", 0, (uint64_t)data_len, 16);
    if (!rc) rc = zvxstr_cat(x, data, (size_t)data_len);
    if (!rc) rc = zvxstr_cat(x, "\r\n", 2);
    if (rc) {
      zvxstr_destroy(x);
      return rc;
    }
  }
  out_take(req, x);
  rv_http_response_state_reset(req);
  // With *again set, the running rv_http_write loop sends the chunk itself on its next round.
  // Writing here as well would nest one write step inside another.
  if (!(again && *again)) rv_http_write_or_defer(req);
  return 0;
}

zvrc rv_http_response_chunk_end(rv_http_request *req) {
  zvxstr *x = out_begin(req, 0);
  if (!x) return zvrc_alloc_error();
  zvrc rc = 0;
  if (!(req->flags & RV_HTTP_CONN_CHUNKED_OUT)) {
    // No chunk went out yet: the head first, then an empty body.
    req->flags |= RV_HTTP_CONN_CHUNKED_OUT;
    rc = rv_http_response_header_set(req, "transfer-encoding", "chunked", -1);
    if (!rc) rc = head_write(req, x);
    // Any headers have just gone out in the head, so the closing chunk has no trailers: the size
    // line "0" and the blank line together make the 5 bytes.
    if (!rc && !req->is_head) rc = zvxstr_cat(x, "0\r\n\r\n", 5);
  } else if (!req->is_head) {
    rc = zvxstr_cat(x, "0\r\n", 3);
    // These are trailers: the head's own headers were dropped by the reset after the first chunk,
    // so the list holds only what was added since the last one.
    for (rv_http_header *h = req->headers; !rc && h; h = h->next) {
      rc = zvxstr_cat_str(x, h->name);
      if (!rc) rc = zvxstr_cat(x, ": ", 2);
      if (!rc) rc = zvxstr_cat(x, h->value, h->value_len);
      if (!rc) rc = zvxstr_cat(x, "\r\n", 2);
    }
    if (!rc) rc = zvxstr_cat(x, "\r\n", 2);
  }
  if (rc) {
    zvxstr_destroy(x);
    return rc;
  }
  // Cleared before the write, so that once the output is drained rv_http_write finishes the
  // response instead of asking for another chunk.
  req->flags &= (uint8_t)~RV_HTTP_CONN_CHUNKED_OUT;
  rv_http_request_buf_release(req);
  req->on_chunk = nullptr;
  out_take(req, x);
  rv_http_response_state_reset(req);
  rv_http_write_or_defer(req);
  return 0;
}

// Sends the head of a body that goes out unframed, piece by piece, through
// rv_http_response_stream_write. When the stream has already started, only the callback is
// replaced and an empty output is queued, which makes rv_http_write call it.
zvrc rv_http_response_stream_start(rv_http_request *req, rv_http_on_chunk on_chunk) {
  zvxstr *x = zvxstr_create_cap(512);
  if (!x) return zvrc_alloc_error();
  req->on_chunk = on_chunk;
  if (!(req->flags & RV_HTTP_CONN_STREAMED_OUT)) {
    rv_val cl = rv_http_response_header_get(req, "content-length");
    if (!cl.buf || !cl.len) rv_http_connection_set(req, 0);  // only the close can end such a body
    // Set before head_write so that no content-length is made up from the unset body.
    req->flags |= RV_HTTP_CONN_STREAMED_OUT;
    zvrc rc = head_write(req, x);
    if (rc) {
      zvxstr_destroy(x);
      return rc;
    }
    rv_http_request_buf_release(req);
  }
  out_take(req, x);
  rv_http_response_state_reset(req);
  rv_http_write_or_defer(req);
  return 0;
}

// Queues one piece without copying: data has to stay valid until it is written, when data_free is
// called on it. Output still queued is dropped, so a new piece belongs after the previous one has
// drained, which is when rv_http_write calls on_chunk.
void rv_http_response_stream_write(rv_http_request *req, const char *data, int64_t data_len,
                                   void (*data_free)(void *), rv_http_on_chunk on_chunk, bool *again) {
  if (data_len < 0) data_len = data ? (int64_t)std::strlen(data) : 0;
  req->on_chunk = on_chunk;
  // Without a callback this is the last piece: with the flag gone, rv_http_write completes the
  // response once it is written.
  if (!on_chunk) req->flags &= (uint8_t)~RV_HTTP_CONN_STREAMED_OUT;
  else if (again) *again = true;
  out_release(req);
  if (req->is_head) {
    // An answer to HEAD sends no body, so the piece is released right away and an empty output is
    // queued to keep the sequence going.
    if (data && data_free) data_free((void *)data);
  } else {
    req->out = (char *)data;
    req->out_len = (size_t)data_len;
    // The empty function keeps out_release from calling free() on memory that belongs to the
    // caller.
    req->out_free = data_free ? data_free : [](void *) {};
  }
  req->out_written = 0;
  rv_http_state_set(req, RV_HTTP_ST_WRITING);
  rv_http_response_state_reset(req);
  if (!(again && *again)) rv_http_write_or_defer(req);
}

// Discards what is still queued and runs the write step with an empty output. As the stream flag
// is cleared, that goes straight to the completion callback, the keep-alive wait or the close.
void rv_http_response_stream_end(rv_http_request *req) {
  req->on_chunk = nullptr;
  req->flags &= (uint8_t)~RV_HTTP_CONN_STREAMED_OUT;
  out_release(req);
  rv_http_state_set(req, RV_HTTP_ST_WRITING);
  rv_http_response_state_reset(req);
  rv_http_write_or_defer(req);
}

namespace {

// Whether the connection closes once the output queued now is written.
bool closes_after(const rv_http_request *req) {
  // More output follows a chunked or streamed piece, and an upgraded connection goes on in another
  // protocol.
  if (req->flags & (RV_HTTP_CONN_CHUNKED_OUT | RV_HTTP_CONN_STREAMED_OUT | RV_HTTP_CONN_UPGRADE)) return false;
  // The callback decides what becomes of the connection, so a close cannot be predicted here.
  if (req->on_response_completed) return false;
  return !(req->flags & RV_HTTP_CONN_KEEP) || req->force_close;
}

}  // namespace

// Can stop at any point and be called again: progress is kept in out_written, and EPOLLOUT is
// armed whenever bytes are left. Each round of the loop writes the queued output, then either gets
// more from the producer or ends the response.
void rv_http_write(rv_http_request *req) {
  rv_http_server_impl *srv = req->server;
  rv_poller_adapter *pa = req->poller_adapter;
  if (req->interim_left && !rv_http_interim_flush(req)) {  // the interim answer goes first
    if (rv_http_state(req) == RV_HTTP_ST_CLOSING) return;
    zvrc rc = pa->arm(pa, EPOLLOUT);
    if (rc) {
      zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "");
      rv_http_conn_close(req);
    }
    return;
  }
  // A lone answer before the close needs no Nagle switch: nothing of ours is unacknowledged
  // before it, and the close pushes its tail out.
  if (req->nodelay_due && (req->wrote || !closes_after(req))) rv_http_nodelay(req);
  for (;;) {
    // A run of small chunks leaves in one write: while little waits, the producer is asked for
    // its next chunk first (it appends to what waits; the body's end writes it all).
    if ((req->flags & RV_HTTP_CONN_CHUNKED_OUT) && req->on_chunk && !req->gathering &&
        req->out_written < req->out_len && req->out_len - req->out_written < RV_HTTP_GATHER_MAX) {
      bool more = false;
      req->gathering = true;  // a write the producer starts itself does not gather again
      const bool ok = req->on_chunk(req, &more);
      req->gathering = false;
      if (!ok) {
        while (req->out_written < req->out_len) {  // what the producer gave before failing, if it fits
          ssize_t n = pa->write(pa, req->out + req->out_written, req->out_len - req->out_written);
          if (n <= 0) break;
          req->out_written += (size_t)n;
        }
        rv_http_conn_close(req);
        return;
      }
      // The producer may have ended the body or started a write of its own that moved the
      // connection on; the output is then no longer this loop's to handle.
      if (!(req->flags & RV_HTTP_CONN_CHUNKED_OUT) || rv_http_state(req) != RV_HTTP_ST_WRITING) return;
      // More was appended, so the size is checked again before writing. Otherwise what has
      // gathered so far is written now.
      if (more) continue;
    }
    while (req->out_written < req->out_len) {
      ssize_t n = pa->write(pa, req->out + req->out_written, req->out_len - req->out_written);
      if (n > 0) {
        // Remembered for the Nagle decision above: once something has been written, a later answer
        // is no longer the connection's lone one.
        req->wrote = true;
        req->out_written += (size_t)n;
        req->io_count += (uint64_t)n;
        continue;
      }
      // A signal interrupted the call, so it is simply repeated. A full socket buffer instead
      // leaves the loop and waits for EPOLLOUT; anything else, a return of 0 included, closes the
      // connection.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      rv_http_conn_close(req);  // EPIPE and the like: the peer has gone
      return;
    }
    // The adapter can still hold bytes it has accepted, so the response is not finished even when
    // out is fully handed over.
    if (req->out_written < req->out_len || pa->has_pending_write(pa)) {
      zvrc rc = pa->arm(pa, EPOLLOUT);
      if (rc) {
        zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "");
        rv_http_conn_close(req);
      }
      return;
    }
    if (req->flags & (RV_HTTP_CONN_CHUNKED_OUT | RV_HTTP_CONN_STREAMED_OUT)) {
      out_release(req);
      // Restarted for each drained piece, so the limit applies to the time between pieces and not
      // to the whole body.
      if (srv->spec.request_timeout_sec > 0) rv_http_set_timeout(req, srv->spec.request_timeout_sec);
      bool more = false;
      // The body is not finished, so without a producer, or when it fails, closing is the only way
      // to show the client that the answer was cut short.
      if (!req->on_chunk || !req->on_chunk(req, &more)) {
        rv_http_conn_close(req);
        return;
      }
      // The producer queued a piece and left the writing to this loop. When more stays false,
      // nothing is left to do here: the producer has started the write itself or will do so later.
      if (more) continue;
      return;
    }
    out_release(req);
    if (auto done = req->on_response_completed) {
      // Cleared before the call, so it runs once and can install a successor. A true result leaves
      // the connection to the callback, with neither keep-alive nor close applied here.
      req->on_response_completed = nullptr;
      if (!done(req)) rv_http_conn_close(req);
      return;
    }
    if ((req->flags & RV_HTTP_CONN_KEEP) && !req->force_close) {
      // Between requests the idle limit replaces the request timeout.
      if (srv->spec.request_timeout_keepalive_sec > 0) rv_http_set_timeout(req, srv->spec.request_timeout_keepalive_sec);
      rv_http_state_set(req, RV_HTTP_ST_NEW);
      return;
    }
    rv_http_conn_close(req);
    return;
  }
}

// Only the keep and automatic bits of mode are taken over, so the other flags cannot be changed
// through it. Mode 0 means the connection closes after the response, unless something sets the
// keep bit later.
void rv_http_connection_set(rv_http_request *req, uint8_t mode) {
  req->flags &= (uint8_t)~(RV_HTTP_CONN_KEEP | RV_HTTP_CONN_AUTO);
  req->flags |= (uint8_t)(mode & (RV_HTTP_CONN_KEEP | RV_HTTP_CONN_AUTO));
}

// Leaves the choice to head_write, so it has to be called before the head is written.
void rv_http_connection_auto(rv_http_request *req) {
  rv_http_connection_set(req, RV_HTTP_CONN_AUTO);
}

// Clears the automatic bit as well, so head_write does not work out keep-alive from the request,
// and sends "connection: upgrade".
void rv_http_connection_set_upgrade(rv_http_request *req) {
  req->flags &= (uint8_t)~(RV_HTTP_CONN_KEEP | RV_HTTP_CONN_AUTO | RV_HTTP_CONN_UPGRADE);
  req->flags |= RV_HTTP_CONN_UPGRADE;
}

bool rv_http_connection_is_upgrade(rv_http_request *req) {
  return (req->flags & RV_HTTP_CONN_UPGRADE) != 0;
}
