// A web framework context served on 127.0.0.1 at a free port with the poller on its own thread,
// and a one-shot raw request helper.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rv_test_server.h"
#include "rv_test_wait.h"
#include "rv_wf.h"

namespace rvtest {

class WfServer : public ::testing::Test {
 protected:
  rv_poller *poller = nullptr;
  pthread_t loop{};
  rv_wf_ctx *ctx = nullptr;
  int port = 0;
  bool started = false;

  void SetUp() override {
    ASSERT_EQ(rv_poller_create(4, 4, &poller), 0u);
    ASSERT_EQ(rv_wf_create(nullptr, &ctx), 0u);
  }
  // Starts the server once the routes are in place.
  void start(rv_wf_server_spec spec = {}) {
    port = free_port();
    spec.poller = poller;
    spec.listen = "127.0.0.1";
    spec.port = port;
    ASSERT_EQ(rv_wf_server_create(&spec, ctx), 0u);
    ASSERT_EQ(rv_poller_poll_in_thread(poller, &loop), 0u);
    started = true;
  }
  void TearDown() override {
    if (started) {
      rv_wf_destroy(ctx);
      rv_poller_shutdown_request(poller);
      pthread_join(loop, nullptr);
    } else if (ctx) {
      rv_wf_destroy(ctx);
    }
    rv_poller_destroy(&poller);
  }
  rv_wf_route *add(const char *pattern, rv_wf_handler h, void *ud = nullptr, uint32_t flags = 0,
                   rv_wf_route *parent = nullptr, const char *tag = nullptr) {
    rv_wf_route spec{};
    spec.ctx = ctx;
    spec.parent = parent;
    spec.pattern = pattern;
    spec.flags = flags;
    spec.handler = h;
    spec.user_data = ud;
    spec.tag = tag;
    rv_wf_route *out = nullptr;
    EXPECT_EQ(rv_wf_route_add(&spec, &out), 0u) << (pattern ? pattern : "(none)");
    return out;
  }
  // Sends raw bytes on a new connection and returns one response ("CLOSED:..." when the
  // server closed without a complete answer).
  std::string request(const std::string &raw, int limit_ms = 5000) {
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    send_all(fd, raw);
    std::string pending;
    std::string r = read_response(fd, pending, limit_ms);
    close(fd);
    return r;
  }
  std::string get(const std::string &target, const std::string &headers = "") {
    return request("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }
  static std::string body_of(const std::string &resp) {
    size_t h = resp.find("\r\n\r\n");
    return h == std::string::npos ? "" : resp.substr(h + 4);
  }
  static int status_of(const std::string &resp) {
    return resp.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(resp.substr(9, 3)) : -1;
  }
};

}  // namespace rvtest

