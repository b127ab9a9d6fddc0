// WebSocket server against a raw-socket client of our own and against python3-websockets:
// handshake, echo, ping, fragments, close codes, refusals, peer hang-ups, queued-byte cap and
// writers on other threads.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rv_test_certs.h"
#include "rv_wf_fixture.h"
#include "rv_ws_server.h"

namespace {

using namespace std::chrono_literals;
using rvtest::WfServer;

// Drives a WebSocket server running in the test process over real sockets and compares what comes
// back with exact frames, close codes and counts. frame() and frame_head() build client bytes,
// Client sends them and cuts the replies into Frame values. The server calls the app_ callbacks
// away from the test's thread; they answer by message text and report through g_app, so tests wait
// on its counters before they judge. RvWs clears those counters, adds the routes and then starts
// the server, in that order. RvWsTls reuses the same routes with a certificate.
struct Frame {
  int opcode = -1;  // -1: connection closed or timed out
  bool fin = false;
  std::string payload;
  // A close payload starts with a big-endian 16-bit code: bytes 03 E8 give 0x03E8, 1000. Yields -1
  // for another opcode or for a close without a code. The casts to uint8_t matter where char is
  // signed, as E8 would otherwise turn negative and set the high bits of the result.
  int close_code() const {
    return opcode == 8 && payload.size() >= 2 ? ((uint8_t)payload[0] << 8) | (uint8_t)payload[1] : -1;
  }
};

// Builds one client frame. The defaults make a valid one; masked = false and a non-zero rsv exist
// to make frames the server must refuse. frame(1, "hello") starts with 0x81 0x85, then the four
// key bytes and the masked text.
std::string frame(int opcode, const std::string &payload, bool fin = true, bool masked = true, int rsv = 0) {
  std::string f;
  // rsv is a three-bit value that lands just under the FIN bit: rsv 4 with opcode 1 and fin gives
  // 0x80 | 0x40 | 0x01, 0xC1.
  f.push_back((char)((fin ? 0x80 : 0) | (rsv << 4) | opcode));
  uint8_t mbit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back((char)(mbit | payload.size()));
  } else if (payload.size() < 65536) {
    // 126 in the seven length bits announces a 16-bit big-endian length. A payload of 300 bytes is
    // written as 126, 0x01, 0x2C.
    f.push_back((char)(mbit | 126));
    f.push_back((char)(payload.size() >> 8));
    f.push_back((char)payload.size());
  } else {
    // 127 announces a 64-bit big-endian length. 70000 is 0x11170, so the eight bytes end in 01 11
    // 70.
    f.push_back((char)(mbit | 127));
    for (int i = 7; i >= 0; --i) f.push_back((char)((uint64_t)payload.size() >> (8 * i)));
  }
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append((const char *)key, 4);
  // Masking XORs the payload with the key repeated every four bytes, counted from the start of
  // this frame's payload, so each fragment starts again at key[0].
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? (char)(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// A masked frame head that declares len payload bytes, without them.
std::string frame_head(int opcode, uint64_t len, bool fin = true) {
  std::string f;
  f.push_back((char)((fin ? 0x80 : 0) | opcode));
  if (len < 126) {
    f.push_back((char)(0x80 | len));
  } else if (len < 65536) {
    f.push_back((char)(0x80 | 126));
    f.push_back((char)(len >> 8));
    f.push_back((char)len);
  } else {
    f.push_back((char)(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back((char)(len >> (8 * i)));
  }
  // The mask key still belongs to the head, so the result is complete up to the first payload
  // byte. It has no zero byte, which lets the literal be appended as a C string.
  return f + "\x12\x34\x56\x78";
}

// Owns one connection and the bytes received but not yet used. open(), read() and closed() share
// buf, so whatever one of them receives too much stays there for a later read().
struct Client {
  int fd = -1;
  std::string buf;
  ~Client() {
    if (fd >= 0) close(fd);
  }
  // Does at most one recv. A time-out, the peer's close and a socket error all give false, so
  // callers can't tell them apart; closed() is the one that looks for the end of the connection.
  bool fill(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf.append(tmp, (size_t)n);
    return true;
  }
  // Sends the upgrade request; returns the response head.
  std::string open(int port, const std::string &target, const std::string &extra = "",
                   const std::string &key = "dGhlIHNhbXBsZSBub25jZQ==") {
    fd = rvtest::connect_to(port);
    rvtest::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n");
    auto end = std::chrono::steady_clock::now() + 3s;
    size_t h;
    // The head may arrive in pieces, so the search runs again after each fill until the blank line
    // is there or 3 seconds have passed.
    while ((h = buf.find("\r\n\r\n")) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (!fill(100) && buf.empty() && false) break;
    }
    if (h == std::string::npos) return "NOHEAD:" + buf;
    std::string head = buf.substr(0, h + 4);
    // Takes away just the head. A server frame that came in the same segment, such as the close
    // sent straight after a denied session's 101, stays in buf for read().
    buf.erase(0, h + 4);
    return head;
  }
  void send(const std::string &bytes) { rvtest::send_all(fd, bytes); }
  // Returns the next whole frame, taking bytes from buf before it waits on the socket. A partial
  // frame stays in buf if time runs out, and the result then has opcode -1. Payloads are taken as
  // they are, since a server does not mask its frames.
  Frame read(int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (buf.size() >= 2) {
        // The seven length bits are either the length itself or a marker for a longer field. off
        // is where the payload starts, and it moves from 2 to 4 or 10 once the longer field has
        // been decoded.
        size_t len = (uint8_t)buf[1] & 0x7F, off = 2;
        if (len == 126 && buf.size() >= 4) {
          len = ((uint8_t)buf[2] << 8) | (uint8_t)buf[3];
          off = 4;
        } else if (len == 127 && buf.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | (uint8_t)buf[2 + i];
          off = 10;
        }
        // With a marker of 126 or 127 whose length bytes have not all arrived, off is still 2 and
        // len is not a real length, so nothing is cut yet. The 5000-byte answer to "big" decodes
        // 0x13 0x88 to 5000 with off 4 and needs 5004 bytes in buf.
        if (len < 126 || off > 2) {
          if (buf.size() >= off + len) {
            Frame f;
            f.fin = (uint8_t)buf[0] & 0x80;
            f.opcode = (uint8_t)buf[0] & 0x0F;
            f.payload = buf.substr(off, len);
            buf.erase(0, off + len);
            return f;
          }
        }
      }
      // The time left is worked out anew on every turn, so a frame that trickles in can't stretch
      // the wait beyond ms in total.
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !fill(left)) return Frame{};
    }
  }
  // True once the server has closed the connection.
  bool closed(int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char tmp[4096];
        ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
        // A reset counts as closed just like an orderly end. Data that arrives first is kept and
        // does not end the wait.
        if (n <= 0) return true;
        buf.append(tmp, (size_t)n);
      }
    }
    return false;
  }
};

