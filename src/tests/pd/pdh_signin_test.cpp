// Black-box sign-in tests against the real executable: the login page and its files, right and
// wrong passwords, sign-out, the gate for protected paths and upgrades, cross-site posts,
// fresh session ids, the rate limit, a restart with accounts and sessions, and a stored
// legacy hash that still opens and is rewritten.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelu.h"
#include "pd_server.h"
#include "pd_ws_client.h"

namespace {

const char *k_pw = "Corr3ct-horse-battery";
const char k_shell[] =
    "<!DOCTYPE html><html lang='en' data-status='b082c6'><head><title>Velmo</title><meta name='viewport' "
    "content='width=device-width,initial-scale=1' /><link href='fonts.css' rel='stylesheet' type='text/css' /><link "
    "href='bundle.css' rel='stylesheet' type='text/css' /></head><body><script src='public.js'></script></body></html>";

const char *k_form = "application/x-www-form-urlencoded";
// Failed sign-ins an address may make within the window.
const int PDH_ADDR_FAILS = 30;

class PdSignIn : public ::testing::Test {
 protected:
  pd_test::PdServer s;

  void SetUp() override { ASSERT_TRUE(start_with_password()) << s.log(); }
  void TearDown() override {
    if (s.pid() > 0) {
      EXPECT_EQ(s.stop(), 0) << s.log();
    }
  }
  bool start_with_password() {
    pd_test::ServerOptions o;
    o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    return s.start(o);
  }
  pd_test::Response login(const std::string &name, const std::string &pw, const std::string &extra = "") {
    return s.post("/login.html", "__username__=" + name + "&__password__=" + pw, k_form, extra);
  }
  std::string own_origin() const { return "Origin: http://127.0.0.1:" + std::to_string(s.port()) + "\r\n"; }
  bool restart(const std::string &config) {
    if (s.stop() != 0) return false;
    pd_test::ServerOptions o;
    o.config = config;
    return s.start(o);
  }
  // A guest entry by a link to no live room: a failure that costs no hashing.
  pd_test::Response probe_link(const std::string &extra) {
    return s.post("/login.html", "__ref__=00000000-0000-4000-8000-000000000000", k_form, extra);
  }
  std::string sign_in(const std::string &extra = "") {
    pd_test::Response r = login("admin", k_pw, extra);
    EXPECT_EQ(r.status, 302) << r.raw << s.log();
    EXPECT_EQ(r.header("location"), "/");
    return r.cookie();
  }
};

TEST_F(PdSignIn, LoginPageAndItsFilesAreServed) {
  pd_test::Response page = s.get("/login.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf8");
  EXPECT_EQ(page.body, k_shell);
  for (const char *f : {"/public.js", "/fonts.css", "/bundle.css"}) EXPECT_EQ(s.get(f).status, 200) << f;
  EXPECT_NE(s.get("/public.js").body.find("__password__"), std::string::npos);
}

TEST_F(PdSignIn, RightPasswordSignsInWithLaxCookie) {
  pd_test::Response r = login("admin", k_pw);
  ASSERT_EQ(r.status, 302) << r.raw;
  EXPECT_EQ(r.header("location"), "/");
  std::string sid = r.cookie();
  EXPECT_EQ(sid.size(), 32u);
  std::string c = r.set_cookie();
  EXPECT_NE(c.find("SameSite=Lax"), std::string::npos) << c;
  EXPECT_NE(c.find("Httponly"), std::string::npos) << c;
  EXPECT_EQ(c.find("Secure"), std::string::npos) << c;
  pd_test::Response home = s.get("/", s.cookie_header(sid));
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("<script src='bundle.js'>"), std::string::npos) << "the client's shell";
  EXPECT_TRUE(s.wait_log("Authentication success: admin"));
  EXPECT_EQ(s.log().find(k_pw), std::string::npos) << "the password is never logged";
}

