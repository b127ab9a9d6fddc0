// Stored tasks and the maintenance pass: in-process runs over a temporary database (order,
// statuses, postponing, tasks created during a run, tasks that cannot be finished, the expiry
// cut-offs), then the real executable: tasks run in order across a restart, and maintenance
// expires sessions, guests, tickets, gauge samples and whiteboards on its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/pd_env.h"
#include "core/pd_task_worker.h"
#include "kelu.h"
#include "pd_settings_set.h"
#include "pd_server.h"
#include "pd_server_db.h"
#include "pd_test_db.h"
#include "utils/pd_time.h"
#include "zvp.h"

namespace {

// Stored tasks carry this number in their "type" field. One document further down spells it out as
// a literal 7 in its JSON, so the two must change together.
const int k_type = 7;  // the test's kind
// Ids in the order the handler was called. The handler appends on the thread that run_ends starts,
// and the tests read it after that run has ended, so it needs no lock.
std::vector<int64_t> g_calls;

// Returns the task's spec "r" (0 postpones); with spec "spawn" it first stores another task.
int test_handler(int64_t id, const KUL *doc) {
  // Recorded before the spec is looked at, so a task that postpones itself counts as a call too.
  g_calls.push_back(id);
  KUL spec;
  memset(&spec, 0, sizeof spec);
  // A spec without "r" ends with status 1, which is what the tests expect of tasks stored with the
  // default "{}".
  int64_t r = 1;
  if (!kul_object_get_kul(doc, "spec", &spec)) {
    if (kul_object_get_type(&spec, "r") == KUL_TYPE_I64) (void)kul_object_get_i64(&spec, "r", &r);
    // {"later": ms, "wait": text}: not now, again in ms.
    if (kul_object_get_type(&spec, "later") == KUL_TYPE_I64) {
      int64_t ms = 0;
      const char *wait = nullptr;
      (void)kul_object_get_i64(&spec, "later", &ms);
      if (kul_object_get_type(&spec, "wait") == KUL_TYPE_STR) (void)kul_object_get_str(&spec, "wait", &wait);
      // The new time is stored here, by the handler, before PD_TASK_LATER is returned. The number
      // of calls so far goes in under "tries", so the first task of a run gets 1. Without a "wait"
      // text the pointer stays null.
      EXPECT_EQ(pd_task_later(id, pd_now_ms() + ms, wait, "not yet", "tries", (int64_t)g_calls.size()), 0u);
      return PD_TASK_LATER;
    }
    // The type alone is tested, so {"spawn":false} would spawn as well. The new task's spec has no
    // "spawn" and the chain stops after one step; its "r" of 3 becomes its status, while the
    // spawning task itself ends with the default 1.
    if (kul_object_get_type(&spec, "spawn") == KUL_TYPE_BOOL) {
      KUL *s = nullptr;
      EXPECT_EQ(kul_from_json(&s, "{\"r\":3}"), 0u);
      EXPECT_EQ(pd_task_create(k_type, "spawned", s), 0u);
      kul_destroy(&s);
    }
  }
  return (int)r;
}

// Runs the task loop in-process against a temporary database, with test_handler registered for
// k_type. Type 2 is left without a handler, so tasks of that type show what happens to work nobody
// can do.
class PdTasks : public pdtest::TempDb {
 protected:
  void SetUp() override {
    pdtest::TempDb::SetUp();
    g_calls.clear();
    ASSERT_EQ(pd_task_handler_register(k_type, test_handler), 0u);
  }
  void TearDown() override {
    // A null handler takes the test's one out again, while the database is still open.
    ASSERT_EQ(pd_task_handler_register(k_type, nullptr), 0u);
    pdtest::TempDb::TearDown();
  }
  // Writes the document directly and not through pd_task_create, so a test can choose a finished
  // status or a type without a handler. All get the same "ts" of 1, so the order the tests expect
  // cannot come from that field but from the order of storing.
  int64_t task(int64_t type, int64_t status, const std::string &spec = "{}") {
    return put("tasks", "{\"ts\":1,\"status\":" + std::to_string(status) + ",\"type\":" + std::to_string(type) +
                            ",\"hook\":\"h\",\"spec\":" + spec + "}");
  }
  int64_t status(int64_t id) {
    KUL *k = nullptr;
    // Stays -100 when the document cannot be read. No test expects that value, so a missing task
    // cannot pass for a pending one with status 0.
    int64_t st = -100;
    if (!kelu_get(db, "tasks", id, &k)) (void)kul_object_get_i64(k, "status", &st);
    kul_destroy(&k);
    return st;
  }
  // Gives "" for a task without a log and also for one that cannot be read, so an empty result
  // proves something only next to a check of the status.
  std::string log_of(int64_t id) {
    KUL *k = nullptr;
    std::string out;
    const char *s = nullptr;
    if (!kelu_get(db, "tasks", id, &k) && !kul_object_get_str(k, "log", &s) && s) out = s;
    kul_destroy(&k);
    return out;
  }
  // One run, stopped through the shutdown flag if it has not ended within 10 s.
  bool run_ends() {
    // The run gets its own thread so that one that goes round forever fails the test instead of
    // hanging it.
    auto done = std::async(std::launch::async, [] { pd_tasks_process(nullptr); });
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    pd_env_get()->shutdown.store(1);
    // The flag may be cleared only after the run has ended, or the run could miss it and go on.
    // Clearing it matters too: a flag left set would stop later runs in the same process.
    done.wait();
    pd_env_get()->shutdown.store(0);
    return false;
  }
};

// Of six stored tasks three reach the handler: a, b and c. What it returns becomes the status,
// here 5, -7 and the default 1, so negative results are stored as they are.
TEST_F(PdTasks, PendingTasksRunOldestFirstWhateverFinishedOnesLieBetween) {
  int64_t a = task(k_type, 0, "{\"r\":5}");
  int64_t done = task(k_type, 1);
  int64_t b = task(k_type, 0, "{\"r\":-7}");
  int64_t other = task(2, 0);
  // A type that is text cannot be matched to a handler. The task must end at -1 with the error's
  // name in its log, and the run must still go on to c behind it.
  int64_t untyped = put("tasks", "{\"ts\":1,\"status\":0,\"type\":\"x\",\"spec\":{}}");
  int64_t c = task(k_type, 0);
  ASSERT_TRUE(run_ends());
  EXPECT_EQ(g_calls, (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(status(a), 5);
  EXPECT_EQ(status(b), -7);
  EXPECT_EQ(status(c), 1);
  EXPECT_EQ(log_of(a), "") << "a finished task has no log";
  EXPECT_EQ(status(done), 1);
  EXPECT_EQ(status(other), -1);
  EXPECT_NE(log_of(other), "");
  EXPECT_EQ(status(untyped), -1);
  EXPECT_NE(log_of(untyped).find("(ZV_ERROR_INVALID_VALUE)"), std::string::npos) << log_of(untyped);
  g_calls.clear();
  ASSERT_TRUE(run_ends());
  EXPECT_TRUE(g_calls.empty()) << "finished tasks never run again";
}

// A handler result of 0 leaves the task pending and also ends the run, so b is not tried although
// it is ready. The next run begins with a again, the oldest pending one, which is why the calls
// read a, a.
TEST_F(PdTasks, PostponedTaskStaysPendingAndEndsTheRun) {
  int64_t a = task(k_type, 0, "{\"r\":0}");
  int64_t b = task(k_type, 0);
  ASSERT_TRUE(run_ends());
  EXPECT_EQ(g_calls, std::vector<int64_t>{a});
  EXPECT_EQ(status(a), 0);
  EXPECT_EQ(status(b), 0);
  ASSERT_TRUE(run_ends());
  EXPECT_EQ(g_calls, (std::vector<int64_t>{a, a})) << "tried again by the next run";
}

// PD_TASK_LATER differs from a result of 0: the task stays pending, but the run carries on with
// the next one. Here a and b both ask for 60 s, and b also names what it waits for.
TEST_F(PdTasks, TaskForLaterStaysPendingTheRunGoesOnAndRunsSkipItUntilItsTime) {
  int64_t a = task(k_type, 0, "{\"later\":60000}");
  int64_t b = task(k_type, 0, "{\"later\":60000,\"wait\":\"space\"}");
  int64_t c = task(k_type, 0);
  ASSERT_TRUE(run_ends());
  EXPECT_EQ(g_calls, (std::vector<int64_t>{a, b, c})) << "the run went on past them";
  EXPECT_EQ(status(a), 0);
  EXPECT_EQ(status(b), 0);
  EXPECT_EQ(log_of(a), "not yet");
  std::string ta = get_json("tasks", a);
  // The handler stored the length of g_calls, which was 1 when a was called as the first task.
  EXPECT_NE(ta.find("\"tries\":1"), std::string::npos) << ta;
  EXPECT_EQ(ta.find("\"wait\":\"space\""), std::string::npos) << ta;
  EXPECT_NE(get_json("tasks", b).find("\"wait\":\"space\""), std::string::npos) << get_json("tasks", b);
  g_calls.clear();
  ASSERT_TRUE(run_ends());
  EXPECT_TRUE(g_calls.empty()) << "their time has not come";
  // Space is back: the one that waits for it is due, the other not.
  pd_tasks_space_returned();
  // The calls were cleared before, so b is the single entry. Its spec still says "later", so this
  // run puts it off for another 60 s and it does not turn up in the run after.
  ASSERT_TRUE(run_ends());
  EXPECT_EQ(g_calls, std::vector<int64_t>{b});
  // A time that has come.
  g_calls.clear();
  // An "after" of 1 ms lies long in the past, so the task is due at once. It is the sole call of
  // the next run, since a and b are still waiting and c has finished.
  put("tasks", "{\"ts\":1,\"status\":0,\"type\":7,\"hook\":\"h\",\"after\":1,\"spec\":{\"r\":4}}");
  ASSERT_TRUE(run_ends());
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(status(g_calls[0]), 4);
}

// The new task is stored while a is still being handled, so a run that collected its work up front
// would miss it. Its id is not known to the test and is taken from the second call.
TEST_F(PdTasks, TaskCreatedDuringARunRunsInIt) {
  int64_t a = task(k_type, 0, "{\"spawn\":true}");
  ASSERT_TRUE(run_ends());
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0], a);
  EXPECT_EQ(status(g_calls[1]), 3);
  EXPECT_NE(get_json("tasks", g_calls[1]).find("\"hook\":\"spawned\""), std::string::npos);
}

// Both type 2 tasks fail with the same explanation, so once a has stored its text b cannot store
// its own. A loop that looked for the first pending task afresh would find b without end, and
// run_ends would give up after 10 s.
TEST_F(PdTasks, TaskWhoseStatusCannotBeStoredIsTriedOncePerRun) {
  // A unique index on /log makes the second identical failure unstorable: it stays pending.
  ASSERT_EQ(kelu_ensure_index(db, "tasks", "/log", KELU_IDX_STR | KELU_IDX_UNIQUE), 0u);
  int64_t a = task(2, 0), b = task(2, 0), c = task(k_type, 0);
  ASSERT_TRUE(run_ends()) << "the run kept retrying a task it could not finish";
  EXPECT_EQ(status(a), -1);
  EXPECT_EQ(status(b), 0);
  EXPECT_EQ(status(c), 1) << "later tasks still run";
  EXPECT_EQ(g_calls, std::vector<int64_t>{c});
  // Task a still holds the text in the index, so b cannot be finished this time either, and the
  // run must end all the same.
  ASSERT_TRUE(run_ends());
  EXPECT_EQ(status(b), 0);
}

TEST_F(PdTasks, CreateStoresPendingTasksOfKnownTypesOnly) {
  KUL *spec = nullptr;
  ASSERT_EQ(kul_from_json(&spec, "{\"uuid\":\"u-1\"}"), 0u);
  EXPECT_EQ(pd_task_create(k_type, "cid-1", nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
  // Type 3 has no handler here. The call still reports success, so a caller cannot tell from the
  // result that nothing was stored.
  EXPECT_EQ(pd_task_create(3, "cid-1", spec), 0u);
  EXPECT_EQ(all("tasks"), "") << "an unknown type stores nothing";
  // Taken just before the call as a lower bound for the stored "ts", which is in milliseconds.
  int64_t before = pd_now_ms();
  EXPECT_EQ(pd_task_create(k_type, "cid-1", spec), 0u);
  kul_destroy(&spec);
  KELU_LIST *l = nullptr;
  ASSERT_EQ(kelu_list_text(db, "tasks", "/*", 0, &l), 0u);
  ASSERT_TRUE(l->first);
  int64_t ts = 0, st = -1, type = 0;
  const char *hook = nullptr;
  EXPECT_EQ(kul_object_get_i64(l->first->raw, "ts", &ts), 0u);
  EXPECT_EQ(kul_object_get_i64(l->first->raw, "status", &st), 0u);
  EXPECT_EQ(kul_object_get_i64(l->first->raw, "type", &type), 0u);
  EXPECT_EQ(kul_object_get_str(l->first->raw, "hook", &hook), 0u);
  EXPECT_GE(ts, before);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(type, k_type);
  EXPECT_STREQ(hook, "cid-1");
  kelu_list_destroy(&l);
  // The id is 1 because neither of the two calls above stored a document.
  EXPECT_NE(get_json("tasks", 1).find("\"spec\":{\"uuid\":\"u-1\"}"), std::string::npos) << get_json("tasks", 1);
}

TEST_F(PdTasks, StatusSetWritesTextOrExplanation) {
  int64_t id = task(k_type, 0);
  EXPECT_EQ(pd_task_status_set(id, 4, nullptr, 0), 0u);
  EXPECT_EQ(status(id), 4);
  EXPECT_EQ(log_of(id), "");
  EXPECT_EQ(pd_task_status_set(id, -1, "given", 0), 0u);
  EXPECT_EQ(log_of(id), "given");
  // With an error code given, its explanation is written and the text passed along is dropped.
  // With code 0, as in the call before, the text itself is stored.
  EXPECT_EQ(pd_task_status_set(id, -1, "given", ZV_ERROR_ALLOC), 0u);
  EXPECT_EQ(log_of(id), "Memory allocation failed. (ZV_ERROR_ALLOC)");
  // No task has this id, and the caller must hear of it.
  EXPECT_NE(pd_task_status_set(id + 100, 1, nullptr, 0), 0u);
}

// Calls the maintenance pass directly with settings chosen by the test. The settings and the
// whiteboard ttl live in the process and not in the temporary database, so they are reset around
// the tests.
class PdPeriodic : public pdtest::TempDb {
 protected:
  void SetUp() override {
    pdtest::TempDb::SetUp();
    pd_test::conf_reset(pd_periodic_conf_section);
  }
  void TearDown() override {
    pd_test::conf_reset(pd_periodic_conf_section);
    // The whiteboard ttl has its own setter and is not one of the keys set through the section, so
    // it is put back separately.
    pd_periodic_board_ttl_set(0);
    pdtest::TempDb::TearDown();
  }
  static void set(const char *key, int32_t v) {
    pd_test::conf_set(pd_periodic_conf_section, key, std::to_string(v).c_str());
  }
  std::vector<std::string> names(const char *coll) {
    std::vector<std::string> out;
    KELU_LIST *l = nullptr;
    EXPECT_EQ(kelu_list_text(db, coll, "/*", 0, &l), 0u);
    for (KELU_DOC *d = l ? l->first : nullptr; d; d = d->next) {
      const char *n = nullptr;
      // Inserting at the front turns the list round. The query gives the newest document first, so
      // the result reads in the order of storing, as the expected vectors are written. Documents
      // without "n" are skipped.
      if (!kul_object_get_str(d->raw, "n", &n) && n) out.insert(out.begin(), n);
    }
    kelu_list_destroy(&l);
    return out;
  }
};

TEST_F(PdPeriodic, PassExpiresEachCollectionAtItsOwnCutOff) {
  set("expire_guest_session_timeout_sec", 100);
  set("expire_session_timeout_sec", 1000);
  set("expire_ws_ticket_timeout_sec", 10);
  set("dispose_gauges_older_than_sec", 50);
  pd_periodic_board_ttl_set(20);
  int64_t now = pd_now_ms();
  // Stores a document called name whose time field is t. The unit is the caller's business:
  // sessions, users, tickets and whiteboards use milliseconds, gauges use seconds.
  auto at = [&](const char *coll, const char *field, int64_t t, const char *name, const std::string &more = "") {
    put(coll, std::string("{\"n\":\"") + name + "\",\"" + field + "\":" + std::to_string(t) + more + "}");
  };
  // Sessions: guests go after 100 s, everybody after 1000 s.
  at("sessions", "__ts__", now - 200 * 1000, "guest-old", ",\"__perms__\":\"guest\"");
  at("sessions", "__ts__", now - 10 * 1000, "guest-new", ",\"__perms__\":\"guest\"");
  // At 200 s this session is past the guest limit of 100 s but within the general one of 1000 s.
  // It stays because its permissions do not make it a guest's.
  at("sessions", "__ts__", now - 200 * 1000, "user-mid", ",\"__perms__\":\"admin,user\"");
  at("sessions", "__ts__", now - 2000 * 1000, "user-old", ",\"__perms__\":\"admin,user\"");
  at("users", "ctime", now - 200 * 1000, "guest-old", ",\"guest\":true");
  at("users", "ctime", now - 10 * 1000, "guest-new", ",\"guest\":true");
  // Age alone does not remove a user: this one is 200000 s old and stays because it is not a
  // guest.
  at("users", "ctime", now - 200000 * 1000, "user-old", ",\"guest\":false");
  // A guest made long ago whose session is in use stays with it.
  int64_t busy = put("users", "{\"n\":\"guest-busy\",\"ctime\":" + std::to_string(now - 200 * 1000) + ",\"guest\":true}");
  // The link between the two is "__userid__", which holds the user's id as text. The user is 200 s
  // old, past the limit of 100 s, but its session was stamped 10 s ago, so both must stay.
  at("sessions", "__ts__", now - 10 * 1000, "guest-busy",
     ",\"__perms__\":\"guest\",\"__userid__\":\"" + std::to_string(busy) + "\"");
  at("tickets", "ts", now - 20 * 1000, "old");
  at("tickets", "ts", now - 1 * 1000, "new");
  at("gauges", "t", now / 1000 - 500, "old");
  at("gauges", "t", now / 1000 + 3600, "new");
  at("whiteboards", "ctime", now - 40 * 1000, "old");
  at("whiteboards", "ctime", now - 1000, "new");
  pd_periodic_pass();
  EXPECT_EQ(names("sessions"), (std::vector<std::string>{"guest-new", "user-mid", "guest-busy"}));
  EXPECT_EQ(names("users"), (std::vector<std::string>{"guest-new", "user-old", "guest-busy"}));
  EXPECT_EQ(names("tickets"), std::vector<std::string>{"new"});
  EXPECT_EQ(names("gauges"), std::vector<std::string>{"new"});
  EXPECT_EQ(names("whiteboards"), std::vector<std::string>{"new"});
}

TEST_F(PdPeriodic, GaugeCutOffKeepsTheSampleAtIt) {
  set("dispose_gauges_older_than_sec", 2678400);
  pd_periodic_board_ttl_set(0);
  // The samples lie 5 s either side of the cut-off, as the pass reads the clock a little later
  // than this line. In milliseconds the limit is 2678400000, more than a signed 32-bit integer
  // holds; a cut-off computed in that type would wrap and take the sample "at" along.
  int64_t now_s = pd_now_ms() / 1000;
  put("gauges", "{\"n\":\"older\",\"t\":" + std::to_string(now_s - 2678400 - 5) + "}");
  put("gauges", "{\"n\":\"at\",\"t\":" + std::to_string(now_s - 2678400 + 5) + "}");
  put("whiteboards", "{\"n\":\"kept\",\"ctime\":1}");
  pd_periodic_pass();
  EXPECT_EQ(names("gauges"), std::vector<std::string>{"at"});
  EXPECT_EQ(names("whiteboards"), std::vector<std::string>{"kept"}) << "a ttl of 0 keeps whiteboards";
}

// ---- The real executable ----

const char *k_pw = "Corr3ct-horse-battery";

// Works on the server's database file from outside: documents are put in before a start and read
// back after a stop.
class PdTasksServer : public ::testing::Test {
 protected:
  pd_test::PdServer s;
  static std::string dump(KELU *db, const char *coll) {
    KELU_LIST *l = nullptr;
    std::string out;
    EXPECT_EQ(kelu_list_text(db, coll, "/* | inverse", 0, &l), 0u);
    for (KELU_DOC *d = l ? l->first : nullptr; d; d = d->next) {
      zvxstr *x = zvxstr_create();
      EXPECT_EQ(kul_as_json(d->raw, kul_xstr_printer, x, 0), 0u);
      out += std::to_string(d->id) + ":" + zvxstr_data(x) + "\n";
      zvxstr_destroy(x);
    }
    kelu_list_destroy(&l);
    return out;
  }
};

// The test looks for text such as 1:{"ts":1,"status":-1, in the dump, so "ts" and "status" must
// stay the first two fields, in this order.
std::string task_json(int type, int status) {
  return "{\"ts\":1,\"status\":" + std::to_string(status) + ",\"type\":" + std::to_string(type) +
         ",\"hook\":\"h\",\"spec\":{}}";
}

TEST_F(PdTasksServer, StoredTasksRunInOrderAcrossRestart) {
  // No kind is registered in this build yet: every task ends as not runnable, in run order.
  pd_test::with_server_db(s, [](KELU *db) {
    pd_test::db_put(db, "tasks", task_json(2, 0));  // 1
    pd_test::db_put(db, "tasks", task_json(3, 1));  // 2: finished
    pd_test::db_put(db, "tasks", task_json(4, 0));  // 3
    pd_test::db_put(db, "tasks", task_json(5, 0));  // 4
  });
  ASSERT_TRUE(s.start()) << s.log();
  // Task 4 is the last pending one. Stopping before its line appears could cut the run short and
  // leave tasks pending.
  ASSERT_TRUE(s.wait_log("Unsupported/disabled task of type 5 task: 4")) << s.log();
  ASSERT_EQ(s.stop(), 0) << s.log();
  std::string log = s.log();
  // A line that is not found gives npos, the largest value. If p3 were missing, the check p3 < p4
  // would fail, and p4 has been waited for already.
  size_t p1 = log.find("type 2 task: 1"), p3 = log.find("type 4 task: 3"), p4 = log.find("type 5 task: 4");
  ASSERT_NE(p1, std::string::npos) << log;
  EXPECT_LT(p1, p3);
  EXPECT_LT(p3, p4);
  EXPECT_EQ(log.find("task: 2"), std::string::npos) << "a finished task is not run";
  pd_test::with_server_db(s, [](KELU *db) {
    std::string d = dump(db, "tasks");
    EXPECT_NE(d.find("1:{\"ts\":1,\"status\":-1,"), std::string::npos) << d;
    EXPECT_NE(d.find("2:{\"ts\":1,\"status\":1,"), std::string::npos) << d;
    EXPECT_NE(d.find("4:{\"ts\":1,\"status\":-1,"), std::string::npos) << d;
    pd_test::db_put(db, "tasks", task_json(6, 0));  // 5
  });
  ASSERT_TRUE(s.start()) << s.log();
  ASSERT_TRUE(s.wait_log("Unsupported/disabled task of type 6 task: 5")) << s.log();
  ASSERT_EQ(s.stop(), 0) << s.log();
  // The first start logged "type 2 task: 1", so this check relies on log() holding the output of
  // the latest start alone.
  EXPECT_EQ(s.log().find("task: 1"), std::string::npos) << "tasks that ended stay ended after a restart";
}

TEST_F(PdTasksServer, MaintenanceExpiresOnItsOwnEveryCheckInterval) {
  int64_t now = pd_now_ms();
  auto ts = [](int64_t v) { return std::to_string(v); };
  pd_test::with_server_db(s, [&](KELU *db) {
    pd_test::db_put(db, "sessions", "{\"__id__\":\"guestsession00000000000000000000\",\"__ts__\":" + ts(now - 7200 * 1000) +
                            ",\"__perms__\":\"guest\"}");
    // The stamp lies an hour ahead because the session limit below is 2 s: a session stamped now
    // would be gone before the server stops.
    pd_test::db_put(db, "sessions", "{\"__id__\":\"keptsession000000000000000000000\",\"__ts__\":" + ts(now + 3600 * 1000) +
                            ",\"__perms__\":\"user\"}");
    pd_test::db_put(db, "users", "{\"name\":\"g-old\",\"uuid\":\"00000000-0000-4000-8000-0000000000a1\",\"guest\":true,"
                     "\"perms\":\"guest\",\"ctime\":" + ts(now - 7200 * 1000) + "}");
    pd_test::db_put(db, "users", "{\"name\":\"u-old\",\"uuid\":\"00000000-0000-4000-8000-0000000000a2\",\"guest\":false,"
                     "\"perms\":\"user\",\"ctime\":" + ts(now - 7200 * 1000) + "}");
    pd_test::db_put(db, "tickets", "{\"name\":\"t-old\",\"ts\":" + ts(now - 7200 * 1000) + "}");
    pd_test::db_put(db, "gauges", "{\"t\":" + ts(now / 1000 - 7200) + ",\"g\":1,\"l\":3}");
    pd_test::db_put(db, "whiteboards", "{\"cid\":\"w-old\",\"ctime\":" + ts(now - 7200 * 1000) + "}");
  });
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  o.config =
      "[periodic_worker]\ncheck_timeout_sec = 1\nexpire_session_timeout_sec = 2\n"
      "expire_guest_session_timeout_sec = 60\nexpire_ws_ticket_timeout_sec = 60\n"
      "dispose_gauges_older_than_sec = 3600\n[whiteboard]\nroom_data_ttl_sec = 60\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  // A session made now expires two seconds later, so only a later pass can remove it.
  pd_test::Response r =
      s.post("/login.html", std::string("__username__=admin&__password__=") + k_pw, "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 302) << r.raw;
  // The session made by the sign-in is due after 2 s and passes come about a second apart, so 4.5
  // s leave room for more than one pass after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  ASSERT_EQ(s.stop(), 0) << s.log();
  pd_test::with_server_db(s, [&](KELU *db) {
    std::string sessions = dump(db, "sessions");
    EXPECT_EQ(sessions.find("guestsession"), std::string::npos) << sessions;
    EXPECT_EQ(sessions.find(r.cookie()), std::string::npos) << "removed by a later pass: " << sessions;
    EXPECT_NE(sessions.find("keptsession"), std::string::npos) << sessions;
    std::string users = dump(db, "users");
    EXPECT_EQ(users.find("g-old"), std::string::npos) << users;
    EXPECT_NE(users.find("u-old"), std::string::npos) << users;
    EXPECT_EQ(dump(db, "tickets"), "");
    // The old sample is gone; each pass re-stamps the current values, which stay.
    std::string gauges = dump(db, "gauges");
    EXPECT_EQ(gauges.find("\"l\":3"), std::string::npos) << gauges;
    EXPECT_NE(gauges.find("\"g\":1,"), std::string::npos) << gauges;
    EXPECT_EQ(dump(db, "whiteboards"), "");
  });
}

}  // namespace