// What the callbacks tell the tests. The counters are atomic because the server's threads write
// them while the test reads them; the session pointer needs the mutex as it is also used, not just
// compared.
struct App {
  std::atomic<int> inits{0}, disposed{0}, messages{0};
  std::mutex mtx;
  rv_ws_sess *last = nullptr;  // guarded by mtx; cleared by on_session_dispose
};
App g_app;

// Chooses the answer by the message text. Returning false makes the server end the session, which
// the client sees as close code 1008. The count goes up before any reply is written, so a test
// that has read the reply sees the message counted.
bool app_message(rv_ws_sess *s, const char *msg, size_t len) {
  g_app.messages++;
  std::string m(msg, len);
  if (m == "bye") return false;
  // The width in the format pads the number to 70000 characters, and && false then turns the
  // successful write into a refusal, so the close frame has to follow a long text frame.
  if (m == "bigbye") return rv_ws_write_text_fmt(s, "%70000d", 7) && false;  // a refusal behind a long frame
  if (m == "big") return rv_ws_write_text_fmt(s, "%5000d", 7);
  // Two frames for one message: an empty text and then an empty binary. A client must read both
  // before its next exchange.
  if (m == "empty") return rv_ws_write_text(s, "", 0) && rv_ws_write_binary(s, nullptr, 0);
  if (m == "api") {
    // A length of -1 has the text measured by the callee, while 0 sends an empty message. The null
    // session must be turned down. If one of these fails, the callback returns false and the test
    // sees a close where it expects a frame.
    bool ok = rv_ws_write_text(s, "five!", -1) && rv_ws_write_text(s, "", 0) && !rv_ws_write_text(nullptr, "x", 1);
    return ok;
  }
  std::string out = "echo:" + m;
  return rv_ws_write_text(s, out.data(), (int64_t)out.size());
}

// The opcode-aware callback: binary messages are echoed as binary.
bool app_message_op(rv_ws_sess *s, rv_ws_opcode op, const char *msg, size_t len) {
  // Text is handed on before the counter is touched, because app_message counts it itself;
  // counting here too would make it two.
  if (op != RV_WS_OP_BINARY) return app_message(s, msg, len);
  g_app.messages++;
  std::string out = "echo:" + std::string(msg, len);
  return rv_ws_write_binary(s, out.data(), out.size());
}

