// What a request says about its client when the server runs behind a proxy (-s): the client's
// address, the scheme and the host it addressed. Forwarded headers (X-Forwarded-For, -Proto,
// -Host) count only when the peer is one of the trusted proxies ([main] trusted_proxies,
// loopback by default) and the server does not speak TLS itself.
// Threads: the list is set once at start-up (before the servers listen) and read-only after.
#pragma once

#include <string>

#include "rv_wf.h"
#include "zvlog.h"

// Replaces the trusted list with a comma- or space-separated list of addresses and networks
// ("10.0.0.0/8", "::1"); null: loopback (127.0.0.0/8 and ::1). 70017 for a bad entry (logged).
[[nodiscard]] zvrc pdh_proxy_trusted_set(const char *list);
// Whether the text address is one of the trusted proxies.
bool pdh_proxy_trusted(const char *ip);
// Whether the request's forwarded headers count (behind the proxy, from a trusted peer).
bool pdh_request_forwarded(rv_wf_req *req);
// The client's address: the peer, or when forwarded the right-most address of all
// X-Forwarded-For lines that is not a trusted proxy (the peer when all are).
std::string pdh_request_client_address(rv_wf_req *req);
// "https" or "http": the connection's, or when forwarded X-Forwarded-Proto's.
const char *pdh_request_scheme(rv_wf_req *req);
// The host (and port) the client addressed, lower-case: X-Forwarded-Host when forwarded, else Host.
std::string pdh_request_host(rv_wf_req *req);
