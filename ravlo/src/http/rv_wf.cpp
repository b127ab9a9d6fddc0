// Web framework core: contexts, the route tree, request records and dispatch.
// Walk: depth first; a route's children are tried only after the route itself matched, at the
// position where its match ended; siblings at the position where their elder sibling was
// tried. A handler result of -2 leaves out the route's whole subtree. Literal prefixes match
// whole path segments; expressions are anchored at the current position (and at the end for
// exact routes). Nothing is locked during matching: compiled expressions are read-only.
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "rv_wf_int.h"
#include "zolva.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvre.h"
#include "zvxstr.h"

// The macro turns each entry of WF_ERROR_LIST into a case returning its text, so a new error needs
// an entry there and none here. Null means the code is not one of this module's. wf_init registers
// the function with the log.
const char *rv_wf_ecodefn(locale_t, uint32_t code) {
  switch (code) {
#define WF_X(c, name, text) \
  case c:                   \
    return text;
    WF_ERROR_LIST(WF_X)
#undef WF_X
    default:
      return nullptr;
  }
}

namespace {

std::atomic<int> g_init{0};  // 0 not yet, 1 running, 2 done
zvrc g_init_rc = 0;

// The first caller runs the set-up and others wait for it. The outcome is kept for good: after a
// failure later calls return the same code without trying again.
zvrc wf_init() {
  int expected = 0;
  if (g_init.compare_exchange_strong(expected, 1)) {
    zvrc rc = zv_init();
    if (rc == 0) {
      rc = zvlog_add_explainer(rv_wf_ecodefn);
    }
    (void)zvp_page_size();
    // Stored before the state becomes 2, because waiting threads read it without a lock as soon as
    // they see 2.
    g_init_rc = rc;
    g_init.store(2);
    return rc;
  }
  while (g_init.load() != 2) {
  }
  return g_init_rc;
}

// The cast holds only while pub is the first member of the record and the route is one made by
// rv_wf_route_add, not a caller's own spec.
rv_wf_route_rec *rec_of(rv_wf_route *r) { return (rv_wf_route_rec *)r; }

// Children go first, so a handler's user data is still there while its subtree is disposed of.
// Only the expressions are freed one by one; the records and their strings live in the context's
// pool.
void route_dispose(rv_wf_ctx *ctx, rv_wf_route_rec *r) {
  for (rv_wf_route_rec *c = r->child; c; c = c->next) {
    route_dispose(ctx, c);
  }
  if (auto fn = r->pub.handler_dispose) {
    // Cleared before the call so that the callback runs at most once for a route.
    r->pub.handler_dispose = nullptr;
    fn(ctx, r->pub.user_data);
  }
  r->pub.pattern = nullptr;
  r->re_text = nullptr;
  zvre_destroy(r->re_prefix);
  zvre_destroy(r->re_exact);
  r->re_prefix = r->re_exact = nullptr;
}

void ctx_dispose(rv_wf_ctx *ctx) {
  if (ctx->sess_store.dispose) {
    ctx->sess_store.dispose(&ctx->sess_store);
  }
  if (ctx->root) {
    route_dispose(ctx, rec_of(ctx->root));
  }
  // Last, because ctx and the route records lie in this pool; ctx must not be touched afterwards.
  zvpool_destroy(ctx->pool);
}

}  // namespace

void rv_wf_errors_init() { (void)wf_init(); }

zvrc rv_wf_create(const rv_wf_route *root_spec, rv_wf_ctx **out) {
  if (!out) {
    return ZV_ERROR_INVALID_ARGS;
  }
  *out = nullptr;
  zvrc rc = wf_init();
  if (rc) {
    return rc;
  }
  zvpool *pool = zvpool_create(0);
  rv_wf_ctx *ctx = pool ? (rv_wf_ctx *)zvpool_calloc(sizeof(rv_wf_ctx), pool) : nullptr;
  if (!ctx) {
    rc = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
    zvpool_destroy(pool);
    return rc;
  }
  ctx->pool = pool;
  // The record comes zeroed and 0 is a valid descriptor, so -1 has to be set to say that there is
  // no server yet.
  ctx->server_fd = -1;
  rv_wf_route spec{};
  if (root_spec) {
    spec = *root_spec;
  } else {
    spec.tag = "root";
  }
  spec.ctx = ctx;
  // Whatever parent the caller's spec names is dropped: this route becomes the root of the new
  // context.
  spec.parent = nullptr;
  rc = rv_wf_route_add(&spec, nullptr);
  if (rc) {
    zvpool_destroy(pool);
    return rc;
  }
  *out = ctx;
  return 0;
}

