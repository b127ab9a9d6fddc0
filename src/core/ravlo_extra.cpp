// Route registration, response bodies (gzip through libdeflate), JSON answers and frames, the
// attached-record list of a connection and the chat markup writer. The record list lives in
// the request's user-data slot under its recursive mutex; every operation unlinks what it
// drops under the mutex and runs close and dispose callbacks after releasing it, so a callback
// may take other locks (a room's, a whiteboard's) without ordering against the request's.
#include "core/ravlo_extra.h"

#include <libdeflate.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zvxstr.h"

// ---- Responses ----

bool rvx_accepts_gzip(rv_http_request *http) {
  // Without the header the view is empty, the loop never runs and the answer is false: a client
  // that names no coding gets plain bodies.
  rv_val v = rv_http_request_header_get(http, "accept-encoding", 15);
  std::string_view rest(v.buf ? v.buf : "", v.buf ? v.len : 0);
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
  };
  // Takes one comma-separated item per turn and stops at the first acceptable one. With "br,
  // gzip;q=0.5" the item "br" is skipped; the next gives the coding "gzip" and the weight "0.5",
  // whose 5 is neither zero nor dot, so the answer is true.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    if (!ieq(coding, "gzip") && !ieq(coding, "x-gzip") && coding != "*") continue;
    // "q=0" (with any number of zero decimals) refuses the coding.
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string_view q = trim(item.substr(semi + 1));
      if (q.size() >= 2 && (q[0] == 'q' || q[0] == 'Q') && q[1] == '=') {
        q.remove_prefix(2);
        // "0" and "0.000" refuse; an empty value after "q=" does not.
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!refused) return true;
  }
  return false;
}

int rvx_response_send(rv_wf_req *req, const char *content_type, const char *body, size_t len, bool gzip) {
  rv_http_request *http = req->http;
  // A client that does not take gzip gets the body as it is, whatever the caller asked.
  if (gzip && len >= RVX_GZIP_THRESHOLD) {
    // Set before the client's choice is known, so the compressed and the plain form both carry it
    // and a cache does not hand one client's form to another.
    if (rv_http_response_header_set(http, "vary", "accept-encoding", 15)) return -1;
    gzip = rvx_accepts_gzip(http);
  }
  if (!gzip || len < RVX_GZIP_THRESHOLD) {
    return rv_http_response_write(http, 200, content_type, body, (int64_t)len) ? 1 : -1;
  }
  // Output no larger than the input: a body that does not shrink goes uncompressed.
  char *out = (char *)malloc(len);
  libdeflate_compressor *c = out ? libdeflate_alloc_compressor(3) : nullptr;
  if (!c) {
    // Reached when either allocation failed; out may be null here, which free() accepts.
    free(out);
    zvrc_report(zvrc_alloc_error());
    return 500;
  }
  size_t n = libdeflate_gzip_compress(c, body, len, out, len);
  libdeflate_free_compressor(c);
  int ret;
  // libdeflate returns 0 when the result does not fit in len bytes. A 300-byte body that packs to
  // 180 goes compressed; one that needs 300 or more goes plain, and since "content-encoding" is
  // set only in the next branch, the plain answer never carries it.
  if (n == 0 || n >= len) {
    ret = rv_http_response_write(http, 200, content_type, body, (int64_t)len) ? 1 : -1;
  } else if (rv_http_response_header_set(http, "content-encoding", "gzip", 4)) {
    ret = -1;
  } else {
    ret = rv_http_response_write(http, 200, content_type, out, (int64_t)n) ? 1 : -1;
  }
  free(out);
  return ret;
}

zvrc rvx_route_add(rv_wf_route *parent, const char *pattern, uint32_t flags, rv_wf_handler h, const char *tag,
                   rv_wf_route **out, void *user_data) {
  rv_wf_route spec{};
  spec.parent = parent;
  spec.pattern = pattern;
  spec.flags = flags;
  spec.handler = h;
  spec.user_data = user_data;
  spec.tag = tag ? tag : pattern;
  zvrc rc = rv_wf_route_add(&spec, out);
  if (rc) ZVL_ERROR(rc, "Failed to add the route %s", spec.tag);
  return rc;
}

