// Unit tests of the room documents and the users' room histories over a temporary database:
// the bounded event log, archiving a session only once, the uuids that name sessions, entries
// a full disk refused, the start-up scan for recorded sessions a kill or a full disk left open,
// and history updates that do not lose each other's changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/pd_db_watch.h"
#include "core/pd_task_worker.h"
#include "kul_json.h"
#include "pd_settings_set.h"
#include "pd_test_db.h"
#include "room/pdh_ws_user.h"
#include "room/rct_room.h"
#include "room/rct_room_int.h"
#include "room/rct_room_recording.h"
#include "zvfs_io.h"

namespace {

const char *k_room = "1a2b3c4d-0000-4000-8000-000000000001";
const char *k_cid1 = "1a2b3c4d-0000-4000-8000-0000000000c1";
const char *k_cid2 = "1a2b3c4d-0000-4000-8000-0000000000c2";

class RctRoomDoc : public pdtest::TempDb {
 protected:
  zvpool *pool = nullptr;
  void SetUp() override {
    TempDb::SetUp();
    pool = zvpool_create(4096);
    std::lock_guard lk(g_room.docs_mtx);
    g_room.event_counts.clear();
  }
  void TearDown() override {
    g_room.events_max = RCT_ROOM_EVENTS_MAX;
    zvpool_destroy(pool);
    TempDb::TearDown();
  }
  KUL_NODE *tree(const std::string &json) {
    KUL_NODE *n = nullptr;
    EXPECT_EQ(kul_node_from_json(json.c_str(), &n, pool), 0u) << json;
    return n;
  }
  void open_session(const char *cid) {
    ASSERT_EQ(rct_room_doc_open(k_room, tree(std::string("{\"uuid\":\"") + k_room + "\",\"cid\":\"" + cid +
                                             "\",\"session\":false,\"name\":\"R\",\"flags\":1,\"owner\":1,"
                                             "\"ctime\":5,\"recf\":null,\"events\":[[\"created\",5]]}")),
              0u);
  }
  // The "events" of the current document as JSON text.
  std::string events() {
    KUL_NODE *doc = nullptr;
    EXPECT_EQ(rct_room_doc_read(k_room, pool, &doc), 0u);
    KUL_NODE *ev = rct_room_get(doc, "events");
    std::string out;
    EXPECT_EQ(rct_room_print(ev, &out), 0u);
    return out;
  }
};

TEST_F(RctRoomDoc, EventLogKeepsTheNewestEntriesUpToItsCap) {
  g_room.events_max = 4;
  open_session(k_cid1);
  for (int i = 1; i <= 6; i++) {
    ASSERT_EQ(rct_room_event_append(k_room, tree("[\"recstart\"," + std::to_string(i) + "]"), nullptr), 0u);
  }
  EXPECT_EQ(events(), "[[\"recstart\",3],[\"recstart\",4],[\"recstart\",5],[\"recstart\",6]]");
  // After a restart the count is read back from the document.
  {
    std::lock_guard lk(g_room.docs_mtx);
    g_room.event_counts.clear();
  }
  ASSERT_EQ(rct_room_event_append(k_room, tree("[\"closed\",7]"), "New"), 0u);
  EXPECT_EQ(events(), "[[\"recstart\",4],[\"recstart\",5],[\"recstart\",6],[\"closed\",7]]");
  EXPECT_NE(all("rooms").find("\"name\":\"New\""), std::string::npos) << "the rename goes in the same write";
}

TEST_F(RctRoomDoc, ReopeningArchivesTheCurrentSessionOnceWithUuidAndCidExchanged) {
  open_session(k_cid1);
  open_session(k_cid2);
  std::string docs = all("rooms");
  EXPECT_NE(docs.find(std::string("{\"uuid\":\"") + k_cid1 + "\",\"cid\":\"" + k_room + "\",\"session\":true"),
            std::string::npos)
      << docs;
  EXPECT_NE(docs.find(std::string("\"cid\":\"") + k_cid2 + "\",\"session\":false"), std::string::npos) << docs;
  bool s = false;
  for (const char *id : {k_cid1, k_cid2}) {
    ASSERT_EQ(rct_room_uuid_is_session(id, &s), 0u);
    EXPECT_TRUE(s) << id;
  }
  ASSERT_EQ(rct_room_uuid_is_session(k_room, &s), 0u);
  EXPECT_FALSE(s);
  // A room opened under an archived session's uuid neither archives nor replaces it.
  EXPECT_NE(rct_room_doc_open(k_cid1, tree(std::string("{\"uuid\":\"") + k_cid1 + "\",\"cid\":\"" + k_cid2 +
                                           "\",\"session\":false,\"events\":[]}")),
            0u);
  int archived = 0;
  for (size_t at = 0; (at = all("rooms").find("\"session\":true", at)) != std::string::npos; at++) archived++;
  EXPECT_EQ(archived, 1);
}

// At start-up the sessions a killed server left recording are closed and queued once, in every
// shape their documents take: a first session keeps "recf" as null, a reopened room's current
// document lacks it (the merge drops nulls), an archived one has its uuid and cid exchanged. A
// composed session (a file name in "recf") and one never recorded are left alone.
TEST_F(RctRoomDoc, RecoveryClosesAndQueuesEveryRecordedSessionOnce) {
  ASSERT_EQ(pd_task_handler_register(PD_TASK_RECORDING_POSTPROC, [](int64_t, const KUL *) { return 1; }), 0u);
  const char *composed = "1a2b3c4d-0000-4000-8000-000000000002", *composed_cid = "1a2b3c4d-0000-4000-8000-0000000000c3";
  const char *quiet = "1a2b3c4d-0000-4000-8000-000000000003", *quiet_cid = "1a2b3c4d-0000-4000-8000-0000000000c4";
  open_session(k_cid1);
  ASSERT_EQ(rct_room_event_append(k_room, tree("[\"recstart\",6]"), nullptr), 0u);
  open_session(k_cid2);  // archives the first session, still without its "closed" entry
  ASSERT_EQ(rct_room_event_append(k_room, tree("[\"recstart\",8]"), nullptr), 0u);
  put("rooms", std::string("{\"uuid\":\"") + composed + "\",\"cid\":\"" + composed_cid +
                   "\",\"session\":false,\"recf\":\"output.webm\",\"events\":[[\"recstart\",1],[\"closed\",2]]}");
  put("rooms", std::string("{\"uuid\":\"") + quiet + "\",\"cid\":\"" + quiet_cid +
                   "\",\"session\":false,\"recf\":null,\"events\":[[\"created\",1]]}");
  for (int run = 0; run < 2; run++) rct_room_recording_recover();  // the second finds the tasks
  std::string tasks = all("tasks"), rooms = all("rooms");
  for (const char *cid : {k_cid1, k_cid2}) {
    std::string hook = std::string("\"hook\":\"") + cid + "\"";
    size_t at = tasks.find(hook);
    EXPECT_NE(at, std::string::npos) << cid << ": " << tasks;
    EXPECT_EQ(tasks.find(hook, at + 1), std::string::npos) << "queued once: " << tasks;
  }
  EXPECT_EQ(tasks.find(composed_cid), std::string::npos) << tasks;
  EXPECT_EQ(tasks.find(quiet_cid), std::string::npos) << tasks;
  int closed = 0;
  for (size_t at = 0; (at = rooms.find("[\"closed\",", at)) != std::string::npos; at++) closed++;
  EXPECT_EQ(closed, 3) << "both recorded sessions closed once, the composed one already: " << rooms;
  EXPECT_NE(events().find("[\"recstart\",8],[\"closed\","), std::string::npos) << events();
  ASSERT_EQ(pd_task_handler_register(PD_TASK_RECORDING_POSTPROC, nullptr), 0u);
}

// A session whose closing entry a full disk refused, and whose composition then ran or was
// queued, is marked closed at start-up (its page said "pending" for ever) and not queued again.
TEST_F(RctRoomDoc, RecoveryClosesComposedAndQueuedSessionsWithoutQueueingThemAgain) {
  ASSERT_EQ(pd_task_handler_register(PD_TASK_RECORDING_POSTPROC, [](int64_t, const KUL *) { return 1; }), 0u);
  const char *composed = "1a2b3c4d-0000-4000-8000-000000000002", *composed_cid = "1a2b3c4d-0000-4000-8000-0000000000c3";
  put("rooms", std::string("{\"uuid\":\"") + composed + "\",\"cid\":\"" + composed_cid +
                   "\",\"session\":false,\"recf\":\"output.webm\",\"events\":[[\"recstart\",1]]}");
  open_session(k_cid1);
  ASSERT_EQ(rct_room_event_append(k_room, tree("[\"recstart\",6]"), nullptr), 0u);
  put("tasks", std::string("{\"ts\":1,\"status\":0,\"type\":1,\"hook\":\"") + k_cid1 + "\",\"spec\":{\"uuid\":\"x\"}}");
  for (int run = 0; run < 2; run++) rct_room_recording_recover();
  std::string tasks = all("tasks"), rooms = all("rooms");
  EXPECT_EQ(tasks.find(composed_cid), std::string::npos) << "composed: not queued " << tasks;
  size_t at = tasks.find(k_cid1);
  EXPECT_EQ(tasks.find(k_cid1, at + 1), std::string::npos) << "queued once: " << tasks;
  int closed = 0;
  for (size_t i = 0; (i = rooms.find("[\"closed\",", i)) != std::string::npos; i++) closed++;
  EXPECT_EQ(closed, 2) << "each closed once: " << rooms;
  EXPECT_NE(events().find("[\"recstart\",6],[\"closed\","), std::string::npos) << events();
  ASSERT_EQ(pd_task_handler_register(PD_TASK_RECORDING_POSTPROC, nullptr), 0u);
}

int no_space_for_writes(zvfs_io_op op, int, void *) { return op == ZVFS_IO_WRITE ? ENOSPC : 0; }

// Entries a full disk refuses (a member leaving, the room closing) are kept in order and
// written when space returns, into the session they belong to: here the room has opened a new
// session meanwhile, so they go to the archived document.
TEST_F(RctRoomDoc, EntriesRefusedForSpaceAreWrittenIntoTheirSessionWhenSpaceReturns) {
  pd_test::conf_set(rct_room_conf_sections[0], "unsaved_entries_max", "10");
  // The store as the server opens it: its fatal hook is the database watch's.
  close_db();
  std::string path = dir + "/velmo.db";
  KELU_OPTS o{};
  o.kv.path = path.c_str();
  o.kv.fatal_hook = pd_db_watch_on_fatal;
  ASSERT_EQ(kelu_open(&o, &db), 0u);
  pd_env_get()->db = db;
  open_session(k_cid1);
  ASSERT_EQ(rct_room_event_append(k_room, tree("[\"recstart\",6]"), nullptr), 0u);
  zvfs_io_set_fault(no_space_for_writes, nullptr);
  EXPECT_EQ(rct_room_entry_store(k_room, k_cid1, tree("[\"left\",7,1,\"Ann\"]")), 0u) << "kept";
  ASSERT_TRUE(pd_db_disk_full());
  EXPECT_EQ(rct_room_entry_store(k_room, k_cid1, tree("[\"closed\",8]")), 0u) << "kept behind it";
  zvfs_io_set_fault(nullptr, nullptr);
  ASSERT_EQ(kelu_reopen(db), 0u);
  EXPECT_EQ(all("rooms").find("[\"closed\","), std::string::npos) << all("rooms");
  open_session(k_cid2);
  rct_room_docs_space_returned();
  std::string rooms = all("rooms");
  EXPECT_NE(rooms.find(std::string("{\"uuid\":\"") + k_cid1 + "\",\"cid\":\"" + k_room), std::string::npos) << rooms;
  EXPECT_NE(rooms.find("[\"recstart\",6],[\"left\",7,1,\"Ann\"],[\"closed\",8]]"), std::string::npos)
      << "in order, in the archived session: " << rooms;
  EXPECT_EQ(events(), "[[\"created\",5]]") << "the new session is left alone";
  rct_room_docs_space_returned();
  size_t at = all("rooms").find("[\"closed\",8]");
  EXPECT_EQ(all("rooms").find("[\"closed\",8]", at + 1), std::string::npos) << "written once";
}

TEST_F(RctRoomDoc, HistoryKeepsNewestRoomsOnceAndConcurrentChangesAllLand) {
  pd_test::conf_set(rct_room_conf_sections[0], "max_history_rooms", "3");
  int64_t uid = put("users", "{\"name\":\"u\"}");
  const char *rooms[] = {"r1", "r2", "r3", "r4"};
  for (const char *r : rooms) ASSERT_EQ(pdh_ws_user_history_add(uid, r, "c", 1, r), 0u);
  ASSERT_EQ(pdh_ws_user_history_add(uid, "r3", "c3", 2, "again"), 0u);
  std::string doc = get_json("users", uid);
  EXPECT_NE(doc.find("\"rooms\":[{\"uuid\":\"r3\",\"cid\":\"c3\",\"ts\":2,\"name\":\"again\"},{\"uuid\":\"r4\""),
            std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("\"r1\""), std::string::npos) << "cut to three: " << doc;
  EXPECT_NE(doc.find("{\"uuid\":\"r4\",\"cid\":\"c\",\"ts\":1,\"name\":\"r4\"},{\"uuid\":\"r2\""), std::string::npos) << doc;
  ASSERT_EQ(pdh_ws_user_history_rename(uid, "c3", "renamed"), 0u);
  ASSERT_EQ(pdh_ws_user_history_remove(uid, "r4"), 0u);
  doc = get_json("users", uid);
  EXPECT_NE(doc.find("\"rooms\":[{\"uuid\":\"r3\",\"cid\":\"c3\",\"ts\":2,\"name\":\"renamed\"},{\"uuid\":\"r2\""),
            std::string::npos)
      << doc;

  pd_test::conf_set(rct_room_conf_sections[0], "max_history_rooms", "255");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        std::string r = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(pdh_ws_user_history_add(uid, r.c_str(), "c", i, "n"), 0u);
      }
    });
  }
  for (auto &t : ts) t.join();
  doc = get_json("users", uid);
  size_t n = 0;
  for (size_t at = 0; (at = doc.find("\"uuid\":", at)) != std::string::npos; at++) n++;
  EXPECT_EQ(n, 42u) << "no change was lost: " << doc;
}

}  // namespace
