// Host network helpers: the external address detected from the interface list, a free local
// UDP port, and bytes from the kernel's random device. No state; any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "zvlog.h"

// The address of the best-scored interface as numeric text (heap; the caller frees it), or
// null when no interface scores (only loopback or virtual ones) or the list fails (logged).
char *net_host_ip_detect();

// A UDP port that was free on addr (dotted IPv4; null: any address) at the time of the call,
// in host byte order; 0 when addr is malformed or the probe fails.
int32_t net_udp_port_unused(const char *addr);

// A UDP port p such that p and p + 1 were both free on addr (dotted IPv4) at the time of the
// call, for a receiver that takes RTP on p and RTCP on p + 1; a few pairs are tried before
// giving up with 0 (also for a malformed addr).
int32_t net_udp_port_pair_unused(const char *addr);
// Whether port and port + 1 are both free on addr (dotted IPv4) now.
bool net_udp_port_pair_free(const char *addr, int32_t port);

// Fills len bytes from /dev/urandom. 70001 (open), 70002 (read) with errno; 70000 when the
// read came back short.
[[nodiscard]] zvrc net_random_bytes(void *buf, size_t len);

// One interface address as the detection sees it.
struct net_if_addr {
  const char *name;
  const struct sockaddr *addr;  // may be null
};

// Score of an interface: "eth"/"en" 4 (IPv4) or 3 (IPv6), "wl" 3 or 2, anything else 0.
int net_if_score(const char *name, int family);
// Index of the entry with the highest positive score (the first on a tie), or -1.
int net_if_choose(const net_if_addr *list, size_t count);
