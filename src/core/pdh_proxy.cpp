// Trusted proxies and the forwarded headers. Every proxy on the way appends the address it got
// the request from, so the right-most addresses are the trustworthy ones: the walk from the
// right skips our own proxies and stops at the first address they did not vouch for; anything
// left of it was written by the client. Lists split over several header lines are read as one.
#include "core/pdh_proxy.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "core/pd_env.h"
#include "core/pdh_basic.h"

namespace {

struct net {
  int family;
  unsigned char addr[16];
  int bits;
};

std::vector<net> g_trusted;
bool g_trusted_set = false;

bool parse_addr(const std::string &text, int *family, unsigned char out[16]) {
  if (inet_pton(AF_INET, text.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

bool parse_net(const std::string &text, net *out) {
  size_t slash = text.find('/');
  std::string a = text.substr(0, slash);
  if (!parse_addr(a, &out->family, out->addr)) return false;
  int max = out->family == AF_INET ? 32 : 128;
  out->bits = max;
  if (slash == std::string::npos) return true;
  std::string b = text.substr(slash + 1);
  if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return false;
  out->bits = atoi(b.c_str());
  return out->bits <= max;
}

bool in_net(const net &n, int family, const unsigned char *a) {
  if (family != n.family) return false;
  int full = n.bits / 8, rest = n.bits % 8;
  if (memcmp(a, n.addr, (size_t)full) != 0) return false;
  if (!rest) return true;
  unsigned char mask = (unsigned char)(0xFF << (8 - rest));
  return (a[full] & mask) == (n.addr[full] & mask);
}

std::string trim(const char *s, const char *e) {
  while (s < e && (*s == ' ' || *s == '\t')) ++s;
  while (e > s && (e[-1] == ' ' || e[-1] == '\t')) --e;
  return std::string(s, (size_t)(e - s));
}

// The entries of every line of the named header, in order.
std::vector<std::string> header_list(rv_wf_req *req, const char *name) {
  std::vector<std::string> out;
  rv_val n{}, v{};
  int it = 0;
  size_t nl = strlen(name);
  while (rv_http_request_headers_iterate(req->http, &n, &v, &it)) {
    if (n.len != nl || strncasecmp(n.buf, name, nl) != 0) continue;
    const char *p = v.buf, *end = v.buf + v.len;
    while (p <= end) {
      const char *c = (const char *)memchr(p, ',', (size_t)(end - p));
      if (!c) c = end;
      out.push_back(trim(p, c));
      p = c + 1;
    }
  }
  return out;
}

// The last entry of the header's last line, or "".
std::string header_last(rv_wf_req *req, const char *name) {
  std::vector<std::string> l = header_list(req, name);
  return l.empty() ? "" : l.back();
}

std::string lower(std::string s) {
  for (char &c : s) c = (char)((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return s;
}

}  // namespace

zvrc pdh_proxy_trusted_set(const char *list) {
  std::vector<net> nets;
  std::string text = list ? list : "127.0.0.0/8, ::1";
  size_t p = 0;
  while (p <= text.size()) {
    size_t e = text.find_first_of(", \t", p);
    if (e == std::string::npos) e = text.size();
    std::string item = text.substr(p, e - p);
    p = e + 1;
    if (item.empty()) continue;
    net n{};
    if (!parse_net(item, &n)) {
      ZVL_ERROR(ZV_ERROR_INVALID_ARGS, "Not an address or network in [main] trusted_proxies: %s", item.c_str());
      return ZV_ERROR_INVALID_ARGS;
    }
    nets.push_back(n);
  }
  g_trusted = std::move(nets);
  g_trusted_set = true;
  return 0;
}

bool pdh_proxy_trusted(const char *ip) {
  if (!g_trusted_set) (void)pdh_proxy_trusted_set(nullptr);  // the default never fails
  int family = 0;
  unsigned char a[16];
  if (!ip || !parse_addr(ip, &family, a)) return false;
  for (const net &n : g_trusted)
    if (in_net(n, family, a)) return true;
  return false;
}

bool pdh_request_forwarded(rv_wf_req *req) {
  const pdh_conf *conf = pdh_conf_get();
  if (!conf->behind_proxy || conf->https || rv_http_request_is_secure(req->http)) return false;
  return pdh_proxy_trusted(rv_http_request_remote_ip(req->http));
}

std::string pdh_request_client_address(rv_wf_req *req) {
  const char *peer = rv_http_request_remote_ip(req->http);
  std::string addr = peer ? peer : "";
  if (!pdh_request_forwarded(req)) return addr;
  std::vector<std::string> hops = header_list(req, "x-forwarded-for");
  for (size_t i = hops.size(); i-- > 0;) {
    int family = 0;
    unsigned char a[16];
    if (!parse_addr(hops[i], &family, a)) return addr;  // garbled: nothing left of it can be trusted
    if (!pdh_proxy_trusted(hops[i].c_str())) return hops[i];
    addr = hops[i];
  }
  return addr;
}

const char *pdh_request_scheme(rv_wf_req *req) {
  if (pdh_conf_get()->https || rv_http_request_is_secure(req->http)) return "https";
  if (pdh_request_forwarded(req)) {
    std::string p = lower(header_last(req, "x-forwarded-proto"));
    if (p == "https") return "https";
  }
  return "http";
}

std::string pdh_request_host(rv_wf_req *req) {
  if (pdh_request_forwarded(req)) {
    std::vector<std::string> l = header_list(req, "x-forwarded-host");
    if (!l.empty() && !l.back().empty()) return lower(l.back());  // the value nearest to us
  }
  rv_val h = rv_http_request_header_get(req->http, "host", 4);
  return h.len ? lower(trim(h.buf, h.buf + h.len)) : "";
}
