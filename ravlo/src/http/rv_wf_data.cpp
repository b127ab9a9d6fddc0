// Request data of the web framework: query and url-encoded values (parsed in place), multipart
// bodies (one pair per part, data pointing into the body), and streamed bodies spooled to a
// private temporary file for the routes that ask for them, then mapped so handlers see one
// contiguous body. A process-wide cap bounds the bytes spooled at once.
//
// Multipart layout (RFC 7578 over RFC 2046):
//   "--" B CRLF headers CRLF data CRLF "--" B ... CRLF "--" B "--"
// with B the boundary (1 to 70 bytes) and part headers "Name: value" CRLF; only
// content-disposition and content-type are read, other headers are ignored.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "rv_wf_int.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvu.h"

namespace {

constexpr size_t k_spool_cap = (size_t)1 << 30;  // bytes spooled by all requests at once
// Sum of the spool_reserved counts of the live requests, plus pieces being tried against the cap.
// It is atomic because requests on different pool threads add to it and subtract from it without a
// shared lock.
std::atomic<size_t> g_spooled{0};

// Compares a counted text with a NUL-terminated one, ignoring case. The lengths are compared
// first, so a need not be NUL-terminated and a mere prefix does not match.
bool ieq(const char *a, size_t alen, const char *b) {
  size_t blen = strlen(b);
  return alen == blen && strncasecmp(a, b, blen) == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool tchar(unsigned char c) {
  // The range test comes first, which also keeps NUL from reaching strchr, where it would match
  // the string's terminator.
  return c > 0x20 && c < 0x7F && !strchr("\"(),/:;<=>?@[\\]{}", c);
}

// Characters a boundary may hold. A space is accepted except at the end, so the caller passes
// whether this is the last character.
bool bchar(unsigned char c, bool last) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c == ' ') return !last;
  // strchr finds the terminator when asked for NUL, hence the extra test of c.
  return strchr("'()+_,-./:=?", c) != nullptr && c != 0;
}

// One "name=value" item of a ';'-separated parameter list. The value is unquoted into the pool.
struct param {
  // Points into the text being read and is not NUL-terminated, so it is valid as long as that text
  // and must be used with name_len.
  const char *name;
  size_t name_len;
  const char *value;  // NUL-terminated (pool), or null without '='
  size_t value_len;
};

// Reads the item at *p up to end; false when there is none or it cannot be read.
bool param_next(zvpool *pool, const char **p, const char *end, param *out) {
  // *p moves only on success. A caller that stops on false and finds its position short of end
  // knows that text was left unread.
  const char *s = *p;
  while (s < end && (is_blank(*s) || *s == ';')) ++s;
  if (s >= end) return false;
  const char *n = s;
  while (s < end && *s != '=' && *s != ';') ++s;
  const char *ne = s;
  while (ne > n && is_blank(ne[-1])) --ne;
  out->name = n;
  out->name_len = (size_t)(ne - n);
  out->value = nullptr;
  out->value_len = 0;
  if (s < end && *s == '=') {
    ++s;
    while (s < end && is_blank(*s)) ++s;
    // What is left of the text bounds the value, since unquoting and trimming only shorten it; the
    // extra byte is for the NUL.
    char *v = (char *)zvpool_alloc((size_t)(end - s) + 1, pool);
    if (!v) return false;
    size_t k = 0;
    if (s < end && *s == '"') {
      ++s;
      while (s < end && *s != '"') {
        // A backslash stands for the character after it, so "a\"b" in quotes gives a"b and the
        // escaped quote does not end the value. The bound keeps a backslash at the very end from
        // reading past the text.
        if (*s == '\\' && s + 1 < end) ++s;
        v[k++] = *s++;
      }
      if (s >= end) return false;  // unterminated quote
      ++s;
      while (s < end && is_blank(*s)) ++s;
      // After the closing quote only blanks may come before the next ';' or the end; name="a"b is
      // refused rather than cut to a.
      if (s < end && *s != ';') return false;
    } else {
      while (s < end && *s != ';') v[k++] = *s++;
      while (k > 0 && is_blank(v[k - 1])) --k;
    }
    v[k] = 0;
    out->value = v;
    out->value_len = k;
  }
  *p = s;
  return true;
}

}  // namespace

