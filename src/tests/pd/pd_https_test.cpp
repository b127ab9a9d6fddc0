// HTTPS from a certificate file and a key file ([main] cert_file, cert_key_file), from outside:
// a test authority made with openssl signs the server's chain, curl trusts only that authority.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pd_https.h"
#include "pd_proc.h"
#include "pd_server.h"

namespace {

const char *k_host = "velmo.test";
const char *k_password = "Adm1n-Secret-Pass";

// A CA and a server chain for velmo.test and 127.0.0.1 in dir: ca.pem, srv.pem, srv.key.
bool make_chain(const std::string &dir) {
  pd_test::file_write(dir + "/san.ext", "subjectAltName=DNS:velmo.test,IP:127.0.0.1\n");
  return pd_test::sh("cd " + dir +
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                     "-out ca.pem -days 2 -subj /CN=Velmo-Test-CA 2>/dev/null"
                     " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key "
                     "-out srv.csr -subj /CN=velmo.test 2>/dev/null"
                     " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                     "-extfile san.ext -out srv.pem 2>/dev/null") == 0;
}

TEST(PdHttps, CertificateFilesServeTlsOnlyAndTheRedirectPortRedirects) {
  pd_test::PdServer s;
  ASSERT_TRUE(make_chain(s.dir()));
  int redirect = pd_test::free_tcp_port();
  pd_test::ServerOptions o;
  o.default_args = false;
  o.args = {"-l", "127.0.0.1", "-p", std::to_string(s.port()), "-d", s.data_dir()};
  o.config = "[main]\ncert_file = " + s.dir() + "/srv.pem\ncert_key_file = " + s.dir() +
             "/srv.key\nhttps_redirect_port = " + std::to_string(redirect) + "\n";
  o.env = {{"VELMO_ADMIN_PASSWORD", k_password}};
  ASSERT_TRUE(s.start(o)) << s.log();
  ASSERT_TRUE(pd_test::wait_port(redirect)) << s.log();
  std::string p = std::to_string(s.port());
  pd_test::https_front_check({"--cacert " + s.dir() + "/ca.pem --resolve " + std::string(k_host) + ":" + p + ":127.0.0.1",
                              k_host, s.port(), redirect, k_password});
  // Without a domain the redirect keeps the name the browser asked for; a Host that is no
  // name falls back to the listen address.
  for (auto [host, to] : std::vector<std::pair<std::string, std::string>>{
           {"meet.test", "meet.test"}, {"meet.test:80", "meet.test"}, {"[::1]:80", "[::1]"},
           {"10.77.0.2", "10.77.0.2"}, {"evil.test/x", "127.0.0.1"}, {"a b", "127.0.0.1"}}) {
    pd_test::Response r = pd_test::http_raw(
        redirect, "GET /room/abc?x=1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 302) << r.raw;
    EXPECT_EQ(r.header("location"), "https://" + to + ":" + p + "/room/abc?x=1") << host << "\n" << r.raw;
  }
  EXPECT_EQ(s.stop(), 0) << s.log();
}

// A key that does not open is a failed start naming it, never a plain-HTTP server.
TEST(PdHttps, UnreadableKeyFileIsAFailedStart) {
  pd_test::PdServer s;
  ASSERT_TRUE(make_chain(s.dir()));
  pd_test::file_write(s.dir() + "/bad.key", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  pd_test::ServerOptions o;
  o.default_args = false;
  o.wait_ready = false;
  o.args = {"-l", "127.0.0.1", "-p", std::to_string(s.port()), "-d", s.data_dir()};
  o.config = "[main]\ncert_file = " + s.dir() + "/srv.pem\ncert_key_file = " + s.dir() +
             "/bad.key\nhttps_redirect_port = none\n";
  ASSERT_TRUE(s.start(o));
  EXPECT_EQ(s.wait_exit(30000), 1) << s.log();
  EXPECT_EQ(s.get("/login.html").status, 0);
  std::string log = s.log();
  while (!log.empty() && log.back() == '\n') log.pop_back();
  std::string last = log.substr(log.rfind('\n') + 1);
  EXPECT_NE(last.find("Start-up failed: could not serve on 127.0.0.1 port " + std::to_string(s.port()) + " with " +
                      s.dir() + "/srv.pem and " + s.dir() + "/bad.key"),
            std::string::npos)
      << log;
  EXPECT_NE(last.find("Invalid private key data"), std::string::npos) << log;
}

}  // namespace
