// The gate and the request rights, served in-process with the database session store:
// permission tests, rights read per request (removal, demotion), guests bound to their room,
// the per-request user cache on a kept-alive connection, upgrades, the cross-site check and
// "/status". Sign-in itself and its limits are covered by the black-box tests too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/pd_db_init.h"
#include "core/pd_db_watch.h"
#include "core/pdh_auth.h"
#include "core/pdh_basic.h"
#include "core/pdh_proxy.h"
#include "core/pdh_session.h"
#include "pd_wf_server.h"
#include "rv_test_server.h"
#include "zvfs_io.h"

namespace {

const char *k_room = "0a1b2c3d-0000-4000-8000-00000000abcd";

// Stands in for the table of live rooms and covers its three answers: one open room with a name,
// one closed room and none. The name is a heap copy passed out through out_name, which is left
// alone for the other two answers.
int live_rooms(const char *uuid, char **out_name) {
  if (strcmp(uuid, k_room) == 0) {
    *out_name = strdup("Blue room");
    return PDH_ROOM_OPEN;
  }
  if (strcmp(uuid, "0a1b2c3d-0000-4000-8000-0000000c105e") == 0) return PDH_ROOM_CLOSED;
  return PDH_ROOM_NONE;
}

std::string q_param(rv_wf_req *req, const char *name) {
  // The value is copied by its length and not as a zero-terminated string. A missing parameter and
  // an empty one both give "", so probe treats them alike.
  rv_val v = rv_pair_find_val(&req->query_params, name, -1);
  return v.len ? std::string(v.buf, v.len) : "";
}

// Reports what the helpers say about the request; "perm" and "room" query values are tested.
int probe(rv_wf_req *req, void *) {
  // The order of the fields matters, since the tests search for runs of neighbours such as "user=0
  // admin=0 guest=1 has=0 room=1 create=0". The fields "has" and "room" appear only when the query
  // asks for them.
  uint64_t f = req->http->user_flags;
  std::string s = "uid=" + std::to_string(pdh_request_user_id(req));
  s += " user=" + std::to_string((f & PDH_PERM_USER) != 0) + " admin=" + std::to_string((f & PDH_PERM_ADMIN) != 0) +
       " guest=" + std::to_string((f & PDH_PERM_GUEST) != 0);
  std::string perm = q_param(req, "perm"), room = q_param(req, "room");
  if (!perm.empty()) s += " has=" + std::to_string(pdh_request_has_perm(req, perm.c_str()));
  if (!room.empty()) s += " room=" + std::to_string(pdh_request_room_allowed(req, room.c_str()));
  s += " create=" + std::to_string(pdh_request_can_create_room(req));
  const char *gr = pdh_request_guest_room(req);
  s += std::string(" guest_room=") + (gr ? gr : "-");
  return rv_http_response_write(req->http, 200, nullptr, s.data(), (int64_t)s.size()) ? 1 : -1;
}

// A response taken apart just far enough for the checks. The status stays -1 when the text does
// not begin as an HTTP/1.1 response, so a dropped connection fails a status check.
struct resp {
  int status = -1;
  std::string raw, body;
  // The name must be given in lower case, as it is looked up in a lowered copy of the head.
  // Lowering keeps the length, so the positions found there also fit raw, from which the value is
  // cut with its case intact. The first header of that name counts.
  std::string header(const std::string &name) const {
    std::string lower = raw.substr(0, raw.find("\r\n\r\n"));
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    size_t p = lower.find("\r\n" + name + ":");
    if (p == std::string::npos) return "";
    // The 3 covers the line break before the name and the colon after it.
    size_t v = p + name.size() + 3, e = lower.find("\r\n", v);
    std::string val = raw.substr(v, e - v);
    while (!val.empty() && val[0] == ' ') val.erase(0, 1);
    return val;
  }
  std::string sid() const {
    std::string c = header("set-cookie");
    if (c.rfind("sessionid=\"", 0) != 0) return "";
    // The prefix sessionid=" is 11 characters long and the id is the 32 after it. Tests compare
    // the size with 32 to see that a session was given, and with "" to see that none was.
    return c.substr(11, 32);
  }
};

resp parse(const std::string &raw) {
  resp r;
  r.raw = raw;
  // "HTTP/1.1 " takes 9 characters, and the three digits of the status follow.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(raw.substr(9, 3));
  size_t h = raw.find("\r\n\r\n");
  if (h != std::string::npos) r.body = raw.substr(h + 4);
  return r;
}

// Builds the routes as a chain of root, basic and auth handlers over a temporary database, and
// serves them in-process. Requests go through a real socket, while the tests change users and
// rooms directly in the database between them.
class PdhAuth : public pdtest::WfServerDb {
 protected:

  void SetUp() override {
    TempDb::SetUp();
    ASSERT_EQ(pd_db_init(), 0u);
    // Sign-in limits are counted outside the temporary database, so without this the attempts of
    // one test would count in the next.
    pdh_auth_limits_reset();
    pdh_room_live_lookup_set(live_rooms);
    ASSERT_EQ(rv_poller_create(4, 4, &poller), 0u);
    rv_wf_route root{};
    root.handler = pdh_root_handler;
    ASSERT_EQ(rv_wf_create(&root, &ctx), 0u);
    rv_wf_route *basic = add(ctx->root, nullptr, RV_WF_METHODS_ALL, pdh_basic_handler);
    // Hangs from the basic route and so lies outside the gate: it answers strangers too, which
    // lets a test see what the helpers say about a request without a user.
    add(basic, "/open", RV_WF_GET, probe);
    rv_wf_route *auth = nullptr;
    ASSERT_EQ(pdh_auth_routes_init(basic, &auth), 0u);
    // The same handler, but below the auth route. A 200 from here means that the gate let the
    // request through, and a 302 that it did not.
    add(auth, "/probe", RV_WF_GET, probe);
    rv_wf_server_spec spec{};
    ASSERT_EQ(pdh_session_store_init(&spec.session_store), 0u);
    serve(&spec);
  }
  void TearDown() override {
    // The server must stop first, since a request still running could use the room lookup or the
    // database that the next lines take away.
    unserve();
    pdh_room_live_lookup_set(nullptr);
    TempDb::TearDown();
  }
  rv_wf_route *add(rv_wf_route *parent, const char *pattern, uint32_t flags, rv_wf_handler h) {
    rv_wf_route spec{};
    spec.parent = parent;
    spec.pattern = pattern;
    spec.flags = flags;
    spec.handler = h;
    rv_wf_route *out = nullptr;
    EXPECT_EQ(rv_wf_route_add(&spec, &out), 0u);
    return out;
  }
  resp request(const std::string &raw) {
    // A fresh connection for each request, so nothing kept per connection can carry over. The test
    // for kept-alive connections opens its own socket instead.
    int fd = rvtest::connect_to(port);
    rvtest::send_all(fd, raw);
    std::string pending;
    resp r = parse(rvtest::read_response(fd, pending));
    close(fd);
    return r;
  }
  // The id is sent in quotes, the same form in which the server sets it. An empty id gives no
  // Cookie header at all, which is how the tests act as a stranger.
  static std::string cookie(const std::string &sid) { return sid.empty() ? "" : "Cookie: sessionid=\"" + sid + "\"\r\n"; }
  resp get(const std::string &target, const std::string &sid = "", const std::string &extra = "") {
    return request("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + cookie(sid) +
                   extra + "\r\n");
  }
  resp post(const std::string &target, const std::string &form, const std::string &sid = "",
            const std::string &extra = "") {
    return request("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + cookie(sid) +
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n" + extra + "\r\n" + form);
  }
  // A user with the given permissions and a password of low cost to check.
  int64_t user(const char *name, const char *perms, const char *pw = "pw") {
    char s[PD_SALT_TEXT_MAX], h[PD_PWH_TEXT_MAX];
    // The text passed as salt fixes the result, and the hash and salt that come back are stored in
    // the user document, where the sign-in finds them.
    EXPECT_EQ(pd_password_hash(pw, strlen(pw), "p2$1$000102030405060708090a0b0c0d0e0f", s, h), 0u);
    return put("users", std::string("{\"name\":\"") + name + "\",\"perms\":\"" + perms + "\",\"salt\":\"" + s +
                            "\",\"pwh\":\"" + h + "\",\"removed\":false,\"guest\":false}");
  }
  // A failed check does not stop the test here; the caller then gets "" and should test the size
  // before relying on the id.
  std::string sign_in(const char *name, const char *pw = "pw") {
    resp r = post("/login.html", std::string("__username__=") + name + "&__password__=" + pw);
    EXPECT_EQ(r.status, 302) << r.raw;
    EXPECT_EQ(r.header("location"), "/");
    return r.sid();
  }
};

TEST_F(PdhAuth, PermissionsFollowTheUserDocument) {
  int64_t alice = user("alice", "user");
  user("root", "admin,user,auditor");
  std::string a = sign_in("alice"), r = sign_in("root");
  ASSERT_EQ(a.size(), 32u);
  // The permission asked for may be a list, of which one match is enough, and a space after the
  // comma is ignored. Names must match whole: "audit" does not match "auditor", and a lone comma
  // names nothing and matches nothing.
  struct {
    std::string *sid;
    const char *perm;
    bool has;
  } cases[] = {
      {&a, "user", true},  {&a, "admin", false},       {&a, "foo,%20user", true}, {&a, "guest", false},
      {&r, "admin", true}, {&r, "auditor", true},      {&r, "x,auditor", true}, {&a, "auditor", false},
      {&r, "audit", false}, {&a, ",", false},
  };
  for (auto &c : cases) {
    resp p = get(std::string("/probe?perm=") + c.perm, *c.sid);
    EXPECT_NE(p.body.find(std::string("has=") + (c.has ? "1" : "0")), std::string::npos) << c.perm << " " << p.raw;
  }
  EXPECT_NE(get("/probe", a).body.find("uid=" + std::to_string(alice) + " user=1 admin=0 guest=0"), std::string::npos);
  // Demotion and removal count from the next request on.
  ASSERT_EQ(kelu_update_text(db, "users", "/[name = root] | apply {\"perms\":\"user\"}"), 0u);
  EXPECT_NE(get("/probe?perm=admin", r).body.find("admin=0 guest=0 has=0"), std::string::npos);
  ASSERT_EQ(kelu_update_text(db, "users", "/[name = alice] | apply {\"removed\":true}"), 0u);
  // The session was not deleted, but its user is marked as removed, so the gate treats the request
  // like a stranger's.
  resp gone = get("/probe", a);
  EXPECT_EQ(gone.status, 302);
  EXPECT_EQ(gone.header("location"), "/login.html");
  EXPECT_EQ(post("/login.html", "__username__=alice&__password__=pw").sid(), "") << "removed users cannot sign in";
}

TEST_F(PdhAuth, SignInGivesAFreshSessionId) {
  user("alice", "user");
  // A session the client already holds (a planted one included) is replaced, not reused.
  put("sessions", "{\"__id__\":\"plantedplantedplantedplantedabcd\",\"__ts__\":" +
                      std::to_string(time(nullptr) * 1000LL) + ",\"x\":\"y\"}");
  // The planted id has the right length and a current time stamp, so it is neither malformed nor
  // expired. It must be replaced simply because a sign-in happened, or whoever planted it would
  // share the new session.
  resp r = post("/login.html", "__username__=alice&__password__=pw", "plantedplantedplantedplantedabcd");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.sid().size(), 32u);
  EXPECT_NE(r.sid(), "plantedplantedplantedplantedabcd");
  EXPECT_EQ(all("sessions").find("planted"), std::string::npos) << "the old session is gone";
  EXPECT_EQ(get("/probe", "plantedplantedplantedplantedabcd").status, 302);
  // An id the store does not hold is not adopted either.
  resp u = post("/login.html", "__username__=alice&__password__=pw", "unknownunknownunknownunknown1234");
  EXPECT_NE(u.sid(), "unknownunknownunknownunknown1234");
}

TEST_F(PdhAuth, GuestsAreBoundToTheRoomOfTheirLink) {
  // A guest signs in with the room's id alone, without a name or password. The server makes a user
  // for it and stores the room in that user's document.
  resp g = post("/login.html", std::string("__ref__=") + k_room);
  ASSERT_EQ(g.status, 302);
  EXPECT_EQ(g.header("location"), "/");
  std::string sid = g.sid();
  ASSERT_EQ(sid.size(), 32u);
  std::string other = "0a1b2c3d-0000-4000-8000-00000000ffff";
  // The guest has its own permission and not "user", so "has" is 0 for it. It is allowed into the
  // room of its link and may not create rooms.
  EXPECT_NE(get(std::string("/probe?perm=user&room=") + k_room, sid).body.find("user=0 admin=0 guest=1 has=0 room=1 create=0"),
            std::string::npos);
  EXPECT_NE(get("/probe?room=" + other, sid).body.find("room=0 create=0 guest_room=" + std::string(k_room)),
            std::string::npos);
  std::string users = all("users", "/[guest = true]");
  EXPECT_NE(users.find(std::string("\"room\":\"") + k_room + "\""), std::string::npos) << users;
  // A guest opening the login page keeps its session.
  EXPECT_EQ(get("/login.html", sid).status, 200);
  EXPECT_EQ(get("/probe", sid).status, 200);
  // Links of rooms that are not live give nothing.
  for (std::string ref : {other, std::string("0a1b2c3d-0000-4000-8000-0000000c105e"), std::string("short")}) {
    // Tried with an unknown room, a closed one and a text that is no room id. The redirect is the
    // same as for a good link; what tells them apart is that no session cookie comes with it.
    resp n = post("/login.html", "__ref__=" + ref);
    EXPECT_EQ(n.status, 302);
    EXPECT_EQ(n.sid(), "") << ref;
  }
}

TEST_F(PdhAuth, OpeningLoginPageKeepsTheSessionAndOnlyASameSitePostSignsOut) {
  user("alice", "user");
  std::string sid = sign_in("alice");
  resp page = get("/login.html", sid);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf8");
  EXPECT_EQ(page.header("content-security-policy"), PDH_LOGIN_CSP);
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_NE(page.body.find("data-status='b082c6'"), std::string::npos);
  EXPECT_EQ(get("/probe", sid).status, 200) << "a page of another site can link or frame the login page";
  // Refused by its Origin, and the next request proves that the session outlived it. The same post
  // from the server's own address, port included, then signs out.
  EXPECT_EQ(post("/logout", "", sid, "Origin: https://evil.example\r\n").status, 403);
  EXPECT_EQ(get("/probe", sid).status, 200);
  resp out = post("/logout", "", sid, "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header("location"), "/login.html");
  EXPECT_EQ(get("/probe", sid).status, 302);
}

TEST_F(PdhAuth, KeptAliveConnectionForgetsThePreviousUser) {
  user("alice", "user");
  std::string sid = sign_in("alice");
  // One socket for all three requests. What was read beyond the end of a response stays in pending
  // and is used by the next read, so the same string must be passed each time.
  int fd = rvtest::connect_to(port);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n", pending;
  rvtest::send_all(fd, "GET /open HTTP/1.1\r\n" + host + cookie(sid) + "\r\n");
  resp first = parse(rvtest::read_response(fd, pending));
  // No cookie this time. If the user found for the first request were still remembered with the
  // connection, this answer would show alice's id instead of uid=0.
  rvtest::send_all(fd, "GET /open HTTP/1.1\r\n" + host + "\r\n");
  resp second = parse(rvtest::read_response(fd, pending));
  rvtest::send_all(fd, "GET /probe HTTP/1.1\r\n" + host + "\r\n");
  resp third = parse(rvtest::read_response(fd, pending));
  close(fd);
  EXPECT_EQ(first.body.find("uid=0"), std::string::npos) << first.raw;
  EXPECT_EQ(second.body.rfind("uid=0 user=0", 0), 0u) << second.raw;
  EXPECT_EQ(third.status, 302);
}

TEST_F(PdhAuth, OnlyWebSocketUpgradesOfTheChannelPassUnauthenticated) {
  // A 404 is the sign of success here: this fixture has no route for the channel, so a request
  // that passes the gate finds nothing. That takes the channel's path, "upgrade" as a whole word
  // in the Connection list and a websocket Upgrade header, all without regard to case.
  struct {
    const char *path;
    const char *headers;
    int status;
  } cases[] = {
      {"/probe", "Connection: upgrade\r\n", 302},
      {"/probe", "Connection: upgrade\r\nUpgrade: websocket\r\n", 302},
      {"/ws/channel", "Connection: upgrade\r\n", 302},
      {"/ws/channel", "Connection: upgrad\r\nUpgrade: websocket\r\n", 302},
      {"/ws/channel", "Upgrade: websocket\r\n", 302},
      {"/ws/channel", "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n", 404},
  };
  for (auto &c : cases) EXPECT_EQ(get(c.path, "", c.headers).status, c.status) << c.path << " " << c.headers;
}

TEST_F(PdhAuth, CrossSiteStateChangesAreRefused) {
  std::string own = "http://127.0.0.1:" + std::to_string(port);
  // A 200 means that the sign-in was processed, though it fails for this unknown user and shows
  // the page again. The same host on another port counts as another site, a request with neither
  // Origin nor Referer is let through, and a GET is not checked.
  struct {
    bool post;
    std::string headers;
    int status;
  } cases[] = {
      {true, "Origin: http://evil.example\r\n", 403},
      {true, "Origin: null\r\n", 403},
      {true, "Referer: http://evil.example/login.html\r\n", 403},
      {true, "Origin: http://127.0.0.1:1\r\n", 403},
      {true, "Origin: " + own + "\r\n", 200},
      {true, "Referer: " + own + "/login.html\r\n", 200},
      {true, "", 200},
      {false, "Origin: http://evil.example\r\n", 200},
  };
  for (auto &c : cases) {
    resp r = c.post ? post("/login.html", "__username__=x&__password__=y", "", c.headers)
                    : get("/login.html", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
  }
}

TEST_F(PdhAuth, CookieIsLaxAndSecureOnlyBehindAnHttpsProxy) {
  user("alice", "user");
  resp plain = post("/login.html", "__username__=alice&__password__=pw");
  std::string c = plain.header("set-cookie");
  EXPECT_NE(c.find("; SameSite=Lax"), std::string::npos) << c;
  EXPECT_EQ(c.find("Secure"), std::string::npos) << c;
  EXPECT_NE(c.find("; Httponly"), std::string::npos);
  // The client can write this header itself, so it must have no effect unless the server was told
  // that it runs behind a proxy.
  resp direct = post("/login.html", "__username__=alice&__password__=pw", "", "X-Forwarded-Proto: https\r\n");
  EXPECT_EQ(direct.header("set-cookie").find("Secure"), std::string::npos) << "no proxy without -s: " << direct.raw;
  pdh_conf_behind_proxy_set(true);
  resp proxied = post("/login.html", "__username__=alice&__password__=pw", "", "X-Forwarded-Proto: https\r\n");
  // The switch belongs to the process, so it goes back before the check and later tests start from
  // the default.
  pdh_conf_behind_proxy_set(false);
  EXPECT_NE(proxied.header("set-cookie").find("; Secure; SameSite=Lax"), std::string::npos) << proxied.raw;
}

TEST_F(PdhAuth, StatusAnswersFromLiveRoomsThenStoredOnes) {
  // Neither of these two is known to live_rooms, so the answer has to come from the database. The
  // second differs in its flags, and for it not even a signed-in caller is told the name.
  put("rooms", "{\"uuid\":\"0a1b2c3d-0000-4000-8000-0000000000aa\",\"name\":\"Stored\",\"flags\":0}");
  put("rooms", "{\"uuid\":\"0a1b2c3d-0000-4000-8000-0000000000bb\",\"name\":\"Hidden\",\"flags\":4}");
  // A guest session: signed in, so names are told.
  std::string sid = post("/login.html", std::string("__ref__=") + k_room).sid();
  ASSERT_EQ(sid.size(), 32u);
  struct {
    std::string ref;
    int status;
    const char *signed_in;  // the answer with a session
    const char *stranger;   // without one: whether the room is live, never its name
  } cases[] = {
      {k_room, 200, "{\"name\":\"Blue room\",\"active\":true}", "{\"active\":true}"},
      {"0a1b2c3d-0000-4000-8000-0000000c105e", 200, "{\"active\":false}", "{\"active\":false}"},
      {"0a1b2c3d-0000-4000-8000-0000000000aa", 200, "{\"name\":\"Stored\",\"active\":false}", "{\"active\":false}"},
      {"0a1b2c3d-0000-4000-8000-0000000000bb", 200, "{\"active\":false}", "{\"active\":false}"},
      {"0a1b2c3d-0000-4000-8000-0000000000cc", 200, "{\"active\":false}", "{\"active\":false}"},
      {"0a1b2c3d-0000-4000-8000-0000000000c", 400, nullptr, nullptr},
  };
  // Each reference is asked for twice, with the guest's session and without one. The last is a
  // digit short and gets 400 both times; its bodies are null in the table and are not compared.
  for (auto &c : cases) {
    resp r = get("/status?ref=" + c.ref, sid);
    EXPECT_EQ(r.status, c.status) << c.ref;
    if (c.signed_in) {
      EXPECT_EQ(r.body, c.signed_in) << c.ref;
    }
    resp a = get("/status?ref=" + c.ref);
    EXPECT_EQ(a.status, c.status) << c.ref;
    if (c.stranger) {
      EXPECT_EQ(a.body, c.stranger) << c.ref;
    }
  }
}

// The hook returns an errno to make an operation fail and 0 to let it run. Reads still work at
// first, so what breaks the store is the first write.
int no_space_for_writes(zvfs_io_op op, int, void *) { return op == ZVFS_IO_WRITE ? ENOSPC : 0; }

// A full disk: the store fails and stays down (its reads fail too) until the watch reopens it.
// A signed-in member's requests and a sign-in are told why with 507, not sent to sign in
// again (which could not be stored either); without a session cookie the gate is as before.
TEST_F(PdhAuth, AFullDiskIsToldNotTakenForASignedOutSession) {
  user("alice", "user");
  // Signing in must come before the fault is set, since a session could not be stored afterwards.
  std::string a = sign_in("alice");
  ASSERT_EQ(a.size(), 32u);
  // The store as the server opens it: its fatal hook is the watch's.
  close_db();
  std::string path = dir + "/velmo.db";
  KELU_OPTS o{};
  o.kv.path = path.c_str();
  o.kv.fatal_hook = pd_db_watch_on_fatal;
  ASSERT_EQ(kelu_open(&o, &db), 0u);
  // The environment would otherwise still hold the handle that close_db has just closed.
  pd_env_get()->db = db;
  zvfs_io_set_fault(no_space_for_writes, nullptr);
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_json(&k, "{\"x\":1}"), 0u);
  // This write is there to fail. It trips the fatal hook, which records the full disk, and the two
  // checks below confirm that state before a request is sent.
  EXPECT_NE(kelu_put_new(db, "notes", k, nullptr), 0u);
  kul_destroy(&k);
  ASSERT_TRUE(pd_db_disk_full());
  ASSERT_NE(kelu_store_fault(db), 0u);

  // The first two carry a session that cannot be looked up now, and the third is a sign-in. None
  // may be answered with a redirect to the login page, which would look like a session that had
  // ended.
  for (const resp &r : {get("/probe", a), post("/probe", "x=1", a), post("/login.html", "__username__=alice&__password__=pw")}) {
    EXPECT_EQ(r.status, 507) << r.raw;
    EXPECT_NE(r.body.find("disk is full"), std::string::npos) << r.raw;
  }
  resp anon = get("/probe");
  EXPECT_EQ(anon.status, 302);
  EXPECT_EQ(anon.header("location"), "/login.html");

  // Space back: the watch reopens the store and the session works again.
  auto space_back = [&] {
    // The fault is lifted before the watch starts, so that reopening can succeed. The loop polls
    // every 50 ms up to 400 times, about 20 s, and the watch is stopped before the result is
    // asserted, so a failure does not leave it running.
    zvfs_io_set_fault(nullptr, nullptr);
    ASSERT_EQ(pd_db_watch_start(), 0u);
    bool back = false;
    for (int i = 0; i < 400 && !back; ++i) {
      back = !pd_db_disk_full();
      if (!back) usleep(50 * 1000);
    }
    pd_db_watch_stop();
    ASSERT_TRUE(back);
  };
  space_back();
  EXPECT_EQ(get("/probe", a).status, 200);

  // A store that reads but cannot write: the password is checked, its session not stored.
  zvfs_io_set_fault(no_space_for_writes, nullptr);
  // The store has just been reopened and can be read, so the password check passes. The failure
  // comes one step later, when the new session is written, and must give the same 507.
  resp late = post("/login.html", "__username__=alice&__password__=pw");
  EXPECT_EQ(late.status, 507) << late.raw;
  space_back();
  EXPECT_EQ(sign_in("alice").size(), 32u) << "a failed store counts no failed sign-in";
}

TEST(PdhProxy, TrustedListTakesAddressesAndNetworks) {
  // Spaces around the commas are accepted, and one list may mix single addresses with IPv4 and
  // IPv6 networks. For example, 2001:db8::1 falls within the /32 and 2001:db9::1 does not.
  ASSERT_EQ(pdh_proxy_trusted_set("10.0.0.0/8 , 192.0.2.7,2001:db8::/32"), 0u);
  struct {
    const char *ip;
    bool trusted;
  } cases[] = {{"10.1.2.3", true},     {"11.0.0.1", false},  {"192.0.2.7", true}, {"192.0.2.8", false},
               {"2001:db8::1", true}, {"2001:db9::1", false}, {"127.0.0.1", false}, {"junk", false}, {"", false}};
  for (auto &c : cases) EXPECT_EQ(pdh_proxy_trusted(c.ip), c.trusted) << c.ip;
  // Prefix lengths are bounded by the address family, 32 for IPv4 and 128 for IPv6, so 33 and 129
  // are refused. So are a host name and a slash with nothing after it.
  for (const char *bad : {"10.0.0.0/33", "example.org", "10.0.0.1/", "::1/129"})
    EXPECT_EQ(pdh_proxy_trusted_set(bad), (zvrc)ZV_ERROR_INVALID_ARGS) << bad;
  ASSERT_EQ(pdh_proxy_trusted_set(nullptr), 0u);
  EXPECT_TRUE(pdh_proxy_trusted("127.0.0.1"));
  EXPECT_TRUE(pdh_proxy_trusted("127.8.9.10"));
  EXPECT_TRUE(pdh_proxy_trusted("::1"));
  EXPECT_FALSE(pdh_proxy_trusted("192.0.2.7"));
}

}  // namespace