zvrc rvx_ws_route_add(rv_wf_route *parent, const char *pattern, const char *tag, const rv_ws_handler_spec *hs) {
  rv_wf_route spec{};
  spec.parent = parent;
  spec.pattern = pattern;
  spec.flags = RV_WF_GET;
  spec.tag = tag;
  // Must come before rv_wf_route_add, since it completes the spec that call registers, including
  // the user_data freed below on failure.
  if (!rv_ws_server_route_attach(&spec, hs)) return zvrc_report(zvrc_alloc_error());
  zvrc rc = rv_wf_route_add(&spec, nullptr);
  if (rc) {
    free(spec.user_data);  // the handler copy stays with us when the route was not added
    ZVL_ERROR(rc, "Failed to add the route %s", tag);
  }
  return rc;
}

namespace {

// Common end of the JSON answers: consumes x on both paths. x is null only together with a set rc,
// so its data is not read then.
int send_xstr(rv_wf_req *req, zvxstr *x, zvrc rc, bool gzip) {
  int ret;
  if (rc) {
    zvrc_report(rc);
    ret = 500;
  } else {
    ret = rvx_response_send(req, "application/json", zvxstr_data(x), zvxstr_length(x), gzip);
  }
  zvxstr_destroy(x);
  return ret;
}

// The frame counterpart of send_xstr: x is consumed here too, and both a failed print and a failed
// write come back as false.
bool ws_send_xstr(rv_ws_sess *ws, zvxstr *x, zvrc rc) {
  bool ok = false;
  if (rc) {
    zvrc_report(rc);
  } else {
    ok = rv_ws_write_text(ws, zvxstr_data(x), (int64_t)zvxstr_length(x));
  }
  zvxstr_destroy(x);
  return ok;
}

// Writes rc in either case, so callers may leave theirs uninitialised and chain the next step on
// it.
zvxstr *new_xstr(zvrc *rc) {
  zvxstr *x = zvxstr_create();
  *rc = x ? 0 : zvrc_alloc_error();
  return x;
}

}  // namespace

int rvx_response_json(rv_wf_req *req, const KUL *doc, int status, bool gzip) {
  (void)status;
  zvrc rc;
  zvxstr *x = new_xstr(&rc);
  // The whole text is printed into memory before anything is sent, so a printing failure can still
  // become a 500 instead of a body cut in the middle.
  if (!rc) rc = kul_as_json(doc, kul_xstr_printer, x, 0);
  return send_xstr(req, x, rc, gzip);
}

int rvx_response_json_node(rv_wf_req *req, const KUL_NODE *node, int status, bool gzip) {
  (void)status;
  zvrc rc;
  zvxstr *x = new_xstr(&rc);
  if (!rc) rc = kul_node_as_json(node, kul_xstr_printer, x, 0);
  return send_xstr(req, x, rc, gzip);
}

bool rvx_ws_send_json(rv_ws_sess *ws, const KUL *doc) {
  zvrc rc;
  zvxstr *x = new_xstr(&rc);
  if (!rc) rc = kul_as_json(doc, kul_xstr_printer, x, 0);
  return ws_send_xstr(ws, x, rc);
}

bool rvx_ws_send_json_node(rv_ws_sess *ws, const KUL_NODE *node) {
  zvrc rc;
  zvxstr *x = new_xstr(&rc);
  if (!rc) rc = kul_node_as_json(node, kul_xstr_printer, x, 0);
  return ws_send_xstr(ws, x, rc);
}

// ---- Attached records ----

