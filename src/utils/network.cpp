// Interface scoring prefers wired, then wireless interfaces, IPv4 over IPv6; names that are
// neither (loopback, bridges, tunnels) never win. The UDP probe closes its socket, so the port
// is only known to have been free at that moment.
#include "utils/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Only IPv4 and IPv6 score, so the link-layer entries getifaddrs also lists on Linux get 0. Names
// match by prefix: "enp3s0" counts as wired. Wired IPv6 and wireless IPv4 both score 3, so list
// order decides between them.
int net_if_score(const char *name, int family) {
  if (!name || (family != AF_INET && family != AF_INET6)) return 0;
  bool v4 = family == AF_INET;
  if (!strncmp(name, "eth", 3) || !strncmp(name, "en", 2)) return v4 ? 4 : 3;
  if (!strncmp(name, "wl", 2)) return v4 ? 3 : 2;
  return 0;
}

int net_if_choose(const net_if_addr *list, size_t count) {
  int best = -1;
  int best_score = 0;
  for (size_t i = 0; i < count; ++i) {
    // getifaddrs may report an interface without an address; reading its family would dereference
    // null.
    if (!list[i].name || !list[i].addr) continue;
    int score = net_if_score(list[i].name, list[i].addr->sa_family);
    // Strictly greater keeps the first of equals and, starting from 0, never picks a zero score:
    // lo (0), wlan0 IPv4 (3), eth0 IPv6 (3) gives index 1.
    if (score > best_score) {
      best_score = score;
      best = (int)i;
    }
  }
  return best;
}

char *net_host_ip_detect() {
  struct ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    zvlog_text(ZVLOG_ERROR, zvrc_with_errno(ZV_ERROR_ERRNO, errno), __FILE__, __LINE__, "");
    return nullptr;
  }
  size_t count = 0;
  for (struct ifaddrs *it = ifs; it; it = it->ifa_next) ++count;
  // At least one element, because calloc may return null for a zero count, which would look like a
  // failed allocation.
  net_if_addr *list = (net_if_addr *)calloc(count ? count : 1, sizeof(net_if_addr));
  if (!list) {
    freeifaddrs(ifs);
    return nullptr;
  }
  size_t i = 0;
  // The entries borrow names and addresses from ifs, so ifs must stay allocated until the chosen
  // address has been converted.
  for (struct ifaddrs *it = ifs; it; it = it->ifa_next, ++i) list[i] = {it->ifa_name, it->ifa_addr};
  int chosen = net_if_choose(list, count);
  char *result = nullptr;
  if (chosen >= 0) {
    const struct sockaddr *sa = list[chosen].addr;
    // Two lengths are enough: other families score 0 and are never chosen.
    socklen_t salen = sa->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    char host[255];
    int gerr = getnameinfo(sa, salen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (gerr != 0) {
      // errno is meaningful only with EAI_SYSTEM; other resolver errors are logged as EINVAL with
      // their own text.
      int e = gerr == EAI_SYSTEM ? errno : EINVAL;
      zvlog_text(ZVLOG_ERROR, zvrc_with_errno(ZV_ERROR_ERRNO, e), __FILE__, __LINE__, gai_strerror(gerr));
    } else {
      result = strdup(host);
    }
  }
  free(list);
  freeifaddrs(ifs);
  return result;
}

// Binds to port 0, so the kernel picks a free port, and getsockname reads back which one.
int32_t net_udp_port_unused(const char *addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  int32_t port = 0;
  socklen_t len = sizeof sin;
  int one = 1;
  // A given address replaces INADDR_ANY in sin; inet_pton returns 0 for malformed text, hence the
  // test against 1.
  if (addr && (inet_pton(AF_INET, addr, &sin.sin_addr) != 1 ||
               setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)) {
    close(fd);
    return 0;
  }
  if (bind(fd, (struct sockaddr *)&sin, sizeof sin) == 0 && getsockname(fd, (struct sockaddr *)&sin, &len) == 0)
    port = ntohs(sin.sin_port);
  close(fd);
  return port;
}

namespace {

// A socket bound to addr:port (0: any free one) without SO_REUSEADDR, so that a port another
// socket holds in any way counts as taken; -1 when the bind fails.
int udp_bind(const in_addr *addr, uint16_t port, uint16_t *out_port) {
  // On success the caller owns the descriptor, and the port stays taken until it is closed.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr = *addr;
  sin.sin_port = htons(port);
  socklen_t len = sizeof sin;
  if (bind(fd, (struct sockaddr *)&sin, sizeof sin) != 0 || getsockname(fd, (struct sockaddr *)&sin, &len) != 0) {
    close(fd);
    return -1;
  }
  if (out_port) *out_port = ntohs(sin.sin_port);
  return fd;
}

}  // namespace

int32_t net_udp_port_pair_unused(const char *addr) {
  in_addr a;
  if (!addr || inet_pton(AF_INET, addr, &a) != 1) return 0;
  // If the kernel gives 50000 but 50001 is taken, both are released and another port is tried.
  // 65535 has no successor and also costs an attempt. A failure of the first bind ends the search
  // at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint16_t port = 0;
    int fd = udp_bind(&a, 0, &port);
    if (fd < 0) return 0;
    // Both held while the second is probed: the pair is free at one moment.
    int fd2 = port < 65535 ? udp_bind(&a, (uint16_t)(port + 1), nullptr) : -1;
    close(fd);
    if (fd2 >= 0) {
      close(fd2);
      return port;
    }
  }
  return 0;
}

bool net_udp_port_pair_free(const char *addr, int32_t port) {
  in_addr a;
  // 65535 is refused because port + 1 would wrap to 0 as uint16_t, and binding 0 succeeds on any
  // free port.
  if (!addr || inet_pton(AF_INET, addr, &a) != 1 || port <= 0 || port >= 65535) return false;
  int fd = udp_bind(&a, (uint16_t)port, nullptr);
  if (fd < 0) return false;
  // The first socket is still open here, so both ports are held together before the answer is
  // true.
  int fd2 = udp_bind(&a, (uint16_t)(port + 1), nullptr);
  close(fd);
  if (fd2 < 0) return false;
  close(fd2);
  return true;
}

zvrc net_random_bytes(void *buf, size_t len) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  ssize_t n;
  // A read interrupted by a signal before any data arrived is repeated; a short read is not
  // continued.
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int e = errno;
  close(fd);
  if (n < 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, e);
  return (size_t)n == len ? (zvrc)0 : (zvrc)ZV_ERROR_FAIL;
}