// One pass that cuts the text at '=' and '&' and adds an item at each '&' and at the end. For
// "a=1&b=2=3&c" it adds a with "1", b with "2=3" and c with an empty value. An empty or null text
// adds nothing. When adding fails, the items added before stay in the list and the text stays
// partly cut.
zvrc rv_wf_params_parse(zvpool *pool, rv_pairs *list, char *text, size_t length) {
  if (!text || !length) {
    return 0;
  }
  char *end = text + length;
  char *start = text;
  char *value = nullptr;
  bool in_value = false;
  auto add = [&](char *name, char *val) -> zvrc {
    // Decoding waits until the item has been cut out, so an encoded %26 or %3D becomes part of the
    // name or value and does not split it.
    rv_url_decode_cstr(name);
    if (val) rv_url_decode_cstr(val);
    return rv_pair_add(pool, list, name, -1, val ? val : "", val ? -1 : 0);
  };
  for (char *p = text; p < end; ++p) {
    // Just the first '=' of an item separates; later ones belong to the value.
    if (!in_value && *p == '=') {
      *p = 0;
      value = p + 1;
      in_value = true;
    } else if (*p == '&') {
      *p = 0;
      zvrc rc = add(start, in_value ? value : nullptr);
      if (rc) return rc;
      start = p + 1;
      value = nullptr;
      in_value = false;
    }
  }
  *end = 0;  // the byte after the text is the caller's terminator
  // For a text ending in '=', value points at end, where the NUL was just written, so it reads as
  // an empty string.
  if (in_value) {
    return add(start, value);
  }
  // A text that ends in '&' leaves start equal to end and adds no further item.
  return start < end ? add(start, nullptr) : 0;
}

rv_http_header_param *rv_wf_header_param_find(rv_http_header_param *out, rv_wf_req *req, const char *header,
                                              const char *param_name) {
  // Cleared first, so a missing header or a failed copy yields the all-zero record; the result is
  // out itself and not null.
  memset(out, 0, sizeof(*out));
  rv_val v = rv_http_request_header_get(req->http, header, -1);
  if (!v.len) return out;
  // The search gets a copy from the request's pool, which leaves the header value as received and
  // lets the copy live as long as that pool.
  char *copy = zvpool_strndup_simple(req->priv->pool, v.buf, v.len);
  if (!copy) return out;
  return rv_http_header_param_find(out, copy, copy + v.len, param_name);
}

// Sets the form flag from the content type and, for multipart, stores the boundary that
// rv_wf_form_parse and rv_wf_body_sink_set rely on, so it has to run before them. Other media
// types return 0 with no flag set; a multipart type whose parameters yield no usable boundary
// returns 275001.
zvrc rv_wf_form_kind(rv_wf_req *req) {
  rv_val ct = rv_http_request_header_get(req->http, "content-type", 12);
  if (ct.len >= 33 && strncasecmp(ct.buf, "application/x-www-form-urlencoded", 33) == 0) {
    req->flags |= RV_WF_FORM_URLENCODED;
    return 0;
  }
  if (ct.len < 20 || strncasecmp(ct.buf, "multipart/form-data", 19) != 0) {
    return 0;
  }
  const char *p = ct.buf + 19, *end = ct.buf + ct.len;
  while (p < end && is_blank(*p)) ++p;
  if (p < end && *p != ';') return 0;  // another media type that merely starts the same
  param it;
  while (param_next(req->priv->pool, &p, end, &it)) {
    if (!ieq(it.name, it.name_len, "boundary")) continue;
    if (!it.value || it.value_len < 1 || it.value_len > 70) break;
    for (size_t i = 0; i < it.value_len; ++i) {
      // Checked here because the parsers take the boundary as it is. With CR and LF excluded, a
      // delimiter holds its one CR at its start, which the push parser's restart after a failed
      // match depends on.
      if (!bchar((unsigned char)it.value[i], i + 1 == it.value_len)) return WF_ERROR_INVALID_FORM_DATA;
    }
    // The value lies in the request's pool, so it outlives this call and needs no free.
    req->priv->boundary = (char *)it.value;
    req->priv->boundary_len = it.value_len;
    req->flags |= RV_WF_FORM_MULTIPART;
    return 0;
  }
  return WF_ERROR_INVALID_FORM_DATA;
}

