// Black-box tests of the signalling channel against the real executable: tickets (issue, one
// use, expiry, signed-out sessions and their open channels), first messages that close, commands and hooks, the message
// size cap, the Origin check at the upgrade, and the keep-alive that drops silent peers.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pd_server.h"
#include "pd_ws_client.h"

namespace {

const char *k_pw = "Corr3ct-horse-battery";

class PdWs : public ::testing::Test {
 protected:
  pd_test::PdServer s;
  std::string sid;

  void SetUp() override { start(""); }
  void TearDown() override {
    if (s.pid() > 0) {
      EXPECT_EQ(s.stop(), 0) << s.log();
    }
  }
  void start(const std::string &config) {
    if (s.pid() > 0) {
      ASSERT_EQ(s.stop(), 0) << s.log();
    }
    pd_test::ServerOptions o;
    o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    o.config = config;
    ASSERT_TRUE(s.start(o)) << s.log();
    sid = pd_test::sign_in(s, "admin", k_pw);
    ASSERT_EQ(sid.size(), 32u) << s.log();
  }
  // An open channel that has sent first; "" when the upgrade failed.
  int open(pd_test::WsClient &c, const std::string &extra = "") { return c.open(s.port(), "/ws/channel", extra); }
  // Opens a channel and authenticates it with a fresh ticket.
  void open_authenticated(pd_test::WsClient &c) {
    std::string t = pd_test::ticket_of(s, sid);
    ASSERT_EQ(t.size(), 36u);
    ASSERT_EQ(open(c), 101) << c.head();
    ASSERT_TRUE(c.send_text(t));
    ASSERT_EQ(c.read_text(5000), "{}") << s.log();
  }
};

TEST_F(PdWs, TicketIsThirtySixBytesNotCachedAndNeedsSignIn) {
  pd_test::Response r = s.get("/ws/ticket", s.cookie_header(sid));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 36u);
  EXPECT_EQ(r.header("cache-control"), "no-store, max-age=0");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_NE(pd_test::ticket_of(s, sid), r.body) << "every ticket is fresh";
  EXPECT_EQ(s.get("/ws/ticket").status, 302) << "the gate sends strangers to the login page";
}

TEST_F(PdWs, PingWithHookIsEchoedAndWithoutHookGetsNothing) {
  pd_test::WsClient c;
  open_authenticated(c);
  ASSERT_TRUE(c.send_text(R"({"cmd":"ping","hook":"h1"})"));
  EXPECT_EQ(c.read_text(5000), R"({"hook":"h1"})");
  ASSERT_TRUE(c.send_text(R"({"cmd":"ping"})"));
  ASSERT_TRUE(c.send_text(R"({"cmd":"ping","hook":"h2","x":[1,2]})"));
  EXPECT_EQ(c.read_text(5000), R"({"hook":"h2"})") << "no reply came in between";
}

TEST_F(PdWs, TicketWorksOnce) {
  std::string t = pd_test::ticket_of(s, sid);
  pd_test::WsClient a, b;
  ASSERT_EQ(open(a), 101);
  a.send_text(t);
  ASSERT_EQ(a.read_text(5000), "{}");
  ASSERT_EQ(open(b), 101);
  b.send_text(t);
  EXPECT_TRUE(b.closed_within(5000));
  EXPECT_TRUE(s.wait_log("PD_ERROR_UNKNOWN_TICKET_ID"));
  a.send_text(R"({"cmd":"ping","hook":"still"})");
  EXPECT_EQ(a.read_text(5000), R"({"hook":"still"})") << "the first connection keeps working";
}

TEST_F(PdWs, BadFirstMessagesCloseWithoutReply) {
  const std::string cases[] = {
      "0a1b2c3d-0000-4000-8000-00000000abc",    // 35 bytes
      "0a1b2c3d-0000-4000-8000-00000000abcde",  // 37 bytes
      "0a1b2c3d+0000-4000-8000-00000000abcd",   // 36 bytes, not UUID-shaped
      R"({"cmd":"ping","hook":"before-ticket"})",
      "0a1b2c3d-0000-4000-8000-00000000abcd",  // UUID-shaped, unknown
  };
  for (const std::string &m : cases) {
    pd_test::WsClient c;
    ASSERT_EQ(open(c), 101);
    c.send_text(m);
    pd_test::WsFrame f = c.read(5000);
    EXPECT_TRUE(f.kind == pd_test::WsFrame::CLOSED || f.opcode == 8) << m << " got " << f.payload;
  }
  EXPECT_TRUE(s.wait_log("Unknown ticket ID")) << "the unknown ticket is logged";
}