namespace {

// Holds the request's mutex for its scope. head() treats the user-data slot as the first link of
// the list, so nothing but an rvx_data chain may be stored there, and the returned pointer is to
// be used only while the lock lives.
struct list_lock {
  rv_http_request *http;
  explicit list_lock(rv_http_request *h) : http(h) { pthread_mutex_lock(&http->mtx); }
  ~list_lock() { pthread_mutex_unlock(&http->mtx); }
  rvx_data **head() { return (rvx_data **)&http->user_data; }
};

// Closes every record of the chain, then disposes every one; no lock held.
void finish_chain(rvx_data *chain) {
  // Closing is a pass of its own, so a close callback can still reach the other records of the
  // chain. It must not free its own record: the loop reads the next link after it, and dispose
  // follows.
  for (rvx_data *d = chain; d; d = d->next) {
    if (d->close) d->close(d);
  }
  while (chain) {
    // Read before the dispose, which ends the record's life.
    rvx_data *next = chain->next;
    if (chain->dispose) {
      chain->dispose(chain);
    } else {
      free(chain);
    }
    chain = next;
  }
}

}  // namespace

// Does not look for an equal kind: a second record of a kind sits in front of the older one, and
// rvx_data_find returns the newer. d must not be on a list already, as its next link is
// overwritten.
void rvx_data_push(rv_http_request *http, rvx_data *d) {
  list_lock lk(http);
  d->next = *lk.head();
  *lk.head() = d;
}

// The new record takes the old one's position: with kinds 4, 1, 3 attached, setting a new 1 leaves
// 4, new 1, 3. Later records of the same kind stay. d must not itself be attached already.
void rvx_data_set(rv_http_request *http, rvx_data *d) {
  rvx_data *old = nullptr;
  {
    list_lock lk(http);
    rvx_data **pp = lk.head();
    while (*pp && (*pp)->kind != d->kind) pp = &(*pp)->next;
    if (*pp) {
      old = *pp;
      d->next = old->next;
      *pp = d;
      // Cuts the old record off from the list. Otherwise finish_chain would go on to close and
      // free the records behind it, which are still attached.
      old->next = nullptr;
    } else {
      d->next = *lk.head();
      *lk.head() = d;
    }
  }
  // old is null when nothing was replaced, and finish_chain then does nothing.
  finish_chain(old);
}

void rvx_data_remove(rv_http_request *http, int32_t kind) {
  // tail points at the last link of the taken chain, so records are closed in the order they had
  // on the list. Removing kind 1 from 1, 3, 1 leaves 3 and takes both 1s.
  rvx_data *taken = nullptr, **tail = &taken;
  {
    list_lock lk(http);
    rvx_data **pp = lk.head();
    while (*pp) {
      if ((*pp)->kind == kind) {
        rvx_data *d = *pp;
        *pp = d->next;
        d->next = nullptr;
        *tail = d;
        tail = &d->next;
      } else {
        // Advances only past a record that stays; after an unlink, pp already refers to the
        // following one.
        pp = &(*pp)->next;
      }
    }
  }
  finish_chain(taken);
}

rvx_data *rvx_data_find(rv_http_request *http, int32_t kind) {
  // The lock covers the walk only. Once it returns, the caller must itself make sure that no one
  // removes the record while it is in use.
  list_lock lk(http);
  for (rvx_data *d = *lk.head(); d; d = d->next) {
    if (d->kind == kind) return d;
  }
  return nullptr;
}

void rvx_data_dispose_all(rv_http_request *http) {
  rvx_data *all;
  {
    list_lock lk(http);
    // The list is emptied in one step before any callback runs: a callback that searches it finds
    // none of these records, and a second call does not finish them again.
    all = *lk.head();
    *lk.head() = nullptr;
  }
  finish_chain(all);
}

// ---- Chat markup ----

