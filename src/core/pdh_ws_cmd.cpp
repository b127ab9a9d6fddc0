// The signalling channel's commands: the command table (a chain of handlers per word), each
// session's queue of commands in arrival order, the command pool ("pdws-") that drains them one
// session task at a time, and the replies. The channel's framing, tickets and session registry
// are pdh_ws.cpp's; the life cycle of a session's queue against its close is described there.
// Locks: the command table's mutex (lookup and append only), the pool's read-write lock (write
// only to start and stop it), and per session its mutex for its queue; handlers run with none
// of ours held.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "core/pd_log_limit.h"
#include "core/pdh_ws.h"
#include "core/pdh_ws_int.h"
#include "utils/pd_log.h"
#include "zvpool.h"
#include "zvtp.h"
#include "zvxstr.h"

namespace {

// Sessions waiting for a command thread (each has at most one task queued).
constexpr int k_pool_queue_max = 16384;
// Commands one connection may have waiting behind its running one, and their bytes: a client
// that outruns its commands is refused instead of growing the server's memory.
constexpr uint32_t k_session_queue_max = 256;
constexpr uint64_t k_session_queue_bytes = 8u << 20;

// ---- Commands ----

KUL_NODE *member(KUL_NODE *obj, const char *key) { return kul_node_member(obj, key); }

// A NUL-terminated copy of a string node in pool, or null.
const char *node_text(KUL_NODE *n, zvpool *pool) {
  if (!n || n->type != KUL_TYPE_STR) return nullptr;
  return zvpool_strndup_simple(pool, n->value.str, (size_t)n->vsize);
}

// A command word is looked up whole: one with a NUL in it names no command (its text up to the
// NUL might).
bool word_has_nul(KUL_NODE *n) {
  return n && n->type == KUL_TYPE_STR && n->vsize > 0 && memchr(n->value.str, 0, (size_t)n->vsize);
}

pdh_ws_handler *chain_find(const char *word) {
  pdh_ws_state *st = pdh_ws_state_get();
  std::lock_guard lk(st->cmd_mtx);
  auto it = st->commands.find(word);
  return it == st->commands.end() ? nullptr : it->second;
}

// The answer to a command the channel does not run, so that a client waiting on its hook
// learns it now; nothing without a hook. A failed send is the connection's, logged there.
void answer_refused(pdh_ws_cmd_ctx *ctx, const char *error) {
  zvrc rc = pdh_ws_reply_error(ctx, error);
  if (rc) ZVL_ERROR(rc, "Refusal of a WebSocket command not sent");
}

// What a session's commands make the log say, bounded per session.
const pd_log_limit k_refused_lines{"refused commands from session"};
const pd_log_limit k_failed_lines{"failed commands from session"};

bool run_command(pdh_ws_sess *s, const char *msg, size_t len) {
  char lt[PD_LOG_TEXT_SIZE];
  zvpool *pool = zvpool_create(len * 2 + 512);
  if (!pool) {
    zvrc_report(zvrc_alloc_error());
    return false;
  }
  KUL_NODE *root = nullptr;
  zvrc rc = kul_node_from_json(msg, &root, pool);
  if (rc) {
    if (pd_log_limit_pass(&k_refused_lines, s->uuid)) ZVL_ERROR(rc, "WebSocket message is not JSON (session %s)", s->uuid);
    zvpool_destroy(pool);
    return false;
  }
  const char *cmd = node_text(member(root, "cmd"), pool);
  pdh_ws_cmd_ctx ctx{s, cmd, node_text(member(root, "hook"), pool), root, pool, false};
  if (!cmd) {
    if (pd_log_limit_pass(&k_refused_lines, s->uuid))
      zvlog(ZVLOG_WARN, ZV_ERROR_INVALID_VALUE, __FILE__, __LINE__, "Invalid WS command received: %s (session %s)",
            pd_log_text(lt, sizeof lt, msg, len), s->uuid);
    answer_refused(&ctx, "error.invalid_input");
    zvpool_destroy(pool);
    return false;
  }
  pdh_ws_handler *h = word_has_nul(member(root, "cmd")) ? nullptr : chain_find(cmd);
  if (!h) {
    if (pd_log_limit_pass(&k_refused_lines, s->uuid))
      zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Unknown command received: %s (session %s)",
            pd_log_text(lt, sizeof lt, msg, len), s->uuid);
    answer_refused(&ctx, "error.unknown_command");
    zvpool_destroy(pool);
    return true;
  }
  for (; h; h = h->next.load(std::memory_order_acquire)) {
    rc = h->fn(&ctx, h->user_data);
    if (rc) break;
  }
  if (rc) {
    char lc[PD_LOG_TEXT_SIZE];
    if (pd_log_limit_pass(&k_failed_lines, s->uuid))
      zvlog(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Handler %s failed on command %s (session %s)", h->label,
            pd_log_text(lc, sizeof lc, cmd, strlen(cmd)), s->uuid);
    if (!ctx.replied) answer_refused(&ctx, "error.unspecified");
  }
  zvpool_destroy(pool);
  return rc == 0;
}

}  // namespace

