// The real server with [db] access_token and access_port: the database endpoint answers on
// loopback with the token and refuses without it, and a bind address other than loopback
// stops the start-up with a clear message. The token never reaches the log.
#include <gtest/gtest.h>

#include <string>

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
