// The handlers every request of the main context meets: the basic handler (first for every
// request) with the cross-site check, the root handler (when no route answered) and the
// origin check of WebSocket upgrades. A browser sends Origin (or at least Referer) with every
// cross-site form post or fetch, so comparing its scheme and host with those the request was
// sent to (or with the configured domain, for a proxy that passes its upstream Host) stops
// forged state changes; the SameSite=Lax cookie is the second line. Also the front's [main]
// key table. No state but the settings record; poller threads.
#include "core/pdh_basic.h"

#include <sched.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "core/pd_env.h"
#include "core/pd_log_limit.h"
#include "core/pdh_auth.h"
#include "core/pdh_proxy.h"
#include "core/ravlo_extra.h"
#include "rv_ws_server.h"
#include "utils/pd_log.h"
#include "zvp.h"
#include "zvpool.h"

namespace {

pdh_conf conf;

// The command line's -p comes first: the file's port counts only while none is set.
pd_settings_result port_key(pd_settings_ctx *c, void *record, const char *key, const char *value) {
  pdh_conf *f = (pdh_conf *)record;
  return f->port == 0 ? pd_settings_port_apply(c, key, value, &f->port) : PD_SETTINGS_OK;
}

pd_settings_result redirect_port_key(pd_settings_ctx *c, void *record, const char *key, const char *value) {
  pdh_conf *f = (pdh_conf *)record;
  if (!strcmp(value, "none")) {
    f->https_redirect_port = -1;
    return PD_SETTINGS_OK;
  }
  return pd_settings_port_apply(c, key, value, &f->https_redirect_port);
}

// name and value between four quote characters (each ' or "); anything else is left out.
pd_settings_result http_header_key(pd_settings_ctx *c, void *record, const char *, const char *value) {
  pdh_conf *f = (pdh_conf *)record;
  const char *q[4];
  int n = 0;
  for (const char *p = value; *p; ++p)
    if (*p == '"' || *p == '\'') {
      if (n == 4) return PD_SETTINGS_OK;
      q[n++] = p;
    }
  if (n != 4) return PD_SETTINGS_OK;
  pd_http_header *h = zvpool_new<pd_http_header>(c->pool);
  if (!h) return PD_SETTINGS_FAIL;
  h->name = zvpool_strndup_simple(c->pool, q[0] + 1, (size_t)(q[1] - q[0] - 1));
  h->value = zvpool_strndup_simple(c->pool, q[2] + 1, (size_t)(q[3] - q[2] - 1));
  if (!h->name || !h->value) return PD_SETTINGS_FAIL;
  h->next = f->http_headers;
  f->http_headers = h;
  return PD_SETTINGS_OK;
}

const pd_settings_key k_front_keys[] = {
    PD_ROW_FN("port", port_key, .def = "443 with HTTPS, else 8080", .derived = true, .type = "port",
              .doc = "The port of the web server; -p wins over it."),
    PD_ROW(pdh_conf, "domain_name", TEXT, domain_name,
           .doc = "Turns on HTTPS with certificates from [acme] for this name (also -n)."),
    PD_ROW_FN("https_redirect_port", redirect_port_key, .def = "80 with HTTPS", .derived = true, .type = "port or none",
              .doc = "Plain HTTP port that redirects to HTTPS; \"none\": no redirect."),
    PD_ROW(pdh_conf, "cert_file", TEXT, cert_file,
           .doc = "PEM certificate chain; with cert_key_file, HTTPS without ACME."),
    PD_ROW(pdh_conf, "cert_key_file", TEXT, cert_key_file, .doc = "PEM private key of cert_file."),
    PD_ROW_FN("http_header", http_header_key, .type = "quoted pair",
              .doc = "\"Name\" \"value\" added to every response; repeatable."),
    PD_ROW(pdh_conf, "session_cookies_max_age", INT, session_cookies_max_age, .min = 1, .max = INT32_MAX,
           .def = "2592000", .doc = "Lifetime of the session cookie, in seconds."),
    PD_ROW(pdh_conf, "trusted_proxies", TEXT, trusted_proxies,
           .doc = "Addresses and networks whose forwarded headers are believed; unset: loopback only."),
    PD_ROW(pdh_conf, "domain", TEXT, public_domain,
           .doc = "The site's host (or URL) as browsers see it behind a proxy (-s)."),
    PD_ROW(pdh_conf, "connections_per_address", INT, conns_per_address_max, .min = 0, .max = INT32_MAX, .def = "256",
           .doc = "Connections one client address may hold open; 0: no cap."),
    PD_ROW(pdh_conf, "signin_threads", INT, signin_threads, .min = 1, .max = 64, .def = "<by processors: 1, 2 or 4>",
           .derived = true, .doc = "Threads that hash sign-in passwords."),
    PD_ROW(pdh_conf, "signin_queue", INT, signin_queue, .min = 1, .max = 100000, .def = "64",
           .doc = "Sign-ins waiting for a hashing thread at most."),
    PD_ROW(pdh_conf, "guests_per_owner_address", INT, guests_per_owner_address, .min = 1, .max = 100000, .def = "300",
           .doc = "Guest accounts room links may make in ten minutes from an address a room's owner is in it from."),
};

const char *const k_https_message =
    "HTTPS support with real domain name must be enabled for your Velmo server.\n"
    " `-n <domain name>` command line option is the easiest way to do that.\n"
    " Behind an HTTPS proxy that ends TLS for it, start it with `-s` (see the README).";

// HTTPS, its ports and the hashing threads; without HTTPS the server must be behind a proxy.
zvrc front_finish(pd_settings_ctx *c, void *) {
  if (conf.signin_threads <= 0) {
    cpu_set_t cpus;
    int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : zvp_num_cpu_cores();
    // One processor at least stays free for the requests.
    conf.signin_threads = n <= 2 ? 1 : n <= 8 ? 2 : 4;
  }
  conf.https = (conf.domain_name && *conf.domain_name) || (conf.cert_file && conf.cert_key_file);
  if (conf.https && conf.https_redirect_port == 0) conf.https_redirect_port = 80;
  if (conf.port <= 0) conf.port = conf.https ? 443 : 8080;
  if (!conf.https && !conf.behind_proxy && !c->usage) c->usage = k_https_message;
  return 0;
}

}  // namespace