// ---- Command queue ----

struct pdh_ws_queued {
  pdh_ws_queued *next;
  size_t len;
  // the text follows, NUL-terminated
  char *text() { return (char *)(this + 1); }
};

void pdh_ws_queued_free(pdh_ws_queued *q) {
  while (q) {
    pdh_ws_queued *n = q->next;
    free(q);
    q = n;
  }
}

namespace {

// The pool's threads: [ws] command_threads.
int command_threads() { return pdh_ws_conf_get()->command_threads; }

void drain_run(void *arg);

// Queues the session's drain task, starting the pool at the first call. 70014 once stopped,
// 70018 when the pool's queue is full.
zvrc pool_schedule(pdh_ws_sess *s) {
  pdh_ws_state *st = pdh_ws_state_get();
  {
    std::shared_lock lk(st->pool_mtx);
    if (st->pool) return zvtp_schedule(st->pool, drain_run, s);
    if (st->pool_stopped) return ZV_ERROR_INVALID_STATE;
  }
  std::unique_lock lk(st->pool_mtx);
  if (!st->pool && !st->pool_stopped) {
    zvrc rc = zvtp_start("pdws-", command_threads(), k_pool_queue_max, &st->pool);
    if (rc) {
      ZVL_ERROR(rc, "WebSocket command pool not started");
      return rc;
    }
  }
  return st->pool ? zvtp_schedule(st->pool, drain_run, s) : (zvrc)ZV_ERROR_INVALID_STATE;
}

// Answers a command the channel could not queue (on its hook, with rc's reason); a message
// without a usable "cmd" is logged, as it would be when run.
void refuse(pdh_ws_sess *s, const char *msg, size_t len, zvrc why) {
  zvpool *pool = zvpool_create(len * 2 + 512);
  KUL_NODE *root = nullptr;
  if (!pool || kul_node_from_json(msg, &root, pool)) {
    zvpool_destroy(pool);
    return;
  }
  pdh_ws_cmd_ctx ctx{s, node_text(member(root, "cmd"), pool), node_text(member(root, "hook"), pool), root, pool, false};
  zvrc rc = pdh_ws_reply_error_code(&ctx, "error.unspecified", why);
  if (rc) ZVL_ERROR(rc, "Refusal of a WebSocket command not sent");
  zvpool_destroy(pool);
}

// Ends the connection from the pool as a false on_message would (1008).
void connection_end(pdh_ws_sess *s) {
  pthread_mutex_lock(&s->mtx);
  if (s->ws && !s->closed) rv_ws_close(s->ws, 1008);
  pthread_mutex_unlock(&s->mtx);
}

// Runs the session's commands one after another until none waits, or the connection closed
// (then the waiting ones are dropped and the close hooks run here, after the last command).
void drain_run(void *arg) {
  auto *s = (pdh_ws_sess *)arg;
  for (;;) {
    pthread_mutex_lock(&s->mtx);
    pdh_ws_queued *q = s->closed || s->failed ? nullptr : s->queue_head;
    if (q) {
      s->queue_head = q->next;
      if (!s->queue_head) s->queue_tail = nullptr;
      --s->queued;
      s->queued_bytes -= q->len;
      pthread_mutex_unlock(&s->mtx);
      bool ok = run_command(s, q->text(), q->len);
      free(q);
      if (!ok) {
        pthread_mutex_lock(&s->mtx);
        s->failed = true;  // as a refused message stops the ones after it
        pthread_mutex_unlock(&s->mtx);
        connection_end(s);
      }
      continue;
    }
    s->draining = false;
    pdh_ws_queued *dropped = nullptr;
    if (s->closed || s->failed) {
      dropped = s->queue_head;
      s->queue_head = s->queue_tail = nullptr;
      s->queued = 0;
      s->queued_bytes = 0;
    }
    pdh_ws_close_hook *hooks = nullptr;
    if (s->hooks_pending) {
      hooks = s->close_hooks;
      s->close_hooks = nullptr;
      s->hooks_pending = false;
    }
    pthread_mutex_unlock(&s->mtx);
    pdh_ws_queued_free(dropped);
    pdh_ws_hooks_run(s, hooks);
    pdh_ws_session_release(s);
    return;
  }
}

// The channel's own ping waits for nothing: it is answered here, ahead of the session's queued
// commands and of other sessions' media commands, so that a client whose join waits on busy
// workers is not taken for dead and does not rejoin. Its answer says only that the session
// lives, so it may overtake; not when another handler joined the ping's chain.
bool ping_inline(pdh_ws_sess *s, const char *msg, size_t len) {
  if (len > 512 || !memmem(msg, len, "\"ping\"", 6)) return false;
  pthread_mutex_lock(&s->mtx);
  bool open = !s->failed && !s->closed;
  pthread_mutex_unlock(&s->mtx);
  pdh_ws_handler *h = open ? chain_find("ping") : nullptr;
  if (!h || h->fn != pdh_ws_ping_handler || h->next.load(std::memory_order_acquire)) return false;
  zvpool *pool = zvpool_create(len * 2 + 512);
  KUL_NODE *root = nullptr;
  const char *cmd = pool && !kul_node_from_json(msg, &root, pool) ? node_text(member(root, "cmd"), pool) : nullptr;
  bool ping = cmd && strcmp(cmd, "ping") == 0 && !word_has_nul(member(root, "cmd"));
  if (ping) {
    pdh_ws_cmd_ctx ctx{s, cmd, node_text(member(root, "hook"), pool), root, pool, false};
    zvrc rc = pdh_ws_ping_handler(&ctx, nullptr);
    if (rc) ZVL_ERROR(rc, "Ping answer not sent");
  }
  zvpool_destroy(pool);
  return ping;
}

}  // namespace