// Runs after the handshake has succeeded, so a false result can no longer be an HTTP status: the
// client gets its 101 and then a close with code 1000. The mere presence of deny in the query is
// enough, whatever its value.
bool app_init(rv_ws_sess *s) {
  {
    std::lock_guard lk(g_app.mtx);
    g_app.last = s;
  }
  g_app.inits++;  // after `last`: tests wait on the count, then use the session
  rv_pair *deny = rv_pair_find(&s->req->query_params, "deny", -1);
  return deny == nullptr;
}

void app_dispose(rv_ws_sess *s) {
  g_app.disposed++;
  // Waits here while a test holds the mutex. That is what lets a test write to g_app.last under
  // the lock: as long as the pointer is set and the lock is held, this callback can't finish for
  // that session.
  std::lock_guard lk(g_app.mtx);
  // A newer session may already have taken the place of this one, and its pointer must stay.
  if (g_app.last == s) g_app.last = nullptr;
}

// Runs before the upgrade, so a refusal here is a plain HTTP answer. A non-zero result becomes the
// status and 0 lets the handshake go on. A request without an Origin passes.
int app_http(rv_wf_req *req, rv_ws_handler_spec *) {
  rv_val origin = rv_ws_origin(req);
  if (origin.len && std::string(origin.buf, origin.len) != "https://good.example") return 403;
  return 0;
}

class RvWs : public WfServer {
 protected:
  void SetUp() override {
    WfServer::SetUp();
    // Cleared before start(), while no server thread can be counting. The tests compare the
    // counters with exact values, so a leftover from the previous test would break them.
    g_app.inits = g_app.disposed = g_app.messages = 0;
    setup_routes();
    start(server_spec());
  }
  // The hook by which a derived fixture changes how the server listens. start() fills in the
  // poller, address and port afterwards, so values set here for those are overwritten.
  virtual rv_wf_server_spec server_spec() { return {}; }
  // One endpoint per behaviour under test. A 0 for a limit leaves the choice to the server, and
  // the tests expect a message limit of 1 MiB then. /small takes messages up to 100 bytes, /capped
  // queues up to 4096 bytes, and /legacy has no opcode callback.
  void setup_routes() {
    add_ws("/ws", nullptr, 0, 0, true);
    add_ws("/legacy", nullptr, 0, 0);
    add_ws("/small", nullptr, 100, 0);
    add_ws("/proto", "superchat", 0, 0);
    add_ws("/capped", nullptr, 0, 4096);
    // A plain HTTP route that stores a session value, so that its response sets a session cookie
    // for the upgrade test to send back.
    add("/session", [](rv_wf_req *req, void *) {
      EXPECT_EQ(rv_wf_session_put(req, "u", "1"), 0u);
      return rv_http_response_write(req->http, 200, "text/plain", "s", 1) ? 1 : -1;
    });
  }
  void add_ws(const char *path, const char *protocols, uint64_t max_msg, uint64_t max_queued, bool with_op = false) {
    rv_ws_handler_spec hs{};
    hs.on_message = app_message;
    if (with_op) hs.on_message_op = app_message_op;
    hs.on_http = app_http;
    hs.on_session_init = app_init;
    hs.on_session_dispose = app_dispose;
    hs.max_message_size = max_msg;
    hs.max_queued_size = max_queued;
    hs.protocols = protocols;
    rv_wf_route spec{};
    spec.ctx = ctx;
    spec.pattern = path;
    // Must come before rv_wf_route_add: until the attach has filled it in, spec holds just the
    // context and the path and has no handler to register.
    ASSERT_NE(rv_ws_server_route_attach(&spec, &hs), nullptr);
    ASSERT_EQ(rv_wf_route_add(&spec, nullptr), 0u);
  }
};

}  // namespace

