// Test fixture helpers: a poller on its own thread, an HTTP server on 127.0.0.1 at a free port,
// and a raw-socket client that reads whole responses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "rv_http_server.h"
#include "rv_poller.h"

namespace rvtest {

// A port that was free a moment ago on 127.0.0.1.
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (sockaddr *)&a, sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(s, (sockaddr *)&a, &l);
  close(s);
  return ntohs(a.sin_port);
}

inline int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&a, sizeof(a))) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

inline bool send_all(int fd, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

// Reads what arrives until the peer closes or nothing comes for idle_ms. *closed tells which.
inline std::string read_some(int fd, int idle_ms, bool *closed = nullptr) {
  std::string out;
  if (closed) *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, idle_ms) <= 0) return out;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, (size_t)n);
  }
}

// Reads exactly one response (content-length or chunked framing), waiting up to limit_ms.
inline std::string read_response(int fd, std::string &pending, int limit_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  auto complete = [&](size_t *len) -> bool {
    size_t h = pending.find("\r\n\r\n");
    if (h == std::string::npos) return false;
    std::string head = pending.substr(0, h + 4);
    std::string lower = head;
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      size_t e = pending.find("0\r\n\r\n", h + 4);
      if (e == std::string::npos) return false;
      *len = e + 5;
      return true;
    }
    size_t cl = lower.find("content-length: ");
    size_t body = 0;
    if (cl != std::string::npos && lower.rfind("head", 0) != 0) body = std::stoul(lower.substr(cl + 16));
    if (lower.find("\r\nx-no-body: 1") != std::string::npos) body = 0;
    if (pending.size() < h + 4 + body) return false;
    *len = h + 4 + body;
    return true;
  };
  size_t len = 0;
  while (!complete(&len)) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "TIMEOUT:" + pending;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return "CLOSED:" + pending;
    pending.append(buf, (size_t)n);
  }
  std::string r = pending.substr(0, len);
  pending.erase(0, len);
  return r;
}

// The head of a response without its date line (which changes every second).
inline std::string without_date(const std::string &resp) {
  size_t d = resp.find("\r\ndate: ");
  if (d == std::string::npos) return resp;
  size_t e = resp.find("\r\n", d + 2);
  return resp.substr(0, d) + resp.substr(e);
}

}  // namespace rvtest