zvrc rv_wf_route_add(const rv_wf_route *spec, rv_wf_route **out) {
  if (out) {
    *out = nullptr;
  }
  if (!spec) {
    return ZV_ERROR_INVALID_ARGS;
  }
  rv_wf_route_rec *parent = spec->parent ? rec_of(spec->parent) : nullptr;
  if (parent) {
    // A route with children has to match as a prefix; an exact match would use up the whole path
    // and leave nothing for them.
    parent->pub.flags |= RV_WF_MATCH_PREFIX;
  }
  rv_wf_ctx *ctx = spec->ctx;
  // A spec may leave ctx out when it names a parent; the nearest ancestor with a context supplies
  // it.
  for (rv_wf_route_rec *p = parent; !ctx && p; p = p->parent_rec) {
    ctx = p->pub.ctx;
  }
  if (!ctx) {
    return ZV_ERROR_INVALID_ARGS;
  }
  if (parent) {
    if (parent->pub.ctx != ctx) {
      return WF_ERROR_PARENT_ROUTER_FROM_DIFFERENT_CONTEXT;
    }
    // The root has level 0, and a route of level L sits at depth L + 1 of the matcher's stack. The
    // deepest parent allowed, MAX - 3, gives a child of level MAX - 2 at depth MAX - 1, below the
    // bound that route_next checks.
    if (parent->level > RV_WF_MAX_NESTED - 3) {
      return WF_ERROR_MAX_NESTED_ROUTES;
    }
  }
  auto *r = (rv_wf_route_rec *)zvpool_calloc(sizeof(rv_wf_route_rec), ctx->pool);
  if (!r) {
    return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  }
  r->pub = *spec;
  r->pub.ctx = ctx;
  // The union of the flags given for all routes lets rv_wf_request_wants answer no without a walk.
  ctx->route_flags |= spec->flags;
  if (!(r->pub.flags & RV_WF_METHODS_ALL)) {
    r->pub.flags |= RV_WF_GET;
  }
  bool copy_failed = false;
  // Pattern and tag are copied, so the caller's strings may go after the call; user_data is kept
  // as a bare pointer. An empty pattern is stored as null, which match_at takes as matching
  // without using up any path.
  if (spec->pattern && *spec->pattern) {
    r->pub.pattern = zvpool_strdup_simple(ctx->pool, spec->pattern);
    copy_failed |= r->pub.pattern == nullptr;
  } else {
    r->pub.pattern = nullptr;
  }
  if (spec->tag) {
    r->pub.tag = zvpool_strdup_simple(ctx->pool, spec->tag);
    copy_failed |= r->pub.tag == nullptr;
  }
  if (copy_failed) {
    if (auto fn = r->pub.handler_dispose) {
      r->pub.handler_dispose = nullptr;
      fn(ctx, r->pub.user_data);
    }
    return zvrc_alloc_error();
  }
  if (r->pub.pattern) {
    r->pattern_len = (uint32_t)strlen(r->pub.pattern);
    if (r->pub.pattern[0] == '^') {
      r->re_text = r->pub.pattern + 1;
      // The group makes both anchors hold for the whole pattern: "^/a|/b" becomes "^(/a|/b)$",
      // where "^/a|/b$" would anchor each branch at one end only. It also moves the pattern's own
      // groups up by one, which match_at allows for.
      char *exact = zvpool_printf(ctx->pool, "^(%s)$", r->re_text);
      if (!exact) {
        return zvrc_alloc_error();
      }
      // Both forms are compiled now because an exact route turns into a prefix route later, when a
      // child is added to it.
      r->re_prefix = zvre_compile(r->pub.pattern);
      r->re_exact = r->re_prefix ? zvre_compile(exact) : nullptr;
      if (!r->re_prefix || !r->re_exact) {
        zvre_destroy(r->re_prefix);
        r->re_prefix = nullptr;
        return WF_ERROR_REGEXP_INVALID;
      }
    } else {
      r->re_text = r->pub.pattern;
    }
  }
  // A route without a parent goes under the root; the first route of a context becomes the root
  // itself.
  if (!parent) {
    parent = ctx->root ? rec_of(ctx->root) : nullptr;
  }
  if (!ctx->root) {
    r->pub.parent = nullptr;
    ctx->root = &r->pub;
  } else {
    r->parent_rec = parent;
    r->pub.parent = &parent->pub;
    r->level = parent->level + 1;
    parent->pub.flags |= RV_WF_MATCH_PREFIX;
    rv_wf_route_rec **p = &parent->child;
    // Appended at the end, so siblings are tried in the order they were added.
    while (*p) {
      p = &(*p)->next;
    }
    *p = r;
  }
  if (out) {
    *out = &r->pub;
  }
  return 0;
}