// Every command with a hook is answered, so that the client learns at once what its own
// time-out would tell it late; without a hook nothing is sent.
TEST_F(PdWs, UnknownAndRefusedCommandsAreAnsweredOnTheirHook) {
  pd_test::WsClient c;
  open_authenticated(c);
  c.send_text(R"({"cmd":"no_such_word","hook":"u1"})");
  c.send_text(R"({"cmd":"no_such_word"})");
  c.send_text(R"({"cmd":"no_such_word","hook":"after"})");  // in order, as a ping is not
  EXPECT_EQ(c.read_text(5000), R"({"error":"error.unknown_command","hook":"u1"})");
  EXPECT_EQ(c.read_text(5000), R"({"error":"error.unknown_command","hook":"after"})")
      << "no reply without a hook, connection kept";
  EXPECT_TRUE(s.wait_log("Unknown command received: {\\\"cmd\\\":\\\"no_such_word\\\""));
  // A word with a NUL in it is no command, whatever comes before the NUL: not a ping either.
  c.send_text(R"({"cmd":"ping\u0000x","hook":"n1"})");
  EXPECT_EQ(c.read_text(5000), R"({"error":"error.unknown_command","hook":"n1"})");
  c.send_text(R"({"cmd":"no_such_word\u0000","hook":"n2"})");
  EXPECT_EQ(c.read_text(5000), R"({"error":"error.unknown_command","hook":"n2"})");
  c.send_text(R"({"cmd":"ping","hook":"n3"})");
  EXPECT_EQ(c.read_text(5000), R"({"hook":"n3"})");

  struct {
    const char *msg;
    const char *log;
    const char *answer;  // before the close; null: none
  } closing[] = {
      {"not json", "WebSocket message is not JSON", nullptr},
      {R"({"hook":"h"})", "Invalid WS command received", R"({"error":"error.invalid_input","hook":"h"})"},
      {R"({"cmd":7,"hook":"h"})", "Invalid WS command received", R"({"error":"error.invalid_input","hook":"h"})"},
      {R"({"cmd":7})", "Invalid WS command received", nullptr},
  };
  for (auto &k : closing) {
    pd_test::WsClient d;
    open_authenticated(d);
    d.send_text(k.msg);
    if (k.answer) {
      EXPECT_EQ(d.read_text(5000), k.answer) << k.msg;
    }
    EXPECT_TRUE(d.closed_within(5000)) << k.msg;
    EXPECT_TRUE(s.wait_log(k.log)) << k.msg;
  }
}

TEST_F(PdWs, MessagesAreCappedAtOneMebibyte) {
  pd_test::WsClient c;
  open_authenticated(c);
  std::string head = R"({"cmd":"ping","hook":"big","pad":")", tail = "\"}";
  std::string fits = head + std::string((1 << 20) - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 1u << 20);
  c.send_text(fits);
  EXPECT_EQ(c.read_text(10000), R"({"hook":"big"})");
  c.send_text(fits + " ");
  EXPECT_TRUE(c.closed_within(10000));
  EXPECT_EQ(c.last_close_code, 1009);
  // A head declaring 2^62 bytes is refused as it arrives, with nothing of its payload sent.
  pd_test::WsClient d;
  open_authenticated(d);
  std::string huge = "\x81\xff";
  for (int i = 7; i >= 0; --i) huge.push_back((char)((1ull << 62) >> (8 * i)));
  ASSERT_TRUE(d.send_bytes(huge + "\x12\x34\x56\x78"));
  EXPECT_TRUE(d.closed_within(5000));
  EXPECT_EQ(d.last_close_code, 1009);
}

