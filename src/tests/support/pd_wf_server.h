// A temporary database with a web-framework server over it for in-process tests of the
// server's routes: the fixture creates poller and ctx and adds its routes, then serve()
// listens on 127.0.0.1 at a free port and runs the poller on a thread of its own.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include "pd_test_db.h"
#include "rv_test_server.h"
#include "rv_wf.h"

namespace pdtest {

class WfServerDb : public TempDb {
 protected:
  rv_poller *poller = nullptr;
  pthread_t loop{};
  rv_wf_ctx *ctx = nullptr;
  int port = 0;

  // Listens with spec (poller, address and port filled in here) and starts the poller's thread.
  void serve(rv_wf_server_spec *spec) {
    port = rvtest::free_port();
    spec->poller = poller;
    spec->listen = "127.0.0.1";
    spec->port = port;
    ASSERT_EQ(rv_wf_server_create(spec, ctx), 0u);
    ASSERT_EQ(rv_poller_poll_in_thread(poller, &loop), 0u);
  }
  // Destroys ctx with its server, then stops the poller's thread and frees the poller.
  void unserve() {
    rv_wf_destroy(ctx);
    rv_poller_shutdown_request(poller);
    pthread_join(loop, nullptr);
    rv_poller_destroy(&poller);
  }
};

}  // namespace pdtest