namespace {

const char *const k_tags[] = {"B",  "I",  "U",  "S",  "EM",   "STRONG",     "CODE", "PRE", "BR",
                              "P",  "SPAN", "UL", "OL", "LI", "BLOCKQUOTE", "A",    "IMG"};

// The match is exact in case and length, so "b" is refused. Comparing lengths first also keeps
// memcmp inside the tag's bytes.
bool tag_allowed(const char *t, int len) {
  for (const char *a : k_tags) {
    if ((int)strlen(a) == len && memcmp(a, t, (size_t)len) == 0) return true;
  }
  return false;
}

bool is_void_tag(const char *t, int len) {
  return (len == 2 && memcmp(t, "BR", 2) == 0) || (len == 3 && memcmp(t, "IMG", 3) == 0);
}

// Attribute names match in any case, unlike tags; write_attrs prints its own lower-case spelling,
// never the input's.
bool name_is(const char *key, int klen, const char *name) {
  return (int)strlen(name) == klen && strncasecmp(key, name, (size_t)klen) == 0;
}

bool prefix_ci(const char *v, int vlen, const char *p) {
  size_t n = strlen(p);
  return (size_t)vlen >= n && strncasecmp(v, p, n) == 0;
}

// A URL is kept only when it starts, at its very first byte, with one of the allowed schemes
// and holds no control byte or blank anywhere (browsers drop those inside schemes).
bool url_ok(const char *v, int vlen) {
  for (int i = 0; i < vlen; ++i) {
    unsigned char c = (unsigned char)v[i];
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return prefix_ci(v, vlen, "http://") || prefix_ci(v, vlen, "https://") || prefix_ci(v, vlen, "mailto:");
}

// A control byte would be cut at (NUL) or hidden from readers; white space stays allowed.
bool text_ok(const char *s, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // and count as control bytes.
    unsigned char c = (unsigned char)s[i];
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
  }
  return true;
}

// Copies unescaped stretches in one piece. For "x&y" the run "x" is flushed at i = 1, the
// replacement follows, run moves to index 2, and the last call appends "y". The check comes first,
// so refused text adds nothing to x.
zvrc put_escaped(zvxstr *x, const char *s, int len) {
  if (!text_ok(s, (size_t)len)) return ZV_ERROR_INVALID_VALUE;
  const char *run = s;
  for (int i = 0; i < len; ++i) {
    const char *rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#39;"; break;
      default: continue;
    }
    zvrc rc = zvxstr_cat(x, run, (size_t)(s + i - run));
    if (!rc) rc = zvxstr_cat_str(x, rep);
    if (rc) return rc;
    run = s + i + 1;
  }
  return zvxstr_cat(x, run, (size_t)(s + len - run));
}

const KUL_NODE *member(const KUL_NODE *obj, const char *name) { return kul_node_member(obj, name); }

// Declared ahead because write_element and write_node call each other.
zvrc write_node(zvxstr *x, const KUL_NODE *n, int depth);

zvrc write_attrs(zvxstr *x, const KUL_NODE *a, const char *tag, int tlen) {
  if (!a || a->type != KUL_TYPE_OBJECT) return 0;
  bool is_a = tlen == 1 && tag[0] == 'A';
  bool is_img = tlen == 3 && memcmp(tag, "IMG", 3) == 0;
  for (const KUL_NODE *m = a->child; m; m = m->next) {
    // Values that are not strings are skipped without an error, like names off the list.
    if (m->type != KUL_TYPE_STR || !m->key) continue;
    const char *out_name = nullptr;
    bool url = false;
    if (name_is(m->key, m->klidx, "title")) {
      out_name = "title";
    } else if (name_is(m->key, m->klidx, "alt")) {
      out_name = "alt";
    } else if (is_a && name_is(m->key, m->klidx, "href")) {
      out_name = "href", url = true;
    } else if (is_img && name_is(m->key, m->klidx, "src")) {
      out_name = "src", url = true;
    }
    if (!out_name) continue;
    const char *v = m->value.str ? m->value.str : "";
    int vlen = m->value.str ? m->vsize : 0;
    // Comes before the URL test, so the two outcomes differ: a NUL in an href refuses the whole
    // tree, while a blank or another scheme only loses that attribute. Nothing has been written
    // for the attribute yet, so a skipped one leaves no trace.
    if (!text_ok(v, (size_t)vlen)) return ZV_ERROR_INVALID_VALUE;
    if (url && !url_ok(v, vlen)) continue;
    zvrc rc = zvxstr_cat_str(x, " ");
    if (!rc) rc = zvxstr_cat_str(x, out_name);
    // An empty title or alt is written as the bare name. An empty URL does not get here, since
    // url_ok finds no scheme in it.
    if (!rc && vlen > 0) {
      rc = zvxstr_cat_str(x, "=\"");
      if (!rc) rc = put_escaped(x, v, vlen);
      if (!rc) rc = zvxstr_cat_str(x, "\"");
    }
    if (rc) return rc;
  }
  return 0;
}

