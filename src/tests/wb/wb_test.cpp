// Black-box tests of the whiteboard against the real executable over its WebSocket: title first,
// sync, presence, element merge by version, read-only rules, saving after the last connection
// and reloading, expiry by the periodic pass, the size limits and the byte allowances in total
// and per room owner, boards closed when the sign-in ends, and the Origin check. Rooms and
// memberships are stored documents put into the database before the server starts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "kelu.h"
#include "pd_server.h"
#include "pd_server_db.h"
#include "pd_ws_client.h"
#include "kul_json.h"
#include "zvpool.h"
#include "zvutf8.h"

namespace {

const char *k_pw = "Corr3ct-horse-battery";
const char *k_cid = "0a1b2c3d-1111-4000-8000-00000000c1d0";      // an ordinary room
const char *k_webinar = "0a1b2c3d-2222-4000-8000-00000000c1d0";  // flags bit 2

std::string room_path(const char *cid, const std::string &username = "") {
  return std::string("/whiteboard/ws/") + cid + (username.empty() ? "" : "?username=" + username);
}

// The stored users' ids by name.
std::map<std::string, int64_t> user_ids(KELU *db) {
  std::map<std::string, int64_t> ids;
  KELU_LIST *l = nullptr;
  EXPECT_EQ(kelu_list_text(db, "users", "/*", 0, &l), 0u);
  for (KELU_DOC *d = l ? l->first : nullptr; d; d = d->next) {
    const char *name = nullptr;
    if (!kul_object_get_str(d->raw, "name", &name) && name) ids[name] = d->id;
  }
  kelu_list_destroy(&l);
  return ids;
}

class Wb : public ::testing::Test {
 protected:
  pd_test::PdServer s;
  std::map<std::string, std::string> sid;  // user name -> session

  void TearDown() override {
    if (s.pid() > 0) {
      EXPECT_EQ(s.stop(), 0) << s.log();
    }
  }

  // Users admin (owner of both rooms, stored as such), bob (member of both), carol (member of
  // none).
  void start(const std::string &config = "") {
    pd_test::ServerOptions o;
    o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    o.config = config;
    ASSERT_TRUE(s.start(o)) << s.log();
    std::string admin = pd_test::sign_in(s, "admin", k_pw);
    ASSERT_EQ(admin.size(), 32u);
    for (const char *u : {"bob", "carol"}) {
      pd_test::Response r = s.post("/admin/user/update", std::string("name=") + u + "&password=" + u + "-pass-123&perms=user",
                                   "application/x-www-form-urlencoded", s.cookie_header(admin));
      ASSERT_EQ(r.status, 200) << r.raw;
    }
    ASSERT_EQ(s.stop(), 0) << s.log();
    pd_test::with_server_db(s, [&](KELU *db) {
      std::map<std::string, int64_t> ids = user_ids(db);
      ASSERT_EQ(ids.size(), 3u);
      std::string name_json = "\"<img src=x onerror=\\\"alert(1)\\\">Zo\xc3\xab & co\"";
      std::string owner = ",\"owner\":" + std::to_string(ids["admin"]);
      pd_test::db_put(db, "rooms", std::string("{\"uuid\":\"0a1b2c3d-1111-4000-8000-000000000001\",\"cid\":\"") + k_cid +
                           "\",\"name\":" + name_json + ",\"flags\":0" + owner + "}");
      pd_test::db_put(db, "rooms", std::string("{\"uuid\":\"0a1b2c3d-2222-4000-8000-000000000001\",\"cid\":\"") + k_webinar +
                           "\",\"name\":\"Webinar\",\"flags\":2" + owner + "}");
      for (const char *cid : {k_cid, k_webinar}) {
        pd_test::db_put(db, "joins", "{\"k\":\"" + std::to_string(ids["admin"]) + ":" + cid + "\",\"o\":true}");
        pd_test::db_put(db, "joins", "{\"k\":\"" + std::to_string(ids["bob"]) + ":" + cid + "\",\"o\":false}");
      }
    });
    restart(config);
  }
  void restart(const std::string &config) {
    if (s.pid() > 0) {
      ASSERT_EQ(s.stop(), 0) << s.log();
    }
    pd_test::ServerOptions o;
    o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    o.config = config;
    ASSERT_TRUE(s.start(o)) << s.log();
    sid["admin"] = pd_test::sign_in(s, "admin", k_pw);
    sid["bob"] = pd_test::sign_in(s, "bob", "bob-pass-123");
    sid["carol"] = pd_test::sign_in(s, "carol", "carol-pass-123");
    for (auto &kv : sid) ASSERT_EQ(kv.second.size(), 32u) << kv.first;
  }
  // Every stored whiteboard document as JSON, joined by blanks (the server must be stopped).
  std::string stored_boards() {
    std::string out;
    pd_test::with_server_db(s, [&](KELU *db) {
      KELU_LIST *l = nullptr;
      zvrc rc = kelu_list_text(db, "whiteboards", "/*", 0, &l);
      ASSERT_TRUE(rc == 0 || rc == 70004) << rc;
      for (KELU_DOC *d = l ? l->first : nullptr; d; d = d->next) {
        zvxstr *x = zvxstr_create();
        EXPECT_EQ(kul_as_json(d->raw, kul_xstr_printer, x, 0), 0u);
        out += std::string(zvxstr_data(x)) + " ";
        zvxstr_destroy(x);
      }
      kelu_list_destroy(&l);
    });
    return out;
  }

