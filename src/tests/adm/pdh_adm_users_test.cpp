// Black-box tests of user administration against the real executable: refused to users,
// guests and signed-out requests; create, list, search, update and remove; a removed name
// makes a fresh account; rename by uuid; the last administrator stays; removing or demoting a
// user takes its rights away at once; a new password ends the user's other sessions and
// channels; a renamed user's old session still reads its own account.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kelu.h"
#include "pd_server.h"
#include "pd_ws_client.h"

namespace {

const char *k_pw = "Corr3ct-horse-battery";
const char *k_form = "application/x-www-form-urlencoded";

// "k=v&..." with the values encoded.
std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (auto &f : fields) out += (out.empty() ? "" : "&") + f.first + "=" + pd_test::form_encode(f.second);
  return out;
}

// The value of a string member in compact JSON ("" when absent).
std::string json_str(const std::string &json, const std::string &key, size_t from = 0) {
  size_t at = json.find("\"" + key + "\":\"", from);
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

class PdAdmUsers : public ::testing::Test {
 protected:
  pd_test::PdServer s;
  std::string admin;  // the administrator's session

  void SetUp() override {
    pd_test::ServerOptions o;
    o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    ASSERT_TRUE(s.start(o)) << s.log();
    admin = sign_in("admin", k_pw);
    ASSERT_EQ(admin.size(), 32u);
  }
  void TearDown() override {
    if (s.pid() > 0) {
      EXPECT_EQ(s.stop(), 0) << s.log();
    }
  }
  // The session id, or "" when the sign-in failed.
  std::string sign_in(const std::string &name, const std::string &pw) {
    pd_test::Response r = s.post("/login.html", form({{"__username__", name}, {"__password__", pw}}), k_form);
    return r.status == 302 ? r.cookie() : "";
  }
  pd_test::Response update(const std::string &body, const std::string &sid = "") {
    return s.post("/admin/user/update", body, k_form, s.cookie_header(sid.empty() ? admin : sid));
  }
  pd_test::Response list(const std::string &query = "", const std::string &sid = "") {
    return s.get("/admin/user/list" + query, s.cookie_header(sid.empty() ? admin : sid));
  }
  pd_test::Response remove(const std::string &uuid, const std::string &sid = "") {
    return s.post("/admin/user/remove", form({{"uuid", uuid}}), k_form, s.cookie_header(sid.empty() ? admin : sid));
  }
  // Creates a user; its uuid.
  std::string create(const std::string &name, const std::string &pw, const std::string &perms) {
    pd_test::Response r = update(form({{"name", name}, {"password", pw}, {"perms", perms}}));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("x-pellidrome-error"), "") << name;
    return json_str(r.body, "uuid");
  }
  std::string admin_uuid() {
    std::string l = list("?query=admin").body;
    return json_str(l, "uuid", l.find("\"name\":\"admin\""));
  }
};