namespace {

void server_dispose(const rv_http_server *server) {
  auto *ctx = (rv_wf_ctx *)server->user_data;
  // server_fd is set only after the server was created. If a failing creation disposes of the
  // server, the context therefore stays alive and remains the caller's to destroy.
  if (ctx && ctx->server_fd >= 0) {
    ctx_dispose(ctx);
  }
}

bool request_handler(rv_http_request *http);

}  // namespace

zvrc rv_wf_server_create(const rv_wf_server_spec *spec_in, rv_wf_ctx *ctx) {
  if (!spec_in || !ctx) {
    return ZV_ERROR_INVALID_ARGS;
  }
  rv_wf_server_spec spec = *spec_in;
  if (spec.request_file_max_size == 0) {
    // 50 MiB (50 * 1024 * 1024) when the size is left at zero. A negative size is kept and makes
    // request_handler refuse streamed bodies.
    spec.request_file_max_size = 52428800;
  }
  ctx->poller = spec.poller;
  ctx->request_file_max_size = spec.request_file_max_size;
  rv_wf_session_store &st = spec.session_store;
  // Only a store with nothing set is replaced by the one in memory; a partly filled one fails the
  // check below.
  if (!st.get && !st.put && !st.del && !st.clear && !st.dispose && !st.user_data) {
    (void)rv_wf_session_store_memory_init(&st);
  }
  if (!st.get || !st.put || !st.del || !st.clear || !st.dispose) {
    zvlog_text(ZVLOG_ERROR, ZV_ERROR_INVALID_ARGS, __FILE__, __LINE__,
               "(struct rv_wf_server_spec).session_store is not initialized");
    return ZV_ERROR_INVALID_ARGS;
  }
  // From here on ctx_dispose calls the store's dispose function.
  ctx->sess_store = st;
  rv_http_server_spec hs{};
  hs.request_handler = request_handler;
  hs.poller = spec.poller;
  hs.listen = spec.listen;
  hs.user_data = ctx;
  hs.on_server_dispose = server_dispose;
  hs.ssl = spec.ssl;
  hs.port = spec.port;
  hs.listen_backlog = spec.listen_backlog;
  hs.request_buf_max_size = spec.request_buf_max_size;
  hs.tls_sts = spec.tls_sts;
  // A chunk is refused at once when no body the routes take could hold it.
  hs.request_chunk_max = spec.request_file_max_size > spec.request_buf_max_size ? spec.request_file_max_size : 0;
  hs.request_buf_size = spec.request_buf_size;
  hs.request_timeout_keepalive_sec = spec.request_timeout_keepalive_sec;
  hs.request_timeout_sec = spec.request_timeout_sec;
  hs.request_token_max_len = spec.request_token_max_len;
  hs.request_max_headers_count = spec.request_max_headers_count;
  hs.conns_per_address_max = spec.conns_per_address_max;
  hs.conn_uncapped = spec.conn_uncapped;
  int fd = -1;
  zvrc rc = rv_http_server_create(&hs, &fd);
  ctx->server_fd = rc == 0 ? fd : -1;
  return rc;
}

void rv_wf_destroy(rv_wf_ctx *ctx) {
  if (!ctx) {
    return;
  }
  // With a server on a poller nothing is freed here: the descriptor is removed and server_dispose
  // frees the context. Without one the context is freed at once. Either way the caller must not
  // use ctx again.
  if (ctx->poller && ctx->server_fd >= 0) {
    rv_poller_remove(ctx->poller, ctx->server_fd);
    return;
  }
  ctx_dispose(ctx);
}

rv_poller *rv_wf_poller(rv_wf_ctx *ctx) { return ctx->poller; }

int rv_wf_server_fd(rv_wf_ctx *ctx) { return ctx->server_fd; }

// The captures of all routes tried share one list in walk order, including those of routes whose
// handler did not answer, so they are filtered by the current route.
rv_wf_route_match *rv_wf_request_match_first(rv_wf_req *req) {
  for (rv_wf_route_match *m = req->first_match; m; m = m->next) {
    if (m->route == req->route) {
      return m;
    }
  }
  return nullptr;
}