const pd_settings_section pdh_conf_section = pd_settings_section_of("main", k_front_keys, &conf, front_finish);

const pdh_conf *pdh_conf_get() {
  return &conf;
}

zvrc pdh_conf_domain_set(zvpool *pool, const char *domain) {
  char *d = zvpool_strdup_simple(pool, domain);
  if (!d) return ZV_ERROR_ALLOC;
  conf.domain_name = d;
  return 0;
}

void pdh_conf_port_set(int32_t port) { conf.port = port; }

void pdh_conf_behind_proxy_set(bool on) { conf.behind_proxy = on; }

namespace {

const uint32_t k_safe_methods = RV_WF_GET | RV_WF_HEAD | RV_WF_OPTIONS;

std::string lower(const char *s, size_t n) {
  std::string out(s, n);
  for (char &c : out) c = (char)((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return out;
}

bool strip_default_port(std::string &a, const char *port) {
  size_t n = strlen(port);
  if (a.size() > n && a.compare(a.size() - n, n, port) == 0) {
    a.resize(a.size() - n);
    return true;
  }
  return false;
}

// An absolute URL's scheme ("http" or "https") and "host[:port]", lower-cased, without the
// scheme's default port; false when the URL is not of that form.
bool url_origin(const char *s, size_t n, std::string *scheme, std::string *auth) {
  std::string u = lower(s, n);
  if (u.rfind("https://", 0) == 0) {
    *scheme = "https";
  } else if (u.rfind("http://", 0) == 0) {
    *scheme = "http";
  } else {
    return false;
  }
  std::string rest = u.substr(scheme->size() + 3);
  *auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auth->empty() || auth->find('@') != std::string::npos) return false;  // credentials: not a browser's
  strip_default_port(*auth, *scheme == "https" ? ":443" : ":80");
  return true;
}

// The configured site: [main] domain (a host, or a URL for another scheme or port), else the
// domain of -n served here over TLS. False when neither is set.
bool site_origin(std::string *scheme, std::string *auth) {
  if (conf.public_domain && *conf.public_domain) {
    std::string d = conf.public_domain;
    if (d.find("://") == std::string::npos) d = "https://" + d;
    return url_origin(d.data(), d.size(), scheme, auth);
  }
  if (!conf.https || !conf.domain_name || !*conf.domain_name) return false;
  std::string d = std::string("https://") + conf.domain_name;
  if (conf.port != 443) d += ":" + std::to_string(conf.port);
  return url_origin(d.data(), d.size(), scheme, auth);
}

// True when a state-changing request names a foreign origin.
bool cross_site(rv_wf_req *req) {
  if (req->flags & k_safe_methods) return false;
  return pdh_request_foreign_origin(req);
}

}  // namespace

bool pdh_request_foreign_origin(rv_wf_req *req) {
  rv_val o = rv_http_request_header_get(req->http, "origin", 6);
  rv_val src = o.len ? o : rv_http_request_header_get(req->http, "referer", 7);
  if (!src.len) return false;  // neither header: not a browser's cross-site request
  std::string scheme, auth;
  if (!url_origin(src.buf, src.len, &scheme, &auth)) return true;  // "null" origins and other schemes
  // The site as this request reached it (a proxy may tell), then the configured one.
  std::string own_scheme = pdh_request_scheme(req), own = pdh_request_host(req);
  strip_default_port(own, own_scheme == "https" ? ":443" : ":80");
  if (!own.empty() && scheme == own_scheme && auth == own) return false;
  std::string site_scheme, site;
  return !(site_origin(&site_scheme, &site) && scheme == site_scheme && auth == site);
}

// Any stranger can send these: what they make the log say is bounded per address.
const pd_log_limit k_cross_site_lines{"refused cross-site requests from address"};

int pdh_upgrade_origin_check(rv_wf_req *req, const char *what) {
  if (!pdh_request_foreign_origin(req)) return 0;
  std::string addr = pdh_request_client_address(req);
  if (!pd_log_limit_pass(&k_cross_site_lines, addr.c_str())) return 403;
  rv_val o = rv_ws_origin(req);
  char lt[PD_LOG_TEXT_SIZE];
  zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "%s upgrade from a foreign origin refused: %s (from %s)", what,
        pd_log_text(lt, sizeof lt, o.buf, o.len), addr.c_str());
  return 403;
}

