// Route trees of the main and port-80 contexts, the basic and root handlers. Later modules
// hang their routes at the marked places, in this order. The cross-site check lives in the
// basic handler: a browser sends Origin (or at least Referer) with every cross-site form post
// or fetch, so comparing it with the Host the request was sent to stops forged state
// changes; the SameSite=Lax cookie is the second line.
#include "pdh_routes.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "acme.h"
#include "pd.h"
#include "pd_db_watch.h"
#include "pd_assets.h"
#include "pdh_adm_users.h"
#include "pdh_room.h"
#include "pdh_ws_user.h"
#include "pdh_monsters.h"
#include "pd_log.h"
#include "pdh_auth.h"
#include "pdh_recording.h"
#include "pdh_uploads.h"
#include "pdh_ws.h"
#include "ravlo_extra.h"
#include "rv_ws_server.h"
#include "wb.h"

namespace {

const uint32_t k_safe_methods = RV_WF_GET | RV_WF_HEAD | RV_WF_OPTIONS;

std::string lower(const char *s, size_t n) {
  std::string out(s, n);
  for (char &c : out) c = (char)((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return out;
}

// "host[:port]" of an absolute URL (scheme "http" or "https"), lower-cased, without the
// scheme's default port; empty when the URL is not of that form.
std::string url_authority(const char *s, size_t n) {
  std::string u = lower(s, n);
  std::string scheme;
  if (u.rfind("https://", 0) == 0) {
    scheme = "https";
  } else if (u.rfind("http://", 0) == 0) {
    scheme = "http";
  } else {
    return "";
  }
  std::string rest = u.substr(scheme.size() + 3);
  size_t end = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, end);
  if (auth.find('@') != std::string::npos) return "";  // credentials in an origin: not a browser's
  const char *dflt = scheme == "https" ? ":443" : ":80";
  size_t dl = strlen(dflt);
  if (auth.size() > dl && auth.compare(auth.size() - dl, dl, dflt) == 0) auth.resize(auth.size() - dl);
  return auth;
}

// The authority the client addressed: X-Forwarded-Host behind the proxy, else Host; the
// default port of the other side's scheme is dropped when present.
std::string own_authority(rv_wf_req *req) {
  rv_val h{};
  if (!pd_env_get()->https && !rv_http_request_is_secure(req->http)) {
    h = rv_http_request_header_get(req->http, "x-forwarded-host", 16);
    if (h.len) {
      const char *comma = (const char *)memchr(h.buf, ',', h.len);
      if (comma) h.len = (size_t)(comma - h.buf);
    }
  }
  if (!h.len) h = rv_http_request_header_get(req->http, "host", 4);
  std::string a = lower(h.buf ? h.buf : "", h.len);
  while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.pop_back();
  while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.erase(0, 1);
  return a;
}

bool strip_default_port(std::string &a, const char *port) {
  size_t n = strlen(port);
  if (a.size() > n && a.compare(a.size() - n, n, port) == 0) {
    a.resize(a.size() - n);
    return true;
  }
  return false;
}

// True when a state-changing request names a foreign origin.
bool cross_site(rv_wf_req *req) {
  if (req->flags & k_safe_methods) return false;
  return pdh_request_foreign_origin(req);
}

bool forwarded_https(rv_wf_req *req) {
  if (pd_env_get()->https) return false;  // direct TLS only; the header means nothing then
  rv_val p = rv_http_request_header_get(req->http, "x-forwarded-proto", 17);
  return p.len == 5 && strncasecmp(p.buf, "https", 5) == 0;
}

void on_main_dispose(rv_wf_ctx *ctx, void *) {
  if (pd_env_get()->wf_main == ctx) pd_env_get()->wf_main = nullptr;
}

void on_port80_dispose(rv_wf_ctx *ctx, void *) {
  if (pd_env_get()->wf_port80 == ctx) pd_env_get()->wf_port80 = nullptr;
}

zvrc add_route(rv_wf_route *parent, const char *pattern, uint32_t flags, rv_wf_handler h, const char *tag,
               rv_wf_route **out) {
  rv_wf_route spec{};
  spec.parent = parent;
  spec.pattern = pattern;
  spec.flags = flags;
  spec.handler = h;
  spec.tag = tag;
  zvrc rc = rv_wf_route_add(&spec, out);
  if (rc) ZVL_ERROR(rc, "Failed to add the route %s", tag);
  return rc;
}

// A handler's 500 while the disk is full: the write it needed was refused, and the client is
// told why.
int disk_full_filter(rv_wf_req *req, int status) {
  if (status != 500 || !pd_db_disk_full()) return status;
  return rv_http_response_write(req->http, 507, "text/plain", PD_DISK_FULL_TEXT, -1) ? RV_WF_PROCESSED : status;
}

zvrc build_main(pd_env *env) {
  rv_wf_route root{};
  root.handler = pdh_root_handler;
  root.handler_dispose = on_main_dispose;
  root.tag = "wf_root";
  zvrc rc = rv_wf_create(&root, &env->wf_main);
  if (rc) {
    ZVL_ERROR(rc, "Failed to create the main web context");
    return rc;
  }
  env->wf_main->status_filter = disk_full_filter;
  rv_wf_route *basic = nullptr, *auth = nullptr;
  rc = add_route(env->wf_main->root, nullptr, RV_WF_METHODS_ALL, pdh_basic_handler, "wf_basic", &basic);
  if (!rc) rc = pd_ext_routes(basic);
  if (!rc) rc = pdh_public_routes_init(basic);
  if (!rc) rc = wb_routes_init(basic);
  if (!rc) rc = pdh_auth_routes_init(basic, &auth);
  if (!rc) rc = pdh_overlays_routes_init(auth);
  if (!rc) rc = pdh_resources_routes_init(auth);
  if (!rc) rc = pdh_monsters_routes_init(auth);
  if (!rc) rc = pdh_admin_routes_init(auth);
  if (!rc) rc = pdh_users_routes_init(auth);
  if (!rc) rc = pdh_room_routes_init(auth);
  if (!rc) rc = pdh_uploads_routes_init(auth);
  if (!rc) rc = pdh_ws_routes_init(auth);
  if (!rc) rc = pdh_recording_routes_init(auth);
  return rc;
}

zvrc build_port80(pd_env *env) {
  rv_wf_route root{};
  root.handler_dispose = on_port80_dispose;
  root.tag = "wf80_root";
  zvrc rc = rv_wf_create(&root, &env->wf_port80);
  if (rc) {
    ZVL_ERROR(rc, "Failed to create the port-80 web context");
    return rc;
  }
  rv_wf_route *basic = nullptr;
  rc = add_route(env->wf_port80->root, nullptr, RV_WF_METHODS_ALL, nullptr, "wf80_basic", &basic);
  if (!rc) rc = acme_routes_init(basic);
  return rc;
}

}  // namespace

bool pdh_request_foreign_origin(rv_wf_req *req) {
  rv_val o = rv_http_request_header_get(req->http, "origin", 6);
  rv_val src = o.len ? o : rv_http_request_header_get(req->http, "referer", 7);
  if (!src.len) return false;  // neither header: not a browser's cross-site request
  std::string theirs = url_authority(src.buf, src.len);
  if (theirs.empty()) return true;  // "null" origins and other schemes
  std::string ours = own_authority(req);
  if (ours.empty()) return true;
  if (theirs == ours) return false;
  (void)(strip_default_port(ours, ":443") || strip_default_port(ours, ":80"));
  return theirs != ours;
}

int pdh_upgrade_origin_check(rv_wf_req *req, const char *what) {
  if (!pdh_request_foreign_origin(req)) return 0;
  rv_val o = rv_ws_origin(req);
  char lt[PD_LOG_TEXT_SIZE];
  zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "%s upgrade from a foreign origin refused: %s", what,
        pd_log_text(lt, sizeof lt, o.buf, o.len));
  return 403;
}