rv_wf_route_match *rv_wf_request_match_last(rv_wf_req *req) {
  rv_wf_route_match *last = nullptr;
  for (rv_wf_route_match *m = req->first_match; m; m = m->next) {
    if (m->route == req->route) {
      last = m;
    }
  }
  return last;
}

namespace {

void print_methods(uint32_t f, FILE *out) {
  if ((f & RV_WF_METHODS_ALL) == RV_WF_METHODS_ALL) {
    fputs("ALL", out);
    return;
  }
  static const struct {
    uint32_t bit;
    const char *name;
  } names[] = {{RV_WF_GET, "GET"},     {RV_WF_POST, "POST"}, {RV_WF_PUT, "PUT"},        {RV_WF_DELETE, "DELETE"},
               {RV_WF_PATCH, "PATCH"}, {RV_WF_HEAD, "HEAD"}, {RV_WF_OPTIONS, "OPTIONS"}};
  bool first = true;
  for (const auto &n : names) {
    if (f & n.bit) {
      fprintf(out, "%s%s", first ? "" : ",", n.name);
      first = false;
    }
  }
}

// Prints a route before its children and numbers the lines through the shared counter. An exact
// GET route "/a" with tag "x", second in the walk and one level down, reads "0002   [x:/a] GET";
// '{' marks an expression and '>' a prefix route. The root shows no methods.
void print_route(rv_wf_route_rec *r, int depth, int *counter, FILE *out) {
  fprintf(out, "%04d ", ++*counter);
  for (int i = 0; i < depth; ++i) {
    fputs("  ", out);
  }
  fputc(r->re_prefix ? '{' : '[', out);
  if (r->pub.tag) {
    fprintf(out, "%s:", r->pub.tag);
  }
  fputs(r->re_text ? r->re_text : "*", out);
  fputs((r->pub.flags & RV_WF_MATCH_PREFIX) ? "> " : "] ", out);
  if (r->parent_rec) {
    print_methods(r->pub.flags, out);
  }
  fputc('\n', out);
  for (rv_wf_route_rec *c = r->child; c; c = c->next) {
    print_route(c, depth + 1, counter, out);
  }
}

}  // namespace

void rv_wf_route_print(rv_wf_route *route, FILE *out) {
  if (!route || !out) {
    return;
  }
  int counter = 0;
  print_route(rec_of(route), 0, &counter, out);
}

// ---- Matching ----