TEST_F(PdWs, UpgradeFromForeignOriginIsRefused) {
  std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  struct {
    std::string headers;
    int status;
  } cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: http://127.0.0.1:1\r\n", 403},
      {"Origin: " + own + "\r\n", 101},
      {"", 101},
  };
  for (auto &k : cases) {
    pd_test::WsClient c;
    EXPECT_EQ(open(c, k.headers), k.status) << k.headers;
  }
  EXPECT_TRUE(s.wait_log("WebSocket upgrade from a foreign origin refused: http://evil.example"));
}

TEST_F(PdWs, TicketOfSignedOutSessionDoesNotAuthenticate) {
  std::string t = pd_test::ticket_of(s, sid);
  ASSERT_EQ(t.size(), 36u);
  ASSERT_EQ(s.post("/logout", "", "application/x-www-form-urlencoded", s.cookie_header(sid)).status, 302);
  ASSERT_EQ(s.get("/", s.cookie_header(sid)).status, 302);
  pd_test::WsClient c;
  ASSERT_EQ(open(c), 101);
  c.send_text(t);
  EXPECT_TRUE(c.closed_within(5000));
  EXPECT_TRUE(s.wait_log("WebSocket ticket of a session that is no longer signed in"));
}

TEST_F(PdWs, SignOutClosesTheSessionsOpenChannelOnly) {
  pd_test::WsClient mine, other;
  open_authenticated(mine);
  std::string sid2 = pd_test::sign_in(s, "admin", k_pw);
  ASSERT_EQ(sid2.size(), 32u);
  std::string t = pd_test::ticket_of(s, sid2);
  ASSERT_EQ(open(other), 101);
  ASSERT_TRUE(other.send_text(t));
  ASSERT_EQ(other.read_text(5000), "{}");
  // Signing out ends the session and the channel opened with it.
  ASSERT_EQ(s.post("/logout", "", "application/x-www-form-urlencoded", s.cookie_header(sid)).status, 302);
  EXPECT_TRUE(mine.closed_within(5000)) << "the signed-out session's channel keeps its rights";
  ASSERT_TRUE(other.send_text(R"({"cmd":"ping","hook":"p"})"));
  EXPECT_EQ(other.read_text(5000), R"({"hook":"p"})") << "another session of the same user stays";
}

TEST_F(PdWs, ExpiredTicketDoesNotAuthenticate) {
  start("[periodic_worker]\nexpire_ws_ticket_timeout_sec = 1\n");
  std::string t = pd_test::ticket_of(s, sid);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  pd_test::WsClient c;
  ASSERT_EQ(open(c), 101);
  c.send_text(t);
  EXPECT_TRUE(c.closed_within(5000));
  EXPECT_TRUE(s.wait_log("WebSocket ticket expired"));
  pd_test::WsClient fresh;
  open_authenticated(fresh);
}