TEST_F(PdSignIn, WrongPasswordShowsFailedPageWithoutSession) {
  pd_test::Response r = login("admin", "wrong-one");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data-status='failed'"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.size(), sizeof(k_shell) - 1);
  EXPECT_EQ(r.set_cookie(), "");
  EXPECT_TRUE(s.wait_log("Authentication failed: admin"));
  EXPECT_EQ(s.log().find("wrong-one"), std::string::npos);
  EXPECT_EQ(login("nobody", "x").status, 200);
  EXPECT_EQ(login("", "").status, 200);
}

TEST_F(PdSignIn, TheLoginPageStaysAPageAndOnlyASameSitePostSignsOut) {
  std::string sid = sign_in();
  ASSERT_EQ(s.get("/", s.cookie_header(sid)).status, 200);
  // Another site may link to the page or try to frame it: neither signs anyone out.
  pd_test::Response page = s.get("/login.html", s.cookie_header(sid) + "Referer: https://evil.example/\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(page.header("content-security-policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_EQ(s.get("/", s.cookie_header(sid)).status, 200);
  EXPECT_EQ(s.post("/logout", "", k_form, s.cookie_header(sid) + "Origin: https://evil.example\r\n").status, 403);
  EXPECT_EQ(s.get("/", s.cookie_header(sid)).status, 200);
  pd_test::Response out = s.post("/logout", "", k_form, s.cookie_header(sid) + own_origin());
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header("location"), "/login.html");
  pd_test::Response after = s.get("/", s.cookie_header(sid));
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.header("location"), "/login.html");
  // Every page of the site refuses frames.
  pd_test::Response home = s.get("/", s.cookie_header(sign_in()));
  EXPECT_EQ(home.header("x-frame-options"), "DENY");
  EXPECT_NE(home.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
}

TEST_F(PdSignIn, ProtectedPathsAndPlainUpgradesAreRedirected) {
  struct {
    const char *path;
    const char *extra;
  } cases[] = {
      {"/", ""},
      {"/users/init", ""},
      {"/", "Connection: upgrade\r\n"},
      {"/ws/channel", "Connection: upgrade\r\n"},
      {"/ws/ticket", "Connection: Upgrade\r\nUpgrade: websocket\r\n"},
  };
  for (auto &c : cases) {
    pd_test::Response r = s.get(c.path, c.extra);
    EXPECT_EQ(r.status, 302) << c.path << " " << c.extra;
    EXPECT_EQ(r.header("location"), "/login.html");
  }
  EXPECT_EQ(s.get("/status?ref=short").status, 400);
  EXPECT_EQ(s.get("/status?ref=00000000-0000-4000-8000-000000000000").body, "{\"active\":false}");
}

TEST_F(PdSignIn, CrossSitePostIsRefused) {
  EXPECT_EQ(login("admin", k_pw, "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(login("admin", k_pw, "Referer: https://evil.example/x\r\n").status, 403);
  std::string own = "Origin: http://127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  EXPECT_EQ(login("admin", k_pw, own).status, 302);
}

TEST_F(PdSignIn, SignInReplacesTheSessionId) {
  std::string first = sign_in();
  std::string second = sign_in(s.cookie_header(first));
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(second, first);
  EXPECT_EQ(s.get("/", s.cookie_header(first)).status, 302);
  EXPECT_EQ(s.get("/", s.cookie_header(second)).status, 200);
  // A guest link for a room that is not live gives no session.
  pd_test::Response g = s.post("/login.html", "__ref__=00000000-0000-4000-8000-000000000000", k_form);
  EXPECT_EQ(g.status, 302);
  EXPECT_EQ(g.cookie(), "");
}

TEST_F(PdSignIn, RepeatedFailuresAreRateLimited) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login("admin", "nope" + std::to_string(i)).status, 200) << i;
  pd_test::Response r = login("admin", k_pw);
  EXPECT_EQ(r.status, 429) << r.raw;
  EXPECT_EQ(r.cookie(), "");
  EXPECT_NE(r.header("retry-after"), "");
  EXPECT_TRUE(s.wait_log("Sign-in rate limit reached for user: admin"));
  // Another name from the same address is not limited yet.
  EXPECT_EQ(login("someone", "x").status, 200);
}

