// The channel in-process, with handlers registered by the test: chains in order and a failing
// handler that stops its chain and closes, replies and their hooks, close hooks (in order, once
// per function, outside the request mutex, free to use the registry), counter ids that a closed
// session's late send cannot reach, sending to a room's joiners, the registry under sessions
// that come and go while broadcasts run, commands that wait without holding a poller thread
// (in order per connection), and a close while a command runs (hooks after it, once).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/pd_db_init.h"
#include "core/pd_env.h"
#include "core/pdh_auth.h"
#include "core/pdh_basic.h"
#include "core/pdh_session.h"
#include "core/pdh_ws.h"
#include "media/rct/rct.h"
#include "media/wrc/wrc.h"
#include "pd_server.h"
#include "pd_wf_server.h"
#include "pd_ws_client.h"
#include "rv_test_server.h"

namespace {

std::mutex g_mtx;
std::vector<std::string> g_trace;
std::atomic<int> g_hook_saw_lock{-1};

void trace(const std::string &s) {
  std::lock_guard lk(g_mtx);
  g_trace.push_back(s);
}

zvrc step(pdh_ws_cmd_ctx *ctx, void *ud) {
  trace((const char *)ud);
  if (strcmp((const char *)ud, "B") == 0 && strstr(ctx->command, "chain") && kul_node_children_count(ctx->data) > 2)
    return ZV_ERROR_FAIL;
  return 0;
}

zvrc reply_kept_hook(pdh_ws_cmd_ctx *ctx, void *) {
  KUL_NODE *t = nullptr;
  zvrc rc = kul_node_from_json(R"({"hook":"old","v":1})", &t, ctx->pool);
  return rc ? rc : pdh_ws_reply(ctx, t);
}

zvrc reply_error(pdh_ws_cmd_ctx *ctx, void *ud) { return pdh_ws_reply_error(ctx, (const char *)ud); }

// Fails with the code given as "code": the error word and the code's reason.
zvrc reply_code(pdh_ws_cmd_ctx *ctx, void *) {
  int64_t code = 0;
  for (KUL_NODE *c = ctx->data->child; c; c = c->next)
    if (c->key && std::string(c->key, (size_t)c->klidx) == "code" && c->type == KUL_TYPE_I64) code = c->value.i64;
  return pdh_ws_reply_error_code(ctx, "error.unspecified", (zvrc)code);
}

zvrc whoami(pdh_ws_cmd_ctx *ctx, void *) {
  KUL_NODE *t = nullptr;
  zvrc rc = kul_node_from_json_printf(&t, ctx->pool, "{\"id\":%" PRIu64 ",\"uid\":%" PRId64 "}", ctx->session->id,
                                      ctx->session->user_id);
  return rc ? rc : pdh_ws_reply(ctx, t);
}

void close_first(int event, pdh_ws_sess *s, void *ud) {
  // Another thread can take the request mutex: the closing thread does not hold it.
  std::thread probe([&] {
    int r = 0, m = pthread_mutex_trylock(&s->mtx);
    if (m == 0) {
      // Hooks that a command's end runs may find the connection gone; the session's mutex
      // keeps a present one from going (it comes before the request mutex).
      if (s->ws) {
        r = pthread_mutex_trylock(&s->ws->http->mtx);
        if (r == 0) pthread_mutex_unlock(&s->ws->http->mtx);
      }
      pthread_mutex_unlock(&s->mtx);
    }
    g_hook_saw_lock.store(r ? r : m);
  });
  probe.join();
  pdh_ws_send(s->id, "late", -1);  // the registry is usable from a hook
  (void)pdh_ws_sessions_count();
  trace(std::string("close1:") + std::to_string(event) + ":" + (const char *)ud);
}

void close_second(int, pdh_ws_sess *, void *) { trace("close2"); }

// A gate that test commands wait at, as a command waits for the media worker.
struct gate {
  std::mutex mtx;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void reset() {
    std::lock_guard lk(mtx);
    open = false;
    waiting = 0;
  }
  void pass() {
    std::unique_lock lk(mtx);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool wait_waiting(int n) {
    std::unique_lock lk(mtx);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lk(mtx);
    open = true;
    cv.notify_all();
  }
} g_gate;

void close_traced(int, pdh_ws_sess *, void *ud) { trace((const char *)ud); }

void record_close(rvx_data *) { trace("record closed"); }

// Waits at the gate. With "hooks": adds a close hook before and one after the wait, and attaches
// a record after it, as room_join does.
zvrc hold(pdh_ws_cmd_ctx *ctx, void *) {
  bool hooks = kul_node_member(ctx->data, "hooks") != nullptr;
  zvrc rc = hooks ? pdh_ws_session_close_hook_add(ctx->session, close_traced, (void *)"close:before") : 0;
  g_gate.pass();
  if (!rc && hooks) rc = pdh_ws_session_close_hook_add(ctx->session, [](int, pdh_ws_sess *, void *) { trace("close:after"); }, nullptr);
  if (!rc && hooks) {
    auto *d = (rvx_data *)calloc(1, sizeof(rvx_data));
    if (!d) return ZV_ERROR_ALLOC;
    d->kind = 99;
    d->close = record_close;
    pdh_ws_session_data_set(ctx->session, d);
  }
  trace("held");
  return rc ? rc : pdh_ws_reply(ctx, nullptr);
}

zvrc add_hooks(pdh_ws_cmd_ctx *ctx, void *) {
  zvrc rc = pdh_ws_session_close_hook_add(ctx->session, close_first, (void *)"first");
  if (!rc) rc = pdh_ws_session_close_hook_add(ctx->session, close_second, nullptr);
  if (!rc) rc = pdh_ws_session_close_hook_add(ctx->session, close_first, (void *)"again");
  return rc ? rc : pdh_ws_reply(ctx, nullptr);
}

void register_once() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const char *l : {"A", "B", "C"}) ASSERT_EQ(pdh_ws_handler_register("t_chain", l, step, (void *)l, nullptr), 0u);
  ASSERT_EQ(pdh_ws_handler_register("t_reply", "t_reply", reply_kept_hook, nullptr, nullptr), 0u);
  ASSERT_EQ(pdh_ws_handler_register("t_err0", "t_err0", reply_error, nullptr, nullptr), 0u);
  ASSERT_EQ(pdh_ws_handler_register("t_err1", "t_err1", reply_error, (void *)"error.unspecified", nullptr), 0u);
  ASSERT_EQ(pdh_ws_handler_register("t_code", "t_code", reply_code, nullptr, nullptr), 0u);
  ASSERT_EQ(pdh_ws_handler_register("t_who", "t_who", whoami, nullptr, nullptr), 0u);
  // The server's and the media layer's error texts, as the server registers them.
  ASSERT_EQ(zvlog_add_explainer(pd_ecode_explain), 0u);
  ASSERT_EQ(zvlog_add_explainer(rct_ecode_explain), 0u);
  ASSERT_EQ(zvlog_add_explainer(wrc_ecode_explain), 0u);
  ASSERT_EQ(pdh_ws_handler_register("t_hooks", "t_hooks", add_hooks, nullptr, nullptr), 0u);
  ASSERT_EQ(pdh_ws_handler_register("t_hold", "t_hold", hold, nullptr, nullptr), 0u);
  EXPECT_EQ(pdh_ws_handler_register(nullptr, "x", step, nullptr, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_EQ(pdh_ws_handler_register("x", nullptr, step, nullptr, nullptr), (zvrc)ZV_ERROR_INVALID_ARGS);
}

class PdhWsUnit : public pdtest::WfServerDb {
 protected:
  rv_wf_server_spec spec{};
  std::string sid = "Abcdefghijklmnopqrstuvwxyz012345";
  int64_t admin_id = 0;

  void SetUp() override {
    TempDb::SetUp();
    signal(SIGPIPE, SIG_IGN);  // as the server does: writes to closed peers fail, not kill
    ASSERT_EQ(pd_db_init(), 0u);
    register_once();
    g_trace.clear();
    g_gate.reset();
    ASSERT_EQ(rv_poller_create(4, 4, &poller), 0u);
    rv_wf_route root{};
    root.handler = pdh_root_handler;
    ASSERT_EQ(rv_wf_create(&root, &ctx), 0u);
    rv_wf_route b{};
    b.parent = ctx->root;
    b.flags = RV_WF_METHODS_ALL;
    b.handler = pdh_basic_handler;
    rv_wf_route *basic = nullptr, *auth = nullptr;
    ASSERT_EQ(rv_wf_route_add(&b, &basic), 0u);
    ASSERT_EQ(pdh_auth_routes_init(basic, &auth), 0u);
    ASSERT_EQ(pdh_ws_routes_init(auth), 0u);
    ASSERT_EQ(pdh_session_store_init(&spec.session_store), 0u);
    // A signed-in administrator's session, written as the sign-in writes it.
    std::string users = all("users", "/[name = \"admin\"]");
    admin_id = atoll(users.c_str());
    ASSERT_GT(admin_id, 0);
    ASSERT_EQ(pdh_session_put(&spec.session_store, sid.c_str(), "__user__", "admin"), 0u);
    ASSERT_EQ(pdh_session_put(&spec.session_store, sid.c_str(), "__userid__", std::to_string(admin_id).c_str()), 0u);
    ASSERT_EQ(pdh_session_put(&spec.session_store, sid.c_str(), "__perms__", "admin,user"), 0u);
    serve(&spec);
  }
  void TearDown() override {
    g_gate.release();  // a failed case must not leave commands waiting
    unserve();
    EXPECT_EQ(pdh_ws_sessions_count(), 0u);
    TempDb::TearDown();
  }
  std::string ticket() {
    int fd = rvtest::connect_to(port);
    rvtest::send_all(fd, "GET /ws/ticket HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sessionid=\"" + sid + "\"\r\n\r\n");
    std::string pending, raw = rvtest::read_response(fd, pending);
    close(fd);
    size_t b = raw.find("\r\n\r\n");
    return raw.rfind("HTTP/1.1 200", 0) == 0 && b != std::string::npos ? raw.substr(b + 4) : "";
  }
  void open(pd_test::WsClient &c) {
    std::string t = ticket();
    ASSERT_EQ(t.size(), 36u);
    ASSERT_EQ(c.open(port, "/ws/channel"), 101);
    c.send_text(t);
    ASSERT_EQ(c.read_text(5000), "{}");
  }
  std::string ask(pd_test::WsClient &c, const std::string &msg) {
    c.send_text(msg);
    return c.read_text(5000);
  }
  uint64_t id_of(pd_test::WsClient &c) {
    std::string r = ask(c, R"({"cmd":"t_who","hook":"w"})");
    return strtoull(r.c_str() + r.find(':') + 1, nullptr, 10);
  }
  std::vector<std::string> trace_copy() {
    std::lock_guard lk(g_mtx);
    return g_trace;
  }
  bool wait_trace(size_t n) {
    return pd_test::wait_until([&] { return trace_copy().size() >= n; });
  }
};

TEST_F(PdhWsUnit, ChainRunsInOrderAndAFailingHandlerStopsItAndCloses) {
  pd_test::WsClient c;
  open(c);
  c.send_text(R"({"cmd":"t_chain","hook":"x"})");
  EXPECT_EQ(c.read(300).kind, pd_test::WsFrame::TIMEOUT) << "no handler replied";
  c.send_text(R"({"cmd":"t_chain","hook":"x","fail":1})");
  EXPECT_TRUE(c.closed_within(5000));
  EXPECT_EQ(trace_copy(), (std::vector<std::string>{"A", "B", "C", "A", "B"}));
}

TEST_F(PdhWsUnit, RepliesCarryTheRequestHook) {
  pd_test::WsClient c;
  open(c);
  EXPECT_EQ(ask(c, R"({"cmd":"t_reply","hook":"h9"})"), R"({"hook":"h9","v":1})");
  EXPECT_EQ(ask(c, R"({"cmd":"t_err0","hook":"h1"})"), R"({"hook":"h1"})");
  EXPECT_EQ(ask(c, R"({"cmd":"t_err1","hook":"h2"})"), R"({"error":"error.unspecified","hook":"h2"})");
  c.send_text(R"({"cmd":"t_err1"})");  // no hook: no reply
  EXPECT_EQ(ask(c, R"({"cmd":"ping","hook":"p"})"), R"({"hook":"p"})");
}

// A reason is the code's static text without its constant, read as a phrase; a code
// without text gives none, and an errno the code carries adds nothing.
TEST_F(PdhWsUnit, ErrorRepliesCarryTheCodesTextAsTheirReason) {
  pd_test::WsClient c;
  open(c);
  EXPECT_EQ(ask(c, R"({"cmd":"t_code","hook":"r","code":171005})"),
            R"({"error":"error.unspecified","reason":"unsupported codec","hook":"r"})");
  EXPECT_EQ(ask(c, R"({"cmd":"t_code","hook":"r","code":3})"), R"({"error":"error.unspecified","hook":"r"})");
  struct {
    zvrc code;
    const char *reason;
  } cases[] = {
      {RCT_ERROR_UNSUPPORTED_CODEC, "unsupported codec"},
      {PD_ERROR_RESOURCE_NOT_FOUND, "WRC resource not found"},  // an acronym keeps its capitals
      {RCT_ERROR_PROFILE_LEVEL_ID_MISMATCH, "H264 profile level ID mismatch"},
      {PD_ERROR_INVALID_JWT, "invalid JWT received"},           // a text missing its "("
      {ZV_ERROR_INVALID_VALUE, "invalid value"},                // blanks and dots around
      {zvrc_with_errno(PD_ERROR_WORKER_COMMAND_TIMEOUT, ENOENT), "worker command timeout"},
      {ZV_ERROR_TRY_AGAIN, ""},  // registered without text
      {12345, ""},
  };
  for (const auto &k : cases) {
    char buf[160];
    EXPECT_EQ(pdh_ws_error_reason(k.code, buf, sizeof buf), strlen(k.reason)) << k.reason;
    EXPECT_STREQ(buf, k.reason);
  }
  char small[8];
  EXPECT_EQ(pdh_ws_error_reason(RCT_ERROR_UNSUPPORTED_CODEC, small, sizeof small), 7u);
  EXPECT_STREQ(small, "unsuppo");
}

TEST_F(PdhWsUnit, CloseHooksRunInOrderOncePerFunctionOutsideTheRequestMutex) {
  pd_test::WsClient c;
  open(c);
  ASSERT_EQ(ask(c, R"({"cmd":"t_hooks","hook":"k"})"), R"({"hook":"k"})");
  c.close_fd();
  ASSERT_TRUE(wait_trace(2));
  EXPECT_EQ(trace_copy(), (std::vector<std::string>{"close1:1:first", "close2"}));
  EXPECT_EQ(g_hook_saw_lock.load(), 0) << "the request and session mutexes were free while the hooks ran";
}

TEST_F(PdhWsUnit, IdsAreNotReusedAndALateSendReachesNobody) {
  pd_test::WsClient a, b;
  open(a);
  uint64_t old = id_of(a);
  EXPECT_EQ(a.read(0).kind, pd_test::WsFrame::TIMEOUT);
  a.close_fd();
  ASSERT_TRUE(pd_test::wait_until([] { return pdh_ws_sessions_count() == 0; }));
  open(b);
  uint64_t fresh = id_of(b);
  EXPECT_GT(fresh, old);
  pdh_ws_send(old, "for the closed one", -1);
  pdh_ws_send(fresh, "for b", -1);
  EXPECT_EQ(b.read_text(5000), "for b");
}

TEST_F(PdhWsUnit, RoomJoinersGetTheMessage) {
  pd_test::WsClient c;
  open(c);
  std::string who = ask(c, R"({"cmd":"t_who","hook":"w"})");
  EXPECT_NE(who.find("\"uid\":" + std::to_string(admin_id) + ","), std::string::npos)
      << who << ": the user id is cached at authentication";
  int64_t joined = put("rooms", "{\"uuid\":\"r1\",\"events\":[[\"joined\",1,\"x\"],[\"joined\",2," + std::to_string(admin_id) + "]]}");
  int64_t other = put("rooms", "{\"uuid\":\"r2\",\"events\":[[\"left\",1," + std::to_string(admin_id) + "]]}");
  ASSERT_EQ(pdh_ws_send_room_joiners(other, "not you", -1), 0u);
  ASSERT_EQ(pdh_ws_send_room_joiners(joined, "you joined", -1), 0u);
  ASSERT_EQ(pdh_ws_send_room_joiners(999999, "no room", -1), 0u);
  EXPECT_EQ(c.read_text(5000), "you joined");
  EXPECT_EQ(c.read(300).kind, pd_test::WsFrame::TIMEOUT);
}

TEST_F(PdhWsUnit, ConcurrencyBroadcastWhileSessionsComeAndGo) {
  std::atomic<bool> stop{false};
  std::thread caster([&] {
    while (!stop.load()) pdh_ws_broadcast("{\"event\":\"tick\"}", -1);
  });
  std::set<uint64_t> ids;
  std::mutex ids_mtx;
  std::vector<std::thread> th;
  for (int w = 0; w < 3; ++w) {
    th.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        pd_test::WsClient c;
        open(c);
        c.send_text(R"({"cmd":"t_who","hook":"w"})");
        // The reply comes among however many ticks the caster sends meanwhile: a count of
        // reads runs out under a slow build, a deadline does not.
        std::string r;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (r.find("\"id\"") == std::string::npos && std::chrono::steady_clock::now() < end) r = c.read_text(5000);
        std::lock_guard lk(ids_mtx);
        EXPECT_TRUE(ids.insert(strtoull(r.c_str() + 6, nullptr, 10)).second) << r;
      }
    });
  }
  for (auto &t : th) t.join();
  stop.store(true);
  caster.join();
  EXPECT_EQ(ids.size(), 24u);
  EXPECT_TRUE(pd_test::wait_until([] { return pdh_ws_sessions_count() == 0; }));
}