namespace {

// Parses the multipart body; false (nothing added for later parts) when it is malformed.
bool multipart_parse(rv_wf_req *req, zvrc *rc) {
  zvpool *pool = req->priv->pool;
  const char *B = req->priv->boundary;
  size_t b = req->priv->boundary_len;
  const char *p = req->body, *E = req->body + req->body_len;
  while (p < E) {
    // The length test covers the two dashes, the boundary and the two bytes after it, so q[0] and
    // q[1] below can be read without another check. With a 3-byte boundary at least 7 bytes must
    // be left.
    if ((size_t)(E - p) < b + 4 || p[0] != '-' || p[1] != '-' || memcmp(p + 2, B, b) != 0) return false;
    const char *q = p + 2 + b;
    if (q[0] == '-' && q[1] == '-') return true;  // the closing delimiter
    if (q[0] != '\r' || q[1] != '\n') return false;
    q += 2;
    const char *disp_type = nullptr, *name = nullptr, *filename = nullptr, *ctype = nullptr;
    size_t disp_len = 0, name_len = 0, filename_len = 0, ctype_len = 0;
    for (;;) {
      const char *le = nullptr;
      for (const char *s = q; s + 1 < E; ++s) {
        if (s[0] == '\r' && s[1] == '\n') {
          le = s;
          break;
        }
      }
      if (!le) return false;
      if (le == q) {  // the empty line ends the headers
        q += 2;
        break;
      }
      const char *colon = q;
      while (colon < le && tchar((unsigned char)*colon)) ++colon;
      // The name must be a nonempty run of token characters with the colon directly after it; a
      // blank before the colon makes the body malformed.
      if (colon == q || colon >= le || *colon != ':') return false;
      size_t nlen = (size_t)(colon - q);
      const char *v = colon + 1, *ve = le;
      while (v < ve && is_blank(*v)) ++v;
      while (ve > v && is_blank(ve[-1])) --ve;
      if (ieq(q, nlen, "content-type")) {
        ctype = v;
        ctype_len = (size_t)(ve - v);
      } else if (ieq(q, nlen, "content-disposition")) {
        const char *s = v;
        param it;
        bool first = true;
        while (param_next(pool, &s, ve, &it)) {
          if (first) {
            // The first item is the disposition type, a bare word such as form-data, so one with
            // '=' is refused. The items after it are parameters; when name or filename repeats,
            // the later one wins.
            if (it.value) return false;
            disp_type = it.name;
            disp_len = it.name_len;
            first = false;
          } else if (it.value && ieq(it.name, it.name_len, "name")) {
            name = it.value;
            name_len = it.value_len;
          } else if (it.value && ieq(it.name, it.name_len, "filename")) {
            filename = it.value;
            filename_len = it.value_len;
          }
        }
        // The loop above also ends when an item cannot be read, for example on an unterminated
        // quote; unread text then marks the part as malformed.
        if (s < ve) return false;
      }
      q = le + 2;
    }
    // A part without a name has no key to be stored under, so it fails the whole body.
    if (!disp_type || !ieq(disp_type, disp_len, "form-data") || !name) return false;
    const char *S = q;
    const char *delim = nullptr;
    // The bound covers CRLF, "--", the boundary and the two bytes behind it, 4 + b + 2 in all, so
    // the comparisons stay inside the body.
    for (const char *s = S; (size_t)(E - s) >= b + 6; ++s) {
      // The two bytes after the boundary decide as well: with boundary B, data holding CRLF "--BC"
      // is not cut there, because C starts neither "--" nor CRLF.
      if (s[0] == '\r' && s[1] == '\n' && s[2] == '-' && s[3] == '-' && memcmp(s + 4, B, b) == 0 &&
          ((s[4 + b] == '-' && s[5 + b] == '-') || (s[4 + b] == '\r' && s[5 + b] == '\n'))) {
        delim = s;
        break;
      }
    }
    if (!delim) return false;
    // Attached to every part's pair, even when it has neither a file name nor a content type, so
    // the extra list of a multipart pair is not null.
    rv_pairs *extra = (rv_pairs *)zvpool_calloc(sizeof(rv_pairs), pool);
    if (!extra) {
      *rc = zvrc_alloc_error();
      return false;
    }
    if ((filename && (*rc = rv_pair_add(pool, extra, "filename", 8, filename, (int64_t)filename_len))) ||
        (ctype && (*rc = rv_pair_add(pool, extra, "content-type", 12, ctype, (int64_t)ctype_len))) ||
        (*rc = rv_pair_add(pool, &req->form_params, name, (int64_t)name_len, S, delim - S))) {
      return false;
    }
    // The pair just added is the last of the list, so this must follow the addition directly.
    req->form_params.last->extra = extra;
    // Skips the CRLF that belongs to the delimiter, so the next round starts at its "--" as the
    // first one did.
    p = delim + 2;
  }
  return false;  // ran out of body before the closing delimiter
}

// ---- Multipart push parser ----

enum mp_state { MP_START, MP_TAIL, MP_HEAD, MP_DATA, MP_DONE, MP_BAD };

// A part's header block (headers and the empty line, CRLF-terminated): its part head, or false.
bool head_parse(rv_multipart *mp, rv_wf_part *out) {
  // Drops the previous part's values, which keeps memory from growing with the number of parts.
  zvpool_reset(mp->pool);
  *out = rv_wf_part{};
  const char *disp_type = nullptr;
  size_t disp_len = 0;
  const char *q = mp->head, *E = mp->head + mp->head_len;
  for (;;) {
    const char *le = nullptr;
    for (const char *s = q; s + 1 < E; ++s) {
      if (s[0] == '\r' && s[1] == '\n') {
        le = s;
        break;
      }
    }
    if (!le) return false;
    if (le == q) break;  // the empty line ends the headers
    const char *colon = q;
    while (colon < le && tchar((unsigned char)*colon)) ++colon;
    if (colon == q || colon >= le || *colon != ':') return false;
    size_t nlen = (size_t)(colon - q);
    const char *v = colon + 1, *ve = le;
    while (v < ve && is_blank(*v)) ++v;
    while (ve > v && is_blank(ve[-1])) --ve;
    if (ieq(q, nlen, "content-type")) {
      out->ctype = v;
      out->ctype_len = (size_t)(ve - v);
    } else if (ieq(q, nlen, "content-disposition")) {
      const char *s = v;
      param it;
      bool first = true;
      while (param_next(mp->pool, &s, ve, &it)) {
        if (first) {
          if (it.value) return false;
          disp_type = it.name;
          disp_len = it.name_len;
          first = false;
        } else if (it.value && ieq(it.name, it.name_len, "name")) {
          out->name = it.value;
          out->name_len = it.value_len;
        } else if (it.value && ieq(it.name, it.name_len, "filename")) {
          out->filename = it.value;
          out->filename_len = it.value_len;
        }
      }
      if (s < ve) return false;
    }
    q = le + 2;
  }
  return disp_type && ieq(disp_type, disp_len, "form-data") && out->name;
}

// Gives back the request's temporary file and its share of g_spooled. Each field is reset once
// released, so a second call, such as the one from rv_wf_data_release after a refused body, does
// nothing. A mapping of the file is not touched here.
void stream_drop(rv_wf_req *req) {
  rv_wf_req_private *p = req->priv;
  if (p->stream_fd >= 0) {
    close(p->stream_fd);
    p->stream_fd = -1;
  }
  if (p->stream_path) {
    unlink(p->stream_path);
    free(p->stream_path);
    p->stream_path = nullptr;
  }
  if (p->spool_reserved) {
    g_spooled.fetch_sub(p->spool_reserved);
    p->spool_reserved = 0;
  }
}

}  // namespace

