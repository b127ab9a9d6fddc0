// A small blocking WebSocket client over a raw socket for the black-box tests and the
// benchmark: the upgrade request, masked text frames of any size, and frames read one at a time
// (pings answered unless told otherwise). Also the sign-in and ticket requests it needs.
//
//   pd_test::WsClient c;
//   ASSERT_EQ(c.open(port, "/ws/channel"), 101);
//   c.send_text(ticket);
//   auto f = c.read(2000);   // f.kind: FRAME, CLOSED or TIMEOUT; f.opcode, f.payload
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "pd_server.h"

namespace pd_test {

struct WsFrame {
  enum Kind { FRAME, CLOSED, TIMEOUT } kind = TIMEOUT;
  int opcode = 0;
  std::string payload;
  // The close code of a close frame, 0 otherwise.
  int close_code() const {
    return opcode == 8 && payload.size() >= 2 ? ((uint8_t)payload[0] << 8) | (uint8_t)payload[1] : 0;
  }
};

class WsClient {
 public:
  bool answer_pings = true;
  int pings_seen = 0;

  ~WsClient() { close_fd(); }
  int fd() const { return fd_; }

  // The status of the upgrade answer (101 when open), 0 when no answer came.
  int open(int port, const std::string &path, const std::string &extra = "") {
    close_fd();
    fd_ = connect_local(port);
    if (fd_ < 0) return 0;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                      extra + "\r\n";
    if (!send_all(req)) return 0;
    char buf[4096];
    while (in_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in_.append(buf, (size_t)n);
    }
    size_t he = in_.find("\r\n\r\n");
    head_ = in_.substr(0, he);
    in_.erase(0, he + 4);
    return head_.size() > 12 ? atoi(head_.c_str() + 9) : 0;
  }
  const std::string &head() const { return head_; }

  bool send_frame(int opcode, const std::string &payload) {
    std::string f;
    f.push_back((char)(0x80 | opcode));
    size_t n = payload.size();
    if (n < 126) {
      f.push_back((char)(0x80 | n));
    } else if (n < 65536) {
      f.push_back((char)(0x80 | 126));
      f.push_back((char)(n >> 8));
      f.push_back((char)n);
    } else {
      f.push_back((char)(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back((char)((uint64_t)n >> (8 * i)));
    }
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append((const char *)mask, 4);
    size_t off = f.size();
    f += payload;
    for (size_t i = 0; i < n; ++i) f[off + i] = (char)(f[off + i] ^ mask[i & 3]);
    return send_all(f);
  }
  bool send_text(const std::string &text) { return send_frame(1, text); }
  // Raw bytes as they are (a malformed frame, a head without its payload).
  bool send_bytes(const std::string &bytes) { return send_all(bytes); }

  // The next frame that is not a ping (pings are answered and counted first), or CLOSED at the
  // end of the stream, or TIMEOUT when nothing whole arrives within timeout_ms.
  WsFrame read(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      WsFrame f;
      if (take_frame(&f)) {
        if (f.opcode == 9) {
          ++pings_seen;
          if (answer_pings) send_frame(10, f.payload);
          continue;
        }
        return f;
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) {
        if (left == 0) return WsFrame{};
        continue;
      }
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        WsFrame c;
        c.kind = WsFrame::CLOSED;
        return c;
      }
      in_.append(buf, (size_t)n);
    }
  }
  // The next text frame's payload, or "" (closed, timed out, or another kind).
  std::string read_text(int timeout_ms) {
    WsFrame f = read(timeout_ms);
    return f.kind == WsFrame::FRAME && f.opcode == 1 ? f.payload : "";
  }
  // True when the server ends the connection (a close frame or the end of the stream) within
  // timeout_ms, skipping any data frames before it.
  bool closed_within(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      WsFrame f = read(left);
      if (f.kind == WsFrame::CLOSED || (f.kind == WsFrame::FRAME && f.opcode == 8)) {
        last_close_code = f.close_code();
        return true;
      }
      if (f.kind == WsFrame::TIMEOUT) return false;
    }
  }
  int last_close_code = 0;

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
  }

 private:
  bool send_all(const std::string &b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }
  bool take_frame(WsFrame *f) {
    if (in_.size() < 2) return false;
    const uint8_t *b = (const uint8_t *)in_.data();
    uint64_t len = b[1] & 0x7f;
    size_t hl = 2;
    if (len == 126) {
      if (in_.size() < 4) return false;
      len = ((uint64_t)b[2] << 8) | b[3];
      hl = 4;
    } else if (len == 127) {
      if (in_.size() < 10) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      hl = 10;
    }
    if (in_.size() < hl + len) return false;
    f->kind = WsFrame::FRAME;
    f->opcode = b[0] & 0x0f;
    f->payload = in_.substr(hl, len);
    in_.erase(0, hl + len);
    return true;
  }

  int fd_ = -1;
  std::string in_;
  std::string head_;
};

// Signs the user in with the form; the session id, or "" when refused.
inline std::string sign_in(const PdServer &s, const std::string &user, const std::string &password) {
  Response r = s.post("/login.html", "__username__=" + user + "&__password__=" + password,
                      "application/x-www-form-urlencoded");
  return r.status == 302 ? r.cookie() : "";
}

// A fresh ticket of the session, or "" when none was given.
inline std::string ticket_of(const PdServer &s, const std::string &sid) {
  Response r = s.get("/ws/ticket", PdServer::cookie_header(sid));
  return r.status == 200 ? r.body : "";
}

}  // namespace pd_test
