// Fixture of the media resource tests: worker control's fixture (poller, module, log and
// event recorder) with the media layer started over it. Teardown closes what a test left
// registered, checks that nothing stays, and disposes of the layer before worker control.
#pragma once

#include <vector>

#include "media/rct/rct.h"
#include "media/rct/rct_int.h"
#include "wrc_fixture.h"
#include "zvhmap.h"

namespace rct_test {

// What the media fixtures ask of the registry; each takes the lock.
struct RctRegistryProbe {
  static int32_t registered(uint32_t mask = 0xffffffffu) {
    rct_lock();
    int32_t n = rct_resource_count_lk(mask);
    rct_unlock();
    return n;
  }
  static std::vector<int32_t> registered_ids() {
    std::vector<int32_t> ids;
    rct_lock();
    zvhmap_iter it;
    zvhmap_iter_init(g_rct.by_id, &it);
    while (zvhmap_iter_next(&it)) ids.push_back(((rct_resource *)it.val)->id);
    rct_unlock();
    return ids;
  }
  // Registry-closes every router and every resource without a parent.
  static void close_all() {
    for (int32_t id : registered_ids()) rct_resource_close(id);
  }
  static bool gone(int32_t id) {
    rct_resource info;
    return rct_resource_info(id, &info) == ZV_ERROR_NOT_EXISTS;
  }
};

class RctFixture : public wrc_test::WrcFixture, protected RctRegistryProbe {
 protected:
  void SetUp() override {
    WrcFixture::SetUp();
    cfg_.router_options = nullptr;  // the built-in options
    cfg_.listen = nullptr;
    cfg_.detected_ip = nullptr;
    ASSERT_EQ(rct_init(), 0u);
    rct_ready_ = true;
  }

  // As the server: the layer goes before worker control, once the bus has run what is queued.
  void TearDown() override {
    if (rct_ready_) {
      close_all();
      EXPECT_TRUE(eventually([] { return registered() == 0; }, 10000)) << "resources left: " << registered();
      bus_drain();
      rct_dispose();
      rct_ready_ = false;
    }
    WrcFixture::TearDown();
  }

  // Two markers in a row: once the second reaches the recorder, every handler is done with
  // everything posted before the first.
  void bus_drain() {
    for (int32_t marker : {-7001, -7002}) {
      if (wrc_event_post(WRC_EVT_WING_FIRST + 5, marker, nullptr)) continue;
      (void)wait_event(WRC_EVT_WING_FIRST + 5, marker, 2000);
    }
  }

  bool has_event(uint32_t code, int32_t rid) { return count_events(code, rid) > 0; }

  bool rct_ready_ = false;
};

}  // namespace rct_test