// Fills form_params according to the flag set by rv_wf_form_kind. A malformed multipart body gives
// *out_valid false with a zero result, while a nonzero result is an internal failure and clears
// *out_valid too. An empty body counts as valid and adds nothing.
zvrc rv_wf_form_parse(rv_wf_req *req, bool *out_valid) {
  *out_valid = true;
  zvrc rc = 0;
  if ((req->flags & RV_WF_FORM_MULTIPART) && req->body_len > 0) {
    *out_valid = multipart_parse(req, &rc);
  } else if ((req->flags & RV_WF_FORM_URLENCODED) && req->body_len > 0) {
    rc = rv_wf_params_parse(req->priv->pool, &req->form_params, req->body, req->body_len);
    *out_valid = rc == 0;
  }
  if (rc) *out_valid = false;
  return rc;
}

// Called with one piece of a streamed body at a time; an empty piece marks the end. Pieces are
// appended to the temporary file, and at the end the file is mapped as req->body and the request
// dispatched. *again is set when another piece is wanted.
bool rv_wf_on_request_chunk(rv_http_request *http, bool *again) {
  auto *req = (rv_wf_req *)rv_http_request_wf(http);
  if (!req) return false;
  rv_wf_req_private *p = req->priv;
  rv_val piece = rv_http_request_chunk_get(http);
  zvrc rc = 0;
  if (piece.len > 0) {
    size_t total = p->streamed + piece.len;
    if (total > (size_t)req->ctx->request_file_max_size) {
      stream_drop(req);
      ZVL_WARN(0, "HTTP streamed data size: %zu exceeds the maximum allowed size: %d", total,
               req->ctx->request_file_max_size);
      rv_http_connection_set(http, 0);  // the rest of the body is not read
      return rv_http_response_write_code(http, 413);
    }
    // Adds first and looks at the sum afterwards, so two threads cannot both fit into the same
    // remaining room. When the sum is too large, this piece is taken back here and the earlier
    // ones by stream_drop.
    if (g_spooled.fetch_add(piece.len) + piece.len > k_spool_cap) {
      g_spooled.fetch_sub(piece.len);
      stream_drop(req);
      ZVL_WARN(0, "HTTP streamed data: %zu bytes spooled at once exceed the cap of %zu", (size_t)g_spooled.load(),
               k_spool_cap);
      return false;
    }
    // Recorded before the file is created or written, so that stream_drop returns these bytes even
    // if one of those steps fails.
    p->spool_reserved += piece.len;
    if (p->stream_fd < 0 && (rc = zvp_tmp_create("rv-wf-stream-", &p->stream_path, &p->stream_fd)) != 0) {
      zvrc_report(rc);
      return false;
    }
    if ((rc = zvp_write(p->stream_fd, piece.buf, piece.len)) != 0) {
      zvrc_report(rc);
      return false;
    }
    p->streamed = total;
    *again = true;
    return true;
  }
  // No data arrived, so there is no file to map and the handlers run without a body from here.
  if (p->streamed == 0) {
    return rv_wf_request_dispatch(req);
  }
  // Puts a NUL after the body inside the file. It makes the mapped body NUL-terminated and gives
  // rv_wf_params_parse the writable byte it needs at text[length]; body_len does not count it.
  if ((rc = zvp_write(p->stream_fd, "", 1)) != 0) {
    zvrc_report(rc);
    return false;
  }
  size_t page = zvp_page_size();
  // Rounds the body and its NUL up to whole pages. With 4096-byte pages, 100 bytes map 4096, and
  // 4096 bytes map 8192, since the NUL falls on the second page.
  size_t len = (p->streamed + 1 + page - 1) / page * page;
  // Private and writable, because url-encoded forms are decoded in place: the changes go to this
  // process's copy of the pages and not to the file.
  void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, p->stream_fd, 0);
  if (map == MAP_FAILED) {
    zvrc_report(zvrc_with_errno(ZV_ERROR_ERRNO, errno));
    return false;
  }
  p->map_len = len;
  p->body_mapped = true;
  req->body = (char *)map;
  req->body_len = p->streamed;
  return rv_wf_request_dispatch(req);
}

