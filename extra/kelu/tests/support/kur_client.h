// Raw-socket clients for the database endpoint tests: HTTP/1.1 requests with whole-response
// reads (content-length or chunked, de-chunked into body), and a minimal WebSocket client
// (masked text frames out, unmasked frames in). Everything talks to 127.0.0.1.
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

namespace kurtest {

// Opens loopback connections and speaks just enough HTTP/1.1 and WebSocket over them for tests to
// send requests and wait for answers under a deadline. A test usually takes a port from free_port,
// which binds to port 0 so that the kernel chooses one and closes the socket again so that a
// server can bind it. Http and Ws each own one descriptor and a buf: fill appends raw bytes to
// buf, and a parser removes one whole response or frame from its front. Bytes that came early
// therefore stay for the next read.
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(s, (sockaddr *)&a, sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, (sockaddr *)&a, &l);
  close(s);
  return ntohs(a.sin_port);
}

// rcvbuf > 0 shrinks the receive buffer before connecting (a slow reader's window).
inline int connect_to(int port, int rcvbuf = 0) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // TCP agrees the window scale in the handshake, so shrinking the buffer after connect would come
  // too late to limit it.
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&a, sizeof a)) {
    close(s);
    // Http and Ws store the -1 as it is; their destructors test for it before closing.
    return -1;
  }
  int one = 1;
  // Small requests and frames go out at once instead of being held back to be merged with later
  // ones.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

inline bool send_all(int fd, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. With MSG_NOSIGNAL a peer that has
    // closed gives an error return here instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

// Appends what arrives within ms (at most max bytes); false when the peer closed or nothing came.
inline bool fill(int fd, std::string &buf, int ms, size_t max = 65536) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char tmp[65536];
  // A small max lets a caller drain the socket slowly; what is left unread stays in the kernel and
  // keeps the sender's window closed.
  ssize_t n = recv(fd, tmp, max < sizeof tmp ? max : sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, (size_t)n);
  return true;
}

struct Response {
  int status = 0;  // 0: no complete response
  std::string head;
  std::string body;
  bool chunked = false;
  // name must be given in lower case, because only the head is lowered before the search. The
  // value is cut from the untouched head and keeps its case.
  std::string header(const std::string &name) const {
    std::string lower = head;
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // Skips the two bytes of the line break, the name and the colon.
    size_t v = at + 3 + name.size();
    while (v < head.size() && head[v] == ' ') v++;
    return head.substr(v, head.find("\r\n", v) - v);
  }
};

// Parses one whole response at the front of buf (removing it); false while incomplete.
inline bool parse_response(std::string &buf, Response *r, bool head_only) {
  size_t h = buf.find("\r\n\r\n");
  if (h == std::string::npos) return false;
  Response out;
  // Keeps the line break of the last header line, so header() finds an end for that value too.
  out.head = buf.substr(0, h + 2);
  // "HTTP/1.1 " is nine characters, so the status digits start at offset 9.
  out.status = atoi(buf.c_str() + 9);
  out.chunked = out.header("transfer-encoding") == "chunked";
  size_t pos = h + 4;
  // An answer to HEAD may announce a content-length but sends no body; waiting for one would run
  // into the deadline.
  if (head_only) {
  } else if (out.chunked) {
    for (;;) {
      size_t eol = buf.find("\r\n", pos);
      if (eol == std::string::npos) return false;
      size_t n = strtoul(buf.c_str() + pos, nullptr, 16);
      // A chunk counts only when its data and closing line break are both there. For
      // "5\r\nhello\r\n" that moves pos by 3 + 5 + 2 = 10. The final chunk has n 0, and the same
      // two bytes are then the blank line that ends the body.
      if (buf.size() < eol + 2 + n + 2) return false;
      out.body.append(buf, eol + 2, n);
      pos = eol + 2 + n + 2;
      if (n == 0) break;
    }
  } else {
    std::string cl = out.header("content-length");
    size_t n = cl.empty() ? 0 : strtoul(cl.c_str(), nullptr, 10);
    if (buf.size() < pos + n) return false;
    out.body = buf.substr(pos, n);
    pos += n;
  }
  // buf is changed only once the response is complete. An earlier return leaves it whole, and the
  // next call parses again from the start.
  buf.erase(0, pos);
  *r = out;
  return true;
}

