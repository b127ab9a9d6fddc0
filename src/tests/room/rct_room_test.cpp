// Black-box tests of rooms over the signalling channel against the real executable and its
// real media worker: creating and joining, member lists and join events, chat to everyone
// and privately, webinar visibility, leaving, the idle close and reopening, the room history,
// /room/info and /status, the bound on rooms one user owns, the bounds on guest accounts a link
// creates, room information for the room's people only, control bytes in chat and farewells,
// the rooms of a hung worker, and the refusals of bad uuids, names, guests and strangers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "kul_json.h"
#include "pd_server.h"
#include "pd_wait.h"
#include "pd_ws_client.h"

namespace {

const char *k_pw = "Corr3ct-horse-battery";
const char *k_form = "application/x-www-form-urlencoded";

// A parsed JSON text in its own pool.
struct Json {
  zvpool *pool = zvpool_create(4096);
  KUL_NODE *root = nullptr;
  explicit Json(const std::string &text) {
    if (kul_node_from_json(text.c_str(), &root, pool)) root = nullptr;
  }
  ~Json() { zvpool_destroy(pool); }
  static KUL_NODE *at(const KUL_NODE *n, const std::string &key) {
    if (!n || n->type != KUL_TYPE_OBJECT) return nullptr;
    for (KUL_NODE *c = n->child; c; c = c->next) {
      if (c->key && std::string(c->key, (size_t)c->klidx) == key) return c;
    }
    return nullptr;
  }
  KUL_NODE *operator[](const std::string &key) const { return at(root, key); }
  std::string str(const std::string &key) const {
    KUL_NODE *n = at(root, key);
    return n && n->type == KUL_TYPE_STR ? std::string(n->value.str, (size_t)n->vsize) : "";
  }
  // The keys of the root object, comma-separated, in order.
  std::string keys() const {
    std::string out;
    for (KUL_NODE *c = root && root->type == KUL_TYPE_OBJECT ? root->child : nullptr; c; c = c->next)
      out += (out.empty() ? "" : ",") + std::string(c->key, (size_t)c->klidx);
    return out;
  }
};

// One signed-in browser on the channel: replies by hook, everything else queued as events.
struct Browser {
  pd_test::WsClient ws;
  std::deque<std::string> events;
  int next_hook = 1;

  // extra: headers of the upgrade (a proxy's X-Forwarded-For).
  bool open(const pd_test::PdServer &s, const std::string &sid, const std::string &extra = "") {
    std::string t = pd_test::ticket_of(s, sid);
    if (t.size() != 36 || ws.open(s.port(), "/ws/channel", extra) != 101 || !ws.send_text(t)) return false;
    return ws.read_text(5000) == "{}";
  }
  // Sends the command with a fresh hook and answers the reply ("" on timeout).
  std::string cmd(const std::string &json_members) {
    std::string hook = "h" + std::to_string(next_hook++);
    std::string text = "{\"hook\":\"" + hook + "\"," + json_members + "}";
    if (!ws.send_text(text)) return "";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      std::string m = ws.read_text(1000);
      if (m.empty()) continue;
      if (m.find("\"hook\":\"" + hook + "\"") != std::string::npos) return m;
      events.push_back(m);
    }
    return "";
  }
  // The next queued or arriving message containing needle ("" on timeout).
  std::string wait(const std::string &needle, int timeout_ms = 5000) {
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (it->find(needle) != std::string::npos) {
        std::string m = *it;
        events.erase(it);
        return m;
      }
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      std::string m = ws.read_text(200);
      if (m.empty()) continue;
      if (m.find(needle) != std::string::npos) return m;
      events.push_back(m);
    }
    return "";
  }
};

std::string create_cmd(const std::string &room_members, const std::string &member_name) {
  return "\"cmd\":\"room_create\",\"room\":{" + room_members + "},\"member\":{\"name\":\"" + member_name + "\"}";
}

