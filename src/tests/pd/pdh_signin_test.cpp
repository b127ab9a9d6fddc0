// Black-box sign-in tests against the real executable: the login page and its files, right and
// wrong passwords, sign-out, the gate for protected paths and upgrades, cross-site posts,
// fresh session ids, the rate limit, a restart with accounts and sessions, and a stored
// legacy hash that still opens and is rewritten.
#include <gtest/gtest.h>

#include <string>

#include "kelu2.h"
#include "pd_server.h"

namespace {

const char *k_pw = "Corr3ct-horse-battery";
const char k_shell[] =
    "<!DOCTYPE html><html lang='en' data-status='b082c6'><head><title>Velmo</title><meta name='viewport' "
    "content='width=device-width,initial-scale=1' /><link href='fonts.css' rel='stylesheet' type='text/css' /><link "
    "href='bundle.css' rel='stylesheet' type='text/css' /></head><body><script src='public.js'></script></body></html>";

const char *k_form = "application/x-www-form-urlencoded";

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

TEST_F(PdSignIn, OpeningLoginPageSignsOut) {
  std::string sid = sign_in();
  ASSERT_EQ(s.get("/", s.cookie_header(sid)).status, 200);
  EXPECT_EQ(s.get("/login.html", s.cookie_header(sid)).status, 200);
  pd_test::Response after = s.get("/", s.cookie_header(sid));
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.header("location"), "/login.html");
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