bool pdh_ws_enqueue(pdh_ws_sess *s, const char *msg, size_t len) {
  if (ping_inline(s, msg, len)) return true;
  auto *q = (pdh_ws_queued *)malloc(sizeof(pdh_ws_queued) + len + 1);
  if (!q) {
    zvrc_report(zvrc_alloc_error());
    refuse(s, msg, len, zvrc_alloc_error());
    return true;
  }
  q->next = nullptr;
  q->len = len;
  memcpy(q->text(), msg, len);
  q->text()[len] = 0;
  zvrc why = 0;
  bool start = false;
  pthread_mutex_lock(&s->mtx);
  if (s->failed || s->closed) {
    pthread_mutex_unlock(&s->mtx);
    free(q);
    return false;
  }
  bool say = false;  // one line per burst of refusals
  if (s->queued >= k_session_queue_max || s->queued_bytes + len > k_session_queue_bytes) {
    why = ZV_ERROR_OVERFLOW;
    say = !s->refusing;
    s->refusing = true;
  } else {
    s->refusing = false;
    if (s->queue_tail) {
      s->queue_tail->next = q;
    } else {
      s->queue_head = q;
    }
    s->queue_tail = q;
    ++s->queued;
    s->queued_bytes += len;
    q = nullptr;
    if (!s->draining) {
      s->draining = true;
      ++s->refs;
      start = true;
    }
  }
  pthread_mutex_unlock(&s->mtx);
  if (start && (why = pool_schedule(s))) {
    say = true;
    // Nothing runs the queue: take back what this call put there (only it, as none drains).
    pthread_mutex_lock(&s->mtx);
    q = s->queue_head;
    s->queue_head = s->queue_tail = nullptr;
    s->queued = 0;
    s->queued_bytes = 0;
    s->draining = false;
    pthread_mutex_unlock(&s->mtx);
    pdh_ws_session_release(s);  // never the last hold: the connection keeps its own
  }
  if (why) {
    if (say && pd_log_limit_pass(&k_refused_lines, s->uuid))
      ZVL_ERROR(why, "WebSocket command of session %s refused: the command queue is full or stopped "
                     "(the next refusals until it takes one again are not logged)", s->uuid);
    refuse(s, msg, len, why);
  }
  free(q);
  return true;
}

zvrc pdh_ws_ping_handler(pdh_ws_cmd_ctx *ctx, void *) {
  if (!ctx->hook) return 0;
  return pdh_ws_reply(ctx, nullptr);
}

zvrc pdh_ws_handler_register(const char *word, const char *label, pdh_ws_handler_fn fn, void *user_data,
                             void (*dispose)(void *)) {
  if (!word || !label || !fn) return ZV_ERROR_INVALID_ARGS;
  zvrc irc = pdh_ws_init_first();
  if (irc) return irc;
  pdh_ws_state *st = pdh_ws_state_get();
  auto *h = st ? new (std::nothrow) pdh_ws_handler{fn, label, user_data, dispose, {nullptr}} : nullptr;
  if (!h) {
    if (dispose) dispose(user_data);
    return zvrc_alloc_error();
  }
  if (pd_env_get()->log_verbose) ZVL_INFO("WSH: %s %s", label, word);
  std::lock_guard lk(st->cmd_mtx);
  try {
    auto [it, fresh] = st->commands.emplace(word, h);
    if (!fresh) {
      pdh_ws_handler *tail = it->second;
      while (pdh_ws_handler *n = tail->next.load(std::memory_order_relaxed)) tail = n;
      tail->next.store(h, std::memory_order_release);
    }
  } catch (...) {
    delete h;
    if (dispose) dispose(user_data);
    return zvrc_alloc_error();
  }
  return 0;
}