// Commands that wait (as media commands wait for the worker) hold none of the poller's threads:
// with one waiting command per poller thread, others are answered and pages served at once,
// and each connection's later commands still come after its waiting one.
TEST_F(PdhWsUnit, ConcurrencyWaitingCommandsLeaveThePollerFree) {
  constexpr int k_poller_threads = 4;  // as the fixture's poller
  std::vector<pd_test::WsClient> held(k_poller_threads);
  for (auto &c : held) {
    open(c);
    c.send_text(R"({"cmd":"t_hold","hook":"h"})");
    c.send_text(R"({"cmd":"t_who","hook":"after"})");
  }
  ASSERT_TRUE(g_gate.wait_waiting(k_poller_threads));
  pd_test::WsClient other;
  auto t0 = std::chrono::steady_clock::now();
  open(other);  // a page (the ticket) and an upgrade
  EXPECT_EQ(ask(other, R"({"cmd":"ping","hook":"p"})"), R"({"hook":"p"})");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 2000) << "a ticket, an upgrade and a ping while every poller thread's worth of commands waits";
  for (auto &c : held) EXPECT_EQ(c.read(0).kind, pd_test::WsFrame::TIMEOUT) << "the waiting command's later one waits too";
  g_gate.release();
  for (auto &c : held) {
    EXPECT_EQ(c.read_text(5000), R"({"hook":"h"})");
    EXPECT_NE(c.read_text(5000).find("\"hook\":\"after\""), std::string::npos);
  }
}

