// The database session store: values, removal, one document per session, clearing, the
// existence check with its activity refresh and expiry, its per-thread copies, and parallel
// first writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/pd_db_init.h"
#include "core/pdh_session.h"
#include "pd_test_db.h"
#include "zvp.h"

namespace {

// Exercises the session store through its table of function pointers, and checks outcomes both by
// the store's own reads and by looking at the sessions collection underneath. The fixture runs the
// database and store initialisers before a test and disposes of the store before the database
// goes. Tests write through put, del and clear, or straight into the collection to plant documents
// that put would refuse. The exists call applies expiry, refreshes the activity time and may leave
// a copy for later reads on that thread, so several tests call it first.
const char *k_sid = "abcdefghijklmnopqrstuvwxyz012345";

class PdhSession : public pdtest::TempDb {
 protected:
  rv_wf_session_store st{};
  void SetUp() override {
    TempDb::SetUp();
    ASSERT_EQ(pd_db_init(), 0u);
    ASSERT_EQ(pdh_session_store_init(&st), 0u);
  }
  void TearDown() override {
    st.dispose(&st);
    TempDb::TearDown();
  }
  // The store hands back a heap string that the caller must free. Turning null into "(null)" keeps
  // an absent key distinct from an empty value and avoids building a std::string from null.
  std::string get(const char *sid, const char *key) {
    char *v = st.get(&st, sid, key);
    std::string s = v ? v : "(null)";
    free(v);
    return s;
  }
  // Queries the collection directly, because asking through exists could itself rewrite the
  // timestamp being measured. Without a matching document the result stays -1.
  int64_t stored_ts(const char *sid) {
    KELU_LIST *l = nullptr;
    std::string q = std::string("/[__id__ = \"") + sid + "\"]";
    EXPECT_EQ(kelu_list_text(db, "sessions", q.c_str(), 1, &l), 0u);
    int64_t ts = -1;
    if (l && l->first) (void)kul_object_get_i64(l->first->raw, "__ts__", &ts);
    kelu_list_destroy(&l);
    return ts;
  }
  static int64_t now() {
    uint64_t t = 0;
    EXPECT_EQ(zvp_time_ms(&t, false), 0u);
    return (int64_t)t;
  }
};

TEST_F(PdhSession, PutGetAndNullRemovesKey) {
  EXPECT_EQ(get(k_sid, "__user__"), "(null)");
  ASSERT_EQ(st.put(&st, k_sid, "__user__", "alice"), 0u);
  ASSERT_EQ(st.put(&st, k_sid, "__perms__", "user"), 0u);
  EXPECT_EQ(get(k_sid, "__user__"), "alice");
  EXPECT_EQ(get(k_sid, "__perms__"), "user");
  // The first space must be the last character, so a second space-terminated document would fail.
  // The two reads above already show that the dump is not empty.
  EXPECT_EQ(all("sessions").find(" ", 0) + 1, all("sessions").size()) << "two keys, one document";
  ASSERT_EQ(st.put(&st, k_sid, "__user__", nullptr), 0u);
  EXPECT_EQ(get(k_sid, "__user__"), "(null)");
  // Looks at the raw document, since a key kept with a null value could also read back as
  // "(null)".
  EXPECT_EQ(all("sessions").find("__user__"), std::string::npos);
  st.del(&st, k_sid, "__perms__");
  EXPECT_EQ(get(k_sid, "__perms__"), "(null)");
}

TEST_F(PdhSession, NonStringValueReadsAsNull) {
  // Planted directly because put takes only strings. The timestamp of 1 is far older than the
  // lifetimes tested below, yet get still returns the id: reading a value does not apply expiry.
  put("sessions", std::string("{\"__id__\":\"") + k_sid + "\",\"__ts__\":1,\"n\":5,\"o\":{\"a\":\"b\"}}");
  EXPECT_EQ(get(k_sid, "n"), "(null)");
  EXPECT_EQ(get(k_sid, "o"), "(null)");
  EXPECT_EQ(get(k_sid, "__id__"), k_sid);
}

TEST_F(PdhSession, MissingArgumentsAndReservedKeysAreRefused) {
  EXPECT_EQ(st.put(&st, nullptr, "k", "v"), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(st.put(&st, k_sid, nullptr, "v"), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(st.put(&st, k_sid, "__id__", "other"), ZV_ERROR_INVALID_ARGS);
  // The upper-case spelling shows that reserved names are matched without regard to case.
  EXPECT_EQ(st.put(&st, k_sid, "__TS__", "1"), ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(st.get(&st, k_sid, nullptr), nullptr);
  EXPECT_EQ(all("sessions"), "");
}

TEST_F(PdhSession, RemovingFromUnknownSessionCreatesNothing) {
  st.del(&st, k_sid, "__user__");
  EXPECT_EQ(all("sessions"), "");
}

TEST_F(PdhSession, ClearRemovesSessionAndMissingOneIsFine) {
  ASSERT_EQ(st.put(&st, k_sid, "k", "v"), 0u);
  st.clear(&st, k_sid);
  EXPECT_EQ(all("sessions"), "");
  st.clear(&st, k_sid);
  st.clear(&st, "00000000000000000000000000000000");
  EXPECT_FALSE(st.exists(&st, k_sid));
}

TEST_F(PdhSession, ExistsOnlyForStoredSessions) {
  EXPECT_FALSE(st.exists(&st, k_sid));
  ASSERT_EQ(st.put(&st, k_sid, "k", "v"), 0u);
  EXPECT_TRUE(st.exists(&st, k_sid));
}

TEST_F(PdhSession, UseRefreshesStaleTimestampAtMostOncePerMinute) {
  int64_t fresh = now() - 1000;
  put("sessions", std::string("{\"__id__\":\"") + k_sid + "\",\"__ts__\":" + std::to_string(fresh) + "}");
  EXPECT_TRUE(st.exists(&st, k_sid));
  EXPECT_EQ(stored_ts(k_sid), fresh) << "a recent timestamp is not rewritten";
  // Twice the refresh interval, so the timestamp is clearly due for a rewrite but far too young to
  // expire.
  int64_t stale = now() - 2 * PDH_SESSION_TOUCH_MS;
  ASSERT_EQ(kelu_update_text(db, "sessions", ("/* | apply {\"__ts__\":" + std::to_string(stale) + "}").c_str()), 0u);
  // Taken before the check, so a refreshed timestamp can't be smaller than it.
  int64_t before = now();
  EXPECT_TRUE(st.exists(&st, k_sid));
  EXPECT_GE(stored_ts(k_sid), before);
}

TEST_F(PdhSession, ExpiredSessionsAreGone) {
  // Ages one step either side of each lifetime: 29 and 31 days around 30 for a user, 23 and 25
  // hours around 24 for a guest. The 64-bit age matters, as 31 days is 2,678,400,000 ms, more than
  // a signed 32-bit integer holds.
  struct {
    const char *perms;
    int64_t age_sec;
    bool alive;
  } cases[] = {
      {"user", 86400 * 29, true},
      {"user", 86400 * 31, false},
      {"guest", 3600 * 23, true},
      {"guest", 3600 * 25, false},
  };
  for (auto &c : cases) {
    // The cases share one session id, so the previous document has to go before the next is
    // planted.
    ASSERT_EQ(kelu_update_text(db, "sessions", "/* | del"), 0u);
    put("sessions", std::string("{\"__id__\":\"") + k_sid + "\",\"__perms__\":\"" + c.perms +
                        "\",\"__ts__\":" + std::to_string(now() - c.age_sec * 1000) + "}");
    EXPECT_EQ(st.exists(&st, k_sid), c.alive) << c.perms << " " << c.age_sec;
    // An expired session is not just refused: the check also deletes its document.
    EXPECT_EQ(all("sessions").empty(), !c.alive);
  }
}

// The reads after an existence check may come from its copy of the document: writes through
// the store (here or on another thread) and the next check must still be seen.
TEST_F(PdhSession, ReadsAfterTheCheckSeeEveryWrite) {
  ASSERT_EQ(st.put(&st, k_sid, "__user__", "alice"), 0u);
  ASSERT_TRUE(st.exists(&st, k_sid));
  EXPECT_EQ(get(k_sid, "__user__"), "alice");
  EXPECT_EQ(get(k_sid, "missing"), "(null)");
  ASSERT_EQ(st.put(&st, k_sid, "__user__", "bob"), 0u);
  EXPECT_EQ(get(k_sid, "__user__"), "bob");
  ASSERT_TRUE(st.exists(&st, k_sid));
  // Joining at once makes the write complete before the read below, which must then not answer
  // from the copy this thread took earlier.
  std::thread([&] { ASSERT_EQ(st.put(&st, k_sid, "__perms__", "admin"), 0u); }).join();
  EXPECT_EQ(get(k_sid, "__perms__"), "admin");
  ASSERT_TRUE(st.exists(&st, k_sid));
  st.clear(&st, k_sid);
  EXPECT_EQ(get(k_sid, "__user__"), "(null)");
  // Written beside the store: the next check reads it.
  put("sessions", std::string("{\"__id__\":\"") + k_sid + "\",\"__ts__\":" + std::to_string(now()) +
                      ",\"__user__\":\"carol\"}");
  ASSERT_TRUE(st.exists(&st, k_sid));
  EXPECT_EQ(get(k_sid, "__user__"), "carol");
  const char *other = "0123456789abcdefghijklmnopqrstuv";
  ASSERT_EQ(st.put(&st, other, "__user__", "dave"), 0u);
  ASSERT_TRUE(st.exists(&st, k_sid));
  EXPECT_EQ(get(other, "__user__"), "dave");  // another session's reads never use the copy
}

// Each thread answers from its copies while nothing has written a session: every way a
// session ends, on any thread, is seen by the next check of a thread that holds a copy, also
// with more sessions in turn than a thread keeps copies of.
TEST_F(PdhSession, EndedSessionsAreRefusedAtOnceOnEveryThread) {
  std::vector<std::string> sids;
  for (int i = 0; i < 12; ++i) {
    // Thirty-one equal letters and a Q give 32 characters, like k_sid. Sessions 0 to 5 belong to
    // user 7 and 6 to 11 to user 8.
    sids.push_back(std::string(31, (char)('a' + i)) + "Q");
    ASSERT_EQ(st.put(&st, sids[i].c_str(), "__userid__", i < 6 ? "7" : "8"), 0u);
  }
  // The second round returns to each session after the other eleven have been checked, so copies
  // that were pushed out must be loaded again correctly.
  auto all_alive = [&] {
    for (int round = 0; round < 2; ++round) {
      for (auto &sid : sids) {
        if (!st.exists(&st, sid.c_str())) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(all_alive());
  // The cases build on each other, and gone lists only the sessions that a step newly ends. Ending
  // user 8 passes session 11 as the one to keep, so 6 to 10 go and 11 lasts until the final step.
  struct {
    const char *how;
    std::function<void()> end;
    std::vector<int> gone;
  } cases[] = {
      {"signed out", [&] { st.clear(&st, sids[0].c_str()); }, {0}},
      {"expired by the task worker's query",
       [&] { ASSERT_EQ(kelu_update_text(db, "sessions", ("/[__id__ = \"" + sids[1] + "\"] | del").c_str()), 0u); },
       {1}},
      {"the user's sessions ended", [&] { pdh_session_end_user(8, sids[11].c_str()); }, {6, 7, 8, 9, 10}},
      {"all removed", [&] { ASSERT_EQ(kelu_update_text(db, "sessions", "/* | del"), 0u); }, {2, 3, 4, 5, 11}},
  };
  std::vector<bool> ended(sids.size());
  for (auto &c : cases) {
    // The ending runs on another thread while this one holds the copies, and the join puts it
    // before the checks.
    std::thread(c.end).join();
    for (int i : c.gone) ended[i] = true;
    // Checks all twelve, so a step that ends too many sessions fails as well as one that ends too
    // few.
    for (size_t i = 0; i < sids.size(); ++i) {
      EXPECT_EQ(st.exists(&st, sids[i].c_str()), !ended[i]) << c.how << " " << i;
      EXPECT_EQ(get(sids[i].c_str(), "__userid__"), ended[i] ? "(null)" : (i < 6 ? "7" : "8")) << c.how << " " << i;
    }
  }
}

TEST_F(PdhSession, ConcurrencyParallelFirstWritesOfOneSession) {
  for (int round = 0; round < 5; ++round) {
    // A new id each round makes the eight writers race again to create the document.
    std::string sid = std::string(31, 'a' + round) + "Z";
    std::vector<std::thread> ts;
    // Starts at 1, a failure value, so a result that was never stored can't pass as success. Each
    // thread writes only its own element.
    std::vector<zvrc> rcs(8, 1);
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] { rcs[i] = st.put(&st, sid.c_str(), ("k" + std::to_string(i)).c_str(), "v"); });
    }
    for (auto &t : ts) t.join();
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(rcs[i], 0u) << i;
      EXPECT_EQ(get(sid.c_str(), ("k" + std::to_string(i)).c_str()), "v");
    }
    std::string docs = all("sessions", ("/[__id__ = \"" + sid + "\"]").c_str());
    // The only space must be the final character, as above: eight racing writers share one
    // document, and the reads before this show that no key was lost.
    EXPECT_EQ(docs.find(' '), docs.size() - 1) << "one document: " << docs;
  }
}

}  // namespace