// The server's media workers: its children running in mode "w".
std::vector<pid_t> media_workers_of(pid_t server) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = pd_test::file_read(std::string("/proc/") + e->d_name + "/stat");
    std::string cmd = pd_test::file_read(std::string("/proc/") + e->d_name + "/cmdline");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 > stat.size()) continue;
    pid_t ppid = atoi(stat.c_str() + stat.find(' ', paren + 2) + 1);
    if (ppid == server && cmd.find(std::string("\0w\0", 3)) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// MT19937 as the server once drew its identifiers with, seeded by the start time.
// The seed search draws about a hundred million numbers: compiled optimised and unchecked, it
// takes a second where the sanitized debug build took minutes on a busy machine.
#define PD_TEST_HOT __attribute__((optimize("O2"), no_sanitize("address", "undefined")))

struct Mt19937 {
  uint32_t mt[624];
  int i = 624;
  PD_TEST_HOT explicit Mt19937(uint32_t seed) {
    mt[0] = seed;
    for (int k = 1; k < 624; ++k) mt[k] = 1812433253u * (mt[k - 1] ^ (mt[k - 1] >> 30)) + (uint32_t)k;
  }
  PD_TEST_HOT uint32_t next() {
    if (i >= 624) {
      for (int k = 0; k < 624; ++k) {
        uint32_t y = (mt[k] & 0x80000000u) | (mt[(k + 1) % 624] & 0x7fffffffu);
        mt[k] = mt[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
      }
      i = 0;
    }
    uint32_t y = mt[i++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y ^ (y >> 18);
  }
};

// The first two draws a uuid was made from, as far as it shows them: all of the first, the
// second without the four bits the version replaced.
const uint32_t k_second_mask = 0xFF0FFFFFu;
struct Draws {
  uint32_t first, second;
};
Draws uuid_draws(const std::string &u) {
  auto byte = [&](size_t at) { return (uint32_t)std::stoul(u.substr(at, 2), nullptr, 16); };
  const size_t at[8] = {0, 2, 4, 6, 9, 11, 14, 16};
  uint32_t w[2] = {0, 0};
  for (int b = 0; b < 8; ++b) w[b / 4] |= byte(at[b]) << (8 * (b % 4));
  return {w[0], w[1] & k_second_mask};
}

// The millisecond in [from, to] whose clock seed yields one of the uuids' pairs of draws among
// its first draws, or -1. Sixty bits per pair: a chance match is out of the question.
PD_TEST_HOT int64_t clock_seed_of(const std::vector<Draws> &uuids, int64_t from, int64_t to) {
  const Draws *u = uuids.data();  // plain pointers: the loop calls nothing unoptimised
  const size_t n = uuids.size();
  for (int64_t ms = from; ms <= to; ++ms) {
    Mt19937 mt(__builtin_bswap32((uint32_t)ms));
    uint32_t prev = mt.next();
    for (int d = 0; d < 8192; ++d) {
      uint32_t v = mt.next();
      for (size_t k = 0; k < n; ++k)
        if (prev == u[k].first && (v & k_second_mask) == u[k].second) return ms;
      prev = v;
    }
  }
  return -1;
}

class PdRooms : public ::testing::Test {
 protected:
  pd_test::PdServer s;
  std::string admin, bob, carol;
  int64_t started_from = 0, started_to = 0;

  void SetUp() override {
#ifndef VELMO_HAS_WORKER
    GTEST_SKIP() << "built without the media worker";
#endif
    pd_test::ServerOptions o;
    o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    o.config = "[room]\nidle_timeout_sec = 2\n";
    started_from = wall_ms();
    ASSERT_TRUE(s.start(o)) << s.log();
    started_to = wall_ms();
    admin = pd_test::sign_in(s, "admin", k_pw);
    ASSERT_EQ(admin.size(), 32u) << s.log();
    bob = user("bob");
    carol = user("carol");
  }
  void TearDown() override {
    if (s.pid() > 0) {
      EXPECT_EQ(s.stop(), 0) << s.log();
    }
  }
  std::string user(const std::string &name) {
    pd_test::Response r = s.post("/admin/user/update",
                                 "name=" + name + "&password=" + pd_test::form_encode(name + "-pass-123") + "&perms=user", k_form,
                                 s.cookie_header(admin));
    EXPECT_EQ(r.status, 200) << r.raw;
    std::string sid = pd_test::sign_in(s, name, name + "-pass-123");
    EXPECT_EQ(sid.size(), 32u) << name;
    return sid;
  }
  // Creates a meeting as the browser; the reply.
  std::string create(Browser &b, const std::string &extra = "", const std::string &type = "meeting") {
    return b.cmd(create_cmd(extra + "\"name\":\"Daily\",\"type\":\"" + type + "\"", "Ann"));
  }
};

TEST_F(PdRooms, TwoUsersCreateAndJoinWithEventsMembersAndChat) {
  Browser a, b, c;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  ASSERT_TRUE(c.open(s, carol));

  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  EXPECT_EQ(made.keys(), "room,cid,ts,tm,name,flags,member,owner,recording,whiteboard,rtpCapabilities,members,hook");
  std::string room = made.str("room"), cid = made.str("cid");
  EXPECT_EQ(made["flags"]->value.i64, 1 | 8 | 16) << "a meeting with both observers";
  EXPECT_TRUE(made["owner"]->value.vbool);
  EXPECT_EQ(made.str("whiteboard"), "/whiteboard/#" + cid);
  EXPECT_EQ(kul_node_children_count(made["members"]), 0);

  Json joined(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")));
  ASSERT_TRUE(joined.root) << s.log();
  EXPECT_EQ(joined.keys(), "room,cid,ts,tm,name,member,owner,recording,whiteboard,rtpCapabilities,members,hook")
      << "a join has no flags";
  EXPECT_EQ(joined.str("cid"), cid);
  EXPECT_FALSE(joined["owner"]->value.vbool);
  std::string bob_member = joined.str("member");
  KUL_NODE *first = joined["members"]->child;
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->child->value.str, 36), made.str("member"));
  EXPECT_EQ(std::string(first->child->next->value.str), "Ann");
  EXPECT_TRUE(first->child->next->next->value.vbool) << "listed as the owner";

  Json ev(a.wait("ROOM_MEMBER_JOIN"));
  EXPECT_EQ(ev.keys(), "event,room,member,name,owner");
  EXPECT_EQ(ev.str("member"), bob_member);
  EXPECT_EQ(ev.str("name"), "Bob");

  Json cj(c.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Carol")));
  ASSERT_TRUE(cj.root);
  EXPECT_EQ(kul_node_children_count(cj["members"]), 2);
  ASSERT_NE(b.wait("\"name\":\"Carol\""), "");

  // To everyone: the others get it, the sender gets the same object as its reply.
  Json pub(a.cmd(R"("cmd":"room_message","message":["hello ",{"t":"B","c":["all"]}])"));
  EXPECT_EQ(pub.keys(), "cmd,message,hook");
  std::string got_b = b.wait("\"cmd\":\"message\"");
  EXPECT_NE(got_b.find("hello <B>all</B>"), std::string::npos) << got_b;
  EXPECT_NE(c.wait("\"cmd\":\"message\""), "");

  // Privately to Bob: Carol neither gets it nor sees it in the history.
  std::string priv = a.cmd(R"("cmd":"room_message","message":["for bob"],"recipient":")" + bob_member + "\"");
  EXPECT_NE(priv.find(bob_member), std::string::npos) << priv;
  EXPECT_NE(b.wait("for bob"), "");
  EXPECT_EQ(c.wait("for bob", 1500), "");
  EXPECT_NE(b.cmd(R"("cmd":"room_messages")").find("for bob"), std::string::npos);
  std::string carol_hist = c.cmd(R"("cmd":"room_messages")");
  EXPECT_EQ(carol_hist.find("for bob"), std::string::npos) << carol_hist;
  EXPECT_NE(carol_hist.find("all"), std::string::npos) << carol_hist;
  EXPECT_NE(a.cmd(R"("cmd":"room_message","message":[{"t":"SCRIPT","c":["x"]}])").find("\"error\":\"error.invalid.input\""),
            std::string::npos)
      << "markup that renders to nothing";

  // Leaving: the others are told.
  EXPECT_EQ(b.cmd(R"("cmd":"room_leave")"), R"({"hook":"h3"})");
  Json left(a.wait("ROOM_MEMBER_LEFT"));
  EXPECT_EQ(left.keys(), "event,room,member");
  EXPECT_EQ(left.str("member"), bob_member);
}

TEST_F(PdRooms, PrivateMessagesOnlyReachMembersOfTheSameRoom) {
  Browser a, b;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  Json r1(create(a));
  Json r2(b.cmd(create_cmd("\"name\":\"Other\",\"type\":\"meeting\"", "Bob")));
  ASSERT_TRUE(r1.root && r2.root) << s.log();
  std::string reply =
      a.cmd(R"("cmd":"room_message","message":["psst"],"recipient":")" + r2.str("member") + "\"");
  EXPECT_NE(reply.find("error.invalid.input"), std::string::npos) << reply;
  EXPECT_EQ(b.wait("psst", 1500), "");
}

TEST_F(PdRooms, WebinarAttendeesSeeOnlyTheOwner) {
  Browser a, b, c;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  ASSERT_TRUE(c.open(s, carol));
  Json made(create(a, "", "webinar"));
  ASSERT_TRUE(made.root) << s.log();
  EXPECT_EQ(made["flags"]->value.i64, 2) << "no observers";
  std::string room = made.str("room");
  Json jb(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")));
  ASSERT_TRUE(jb.root);
  ASSERT_NE(a.wait("\"name\":\"Bob\""), "") << "the owner is told";
  Json jc(c.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Carol")));
  ASSERT_TRUE(jc.root);
  EXPECT_EQ(kul_node_children_count(jc["members"]), 1) << "only the owner is listed";
  EXPECT_EQ(b.wait("Carol", 1500), "") << "attendees are not told of each other";
  ASSERT_NE(a.wait("\"name\":\"Carol\""), "");
  EXPECT_EQ(c.cmd(R"("cmd":"member_info_set","name":"Caroline")"), R"({"hook":"h2"})");
  EXPECT_NE(a.wait("Caroline"), "");
  EXPECT_EQ(b.wait("Caroline", 1000), "");
}

TEST_F(PdRooms, IdleRoomClosesAndOnlyItsOwnerReopensIt) {
  Browser a, b;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  std::string room = made.str("room"), cid = made.str("cid");
  Json jb(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")));
  ASSERT_TRUE(jb.root);
  ASSERT_TRUE(b.cmd(R"("cmd":"room_leave")").find("error") == std::string::npos);
  ASSERT_TRUE(a.cmd(R"("cmd":"room_leave")").find("error") == std::string::npos);
  // Asks again, for up to 10 s, until done holds (events write after the replies).
  auto poll = [&](const std::string &path, const std::string &extra, auto done) {
    pd_test::Response r;
    for (int i = 0; i < 100; ++i) {
      r = s.get(path, extra);
      if (done(r)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
  };
  auto has = [](const char *text) {
    return [text](const pd_test::Response &r) { return r.body.find(text) != std::string::npos; };
  };
  // Live while the idle timer runs, gone after it.
  EXPECT_NE(s.get("/status?ref=" + room).body.find("\"active\":true"), std::string::npos);
  std::string st = poll("/status?ref=" + room, "", has("\"active\":false")).body;
  EXPECT_NE(st.find("\"active\":false"), std::string::npos) << st;

  // Bob was in the room but never owned it: it waits for its owner.
  std::string stranger = b.cmd(create_cmd("\"uuid\":\"" + room + "\",\"name\":\"Mine\",\"type\":\"meeting\"", "Bob"));
  EXPECT_NE(stranger.find("error.room_waits_for_owner"), std::string::npos) << stranger << "\n" << s.log();
  // A session's cid is never opened as a room.
  EXPECT_NE(a.cmd(create_cmd("\"uuid\":\"" + cid + "\",\"name\":\"X\",\"type\":\"meeting\"", "Ann"))
                .find("error.room_not_found"),
            std::string::npos);
  Json again(create(a, "\"uuid\":\"" + room + "\","));
  ASSERT_TRUE(again.root) << s.log();
  EXPECT_EQ(again.str("room"), room);
  EXPECT_NE(again.str("cid"), cid) << "a new session";
  EXPECT_EQ(again.str("member"), made.str("member")) << "the returning owner keeps its member uuid\n" << s.log();
  // The old session is archived under its cid, which now refuses to become a room.
  EXPECT_NE(a.cmd(create_cmd("\"uuid\":\"" + cid + "\",\"name\":\"X\",\"type\":\"meeting\"", "Ann"))
                .find("error.room_not_found"),
            std::string::npos);

  // The history and the room information show both sessions. The history entry is written
  // by the join's event, after the reply.
  std::string init = poll("/users/init", s.cookie_header(admin), has(room.c_str())).body;
  EXPECT_NE(init.find(room), std::string::npos) << init;
  EXPECT_NE(init.find("\"system\""), std::string::npos) << init;
  // The new session's document is written by the room's creation event, after the reply.
  pd_test::Response info = poll("/room/info?ref=" + again.str("cid"), s.cookie_header(admin),
                                [](const pd_test::Response &r) { return r.status == 200; });
  ASSERT_EQ(info.status, 200) << s.log();
  Json ij(info.body);
  EXPECT_EQ(ij.keys(), "name,activity,chat,recording,history");
  EXPECT_EQ(ij.str("name"), "Daily");
  EXPECT_NE(info.body.find("\"event\":\"created\""), std::string::npos) << info.body;
  EXPECT_NE(info.body.find(cid), std::string::npos) << "the earlier session in the history: " << info.body;
  pd_test::Response old = s.get("/room/info?ref=" + cid, s.cookie_header(bob));
  EXPECT_EQ(old.status, 200) << "bob was a member of the old session";
  EXPECT_NE(old.body.find("\"event\":\"closed\""), std::string::npos) << old.body;
}

// A returning owner may name the room by its uuid alone (a link, a history entry): it opens
// again with its stored name and kind. Nobody else, and no unknown uuid, gets that far.
TEST_F(PdRooms, OwnerReopensByUuidAloneWithTheStoredNameAndKind) {
  Browser a, b;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  Json made(create(a, "", "webinar"));
  ASSERT_TRUE(made.root) << s.log();
  std::string room = made.str("room");
  ASSERT_TRUE(a.cmd(R"("cmd":"room_leave")").find("error") == std::string::npos);
  for (int i = 0; i < 100 && s.get("/status?ref=" + room).body.find("\"active\":false") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(s.get("/status?ref=" + room).body.find("\"active\":false"), std::string::npos);

  const std::string only_uuid = "\"uuid\":\"" + room + "\"";
  EXPECT_NE(b.cmd(create_cmd(only_uuid, "Bob")).find("error.insufficient_permissions"), std::string::npos);
  Json again(a.cmd(create_cmd(only_uuid, "Ann")));
  ASSERT_TRUE(again.root) << s.log();
  EXPECT_EQ(again.str("room"), room);
  EXPECT_EQ(again.str("name"), "Daily");
  KUL_NODE *flags = again["flags"];
  ASSERT_TRUE(flags && flags->type == KUL_TYPE_I64);
  EXPECT_TRUE(flags->value.i64 & 2) << "still a webinar";
  // A uuid with no stored room still needs a name and a kind.
  EXPECT_NE(a.cmd(create_cmd("\"uuid\":\"0b8e9d36-5f0c-4c39-9a55-2f7d0d8b1c2a\"", "Ann")).find("error"), std::string::npos);
}

// The same user joining from a second connection takes the first one's place: the first
// connection is told before its member goes, and only the second one stays in the room.
TEST_F(PdRooms, SecondConnectionOfAUserDisplacesTheFirstAndTellsIt) {
  Browser a, b1, b2;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b1.open(s, bob));
  ASSERT_TRUE(b2.open(s, pd_test::sign_in(s, "bob", "bob-pass-123")));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  std::string room = made.str("room");
  Json first(b1.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")));
  ASSERT_TRUE(first.root);
  Json second(b2.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")));
  ASSERT_TRUE(second.root) << s.log();
  std::string told = b1.wait("ROOM_MEMBER_DISPLACED");
  ASSERT_FALSE(told.empty()) << "the first connection is told";
  Json t(told);
  EXPECT_EQ(t.str("room"), room);
  EXPECT_EQ(t.str("member"), first.str("member"));
  EXPECT_NE(b1.cmd(R"("cmd":"room_messages")").find("error"), std::string::npos) << "no longer a member";
  EXPECT_EQ(b2.cmd(R"("cmd":"room_messages")").find("error"), std::string::npos) << "the second one is";
  // Joining again on the same connection replaces nothing to be told about.
  Json repeat(b2.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")));
  ASSERT_TRUE(repeat.root);
  EXPECT_TRUE(b2.wait("ROOM_MEMBER_DISPLACED", 1000).empty());
}

TEST_F(PdRooms, RoomIdentifiersCannotBeReplayedFromTheStartTime) {
  // The search finds a uuid drawn the old way, a few hundred draws after a clock seed.
  Mt19937 old(__builtin_bswap32((uint32_t)(started_from + 7)));
  for (int d = 0; d < 300; ++d) (void)old.next();
  uint32_t a = old.next(), b = old.next();
  EXPECT_EQ(clock_seed_of({{a, b & k_second_mask}}, started_from, started_from + 20), started_from + 7);

  std::vector<Draws> words;
  for (int i = 0; i < 3; ++i) {
    Browser a;
    ASSERT_TRUE(a.open(s, admin));
    Json made(create(a));
    ASSERT_TRUE(made.root) << s.log();
    for (const char *k : {"room", "cid", "member"}) {
      ASSERT_EQ(made.str(k).size(), 36u) << k;
      words.push_back(uuid_draws(made.str(k)));
    }
  }
  EXPECT_EQ(clock_seed_of(words, started_from - 1000, started_to + 1000), -1)
      << "room, session and member ids follow from a clock seed";
}

TEST_F(PdRooms, StrangersGetNeitherRoomInformationNorNames) {
  Browser a;
  ASSERT_TRUE(a.open(s, admin));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  std::string room = made.str("room"), cid = made.str("cid");
  // The history entry comes from the join event, after the reply: the owner sees it first.
  ASSERT_TRUE(pd_test::wait_until([&] { return s.get("/room/info?ref=" + cid, s.cookie_header(admin)).status == 200; }))
      << s.log();
  pd_test::Response r = s.get("/room/info?ref=" + cid, s.cookie_header(carol));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find("Daily"), std::string::npos);
  EXPECT_EQ(s.get("/room/info?ref=" + room, s.cookie_header(carol)).status, 403);
  EXPECT_EQ(s.get("/room/info?ref=" + cid, s.cookie_header(admin)).status, 200);
  EXPECT_EQ(s.get("/room/info", s.cookie_header(admin)).status, 400);
  // Without a session /status tells only whether the room is live.
  std::string anon = s.get("/status?ref=" + room).body;
  EXPECT_NE(anon.find("\"active\":true"), std::string::npos) << anon;
  EXPECT_EQ(anon.find("Daily"), std::string::npos) << anon;
  EXPECT_NE(s.get("/status?ref=" + room, s.cookie_header(carol)).body.find("Daily"), std::string::npos);
  // Without a signed-in user /users/init is refused (the gate sends strangers away first).
  EXPECT_EQ(s.get("/users/init").status, 302);
}

TEST_F(PdRooms, RoomInfoGoesOnlyToTheRoomsPeople) {
  Browser a, b, c, gb;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  ASSERT_TRUE(c.open(s, carol));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  std::string room = made.str("room");
  ASSERT_TRUE(Json(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob"))).root);
  Json other(c.cmd(create_cmd("\"name\":\"Other\",\"type\":\"meeting\"", "Carol")));
  ASSERT_TRUE(other.root) << s.log();
  pd_test::Response g = s.post("/login.html", "__ref__=" + other.str("room"), k_form);
  ASSERT_EQ(g.status, 302) << g.raw;
  ASSERT_TRUE(gb.open(s, g.cookie()));
  const std::string ask = "\"cmd\":\"room_info_get\",\"uuid\":\"" + room + "\"";
  // The owner (an administrator) and a member learn the room; a user and a guest of another
  // room get the answer of an unknown room.
  for (Browser *in : {&a, &b}) {
    Json r(in->cmd(ask));
    EXPECT_EQ(r.str("name"), "Daily");
    EXPECT_EQ(r.keys(), "uuid,name,flags,alive,owner,hook");
  }
  for (Browser *out : {&c, &gb}) {
    std::string r = out->cmd(ask);
    EXPECT_EQ(r.find("Daily"), std::string::npos) << r;
    EXPECT_EQ(Json(r).keys(), "hook") << r;
  }
  EXPECT_EQ(Json(c.cmd("\"cmd\":\"room_info_get\",\"uuid\":\"" + other.str("room") + "\"")).str("name"), "Other")
      << "an owner who is no administrator";
}

TEST_F(PdRooms, ControlBytesRefuseChatMarkupAndTheFarewellIsEscaped) {
  Browser a, b, c;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  ASSERT_TRUE(c.open(s, carol));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  std::string room = made.str("room");
  ASSERT_TRUE(Json(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob"))).root);
  ASSERT_TRUE(Json(c.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Carol"))).root);
  struct {
    const char *message;
    bool refused;
  } cases[] = {
      {R"J([{"t":"IMG","a":{"src":"http://x/","alt":"\u0000\""}}])J", true},
      {R"J(["cut\u0000here"])J", true},
      {R"J([{"t":"SPAN","a":{"title":"\u001f"},"c":["t"]}])J", true},
      {R"J(["del\u007f"])J", true},
      {R"J([{"t":"B","c":["tab\tand\nline fine"]}])J", false},
  };
  for (auto &k : cases) {
    std::string r = a.cmd(std::string("\"cmd\":\"room_message\",\"message\":") + k.message);
    EXPECT_EQ(r.find("\"error\":\"error.invalid.input\"") != std::string::npos, k.refused) << k.message << ": " << r;
  }
  std::string first = b.wait("\"cmd\":\"message\"");
  EXPECT_NE(first.find("<B>tab\\tand\\nline fine</B>"), std::string::npos)
      << "the refused ones reached nobody: " << first;

  // The farewell is text: the others get it escaped; one with control bytes is dropped.
  ASSERT_EQ(b.cmd(R"("cmd":"room_leave","message":"<img src=x onerror=alert(1)> & bye")").find("error"),
            std::string::npos);
  std::string bye = a.wait("broadcast_message");
  EXPECT_NE(bye.find("\"message\":\"&lt;img src=x onerror=alert(1)&gt; &amp; bye\""), std::string::npos) << bye;
  ASSERT_EQ(c.cmd(R"("cmd":"room_leave","message":"bye\u0000<b>")").find("error"), std::string::npos);
  EXPECT_NE(a.wait("ROOM_MEMBER_LEFT\",\"room\":\"" + room + "\",\"member\":\"" ), "");
  EXPECT_EQ(a.wait("broadcast_message", 1000), "") << "the second farewell went out";
}

TEST_F(PdRooms, OneUserOwnsABoundedNumberOfLiveRooms) {
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  o.config = "[room]\nidle_timeout_sec = 2\nmax_rooms_per_user = 2\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  Browser a, b1, b2, b3;
  for (Browser *b : {&a, &b1, &b2, &b3}) ASSERT_TRUE(b->open(s, b == &a ? admin : bob)) << s.log();
  Json mine(b1.cmd(create_cmd(R"("name":"One","type":"meeting")", "Bob")));
  ASSERT_TRUE(mine.root && mine["room"]) << s.log();
  ASSERT_TRUE(Json(b2.cmd(create_cmd(R"("name":"Two","type":"meeting")", "Bob")))["room"]) << s.log();
  EXPECT_NE(b3.cmd(create_cmd(R"("name":"Three","type":"meeting")", "Bob")).find("\"error\":\"error.too_many_rooms\""),
            std::string::npos);
  // Joining somebody else's room is not owning one; a closed room frees its place.
  Json other(create(a));
  ASSERT_TRUE(other.root) << s.log();
  EXPECT_TRUE(Json(b3.cmd(create_cmd("\"uuid\":\"" + other.str("room") + "\"", "Bob")))["room"]);
  ASSERT_EQ(b1.cmd(R"("cmd":"room_leave")").find("error"), std::string::npos);
  Browser b4;
  ASSERT_TRUE(b4.open(s, bob));
  std::string again;
  for (int i = 0; i < 50; ++i) {
    again = b4.cmd(create_cmd(R"("name":"Three","type":"meeting")", "Bob"));
    if (again.find("error.too_many_rooms") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(Json(again)["room"]) << again << s.log();
}

// A media worker that stops answering is taken for dead: its room closes with the event a
// crash gives, a member back first is told to wait for its owner, and its owner opens it again
// at once, on a new worker.
TEST_F(PdRooms, HungWorkerClosesItsRoomsWhichReopenAtOnce) {
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  o.config = "[room]\nidle_timeout_sec = 2\n[worker]\ncommand_timeout_sec = 2\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  Browser a, b;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  Json made(create(a));
  std::string room = made.str("room");
  ASSERT_FALSE(room.empty()) << s.log();
  ASSERT_TRUE(Json(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")))["room"]) << s.log();
  std::vector<pid_t> workers = media_workers_of(s.pid());
  ASSERT_EQ(workers.size(), 1u) << s.log();
  ASSERT_EQ(kill(workers[0], SIGSTOP), 0);
  // The first command that needs the worker goes unanswered.
  std::string t = b.cmd(R"("cmd":"transports_init","direction":2,"rtpCapabilities":{"codecs":[],"headerExtensions":[]})");
  EXPECT_NE(t.find("worker command timeout"), std::string::npos) << t;
  for (Browser *m : {&a, &b}) EXPECT_NE(m->wait("\"ROOM_CLOSED\",\"room\":\"" + room + "\"", 15000), "") << s.log();
  EXPECT_TRUE(pd_test::wait_until([&] { return media_workers_of(s.pid()).empty(); }, 10000)) << "the hung worker lives on";
  // A member back first, as its client rejoins (with the room's name and kind), is told the
  // room waits for its owner; someone who never was in it is still refused.
  std::string early = b.cmd(create_cmd("\"uuid\":\"" + room + "\",\"name\":\"Daily\",\"type\":\"meeting\"", "Bob"));
  EXPECT_NE(early.find("\"error.room_waits_for_owner\""), std::string::npos) << early;
  Browser c;
  ASSERT_TRUE(c.open(s, carol));
  std::string stranger = c.cmd(create_cmd("\"uuid\":\"" + room + "\",\"name\":\"Daily\",\"type\":\"meeting\"", "Carol"));
  EXPECT_NE(stranger.find("\"error.insufficient_permissions\""), std::string::npos) << stranger;
  Json again(a.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Ann")));
  EXPECT_EQ(again.str("room"), room) << s.log();
  EXPECT_TRUE(Json(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")))["room"]) << s.log();
  std::vector<pid_t> now = media_workers_of(s.pid());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], workers[0]);
}

// A worker that freezes while nobody waits for it is found within the command timeout all the
// same: its members are told the room closed, and the log says why.
TEST_F(PdRooms, WorkerFrozenWhileOwingNothingIsFoundWithinTheTimeout) {
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  o.config = "[worker]\ncommand_timeout_sec = 4\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  Browser a, b;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  std::string room = Json(create(a)).str("room");
  ASSERT_FALSE(room.empty()) << s.log();
  ASSERT_TRUE(Json(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")))["room"]) << s.log();
  std::vector<pid_t> workers = media_workers_of(s.pid());
  ASSERT_EQ(workers.size(), 1u) << s.log();
  ASSERT_EQ(kill(workers[0], SIGSTOP), 0);
  auto t0 = std::chrono::steady_clock::now();
  for (Browser *m : {&a, &b}) EXPECT_NE(m->wait("\"ROOM_CLOSED\",\"room\":\"" + room + "\"", 15000), "") << s.log();
  // The timeout plus what a busy machine takes to close the room.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(6500)) << s.log();
  EXPECT_NE(s.log().find("WRC[" + std::to_string(workers[0]) + "] answered no request for "), std::string::npos)
      << s.log();
}

// A recording outlives no removed owner: removed while in the room, it stops with the account;
// removed after leaving, the members left may stop it.
TEST_F(PdRooms, RecordingOfARemovedOwnerStopsOrItsMembersStopIt) {
  auto remove = [&](const std::string &name) {
    std::string l = s.get("/admin/user/list?query=" + name, s.cookie_header(admin)).body;
    size_t at = l.find("\"uuid\":\"", l.find("\"name\":\"" + name + "\""));
    if (at == std::string::npos) return 0;
    return s.post("/admin/user/remove", "uuid=" + l.substr(at + 8, 36), k_form, s.cookie_header(admin)).status;
  };
  std::string dave = user("dave");
  for (bool stays : {false, true}) {
    SCOPED_TRACE(stays ? "owner in the room" : "owner gone first");
    Browser o, c;
    ASSERT_TRUE(o.open(s, stays ? bob : dave));
    ASSERT_TRUE(c.open(s, carol));
    std::string room = Json(create(o)).str("room");
    ASSERT_FALSE(room.empty()) << s.log();
    ASSERT_EQ(Json(c.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Carol"))).str("room"), room) << s.log();
    EXPECT_EQ(o.cmd(R"("cmd":"recording")").find("error"), std::string::npos) << s.log();
    ASSERT_NE(c.wait("ROOM_RECORDING_ON", 15000), "") << s.log();
    EXPECT_NE(c.cmd(R"("cmd":"recording")").find("error.insufficient_permissions"), std::string::npos)
        << "the owner's while it has its account";
    if (!stays) {
      EXPECT_EQ(o.cmd(R"("cmd":"room_leave")").find("error"), std::string::npos);
    }
    ASSERT_EQ(remove(stays ? "bob" : "dave"), 200) << s.log();
    if (!stays) {
      std::string r = c.cmd(R"("cmd":"recording")");
      EXPECT_EQ(r.find("error"), std::string::npos) << r << s.log();
    }
    EXPECT_NE(c.wait("ROOM_RECORDING_OFF", 15000), "") << s.log();
    EXPECT_NE(c.cmd(R"("cmd":"recording")").find("error.insufficient_permissions"), std::string::npos)
        << "nobody starts one anew for the removed owner";
  }
}

TEST_F(PdRooms, BadUuidsNamesAndMessagesAreRefused) {
  Browser a;
  ASSERT_TRUE(a.open(s, admin));
  std::string long_name(256, 'n');
  std::string max_name(255, 'n');
  struct Case {
    std::string room, member, error;
  } cases[] = {
      {R"("uuid":"6F1C3A52-9E1B-4C1D-8E0F-0123456789AB","name":"R","type":"meeting")", "Ann", "error.invalid_input"},
      {R"("uuid":"6f1c3a52-9e1b-4c1d-8e0f-0123456789a","name":"R","type":"meeting")", "Ann", "error.invalid_input"},
      {R"("uuid":"6f1c3a52-9e1b-4c1d-8e0f-0123456789abc","name":"R","type":"meeting")", "Ann", "error.invalid_input"},
      {R"("uuid":"6f1c3a52_9e1b_4c1d_8e0f_0123456789ab","name":"R","type":"meeting")", "Ann", "error.invalid_input"},
      {R"("uuid":42,"name":"R","type":"meeting")", "Ann", "error.invalid_input"},
      {R"("name":"","type":"meeting")", "Ann", "error.invalid_input"},
      {"\"name\":\"" + long_name + "\",\"type\":\"meeting\"", "Ann", "error.invalid_input"},
      {R"("name":"R","type":"meeting")", "", "error.invalid_input"},
      {R"("name":"R","type":"meeting")", long_name, "error.invalid_input"},
      {R"("name":"R","type":7)", "Ann", "error.invalid_input"},
  };
  for (const Case &c : cases) {
    std::string reply = a.cmd(create_cmd(c.room, c.member));
    EXPECT_NE(reply.find(c.error), std::string::npos) << c.room << " / " << c.member.size() << ": " << reply;
  }
  Json ok(a.cmd(create_cmd("\"name\":\"" + max_name + "\",\"type\":\"meeting\"", max_name)));
  ASSERT_TRUE(ok.root && ok["room"]) << "255 bytes is allowed: " << s.log();
  EXPECT_EQ(a.cmd(R"("cmd":"member_info_set","name":"")").find("error.unspecified") != std::string::npos, true);
  // A flood of chat messages is cut off with a clear error.
  std::string last;
  for (int i = 0; i < 25; i++) last = a.cmd(R"("cmd":"room_message","message":["m"])");
  EXPECT_NE(last.find("error.rate_limited"), std::string::npos) << last;
  // An empty room name closes the connection.
  ASSERT_TRUE(a.ws.send_text(R"({"cmd":"room_info_set","name":"","hook":"z"})"));
  EXPECT_TRUE(a.ws.closed_within(5000));
}

TEST_F(PdRooms, GuestsJoinOnlyTheRoomOfTheirLink) {
  Browser a, b;
  ASSERT_TRUE(a.open(s, admin));
  Json made(create(a));
  Json other(b.open(s, bob) ? b.cmd(create_cmd("\"name\":\"Other\",\"type\":\"meeting\"", "Bob")) : "");
  ASSERT_TRUE(made.root && other.root) << s.log();
  std::string room = made.str("room");
  pd_test::Response g = s.post("/login.html", "__ref__=" + room, k_form);
  ASSERT_EQ(g.status, 302) << g.raw << s.log();
  std::string guest = g.cookie();
  Browser gb;
  ASSERT_TRUE(gb.open(s, guest)) << s.log();
  EXPECT_NE(gb.cmd(create_cmd(R"("name":"Mine","type":"meeting")", "Guest")).find("error.insufficient_permissions"),
            std::string::npos)
      << "guests do not create rooms";
  EXPECT_NE(gb.cmd(create_cmd("\"uuid\":\"" + other.str("room") + "\"", "Guest"))
                .find("error.insufficient_permissions"),
            std::string::npos)
      << "nor enter another room";
  Json in(gb.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Guest")));
  EXPECT_EQ(in.str("room"), room) << s.log();
}

// A guest's lifetime counts from its last use: guests still in the meeting, their channels open
// (one fetching pages, one not), outlive it; once unused that long a session is gone.
TEST_F(PdRooms, GuestInUseOutlivesTheGuestLifetimeAndGoesOnceUnused) {
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  o.config = "[room]\nidle_timeout_sec = 30\n[periodic_worker]\ncheck_timeout_sec = 1\n"
             "expire_guest_session_timeout_sec = 4\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  Browser a, g;
  ASSERT_TRUE(a.open(s, admin));
  std::string room = Json(create(a)).str("room");
  ASSERT_FALSE(room.empty()) << s.log();
  // One guest fetches a page each second; the other only holds its channel.
  Browser quiet;
  std::string guest = s.post("/login.html", "__ref__=" + room, k_form).cookie();
  std::string quiet_guest = s.post("/login.html", "__ref__=" + room, k_form).cookie();
  ASSERT_EQ(guest.size(), 32u) << s.log();
  ASSERT_EQ(quiet_guest.size(), 32u) << s.log();
  ASSERT_TRUE(g.open(s, guest)) << s.log();
  ASSERT_TRUE(quiet.open(s, quiet_guest)) << s.log();
  ASSERT_EQ(Json(g.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Guest"))).str("room"), room) << s.log();
  ASSERT_EQ(Json(quiet.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Quiet"))).str("room"), room) << s.log();
  auto signed_in = [&](const std::string &sid) { return s.get("/", s.cookie_header(sid)).status == 200; };
  // Three lifetimes in the meeting.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(signed_in(guest)) << "second " << i << s.log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (Browser *b : {&g, &quiet}) {
    EXPECT_EQ(Json(b->cmd("\"cmd\":\"room_info_get\",\"uuid\":\"" + room + "\"")).str("name"), "Daily")
        << "the channel is still open" << s.log();
  }
  EXPECT_TRUE(signed_in(quiet_guest)) << "an open channel is a use" << s.log();
  // Unused for twice the lifetime (a probe would be a use), it is gone.
  g.ws.close_fd();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_FALSE(signed_in(guest)) << s.log();
}

TEST_F(PdRooms, GuestsBehindOneAddressNeverUseUpItsSignInAllowance) {
  Browser a;
  ASSERT_TRUE(a.open(s, admin));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  // A meeting of forty guests behind one NAT: every entry succeeds and counts for nothing.
  for (int i = 0; i < 40; ++i) {
    pd_test::Response g = s.post("/login.html", "__ref__=" + made.str("room"), k_form);
    ASSERT_EQ(g.status, 302) << i << g.raw;
    ASSERT_EQ(g.cookie().size(), 32u) << i;
  }
  EXPECT_EQ(pd_test::sign_in(s, "admin", k_pw).size(), 32u) << "the owner's right password from the same address";
}

// Guest accounts a link creates are bounded per address and per room, apart from failures;
// guests from the address the owner is in the room from are never refused.
TEST_F(PdRooms, GuestCreationsAreBoundedPerAddressAndRoomButNotFromTheOwnersAddress) {
  Browser a, a2;
  ASSERT_TRUE(a.open(s, admin) && a2.open(s, admin));
  Json made(create(a)), second(create(a2));
  ASSERT_TRUE(made.root && second.root) << s.log();
  auto guest = [&](const std::string &room, const std::string &from) {
    return s.post("/login.html", "__ref__=" + room, k_form, from.empty() ? "" : "X-Forwarded-For: " + from + "\r\n");
  };
  const std::string room = made.str("room");
  std::string first;
  for (int i = 0; i < 50; ++i) {
    pd_test::Response g = guest(room, "203.0.113.7");
    ASSERT_EQ(g.cookie().size(), 32u) << i << s.log();
    if (first.empty()) first = g.cookie();
  }
  pd_test::Response over = guest(room, "203.0.113.7");
  EXPECT_EQ(over.status, 429) << over.raw;
  EXPECT_TRUE(over.cookie().empty());
  // A guest taking its link again keeps its session: nothing is made, so nothing is refused.
  pd_test::Response again = s.post("/login.html", "__ref__=" + room, k_form,
                                   "X-Forwarded-For: 203.0.113.7\r\n" + s.cookie_header(first));
  EXPECT_EQ(again.status, 302) << again.raw;
  EXPECT_EQ(again.header("location"), "/");
  EXPECT_EQ(pd_test::ticket_of(s, first).size(), 36u) << "the session still signs in";
  EXPECT_EQ(guest(second.str("room"), "203.0.113.7").status, 429) << "an address's bound covers every room";
  // Up to the room's bound from many addresses, a few each; then a new address is refused too.
  for (int i = 0; i < 150; ++i)
    ASSERT_EQ(guest(room, "198.51.100." + std::to_string(i / 3 + 1)).cookie().size(), 32u) << i << s.log();
  EXPECT_EQ(guest(room, "198.51.100.200").status, 429);
  EXPECT_EQ(guest(second.str("room"), "198.51.100.200").cookie().size(), 32u) << "another room has its own bound";
  // The owner's own address: its guests come in whatever the bounds.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(guest(room, "").cookie().size(), 32u) << i;
  EXPECT_NE(s.log().find("Sign-in rate limit reached for guests of room"), std::string::npos);
}

// Guests arriving in parallel from one address: each creation is checked and counted in one
// step, so no more get in than one after another would.
TEST_F(PdRooms, ParallelGuestEntriesFromOneAddressStayWithinItsBound) {
  Browser a;
  ASSERT_TRUE(a.open(s, admin));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  const int n = 120;
  std::atomic<int> ready{0}, in{0}, refused{0};
  std::vector<std::thread> tries;
  for (int i = 0; i < n; ++i) {
    tries.emplace_back([&] {
      ready++;
      while (ready.load() < n) std::this_thread::yield();
      pd_test::Response g =
          s.post("/login.html", "__ref__=" + made.str("room"), k_form, "X-Forwarded-For: 203.0.113.9\r\n");
      if (g.cookie().size() == 32) in++;
      if (g.status == 429) refused++;
    });
  }
  for (auto &t : tries) t.join();
  EXPECT_EQ(in.load(), 50) << refused.load() << " refused";
  EXPECT_EQ(refused.load(), n - 50);
}

// Behind the proxy the owner's address is the one it forwards: guests from there pass the
// address's bound, up to the owner's own (generous, but a bound), and guests that arrive
// without the header are the proxy's, not the owner's.
TEST_F(PdRooms, GuestsFromTheOwnersForwardedAddressHaveAGenerousBound) {
  Browser a;
  ASSERT_TRUE(a.open(s, admin, "X-Forwarded-For: 198.51.100.2\r\n"));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  const std::string room = made.str("room");
  auto guest = [&](const std::string &headers) { return s.post("/login.html", "__ref__=" + room, k_form, headers); };
  int from_proxy = 0;
  while (from_proxy < 60 && guest("").cookie().size() == 32) ++from_proxy;
  EXPECT_EQ(from_proxy, 50) << "the proxy's own address is an address like any";
  const int owners_bound = 300;  // [main] guests_per_owner_address
  int from_owner = 0;
  while (from_owner < owners_bound + 10 && guest("X-Forwarded-For: 198.51.100.2\r\n").cookie().size() == 32)
    ++from_owner;
  EXPECT_EQ(from_owner, owners_bound) << s.log().substr(s.log().size() > 4000 ? s.log().size() - 4000 : 0);
  pd_test::Response over = guest("X-Forwarded-For: 198.51.100.2\r\n");
  EXPECT_EQ(over.status, 429);
  EXPECT_TRUE(s.wait_log("Sign-in rate limit reached for guests of the owner's address: 198.51.100.2"));
}

// A guest is the room owner's invitee: what guests draw on the room's whiteboard counts for
// the owner's allowance, not for an allowance of each guest's own.
TEST_F(PdRooms, GuestsDrawOnTheRoomOwnersWhiteboardAllowance) {
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  o.config = "[room]\nidle_timeout_sec = 2\n[whiteboard]\nmax_user_mb = 1\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  admin = pd_test::sign_in(s, "admin", k_pw);
  Browser a;
  ASSERT_TRUE(a.open(s, admin));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  const std::string room = made.str("room"), cid = made.str("cid");
  auto board = [&](pd_test::WsClient &c, const std::string &sid, const std::string &name) {
    ASSERT_EQ(c.open(s.port(), "/whiteboard/ws/" + cid + "?username=" + name, s.cookie_header(sid)), 101) << s.log();
    ASSERT_EQ(c.read_text(5000).rfind("{\"title\":", 0), 0u) << s.log();
    ASSERT_NE(c.read_text(5000).find("\"sync\""), std::string::npos);
  };
  Browser g[2];
  pd_test::WsClient gw[2], watch;
  for (int i = 0; i < 2; ++i) {
    std::string sid = s.post("/login.html", "__ref__=" + room, k_form).cookie();
    ASSERT_EQ(sid.size(), 32u) << s.log();
    ASSERT_TRUE(g[i].open(s, sid));
    ASSERT_EQ(Json(g[i].cmd(create_cmd("\"uuid\":\"" + room + "\"", "Guest"))).str("room"), room) << s.log();
    board(gw[i], sid, "G" + std::to_string(i));
  }
  board(watch, admin, "Ann");
  // About 200 KB each: five fit in 1 MiB.
  auto drawn = [&](pd_test::WsClient &by, const std::string &id) {
    by.send_text("{\"e\":{\"" + id + "\":{\"version\":1,\"versionNonce\":1,\"d\":\"" + std::string(200000, 'x') + "\"}}}");
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500); std::chrono::steady_clock::now() < end;) {
      std::string m = watch.read_text(300);
      if (m.find("\"" + id + "\"") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(drawn(gw[0], "g0-" + std::to_string(i))) << i << s.log();
  EXPECT_FALSE(drawn(gw[1], "g1-0")) << "the second guest draws on the same owner's allowance";
  EXPECT_FALSE(drawn(gw[0], "g0-5"));
}

TEST_F(PdRooms, ClosingConnectionsRenamesWhiteboardAndHistoryRemoval) {
  Browser a, b, b2;
  ASSERT_TRUE(a.open(s, admin));
  ASSERT_TRUE(b.open(s, bob));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  std::string room = made.str("room");
  Json jb(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")));
  ASSERT_TRUE(jb.root);
  // The same user on a second connection replaces its first member.
  ASSERT_TRUE(b2.open(s, bob));
  Json jb2(b2.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")));
  ASSERT_TRUE(jb2.root) << s.log();
  EXPECT_NE(a.wait("ROOM_MEMBER_LEFT\",\"room\":\"" + room + "\",\"member\":\"" + jb.str("member")), "");
  EXPECT_NE(b.cmd(R"("cmd":"room_messages")").find("error.unspecified"), std::string::npos)
      << "the first connection has no member any more";
  // A member whose connection closes leaves the room.
  b2.ws.close_fd();
  EXPECT_NE(a.wait("ROOM_MEMBER_LEFT\",\"room\":\"" + room + "\",\"member\":\"" + jb2.str("member")), "")
      << s.log();

  // Only the owner renames; everyone is told, the document and the history follow.
  EXPECT_EQ(b.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Bob")).find("error"), std::string::npos);
  EXPECT_EQ(b.cmd(R"("cmd":"room_info_set","name":"Bob's")").find("error"), std::string::npos);
  EXPECT_EQ(a.wait("Bob's", 1000), "") << "a member who is not the owner changes nothing";
  EXPECT_EQ(a.cmd(R"("cmd":"room_info_set","name":"Weekly")").find("error"), std::string::npos);
  EXPECT_NE(b.wait("\"cmd\":\"room_info\""), "");
  EXPECT_NE(a.wait("\"cmd\":\"room_info\""), "") << "the sender too";
  EXPECT_NE(b.cmd("\"cmd\":\"room_info_get\",\"uuid\":\"" + room + "\"").find("\"name\":\"Weekly\""),
            std::string::npos);
  std::string init = s.get("/users/init", s.cookie_header(bob)).body;
  EXPECT_NE(init.find("\"name\":\"Weekly\""), std::string::npos) << init;

  // The whiteboard is announced once per session.
  ASSERT_TRUE(a.ws.send_text(R"({"cmd":"whiteboard_open","hook":"w"})"));
  EXPECT_NE(b.wait("ROOM_WHITEBOARD_INIT"), "");
  ASSERT_TRUE(a.ws.send_text(R"({"cmd":"whiteboard_open","hook":"w"})"));
  EXPECT_EQ(b.wait("ROOM_WHITEBOARD_INIT", 1000), "");

  // The history loses a room on request, and a bad request is an error.
  EXPECT_EQ(b.cmd(R"("cmd":"history_rooms_remove")").find("error.unspecified") != std::string::npos, true);
  EXPECT_EQ(b.cmd("\"cmd\":\"history_rooms_remove\",\"room\":\"" + room + "\"").find("error"), std::string::npos);
  init = s.get("/users/init", s.cookie_header(bob)).body;
  EXPECT_EQ(init.find(room), std::string::npos) << init;
}

// Members whose connections close right after their joins, the joins often still running: each
// member that joined leaves again, so that the room ends with its owner alone.
TEST_F(PdRooms, JoinThenCloseAtOnceLeavesNoMemberBehind) {
  Browser a;
  ASSERT_TRUE(a.open(s, admin));
  Json made(create(a));
  ASSERT_TRUE(made.root) << s.log();
  std::string room = made.str("room");
  for (int round = 0; round < 20; ++round) {
    Browser b;
    ASSERT_TRUE(b.open(s, bob));
    ASSERT_TRUE(b.ws.send_text("{\"hook\":\"j\"," + create_cmd("\"uuid\":\"" + room + "\"", "Bob") + "}"));
    ASSERT_TRUE(b.ws.send_text(R"({"hook":"p","cmd":"no_such_word"})"));  // queued behind the join
    if (round % 2) {
      b.ws.read_text(30000);  // now and then the close comes once the join is answered
    }
    b.ws.close_fd();
  }
  EXPECT_NE(a.wait("ROOM_MEMBER_JOIN", 30000), "") << "some joins ran\n" << s.log();
  // The last leaves may come after the last close: look again until the owner is alone.
  Browser c;
  ASSERT_TRUE(c.open(s, carol));
  size_t others = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15); std::chrono::steady_clock::now() < end;) {
    Json cj(c.cmd(create_cmd("\"uuid\":\"" + room + "\"", "Carol")));
    ASSERT_TRUE(cj.root) << s.log();
    others = (size_t)kul_node_children_count(cj["members"]);
    if (others == 1) break;
    ASSERT_NE(c.cmd(R"("cmd":"room_leave")"), "");
    a.wait("ROOM_MEMBER_LEFT", 500);
  }
  EXPECT_EQ(others, 1u) << "only the owner stays\n" << s.log();
}

}  // namespace