TEST_F(RvWs, HandshakeHeaders) {
  Client c;
  // /ws names no protocols of its own, and the first one offered, chat, is expected back.
  std::string head = c.open(port, "/ws", "Sec-WebSocket-Protocol: chat, superchat\r\nCookie: sessionid=x\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  // The accept value is computed from the request's key, so this text holds only for the default
  // key of Client::open. Change the two together.
  EXPECT_NE(head.find("\r\nsec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nupgrade: websocket\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nconnection: upgrade\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nsec-websocket-protocol: chat\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
  EXPECT_EQ(head.find("set-cookie"), std::string::npos) << head;
  Client d;
  // With a list of its own the server picks the protocol both sides know, even though the client
  // puts chat first. Without a common one, as in the third connection, the header is left out.
  head = d.open(port, "/proto", "Sec-WebSocket-Protocol: chat, superchat\r\n");
  EXPECT_NE(head.find("\r\nsec-websocket-protocol: superchat\r\n"), std::string::npos) << head;
  Client e;
  head = e.open(port, "/proto", "Sec-WebSocket-Protocol: chat\r\n");
  EXPECT_EQ(head.find("sec-websocket-protocol"), std::string::npos) << head;
}

TEST_F(RvWs, RefusedUpgrades) {
  std::string r = request("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n"
                          "Sec-WebSocket-Version: 8\r\n\r\n");
  EXPECT_EQ(status_of(r), 426) << r;
  EXPECT_NE(r.find("\r\nsec-websocket-version: 13\r\n"), std::string::npos) << r;
  EXPECT_EQ(status_of(get("/ws")), 404);  // not an upgrade: the next route, then 404
  // Without a key there is no HTTP answer at all: the connection just ends, which request()
  // reports with the CLOSED: prefix.
  r = request("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(r.rfind("CLOSED:", 0), 0u) << r;
  Client c;
  std::string head = c.open(port, "/ws", "Origin: https://evil.example\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 403 ", 0), 0u) << head;
  Client d;
  head = d.open(port, "/ws", "Origin: https://good.example\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
}

TEST_F(RvWs, EchoPingFragmentsAndApi) {
  Client c;
  ASSERT_EQ(c.open(port, "/ws").rfind("HTTP/1.1 101 ", 0), 0u);
  c.send(frame(1, "hello"));
  Frame f = c.read();
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload, "echo:hello");
  c.send(frame(1, ""));
  f = c.read();
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload, "echo:");  // an empty message is a message
  c.send(frame(9, "pp"));
  f = c.read();
  EXPECT_EQ(f.opcode, 10);
  EXPECT_EQ(f.payload, "pp");
  // The four frames go out in one send. The pong overtakes the text because the echo has to wait
  // for the final fragment, so the reads below expect opcode 10 first.
  c.send(frame(1, "fr", false) + frame(0, "ag", false) + frame(9, "mid") + frame(0, "ment", true));
  f = c.read();
  EXPECT_EQ(f.opcode, 10);  // a control frame may come between fragments
  f = c.read();
  EXPECT_EQ(f.payload, "echo:fragment");
  // The explicit length is needed because the payload starts with a zero byte, which would end a C
  // string at once.
  c.send(frame(2, std::string("\x00\x01", 2)));
  EXPECT_EQ(c.read().payload, std::string("echo:\x00\x01", 7));
  c.send(frame(1, "big"));
  f = c.read();
  EXPECT_EQ(f.payload.size(), 5000u);
  c.send(frame(1, "api"));
  EXPECT_EQ(c.read().payload, "five!");
  f = c.read();
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload, "");
  std::string large(70000, 'z');
  c.send(frame(1, large));
  EXPECT_EQ(c.read().payload, "echo:" + large);
  // hello, the empty text, the fragmented text, the binary, big, api and the large text make
  // seven. The two pings are not messages, and the four fragment frames count as one.
  EXPECT_EQ(g_app.messages.load(), 7);
  c.send(frame(8, std::string("\x03\xe8", 2)));
  f = c.read();
  EXPECT_EQ(f.close_code(), 1000);
  EXPECT_TRUE(c.closed());
  // The dispose callback runs on the server's side and may come a little after the client sees the
  // connection end, hence the wait instead of a direct check.
  EXPECT_TRUE(rvtest_wait([] { return g_app.disposed == 1; }));
}

TEST_F(RvWs, BinaryAndEmptyMessagesKeepTheirKind) {
  Client c;
  ASSERT_EQ(c.open(port, "/ws").rfind("HTTP/1.1 101 ", 0), 0u);
  // Each row is sent on the same connection and answered with one frame before the next goes out.
  // The fragmented row shows that the kind comes from the first frame: continuation frames carry
  // opcode 0, and the answer is still binary.
  struct {
    std::string bytes;
    int opcode;
    std::string payload;
  } cases[] = {
      {frame(2, std::string("\x00\x01\xff", 3)), 2, std::string("echo:\x00\x01\xff", 8)},
      {frame(2, ""), 2, "echo:"},
      {frame(1, ""), 1, "echo:"},
      {frame(2, "ab", false) + frame(0, "", false) + frame(0, "cd"), 2, "echo:abcd"},
      {frame(1, "empty"), 1, ""},
  };
  for (const auto &k : cases) {
    c.send(k.bytes);
    Frame f = c.read();
    EXPECT_EQ(f.opcode, k.opcode) << k.payload;
    EXPECT_EQ(f.payload, k.payload);
  }
  Frame f = c.read();  // the second answer to "empty"
  EXPECT_EQ(f.opcode, 2);
  EXPECT_EQ(f.payload, "");
  // A handler without the opcode callback still gets binary messages, as before.
  Client d;
  ASSERT_EQ(d.open(port, "/legacy").rfind("HTTP/1.1 101 ", 0), 0u);
  d.send(frame(2, std::string("\x00\x01", 2)));
  EXPECT_EQ(d.read().payload, std::string("echo:\x00\x01", 7));
}

TEST_F(RvWs, FramesFedByteByByte) {
  Client c;
  ASSERT_EQ(c.open(port, "/ws").rfind("HTTP/1.1 101 ", 0), 0u);
  std::string bytes = frame(1, "sl", false) + frame(9, "p") + frame(0, std::string(300, 'w'));
  for (char b : bytes) {
    c.send(std::string(1, b));
    // The pause, together with TCP_NODELAY set in connect_to, makes it likely that the bytes reach
    // the server one at a time. The three frames have 8, 7 and 308 bytes, so the parser is
    // interrupted inside heads, keys and payloads.
    usleep(200);
  }
  EXPECT_EQ(c.read().opcode, 10);
  EXPECT_EQ(c.read().payload, "echo:sl" + std::string(300, 'w'));
}

TEST_F(RvWs, UpgradeCarriesNoSessionCookie) {
  std::string r = get("/session");
  size_t at = r.find("sessionid=\"");
  ASSERT_NE(at, std::string::npos) << r;
  // The text searched for, with its opening quote, is 11 characters long; the session id is the 32
  // characters behind it.
  std::string sid = r.substr(at + 11, 32);
  Client c;
  std::string head = c.open(port, "/ws", "Cookie: sessionid=" + sid + "\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  EXPECT_EQ(head.find("set-cookie"), std::string::npos) << head;
}

TEST_F(RvWs, ProtocolErrorsCloseWithTheirCodes) {
  // The /small rows circle its limit of 100: a single frame of 101, fragments of 60 + 60, and a
  // first fragment of 60 followed by a head that declares 41, 101 in total. The bytes C3 28 are
  // not valid UTF-8, and 03 ED is 1005.
  struct {
    const char *target;
    std::string bytes;
    int code;
  } cases[] = {
      {"/ws", frame(1, "x", true, false), 1002},
      {"/ws", frame(1, "x", true, true, 4), 1002},
      {"/ws", frame(1, "\xc3\x28"), 1007},
      {"/ws", frame(8, "\x03"), 1002},  // a close payload of one byte
      {"/ws", frame(8, std::string("\x03\xed", 2)), 1002},  // 1005 is never sent
      {"/small", frame(1, std::string(101, 'a')), 1009},
      {"/small", frame(1, std::string(60, 'a'), false) + frame(0, std::string(60, 'a')), 1009},
      // Refused at the head: the declared payload never comes.
      {"/ws", frame_head(1, 1ull << 62), 1009},
      {"/ws", frame_head(2, (1ull << 20) + 1), 1009},
      {"/small", frame_head(1, 101), 1009},
      {"/small", frame(1, std::string(60, 'a'), false) + frame_head(0, 41), 1009},
      {"/small", frame(1, std::string(60, 'a'), false) + frame(9, "p") + frame_head(0, 41), 1009},
  };
  for (const auto &c : cases) {
    // A fresh connection per row, since each error ends its session. The client never answers the
    // close frame, so the server has to end the connection by itself.
    Client cl;
    ASSERT_EQ(cl.open(port, c.target).rfind("HTTP/1.1 101 ", 0), 0u);
    cl.send(c.bytes);
    Frame f = cl.read();
    EXPECT_EQ(f.close_code(), c.code) << c.code;
    EXPECT_TRUE(cl.closed()) << c.code;
  }
  Client ok;
  ASSERT_EQ(ok.open(port, "/small").rfind("HTTP/1.1 101 ", 0), 0u);
  ok.send(frame(1, std::string(100, 'a')));
  // Exactly at the limit is accepted: 100 bytes come back with the 5 of "echo:" in front. The
  // limit applies to what is received, not to the answer.
  EXPECT_EQ(ok.read().payload.size(), 105u);
  // The limit counts each message anew: fragments up to it, then a whole message of it.
  ok.send(frame(1, std::string(50, 'b'), false) + frame(0, std::string(50, 'b')) + frame(1, std::string(100, 'c')));
  EXPECT_EQ(ok.read().payload, "echo:" + std::string(100, 'b'));
  EXPECT_EQ(ok.read().payload, "echo:" + std::string(100, 'c'));
}

// The over-long head split at every offset, and byte by byte, is refused the same once it is
// whole.
TEST_F(RvWs, OverLongHeadSplitAtEveryOffsetIsRefused) {
  // 14 bytes: 81 FF, the length 40 followed by seven zero bytes, and the four key bytes. The cuts
  // below therefore run from 1 to 13 and fall inside the length and the key as well as between
  // them.
  const std::string head = frame_head(1, 1ull << 62);
  {
    Client c;
    ASSERT_EQ(c.open(port, "/ws").rfind("HTTP/1.1 101 ", 0), 0u);
    for (char b : head) {
      c.send(std::string(1, b));
      usleep(200);
    }
    EXPECT_EQ(c.read().close_code(), 1009);
    EXPECT_TRUE(c.closed());
  }
  for (size_t cut = 1; cut < head.size(); ++cut) {
    Client c;
    ASSERT_EQ(c.open(port, "/ws").rfind("HTTP/1.1 101 ", 0), 0u);
    c.send(head.substr(0, cut));
    // Gives the server time to take in the first part alone; without the pause both parts could
    // arrive in one read and the cut would test nothing.
    usleep(2000);
    c.send(head.substr(cut));
    Frame f = c.read();
    EXPECT_EQ(f.close_code(), 1009) << cut;
    EXPECT_TRUE(c.closed()) << cut;
  }
}

// A message over the limit that the peer sends whole (as a browser does) gets its 1009 and an
// orderly end, never a reset that could take the close frame with it.
TEST_F(RvWs, TooBigMessageSentWholeGetsItsCloseAndAnOrderlyEnd) {
  for (size_t size : {(size_t)(1 << 20) + 1, (size_t)4 << 20}) {
    Client c;
    ASSERT_EQ(c.open(port, "/ws").rfind("HTTP/1.1 101 ", 0), 0u);
    const std::string msg = frame(2, std::string(size, 'z'));
    // A thread of its own, because send blocks once the socket buffers are full. The test must be
    // reading the close frame meanwhile. The result is ignored, as the server may end the
    // connection before all the bytes are sent.
    std::thread sender([&] { (void)rvtest::send_all(c.fd, msg); });
    Frame f = c.read(10000);
    EXPECT_EQ(f.close_code(), 1009) << size;
    // What follows the close is the end of the stream, not a reset.
    int err = 0;
    bool ended = false;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!ended && !err && std::chrono::steady_clock::now() < end) {
      pollfd p{c.fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char tmp[4096];
      ssize_t n = recv(c.fd, tmp, sizeof tmp, 0);
      if (n == 0) ended = true;
      // A reset shows up as a recv error and stops the loop with ended still false. Data before
      // the end is thrown away.
      if (n < 0) err = errno;
    }
    EXPECT_TRUE(ended) << size << ": " << strerror(err);
    shutdown(c.fd, SHUT_RDWR);  // the sender stops if the server stopped reading
    // The thread uses c and msg by reference, so it must be finished before they go out of scope.
    sender.join();
  }
}

TEST_F(RvWs, RefusalsSendACloseFrame) {
  Client c;
  ASSERT_EQ(c.open(port, "/ws").rfind("HTTP/1.1 101 ", 0), 0u);
  // Sent in one go, so "three" may already be with the server when "bye" is refused. The count of
  // 2 checks that nothing is delivered after a refusal.
  c.send(frame(1, "one") + frame(1, "bye") + frame(1, "three"));
  EXPECT_EQ(c.read().payload, "echo:one");
  Frame f = c.read();
  EXPECT_EQ(f.close_code(), 1008);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(g_app.messages.load(), 2);  // "three" was not delivered
  Client d;
  ASSERT_EQ(d.open(port, "/ws?deny=1").rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_EQ(d.read().close_code(), 1000);
  EXPECT_TRUE(d.closed());
}

TEST_F(RvWs, PeerHangUpEndsTheSession) {
  {
    Client c;
    ASSERT_EQ(c.open(port, "/ws").rfind("HTTP/1.1 101 ", 0), 0u);
    c.send(frame(1, "x"));
    EXPECT_EQ(c.read().payload, "echo:x");
  }  // closed without a close frame
  EXPECT_TRUE(rvtest_wait([] { return g_app.disposed == 1; }));
}

TEST_F(RvWs, UnreadBacklogClosesTheSession) {
  Client c;
  ASSERT_EQ(c.open(port, "/capped").rfind("HTTP/1.1 101 ", 0), 0u);
  int rcvbuf = 4096;
  // A small receive buffer fills sooner. The kernel's buffers take the first writes, and only when
  // they are full does the server's own queue grow towards its cap of 4096.
  setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  ASSERT_TRUE(rvtest_wait([] { return g_app.inits == 1; }));
  std::string chunk(1000, 'q');
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) {
    // Held across both the check and the write, so the session can't be disposed of between them.
    // It is released on each turn, which lets app_dispose get in. Leaving by the break keeps
    // refused false and fails the test.
    std::lock_guard lk(g_app.mtx);
    if (!g_app.last) break;
    refused = !rv_ws_write_text(g_app.last, chunk.data(), (int64_t)chunk.size());
  }
  EXPECT_TRUE(refused) << "disposed " << g_app.disposed.load();
  EXPECT_TRUE(rvtest_wait([] { return g_app.disposed == 1; })) << g_app.disposed.load();
}

TEST_F(RvWs, PythonClient) {
  // The first connection uses another implementation's handshake, ping, fragments and long frames,
  // and is closed by the client with 1000. The second sends 200 bytes to /small and expects the
  // server's 1009. The doubled backslashes leave the escapes for Python to read.
  const char *script =
      "import asyncio, sys, websockets\n"
      "async def main(port):\n"
      "    async with websockets.connect('ws://127.0.0.1:%d/ws' % port, subprotocols=['chat']) as ws:\n"
      "        assert ws.subprotocol == 'chat'\n"
      "        await ws.send('hello')\n"
      "        r = await ws.recv()\n"
      "        assert r == 'echo:hello', r\n"
      "        pong = await ws.ping(b'x')\n"
      "        await asyncio.wait_for(pong, 5)\n"
      "        big = 'a' * 70000\n"
      "        await ws.send(big)\n"
      "        assert (await ws.recv()) == 'echo:' + big\n"
      "        await ws.send(['frag', 'ment'])\n"
      "        assert (await ws.recv()) == 'echo:fragment'\n"
      "        await ws.send(b'\\x00\\x01')\n"
      "        r = await ws.recv()\n"
      "        assert r == b'echo:\\x00\\x01', r\n"
      "        await ws.send('')\n"
      "        assert (await ws.recv()) == 'echo:'\n"
      "    print('ok', ws.close_code)\n"
      "    async with websockets.connect('ws://127.0.0.1:%d/small' % port) as ws:\n"
      "        await ws.send('b' * 200)\n"
      "        try:\n"
      "            await ws.recv()\n"
      "        except websockets.ConnectionClosed as e:\n"
      "            print('closed', e.rcvd.code)\n"
      "asyncio.run(main(int(sys.argv[1])))\n";
  char path[] = "/tmp/rvws-client-XXXXXX.py";
  // The 3 is the length of the .py suffix, which stays as it is while the X characters before it
  // are replaced.
  int fd = mkstemps(path, 3);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, script, strlen(script)), (ssize_t)strlen(script));
  close(fd);
  // timeout ends a client that hangs, which then gives a non-zero status. Error output is joined
  // to the normal output, so a Python traceback appears in the failure text.
  std::string cmd = "timeout 20 /usr/bin/python3 " + std::string(path) + " " + std::to_string(port) + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  unlink(path);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok 1000\nclosed 1009\n");
}