// Attempts in parallel: each is checked and counted in one step, so no more of them reach the
// password check than the bounds let through one after another.
TEST_F(PdSignIn, ParallelWrongPasswordsNeverPassTheBounds) {
  struct {
    const char *from;
    bool one_name;
    int bound;
  } cases[] = {
      {"198.51.100.2", false, PDH_ADDR_FAILS},  // many names from one address
      {"198.51.100.3", true, 10},               // one name from one address
  };
  for (auto &c : cases) {
    const int n = 200;
    std::atomic<int> ready{0}, checked{0}, refused{0};
    std::vector<std::thread> tries;
    for (int i = 0; i < n; ++i) {
      tries.emplace_back([&, i] {
        ready++;
        while (ready.load() < n) std::this_thread::yield();
        std::string name = c.one_name ? "admin" : "name" + std::to_string(i);
        pd_test::Response r = login(name, "wrong", std::string("X-Forwarded-For: ") + c.from + "\r\n");
        if (r.status == 200) checked++;
        if (r.status == 429) refused++;
      });
    }
    for (auto &t : tries) t.join();
    EXPECT_LE(checked.load(), c.bound) << c.from << ": " << refused.load() << " refused";
    EXPECT_GE(checked.load(), 1) << c.from;
    EXPECT_GE(refused.load(), n / 2) << c.from;
  }
  // The right password from an address that never failed still opens.
  EXPECT_EQ(login("admin", k_pw, "X-Forwarded-For: 198.51.100.4\r\n").status, 302);
}

TEST_F(PdSignIn, ForwardedAddressesCountOnlyFromTrustedProxies) {
  auto xff = [](int i) { return "X-Forwarded-For: 198.51.100." + std::to_string(i % 250) + "\r\n"; };
  // Loopback trusted (the default): the right-most address of all lines is the client, the
  // first line the client's own invention.
  for (int i = 0; i < PDH_ADDR_FAILS; ++i) {
    pd_test::Response r = probe_link(xff(i) + "X-Forwarded-For: 203.0.113.7, 127.0.0.1\r\n");
    ASSERT_EQ(r.status, 302) << i << r.raw;
  }
  pd_test::Response r = probe_link(xff(99) + "X-Forwarded-For: 203.0.113.7\r\n");
  EXPECT_EQ(r.status, 429) << r.raw;
  EXPECT_TRUE(s.wait_log("Sign-in rate limit reached for address: 203.0.113.7"));
  EXPECT_EQ(probe_link("X-Forwarded-For: 203.0.113.8\r\n").status, 302) << "another client behind the proxy";
  EXPECT_EQ(login("admin", k_pw, "X-Forwarded-For: 203.0.113.9\r\n").status, 302);

  // From a peer that is not a trusted proxy the header means nothing: rotating it dodges nothing.
  ASSERT_TRUE(restart("[main]\ntrusted_proxies = 192.0.2.1, 10.0.0.0/8\n")) << s.log();
  for (int i = 0; i < PDH_ADDR_FAILS; ++i) ASSERT_EQ(probe_link(xff(i)).status, 302) << i;
  r = probe_link(xff(77));
  EXPECT_EQ(r.status, 429) << r.raw;
  EXPECT_TRUE(s.wait_log("Sign-in rate limit reached for address: 127.0.0.1"));
}

TEST_F(PdSignIn, ANameGuessedAtFromManyAddressesStillOpensForItsOwner) {
  // Wrong passwords for the name from addresses that each failed once: the name is slowed,
  // never refused to an address that has not failed.
  for (int i = 0; i < 12; ++i) {
    pd_test::Response r = login("admin", "nope", "X-Forwarded-For: 198.51.100." + std::to_string(i + 1) + "\r\n");
    ASSERT_EQ(r.status, 200) << i << r.raw;
  }
  pd_test::Response fresh = login("admin", k_pw, "X-Forwarded-For: 203.0.113.50\r\n");
  EXPECT_EQ(fresh.status, 302) << fresh.raw;
  EXPECT_EQ(fresh.cookie().size(), 32u);
  EXPECT_EQ(login("admin", k_pw, "X-Forwarded-For: 198.51.100.3\r\n").status, 302) << "one failure is not a lock";
  EXPECT_EQ(s.log().find("rate limit reached"), std::string::npos) << s.log();
}

