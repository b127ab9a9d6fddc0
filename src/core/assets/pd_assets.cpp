// Serving the embedded tables and the overlays in front of them. Overlay roots are opened per
// request with openat2(RESOLVE_BENEATH): a symbolic link may point anywhere inside its root,
// never out of it; on kernels without openat2 the path is walked component by component with
// O_NOFOLLOW, so no link is followed at all.
#include "core/assets/pd_assets.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "core/pd_env.h"
#include "core/pdh_auth.h"
#include "core/ravlo_extra.h"
#include "rv_mimetypes.h"
#include "zvhmap.h"
#include "zvpool.h"

namespace {

// The module's only mutable state. The settings tables below fill it, the handlers read it without
// a lock, and pd_assets_conf_dispose frees its map, so no request may still be running by then.
pd_assets_conf conf;

// Serves both rows of k_private_keys: whatever is not "roots" lands in private_watch, so a third
// key needs a branch of its own here. The array belongs to the configuration pool.
pd_settings_result private_list_key(pd_settings_ctx *c, void *record, const char *key, const char *value) {
  pd_assets_conf *a = (pd_assets_conf *)record;
  char ***field = !strcmp(key, "roots") ? &a->private_roots : &a->private_watch;
  return (*field = zvpool_split(c->pool, value, ",", true)) ? PD_SETTINGS_OK : PD_SETTINGS_FAIL;
}

// Every key of [public_overlays] is a request path.
pd_settings_result public_overlay_key(pd_settings_ctx *c, void *record, const char *key, const char *value) {
  pd_assets_conf *a = (pd_assets_conf *)record;
  // The map is made at the first key, so it stays null while the section is empty;
  // pdh_public_handler tests for that.
  if (!a->public_overlays && !(a->public_overlays = zvhmap_create_str(nullptr))) return PD_SETTINGS_FAIL;
  char *k = zvpool_strdup_simple(c->pool, key);
  char *v = zvpool_strdup_simple(c->pool, value);
  if (!k || !v || zvhmap_put(a->public_overlays, k, v)) return PD_SETTINGS_FAIL;
  return PD_SETTINGS_OK;
}

const pd_settings_key k_private_keys[] = {
    PD_ROW_FN("roots", private_list_key, .type = "list (,)",
              .doc = "Directories served in front of the built-in pages, to signed-in users only."),
    PD_ROW_FN("watch", private_list_key, .type = "list (,)",
              .doc = "Files whose change is told to the connected clients."),
};

}  // namespace

const pd_settings_section pd_assets_conf_sections[2] = {
    pd_settings_section_of("private_overlays", k_private_keys, &conf),
    pd_settings_section_free("public_overlays", &conf, public_overlay_key, "Each key is a request path served from the file its value names, to anyone."),
};

const pd_assets_conf *pd_assets_conf_get() {
  return &conf;
}