zvrc pdh_ws_reply(pdh_ws_cmd_ctx *ctx, KUL_NODE *tree) {
  zvrc rc = 0;
  if (!tree) rc = kul_node_from_json("{}", &tree, ctx->pool);
  if (!rc && ctx->hook && tree->type == KUL_TYPE_OBJECT) {
    if (KUL_NODE *h = member(tree, "hook")) {
      kul_node_clear_value(h);
      h->type = KUL_TYPE_STR;
      h->value.str = ctx->hook;
      h->vsize = (int)strlen(ctx->hook);
    } else {
      rc = kul_node_add_str(tree, "hook", ctx->hook, -1, nullptr, ctx->pool);
    }
  }
  zvxstr *x = rc ? nullptr : zvxstr_create();
  if (!rc && !x) rc = zvrc_alloc_error();
  if (!rc) rc = kul_node_as_json(tree, kul_xstr_printer, x, 0);
  if (!rc) pdh_ws_send(ctx->session->id, zvxstr_data(x), (int64_t)zvxstr_length(x));
  if (!rc) ctx->replied = true;
  zvxstr_destroy(x);
  return rc;
}

zvrc pdh_ws_reply_result(pdh_ws_cmd_ctx *ctx, KUL_NODE *tree, const char *error) {
  if (!ctx->hook) return 0;
  // While the disk is full an unexplained failure is almost always a refused write: say so.
  if (error && !strcmp(error, "error.unspecified") && pd_db_disk_full()) error = PD_DISK_FULL_WORD;
  if (error) {
    zvrc rc = kul_node_from_json("{}", &tree, ctx->pool);
    if (!rc) rc = kul_node_add_str(tree, "error", error, -1, nullptr, ctx->pool);
    if (rc) return rc;
  }
  return pdh_ws_reply(ctx, tree);
}

bool pdh_ws_cmd_log_pass(const pdh_ws_cmd_ctx *ctx) {
  return !ctx || !ctx->session || pd_log_limit_pass(&k_failed_lines, ctx->session->uuid);
}

zvrc pdh_ws_reply_error(pdh_ws_cmd_ctx *ctx, const char *error) {
  return pdh_ws_reply_result(ctx, nullptr, error);
}

namespace {

bool constant_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

size_t pdh_ws_error_reason(zvrc rc, char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  const char *text = zvlog_explain(rc);
  if (!text) return 0;
  while (*text == ' ') ++text;
  size_t n = strlen(text);
  auto trim = [&] {
    while (n && (text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  };
  // "... (NAME)" and the odd "... NAME)": the constant's name is for the log only.
  trim();
  if (n && text[n - 1] == ')') {
    size_t k = n - 1;
    while (k && constant_char(text[k - 1])) --k;
    if (k < n - 1) {
      n = k;
      if (n && text[n - 1] == '(') --n;
      trim();
    }
  }
  if (n >= size) n = size - 1;
  memcpy(buf, text, n);
  buf[n] = 0;
  // "Unsupported codec" reads "unsupported codec"; "WRC ..." and "H264 ..." keep their capitals.
  if (n > 1 && buf[0] >= 'A' && buf[0] <= 'Z' && buf[1] >= 'a' && buf[1] <= 'z') buf[0] = (char)(buf[0] - 'A' + 'a');
  return n;
}

zvrc pdh_ws_reply_error_code(pdh_ws_cmd_ctx *ctx, const char *error, zvrc code) {
  if (!ctx->hook) return 0;
  char reason[160];
  KUL_NODE *tree = nullptr;
  zvrc rc = kul_node_from_json("{}", &tree, ctx->pool);
  if (!rc) rc = kul_node_add_str(tree, "error", error, -1, nullptr, ctx->pool);
  if (!rc && pdh_ws_error_reason(code, reason, sizeof reason))
    rc = kul_node_add_str(tree, "reason", reason, -1, nullptr, ctx->pool);
  return rc ? rc : pdh_ws_reply(ctx, tree);
}

zvrc pdh_ws_commands_stop() {
  pdh_ws_state *st = pdh_ws_state_get();
  if (!st) return 0;
  zvtp *tp;
  {
    std::unique_lock lk(st->pool_mtx);
    st->pool_stopped = true;
    tp = st->pool;
    st->pool = nullptr;
  }
  // Queued commands still run (their sessions' close hooks with them); new ones are refused.
  zvrc rc = zvtp_shutdown(&tp, true);
  if (rc) ZVL_ERROR(rc, "WebSocket command pool shutdown failed");
  return rc;
}