  // Opens a board as user (none: no session); the upgrade status.
  int open(pd_test::WsClient &c, const std::string &user, const char *cid, const std::string &username,
           const std::string &extra = "") {
    std::string h = extra;
    if (!user.empty()) h += pd_test::PdServer::cookie_header(sid[user]);
    return c.open(s.port(), room_path(cid, username), h);
  }
  // Opens and reads the title and the sync; the sync text.
  std::string join(pd_test::WsClient &c, const std::string &user, const char *cid, const std::string &username) {
    EXPECT_EQ(open(c, user, cid, username), 101) << c.head();
    std::string title = c.read_text(5000);
    EXPECT_EQ(title.rfind("{\"title\":", 0), 0u) << title << s.log();
    return c.read_text(5000);
  }
  // True when nothing but the pong comes back to a ping: no message was queued before it.
  static bool quiet(pd_test::WsClient &c) {
    c.send_text(R"({"ping":true})");
    return c.read_text(5000) == R"({"pong":true})";
  }
};

TEST_F(Wb, TitleSyncAndPresence) {
  start();
  pd_test::WsClient a, b;
  ASSERT_EQ(open(a, "admin", k_cid, "Ann"), 101) << a.head();
  // The room's name is text: it travels as a JSON string, escaped, never as markup.
  EXPECT_EQ(a.read_text(5000), std::string("{\"title\":\"<img src=x onerror=\\\"alert(1)\\\">Zo\xc3\xab & co\"}"));
  EXPECT_EQ(a.read_text(5000), R"({"sync":{"e":{},"c":{}},"readonly":false})");

  EXPECT_EQ(join(b, "bob", k_cid, "B%3Cb%3Eob"), R"({"sync":{"e":{},"c":{"1":{"username":"Ann"}}},"readonly":false})")
      << "the other writer's state, not its own";
  EXPECT_EQ(a.read_text(5000), R"({"c":{"2":{"username":"B<b>ob"}}})") << "the newcomer is announced";

  b.send_text(R"({"s":{"pointer":{"x":1,"y":2}}})");
  EXPECT_EQ(a.read_text(5000), R"({"c":{"2":{"pointer":{"x":1,"y":2}}}})");
  b.send_text(R"({"s":{"pointer":{"x":5},"username":"Bo"}})");
  EXPECT_EQ(a.read_text(5000), R"({"c":{"2":{"pointer":{"x":5},"username":"Bo"}}})");
  EXPECT_TRUE(quiet(b)) << "the sender gets no echo";

  pd_test::WsClient c;
  EXPECT_EQ(join(c, "admin", k_cid, "Ann2"),
            R"({"sync":{"e":{},"c":{"2":{"username":"Bo","pointer":{"x":5,"y":2}},"1":{"username":"Ann"}}},"readonly":false})")
      << "states merge";
  EXPECT_EQ(a.read_text(5000), R"({"c":{"3":{"username":"Ann2"}}})");
  EXPECT_EQ(b.read_text(5000), R"({"c":{"3":{"username":"Ann2"}}})");

  b.close_fd();
  EXPECT_EQ(a.read_text(5000), R"({"c":{"2":{"isDeleted":true}}})");
  EXPECT_EQ(c.read_text(5000), R"({"c":{"2":{"isDeleted":true}}})");

  c.send_text("not json");
  EXPECT_TRUE(c.closed_within(5000));
  EXPECT_TRUE(s.wait_log("Whiteboard msg handler error"));
}

TEST_F(Wb, ElementsMergeByVersion) {
  start();
  pd_test::WsClient a, b;
  join(a, "admin", k_cid, "Ann");
  join(b, "bob", k_cid, "Bob");
  ASSERT_EQ(a.read_text(5000), R"({"c":{"2":{"username":"Bob"}}})");

  struct {
    const char *what;
    pd_test::WsClient *from, *to;
    const char *sent;
    const char *relayed;  // to the other client, "" for none
    const char *answer;   // to the sender (after its pong)
  } cases[] = {
      {"new element, id member dropped", &a, &b, R"({"e":{"el1":{"id":"el1","version":5,"versionNonce":10,"x":1,"y":1}}})",
       R"({"e":{"el1":{"version":5,"versionNonce":10,"x":1,"y":1}}})", ""},
      {"same version, lower nonce: refused", &b, &a, R"({"e":{"el1":{"version":5,"versionNonce":9,"x":2}}})", "",
       R"("e":{"el1":{"version":5,"versionNonce":10,"x":1,"y":1}})"},
      {"same version, same nonce: refused", &b, &a, R"({"e":{"el1":{"version":5,"versionNonce":10,"x":2}}})", "",
       R"("e":{"el1":{"version":5,"versionNonce":10,"x":1,"y":1}})"},
      {"same version, higher nonce: merged", &b, &a, R"({"e":{"el1":{"version":5,"versionNonce":11,"x":3}}})",
       R"({"e":{"el1":{"version":5,"versionNonce":11,"x":3}}})", ""},
      {"lower version: refused", &a, &b, R"({"e":{"el1":{"version":4,"versionNonce":99,"x":4}}})", "",
       R"("e":{"el1":{"version":5,"versionNonce":11,"x":3,"y":1}})"},
      {"no version against a stored element: refused", &a, &b, R"({"e":{"el1":{"x":4}}})", "",
       R"("e":{"el1":{"version":5,"versionNonce":11,"x":3,"y":1}})"},
      {"higher version, a null removes", &a, &b, R"({"e":{"el1":{"version":6,"versionNonce":1,"y":null}}})",
       R"({"e":{"el1":{"version":6,"versionNonce":1,"y":null}}})", ""},
      {"new element without version", &b, &a, R"({"e":{"el2":{"type":"text"}}})", R"({"e":{"el2":{"type":"text"}}})", ""},
      {"element text stays text", &b, &a, R"({"e":{"el3":{"text":"<script>x</script>"}}})",
       R"({"e":{"el3":{"text":"<script>x</script>"}}})", ""},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    std::string sent = k.sent;
    if (*k.answer) sent.insert(1, "\"ping\":true,");
    k.from->send_text(sent);
    if (*k.answer) {
      EXPECT_EQ(k.from->read_text(5000), std::string("{\"pong\":true,") + k.answer + "}");
    } else {
      EXPECT_TRUE(quiet(*k.from));
    }
    if (*k.relayed) {
      EXPECT_EQ(k.to->read_text(5000), k.relayed);
    }
    EXPECT_TRUE(quiet(*k.to)) << "nothing else reached the other client";
  }
  pd_test::WsClient c;
  std::string sync = join(c, "bob", k_cid, "Bob2");
  EXPECT_NE(sync.find(R"("el1":{"version":6,"versionNonce":1,"x":3})"), std::string::npos) << sync;
  EXPECT_NE(sync.find(R"("el2":{"type":"text"})"), std::string::npos) << sync;
}

TEST_F(Wb, ReadOnlyWhereTheRulesSayAndRefusedOtherwise) {
  start();
  // Public access off: nobody but members gets in.
  for (const char *who : {"carol", ""}) {
    SCOPED_TRACE(*who ? who : "signed out");
    pd_test::WsClient c;
    ASSERT_EQ(open(c, who, k_cid, "X"), 101);
    EXPECT_TRUE(c.closed_within(5000));
    EXPECT_EQ(c.read_text(200), "");
  }
  pd_test::WsClient unknown;
  ASSERT_EQ(open(unknown, "admin", "0a1b2c3d-9999-4000-8000-00000000c1d0", "Ann"), 101);
  EXPECT_TRUE(unknown.closed_within(5000)) << "a room that does not exist";
  EXPECT_EQ(s.get("/whiteboard/ws/0a1b2c3d-1111-4000-8000-00000000C1D0", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                                          "Sec-WebSocket-Version: 13\r\n"
                                                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
                .status,
            302)
      << "not a cid: no whiteboard route takes it, so the gate does";

  restart("[whiteboard]\npublic_available = true\n");
  pd_test::WsClient owner;
  join(owner, "admin", k_cid, "Ann");
  struct {
    const char *who, *cid, *username;
    bool readonly;
  } cases[] = {
      {"carol", k_cid, "Carol", true},  // not a member
      {"", k_cid, "Anon", true},        // signed out
      {"bob", k_cid, "", true},         // a member without a user name
      {"bob", k_webinar, "Bob", true},  // a member in a webinar
      {"admin", k_webinar, "Ann", false},  // the webinar's owner
      {"bob", k_cid, "Bob", false},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(std::string(*k.who ? k.who : "signed out") + " in " + k.cid + " as " + k.username);
    pd_test::WsClient c;
    std::string sync = join(c, k.who, k.cid, k.username);
    EXPECT_NE(sync.find(k.readonly ? "\"readonly\":true" : "\"readonly\":false"), std::string::npos) << sync;
    if (k.cid == k_cid) {
      if (k.readonly) {
        EXPECT_TRUE(quiet(owner)) << "a read-only arrival is not announced";
      } else {
        EXPECT_NE(owner.read_text(5000).find("\"username\":\"Bob\""), std::string::npos);
      }
    }
    c.send_text(R"({"ping":true,"e":{"ro":{"version":1,"versionNonce":1}},"s":{"pointer":{"x":1}}})");
    EXPECT_EQ(c.read_text(5000), R"({"pong":true})");
    if (k.cid == k_cid) {
      if (k.readonly) {
        EXPECT_TRUE(quiet(owner)) << "a read-only client's elements and state go nowhere";
      } else {
        std::string relayed = owner.read_text(5000);
        EXPECT_EQ(relayed.rfind(R"({"e":{"ro":{"version":1,"versionNonce":1}},"c":{")", 0), 0u) << relayed;
        EXPECT_NE(relayed.find(R"(":{"pointer":{"x":1}}}})"), std::string::npos) << relayed;
      }
    }
    c.close_fd();
    if (k.cid == k_cid && !k.readonly) {
      EXPECT_NE(owner.read_text(5000).find("isDeleted"), std::string::npos);
    } else if (k.cid == k_cid) {
      EXPECT_TRUE(quiet(owner)) << "nor its departure";
    }
  }
  // The read-only client sees the writers' changes.
  pd_test::WsClient viewer;
  std::string sync = join(viewer, "carol", k_cid, "Carol");
  EXPECT_NE(sync.find(R"("c":{"1":{"username":"Ann"}})"), std::string::npos) << sync;
  owner.send_text(R"({"e":{"v":{"version":1,"versionNonce":1}}})");
  EXPECT_EQ(viewer.read_text(5000), R"({"e":{"v":{"version":1,"versionNonce":1}}})");
}

TEST_F(Wb, SavedAfterTheLastConnectionAndReloaded) {
  start();
  {
    pd_test::WsClient a, b;
    join(a, "admin", k_cid, "Ann");
    join(b, "bob", k_cid, "Bob");
    ASSERT_EQ(a.read_text(5000), R"({"c":{"2":{"username":"Bob"}}})");
    a.send_text(R"({"e":{"keep":{"version":2,"versionNonce":3,"text":"hello"}}})");
    ASSERT_TRUE(quiet(a));
  }
  {
    pd_test::WsClient ro;
    join(ro, "bob", k_webinar, "Bob");  // read-only only: nothing to save
    ro.send_text(R"({"e":{"no":{"version":1,"versionNonce":1}}})");
    ASSERT_TRUE(quiet(ro));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  restart("");
  pd_test::WsClient c;
  EXPECT_EQ(join(c, "bob", k_cid, "Bob"),
            R"({"sync":{"e":{"keep":{"version":2,"versionNonce":3,"text":"hello"}},"c":{}},"readonly":false})");
  c.send_text(R"({"e":{"keep":{"version":3,"versionNonce":1,"text":"again"}}})");
  ASSERT_TRUE(quiet(c));
  c.close_fd();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(s.stop(), 0) << s.log();
  std::string docs = stored_boards();
  EXPECT_NE(docs.find(std::string("\"elements\":{\"keep\":{\"version\":3,\"versionNonce\":1,\"text\":\"again\"}},\"cid\":\"") +
                      k_cid + "\""),
            std::string::npos)
      << docs;
  EXPECT_EQ(docs.find(k_webinar), std::string::npos) << "a board only read-only clients opened is not saved";
  EXPECT_EQ(docs.find(" {"), std::string::npos) << "one document per board, replaced: " << docs;
}

TEST_F(Wb, BoardOpenAtShutdownIsSaved) {
  start();
  pd_test::WsClient a;
  join(a, "admin", k_cid, "Ann");
  a.send_text(R"({"e":{"late":{"version":1,"versionNonce":1}}})");
  ASSERT_TRUE(quiet(a));
  ASSERT_EQ(s.stop(), 0) << s.log();
  EXPECT_NE(stored_boards().find(R"("elements":{"late":{"version":1,"versionNonce":1}})"), std::string::npos) << s.log();
}

TEST_F(Wb, SavedBoardsExpireByThePeriodicPass) {
  const std::string config = "[whiteboard]\nroom_data_ttl_sec = 1\n[periodic_worker]\ncheck_timeout_sec = 1\n";
  start(config);
  {
    pd_test::WsClient a;
    join(a, "admin", k_cid, "Ann");
    a.send_text(R"({"e":{"gone":{"version":1,"versionNonce":1}}})");
    ASSERT_TRUE(quiet(a));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  pd_test::WsClient b;
  EXPECT_EQ(join(b, "admin", k_cid, "Ann"), R"({"sync":{"e":{},"c":{}},"readonly":false})");
  b.close_fd();
  ASSERT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(s.log().find("not saved"), std::string::npos) << s.log();
}

TEST_F(Wb, SizeLimits) {
  start();
  pd_test::WsClient a, b;
  join(a, "admin", k_cid, "Ann");
  join(b, "bob", k_cid, "Bob");
  ASSERT_EQ(a.read_text(5000), R"({"c":{"2":{"username":"Bob"}}})");

  // An element over 256 KiB is refused, a smaller one beside it goes through.
  std::string big = "{\"e\":{\"big\":{\"version\":1,\"versionNonce\":1,\"d\":\"" + std::string(256 * 1024, 'x') +
                    "\"},\"ok\":{\"version\":1,\"versionNonce\":1}}}";
  a.send_text(big);
  EXPECT_EQ(b.read_text(5000), R"({"e":{"ok":{"version":1,"versionNonce":1}}})");
  EXPECT_TRUE(s.wait_log("1 elements refused as too large or invalid"));
  // Growing a stored element past the limit is refused too; the sender gets the stored one.
  a.send_text("{\"ping\":true,\"e\":{\"ok\":{\"version\":2,\"versionNonce\":1,\"d\":\"" + std::string(256 * 1024, 'y') +
              "\"}}}");
  EXPECT_EQ(a.read_text(5000), R"({"pong":true,"e":{"ok":{"version":1,"versionNonce":1}}})");
  // Ids that differ only in case cannot be stored side by side; an overlong id is refused.
  a.send_text(R"({"e":{"OK":{"version":1,"versionNonce":1}}})");
  a.send_text("{\"e\":{\"" + std::string(129, 'i') + "\":{\"version\":1,\"versionNonce\":1}}}");
  EXPECT_TRUE(quiet(a));
  EXPECT_TRUE(quiet(b)) << "neither was relayed";

  // A state over 4 KiB is refused.
  a.send_text("{\"s\":{\"username\":\"" + std::string(5000, 'n') + "\"}}");
  EXPECT_TRUE(quiet(b));
  EXPECT_TRUE(s.wait_log("too large, refused"));

  // The board takes 10000 elements; the next new one is refused, changes of stored ones go on.
  std::string many = "{\"e\":{";
  for (int i = 1; i < 10000; ++i) many += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  many += "}}";
  a.send_text(many);
  EXPECT_NE(b.read_text(10000).find("\"9999\":{}"), std::string::npos);
  a.send_text(R"({"e":{"one-too-many":{}}})");
  EXPECT_TRUE(quiet(a));
  EXPECT_TRUE(quiet(b));
  EXPECT_TRUE(s.wait_log("1 as over the board's limits"));
  a.send_text(R"({"e":{"ok":{"version":3,"versionNonce":1}}})");
  EXPECT_EQ(b.read_text(5000), R"({"e":{"ok":{"version":3,"versionNonce":1}}})");

  // A message over 1 MiB closes the connection.
  a.send_text(std::string((1u << 20) + 1, ' '));
  EXPECT_TRUE(a.closed_within(5000));
  EXPECT_EQ(a.last_close_code, 1009);
}

// A new element of about 200 KB with that id, as one message.
std::string element_200k(const std::string &id) {
  return "{\"e\":{\"" + id + "\":{\"version\":1,\"versionNonce\":1,\"d\":\"" + std::string(200000, 'x') + "\"}}}";
}

// Whether the element reaches the observer (a relay comes within 1.5 s).
bool relayed(pd_test::WsClient &writer, pd_test::WsClient &observer, const std::string &id) {
  writer.send_text(element_200k(id));
  std::string m = observer.read_text(1500);
  return m.find("\"" + id + "\"") != std::string::npos;
}

TEST_F(Wb, TotalAllowanceRefusesGrowthUntilAClosedBoardGivesItBack) {
  const std::string config = "[whiteboard]\nmax_total_mb = 1\n";
  start(config);
  pd_test::WsClient a, watch, w, watch_w;
  join(a, "admin", k_cid, "Ann");
  join(watch, "bob", k_cid, "Bob");
  ASSERT_EQ(a.read_text(5000), R"({"c":{"2":{"username":"Bob"}}})");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(relayed(a, watch, "a" + std::to_string(i))) << i << s.log();
  join(w, "admin", k_webinar, "Ann");
  join(watch_w, "bob", k_webinar, "Bob");  // read-only in a webinar, but sees the changes
  EXPECT_FALSE(relayed(w, watch_w, "w0")) << "another board passed the total";
  EXPECT_TRUE(s.wait_log("1 as over the board's limits"));
  // Once the first board is saved and gone its bytes come back.
  a.close_fd();
  watch.close_fd();
  bool back = false;
  for (int i = 1; i < 20 && !back; ++i) back = relayed(w, watch_w, "w" + std::to_string(i));
  EXPECT_TRUE(back) << s.log();
}

// Each element counts for the user who wrote it last: a member drawing on the owner's board
// uses up his own allowance, never the owner's, and stored boards keep each writer's share.
TEST_F(Wb, AllowanceCountsEachWritersElementsOpenAndStored) {
  const std::string config = "[whiteboard]\nmax_user_mb = 1\n";
  start(config);
  const std::string small = "\"version\":2,\"versionNonce\":1,\"d\":\"" + std::string(20000, 's') + "\"";
  {
    pd_test::WsClient a, b;
    join(a, "admin", k_cid, "Ann");
    join(b, "bob", k_cid, "Bob");
    ASSERT_EQ(a.read_text(5000), R"({"c":{"2":{"username":"Bob"}}})");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(relayed(b, a, "b" + std::to_string(i))) << i << s.log();
    EXPECT_FALSE(relayed(b, a, "b5")) << "the member's allowance is used up";
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(relayed(a, b, "a" + std::to_string(i))) << i << s.log();
    EXPECT_FALSE(relayed(a, b, "a5")) << "and the owner's own";
    // An element the owner rewrites is the owner's now: the member's bytes come back.
    a.send_text("{\"e\":{\"b0\":{" + small + "}}}");
    ASSERT_NE(b.read_text(5000).find("\"b0\""), std::string::npos);
    EXPECT_FALSE(relayed(a, b, "a6")) << "the owner took the rewritten element on";
    EXPECT_TRUE(relayed(b, a, "b6")) << s.log();
  }
  // After a restart the board is only a document: each writer's share still counts for him.
  restart(config);
  pd_test::WsClient w, watch_w;
  join(w, "admin", k_webinar, "Ann");
  join(watch_w, "bob", k_webinar, "Bob");
  EXPECT_FALSE(relayed(w, watch_w, "w1")) << s.log();
  w.send_text("{\"e\":{\"small\":{\"version\":1,\"versionNonce\":1,\"d\":\"" + std::string(20000, 's') + "\"}}}");
  EXPECT_NE(watch_w.read_text(5000).find("\"small\""), std::string::npos) << "what is left of the allowance is usable";
  pd_test::WsClient a, b;
  join(a, "admin", k_cid, "Ann");
  join(b, "bob", k_cid, "Bob");
  EXPECT_FALSE(relayed(b, a, "b7")) << "the member's stored share counts";
}

// A board stored before writers were kept counts wholly for its stored owner.
TEST_F(Wb, OlderStoredBoardsCountForTheirOwner) {
  const std::string config = "[whiteboard]\nmax_user_mb = 1\n";
  start(config);
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::with_server_db(s, [&](KELU *db) {
    KELU_LIST *l = nullptr;
    ASSERT_EQ(kelu_list_text(db, "users", "/[name = admin]", 0, &l), 0u);
    ASSERT_TRUE(l && l->first);
    int64_t admin = l->first->id;
    kelu_list_destroy(&l);
    pd_test::db_put(db, "whiteboards",
                    std::string("{\"ctime\":1,\"elements\":{\"old\":{\"version\":1,\"versionNonce\":1}},\"cid\":\"") +
                        k_webinar + "\",\"owner\":" + std::to_string(admin) + ",\"bytes\":900000}");
  });
  restart(config);
  pd_test::WsClient a, b;
  join(a, "admin", k_cid, "Ann");
  join(b, "bob", k_cid, "Bob");
  ASSERT_EQ(a.read_text(5000), R"({"c":{"2":{"username":"Bob"}}})");
  EXPECT_FALSE(relayed(a, b, "a0")) << "the older board's bytes are the owner's";
  EXPECT_TRUE(relayed(b, a, "b0")) << "and nobody else's";
}

// Stores json with every '~' of its keys and texts turned into the byte 0xff, as a damaged disk
// could leave it (the JSON parser takes no such text).
void db_put_damaged(KELU *db, const char *coll, const std::string &json) {
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_json(&k, json.c_str()), 0u) << json;
  zvpool *pool = zvpool_create(0);
  KUL_NODE *root = nullptr;
  ASSERT_EQ(kul_to_node(k, &root, true, pool), 0u);
  kul_destroy(&k);
  std::function<void(KUL_NODE *)> damage = [&](KUL_NODE *n) {
    for (; n; n = n->next) {
      if (n->key) {
        for (int i = 0; i < n->klidx; ++i)
          if (n->key[i] == '~') ((char *)n->key)[i] = (char)0xff;
      }
      if (n->type == KUL_TYPE_STR) {
        for (int i = 0; i < n->vsize; ++i)
          if (n->value.str[i] == '~') ((char *)n->value.str)[i] = (char)0xff;
      }
      damage(n->child);
    }
  };
  damage(root->child);
  ASSERT_EQ(kul_from_node(&k, root), 0u);
  ASSERT_EQ(kelu_put_new(db, coll, k, nullptr), 0u);
  kul_destroy(&k);
  zvpool_destroy(pool);
}

// A damaged byte in a stored room name or element id never goes out raw: every text frame is
// valid UTF-8 (a browser drops the socket otherwise) and the log names the document.
TEST_F(Wb, DamagedStoredBytesGoOutReplaced) {
  const char *cid = "0a1b2c3d-3333-4000-8000-00000000c1d0";
  start();
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::with_server_db(s, [&](KELU *db) {
    const int64_t admin = pd_test::user_id(db, "admin");
    db_put_damaged(db, "rooms", std::string("{\"uuid\":\"0a1b2c3d-3333-4000-8000-000000000001\",\"cid\":\"") + cid +
                                    "\",\"name\":\"Dam~aged\",\"flags\":0,\"owner\":" + std::to_string(admin) + "}");
    pd_test::db_put(db, "joins", "{\"k\":\"" + std::to_string(admin) + ":" + cid + "\",\"o\":true}");
    db_put_damaged(db, "whiteboards",
                   std::string("{\"ctime\":1,\"elements\":{\"el~1\":{\"version\":1,\"versionNonce\":1}},\"cid\":\"") +
                       cid + "\",\"owner\":" + std::to_string(admin) + "}");
  });
  restart("");
  pd_test::WsClient a;
  ASSERT_EQ(open(a, "admin", cid, "Ann"), 101) << a.head();
  const std::string title = a.read_text(5000), sync = a.read_text(5000);
  for (const std::string &t : {title, sync}) {
    EXPECT_TRUE(zvutf8_valid(t.data(), t.size())) << t;
  }
  EXPECT_EQ(title.rfind("{\"title\":", 0), 0u) << title << s.log();
  EXPECT_NE(title.find("Dam\xef\xbf\xbd"), std::string::npos) << title;
  EXPECT_NE(sync.find("el\xef\xbf\xbd"), std::string::npos) << sync;
  EXPECT_TRUE(quiet(a)) << "the socket stays";
  EXPECT_TRUE(s.wait_log(std::string("Whiteboard ") + cid)) << s.log();
}

TEST_F(Wb, EndedSignInClosesTheBoard) {
  start();
  const std::string form = "application/x-www-form-urlencoded";
  std::string list = s.get("/admin/user/list?query=bob", s.cookie_header(sid["admin"])).body;
  size_t at = list.find("\"uuid\":\"");
  ASSERT_NE(at, std::string::npos) << list;
  std::string bob_uuid = list.substr(at + 8, 36);
  pd_test::WsClient a;
  join(a, "admin", k_cid, "Ann");
  // Each way of ending bob's sign-in closes his open board, and the others are told he left.
  std::function<void()> enders[] = {
      [&] { ASSERT_EQ(s.post("/logout", "", "application/x-www-form-urlencoded", s.cookie_header(sid["bob"])).status, 302); },
      [&] {
        ASSERT_EQ(s.post("/admin/user/update", "uuid=" + bob_uuid + "&name=bob&password=bob-pass-456&perms=user", form,
                         s.cookie_header(sid["admin"]))
                      .status,
                  200);
      },
      [&] {
        ASSERT_EQ(s.post("/admin/user/remove", "uuid=" + bob_uuid, form, s.cookie_header(sid["admin"])).status, 200);
      },
  };
  const char *password_after[] = {"bob-pass-123", "bob-pass-456", "bob-pass-456"};
  int n = 1;
  for (auto &end : enders) {
    std::string id = std::to_string(++n);
    pd_test::WsClient b;
    join(b, "bob", k_cid, "Bob");
    ASSERT_EQ(a.read_text(5000), "{\"c\":{\"" + id + "\":{\"username\":\"Bob\"}}}");
    end();
    EXPECT_TRUE(b.closed_within(5000)) << "case " << n - 1;
    EXPECT_EQ(a.read_text(5000), "{\"c\":{\"" + id + "\":{\"isDeleted\":true}}}");
    sid["bob"] = pd_test::sign_in(s, "bob", password_after[n - 2]);
  }
  EXPECT_EQ(sid["bob"], "") << "removed";
  EXPECT_TRUE(quiet(a));
}

TEST_F(Wb, ForeignOriginIsRefusedAtTheUpgrade) {
  start();
  pd_test::WsClient c;
  EXPECT_EQ(open(c, "admin", k_cid, "Ann", "Origin: https://evil.example\r\n"), 403);
  EXPECT_TRUE(s.wait_log("Whiteboard upgrade from a foreign origin refused: https://evil.example"));
  pd_test::WsClient d;
  EXPECT_EQ(open(d, "admin", k_cid, "Ann", "Origin: http://127.0.0.1:" + std::to_string(s.port()) + "\r\n"), 101);
  EXPECT_EQ(d.read_text(5000).rfind("{\"title\":", 0), 0u);
}

// The boards one room owner has in memory take only the owner's share of the total: past it
// the owner's boards take no growth, while another owner's board still does.
TEST_F(Wb, OneOwnersOpenBoardsTakeOnlyTheirShareOfTheTotal) {
  const std::string config = "[whiteboard]\nmax_owner_total_mb = 1\n";
  const char *bobs = "0a1b2c3d-3333-4000-8000-00000000c1d0";
  start(config);
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::with_server_db(s, [&](KELU *db) {
    std::map<std::string, int64_t> ids = user_ids(db);
    pd_test::db_put(db, "rooms", std::string("{\"uuid\":\"0a1b2c3d-3333-4000-8000-000000000001\",\"cid\":\"") + bobs +
                                     "\",\"name\":\"Bob's\",\"flags\":0,\"owner\":" + std::to_string(ids["bob"]) + "}");
    pd_test::db_put(db, "joins", "{\"k\":\"" + std::to_string(ids["bob"]) + ":" + bobs + "\",\"o\":true}");
    pd_test::db_put(db, "joins", "{\"k\":\"" + std::to_string(ids["admin"]) + ":" + bobs + "\",\"o\":false}");
  });
  restart(config);
  pd_test::WsClient a, watch, w, watch_w, b, watch_b;
  join(a, "admin", k_cid, "Ann");
  join(watch, "bob", k_cid, "Bob");
  ASSERT_EQ(a.read_text(5000), R"({"c":{"2":{"username":"Bob"}}})");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(relayed(a, watch, "a" + std::to_string(i))) << i << s.log();
  join(w, "admin", k_webinar, "Ann");
  join(watch_w, "bob", k_webinar, "Bob");
  EXPECT_FALSE(relayed(w, watch_w, "w0")) << "the owner's second board passed the owner's share";
  EXPECT_FALSE(relayed(watch, a, "b0")) << "a member drawing on the owner's board counts for its share too";
  join(b, "bob", bobs, "Bob");
  join(watch_b, "admin", bobs, "Ann");
  EXPECT_TRUE(relayed(b, watch_b, "mine")) << "another owner's board has a share of its own";
}

// Strangers knocking and a writer sending what is refused, by the hundred: a few lines each.
TEST_F(Wb, FloodsOfRefusalsLeaveTheLogSmall) {
  start();
  const size_t before = s.log().size();
  for (int i = 0; i < 300; ++i) {
    pd_test::WsClient k;
    ASSERT_EQ(open(k, "", k_cid, "X"), 101);
    EXPECT_TRUE(k.closed_within(5000));
  }
  pd_test::WsClient a;
  join(a, "admin", k_cid, "Ann");
  const std::string big = "{\"ping\":true,\"e\":{\"big\":{\"version\":1,\"versionNonce\":1,\"d\":\"" +
                          std::string(256 * 1024, 'x') + "\"}}}";
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(a.send_text(big));
    ASSERT_EQ(a.read_text(5000), R"({"pong":true})") << i;
  }
  const std::string log = s.log().substr(before);
  auto count = [&](const std::string &needle) {
    size_t k = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++k;
    return k;
  };
  EXPECT_EQ(count("refused: not a member"), 10u);
  EXPECT_EQ(count("elements refused as too large"), 10u);
  EXPECT_LT(log.size(), 8000u);
}

}  // namespace