int pdh_basic_handler(rv_wf_req *req, void *) {
  rv_http_request *http = req->http;
  http->on_request_dispose = rvx_data_dispose_all;
  http->session_cookie_max_age_sec = conf.session_cookies_max_age;
  // TLS connections get Secure from the framework; behind the proxy the proxy tells.
  const bool tls = rv_http_request_is_secure(http);
  const bool https = tls || strcmp(pdh_request_scheme(req), "https") == 0;
  http->session_cookie_params = https && !tls ? "; Secure; SameSite=Lax" : "; SameSite=Lax";
  // Served over our own TLS: browsers keep to HTTPS for a year (the redirect port stays for
  // the first visit and the certificate challenges).
  if (tls && rv_http_response_header_set(http, "strict-transport-security", "max-age=31536000", -1)) return -1;
  (void)pdh_request_perms_reset(req);  // a kept-alive connection starts each request anew
  // No page of ours is ever shown inside another site's frame (shells and the login page
  // replace the policy with fuller ones that say the same).
  if (rv_http_response_header_set(http, "x-frame-options", "DENY", 4) ||
      rv_http_response_header_set(http, "content-security-policy", "frame-ancestors 'none'", -1))
    return -1;
  for (pd_http_header *h = conf.http_headers; h; h = h->next) {
    if (h->name && h->value && rv_http_response_header_add(http, h->name, h->value, -1)) {
      ZVL_WARN(0, "Extra header %s was not added", h->name);
    }
  }
  if (cross_site(req)) {
    std::string addr = pdh_request_client_address(req);
    char lp[PD_LOG_TEXT_SIZE];
    if (pd_log_limit_pass(&k_cross_site_lines, addr.c_str()))
      zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Cross-site request refused: %s (from %s)",
            pd_log_text(lp, sizeof(lp), req->path, strlen(req->path)), addr.c_str());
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

