// The certificate flow against a real ACME test authority on 127.0.0.1: the test starts a DNS
// stub that answers every name with 127.0.0.1 and the authority with its own TLS certificate
// (made with openssl), no validation sleeps and its default share of refused nonces; velmo runs
// with -n velmo.test, its redirect port on the authority's http-01 port and trusts the
// authority's TLS certificate through [acme] ca_file. The served chain is checked by curl
// against the authority's root.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pd_https.h"
#include "pd_proc.h"
#include "pd_server.h"
#include "pd_wait.h"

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
  int acme_port = 0, mgmt_port = 0, http_port = 0, tls_port = 0;
  int64_t validity = 7200;  // seconds a certificate is valid
  std::string dns_addr;
  pd_test::BgProc dns, ca;
  pd_test::PdServer s;

  void SetUp() override {
    dir = pd_test::temp_dir();
    ASSERT_EQ(pd_test::sh("cd " + dir +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                          "-out ca.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null"),
              0);
    ASSERT_NO_FATAL_FAILURE(ca_start());
  }
  // Starts the authority afresh (a restarted one has forgotten every account and has a new
  // root) and fetches its root.
  void ca_start() {
    // The ports are free when picked but released before the CA binds them: a test beside this
    // one may take one meanwhile, and the CA then starts again on fresh ones.
    for (int attempt = 0;; ++attempt) {
      if (!acme_port) {
        acme_port = pd_test::free_tcp_port();
        mgmt_port = pd_test::free_tcp_port();
        http_port = pd_test::free_tcp_port();
        tls_port = pd_test::free_tcp_port();
      }
      if (dns_addr.empty()) {
        int dns_port = pd_test::free_tcp_port(), dns_mgmt = pd_test::free_tcp_port();
        dns_addr = "127.0.0.1:" + std::to_string(dns_port);
        ASSERT_TRUE(dns.start({"pebble-challtestsrv", "-dns01", dns_addr, "-http01", "", "-https01", "", "-tlsalpn01",
                               "", "-management", "127.0.0.1:" + std::to_string(dns_mgmt), "-defaultIPv4", "127.0.0.1",
                               "-defaultIPv6", ""},
                              dir, dir + "/dns.log"));
        ASSERT_TRUE(pd_test::wait_port(dns_mgmt)) << dns.log();
      }
      pd_test::file_write(dir + "/pebble.json",
                          "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(acme_port) +
                              "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(mgmt_port) +
                              "\", \"certificate\": \"" + dir + "/ca.pem\", \"privateKey\": \"" + dir +
                              "/ca.key\", \"httpPort\": " + std::to_string(http_port) +
                              ", \"tlsPort\": " + std::to_string(tls_port) + ", \"certificateValidityPeriod\": " +
                              std::to_string(validity) +
                              ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}");
      ASSERT_TRUE(ca.start({"pebble", "-config", dir + "/pebble.json", "-dnsserver", dns_addr}, dir,
                           dir + "/pebble.log", {{"PEBBLE_VA_NOSLEEP", "1"}}));
      bool up = pd_test::wait_port(acme_port, 20000) && pd_test::wait_port(mgmt_port);
      if (up) break;
      bool taken = ca.log().find("address already in use") != std::string::npos;
      ASSERT_TRUE(taken && attempt < 2) << ca.log();
      ca.stop();
      dns.stop();
      acme_port = 0;
      dns_addr.clear();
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
  // Seconds from the served certificate's notBefore to its notAfter.
  int64_t served_lifetime() const {
    std::string dates = pd_test::sh_out("openssl s_client -connect 127.0.0.1:" + std::to_string(s.port()) +
                                        " -servername " + k_domain +
                                        " </dev/null 2>/dev/null | openssl x509 -noout -startdate -enddate | "
                                        "while IFS== read -r k v; do date -u -d \"$v\" +%s; done");
    long long from = 0, to = 0;
    return sscanf(dates.c_str(), "%lld %lld", &from, &to) == 2 ? to - from : 0;
  }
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
  int64_t lifetime = served_lifetime();
  ASSERT_GT(lifetime, 60) << first;
  ASSERT_EQ(s.stop(), 0) << s.log();

  // A margin as long as the lifetime would order a chain at every pass: it is said at the
  // start and the two-thirds rule holds instead.
  ASSERT_TRUE(start("renew_margin_sec = " + std::to_string(lifetime) + "\n[periodic_worker]\ncheck_timeout_sec = 1\n"))
      << s.log();
  EXPECT_TRUE(s.wait_log("ACME | [acme] renew_margin_sec = " + std::to_string(lifetime) +
                         " is not shorter than the certificate's lifetime"))
      << s.log();
  usleep(4000000);
  EXPECT_EQ(issued(), 1) << s.log();
  EXPECT_EQ(served_serial(), first);
  EXPECT_EQ(count(s.log(), "renew_margin_sec ="), 1) << "said once";
  ASSERT_EQ(s.stop(), 0) << s.log();

  // A margin just inside the lifetime makes the stored chain due at once.
  const std::string due = "renew_margin_sec = " + std::to_string(lifetime - 1) + "\n";
  ASSERT_TRUE(start(due)) << s.log();
  EXPECT_EQ(served_serial(), first) << "the stored chain serves until the new one is installed";
  ASSERT_TRUE(s.wait_log("ACME | Applying certificates", 60000)) << s.log() << ca.log();
  // The line comes before the chain is installed.
  EXPECT_TRUE(pd_test::wait_until([&] { return served_serial() != first; }, 20000)) << s.log();
  EXPECT_EQ(verified_get(), "200") << s.log();
  std::string second = served_serial();
  EXPECT_EQ(issued(), 2);
  // Lifetimes are whole seconds apart from their issue times: the margin is the new one's.
  lifetime = served_lifetime();
  ASSERT_EQ(s.stop(), 0) << s.log();

  // The authority is gone while the stored chain is valid: the server stays up with it.
  ca.stop();
  ASSERT_TRUE(start("renew_margin_sec = " + std::to_string(lifetime - 1) + "\n")) << s.log();
  EXPECT_EQ(verified_get(), "200") << s.log();
  ASSERT_TRUE(s.wait_log("ACME | Certificate check failed", 40000)) << s.log();
  usleep(500000);
  EXPECT_TRUE(s.signal(0)) << "still running: " << s.log();
  EXPECT_EQ(verified_get(), "200");
  EXPECT_EQ(served_serial(), second);
}

// An authority that lost its accounts (here restarted, with a new root) answers the stored
// account with accountDoesNotExist: a new account is registered and the renewal goes through.
TEST_F(AcmePebble, AuthorityThatForgotTheAccountGetsANewOne) {
  ASSERT_TRUE(start()) << s.log();
  ASSERT_TRUE(s.wait_log("ACME | Applying certificates", 60000)) << s.log() << ca.log();
  int64_t lifetime = served_lifetime();
  ASSERT_GT(lifetime, 60);
  ASSERT_EQ(s.stop(), 0) << s.log();
  ca.stop();
  ASSERT_NO_FATAL_FAILURE(ca_start());
  EXPECT_NE(verified_get(), "200") << "the old chain does not verify against the new root";
  ASSERT_TRUE(start("renew_margin_sec = " + std::to_string(lifetime - 1) + "\n")) << s.log();
  ASSERT_TRUE(s.wait_log("ACME | Applying certificates", 60000)) << s.log() << ca.log();
  EXPECT_NE(s.log().find("ACME | The authority no longer knows the account"), std::string::npos) << s.log();
  EXPECT_TRUE(pd_test::wait_until([&] { return verified_get() == "200"; }, 20000)) << s.log();
  EXPECT_EQ(issued(), 1) << ca.log();
  // The new account is the stored one from now on.
  lifetime = served_lifetime();
  std::string before = served_serial();
  ASSERT_EQ(s.stop(), 0) << s.log();
  ASSERT_TRUE(start("renew_margin_sec = " + std::to_string(lifetime - 1) + "\n")) << s.log();
  ASSERT_TRUE(s.wait_log("ACME | Applying certificates", 60000)) << s.log() << ca.log();
  EXPECT_TRUE(pd_test::wait_until([&] { return served_serial() != before; }, 20000)) << s.log();
  EXPECT_EQ(count(s.log(), "no longer knows the account"), 0) << s.log();
  EXPECT_EQ(issued(), 2) << ca.log();
}

// The certificate's time left is logged as a date; renewals failing in its last third are
// warned about and an expired one served is an error, with the authority down. A failed
// challenge carries the authority's reason.
TEST_F(AcmePebble, ExpiryIsLoggedAsTimeLeftWarnedInItsLastThirdAndAnErrorOnceExpired) {
  ca.stop();
  validity = 60;  // due after 40 s; a failed check retries for 10 s
  ASSERT_NO_FATAL_FAILURE(ca_start());
  ASSERT_TRUE(start("[periodic_worker]\ncheck_timeout_sec = 1\n")) << s.log();
  ASSERT_TRUE(s.wait_log("ACME | Applying certificates", 60000)) << s.log() << ca.log();
  ca.stop();
  ASSERT_TRUE(s.wait_log("ACME | Renewal of the certificate for velmo.test failed in the last third of its life: "
                         "valid until 20",
                         90000))
      << s.log();
  ASSERT_TRUE(s.wait_log("ACME | The certificate for velmo.test has expired (20", 90000)) << s.log();
  EXPECT_TRUE(s.signal(0)) << "still running: " << s.log();
  std::string log = s.log();
  size_t at = log.find("ACME | Certificate for velmo.test valid until 20");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(" UTC, "), std::string::npos) << line;
  EXPECT_TRUE(line.find(" s left") != std::string::npos || line.find(" ago") != std::string::npos) << line;
  EXPECT_EQ(log.find("valid until 17"), std::string::npos) << "no raw epoch seconds";
  ASSERT_EQ(s.stop(), 0) << s.log();

  // The authority checks the challenge on a port nobody answers.
  ASSERT_NO_FATAL_FAILURE(ca_start());
  http_port = pd_test::free_tcp_port();
  pd_test::sh("rm -rf " + s.data_dir() + "/*");
  ASSERT_TRUE(start()) << s.log();
  EXPECT_EQ(s.wait_exit(60000), 1) << s.log();
  log = s.log();
  at = log.find("ACME | Failed to complete the http-01 challenge (invalid): ");
  ASSERT_NE(at, std::string::npos) << log;
  line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("onnection"), std::string::npos) << line;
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