void pd_assets_conf_dispose() {
  zvhmap_destroy(conf.public_overlays);
  // With the pointer cleared, pdh_public_handler goes straight to the embedded table instead of
  // reading a freed map.
  conf.public_overlays = nullptr;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether a q parameter in [p, e) (after the ';') says "not acceptable".
bool q_zero(const char *p, const char *e) {
  while (p < e) {
    while (p < e && (blank(*p) || *p == ';')) ++p;
    const char *s = p;
    while (p < e && *p != ';') ++p;
    const char *t = p;
    while (t > s && blank(t[-1])) --t;
    if (t - s >= 2 && (s[0] == 'q' || s[0] == 'Q') && s[1] == '=') {
      // The first q parameter decides, and only zeros and dots count as zero: ";q=0.000" runs to
      // the end and gives true, ";q=0.5" stops at the 5 and gives false.
      for (const char *v = s + 2; v < t; ++v) {
        if (*v != '0' && *v != '.') return false;
      }
      return true;
    }
  }
  return false;
}

// Compares whole components: "/a/../b" is caught, "/a/..b" and "/..." are not. open_walk has no
// such test of its own and relies on this one having run before it.
bool has_dot_dot(const char *s) {
  for (const char *p = s; *p;) {
    while (*p == '/') ++p;
    const char *b = p;
    while (*p && *p != '/') ++p;
    if (p - b == 2 && b[0] == '.' && b[1] == '.') return true;
  }
  return false;
}

// Without openat2: every component opened with O_NOFOLLOW below the previous one.
int open_walk(int dfd, const char *rest) {
  // The loop closes cur at every step, so it works on a duplicate; dfd stays open for
  // pd_overlay_open to close.
  int cur = dup(dfd);
  const char *p = rest;
  while (cur >= 0) {
    while (*p == '/') ++p;
    const char *b = p;
    while (*p && *p != '/') ++p;
    std::string part(b, (size_t)(p - b));
    const char *q = p;
    while (*q == '/') ++q;
    // Trailing slashes are skipped before this test, so in "a/b/" the component "b" is the last
    // one and is opened for reading.
    bool last = *q == 0;
    // A "." in the middle is stepped over; at the end it names the directory itself, which cannot
    // be served as a file.
    if (part.empty() || part == ".") {
      if (!last) continue;
      close(cur);
      errno = EISDIR;
      return -1;
    }
    // O_DIRECTORY matters on the way down: O_PATH with O_NOFOLLOW alone would yield a descriptor
    // of the link itself instead of failing.
    int flags = last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY;
    int next = openat(cur, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    // close may overwrite errno, and the caller needs the value openat left.
    int err = errno;
    close(cur);
    errno = err;
    if (next < 0 || last) return next;
    cur = next;
  }
  // Reached only when dup failed, with its errno still in place.
  return -1;
}

// user_data is the root that pdh_overlays_routes_init gave the route. An empty remainder, another
// method or a file that cannot be opened is passed on.
int overlay_handler(rv_wf_req *req, void *user_data) {
  const char *root = (const char *)user_data;
  const char *rest = req->path_unmatched;
  if (!rest || !*rest || !(req->flags & (RV_WF_GET | RV_WF_HEAD))) return RV_WF_NOT_PROCESSED;
  int fd = pd_overlay_open(root, rest);
  if (fd < 0) return RV_WF_NOT_PROCESSED;  // absent or refused: the embedded file, if any
  return rv_wf_file_serve_fd(req, rv_mimetype_by_path(rest), fd);
}

}  // namespace

uint32_t pd_asset_hash(const char *path) {
  uint32_t h = 5381;
  // The rows carry hashes made at build time, so a change here must also be made in the generator,
  // or lookups fail. Bytes are read unsigned to keep the result independent of char's sign. For
  // "a": 5381 * 33 + 97 = 177670.
  for (const unsigned char *p = (const unsigned char *)path; *p; ++p) h = h * 33 + *p;
  return h;
}

const pd_asset *pd_asset_find(const pd_asset_table *t, const char *path) {
  if (!t || !path) return nullptr;
  uint32_t h = pd_asset_hash(path);
  for (size_t i = 0; i < t->count; ++i) {
    const pd_asset *a = &t->rows[i];
    // The hash spares a string comparison on rows that differ; strcmp still decides, since two
    // paths can share a hash.
    if (a->hash == h && strcmp(a->path, path) == 0) return a;
  }
  return nullptr;
}

bool pd_accepts_gzip(rv_wf_req *req) {
  rv_val v = rv_http_request_header_get(req->http, "accept-encoding", 15);
  const char *p = v.buf, *end = v.buf + v.len;
  int star = -1;  // -1 not listed, 0 refused, 1 accepted
  while (p && p < end) {
    while (p < end && (blank(*p) || *p == ',')) ++p;
    const char *s = p;
    while (p < end && *p != ',') ++p;
    const char *e = s;
    while (e < p && *e != ';' && !blank(*e)) ++e;
    size_t n = (size_t)(e - s);
    bool ok = !q_zero(e, p);
    // A named gzip settles the answer wherever "*" stands: "*;q=0, gzip" gives true and "gzip;q=0,
    // *" gives false. The star counts only when the list ends without gzip, as in "br, *".
    if ((n == 4 && strncasecmp(s, "gzip", 4) == 0) || (n == 6 && strncasecmp(s, "x-gzip", 6) == 0)) return ok;
    if (n == 1 && *s == '*') star = ok ? 1 : 0;
  }
  return star == 1;
}

int pd_asset_serve(rv_wf_req *req, const pd_asset *a) {
  rv_http_request *http = req->http;
  bool gz = (a->flags & PD_ASSET_GZIP) && pd_accepts_gzip(req);
  zvrc rc = rv_http_response_header_set(http, "x-content-type-options", "nosniff", -1);
  if (!rc && (a->flags & PD_ASSET_SHELL))
    rc = rv_http_response_header_set(http, "content-security-policy", PD_ASSET_SHELL_CSP, -1);
  // Sent even when the plain bytes go out, so that a shared cache keeps the two forms apart.
  if (!rc && (a->flags & PD_ASSET_GZIP)) rc = rv_http_response_header_set(http, "vary", "accept-encoding", -1);
  if (!rc && gz) rc = rv_http_response_header_set(http, "content-encoding", "gzip", -1);
  // PD_ASSET_IMMUTABLE wins when a row carries PD_ASSET_SHORT as well.
  if (!rc && (a->flags & PD_ASSET_IMMUTABLE)) {
    rc = rv_http_response_header_set(http, "cache-control", "max-age=604800, immutable", -1);
  } else if (!rc && (a->flags & PD_ASSET_SHORT) && !conf.private_watch) {
    // Watched overlay files are being edited: the browser asks again every time.
    rc = rv_http_response_header_set(http, "cache-control", "max-age=300", -1);
  }
  // The first failing header blocks the later ones and ends here, so gzip bytes never leave
  // without their content-encoding.
  if (rc) return -1;
  const void *body = gz ? a->data : a->plain;
  size_t len = gz ? a->len : a->plain_len;
  return rv_http_response_write(http, 200, a->content_type, (const char *)body, (int64_t)len) ? 1 : -1;
}

int pd_overlay_open(const char *root, const char *rest) {
  if (!root || !rest || has_dot_dot(rest)) {
    errno = EACCES;
    return -1;
  }
  while (*rest == '/') ++rest;
  // Leading slashes are gone by now, because RESOLVE_BENEATH refuses absolute paths. If nothing is
  // left, the request names the root itself.
  if (!*rest) {
    errno = EISDIR;
    return -1;
  }
  // Opened only as the anchor for the lookup. The root may itself be a symbolic link; the
  // restrictions apply to what lies below it.
  int dfd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;  // O_NONBLOCK: a FIFO must not hang us
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = (int)syscall(SYS_openat2, dfd, rest, &how, sizeof how);
  // Only a kernel without the call leads to the walk; any other failure of openat2 is final.
  if (fd < 0 && errno == ENOSYS) fd = open_walk(dfd, rest);
  int err = errno;
  close(dfd);
  if (fd < 0 && err == EXDEV) err = EACCES;  // RESOLVE_BENEATH's answer for a way out
  errno = err;
  return fd;
}

int pdh_public_handler(rv_wf_req *req, void *) {
  zvhmap *map = conf.public_overlays;
  const char *file = map ? (const char *)zvhmap_get(map, req->path) : nullptr;
  if (file) {
    int r = rv_wf_file_serve(req, rv_mimetype_by_path(file), file);
    // An overlay file that is not served falls back to the embedded row of the same request path.
    if (r != RV_WF_NOT_PROCESSED) return r;
  }
  const pd_asset *a = pd_asset_find(&pd_assets_public, req->path);
  return a ? pd_asset_serve(req, a) : RV_WF_NOT_PROCESSED;
}

int pdh_resources_handler(rv_wf_req *req, void *) {
  const pd_asset *a = pd_asset_find(&pd_assets_main, req->path);
  return a ? pd_asset_serve(req, a) : RV_WF_NOT_PROCESSED;
}

int pdh_admin_resources_handler(rv_wf_req *req, void *) {
  const pd_asset *a = pd_asset_find(&pd_assets_admin, req->path);
  // Paths outside this table pass on before any permission is looked at.
  if (!a) return RV_WF_NOT_PROCESSED;
  if (pdh_request_has_perm(req, "admin")) return pd_asset_serve(req, a);
  if (strcmp(a->path, "/admin") == 0 || strcmp(a->path, "/admin.html") == 0) {
    // A signed-in user who is no administrator goes back to the app, which says so; the
    // sign-in page would end their session.
    if (pdh_request_user(req)) {
      if (rv_http_response_header_set(req->http, "location", "/?denied=admin", -1)) return -1;
      return 302;
    }
    // Only the status is set; the request still passes on, so a later handler produces the answer.
    if (rv_http_response_code_set(req->http, 403)) return -1;
  }
  return RV_WF_NOT_PROCESSED;
}

zvrc pdh_public_routes_init(rv_wf_route *parent) {
  return rvx_route_add(parent, nullptr, RV_WF_GET | RV_WF_HEAD, pdh_public_handler, "resources_pub", nullptr);
}

zvrc pdh_resources_routes_init(rv_wf_route *parent) {
  return rvx_route_add(parent, nullptr, RV_WF_GET | RV_WF_HEAD, pdh_resources_handler, "resources", nullptr);
  // "/users" and its "/init" join here with the current-user routes.
}

zvrc pdh_admin_resources_routes_init(rv_wf_route *parent) {
  return rvx_route_add(parent, nullptr, RV_WF_GET | RV_WF_HEAD, pdh_admin_resources_handler, "resources_admin",
                       nullptr);
}

zvrc pdh_overlays_routes_init(rv_wf_route *parent) {
  char **roots = conf.private_roots;
  // Roots become routes in the configured order. A null list adds none, and the first failure
  // stops the loop with the earlier routes left in place.
  for (size_t i = 0; roots && roots[i]; ++i) {
    if (!*roots[i]) continue;
    // The configuration pool, which holds the root, outlives the routes.
    zvrc rc = rvx_route_add(parent, nullptr, RV_WF_GET | RV_WF_HEAD | RV_WF_MATCH_PREFIX, overlay_handler,
                            roots[i], nullptr, roots[i]);
    if (rc) return rc;
  }
  return 0;
}
