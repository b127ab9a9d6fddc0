// The real server with [db] access_token and access_port: the database endpoint answers on
// loopback with the token and refuses without it, and a bind address other than loopback
// stops the start-up with a clear message. The token never reaches the log. A reader that
// stops reading a long answer never keeps sign-ins (writers of sessions) waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "kur_client.h"
#include "pd_server.h"

namespace {

const std::string k_token = "Db-T0ken-9f3e1";

TEST(PdDbEndpoint, ServesTheDatabaseOnLoopbackWithTheToken) {
  pd_test::PdServer s;
  const int port = pd_test::free_tcp_port();
  pd_test::ServerOptions o;
  o.config = "[db]\naccess_token = " + k_token + "\naccess_port = " + std::to_string(port) + "\nbind = 127.0.0.1\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  EXPECT_TRUE(s.wait_log("INFO: Database WS endpoint: ws://127.0.0.1:" + std::to_string(port))) << s.log();

  kurtest::Http h(port);
  const std::string auth = "X-Access-Token: " + k_token + "\r\n";
  EXPECT_EQ(h.request("OPTIONS", "/").status, 401);
  EXPECT_EQ(h.request("GET", "/users/1", "X-Access-Token: wrong\r\n").status, 403);
  kurtest::Response r = h.request("OPTIONS", "/", auth);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"users\""), std::string::npos) << r.body;  // made at start-up
  r = h.request("POST", "/", auth, "@users/* | count");
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(atoi(r.body.c_str()), 1) << r.body;  // the administrator

  kurtest::Ws w(port, auth);
  ASSERT_EQ(w.status, 101);
  EXPECT_EQ(w.ask("k add notes {\"n\":1}").rfind("k\t", 0), 0u);
  EXPECT_EQ(w.ask("k query notes /[n = 1] | count"), "k\t1");

  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(s.log().find(k_token), std::string::npos) << "the token was logged";
}

TEST(PdDbEndpoint, ReadersThatStopReadingLeaveSignInsFree) {
  pd_test::PdServer s;
  const int port = pd_test::free_tcp_port();
  pd_test::ServerOptions o;
  const char *pw = "Corr3ct-horse-battery";
  o.env = {{"VELMO_ADMIN_PASSWORD", pw}};
  o.config = "[db]\naccess_token = " + k_token + "\naccess_port = " + std::to_string(port) + "\nbind = 127.0.0.1\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  ASSERT_TRUE(s.wait_log("INFO: Database WS endpoint")) << s.log();
  const std::string auth = "X-Access-Token: " + k_token + "\r\n";

  // 20,000 sessions of about 300 bytes: some 6 MB to read.
  const int n = 20000;
  {
    kurtest::Ws w(port, auth);
    ASSERT_EQ(w.status, 101);
    const std::string pad(250, 'p');
    for (int i = 0; i < n; i += 500) {
      for (int j = i; j < i + 500; ++j)
        ASSERT_TRUE(w.send_text("k add sessions {\"__id__\":\"t-" + std::to_string(j) + "\",\"pad\":\"" + pad + "\"}"));
      for (int j = i; j < i + 500; ++j) ASSERT_EQ(w.read().rfind("k\t", 0), 0u) << j;
    }
  }
  // One HTTP reader and one WebSocket reader take the first bytes of all sessions, then stop.
  kurtest::Http slow(port, 4096);
  ASSERT_TRUE(slow.send_request("POST", "/", auth, "@sessions/*"));
  std::string got;
  ASSERT_TRUE(kurtest::fill(slow.fd, got, 10000, 4096));
  kurtest::Ws paused(port, auth);
  ASSERT_TRUE(paused.send_text("k query sessions /*"));
  ASSERT_EQ(paused.read().rfind("k\t", 0), 0u);

  // Sign-ins write sessions; each must come back, and the login page with them.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<int>> signins;
  for (int i = 0; i < 8; ++i) {
    signins.push_back(std::async(std::launch::async, [&] {
      return s.post("/login.html", std::string("__username__=admin&__password__=") + pw,
                    "application/x-www-form-urlencoded")
          .status;
    }));
  }
  auto page = std::async(std::launch::async, [&] { return s.get("/login.html").status; });
  const auto deadline = t0 + std::chrono::seconds(20);
  bool all = page.wait_until(deadline) == std::future_status::ready;
  for (auto &f : signins) all = f.wait_until(deadline) == std::future_status::ready && all;
  if (!all) s.signal(SIGKILL);  // lets the stuck requests end
  ASSERT_TRUE(all) << "sign-ins waited on a reader that stopped reading";
  for (auto &f : signins) EXPECT_EQ(f.get(), 302);
  EXPECT_EQ(page.get(), 200);

  // What was kept for the HTTP reader is all there when it reads on.
  while (!(got.size() > 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) && kurtest::fill(slow.fd, got, 10000)) {
  }
  slow.buf = got;
  kurtest::Response r = slow.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(std::count(r.body.begin(), r.body.end(), '\t'), n);
  EXPECT_EQ(s.stop(), 0) << s.log();
}

TEST(PdDbEndpoint, RefusesToStartOnAnAddressOtherThanLoopback) {
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  o.config = "[db]\naccess_token = " + k_token + "\nbind = 0.0.0.0\n";
  o.wait_ready = false;
  ASSERT_TRUE(s.start(o));
  EXPECT_NE(s.wait_exit(), 0) << s.log();
  EXPECT_NE(s.log().find("0.0.0.0 is not a loopback address"), std::string::npos) << s.log();
}

}  // namespace