// The same endpoints over TLS.
class RvWsTls : public RvWs {
 protected:
  // Shared by the tests of this suite, so the key and certificate are made once. It has to be set
  // before a fixture object is built, because the crt and key members read it.
  static rvtest::CertDir *certs;
  static void SetUpTestSuite() {
    certs = new rvtest::CertDir();
    ASSERT_TRUE(certs->make("ec", "ec"));
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
  // Kept as members because server_spec() hands out pointers into them; local strings would be
  // gone when it returns.
  std::string crt = certs->path("ec.crt"), key = certs->path("ec.key");
  // Called from RvWs::SetUp, not from a constructor, so this override is reached and the two paths
  // are already set.
  rv_wf_server_spec server_spec() override {
    rv_wf_server_spec spec{};
    spec.ssl = rv_http_server_ssl_spec{crt.c_str(), key.c_str(), -1, -1, false, false};
    return spec;
  }
};
rvtest::CertDir *RvWsTls::certs = nullptr;

TEST_F(RvWsTls, CloseFramesReachThePeerWhole) {
  const char *script = R"(
import asyncio, ssl, sys, websockets
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
async def main(port):
    url = 'wss://127.0.0.1:%d/ws' % port
    async with websockets.connect(url, ssl=ctx) as ws:
        await ws.send('hello')
        assert (await ws.recv()) == 'echo:hello'
    print('client closed', ws.close_code)
    for msg in ['bye', 'bigbye']:
        async with websockets.connect(url, ssl=ctx) as ws:
            await ws.send(msg)
            try:
                while True:
                    r = await asyncio.wait_for(ws.recv(), 5)
                    print('got', len(r))
            except websockets.ConnectionClosed as e:
                print('server closed', e.rcvd.code if e.rcvd else None)
asyncio.run(main(int(sys.argv[1])))
)";
  int st = -1;
  std::string out = rvtest::run_python(script, std::to_string(port), &st);
  EXPECT_EQ(st, 0) << out;
  // "bigbye" must give the full 70000 characters and then 1008. That text needs several TLS
  // records, as one holds at most 16384 bytes, and the close frame comes behind the last of them.
  EXPECT_EQ(out, "client closed 1000\nserver closed 1008\ngot 70000\nserver closed 1008\n");
  EXPECT_TRUE(rvtest_wait([] { return g_app.disposed == 3; }));
}

