// Gauges in-process over a temporary database: change detection, re-stamping (also queued on
// the gauge executor, in order with the values set), and the windows served over a real socket,
// checked to be well-formed JSON arrays of [t,g,l] from the very first sample on.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "core/pd_db_init.h"
#include "core/pd_gauges.h"
#include "pd_wf_server.h"
#include "rv_test_server.h"
#include "zvstw.h"

namespace {

int64_t now_s() { return (int64_t)time(nullptr); }

bool is_point_array(const std::string &s) {
  static const std::regex re(R"(\[(\[-?\d+,-?\d+,-?\d+\](,\[-?\d+,-?\d+,-?\d+\])*)?\])");
  return std::regex_match(s, re);
}

class PdGauges : public pdtest::WfServerDb {
 protected:

  void SetUp() override {
    TempDb::SetUp();
    ASSERT_EQ(pd_db_init(), 0u);
    ASSERT_EQ(rv_poller_create(2, 4, &poller), 0u);
    rv_wf_route root{};
    ASSERT_EQ(rv_wf_create(&root, &ctx), 0u);
    rv_wf_route spec{};
    spec.parent = ctx->root;
    spec.pattern = "/gauges";
    rv_wf_route *g = nullptr;
    ASSERT_EQ(rv_wf_route_add(&spec, &g), 0u);
    ASSERT_EQ(pd_gauges_routes_init(g), 0u);
    rv_wf_server_spec ss{};
    serve(&ss);
  }
  void TearDown() override {
    unserve();
    TempDb::TearDown();
  }
  std::string window(const std::string &w) {
    int fd = rvtest::connect_to(port);
    rvtest::send_all(fd, "GET /gauges/" + w + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string pending, raw = rvtest::read_response(fd, pending);
    close(fd);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
    EXPECT_NE(raw.find("application/json"), std::string::npos) << raw;
    return raw.substr(raw.find("\r\n\r\n") + 4);
  }
  void clear() { ASSERT_EQ(kelu_update_text(db, "gauges", "/* | del"), 0u); }
  std::string pt(int64_t t, int g, int64_t l) {
    return "[" + std::to_string(t) + "," + std::to_string(g) + "," + std::to_string(l) + "]";
  }
};

TEST_F(PdGauges, StartResetsToZeroAndEmptyWindowIsEmptyArray) {
  EXPECT_EQ(all("gauges", "/[l = 0]").size() > 0, true);
  std::string w = window("12h");
  EXPECT_TRUE(is_point_array(w)) << w;
  clear();
  EXPECT_EQ(window("24h"), "[]");
}

TEST_F(PdGauges, FirstSampleGivesValidJson) {
  clear();
  int64_t t = now_s();
  ASSERT_EQ(pd_gauge_store(t * 1000, PD_GAUGE_ROOMS, 5, false), 0u);
  std::string w = window("12h");
  EXPECT_TRUE(is_point_array(w)) << w;
  EXPECT_TRUE(w == "[" + pt(t, 1, 5) + "," + pt(t, 1, 5) + "]" || w == "[" + pt(t + 1, 1, 5) + "," + pt(t, 1, 5) + "]")
      << w;
  ASSERT_EQ(pd_gauge_store(t * 1000, PD_GAUGE_STREAMS, 2, false), 0u);
  w = window("week");
  EXPECT_TRUE(is_point_array(w)) << w;
  EXPECT_EQ(std::count(w.begin(), w.end(), '['), 5) << "two current points, two samples: " << w;
}

TEST_F(PdGauges, SameValueTwiceStoresOneSample) {
  clear();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pd_gauge_store(now_s() * 1000, PD_GAUGE_MEMBERS, 3, true), 0u);
  ASSERT_EQ(pd_gauge_store(now_s() * 1000, PD_GAUGE_MEMBERS, 4, true), 0u);
  std::string a = all("gauges", "/[g = 2]");
  EXPECT_EQ(std::count(a.begin(), a.end(), ' '), 2) << a;
}

TEST_F(PdGauges, WindowStopsAtTheSampleBeforeItsStart) {
  clear();
  int64_t n = now_s();
  put("gauges", "{\"t\":" + std::to_string(n - 50000) + ",\"g\":1,\"l\":1}");
  put("gauges", "{\"t\":" + std::to_string(n - 45000) + ",\"g\":1,\"l\":2}");
  put("gauges", "{\"t\":" + std::to_string(n - 100) + ",\"g\":1,\"l\":3}");
  std::string w = window("12h");
  std::string tail = "," + pt(n - 100, 1, 3) + "," + pt(n - 45000, 1, 2) + "]";
  ASSERT_GT(w.size(), tail.size());
  EXPECT_EQ(w.substr(w.size() - tail.size()), tail) << w;
  EXPECT_EQ(std::count(w.begin(), w.end(), '['), 4) << w;
  EXPECT_NE(window("month").find(pt(n - 50000, 1, 1)), std::string::npos);
}

TEST_F(PdGauges, UnchangedGaugeKeepsTwoSamplesAcrossRestamps) {
  clear();
  int64_t old = now_s() - 1000;
  ASSERT_EQ(pd_gauge_store(old * 1000, PD_GAUGE_WORKERS, 7, false), 0u);
  ASSERT_EQ(pd_gauges_restamp(), 0u);
  ASSERT_EQ(pd_gauges_restamp(), 0u);
  KELU_LIST *l = nullptr;
  ASSERT_EQ(kelu_list_text(db, "gauges", "/[g = 4]", 0, &l), 0u);
  std::vector<int64_t> ts;
  for (KELU_DOC *d = l->first; d; d = d->next) {
    int64_t t = 0, v = 0;
    EXPECT_EQ(kul_object_get_i64(d->raw, "t", &t), 0u);
    EXPECT_EQ(kul_object_get_i64(d->raw, "l", &v), 0u);
    EXPECT_EQ(v, 7);
    ts.push_back(t);
  }
  kelu_list_destroy(&l);
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_GE(ts[0], now_s() - 2) << "the newest moved to the pass";
  EXPECT_EQ(ts[1], old) << "the first sample stays";
}

TEST_F(PdGauges, RestampQueuedOnTheGaugeThreadKeepsOrder) {
  clear();
  ASSERT_EQ(zvstw_start("pdstw", 10000, false, &pd_env_get()->stw), 0u);
  ASSERT_EQ(pd_gauge_set(PD_GAUGE_ROOMS, 5), 0u);
  ASSERT_EQ(pd_gauges_restamp(), 0u);
  ASSERT_EQ(pd_gauge_set(PD_GAUGE_ROOMS, 6), 0u);
  ASSERT_EQ(zvstw_shutdown(&pd_env_get()->stw, true), 0u);
  KELU_LIST *l = nullptr;
  ASSERT_EQ(kelu_list_text(db, "gauges", "/[g = 1]", 0, &l), 0u);
  std::vector<int64_t> vals;
  for (KELU_DOC *d = l->first; d; d = d->next) {
    int64_t v = -1;
    EXPECT_EQ(kul_object_get_i64(d->raw, "l", &v), 0u);
    vals.push_back(v);
  }
  kelu_list_destroy(&l);
  EXPECT_EQ(vals, (std::vector<int64_t>{6, 5, 5})) << "newest first: the re-stamp of 5 stays behind 6";
}

}  // namespace