// A member whose join waits on busy workers still proves it lives: its ping overtakes its own
// waiting commands, whose order among themselves stands.
TEST_F(PdhWsUnit, ConcurrencyAPingOvertakesTheSessionsWaitingCommands) {
  pd_test::WsClient c;
  open(c);
  c.send_text(R"({"cmd":"t_hold","hook":"h"})");
  c.send_text(R"({"cmd":"t_who","hook":"after"})");
  ASSERT_TRUE(g_gate.wait_waiting(1));
  EXPECT_EQ(ask(c, R"({"cmd":"ping","hook":"p"})"), R"({"hook":"p"})");
  g_gate.release();
  EXPECT_EQ(c.read_text(5000), R"({"hook":"h"})");
  EXPECT_NE(c.read_text(5000).find("\"hook\":\"after\""), std::string::npos);
}

// A connection that closes while its command waits: its close hooks (one added by the command
// after the close among them) run once, after the command returned; the record the command
// attached to the gone connection is closed; the commands queued behind it never run.
TEST_F(PdhWsUnit, ConcurrencyCloseWhileACommandRunsRunsItsHooksAfterItOnce) {
  for (int round = 0; round < 5; ++round) {
    EXPECT_LE(trace_copy().size(), 4u) << "the last round's hooks ran once";
    g_trace.clear();
    g_gate.reset();
    pd_test::WsClient c;
    open(c);
    c.send_text(R"({"cmd":"t_hold","hook":"h","hooks":1})");
    c.send_text(R"({"cmd":"t_chain","hook":"x"})");
    ASSERT_TRUE(g_gate.wait_waiting(1));
    c.close_fd();
    ASSERT_TRUE(pd_test::wait_until([] { return pdh_ws_sessions_count() == 0; }));
    ASSERT_EQ(pdh_ws_sessions_count(), 0u) << "the connection is gone while its command waits";
    EXPECT_TRUE(trace_copy().empty()) << "no hook runs while the command runs";
    g_gate.release();
    ASSERT_TRUE(wait_trace(4));
    EXPECT_EQ(trace_copy(), (std::vector<std::string>{"record closed", "held", "close:before", "close:after"}));
  }
}