TEST_F(PdSignIn, StatusProbesAreLimitedPerAddress) {
  const std::string ref = "/status?ref=00000000-0000-4000-8000-000000000000";
  for (int i = 0; i < 120; ++i) ASSERT_EQ(s.get(ref).status, 200) << i;
  pd_test::Response r = s.get(ref);
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.header("retry-after"), "");
  EXPECT_EQ(s.get(ref, "X-Forwarded-For: 203.0.113.5\r\n").status, 200) << "another client behind the proxy";
}

TEST_F(PdSignIn, CrossSiteCheckComparesSchemeAndKnowsTheConfiguredDomain) {
  // A proxy that passes its upstream Host and no X-Forwarded-Host; loopback is no proxy here.
  ASSERT_TRUE(restart("[main]\ndomain = meet.example.org\ntrusted_proxies = 192.0.2.1\n")) << s.log();
  std::string port = std::to_string(s.port());
  struct {
    std::string headers;
    int status;
  } cases[] = {
      {"Origin: https://meet.example.org\r\n", 302},
      {"Origin: https://meet.example.org:443\r\n", 302},
      {"Referer: https://meet.example.org/login.html\r\n", 302},
      {"Origin: http://meet.example.org\r\n", 403},
      {"Origin: https://meet.example.org:8443\r\n", 403},
      {"Origin: https://127.0.0.1:" + port + "\r\n", 403},
      {"Origin: http://127.0.0.1:" + port + "\r\n", 302},
      {"Origin: http://127.0.0.1:" + port + "\r\nX-Forwarded-Proto: https\r\n", 302},
      {"Origin: https://evil.example\r\nX-Forwarded-Host: evil.example\r\nX-Forwarded-Proto: https\r\n", 403},
  };
  for (auto &c : cases) EXPECT_EQ(login("admin", k_pw, c.headers).status, c.status) << c.headers;
  pd_test::WsClient ws;
  EXPECT_EQ(ws.open(s.port(), "/ws/channel", "Origin: https://meet.example.org\r\n"), 101);
  EXPECT_EQ(ws.open(s.port(), "/ws/channel", "Origin: https://evil.example\r\n"), 403);

  // A trusted proxy's word on the scheme and host counts.
  ASSERT_TRUE(restart("[main]\n")) << s.log();
  EXPECT_EQ(login("admin", k_pw, "Origin: http://127.0.0.1:" + port + "\r\nX-Forwarded-Proto: https\r\n").status, 403);
  EXPECT_EQ(login("admin", k_pw, "Origin: https://meet.example.org\r\nX-Forwarded-Host: meet.example.org\r\n"
                                 "X-Forwarded-Proto: https\r\n").status,
            302);
}