TEST_F(RvWsTls, UnreadBacklogClosesEvenWithTheSocketFull) {
  // Upgrades with a tiny receive window, then reads nothing until the marker file exists.
  const char *script = R"(
import os, socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
raw.connect(('127.0.0.1', int(sys.argv[1])))
s = ctx.wrap_socket(raw)
s.sendall(b'GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
          b'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n')
head = b''
while b'\r\n\r\n' not in head:
    head += s.recv(1)
print(head.split(b'\r\n')[0].decode())
end = time.time() + 20
while not os.path.exists(sys.argv[2]) and time.time() < end:
    time.sleep(0.05)
)";
  const std::string marker = certs->path("reader.done");
  std::string out;
  // run_python returns when the script ends, and the script waits for the marker, so it needs its
  // own thread. out belongs to that thread until the join.
  std::thread peer([&] { out = rvtest::run_python(script, std::to_string(port) + " '" + marker + "'"); });
  ASSERT_TRUE(rvtest_wait([] { return g_app.inits == 1; }, 10000));
  // Paced, so the socket's buffers are full before the queue passes its cap.
  std::string chunk(64 * 1024, 'q');
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    {
      std::lock_guard lk(g_app.mtx);
      if (!g_app.last) break;
      refused = !rv_ws_write_text(g_app.last, chunk.data(), (int64_t)chunk.size());
    }
    // Slept outside the lock, so that app_dispose can take the mutex between two writes.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(refused);
  // Neither the queue nor the engine's records can leave: the session ends on a time-out.
  EXPECT_TRUE(rvtest_wait([] { return g_app.disposed == 1; }, 9000));
  // Written after the wait for the dispose, so the peer is still connected and not reading while
  // the session ends. Its own limit of 20 seconds is longer than the 9 allowed for that.
  rvtest::write_text(marker, "");
  peer.join();
  EXPECT_EQ(out, "HTTP/1.1 101 Switching Protocols\n");
}