namespace {

// Tests entry e at its position; records captures when record is set.
void match_at(rv_wf_req *req, rv_wf_match_entry *e, bool record) {
  rv_wf_route_rec *r = e->route;
  // len tells the outcome: 0 is no match, -1 a match that uses up nothing, a positive number the
  // bytes matched. Zero is set first so that every early return means no match.
  e->len = 0;
  e->skip = false;
  req->path_matched = e->pos;
  // Since children are tried only after their parent matched, a parent's methods limit its whole
  // subtree: a POST route under a parent that takes GET alone is not reached.
  if (!(r->pub.flags & req->flags & RV_WF_METHODS_ALL)) {
    return;
  }
  const char *end = req->path + req->priv->path_len;
  size_t remaining = (size_t)(end - e->pos);
  bool prefix = (r->pub.flags & RV_WF_MATCH_PREFIX) != 0;
  int32_t len;
  if (r->re_prefix) {
    // Start and end pointers come in pairs, so 64 entries hold the whole match and up to 31
    // groups.
    const char *mp[64];
    int n = zvre_match(prefix ? r->re_prefix : r->re_exact, e->pos, mp, 64);
    if (n <= 0 || mp[0] != e->pos) {
      return;
    }
    size_t l = (size_t)(mp[1] - mp[0]);
    // An empty match is refused because a length of 0 already stands for no match. An exact route
    // must also use up everything that remains.
    if (l == 0 || l > (size_t)INT32_MAX || (!prefix && l != remaining)) {
      return;
    }
    len = (int32_t)l;
    // For "^/u/([0-9]+)" the digits are group 1 in the prefix form, but group 2 in
    // "^(/u/([0-9]+))$", where group 1 is the whole path.
    int first_group = prefix ? 1 : 2;  // the exact form wraps the pattern in one more group
    for (int i = first_group; record && i < n; ++i) {
      auto *m = (rv_wf_route_match *)zvpool_calloc(sizeof(rv_wf_route_match), req->priv->pool);
      if (!m) {
        continue;
      }
      // input, sp and ep point into the request's path and are not copies, so they last as long as
      // the request's pool.
      m->input = e->pos;
      m->sp = mp[2 * i];
      m->ep = mp[2 * i + 1];
      m->route = &r->pub;
      if (req->last_match) {
        req->last_match->next = m;
      } else {
        req->first_match = m;
      }
      req->last_match = m;
    }
  } else if (r->pub.pattern) {
    size_t l = r->pattern_len;
    // The length is tested first, so memcmp stays within the path.
    if (l > remaining || (!prefix && l != remaining) || memcmp(e->pos, r->pub.pattern, l) != 0) {
      return;
    }
    // A literal prefix ends at a segment boundary: "/static" is not a prefix of "/static-x".
    if (l < remaining && r->pub.pattern[l - 1] != '/' && e->pos[l] != '/') {
      return;
    }
    len = (int32_t)l;
  } else {
    len = -1;
  }
  e->len = len;
  req->path_unmatched = e->pos + (len > 0 ? len : 0);
}

// Advances to the next matching route with a handler; null at the end of the walk.
rv_wf_route_rec *route_next(rv_wf_req *req, rv_wf_matcher *m, bool record) {
  for (;;) {
    if (m->depth <= 0) {
      return nullptr;
    }
    rv_wf_match_entry *top = &m->stack[m->depth - 1];
    if (top->len != 0 && !top->skip && top->route->child && m->depth < RV_WF_MAX_NESTED) {
      rv_wf_match_entry *e = &m->stack[m->depth++];
      e->route = top->route->child;
      // Children start where the parent's match ended; for a length of -1 that is the parent's own
      // position.
      e->pos = top->pos + (top->len > 0 ? top->len : 0);
      match_at(req, e, record);
      if (e->len != 0 && e->route->pub.handler) {
        return e->route;
      }
      continue;
    }
    // Next sibling, or climb.
    for (;;) {
      rv_wf_match_entry *e = &m->stack[m->depth - 1];
      if (m->depth > 1 && e->route->next) {
        // Only the route changes; pos stays, so each sibling is tried at the same place in the
        // path.
        e->route = e->route->next;
        match_at(req, e, record);
        if (e->len != 0 && e->route->pub.handler) {
          return e->route;
        }
        // Back to the outer loop, which goes down into this sibling if it matched and on to the
        // next one if not.
        break;
      }
      // Dropping the entry makes the parent the top, and the loop then looks for the parent's
      // sibling. At depth 0 the walk is over and further calls return null.
      if (--m->depth == 0) {
        return nullptr;
      }
    }
  }
}

void matcher_start(rv_wf_req *req, rv_wf_matcher *m) {
  m->depth = 1;
  // The root counts as matched with -1: its pattern and methods are not tested, and the walk
  // begins with its children. Its handler is called only by rv_wf_request_dispatch, when no other
  // route has answered.
  m->stack[0] = rv_wf_match_entry{rec_of(req->ctx->root), req->path, -1, false};
  req->path_unmatched = req->path_matched = req->path;
}

int normalize_result(int r) {
  // Results below 2 steer the walk and pass unchanged. From 2 up they must be an HTTP status: 404
  // stays 404, while 42 or 700 becomes 500.
  if (r >= 2 && (r < 100 || r > 599)) {
    return 500;
  }
  return r;
}

bool answer(rv_wf_req *req, int status) {
  // The filter sees only statuses from 500 up and may answer itself or return another status. It
  // can run before a route is set, as with the 501 for an unknown method.
  if (status >= 500 && req->ctx->status_filter) {
    status = req->ctx->status_filter(req, status);
    if (status == RV_WF_PROCESSED) return true;
  }
  return rv_http_response_write_code(req->http, status);
}

}  // namespace

bool rv_wf_request_wants(rv_wf_req *req, uint32_t flag) {
  if (!(req->ctx->route_flags & flag)) return false;  // no route has it: no walk
  // match_at overwrites both path positions during the walk, so they are put back at the end. The
  // walk has its own matcher and leaves the request's matcher where it stands.
  const char *saved_unmatched = req->path_unmatched, *saved_matched = req->path_matched;
  rv_wf_matcher m;
  matcher_start(req, &m);
  bool wants = false;
  // A walk without handlers: the same routes in the same order, captures not recorded.
  while (rv_wf_route_rec *r = route_next(req, &m, false)) {
    if (r->pub.flags & flag) {
      wants = true;
      break;
    }
  }
  req->path_unmatched = saved_unmatched;
  req->path_matched = saved_matched;
  return wants;
}