TEST_F(PdWs, SilentPeersAreDroppedAndAnsweringOnesKept) {
  // Long enough for a pong to be read in time on a busy machine.
  start("[ws]\nidle_timeout_sec = 4\n");
  pd_test::WsClient live, dead, never;
  open_authenticated(live);
  open_authenticated(dead);
  dead.answer_pings = false;
  ASSERT_EQ(open(never), 101);  // no ticket at all
  std::atomic<bool> stop{false}, live_closed{false};
  std::thread keeper([&] {
    while (!stop.load()) {
      if (live.read(100).kind == pd_test::WsFrame::CLOSED) live_closed.store(true);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(dead.closed_within(14000));
  EXPECT_GE(dead.pings_seen, 1) << "pinged before being dropped";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
  EXPECT_TRUE(never.closed_within(14000)) << "a connection without ticket is ended too";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop.store(true);
  keeper.join();
  EXPECT_FALSE(live_closed.load()) << s.log();
  EXPECT_GE(live.pings_seen, 1);
  live.send_text(R"({"cmd":"ping","hook":"alive"})");
  EXPECT_EQ(live.read_text(5000), R"({"hook":"alive"})");
}

TEST_F(PdWs, APeerStillReadingItsBacklogIsNotTakenForSilent) {
  start("[ws]\nidle_timeout_sec = 4\n");
  pd_test::WsClient slow;
  open_authenticated(slow);
  int small = 16384;
  ASSERT_EQ(setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // Some 3.6 MB of answers, read at a few hundred KB/s: the keep-alive's ping waits behind them
  // for longer than the time-out while the peer, silent itself, takes every byte.
  const std::string hook(60000, 'h');
  const int n = 60;
  for (int i = 0; i < n; i++) ASSERT_TRUE(slow.send_text(R"({"cmd":"ping","hook":")" + hook + R"("})"));
  auto t0 = std::chrono::steady_clock::now();
  for (int got = 0; got < n;) {
    pd_test::WsFrame f = slow.read(5000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(f.kind, pd_test::WsFrame::CLOSED) << "dropped after " << got << " answers, " << ms << " ms\n" << s.log();
    ASSERT_EQ(f.kind, pd_test::WsFrame::FRAME) << got << " answers";
    ++got;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500)) << "the backlog outlasts the time-out";
  EXPECT_TRUE(slow.send_text(R"({"cmd":"ping","hook":"alive"})"));
  EXPECT_EQ(slow.read_text(5000), R"({"hook":"alive"})");
}

// A client's share of the log is a few lines a minute whatever it sends: a signed-in session
// flooding refused commands, and a stranger flooding bad tickets and cross-site requests.
// Then, once the minute is over, one line each tells how many were left out.
TEST_F(PdWs, FloodsOfRefusedCommandsTicketsAndCrossSitePostsLeaveTheLogSmall) {
  const size_t before = s.log().size();
  pd_test::WsClient c;
  open_authenticated(c);
  // In batches that each end in a command with a hook: none waits past the session's queue.
  const int n = 20000, batch = 200;
  for (int b = 0; b < n / batch; ++b) {
    for (int i = 0; i < batch - 1; ++i) ASSERT_TRUE(c.send_text(R"({"cmd":"no_such_word","n":)" + std::to_string(i) + "}"));
    ASSERT_TRUE(c.send_text(R"({"cmd":"no_such_word","hook":"b"})"));
    ASSERT_EQ(c.read_text(30000), R"({"error":"error.unknown_command","hook":"b"})") << b;
  }
  // A command whose handler fails, outside any room.
  for (int b = 0; b < 10; ++b) {
    for (int i = 0; i < batch - 1; ++i) ASSERT_TRUE(c.send_text(R"({"cmd":"room_messages"})"));
    ASSERT_TRUE(c.send_text(R"({"cmd":"room_messages","hook":"b"})"));
    ASSERT_NE(c.read_text(30000).find(R"("hook":"b")"), std::string::npos) << b;
  }
  for (int i = 0; i < 300; ++i) {
    pd_test::WsClient t;
    ASSERT_EQ(open(t), 101);
    t.send_text("0a1b2c3d-0000-4000-8000-" + std::string(12, "0123456789ab"[i % 12]));
    EXPECT_TRUE(t.closed_within(5000));
  }
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(s.post("/logout", "", "application/x-www-form-urlencoded", "Origin: https://evil.example\r\n").status, 403);
  const std::string log = s.log().substr(before);
  auto count = [&](const std::string &needle) {
    size_t k = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++k;
    return k;
  };
  EXPECT_EQ(count("Unknown command received"), 10u);
  EXPECT_EQ(count("WebSocket ticket refused"), 10u);
  EXPECT_EQ(count("Cross-site request refused"), 10u);
  // At most the limiter's lines: a command failing for want of its room may not be logged at all.
  EXPECT_LE(count("Handler "), 10u);
  EXPECT_LT(log.size(), 16000u) << "log bytes of the floods";

  // The summaries come with the first line after the minute.
  std::this_thread::sleep_for(std::chrono::seconds(61));
  ASSERT_TRUE(c.send_text(R"({"cmd":"no_such_word","hook":"later"})"));
  EXPECT_EQ(c.read_text(5000), R"({"error":"error.unknown_command","hook":"later"})");
  EXPECT_TRUE(s.wait_log("\u2026 and " + std::to_string(n - 10) + " more refused commands from session "));
  EXPECT_TRUE(s.wait_log("\u2026 and 290 more refused tickets from address 127.0.0.1 in the last minute"));
  EXPECT_TRUE(s.wait_log("\u2026 and 1990 more refused cross-site requests from address 127.0.0.1 in the last minute"));
}

}  // namespace