struct Http {
  int fd = -1;
  std::string buf;
  explicit Http(int port, int rcvbuf = 0) : fd(connect_to(port, rcvbuf)) {}
  ~Http() {
    if (fd >= 0) close(fd);
  }
  bool send_request(const std::string &method, const std::string &target, const std::string &headers = "",
                    const std::string &body = "") {
    // headers is pasted in as it is, so each line in it has to bring its own \r\n.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return send_all(fd, req + "\r\n" + body);
  }
  Response read(int ms = 10000, bool head_only = false) {
    Response r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!parse_response(buf, &r, head_only)) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      // The remaining time shrinks with each round, so ms limits the whole response and not each
      // piece. On failure the caller gets a fresh Response with status 0.
      if (left <= 0 || !fill(fd, buf, left)) return Response{};
    }
    return r;
  }
  Response request(const std::string &method, const std::string &target, const std::string &headers = "",
                   const std::string &body = "") {
    if (!send_request(method, target, headers, body)) return Response{};
    return read(10000, method == "HEAD");
  }
};

struct Ws {
  int fd = -1;
  std::string buf;
  int status = 0;  // of the upgrade answer
  Ws(int port, const std::string &headers = "") {
    fd = connect_to(port);
    send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                     headers + "\r\n");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t h;
    // The search runs before the clock is tested, so h is set on every way out of the loop.
    while ((h = buf.find("\r\n\r\n")) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (!fill(fd, buf, 100)) continue;
    }
    if (h == std::string::npos) return;
    status = atoi(buf.c_str() + 9);
    // Only the upgrade answer is removed; frames the server sent right behind it stay for read().
    buf.erase(0, h + 4);
  }
  ~Ws() {
    if (fd >= 0) close(fd);
  }
  bool send_text(const std::string &payload) {
    std::string f;
    f.push_back((char)0x81);
    // Lengths up to 125 fit the second byte, up to 65535 follow as two bytes, and larger ones as
    // eight, high byte first. A payload of 300 gives 0xFE 0x01 0x2C, where 0x80 marks the frame as
    // masked.
    if (payload.size() < 126) {
      f.push_back((char)(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
      f.push_back((char)(0x80 | 126));
      f.push_back((char)(payload.size() >> 8));
      f.push_back((char)payload.size());
    } else {
      f.push_back((char)(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back((char)((uint64_t)payload.size() >> (8 * i)));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    // The protocol requires client frames to be masked. Any key will do, and a fixed one keeps the
    // bytes on the wire repeatable.
    for (size_t i = 0; i < payload.size(); ++i) f.push_back((char)(payload[i] ^ key[i % 4]));
    return send_all(fd, f);
  }
  // The next text message; "" with *closed set when the connection closed or a close frame came.
  std::string read(int ms = 10000, bool *closed = nullptr) {
    if (closed) *closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (buf.size() >= 2) {
        // Frames from the server carry no mask key, so the payload starts right after the length:
        // at 2, 4 or 10, depending on its form.
        size_t len = (uint8_t)buf[1] & 0x7F, off = 2;
        bool ready = true;
        if (len == 126) {
          ready = buf.size() >= 4;
          if (ready) len = ((uint8_t)buf[2] << 8) | (uint8_t)buf[3];
          off = 4;
        } else if (len == 127) {
          ready = buf.size() >= 10;
          if (ready) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | (uint8_t)buf[2 + i];
          }
          off = 10;
        }
        if (ready && buf.size() >= off + len) {
          const int op = (uint8_t)buf[0] & 0x0F;
          std::string payload = buf.substr(off, len);
          // The frame is taken off before its opcode is looked at, so skipped frames are gone too,
          // and the loop looks for a further buffered frame before it waits again.
          buf.erase(0, off + len);
          if (op == 8) {
            if (closed) *closed = true;
            return "";
          }
          if (op == 1) return payload;
          continue;  // ping and the like
        }
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "TIMEOUT";
      if (!fill(fd, buf, left)) {
        if (closed) *closed = true;
        return "";
      }
    }
  }
  // Returns the next text message whatever it answers, so a message left unread earlier would be
  // taken for the reply.
  std::string ask(const std::string &msg) {
    if (!send_text(msg)) return "SENDFAIL";
    return read();
  }
};

}  // namespace kurtest