bool rv_wf_request_dispatch(rv_wf_req *req) {
  bool valid = true;
  // A sink's body has not been read yet: it is parsed as it goes to the sink.
  zvrc rc = req->priv->sink_route ? 0 : rv_wf_form_parse(req, &valid);
  if (rc && (rc & 0xFFFFFFFFu) != WF_ERROR_INVALID_FORM_DATA) {
    zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "");
    return false;
  }
  if (!valid) {
    return rv_wf_refuse(req, 400, "the form data is malformed");
  }
  rv_wf_matcher *m = &req->priv->matcher;
  // request_handler has already advanced the matcher to the first matching route, so dispatch
  // starts with the top entry; calling route_next straight away would skip that route. A depth of
  // 1 or less means there was no match.
  rv_wf_route_rec *r = m->depth > 1 ? m->stack[m->depth - 1].route : nullptr;
  if (r && !(m->stack[m->depth - 1].len != 0 && r->pub.handler)) {
    r = route_next(req, m, true);
  }
  for (; r; r = route_next(req, m, true)) {
    req->route = &r->pub;
    req->path_matched = m->stack[m->depth - 1].pos;
    int res = normalize_result(r->pub.handler(req, r->pub.user_data));
    if (res == RV_WF_PROCESSED) {
      return true;
    }
    if (res >= 2) {
      return answer(req, res);
    }
    // Has to be tested before the check for negative results, as it is -2 itself. A result of 0
    // passes all the tests, and the walk goes on, children included.
    if (res == RV_WF_SKIP_CHILDREN) {
      m->stack[m->depth - 1].skip = true;
      continue;
    }
    if (res < 0) {
      return false;
    }
  }
  if (req->priv->answered) {
    return true;  // a skipping handler has answered already
  }
  rv_wf_route_rec *root = rec_of(req->ctx->root);
  if (root->pub.handler) {
    req->route = &root->pub;
    // The root handler sees the whole path as unmatched, whatever the walk left in these fields.
    req->path_unmatched = req->path_matched = req->path;
    int res = normalize_result(root->pub.handler(req, root->pub.user_data));
    if (res >= 2) {
      return answer(req, res);
    }
    if (res == 1) {
      return true;
    }
    if (res < 0) {
      return false;
    }
  }
  return answer(req, 404);
}

// ---- Request records ----