TEST_F(PdSignIn, ConnectionsPerAddressAreCappedButNotAProxys) {
  ASSERT_TRUE(restart("[main]\nconnections_per_address = 8\ntrusted_proxies = 192.0.2.1\n")) << s.log();
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(pd_test::connect_local(s.port()));
  // The cap holds once the server has accepted them all: ask until one is refused.
  pd_test::Response over;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do over = s.get("/robots.txt");
  while (over.status != 0 && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(over.status, 0) << "the ninth connection is closed unanswered";
  close(idle.back());
  idle.pop_back();
  pd_test::Response again;
  end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do again = s.get("/robots.txt");
  while (again.status != 200 && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(again.status, 200) << "room again once one closed";
  for (int fd : idle) close(fd);

  // Behind the proxy everyone arrives from it.
  ASSERT_TRUE(restart("[main]\nconnections_per_address = 8\n")) << s.log();
  for (int i = 0; i < 12; ++i) idle.push_back(pd_test::connect_local(s.port()));
  EXPECT_EQ(s.get("/robots.txt").status, 200);
  for (int fd : idle) close(fd);
}

// Liveness: the server pinned to two processors, 32 clients signing in without pause from
// addresses of their own; the pages meanwhile answer as usual.
TEST(PdSignInFlood, OtherRequestsStayFastWhileSignInsFlood) {
  cpu_set_t mine, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &mine)) CPU_SET(c, &two), ++n;
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);  // the child inherits it
  bool started = s.start(o);
  ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
  ASSERT_TRUE(started) << s.log();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, unavailable{0};
  std::vector<std::thread> loops;
  for (int t = 0; t < 32; ++t) {
    loops.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        std::string who = "X-Forwarded-For: 10." + std::to_string(t) + "." + std::to_string(i / 250 % 250) + "." +
                          std::to_string(i % 250) + "\r\n";
        pd_test::Response r = s.post("/login.html", "__username__=u" + std::to_string(t) + "x" + std::to_string(i) +
                                                        "&__password__=guess", k_form, who);
        if (r.status == 200) answered++;
        if (r.status == 503) unavailable++;
      }
    });
  }
  // Under way: the hashing has its backlog (a sanitized hashing on a busy machine takes seconds).
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered.load() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    pd_test::Response r = s.get("/robots.txt");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(r.status, 200);
  }
  stop = true;
  EXPECT_EQ(s.stop(), 0) << s.log();  // the loops' last attempts end with it
  for (auto &l : loops) l.join();
  std::sort(ms.begin(), ms.end());
  double p95 = ms[ms.size() * 95 / 100];
  EXPECT_LT(p95, 200.0) << "robots.txt p95 with " << answered.load() << " sign-ins answered, " << unavailable.load()
                        << " told to retry";
  EXPECT_GE(answered.load(), 1);
}

TEST_F(PdSignIn, RestartKeepsAccountsAndSessions) {
  std::string sid = sign_in();
  ASSERT_EQ(s.stop(), 0) << s.log();
  ASSERT_TRUE(s.start()) << s.log();  // no password this time: the stored one stays
  EXPECT_EQ(s.get("/", s.cookie_header(sid)).status, 200);
  EXPECT_EQ(sign_in().size(), 32u);
}

TEST_F(PdSignIn, LegacyHashOpensAndIsRewritten) {
  ASSERT_EQ(s.stop(), 0) << s.log();
  std::string path = s.data_dir() + "/velmo.db";
  auto with_db = [&](auto fn) {
    ASSERT_EQ(kelu_init(), 0u);
    KELU_OPTS o{};
    o.kv.path = path.c_str();
    KELU *db = nullptr;
    ASSERT_EQ(kelu_open(&o, &db), 0u);
    fn(db);
    ASSERT_EQ(kelu_close(&db), 0u);
  };
  // SHA-256 of "secret" followed by 123456789 as 8 bytes little-endian.
  with_db([](KELU *db) {
    KUL *k = nullptr;
    ASSERT_EQ(kul_from_json(&k, "{\"name\":\"old\",\"uuid\":\"00000000-0000-4000-8000-0000000000aa\",\"guest\":false,"
                                "\"salt\":123456789,\"pwh\":\"8ada45fae5dcebbd878c9d6284f2aec78b851aa4e05122553f5bac044e290fcd\","
                                "\"perms\":\"user\",\"removed\":false}"),
              0u);
    ASSERT_EQ(kelu_put_new(db, "users", k, nullptr), 0u);
    kul_destroy(&k);
  });
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ(login("old", "secreT").status, 200);
  pd_test::Response r = login("old", "secret");
  EXPECT_EQ(r.status, 302) << r.raw;
  ASSERT_EQ(s.stop(), 0) << s.log();
  with_db([](KELU *db) {
    KELU_LIST *l = nullptr;
    ASSERT_EQ(kelu_list_text(db, "users", "/[name = old]", 1, &l), 0u);
    ASSERT_TRUE(l->first);
    const char *salt = nullptr;
    ASSERT_EQ(kul_object_get_str(l->first->raw, "salt", &salt), 0u);
    EXPECT_EQ(std::string(salt).rfind("p2$210000$", 0), 0u) << salt;
    kelu_list_destroy(&l);
  });
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ(login("old", "secret").status, 302);
}

}  // namespace