TEST_F(PdAdmUsers, AdministrationIsRefusedToOthers) {
  create("bob", "bob-pass-1", "user");
  std::string bob = sign_in("bob", "bob-pass-1");
  ASSERT_EQ(bob.size(), 32u);

  // A guest bound to a room, stored as the gate stores one.
  const std::string guest_sid = "GuestSessionId0123456789abcdefAB";
  ASSERT_EQ(s.stop(), 0) << s.log();
  {
    ASSERT_EQ(kelu_init(), 0u);
    std::string path = s.data_dir() + "/velmo.db";
    KELU_OPTS o{};
    o.kv.path = path.c_str();
    KELU *db = nullptr;
    ASSERT_EQ(kelu_open(&o, &db), 0u);
    const char *uuid = "0a1b2c3d-0000-4000-8000-00000000beef";
    KUL *k = nullptr;
    ASSERT_EQ(
        kul_from_json(&k, (std::string("{\"name\":\"") + uuid + "\",\"uuid\":\"" + uuid +
                           "\",\"guest\":true,\"perms\":\"guest\",\"room\":\"0a1b2c3d-0000-4000-8000-00000000abcd\"}")
                              .c_str()),
        0u);
    int64_t id = 0;
    ASSERT_EQ(kelu_put_new(db, "users", k, &id), 0u);
    kul_destroy(&k);
    int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_EQ(kul_from_json(&k, ("{\"__id__\":\"" + guest_sid + "\",\"__ts__\":" + std::to_string(now) +
                                 ",\"__user__\":\"" + uuid + "\",\"__userid__\":\"" + std::to_string(id) +
                                 "\",\"__perms__\":\"guest\",\"__room__\":\"0a1b2c3d-0000-4000-8000-00000000abcd\"}")
                                    .c_str()),
              0u);
    ASSERT_EQ(kelu_put_new(db, "sessions", k, nullptr), 0u);
    kul_destroy(&k);
    ASSERT_EQ(kelu_close(&db), 0u);
  }
  ASSERT_TRUE(s.start()) << s.log();
  ASSERT_EQ(s.get("/", s.cookie_header(guest_sid)).status, 200) << "the guest passes the gate";

  const std::string create_form = form({{"name", "mallory"}, {"password", "x-pass-123"}, {"perms", "admin,user"}});
  for (const std::string &who : {bob, guest_sid}) {
    SCOPED_TRACE(who == bob ? "user" : "guest");
    EXPECT_EQ(update(create_form, who).status, 404);
    EXPECT_EQ(list("", who).status, 404);
    EXPECT_EQ(remove(admin_uuid(), who).status, 404);
    pd_test::Response shell = s.get("/admin", s.cookie_header(who));
    // Back to the app, which says "not allowed", and not to the sign-in page, which would
    // end the session.
    EXPECT_EQ(shell.status, 302);
    EXPECT_EQ(shell.header("location"), "/?denied=admin");
    EXPECT_EQ(s.get("/admin.html", s.cookie_header(who)).header("location"), "/?denied=admin");
    EXPECT_EQ(s.get("/", s.cookie_header(who)).status, 200) << "the session stays";
    EXPECT_EQ(s.get("/admin.js", s.cookie_header(who)).status, 404);
    EXPECT_EQ(s.get("/admin/gauges/12h", s.cookie_header(who)).status, 404);
  }
  // Signed out: the gate sends the browser to the login page.
  pd_test::Response r = s.post("/admin/user/update", create_form, k_form);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/login.html");
  EXPECT_EQ(s.get("/admin/user/list").status, 302);
  EXPECT_EQ(list("?query=mallory").body.find("mallory"), std::string::npos) << "nobody was created";
  EXPECT_EQ(s.get("/admin", s.cookie_header(admin)).status, 200);
  // The gauge windows hang below /admin/gauges and answer JSON.
  for (const char *w : {"/admin/gauges/12h", "/admin/gauges/24h", "/admin/gauges/week", "/admin/gauges/month"}) {
    pd_test::Response g = s.get(w, s.cookie_header(admin));
    EXPECT_EQ(g.status, 200) << w;
    KUL *k = nullptr;
    EXPECT_EQ(kul_from_json(&k, g.body.c_str()), 0u) << w << ": " << g.body;
    kul_destroy(&k);
  }
}