// Writes the opening tag, the attributes, the children and the closing tag. An object without a
// string "t" writes nothing and is no error.
zvrc write_element(zvxstr *x, const KUL_NODE *n, int depth) {
  const KUL_NODE *t = member(n, "t");
  if (!t || t->type != KUL_TYPE_STR || !t->value.str) return 0;
  const char *tag = t->value.str;
  int tlen = t->vsize;
  if (!tag_allowed(tag, tlen)) return 0;  // dropped with everything inside
  const KUL_NODE *c = member(n, "c");
  // A "c" that is not an array is ignored; the element is then written empty.
  bool has_children = c && c->type == KUL_TYPE_ARRAY && c->child;
  bool is_void = is_void_tag(tag, tlen);
  zvrc rc = zvxstr_cat_str(x, "<");
  if (!rc) rc = zvxstr_cat(x, tag, (size_t)tlen);
  // write_attrs does not pass on a "target" from the tree, so this is the only one a link gets.
  if (!rc && tlen == 1 && tag[0] == 'A') rc = zvxstr_cat_str(x, " target=_blank");
  if (!rc) rc = write_attrs(x, member(n, "a"), tag, tlen);
  if (rc) return rc;
  // BR and IMG end here, so children given to them are not written.
  if (is_void) return zvxstr_cat_str(x, "/>");
  rc = zvxstr_cat_str(x, ">");
  if (!rc && has_children) rc = write_node(x, c, depth + 1);
  if (!rc) rc = zvxstr_cat_str(x, "</");
  if (!rc) rc = zvxstr_cat(x, tag, (size_t)tlen);
  if (!rc) rc = zvxstr_cat_str(x, ">");
  return rc;
}

// Nesting is bounded by the JSON parser (999 levels); depth guards trees built in code.
zvrc write_node(zvxstr *x, const KUL_NODE *n, int depth) {
  // An element nested in another costs two levels, one for the "c" array and one for itself.
  // Beyond the limit the content is left out without an error, and the elements around it still
  // get their closing tags.
  if (depth > 1000) return 0;
  switch (n->type) {
    case KUL_TYPE_STR:
      return n->value.str ? put_escaped(x, n->value.str, n->vsize) : 0;
    case KUL_TYPE_ARRAY:
      for (const KUL_NODE *c = n->child; c; c = c->next) {
        zvrc rc = write_node(x, c, depth + 1);
        if (rc) return rc;
      }
      return 0;
    case KUL_TYPE_OBJECT:
      return write_element(x, n, depth);
    // Numbers, booleans and nulls write nothing.
    default:
      return 0;
  }
}

}  // namespace

namespace {

// Consumes x whatever the outcome. On an error the partly written HTML is discarded and the
// caller's out stays null, as both callers clear it first. strndup would stop at a NUL, but
// put_escaped refuses those.
zvrc html_take(zvxstr *x, zvrc rc, char **out) {
  if (!rc) {
    *out = strndup(zvxstr_data(x), zvxstr_length(x));
    if (!*out) rc = zvrc_alloc_error();
  }
  zvxstr_destroy(x);
  return rc;
}

}  // namespace

zvrc rvx_json_to_html(const KUL_NODE *node, char **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  zvxstr *x = zvxstr_create();
  if (!x) return zvrc_alloc_error();
  return html_take(x, node ? write_node(x, node, 0) : 0, out);
}

zvrc rvx_text_to_html(const char *text, size_t len, char **out) {
  // A null text is accepted only with a zero length, which yields an empty string.
  if (!out || (!text && len)) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  // put_escaped counts in int; a greater length would not survive the cast below.
  if (len > INT32_MAX) return ZV_ERROR_OUT_OF_BOUNDS;
  zvxstr *x = zvxstr_create();
  if (!x) return zvrc_alloc_error();
  return html_take(x, len ? put_escaped(x, text, (int)len) : 0, out);
}