class RvWsConcurrency : public RvWs {};

TEST_F(RvWsConcurrency, WritersOnOtherThreadsSurviveTheClose) {
  Client c;
  ASSERT_EQ(c.open(port, "/ws").rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_TRUE(rvtest_wait([] { return g_app.inits == 1; }));
  rv_ws_sess *s;
  {
    std::lock_guard lk(g_app.mtx);
    s = g_app.last;
    // The reference must be taken under the lock, before app_dispose can finish. It keeps s usable
    // after the session has closed, for the writers and for the late write below.
    rv_ws_sess_ref(s);  // taken while the registry says it is alive
  }
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      // The writers don't stop when a write fails. They go on through the close and the dispose,
      // which is the moment this test is about.
      while (!stop) {
        if (rv_ws_write_text(s, "tick", 4)) sent++;
        std::this_thread::yield();
      }
    });
  }
  int got = 0;
  while (got < 200) {
    Frame f = c.read();
    ASSERT_EQ(f.payload, "tick");
    ++got;
  }
  c.send(frame(8, std::string("\x03\xe8", 2)));
  // Ticks queued before the close are still on their way and are dropped here. The loop ends at
  // the close frame, or with opcode -1 if nothing more comes.
  while (c.read(1000).opcode == 1) {
  }
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(rvtest_wait([] { return g_app.disposed == 1; }));
  // The session is disposed of but still referenced: a write must report failure and not touch
  // freed memory.
  EXPECT_FALSE(rv_ws_write_text(s, "late", 4));
  stop = true;
  for (auto &w : writers) w.join();
  // Given back after the joins, since the writers use s until they stop.
  rv_ws_sess_unref(s);
  // Checked after the joins because a writer counts a tick after the write returns, so the client
  // can have read it before it is counted.
  EXPECT_GE(sent.load(), 200);
}