TEST_F(PdAdmUsers, CreateListUpdateAndRemove) {
  struct {
    std::string name;
    int status;
  } names[] = {{"a", 400}, {std::string(65, 'n'), 400}, {"ab", 200}, {std::string(64, 'm'), 200}};
  for (auto &c : names)
    EXPECT_EQ(update(form({{"name", c.name}, {"password", "p-123456"}})).status, c.status) << c.name;
  EXPECT_EQ(update(form({{"name", "nopass"}})).status, 400) << "a new user needs a password";
  EXPECT_EQ(update(form({{"name", "badid"}, {"uuid", "not-a-uuid"}})).status, 400);
  EXPECT_EQ(update(form({{"name", "notes"}, {"password", "p-123456"}, {"notes", std::string(1025, 'x')}})).status, 400);

  pd_test::Response r = update(
      form({{"name", "Zoë"}, {"password", "zoe-pass-1"}, {"perms", "user, admin"}, {"email", "Zoe@Example.org"}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json_str(r.body, "perms"), "admin,user");
  EXPECT_EQ(r.body.find("pwh"), std::string::npos);
  EXPECT_EQ(r.body.find("salt"), std::string::npos);
  EXPECT_NE(r.body.find("\"keywords\":[\"zoë\",\"zoe@example.org\"]"), std::string::npos) << r.body;
  std::string zoe = json_str(r.body, "uuid");
  ASSERT_EQ(zoe.size(), 36u);

  r = update(form({{"name", "Zoë"}, {"password", "other-pass"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-pellidrome-error"), "Users.error_exists");
  EXPECT_EQ(r.body, "");

  // Search by keyword prefix, case folded; newest first; the total counts every account.
  pd_test::Response l = list("?query=Z");
  ASSERT_EQ(l.status, 200);
  EXPECT_NE(l.body.find("\"uuid\":\"" + zoe + "\""), std::string::npos);
  EXPECT_EQ(l.body.find("\"name\":\"ab\""), std::string::npos);
  EXPECT_NE(l.body.find("\"totalNumber\":4}"), std::string::npos) << l.body;  // admin, ab, m*64, Zoë
  l = list("?limit=1");
  EXPECT_NE(l.body.find("\"name\":\"Zoë\""), std::string::npos) << l.body;
  EXPECT_EQ(l.body.find("\"name\":\"admin\""), std::string::npos);
  for (const char *q : {"?limit=0", "?limit=1001", "?skip=-1", "?limit=x"}) EXPECT_EQ(list(q).status, 400) << q;
  EXPECT_EQ(list("?query=" + std::string(101, 'q')).status, 400);

  // Update by uuid: without a password the old one stays; a rename frees the old name.
  r = update(form({{"uuid", zoe}, {"name", "zoe2"}, {"perms", "user"}, {"notes", "renamed"}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(sign_in("Zoë", "zoe-pass-1"), "");
  EXPECT_EQ(sign_in("zoe2", "zoe-pass-1").size(), 32u);
  EXPECT_EQ(update(form({{"uuid", zoe}, {"name", "ab"}})).header("x-pellidrome-error"), "Users.error_exists");
  EXPECT_EQ(update(form({{"uuid", "0a1b2c3d-0000-4000-8000-000000000404"}, {"name", "ghost"}})).status, 404);
  r = update(form({{"uuid", zoe}, {"name", "zoe2"}, {"password", "new-pass-22"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(sign_in("zoe2", "zoe-pass-1"), "");
  EXPECT_EQ(sign_in("zoe2", "new-pass-22").size(), 32u);

  EXPECT_EQ(remove(zoe).status, 200);
  l = list();
  EXPECT_EQ(l.body.find(zoe), std::string::npos);
  EXPECT_NE(l.body.find("\"totalNumber\":3}"), std::string::npos) << l.body;
  EXPECT_EQ(sign_in("zoe2", "new-pass-22"), "");
  EXPECT_EQ(remove("0a1b2c3d-0000-4000-8000-000000000404").status, 404);
  EXPECT_EQ(remove("short").status, 400);
}

TEST_F(PdAdmUsers, RemovedNameMakesAFreshAccount) {
  std::string old_uuid = create("carol", "old-pass-1", "admin,user");
  ASSERT_EQ(remove(old_uuid).status, 200);
  std::string new_uuid = create("carol", "new-pass-1", "user");
  ASSERT_EQ(new_uuid.size(), 36u);
  EXPECT_NE(new_uuid, old_uuid);
  EXPECT_EQ(sign_in("carol", "old-pass-1"), "") << "the old password does not open the new account";
  std::string carol = sign_in("carol", "new-pass-1");
  ASSERT_EQ(carol.size(), 32u);
  EXPECT_EQ(list("", carol).status, 404) << "the removed account's rights are not revived";
  pd_test::Response l = list("?query=carol");
  EXPECT_NE(l.body.find(new_uuid), std::string::npos);
  EXPECT_EQ(l.body.find(old_uuid), std::string::npos);
  // The removed account stays removed under its changed name: its uuid cannot be updated.
  EXPECT_EQ(update(form({{"uuid", old_uuid}, {"name", "carol-back"}})).status, 404);
}

TEST_F(PdAdmUsers, LastAdministratorIsKept) {
  std::string me = admin_uuid();
  ASSERT_EQ(me.size(), 36u);
  pd_test::Response r = remove(me);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.header("x-pellidrome-error"), "Users.error_last_admin");
  r = update(form({{"uuid", me}, {"name", "admin"}, {"perms", "user"}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(list().status, 200) << "still an administrator";
  // With a second administrator the first can go.
  std::string second = create("root2", "root2-pass", "admin");
  std::string root2 = sign_in("root2", "root2-pass");
  EXPECT_EQ(update(form({{"uuid", me}, {"name", "admin"}, {"perms", "admin,user"}, {"notes", "kept"}})).status, 200);
  EXPECT_EQ(remove(me).status, 200);
  EXPECT_EQ(remove(second, root2).status, 409) << "now root2 is the last one";
}

// The administrator's password given at start-up brings back an "admin" another administrator
// removed, as the way to recover the administrator.
TEST_F(PdAdmUsers, StartUpPasswordRestoresARemovedAdministrator) {
  create("root2", "root2-pass", "admin");
  std::string root2 = sign_in("root2", "root2-pass");
  ASSERT_EQ(remove(admin_uuid(), root2).status, 200);
  EXPECT_EQ(sign_in("admin", k_pw), "");
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  ASSERT_TRUE(s.start(o)) << s.log();
  admin = sign_in("admin", k_pw);
  ASSERT_EQ(admin.size(), 32u) << s.log();
  EXPECT_EQ(list().status, 200) << "an administrator again";
  EXPECT_NE(s.log().find("The account admin was removed: restored"), std::string::npos) << s.log();
}

TEST_F(PdAdmUsers, RemovedOrDemotedUserLosesRightsAtOnce) {
  std::string dave_uuid = create("dave", "dave-pass-1", "user");
  std::string dave = sign_in("dave", "dave-pass-1");
  ASSERT_EQ(s.get("/", s.cookie_header(dave)).status, 200);
  ASSERT_EQ(remove(dave_uuid).status, 200);
  pd_test::Response r = s.get("/", s.cookie_header(dave));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/login.html");

  // An open signalling channel holds the rights read at its authentication: it ends too.
  std::string fay_uuid = create("fay", "fay-pass-1", "admin,user");
  std::string fay = sign_in("fay", "fay-pass-1");
  pd_test::WsClient c;
  ASSERT_EQ(c.open(s.port(), "/ws/channel"), 101) << c.head();
  ASSERT_TRUE(c.send_text(pd_test::ticket_of(s, fay)));
  ASSERT_EQ(c.read_text(5000), "{}") << s.log();
  ASSERT_EQ(update(form({{"uuid", fay_uuid}, {"name", "fay"}, {"perms", "user"}})).status, 200);
  EXPECT_TRUE(c.closed_within(5000)) << "the demoted administrator's channel has ended";

  std::string erin_uuid = create("erin", "erin-pass-1", "admin,user");
  std::string erin = sign_in("erin", "erin-pass-1");
  ASSERT_EQ(list("", erin).status, 200);
  ASSERT_EQ(update(form({{"uuid", erin_uuid}, {"name", "erin"}, {"perms", "user"}})).status, 200);
  EXPECT_EQ(list("", erin).status, 302) << "the demoted user's session has ended";
  std::string again = sign_in("erin", "erin-pass-1");
  EXPECT_EQ(list("", again).status, 404);
  EXPECT_EQ(s.get("/", s.cookie_header(again)).status, 200);
}

TEST_F(PdAdmUsers, NewPasswordEndsTheUsersOtherSessionsAndChannels) {
  std::string gus_uuid = create("gus", "gus-pass-1", "user");
  std::string gus = sign_in("gus", "gus-pass-1"), gus2 = sign_in("gus", "gus-pass-1");
  pd_test::WsClient c;
  ASSERT_EQ(c.open(s.port(), "/ws/channel"), 101) << c.head();
  ASSERT_TRUE(c.send_text(pd_test::ticket_of(s, gus)));
  ASSERT_EQ(c.read_text(5000), "{}") << s.log();
  std::string pending = pd_test::ticket_of(s, gus2);
  ASSERT_EQ(pending.size(), 36u);

  ASSERT_EQ(update(form({{"uuid", gus_uuid}, {"name", "gus"}, {"password", "gus-pass-2"}, {"perms", "user"}})).status,
            200);
  for (const std::string &sid : {gus, gus2}) {
    pd_test::Response t = s.get("/ws/ticket", s.cookie_header(sid));
    EXPECT_EQ(t.status, 302) << "an old session still gets tickets";
    EXPECT_EQ(t.header("location"), "/login.html");
  }
  EXPECT_TRUE(c.closed_within(5000)) << "the open channel of an old session has ended";
  pd_test::WsClient late;
  ASSERT_EQ(late.open(s.port(), "/ws/channel"), 101);
  ASSERT_TRUE(late.send_text(pending));
  EXPECT_TRUE(late.closed_within(5000)) << "a ticket issued before the change opens nothing";
  EXPECT_EQ(sign_in("gus", "gus-pass-1"), "");
  EXPECT_EQ(sign_in("gus", "gus-pass-2").size(), 32u);

  // An update without a password ends nothing.
  std::string gus3 = sign_in("gus", "gus-pass-2");
  ASSERT_EQ(update(form({{"uuid", gus_uuid}, {"name", "gus"}, {"notes", "n"}, {"perms", "user"}})).status, 200);
  EXPECT_EQ(s.get("/ws/ticket", s.cookie_header(gus3)).status, 200);

  // An administrator setting their own password stays signed in; their other sessions end.
  std::string other = sign_in("admin", k_pw);
  std::string mine =
      form({{"uuid", admin_uuid()}, {"name", "admin"}, {"password", "N3w-horse-battery"}, {"perms", "admin,user"}});
  ASSERT_EQ(update(mine).status, 200);
  EXPECT_EQ(list().status, 200);
  EXPECT_EQ(list("", other).status, 302);
}

TEST_F(PdAdmUsers, PasswordResetAtStartEndsTheAdministratorsStoredSessions) {
  create("hal", "hal-pass-1", "user");
  std::string hal = sign_in("hal", "hal-pass-1");
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  o.args = {"-a", "Res3t-horse-battery"};
  ASSERT_TRUE(s.start(o)) << s.log();
  EXPECT_EQ(s.get("/ws/ticket", s.cookie_header(admin)).status, 302) << "a session from before the reset";
  EXPECT_EQ(s.get("/ws/ticket", s.cookie_header(hal)).status, 200) << "other users stay signed in";
  std::string fresh = sign_in("admin", "Res3t-horse-battery");
  EXPECT_EQ(fresh.size(), 32u);
  // The same password given at every start is no change: nobody is signed out.
  ASSERT_EQ(s.stop(), 0) << s.log();
  ASSERT_TRUE(s.start(o)) << s.log();
  EXPECT_EQ(s.get("/ws/ticket", s.cookie_header(fresh)).status, 200);
}

TEST_F(PdAdmUsers, RenamedUsersOldSessionReadsItsOwnAccount) {
  std::string amy_uuid = create("amy", "amy-pass-1", "user");
  std::string amy = sign_in("amy", "amy-pass-1");
  ASSERT_EQ(update(form({{"uuid", amy_uuid}, {"name", "amy-old"}, {"perms", "user"}})).status, 200);
  create("amy", "amy-pass-2", "admin,user");
  pd_test::Response r = s.get("/users/init", s.cookie_header(amy));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(r.body.find("\"name\":\"amy-old\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("admin"), std::string::npos) << "the old session read the new account: " << r.body;
}

}  // namespace
