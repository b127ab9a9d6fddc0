// The certificate flow against a real ACME test authority on 127.0.0.1: the test starts a DNS
// stub that answers every name with 127.0.0.1 and the authority with its own TLS certificate
// (made with openssl), no validation sleeps and its default share of refused nonces; velmo runs
// with -n velmo.test, its redirect port on the authority's http-01 port and trusts the
// authority's TLS certificate through [acme] ca_file. The served chain is checked by curl
// against the authority's root.
#include <gtest/gtest.h>

#include <string>

#include "pd_https.h"
#include "pd_proc.h"
#include "pd_server.h"

namespace {

const char *k_domain = "velmo.test";
const char *k_password = "Adm1n-Secret-Pass";

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class AcmePebble : public ::testing::Test {
 protected:
  std::string dir;
  int acme_port = 0, mgmt_port = 0, http_port = 0;
  pd_test::BgProc dns, ca;
  pd_test::PdServer s;

  void SetUp() override {
    dir = pd_test::temp_dir();
    ASSERT_EQ(pd_test::sh("cd " + dir +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                          "-out ca.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null"),
              0);
    // The ports are free when picked but released before the CA binds them: a test beside this
    // one may take one meanwhile, and the CA then starts again on fresh ones.
    for (int attempt = 0;; ++attempt) {
      acme_port = pd_test::free_tcp_port();
      mgmt_port = pd_test::free_tcp_port();
      http_port = pd_test::free_tcp_port();
      int tls_port = pd_test::free_tcp_port(), dns_port = pd_test::free_tcp_port(), dns_mgmt = pd_test::free_tcp_port();
      pd_test::file_write(dir + "/pebble.json",
                          "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(acme_port) +
                              "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(mgmt_port) +
                              "\", \"certificate\": \"" + dir + "/ca.pem\", \"privateKey\": \"" + dir +
                              "/ca.key\", \"httpPort\": " + std::to_string(http_port) +
                              ", \"tlsPort\": " + std::to_string(tls_port) +
                              ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}");
      ASSERT_TRUE(dns.start({"pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns_port), "-http01", "",
                             "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(dns_mgmt),
                             "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
                            dir, dir + "/dns.log"));
      ASSERT_TRUE(pd_test::wait_port(dns_mgmt)) << dns.log();
      ASSERT_TRUE(ca.start({"pebble", "-config", dir + "/pebble.json", "-dnsserver", "127.0.0.1:" + std::to_string(dns_port)},
                           dir, dir + "/pebble.log", {{"PEBBLE_VA_NOSLEEP", "1"}}));
      bool up = pd_test::wait_port(acme_port, 20000) && pd_test::wait_port(mgmt_port);
      if (up) break;
      bool taken = ca.log().find("address already in use") != std::string::npos;
      ASSERT_TRUE(taken && attempt < 2) << ca.log();
      ca.stop();
      dns.stop();
    }
    ASSERT_EQ(pd_test::sh("curl -sf --cacert " + dir + "/ca.pem -o " + dir + "/root.pem https://127.0.0.1:" +
                          std::to_string(mgmt_port) + "/roots/0"),
              0)
        << ca.log();
  }
  void TearDown() override {
    if (s.pid() > 0) {
      EXPECT_EQ(s.stop(), 0) << s.log();
    }
    ca.stop();
    dns.stop();
    pd_test::remove_tree(dir);
  }

  bool start(const std::string &extra_acme = "") {
    pd_test::ServerOptions o;
    o.default_args = false;
    o.args = {"-n", k_domain, "-l", "127.0.0.1", "-p", std::to_string(s.port()), "-d", s.data_dir()};
    o.config = "[main]\nhttps_redirect_port = " + std::to_string(http_port) + "\n[acme]\nendpoint = https://127.0.0.1:" +
               std::to_string(acme_port) + "/dir\nca_file = " + dir + "/ca.pem\ncontact = ops@velmo.test\n" + extra_acme;
    o.env = {{"VELMO_ADMIN_PASSWORD", k_password}};
    return s.start(o);
  }
  // The status of a GET whose TLS handshake verified the served chain against the root.
  std::string verified_get() const {
    std::string p = std::to_string(s.port());
    return pd_test::sh_out("curl -s -o /dev/null -w '%{http_code}' --cacert " + dir + "/root.pem --resolve " + k_domain +
                           ":" + p + ":127.0.0.1 https://" + k_domain + ":" + p + "/login.html");
  }
  std::string served_serial() const {
    return pd_test::sh_out("openssl s_client -connect 127.0.0.1:" + std::to_string(s.port()) + " -servername " +
                           k_domain + " </dev/null 2>/dev/null | openssl x509 -noout -serial");
  }
  int issued() const { return count(ca.log(), "Issued certificate serial"); }
};

TEST_F(AcmePebble, ObtainsChainServesItAndRestartReusesIt) {
  ASSERT_TRUE(start()) << s.log();
  ASSERT_TRUE(s.wait_log("ACME | Applying certificates", 60000)) << s.log() << ca.log();
  EXPECT_EQ(verified_get(), "200") << s.log();
  EXPECT_EQ(issued(), 1) << ca.log();
  std::string serial = served_serial();
  EXPECT_EQ(serial.compare(0, 7, "serial="), 0) << serial;

  // Port 80 sends everything else to the configured domain, whatever the client claims.
  pd_test::Response r = pd_test::http_raw(http_port,
                                          "GET /room/x?y=1 HTTP/1.1\r\nHost: evil.example\r\nX-Forwarded-Host: "
                                          "evil2.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 302) << r.raw;
  EXPECT_EQ(r.header("location"), std::string("https://") + k_domain + ":" + std::to_string(s.port()) + "/room/x?y=1");
  std::string p = std::to_string(s.port());
  pd_test::https_front_check({"--cacert " + dir + "/root.pem --resolve " + std::string(k_domain) + ":" + p + ":127.0.0.1",
                              k_domain, s.port(), http_port, k_password});

  ASSERT_EQ(s.stop(), 0) << s.log();
  ASSERT_TRUE(start()) << s.log();
  EXPECT_EQ(verified_get(), "200") << "the stored chain serves from the first connection" << s.log();
  EXPECT_EQ(served_serial(), serial);
  EXPECT_TRUE(s.wait_log("ACME | Stored certificate for velmo.test is valid")) << s.log();
  usleep(1500000);
  EXPECT_EQ(s.log().find("ACME | Domain:"), std::string::npos) << "no new order: " << s.log();
  EXPECT_EQ(issued(), 1);
}

TEST_F(AcmePebble, RenewalMarginOrdersNewChainAndAuthorityDownKeepsServing) {
  ASSERT_TRUE(start()) << s.log();
  ASSERT_TRUE(s.wait_log("ACME | Applying certificates", 60000)) << s.log() << ca.log();
  std::string first = served_serial();
  ASSERT_EQ(s.stop(), 0) << s.log();

  // A margin longer than the validity makes the stored chain due at once.
  ASSERT_TRUE(start("renew_margin_sec = 2000000000\n")) << s.log();
  EXPECT_EQ(served_serial(), first) << "the stored chain serves until the new one is installed";
  ASSERT_TRUE(s.wait_log("ACME | Applying certificates", 60000)) << s.log() << ca.log();
  EXPECT_EQ(verified_get(), "200") << s.log();
  std::string second = served_serial();
  EXPECT_NE(second, first);
  EXPECT_EQ(issued(), 2);
  ASSERT_EQ(s.stop(), 0) << s.log();

  // The authority is gone while the stored chain is valid: the server stays up with it.
  ca.stop();
  ASSERT_TRUE(start("renew_margin_sec = 2000000000\n")) << s.log();
  EXPECT_EQ(verified_get(), "200") << s.log();
  ASSERT_TRUE(s.wait_log("ACME | Certificate check failed", 40000)) << s.log();
  usleep(500000);
  EXPECT_TRUE(s.signal(0)) << "still running: " << s.log();
  EXPECT_EQ(verified_get(), "200");
  EXPECT_EQ(served_serial(), second);
}

// Without any chain yet the HTTPS port speaks TLS with a temporary self-signed certificate for
// the domain, never plain HTTP; when no chain can be had the server stops with status 1.
TEST(AcmeNoAuthority, HttpsPortServesSelfSignedUntilFirstChainThenStops) {
  pd_test::PdServer s;
  int http_port = pd_test::free_tcp_port(), dead = pd_test::free_tcp_port();
  pd_test::ServerOptions o;
  o.default_args = false;
  o.args = {"-n", k_domain, "-l", "127.0.0.1", "-p", std::to_string(s.port()), "-d", s.data_dir()};
  o.config = "[main]\nhttps_redirect_port = " + std::to_string(http_port) + "\n[acme]\nendpoint = https://127.0.0.1:" +
             std::to_string(dead) + "/dir\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  std::string subject = pd_test::sh_out("openssl s_client -connect 127.0.0.1:" + std::to_string(s.port()) +
                                        " </dev/null 2>/dev/null | openssl x509 -noout -subject");
  EXPECT_NE(subject.find("CN = velmo.test"), std::string::npos) << subject << s.log();
  EXPECT_EQ(s.get("/login.html").status, 0) << "no plain HTTP on the HTTPS port";
  // A stop for a failure exits 1, so that a supervisor restarts it, and says why last.
  EXPECT_EQ(s.wait_exit(40000), 1) << s.log();
  std::string log = s.log();
  EXPECT_NE(log.find("ACME | No certificate could be obtained, shutting down"), std::string::npos) << log;
  while (!log.empty() && log.back() == '\n') log.pop_back();
  std::string last = log.substr(log.rfind('\n') + 1);
  EXPECT_NE(last.find(" ERROR "), std::string::npos) << last;
  EXPECT_NE(last.find("Stopped by a failure: no certificate could be obtained for the domain"), std::string::npos)
      << last;
}

}  // namespace