int pdh_basic_handler(rv_wf_req *req, void *) {
  rv_http_request *http = req->http;
  pd_env *env = pd_env_get();
  http->on_request_dispose = rvx_data_dispose_all;
  http->session_cookie_max_age_sec = env->session_cookies_max_age > 0 ? env->session_cookies_max_age : 2592000;
  // TLS connections get Secure from the framework; behind the proxy the proxy tells.
  http->session_cookie_params = forwarded_https(req) ? "; Secure; SameSite=Lax" : "; SameSite=Lax";
  (void)pdh_request_perms_reset(req);  // a kept-alive connection starts each request anew
  for (pd_http_header *h = env->http_headers; h; h = h->next) {
    if (h->name && h->value && rv_http_response_header_add(http, h->name, h->value, -1)) {
      ZVL_WARN(0, "Extra header %s was not added", h->name);
    }
  }
  if (cross_site(req)) {
    char lp[PD_LOG_TEXT_SIZE];
    zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Cross-site request refused: %s",
          pd_log_text(lp, sizeof(lp), req->path, strlen(req->path)));
    return 403;
  }
  return RV_WF_NOT_PROCESSED;
}

int pdh_root_handler(rv_wf_req *req, void *) {
  int st = rv_http_response_code_get(req->http);
  if (st == 401 || st == 403) {
    if (rv_http_response_header_set(req->http, "location", "/login.html", -1)) return -1;
    return 302;
  }
  return 404;
}

zvrc pdh_routes_init() {
  pd_env *env = pd_env_get();
  zvrc rc = build_main(env);
  if (!rc && env->https && env->https_redirect_port > 0) rc = build_port80(env);
  if (rc) {
    rv_wf_destroy(env->wf_main);
    rv_wf_destroy(env->wf_port80);
    env->wf_main = env->wf_port80 = nullptr;
    return rc;
  }
  if (env->log_verbose) {
    fputc('\n', stderr);
    if (env->wf_port80) rv_wf_route_print(env->wf_port80->root, stderr);
    fputc('\n', stderr);
    rv_wf_route_print(env->wf_main->root, stderr);
    fputc('\n', stderr);
  }
  return 0;
}