// ---- Bodies going to a sink ----

namespace {

// Adapts the parser's callback to the sink's. The handler result is kept in sink_result, and the
// code returned merely makes the parser stop; sink_feed then picks the result up. A sink without
// on_part accepts the part.
zvrc sink_on_part(void *user, const rv_wf_part *part) {
  auto *req = (rv_wf_req *)user;
  int r = req->priv->sink.on_part ? req->priv->sink.on_part(req, part) : 0;
  req->priv->sink_result = r;
  return r ? (zvrc)ZV_ERROR_INVALID_STATE : 0;  // only a stop: the result is what counts
}

zvrc sink_on_data(void *user, const char *data, size_t len) {
  auto *req = (rv_wf_req *)user;
  int r = req->priv->sink.on_data(req, data, len);
  req->priv->sink_result = r;
  return r ? (zvrc)ZV_ERROR_INVALID_STATE : 0;
}

// A piece of the body to the sink: 0, or the result that ends the request (400 with *why
// for a malformed body).
int sink_feed(rv_wf_req *req, const char *data, size_t len, const char **why) {
  rv_wf_req_private *p = req->priv;
  if (!p->mp) return len ? p->sink.on_data(req, data, len) : 0;
  zvrc rc = rv_multipart_feed(p->mp, data, len);
  if (!rc) return 0;
  // Each callback overwrites sink_result, so it is nonzero here just when the last one stopped the
  // parse. Zero means that the parser itself refused the body, which becomes a 400.
  if (p->sink_result) return p->sink_result;
  *why = p->mp->why ? p->mp->why : "the multipart body is malformed";
  return 400;
}

// Together with sink_end this keeps the promise of exactly one of on_end and on_abort. The mark is
// set before the callback, so a later call, such as the one from rv_wf_data_release, finds the
// sink done.
void sink_abort(rv_wf_req *req) {
  rv_wf_req_private *p = req->priv;
  if (!p->sink_set || p->sink_done) return;
  p->sink_done = true;
  p->sink.on_abort(req);
}

// The request ends with result (with why: a refusal with that reason): the sink is told when it
// is not done, then the result answered; the connection closes after it, as the rest of the
// body is not read.
bool sink_fail(rv_wf_req *req, int result, const char *why = nullptr) {
  sink_abort(req);
  rv_http_connection_set(req->http, 0);
  return why ? rv_wf_refuse(req, result, why) : rv_wf_result_answer(req, result);
}

bool sink_end(rv_wf_req *req) {
  rv_wf_req_private *p = req->priv;
  // Bytes running out is not enough for multipart: without the closing delimiter the sink gets
  // on_abort and the client a 400, though parts may have been delivered already.
  if (p->mp && rv_multipart_finish(p->mp)) {
    return sink_fail(req, 400, p->mp->why ? p->mp->why : "the multipart body ends before its closing boundary");
  }
  // Set before on_end runs, so that releasing the request afterwards does not report an abort as
  // well.
  p->sink_done = true;
  return rv_wf_result_answer(req, p->sink.on_end(req));
}

// The counterpart of rv_wf_on_request_chunk for sinks: pieces go straight to the sink, with no
// file and no share of g_spooled. The size limit is checked before the piece is handed over, so
// the sink does not see the piece that crosses it.
bool on_sink_chunk(rv_http_request *http, bool *again) {
  auto *req = (rv_wf_req *)rv_http_request_wf(http);
  if (!req) return false;
  rv_wf_req_private *p = req->priv;
  rv_val piece = rv_http_request_chunk_get(http);
  if (piece.len == 0) return sink_end(req);
  p->streamed += piece.len;
  if (p->streamed > (size_t)req->ctx->request_file_max_size) {
    ZVL_WARN(0, "HTTP streamed data size: %zu exceeds the maximum allowed size: %d", p->streamed,
             req->ctx->request_file_max_size);
    return sink_fail(req, 413);
  }
  const char *why = nullptr;
  int r = sink_feed(req, piece.buf, piece.len, &why);
  if (r) return sink_fail(req, r, why);
  *again = true;
  return true;
}

}  // namespace