// A connection that outruns its commands is told at once, on the hook of the command that did
// not fit behind its waiting one, instead of growing the server's memory; the rest still run.
TEST_F(PdhWsUnit, ConcurrencyACommandPastTheSessionsQueueIsRefusedOnItsHook) {
  constexpr int k_queue = 256;  // commands one connection may have waiting
  pd_test::WsClient c;
  open(c);
  c.send_text(R"({"cmd":"t_hold","hook":"h"})");
  ASSERT_TRUE(g_gate.wait_waiting(1));
  for (int i = 0; i < k_queue; ++i) c.send_text(R"({"cmd":"t_reply","hook":"q)" + std::to_string(i) + "\"}");
  // A burst of refusals is one log line; the next burst, after the queue took commands again,
  // another.
  static std::atomic<int> refusal_lines;
  refusal_lines = 0;
  zvlog_set_fn([](FILE *, locale_t, int level, zvrc, int, int, const char *, int, uint64_t, void *, const char *fmt,
                  va_list, bool) -> zvrc {
                 if (level == ZVLOG_ERROR && strstr(fmt, "the command queue is full")) refusal_lines++;
                 return 0;
               },
               nullptr);
  for (int i = 0; i < 3; ++i) c.send_text(R"({"cmd":"t_reply","hook":"over"})");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(c.read_text(5000), R"({"error":"error.unspecified","reason":"overflow","hook":"over"})");
  EXPECT_EQ(refusal_lines.load(), 1);
  g_gate.release();
  EXPECT_EQ(c.read_text(5000), R"({"hook":"h"})");
  for (int i = 0; i < k_queue; ++i) ASSERT_EQ(c.read_text(5000), R"({"hook":"q)" + std::to_string(i) + R"(","v":1})");
  g_gate.reset();
  c.send_text(R"({"cmd":"t_hold","hook":"h2"})");
  ASSERT_TRUE(g_gate.wait_waiting(1));
  for (int i = 0; i <= k_queue; ++i) c.send_text(R"({"cmd":"t_reply","hook":"r"})");
  EXPECT_EQ(c.read_text(5000), R"({"error":"error.unspecified","reason":"overflow","hook":"r"})");
  EXPECT_EQ(refusal_lines.load(), 2);
  zvlog_set_fn(nullptr, nullptr);
  g_gate.release();
  EXPECT_EQ(c.read_text(5000), R"({"hook":"h2"})");
  for (int i = 0; i < k_queue; ++i) ASSERT_EQ(c.read_text(5000), R"({"hook":"r","v":1})");
}

}  // namespace
