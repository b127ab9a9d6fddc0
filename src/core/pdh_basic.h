// The handlers every request of the main context meets, the origin check of WebSocket
// upgrades (see pdh_basic.cpp) and the HTTP front's settings ([main]: the site, its ports and
// certificates, sessions, sign-in, the outside's view): written during start-up, read-only
// afterwards. Poller threads.
#pragma once

#include <cstdint>

#include "core/pd_settings.h"
#include "rv_wf.h"
#include "zvlog.h"

// [main] http_header: added to every response, from the last configured entry to the first.
struct pd_http_header {
  const char *name;
  const char *value;
  pd_http_header *next;
};

// The HTTP front's settings. Texts in the configuration pool; null when not set.
struct pdh_conf {
  const char *domain_name;  // -n or [main] domain_name: HTTPS by ACME for it
  const char *cert_file;
  const char *cert_key_file;
  int32_t port;                 // -p or [main] port; 443 with HTTPS, else 8080
  int32_t https_redirect_port;  // 80 with HTTPS when unset; -1: none
  bool https;                   // derived: a domain or both certificate files
  bool behind_proxy;            // -s: plain HTTP behind an HTTPS proxy
  int32_t session_cookies_max_age;  // seconds
  const char *trusted_proxies;      // addresses and networks whose forwarded headers count; null: loopback
  const char *public_domain;        // [main] domain: the site's host (or URL) as browsers see it behind -s
  int32_t conns_per_address_max;    // [main] connections_per_address; 0: no cap
  int32_t signin_threads;           // password hashing threads
  int32_t signin_queue;             // hashings waiting at most
  int32_t guests_per_owner_address; // guest accounts made from a room owner's address per window
  pd_http_header *http_headers;
};
// The front's record, complete once the configuration has finished (its finish step refuses a
// start without HTTPS unless behind a proxy).
const pdh_conf *pdh_conf_get();
// The command line's share of it, applied before the file: -n, -p (already checked) and -s.
[[nodiscard]] zvrc pdh_conf_domain_set(zvpool *pool, const char *domain);
void pdh_conf_port_set(int32_t port);
void pdh_conf_behind_proxy_set(bool on);
// The front's keys of [main] over the module's record.
extern const pd_settings_section pdh_conf_section;

// Runs first for every request of the main context: attached-record disposal, the session
// cookie's age and attributes, the per-request user cache, the configured extra headers, and
// the frame rules (X-Frame-Options DENY, frame-ancestors 'none'), and the cross-site check (a
// state-changing request whose Origin, or else Referer, names another scheme or host than the
// request's own and the configured domain's is answered 403).
int pdh_basic_handler(rv_wf_req *req, void *user_data);
// Runs when no route answered: 302 to "/login.html" after a 401/403, else 404.
int pdh_root_handler(rv_wf_req *req, void *user_data);
// Whether the request's Origin (else its Referer) names another site than the one it was sent
// to (scheme and host, a trusted proxy's forwarded ones counting) and than [main] domain (or
// the domain of -n); "null" and other schemes count as foreign; false when it carries neither.
bool pdh_request_foreign_origin(rv_wf_req *req);
// A WebSocket upgrade's check (a handler spec's on_http): 0 to let it through, 403 (logged as
// "<what> upgrade from a foreign origin refused") when a page of another site asks for it.
int pdh_upgrade_origin_check(rv_wf_req *req, const char *what);