zvrc rv_wf_body_sink_set(rv_wf_req *req, const rv_wf_body_sink *sink) {
  // on_part may be null, even for multipart bodies; the other three callbacks are required, since
  // they are called without a test.
  if (!req || !sink || !sink->on_data || !sink->on_end || !sink->on_abort) return ZV_ERROR_INVALID_ARGS;
  rv_wf_req_private *p = req->priv;
  if (!p->sink_route || p->sink_set) return ZV_ERROR_INVALID_ARGS;
  if (req->flags & RV_WF_FORM_MULTIPART) {
    auto *mp = (rv_multipart *)malloc(sizeof(rv_multipart));
    if (!mp) return zvrc_alloc_error();
    // Set before rv_multipart_init, which keeps these three fields and clears the rest.
    mp->on_part = sink_on_part;
    mp->on_data = sink_on_data;
    mp->user = req;
    zvrc rc = rv_multipart_init(mp, p->boundary, p->boundary_len);
    if (rc) {
      rv_multipart_dispose(mp);
      free(mp);
      return rc;
    }
    p->mp = mp;
  }
  p->sink = *sink;
  // Set last: a failure above leaves the request without a sink, so no callback follows and the
  // handler can still answer.
  p->sink_set = true;
  return 0;
}

void *rv_wf_body_sink_data(rv_wf_req *req) { return req && req->priv->sink_set ? req->priv->sink.user_data : nullptr; }