namespace {

// A request's pool kept by the thread that disposed of it for the next request it starts:
// one first chunk per thread instead of a large heap block made and freed per request.
struct spare_pool {
  zvpool *pool = nullptr;
  ~spare_pool() {
    zvpool_destroy(pool);
    pool = nullptr;  // a request disposed of later on this thread takes none
  }
};
thread_local spare_pool tl_spare;

zvpool *request_pool_take() {
  zvpool *p = tl_spare.pool;
  // The pool now belongs to the request; clearing the slot keeps a second request on this thread
  // from taking the same one.
  tl_spare.pool = nullptr;
  return p ? p : zvpool_create(0);
}

void request_pool_give(zvpool *pool) {
  // One spare per thread is enough. A pool with user data attached is destroyed instead of being
  // reset for reuse.
  if (tl_spare.pool || zvpool_user_data(pool)) {
    zvpool_destroy(pool);
    return;
  }
  zvpool_reset(pool);
  tl_spare.pool = pool;
}

void request_dispose(rv_http_request *http) {
  auto *req = (rv_wf_req *)rv_http_request_wf(http);
  if (!req) {
    return;
  }
  rv_wf_data_release(req);
  rv_wf_session_release(req);
  pthread_mutex_destroy(&req->priv->mtx);
  // Last, because req and its private part, mutex included, lie in this pool.
  request_pool_give(req->priv->pool);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX in place; '+' stays '+' in a path. False for an encoded NUL.
bool path_decode(char *s, size_t *out_len) {
  char *w = s;
  for (char *p = s; *p; ++p) {
    int hi, lo;
    // The order of the tests matters: if the text ends after '%', p[1] is the NUL, hexval gives -1
    // and p[2] is not read. "%zz" and a cut "%4" stay as they are. Decoding is done once, so
    // "%2541" gives "%41".
    if (*p == '%' && (hi = hexval(p[1])) >= 0 && (lo = hexval(p[2])) >= 0) {
      char c = (char)(hi * 16 + lo);
      if (c == 0) {
        return false;
      }
      *w++ = c;
      p += 2;
    } else {
      *w++ = *p;
    }
  }
  *w = 0;
  *out_len = (size_t)(w - s);
  return true;
}

struct method_name {
  const char *name;
  size_t len;
  uint32_t flag;
};
const method_name k_methods[] = {{"GET", 3, RV_WF_GET},         {"PUT", 3, RV_WF_PUT},       {"POST", 4, RV_WF_POST},
                                 {"DELETE", 6, RV_WF_DELETE},   {"HEAD", 4, RV_WF_HEAD},     {"OPTIONS", 7, RV_WF_OPTIONS},
                                 {"PATCH", 5, RV_WF_PATCH}};

// Builds the record; false with *rc set when the connection is to be closed, or with *status
// set for an answer.
bool request_build(rv_wf_req *req, zvrc *rc, int *status) {
  rv_http_request *http = req->http;
  rv_val target = rv_http_request_target(http);
  if (!target.len) {
    *rc = ZV_ERROR_ASSERTION;
    return false;
  }
  const char *q = (const char *)memchr(target.buf, '?', target.len);
  // For "/a?x=1" the '?' is at 2, so the path is 2 bytes long and the query is 6 - 2 - 1 = 3
  // bytes, "x=1". A '?' at the very end adds no query.
  size_t plen = q ? (size_t)(q - target.buf) : target.len;
  req->path = zvpool_strndup(req->priv->pool, target.buf, plen, rc);
  if (!req->path) {
    return false;
  }
  // A raw NUL is looked for before decoding, since path_decode stops at the first NUL and would
  // take a shortened path for the whole.
  if (memchr(target.buf, 0, plen) || !path_decode(req->path, &req->priv->path_len)) {
    *status = 400;
    return false;
  }
  if (q && (size_t)(q - target.buf) + 1 < target.len) {
    size_t qlen = target.len - plen - 1;
    char *qs = zvpool_strndup(req->priv->pool, q + 1, qlen, rc);
    if (!qs) {
      return false;
    }
    (void)rv_wf_params_parse(req->priv->pool, &req->query_params, qs, qlen);  // keeps what it added
  }
  rv_val method = rv_http_request_method(http);
  if (!method.len) {
    *rc = ZV_ERROR_ASSERTION;
    return false;
  }
  uint32_t flag = 0;
  for (const auto &mn : k_methods) {
    // The comparison is exact and case-sensitive, so "get" finds no flag and is answered with 501.
    if (mn.len == method.len && memcmp(mn.name, method.buf, mn.len) == 0) {
      flag = mn.flag;
    }
  }
  if (!flag) {  // no route can take it: the client is told so instead of being cut off
    *status = 501;
    return false;
  }
  req->flags = flag;
  if ((*rc = rv_wf_form_kind(req)) != 0) {
    return false;
  }
  rv_wf_session_from_cookie(req);
  return true;
}

bool request_handler(rv_http_request *http) {
  auto *existing = (rv_wf_req *)rv_http_request_wf(http);
  // A request that has its record was built and matched by an earlier call, so only dispatch is
  // left.
  if (existing) {
    return rv_wf_request_dispatch(existing);
  }
  zvpool *pool = request_pool_take();
  auto *req = pool ? (rv_wf_req *)zvpool_calloc(sizeof(rv_wf_req), pool) : nullptr;
  // The matcher's stack (most of the record) needs no zeroes: only what follows it.
  auto *priv = req ? (rv_wf_req_private *)zvpool_alloc(sizeof(rv_wf_req_private), pool) : nullptr;
  if (priv) {
    // Members declared before pool are not cleared. A new one that must start at zero belongs
    // after pool; the matcher's depth is set by hand for this reason.
    const size_t tail = offsetof(rv_wf_req_private, pool);
    memset((char *)priv + tail, 0, sizeof(rv_wf_req_private) - tail);
    priv->matcher.depth = 0;
  }
  if (!priv) {
    zvlog_text(ZVLOG_ERROR, zvrc_alloc_error(), __FILE__, __LINE__, "");
    // The record is not attached to the request yet, so its disposal would not free the pool.
    zvpool_destroy(pool);
    return false;
  }
  req->priv = priv;
  priv->pool = pool;
  priv->stream_fd = -1;
  pthread_mutex_init(&priv->mtx, nullptr);
  req->ctx = (rv_wf_ctx *)http->server_user_data;
  req->http = http;
  // Attached first: the request's disposal releases whatever the steps below made.
  rv_http_request_wf_set(http, req, request_dispose, rv_wf_before_head);
  zvrc rc = 0;
  int status = 0;
  if (!request_build(req, &rc, &status)) {
    if (status) {
      return answer(req, status);
    }
    if ((rc & 0xFFFFFFFFu) == WF_ERROR_INVALID_FORM_DATA) {
      return rv_wf_refuse(req, 400,
                          "the multipart boundary is missing, empty, over 70 characters or holds a character a "
                          "boundary may not");
    }
    zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "");
    return false;
  }
  rv_wf_matcher *m = &priv->matcher;
  matcher_start(req, m);
  // Captures are recorded here for the routes tried up to the first match; dispatch goes on from
  // this position and does not record them twice.
  rv_wf_route_rec *first = route_next(req, m, true);
  if (first) {
    priv->sink_route = rv_wf_request_wants(req, RV_WF_BODY_SINK);
    if (rv_http_request_is_streamed(http)) {
      if (req->ctx->request_file_max_size < 0) {
        zvlog_text(ZVLOG_WARN, 0, __FILE__, __LINE__,
                   "HTTP large/chunked requests are not allowed by server settings (request_file_max_size)");
        rv_http_connection_set(http, 0);
        return answer(req, 413);
      }
      if (!priv->sink_route && !rv_wf_request_wants(req, RV_WF_STREAM_BODY)) {
        // Only upload routes spool bodies to disk; others never see a streamed body.
        return answer(req, 413);
      }
      uint64_t left = 0;
      // A body of unknown length passes here. The limit cannot be negative at this point, because
      // that case was answered above, so the cast keeps its value.
      if (rv_http_parser_body_left(&http->parser, &left) && left > (uint64_t)req->ctx->request_file_max_size) {
        // Refused before a byte of it is read (and before a "100 Continue" invites it).
        ZVL_WARN(0, "HTTP streamed data size: %zu exceeds the maximum allowed size: %d", (size_t)left,
                 req->ctx->request_file_max_size);
        rv_http_connection_set(http, 0);
        return answer(req, 413);
      }
      if (priv->sink_route) return rv_wf_sink_dispatch(req);
      // Dispatch does not happen in this call; rv_wf_on_request_chunk takes over as the chunks
      // arrive.
      rv_http_request_chunk_next(http, rv_wf_on_request_chunk);
      return true;
    }
    rv_val body = rv_http_request_body(http);
    // Points at the request's own bytes, not at a copy.
    req->body = (char *)body.buf;
    req->body_len = body.len;
  } else {
    // With no matching route only the root handler or the 404 is left, so the form flags are
    // dropped. A streamed body gets the 404 at once, without asking the root handler.
    req->flags &= ~(RV_WF_FORM_MULTIPART | RV_WF_FORM_URLENCODED);
    if (rv_http_request_is_streamed(http)) {
      return answer(req, 404);
    }
  }
  return priv->sink_route ? rv_wf_sink_dispatch(req) : rv_wf_request_dispatch(req);
}

}  // namespace

// For a streamed request this is what is still to be read, not the full size. -1 stands for an
// unknown length or one too large for int64_t.
int64_t rv_wf_body_length(rv_wf_req *req) {
  if (!rv_http_request_is_streamed(req->http)) return (int64_t)req->body_len;
  uint64_t left = 0;
  return rv_http_parser_body_left(&req->http->parser, &left) && left <= (uint64_t)INT64_MAX ? (int64_t)left : -1;
}

// Writes the response itself instead of going through answer, so the status filter is not asked
// and the client gets the reason as plain text.
bool rv_wf_refuse(rv_wf_req *req, int status, const char *reason) {
  ZVL_WARN(0, "HTTP request refused with %d: %s", status, reason);
  rv_http_connection_set(req->http, 0);
  return rv_http_response_printf(req->http, status, "text/plain", "%s: %s", rv_http_status_text(status), reason);
}

// Reads a handler's result as dispatch does, but there is no next route to pass to: 0 is answered
// with 500, and a negative result, -2 included, returns false.
bool rv_wf_result_answer(rv_wf_req *req, int result) {
  result = normalize_result(result);
  if (result == RV_WF_PROCESSED) return true;
  if (result < 0) return false;
  return answer(req, result >= 2 ? result : 500);
}