// Runs the handlers before the body is consumed and then looks at what they left behind. Without a
// sink the dispatch result stands. With one, the body is either awaited piece by piece or, when it
// has already been read, fed in one go and ended at once.
bool rv_wf_sink_dispatch(rv_wf_req *req) {
  rv_wf_req_private *p = req->priv;
  bool ok = rv_wf_request_dispatch(req);
  if (!p->sink_set) return ok;
  // The handler set a sink, but the request failed or was answered anyway; the body will not be
  // delivered, so the sink is told before returning.
  if (!ok || p->answered) {
    sink_abort(req);
    return ok;
  }
  if (rv_http_request_is_streamed(req->http)) {
    rv_http_request_chunk_next(req->http, on_sink_chunk);
    return true;
  }
  const char *why = nullptr;
  int r = sink_feed(req, req->body, req->body_len, &why);
  return r ? sink_fail(req, r, why) : sink_end(req);
}

// Releases what the request's body holds, and may run more than once because each part is marked
// as released. The sink is told first, while the parser and the body still exist.
void rv_wf_data_release(rv_wf_req *req) {
  rv_wf_req_private *p = req->priv;
  sink_abort(req);  // the connection ended before the body did
  if (p->mp) {
    rv_multipart_dispose(p->mp);
    free(p->mp);
    p->mp = nullptr;
  }
  if (p->body_mapped) {
    // Needs req->body to be the address that mmap returned, so it must not be moved while
    // body_mapped is set.
    munmap(req->body, p->map_len);
    p->body_mapped = false;
    req->body = nullptr;
  }
  stream_drop(req);
}

// ---- Multipart push parser ----

zvrc rv_multipart_init(rv_multipart *mp, const char *boundary, size_t boundary_len) {
  if (!mp || !boundary || boundary_len < 1 || boundary_len > 70) return ZV_ERROR_INVALID_ARGS;
  auto on_part = mp->on_part;
  auto on_data = mp->on_data;
  void *user = mp->user;
  memset(mp, 0, sizeof *mp);
  mp->on_part = on_part;
  mp->on_data = on_data;
  mp->user = user;
  memcpy(mp->delim, "\r\n--", 4);
  memcpy(mp->delim + 4, boundary, boundary_len);
  mp->delim_len = 4 + boundary_len;
  mp->matched = 2;  // the body opens with the delimiter but its CRLF
  mp->state = MP_START;
  mp->pool = zvpool_create(1024);
  return mp->pool ? 0 : zvrc_alloc_error();
}

void rv_multipart_dispose(rv_multipart *mp) {
  if (!mp) return;
  zvpool_destroy(mp->pool);
  mp->pool = nullptr;
}

// A state machine whose whole position lives in mp, so a piece may end at any byte. Data runs are
// passed on straight from the caller's buffer. A callback's code returns at once and the rest of
// the piece is dropped, so the caller should not go on feeding after it.
zvrc rv_multipart_feed(rv_multipart *mp, const char *data, size_t len) {
  const char *p = data, *e = data + len;
  zvrc rc = 0;
  auto give = [&](const char *d, size_t n) -> zvrc { return n && mp->on_data ? mp->on_data(mp->user, d, n) : 0; };
  while (p < e) {
    switch (mp->state) {
      case MP_START:
        if (*p++ != mp->delim[mp->matched]) {
          mp->state = MP_BAD;
          mp->why = "the multipart body does not open with its boundary";
        } else if (++mp->matched == mp->delim_len) {
          mp->state = MP_TAIL;
          mp->tail_len = 0;
        }
        break;
      case MP_TAIL: {
        char c = mp->tail[mp->tail_len++] = *p++;
        // One '-' or CR may still become "--" or CRLF; the second byte, perhaps in the next piece,
        // decides.
        if (mp->tail_len == 1 && (c == '-' || c == '\r')) break;
        if (mp->tail_len == 2 && mp->tail[0] == '-' && c == '-') {
          mp->state = MP_DONE;  // what follows the closing delimiter is ignored
          return 0;
        }
        if (mp->tail_len == 2 && mp->tail[0] == '\r' && c == '\n') {
          mp->state = MP_HEAD;
          mp->head_len = 0;
          break;
        }
        // head_len is SIZE_MAX only after a part's head was read. At the opening boundary it is
        // still 0, and there a wrong tail is an error and not data.
        if (mp->matched == mp->delim_len && mp->head_len == SIZE_MAX) {
          // Inside a part: no delimiter after all, its bytes and these are data.
          char back[2] = {mp->tail[0], mp->tail[1]};
          size_t nback = mp->tail_len;
          mp->state = MP_DATA;
          mp->matched = 0;
          // The delimiter's bytes may lie in an earlier piece, so they are given from mp->delim,
          // which equals them. The tail is fed again because its CR may open a real delimiter. Two
          // bytes cannot complete a delimiter of at least 5, so the recursion goes one level deep.
          if ((rc = give(mp->delim, mp->delim_len)) || (rc = rv_multipart_feed(mp, back, nback))) return rc;
        } else {
          mp->state = MP_BAD;
          mp->why = "a multipart boundary is followed by neither a line end nor \"--\"";
        }
        break;
      }
      case MP_HEAD: {
        // Tested before storing, so a block of exactly 8192 bytes still passes when its last byte
        // completes it.
        if (mp->head_len == sizeof mp->head) {
          mp->state = MP_BAD;
          mp->why = "a multipart part's headers are over 8192 bytes";
          break;
        }
        mp->head[mp->head_len++] = *p++;
        size_t n = mp->head_len;
        if (n < 2 || mp->head[n - 2] != '\r' || mp->head[n - 1] != '\n') break;
        // The block is complete at CRLF CRLF, or when it is nothing but one CRLF, which means no
        // headers; head_parse then refuses it for want of a name.
        if (n != 2 && (n < 4 || mp->head[n - 4] != '\r' || mp->head[n - 3] != '\n')) break;
        rv_wf_part part;
        if (!head_parse(mp, &part)) {
          mp->state = MP_BAD;
          mp->why =
              "a multipart part's headers are malformed or name no form-data field (a quoted name or file name "
              "holds no \" or line end)";
          break;
        }
        mp->state = MP_DATA;
        mp->matched = 0;
        mp->head_len = SIZE_MAX;  // marks the data state's delimiters for the tail
        if (mp->on_part && (rc = mp->on_part(mp->user, &part))) return rc;
        break;
      }
      case MP_DATA:
        if (mp->matched == 0) {
          // A delimiter starts with CR, so everything before the next CR is surely data and goes
          // out as one run.
          const char *cr = (const char *)memchr(p, '\r', (size_t)(e - p));
          const char *stop = cr ? cr : e;
          if ((rc = give(p, (size_t)(stop - p)))) return rc;
          p = stop;
          if (cr) {
            mp->matched = 1;
            ++p;
          }
        } else if (*p == mp->delim[mp->matched]) {
          ++p;
          if (++mp->matched == mp->delim_len) {
            mp->state = MP_TAIL;
            mp->tail_len = 0;
          }
        } else {
          // The bytes taken for a delimiter were data; this one is looked at again.
          size_t n = mp->matched;
          mp->matched = 0;
          // Starting over at this byte is enough, as CR occurs just at the delimiter's start. For
          // CR CR LF "--B", the second CR fails against LF, one CR is given as data, and the
          // second CR then begins the match.
          if ((rc = give(mp->delim, n))) return rc;
        }
        break;
      case MP_DONE:
        return 0;
      default:
        return WF_ERROR_INVALID_FORM_DATA;
    }
  }
  // Catches an error found at the piece's last byte, where the loop ends before the default case
  // could report it.
  return mp->state == MP_BAD ? (zvrc)WF_ERROR_INVALID_FORM_DATA : 0;
}

zvrc rv_multipart_finish(rv_multipart *mp) {
  if (mp->state == MP_DONE) return 0;
  // A body that was already malformed keeps its first, more exact reason.
  if (mp->state != MP_BAD) mp->why = "the multipart body ends before its closing boundary";
  return WF_ERROR_INVALID_FORM_DATA;
}
