// Recording post-processing: the pure steps (names, sweep, layout, graph text, argument lists)
// first, then probing through libavformat, the FFmpeg runs and the task handler.
// A run owns everything it touches; the only shared state is each FFmpeg run's record, which
// the process layer's callbacks fill under its mutex while "pdtw" waits on its condition.
#include "rec/recording_postproc.h"

#include <dirent.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "core/pd_task_worker.h"
#include "core/pdh_ws.h"
#include "kelu.h"
#include "media/wrc/wrc.h"
#include "qul.h"
#include "rec/rec_conf.h"
#include "rv_proc.h"
#include "utils/pd_log.h"
#include "zvp.h"
#include "zvxstr.h"

namespace {

rec_conf conf;

const pd_settings_key k_rec_keys[] = {
    PD_ROW(rec_conf, "ffmpeg", TEXT, ffmpeg, .def = "<this executable>", .derived = true,
           .doc = "The FFmpeg program; by default the server itself, which runs FFmpeg in its \"f\" mode."),
    PD_ROW(rec_conf, "dir", TEXT, dir, .def = "<data>/recordings", .derived = true,
           .doc = "Where the recordings are written."),
    PD_ROW(rec_conf, "verbose", BOOL, verbose, .def = "false",
           .doc = "FFmpeg logs at its debug level and the server logs each run."),
    PD_ROW(rec_conf, "nopostproc", BOOL, nopostproc, .def = "false", .doc = "Accepted and ignored."),
    PD_ROW(rec_conf, "nopostproc_wallts", BOOL, nopostproc_wallts, .def = "false", .doc = "Accepted and ignored."),
    PD_ROW(rec_conf, "compose_retries", INT, compose_retries, .min = 1, .def = "3",
           .doc = "New runs of a composition that was killed or ran over its time, before it fails."),
    PD_ROW(rec_conf, "compose_retry_pause_sec", INT, compose_retry_pause_sec, .min = 1, .def = "20",
           .doc = "Pause before the first new run of a composition; doubles after each."),
    PD_ROW(rec_conf, "compose_timeout_sec", INT, compose_timeout_sec, .min = 0, .def = "0",
           .doc = "Time a composition may run; 0: ten minutes and twice the recording's length."),
    PD_ROW(rec_conf, "space_check_sec", INT, space_check_sec, .min = 1, .def = "30",
           .doc = "How often a composition stopped by a full disk looks for space again (also at once when the "
                  "database sees space return); it waits as long as the disk stays full."),
};

// The derived defaults: paths under the data directory.
zvrc rec_finish(pd_settings_ctx *c, void *) {
  const pd_env *env = c->env;
  if (!conf.ffmpeg) conf.ffmpeg = env->exe_path;
  if (!conf.dir && env->data_dir && !(conf.dir = zvpool_printf(c->pool, "%s/recordings", env->data_dir)))
    return ZV_ERROR_ALLOC;
  return 0;
}

}  // namespace

const pd_settings_section rec_conf_section = pd_settings_section_of("recording", k_rec_keys, &conf, rec_finish);

const rec_conf *rec_conf_get() {
  return &conf;
}

namespace {

const char *k_output = "output.webm";
// Written here first; renamed to k_output once checked. Matches no piece name.
const char *k_output_part = "output.webm.part";
// How far the composed file may be off the sum of the sequences: 1 s plus 2 %.
const int64_t k_tolerance_ms = 1000;
const int64_t k_tolerance_pct = 2;
// Bytes of FFmpeg's output kept for the task's log.
const size_t k_tail_max = 2048;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  int n = vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (n < 0) return "";
  if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
  std::string s((size_t)n + 1, '\0');
  va_start(ap, f);
  vsnprintf(s.data(), s.size(), f, ap);
  va_end(ap);
  s.resize((size_t)n);
  return s;
}

// The composed file's frame rate (the rate the canvas always had).
const int k_fps = 25;

// A tile's cell in whole pixels: its edges rounded to even ones (4:2:0 chroma), so that
// neighbouring cells meet without a gap.
struct tile_cell {
  int x, y, w, h;
};

int even_of(double v) { return 2 * (int)std::lround(v / 2.0); }

tile_cell cell_of(const recording_tile &t) {
  int x0 = even_of(t.x), y0 = even_of(t.y);
  int w = std::max(2, even_of(t.x + t.w) - x0), h = std::max(2, even_of(t.y + t.h) - y0);
  return {x0, y0, w, h};
}

bool shutting_down() { return pd_env_get()->shutdown.load() != 0; }

// A channel layout aformat accepts for n channels.
std::string layout_of(int32_t n) {
  if (n == 1) return "mono";
  if (n == 2) return "stereo";
  return fmt("%dc", n);
}

struct mix_input {
  std::string label;
  int32_t channels;
};

// "amerge=inputs=N,pan='1c|c0=...'" over the inputs into out, in stages of at most
// RECORDING_MIX_MAX_CHANNELS channels: each group to mono first, then the group outputs. Each
// input's channels are averaged and the inputs summed, so that a voice keeps its level however
// many members the room has (the limiter after the last stage keeps the sum in range).
void mix_append(std::string *g, const std::vector<mix_input> &in, int32_t *stage, const std::string &out) {
  int64_t total = 0;
  for (auto &m : in) total += m.channels;
  if (total <= RECORDING_MIX_MAX_CHANNELS || in.size() == 1) {
    for (auto &m : in) *g += m.label;
    *g += fmt("amerge=inputs=%zu,pan='1c|c0=", in.size());
    int64_t c = 0;
    for (auto &m : in) {
      std::string gain = m.channels > 1 ? fmt("%.4g*", 1.0 / m.channels) : "";
      for (int32_t k = 0; k < m.channels; ++k, ++c) *g += fmt(c ? "+%sc%" PRId64 : "%sc%" PRId64, gain.c_str(), c);
    }
    *g += "'" + out + ";";
    return;
  }
  std::vector<mix_input> groups;
  std::vector<mix_input> cur;
  int64_t cur_ch = 0;
  int32_t st = (*stage)++;
  auto flush = [&]() {
    if (cur.empty()) return;
    std::string label = fmt("[mix%d_%zu]", st, groups.size());
    mix_append(g, cur, stage, label);
    groups.push_back({label, 1});
    cur.clear();
    cur_ch = 0;
  };
  for (auto &m : in) {
    if (cur_ch + m.channels > RECORDING_MIX_MAX_CHANNELS) flush();
    cur.push_back(m);
    cur_ch += m.channels;
  }
  flush();
  mix_append(g, groups, stage, out);
}

// ---- Probing ----

void av_quiet_once() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Opens path and reads its stream information; false (with the library's text) when it cannot
// be opened. *out_info_rc is the result of the stream-information probe.
bool av_open(const char *path, AVFormatContext **out, int *out_info_rc, std::string *out_err) {
  av_quiet_once();
  AVFormatContext *f = nullptr;
  int r = avformat_open_input(&f, path, nullptr, nullptr);
  if (r < 0) {
    char e[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(r, e, sizeof e);
    *out_err = e;
    return false;
  }
  *out_info_rc = avformat_find_stream_info(f, nullptr);
  *out = f;
  return true;
}

// ---- FFmpeg runs ----

// One FFmpeg child as seen by the waiting run. Filled by the process layer's callbacks.
struct ffm_run {
  const char *tag;  // "fix" or "gen"
  std::mutex mtx;
  std::condition_variable cv;
  bool done = false;
  int32_t wstatus = -1;
  std::string tail;  // the last k_tail_max bytes of its output
  bool no_space = false;  // its output said so anywhere, not only in the tail
};

const char k_enospc[] = "No space left on device";

void on_ffm_output(rv_proc_ctx *pc, const char *data, size_t len) {
  auto *r = (ffm_run *)pc->user_data;
  ZVL_INFO("FFR | [%s:%d] %.*s", r->tag, (int)pc->pid, (int)len, data);
  std::lock_guard lk(r->mtx);
  r->tail.append(data, len);
  // Looked for across the chunk's start too: the text may come in two reads.
  size_t from = r->tail.size() > len + sizeof k_enospc ? r->tail.size() - len - sizeof k_enospc : 0;
  if (r->tail.find(k_enospc, from) != std::string::npos) r->no_space = true;
  if (r->tail.size() > k_tail_max) r->tail.erase(0, r->tail.size() - k_tail_max);
}

void on_ffm_exit(rv_proc_ctx *pc) {
  auto *r = (ffm_run *)pc->user_data;
  int ws = pc->wstatus;
  ZVL_INFO("FFR | [%s] exited, code: %d", r->tag, ws >= 0 && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
  {
    std::lock_guard lk(r->mtx);
    r->wstatus = ws;
    r->done = true;
  }
  r->cv.notify_all();
}

// FFM_CUT: stopped for the server's shutdown; FFM_KILLED: ended by a signal the server did not
// send (the OOM killer, an operator); FFM_TIMEOUT: ended by the server past its time.
enum ffm_outcome { FFM_OK, FFM_FAILED, FFM_CUT, FFM_KILLED, FFM_TIMEOUT };

struct ffm_result {
  ffm_outcome outcome = FFM_FAILED;
  zvrc rc = 0;       // a start or feed failure
  int signal = 0;    // the signal that ended it
  std::string tail;  // FFmpeg's last output
  bool no_space = false;  // FFmpeg said the disk was full (it may still have exited 0)
};

// Runs the program with args, feeds stdin_text (when given) and waits for the exit, at most
// timeout_ms (0: no limit; then SIGKILL). A server shutdown while it runs ends it with SIGINT
// (SIGKILL 10 s later). FFM_FAILED: not started, not fed, or a non-zero exit.
ffm_result ffm_execute(const char *tag, const std::vector<std::string> &args, const std::string *stdin_text,
                       int64_t timeout_ms = 0) {
  pd_env *env = pd_env_get();
  ffm_result res;
  ffm_run run;
  run.tag = tag;
  std::vector<const char *> argv;
  for (auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  rv_proc_spec spec{};
  spec.poller = env->poller;
  spec.path = conf.ffmpeg;
  spec.args = argv.data();
  spec.user_data = &run;
  spec.on_stdout = on_ffm_output;
  spec.on_stderr = on_ffm_output;
  spec.on_exit = on_ffm_exit;
  spec.write_stdin = stdin_text != nullptr;
  if (env->log_verbose || conf.verbose) pd_log_spawn("Spawn", &spec);
  pid_t pid = -1;
  res.rc = rv_proc_spawn(&spec, &pid);
  if (res.rc) {
    ZVL_ERROR(res.rc, "FFR | Cannot start %s", conf.ffmpeg);
    return res;
  }
  if (stdin_text) {
    res.rc = rv_proc_stdin_write(pid, stdin_text->data(), stdin_text->size(), true);
    if (res.rc) {
      ZVL_ERROR(res.rc, "FFR | [%s:%d] cannot write the filter graph", tag, (int)pid);
      (void)rv_proc_kill(pid, SIGINT);
    }
  }
  bool cut = false, timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  {
    std::unique_lock lk(run.mtx);
    while (!run.done) {
      run.cv.wait_for(lk, std::chrono::milliseconds(200));
      if (!run.done && !cut && !timed_out && timeout_ms > 0 && std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        lk.unlock();
        ZVL_WARN(0, "FFR | [%s:%d] still running after %" PRId64 " s: killed", tag, (int)pid, timeout_ms / 1000);
        (void)rv_proc_kill(pid, SIGKILL);
        lk.lock();
      }
      if (!run.done && !cut && shutting_down()) {
        cut = true;
        lk.unlock();
        ZVL_WARN(0, "FFR | [%s:%d] stopped for the shutdown; the task runs again at the next start", tag, (int)pid);
        zvrc krc = rv_proc_kill_ensure(env->poller, pid, SIGINT, -10, SIGKILL);
        if (krc) ZVL_ERROR(krc, "FFR | Cannot stop [%s:%d]", tag, (int)pid);
        lk.lock();
      }
    }
    res.tail = run.tail;
    res.no_space = run.no_space;
  }
  int ws = run.wstatus;
  if (ws >= 0 && WIFSIGNALED(ws)) res.signal = WTERMSIG(ws);
  // A child killed while it read its graph also fails the write: the signal tells.
  if (cut || (shutting_down() && !(ws >= 0 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0))) {
    res.outcome = FFM_CUT;
  } else if (timed_out) {
    res.outcome = FFM_TIMEOUT;
  } else if (res.signal) {
    res.outcome = FFM_KILLED;
  } else if (!res.rc && ws >= 0 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0) {
    res.outcome = FFM_OK;
  } else {
    res.outcome = FFM_FAILED;
  }
  return res;
}

bool own_exe() {
  pd_env *env = pd_env_get();
  return env->exe_path && conf.ffmpeg && strcmp(env->exe_path, conf.ffmpeg) == 0;
}

const char *loglevel() { return conf.verbose ? "debug" : "error"; }

// ---- The task ----

struct room_doc {
  int64_t id = 0;
  int64_t ctime = 0;
  std::string name;
};

zvrc on_room_doc(void *opaque, const KELU_DOC *d) {
  auto *out = (room_doc *)opaque;
  const char *name = nullptr;
  if (kul_object_get_type(d->raw, "ctime") != KUL_TYPE_I64 || kul_object_get_i64(d->raw, "ctime", &out->ctime) ||
      kul_object_get_str(d->raw, "name", &name) || !name) {
    return ZV_ERROR_INVALID_ARGS;
  }
  try {
    out->name = name;
  } catch (...) {
    return zvrc_alloc_error();
  }
  out->id = d->id;
  return 0;
}

// The room document whose uuid or cid is the hook. 0 with id 0 when none; 70017 when it lacks
// an integer "ctime" or a string "name".
zvrc room_find(const char *hook, room_doc *out) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "rooms", "/[uuid = :?] or /[cid = :?]");
  if (!rc) rc = qul_set_str(q, nullptr, 0, hook);
  if (!rc) rc = qul_set_str(q, nullptr, 1, hook);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_room_doc, out);
  qul_destroy(&q);
  return rc;
}

// Lists and probes the pieces of ctx->dir into ctx->pieces.
zvrc pieces_collect(recording_ctx *ctx) {
  DIR *d = opendir(ctx->dir.c_str());
  // No folder: recording was on while nobody sent media; reported as no media below.
  if (!d && errno == ENOENT) return 0;
  if (!d) {
    zvrc rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    ZVL_ERROR(rc, "FFR | Cannot open %s", ctx->dir.c_str());
    return rc;
  }
  zvrc rc = 0;
  while (struct dirent *e = readdir(d)) {
    if (!recording_postproc_files_list(ctx, e->d_name, &rc)) {
      if (rc) break;
      continue;
    }
    if (recording_postproc_probe(ctx, &ctx->pieces.back())) ctx->pieces.pop_back();
  }
  closedir(d);
  return rc;
}

// The repair pass. FFM_CUT, FFM_KILLED or FFM_TIMEOUT (in *out) when it did not end by itself,
// FFM_FAILED when it ran out of space; otherwise the pieces that needed repair are replaced by
// their probed copies or leave the list.
ffm_outcome pieces_repair(recording_ctx *ctx, int64_t timeout_ms, ffm_result *out) {
  std::vector<std::string> outs;
  for (auto &p : ctx->pieces)
    if (p.flags & RECORDING_PIECE_REPAIR) outs.push_back(recording_postproc_fix_path(p));
  if (outs.empty()) return FFM_OK;
  ffm_result r = ffm_execute("fix", recording_postproc_fix_args(ctx, own_exe(), outs), nullptr, timeout_ms);
  if (r.outcome == FFM_CUT || r.outcome == FFM_KILLED || r.outcome == FFM_TIMEOUT) {
    for (auto &o : outs) (void)unlink(o.c_str());
    *out = r;
    return r.outcome;
  }
  // Out of space: the copies go and the run waits for room; no piece is given up for it.
  if (r.no_space) {
    for (auto &o : outs) (void)unlink(o.c_str());
    *out = r;
    return FFM_FAILED;
  }
  if (r.outcome != FFM_OK)
    ZVL_WARN(0, "FFR | The repair failed; the pieces it was given are left out: %s", r.tail.c_str());
  std::vector<recording_piece> kept;
  size_t k = 0;
  for (auto &p : ctx->pieces) {
    if (!(p.flags & RECORDING_PIECE_REPAIR)) {
      kept.push_back(std::move(p));
      continue;
    }
    std::string out = outs[k++];
    if (r.outcome != FFM_OK) continue;
    p.path = out;
    p.flags &= ~RECORDING_PIECE_REPAIR;
    if (!recording_postproc_probe(ctx, &p) && !(p.flags & RECORDING_PIECE_REPAIR)) kept.push_back(std::move(p));
  }
  ctx->pieces = std::move(kept);
  return FFM_OK;
}

// Whether the file at path probes with a video and an audio stream and lasts expected_ms
// within the tolerance; *out_ms gets its duration.
bool output_valid(const std::string &path, int64_t expected_ms, int64_t *out_ms) {
  AVFormatContext *f = nullptr;
  int info = 0;
  std::string err;
  *out_ms = -1;
  if (!av_open(path.c_str(), &f, &info, &err)) return false;
  bool video = false, audio = false;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    video |= f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    audio |= f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  }
  if (f->duration != AV_NOPTS_VALUE) *out_ms = f->duration / 1000;
  avformat_close_input(&f);
  int64_t tol = k_tolerance_ms + expected_ms * k_tolerance_pct / 100;
  return info >= 0 && video && audio && *out_ms >= 0 && std::llabs(*out_ms - expected_ms) <= tol;
}

// Records the failure in the task's log (text, else the code's explanation) and returns -1.
int run_fail(const recording_ctx *ctx, zvrc rc, const std::string &text) {
  zvrc src = pd_task_status_set(ctx->task_id, -1, text.empty() ? nullptr : text.c_str(), text.empty() ? rc : 0);
  if (src) ZVL_ERROR(src, "FFR | Cannot store the log of task %" PRId64, ctx->task_id);
  return -1;
}

// Tells the room's members and the event bus that the recording is ready, or with reason
// that it failed for good ("WRC_EVT_ROOM_RECORDING_FAILED"); with wait (members only) that it
// waits ("WRC_EVT_ROOM_RECORDING_WAIT", "wait": wait).
void outcome_announce(const room_doc &room, const char *hook, const char *reason, const char *wait = nullptr) {
  KUL *m = nullptr;
  zvrc rc = kul_create_object(&m);
  const char *event = wait     ? "WRC_EVT_ROOM_RECORDING_WAIT"
                      : reason ? "WRC_EVT_ROOM_RECORDING_FAILED"
                               : "WRC_EVT_ROOM_RECORDING_PP";
  if (!rc) rc = kul_set_str(m, "event", event);
  if (!rc) rc = kul_set_str(m, "cid", hook);
  if (!rc) rc = kul_set_str(m, "name", room.name.c_str());
  if (!rc && reason) rc = kul_set_str(m, "reason", reason);
  if (!rc && wait) rc = kul_set_str(m, "wait", wait);
  zvxstr *x = rc ? nullptr : zvxstr_create();
  if (!rc && !x) rc = zvrc_alloc_error();
  if (!rc) rc = kul_as_json(m, kul_xstr_printer, x, 0);
  if (!rc) rc = pdh_ws_send_room_joiners(room.id, zvxstr_data(x), (int64_t)zvxstr_length(x));
  if (x) zvxstr_destroy(x);
  if (rc) ZVL_WARN(rc, "FFR | The members of room %s were not told", hook);
  if (!m) return;
  if (reason || wait) {
    kul_destroy(&m);
    return;
  }
  rc = wrc_event_post(REC_EVT_RECORDING_PP, 0, m);
  if (rc) {
    kul_destroy(&m);
    // Without the media layer (tests, or after its shutdown) there is no one to tell.
    if ((uint32_t)rc != ZV_ERROR_INVALID_STATE) ZVL_WARN(rc, "FFR | Recording-ready event not posted");
  }
}

}  // namespace

// ---- Names and directories ----

bool recording_cid_valid(const char *t) {
  if (!t || strlen(t) != 36) return false;
  for (int i = 0; i < 36; ++i) {
    char c = t[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string recording_room_dir(const char *dir, const char *cid) {
  if (!dir || !recording_cid_valid(cid)) return "";
  return fmt("%s/%.2s/%.2s/%s", dir, cid, cid + 2, cid);
}

bool recording_postproc_files_list(recording_ctx *ctx, const char *name, zvrc *out_rc) {
  static regex_t re;
  static int re_rc = regcomp(&re, "^([0-9]+)-([0-9]+)-(a|v)\\.(webm|flv|mkv|avi)$", REG_EXTENDED);
  if (out_rc) *out_rc = 0;
  if (re_rc) {
    if (out_rc) *out_rc = ZV_ERROR_FAIL;
    ZVL_ERROR(ZV_ERROR_FAIL, "FFR | The piece pattern does not compile");
    return false;
  }
  regmatch_t m[5];
  if (!name || regexec(&re, name, 5, m, 0) != 0) return false;
  auto number = [&](int g, int64_t *out) {
    std::string s(name + m[g].rm_so, (size_t)(m[g].rm_eo - m[g].rm_so));
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    *out = v;
    return errno == 0 && end && *end == 0;
  };
  int64_t offset = 0, uid = 0;
  if (!number(1, &offset) || !number(2, &uid) || offset > INT64_MAX - ctx->ctime) return false;
  recording_piece p;
  p.start = ctx->ctime + offset;
  p.user_id = uid;
  p.flags = name[m[3].rm_so] == 'a' ? RECORDING_PIECE_AUDIO : RECORDING_PIECE_VIDEO;
  p.ext.assign(name + m[4].rm_so, (size_t)(m[4].rm_eo - m[4].rm_so));
  p.name = name;
  p.path = ctx->dir + "/" + p.name;
  ctx->pieces.push_back(std::move(p));
  return true;
}

zvrc recording_postproc_probe(const recording_ctx *ctx, recording_piece *p) {
  p->stream_index = -1;
  AVFormatContext *f = nullptr;
  int info = 0;
  std::string err;
  if (!av_open(p->path.c_str(), &f, &info, &err)) {
    ZVL_WARN(0, "FFR | Cannot open %s: %s", p->path.c_str(), err.c_str());
    return PD_ERROR_MEDIA_PROCESSING;
  }
  if (info < 0) p->flags |= RECORDING_PIECE_REPAIR;
  int64_t duration = f->duration == AV_NOPTS_VALUE ? -1 : f->duration / 1000;
  if (f->start_time != AV_NOPTS_VALUE && f->start_time >= INT64_C(100001000000)) {
    int64_t start_ms = f->start_time / 1000;
    if (start_ms >= ctx->ctime) p->start = start_ms;
    duration -= start_ms;
  }
  p->duration = duration;
  if (duration < 1 || duration > 40000000) {
    ZVL_WARN(0, "FFR | Invalid duration: %ld media: %s", (long)duration, p->name.c_str());
    p->flags |= RECORDING_PIECE_REPAIR;
  }
  bool audio = p->flags & RECORDING_PIECE_AUDIO;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    AVCodecParameters *cp = f->streams[i]->codecpar;
    if (cp->codec_type == (audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO)) {
      p->stream_index = (int32_t)i;
      if (audio) p->channels = cp->ch_layout.nb_channels;
      else p->width = cp->width, p->height = cp->height;
      break;
    }
  }
  if (audio && (p->stream_index < 0 || p->channels <= 0)) p->flags |= RECORDING_PIECE_REPAIR;
  avformat_close_input(&f);
  if (p->stream_index < 0) {
    ZVL_WARN(0, "FFR | Failed to find main media stream in %s", p->path.c_str());
    return PD_ERROR_MEDIA_PROCESSING;
  }
  return 0;
}

// ---- Sequences, layout, graph ----

std::vector<recording_seq> recording_postproc_sequences(std::vector<recording_piece> *pieces) {
  std::stable_sort(pieces->begin(), pieces->end(),
                   [](const recording_piece &a, const recording_piece &b) { return a.start < b.start; });
  struct event {
    int64_t t;
    int32_t piece;
    bool begin;
  };
  // Every change of the tiles falls on a frame of the composed file, counted from the first
  // piece's start: recorders start milliseconds apart, and a part shorter than a frame held no
  // picture, so that the video skipped its length (a room of twelve stood still for 0.44 s).
  const int64_t frame_ms = 1000 / k_fps;
  const int64_t origin = pieces->empty() ? 0 : (*pieces)[0].start;
  auto on_frame = [&](int64_t t) {
    int64_t k = t - origin;
    return origin + (k >= 0 ? (k + frame_ms / 2) / frame_ms : -((-k + frame_ms / 2) / frame_ms)) * frame_ms;
  };
  std::vector<event> ev;
  for (size_t i = 0; i < pieces->size(); ++i) {
    recording_piece &p = (*pieces)[i];
    p.input_index = (int32_t)i;
    ev.push_back({on_frame(p.start), (int32_t)i, true});
    ev.push_back({on_frame(p.start + p.duration), (int32_t)i, false});
  }
  std::stable_sort(ev.begin(), ev.end(), [](const event &a, const event &b) { return a.t < b.t; });
  std::vector<recording_seq> out;
  std::vector<int32_t> active;
  bool have_prev = false;
  int64_t prev = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    const event &e = ev[i];
    if (have_prev && !active.empty() && e.t != prev) out.push_back({(int32_t)out.size(), active, prev, e.t});
    if (e.begin) {
      active.push_back(e.piece);
    } else {
      auto it = std::find(active.begin(), active.end(), e.piece);
      if (it != active.end()) active.erase(it);
    }
    prev = e.t;
    have_prev = true;
  }
  if (conf.verbose) {
    ZVL_INFO("FFR | Sequences:");
    for (auto &s : out)
      ZVL_INFO("FFR | seq id=%d c=%zd s=%ld e=%ld d=%ld", s.id, (ssize_t)s.active.size(), (long)s.start, (long)s.end,
               (long)(s.end - s.start));
  }
  return out;
}

std::vector<recording_tile> recording_postproc_layout(std::vector<recording_piece> *pieces, const recording_seq &seq) {
  auto video_of = [&](int64_t uid, bool any) {
    for (int32_t i : seq.active) {
      const recording_piece &q = (*pieces)[(size_t)i];
      if ((q.flags & RECORDING_PIECE_VIDEO) && (any || q.user_id == uid)) return true;
    }
    return false;
  };
  std::vector<int32_t> shown;
  for (int32_t i : seq.active) {
    recording_piece &p = (*pieces)[(size_t)i];
    bool tile = (p.flags & RECORDING_PIECE_VIDEO) || (p.user_id >= 0 ? !video_of(p.user_id, false) : !video_of(0, true));
    if (tile) {
      p.flags |= RECORDING_PIECE_TILE;
      shown.push_back(i);
    } else {
      p.flags &= ~RECORDING_PIECE_TILE;
    }
  }
  const double W = RECORDING_CANVAS_W, H = RECORDING_CANVAS_H;
  size_t n = shown.size();
  std::vector<recording_tile> out;
  if (n == 0) return out;
  if (n <= 3) {
    for (size_t k = 0; k < n; ++k) out.push_back({shown[k], (double)k * W / (double)n, 0, W / (double)n, H});
    return out;
  }
  // As many rows as the count needs, so that the grid fills the canvas whatever the count
  // (5 tiles on a 3 x 3 grid left a third of it off the stack, and the part came out smaller
  // than the frame); a last row that is not full is centred.
  size_t c = (size_t)std::ceil(std::sqrt((double)n));
  size_t r = (n + c - 1) / c;
  double cw = W / (double)c, ch = H / (double)r;
  for (size_t k = 0; k < n; ++k) {
    size_t row = k / c, col = k % c;
    size_t in_row = row + 1 < r ? c : n - row * c;
    double x0 = (W - (double)in_row * cw) / 2.0;
    out.push_back({shown[k], x0 + (double)col * cw, (double)row * ch, cw, ch});
  }
  return out;
}

namespace {

// The size a picture of iw x ih takes in cell c keeping its aspect ratio, in even pixels.
tile_cell fitted_of(int32_t iw, int32_t ih, const tile_cell &c) {
  int w = c.w, h = c.h;
  if ((double)iw / ih > (double)c.w / c.h) h = std::min(c.h, std::max(2, even_of((double)c.w * ih / iw)));
  else w = std::min(c.w, std::max(2, even_of((double)c.h * iw / ih)));
  return {(c.w - w) / 4 * 2, (c.h - h) / 4 * 2, w, h};
}

// The pad that centres a fitted picture f on black in cell c; none where it fills the cell.
std::string pad_of(const tile_cell &f, const tile_cell &c) {
  return f.w == c.w && f.h == c.h ? "" : fmt(",pad=%d:%d:%d:%d", c.w, c.h, f.x, f.y);
}

// The filters that fit a picture of iw x ih (0: unknown) into cell c, centred on black. The
// size is fixed from the first picture: a sender that changes its size later (a loaded browser
// lowers it) keeps its box, and the stack its shape.
std::string fit_of(int32_t iw, int32_t ih, const tile_cell &c) {
  if (iw <= 0 || ih <= 0) {
    double r = (double)c.w / (double)c.h;
    return fmt("scale=w='if(gt(iw/ih,%.3f),%d,-2)':h='if(gt(iw/ih,%.3f),-2,%d)':eval=init,pad=%d:%d:(ow-iw)/2:(oh-ih)/2",
               r, c.w, r, c.h, c.w, c.h);
  }
  tile_cell f = fitted_of(iw, ih, c);
  return fmt("scale=%d:%d", f.w, f.h) + pad_of(f, c);
}

}  // namespace

std::string recording_postproc_graph(std::vector<recording_piece> *pieces, const std::vector<recording_seq> &seqs) {
  const size_t n = pieces->size();
  // Where each sequence begins in the composed file (ms): they follow each other, whatever lay
  // between them.
  std::vector<int64_t> at(seqs.size());
  int64_t total = 0;
  for (size_t k = 0; k < seqs.size(); total += seqs[k].end - seqs[k].start, ++k) at[k] = total;
  std::vector<std::vector<recording_tile>> tiles(seqs.size());
  std::vector<size_t> shows(n, 0);  // the sequences a video piece has a tile in
  std::vector<int64_t> first(n, -1);
  for (size_t k = 0; k < seqs.size(); ++k) {
    tiles[k] = recording_postproc_layout(pieces, seqs[k]);
    for (auto &t : tiles[k])
      if ((*pieces)[(size_t)t.input].flags & RECORDING_PIECE_VIDEO) shows[(size_t)t.input]++;
    for (int32_t i : seqs[k].active)
      if (first[(size_t)i] < 0) first[(size_t)i] = (int64_t)k;
  }
  auto secs = [](int64_t ms) { return (double)ms / 1000.0; };
  std::string g;
  std::vector<mix_input> mix;
  for (size_t i = 0; i < n; ++i) {
    const recording_piece &p = (*pieces)[i];
    if (first[i] < 0) continue;
    const recording_seq &s0 = seqs[(size_t)first[i]];
    // The piece's start on the composed timeline: its sequences' changes fell on frames, the
    // piece itself may begin up to half a frame either side of its first one.
    int64_t t0 = std::max<int64_t>(0, p.start - s0.start + at[(size_t)first[i]]);
    if (p.flags & RECORDING_PIECE_VIDEO) {
      if (!shows[i]) continue;
      // At the canvas rate from its first sequence's start (the first picture repeated back to
      // it), the last picture held for good: each of its sequences takes its part of it.
      g += fmt("[%d:v]setpts=PTS+round(%.3f/TB),fps=%d:start_time=%.3f,tpad=stop_mode=clone:stop=-1", p.input_index,
               secs(t0), k_fps, secs(at[(size_t)first[i]]));
      if (shows[i] == 1) {
        g += fmt("[v%zu_0];", i);
      } else {
        g += fmt(",split=%zu", shows[i]);
        for (size_t u = 0; u < shows[i]; ++u) g += fmt("[v%zu_%zu]", i, u);
        g += ";";
      }
    } else if (p.channels > 0) {
      // The sound of the whole file is one mix of every piece, each silent before and after
      // itself. The resampler fills gaps (DTX, a sender that stalled) with silence and drops
      // what came twice, so that the sound keeps its place; one format for all for amerge.
      g += fmt("[%d:a]aresample=48000:async=1:first_pts=0,aformat=sample_fmts=fltp:channel_layouts=%s,", p.input_index,
               layout_of(p.channels).c_str());
      if (t0 > 0) g += fmt("adelay=delays=%" PRId64 ":all=1,", t0);
      g += fmt("apad[a%zu];", i);
      mix.push_back({fmt("[a%zu]", i), p.channels});
    }
  }
  std::vector<size_t> used(n, 0);
  for (size_t k = 0; k < seqs.size(); ++k) {
    const recording_seq &s = seqs[k];
    int64_t d = s.end - s.start;
    std::vector<tile_cell> cells;
    for (auto &t : tiles[k]) {
      const recording_piece &p = (*pieces)[(size_t)t.input];
      tile_cell c = cell_of(t);
      if (p.flags & RECORDING_PIECE_VIDEO) {
        g += fmt("[v%d_%zu]trim=start=%.3f:end=%.3f,", t.input, used[(size_t)t.input]++, secs(at[k]), secs(at[k] + d)) +
             fit_of(p.width, p.height, c);
      } else {
        // A member without a picture: a 4:3 placeholder drawn at its size in the cell (the
        // source counts frames at the canvas rate).
        tile_cell f = fitted_of(4, 3, c);
        g += fmt("color=c=#003a58:s=%dx%d:r=%d:d=%.3f,setpts=PTS+%" PRId64, f.w, f.h, k_fps, secs(d), at[k] * k_fps / 1000) +
             pad_of(f, c);
      }
      g += fmt("[s%zu_%d_v];", k, t.input);
      cells.push_back(c);
    }
    std::string tail = fmt("setsar=1,setpts=PTS-STARTPTS[s%zu_v];", k);
    if (tiles[k].empty()) {
      g += fmt("color=s=%.0fx%.0f:r=%d:d=%.3f[s%zu_v];", RECORDING_CANVAS_W, RECORDING_CANVAS_H, k_fps, secs(d), k);
    } else if (tiles[k].size() == 1) {
      g += fmt("[s%zu_%d_v]", k, tiles[k][0].input) + tail;
    } else {
      for (auto &t : tiles[k]) g += fmt("[s%zu_%d_v]", k, t.input);
      g += fmt("xstack=inputs=%zu:layout=", tiles[k].size());
      for (size_t j = 0; j < cells.size(); ++j) g += fmt(j ? "|%d_%d" : "%d_%d", cells[j].x, cells[j].y);
      // Padded to the canvas all the same: every part of the concat must have its size.
      g += fmt(":fill=black,pad=%.0f:%.0f:0:0:black,", RECORDING_CANVAS_W, RECORDING_CANVAS_H) + tail;
    }
  }
  // The concat counts a part as long as its longest stream, and a part of one picture has no
  // length of its own: a silent track of the part's length beside each, left unused.
  for (size_t k = 0; k < seqs.size(); ++k)
    g += fmt("anullsrc=r=8000:cl=mono,atrim=end_sample=%" PRId64 "[s%zu_len];", (seqs[k].end - seqs[k].start) * 8, k);
  for (size_t k = 0; k < seqs.size(); ++k) g += fmt("[s%zu_v][s%zu_len]", k, k);
  g += fmt("concat=n=%zu:v=1:a=1[vid][len];[len]anullsink;", seqs.size());
  // The sound lasts what the pictures do, sample by sample, stamped by its count.
  std::string cut = fmt("atrim=end_sample=%" PRId64 ",asetpts=N/SR/TB[aud]", total * 48);
  if (mix.empty()) {
    g += "anullsrc=r=48000:cl=mono," + cut;
  } else {
    int32_t stage = 0;
    mix_append(&g, mix, &stage, "[sum_a]");
    g += "[sum_a]alimiter=level=false," + cut;
  }
  if (conf.verbose) ZVL_INFO("FFR | Filter %s", g.c_str());
  return g;
}

int64_t recording_postproc_expected_ms(const std::vector<recording_seq> &seqs) {
  int64_t t = 0;
  for (auto &s : seqs) t += s.end - s.start;
  return t;
}

std::string recording_postproc_fix_path(const recording_piece &p) {
  std::string out = p.path;
  size_t slash = out.rfind('/');
  size_t from = slash == std::string::npos ? 0 : slash + 1;
  bool audio = p.flags & RECORDING_PIECE_AUDIO;
  size_t k = out.find(audio ? 'a' : 'v', from);
  if (k != std::string::npos) out[k] = audio ? 'b' : 'w';
  return out;
}

std::vector<std::string> recording_postproc_fix_args(const recording_ctx *ctx, bool with_f,
                                                     const std::vector<std::string> &outs) {
  std::vector<std::string> a;
  if (with_f) a.push_back("f");
  a.insert(a.end(), {"-y", "-loglevel", loglevel()});
  // Demuxer flags and error handling are per input: they stand before each "-i".
  for (auto &p : ctx->pieces)
    if (p.flags & RECORDING_PIECE_REPAIR) a.insert(a.end(), {"-fflags", "+genpts", "-err_detect", "ignore_err", "-i", p.path});
  for (size_t i = 0; i < outs.size(); ++i) a.insert(a.end(), {"-map", std::to_string(i), "-c", "copy", outs[i]});
  return a;
}

namespace {

// The processors this process may run on, at most 8 (more gain the encoder little at this size).
int encoder_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(n, 1, 8);
}

}  // namespace

std::vector<std::string> recording_postproc_gen_args(const recording_ctx *ctx, bool with_f, const std::string &out_path) {
  std::vector<std::string> a;
  if (with_f) a.push_back("f");
  a.insert(a.end(), {"-y", "-loglevel", loglevel()});
  std::vector<const recording_piece *> by_input;
  for (auto &p : ctx->pieces) by_input.push_back(&p);
  std::stable_sort(by_input.begin(), by_input.end(),
                   [](const recording_piece *x, const recording_piece *y) { return x->input_index < y->input_index; });
  // A picture of another size or a new sound format goes through the filters as they are: built
  // again, the graph would start its timeline over and stamp its sound back in time.
  for (auto *p : by_input) a.insert(a.end(), {"-reinit_filter", "0", "-i", p->path});
  // Rows of a tile column encode in parallel on the processors this process may use (the
  // encoder takes one thread unless told); its fastest real-time speed, which keeps the picture
  // within a thousandth of SSIM of speed 5 for a quarter more bits; no look-ahead: without
  // alternate reference frames it only costs memory.
  a.insert(a.end(), {"-filter_complex_script", "pipe:0", "-c:v", "libvpx-vp9", "-threads", std::to_string(encoder_threads()),
                     "-cpu-used", "8", "-deadline",
                     "realtime", "-auto-alt-ref", "0", "-row-mt", "1", "-tile-columns", "2", "-lag-in-frames", "0",
                     "-c:a", "libopus", "-application", "voip", "-map", "[vid]", "-map", "[aud]", "-f", "webm",
                     out_path});
  return a;
}

// ---- The handler ----

namespace {

// Room a composition leaves free beside what it writes (the database's log buffer, twice).
const uint64_t k_space_margin = 2 * (uint64_t)PD_DB_WATCH_SPACE_MIN;

// What the members are told when a composition fails for good; the details go to the log.
const char *k_why_no_media = "No media was recorded in this meeting";
const char *k_why_folder = "The recordings folder on the server cannot be written";
const char *k_why_unreadable = "The recordings folder on the server cannot be read";
const char *k_why_start = "The composer could not be started on the server";
const char *k_why_failed = "The composer could not put the recording together";
const char *k_why_invalid = "The composed recording came out incomplete";
const char *k_why_store = "The finished recording could not be stored";
const char *k_why_id = "Invalid recording id";
// The task's log while it waits (the room's page says so).
const char *k_why_space = "Waiting for disk space";

int64_t now_ms() {
  uint64_t t = 0;
  return zvp_time_ms(&t, false) ? 0 : (int64_t)t;
}

int64_t doc_i64(const KUL *doc, const char *key) {
  int64_t v = 0;
  if (kul_object_get_type(doc, key) != KUL_TYPE_I64 || kul_object_get_i64(doc, key, &v)) return 0;
  return v;
}

bool doc_str_is(const KUL *doc, const char *key, const char *want) {
  const char *v = nullptr;
  return kul_object_get_type(doc, key) == KUL_TYPE_STR && !kul_object_get_str(doc, key, &v) && v && !strcmp(v, want);
}

struct fs_space {
  uint64_t free = 0, total = 0;
};

// The file system of dir, or of the recordings' folder while dir does not exist (yet).
fs_space space_of(const std::string &dir) {
  struct statvfs st;
  fs_space s;
  if (statvfs(dir.c_str(), &st) != 0 && (!conf.dir || statvfs(conf.dir, &st) != 0)) return s;
  s.free = (uint64_t)st.f_bavail * (uint64_t)st.f_frsize;
  s.total = (uint64_t)st.f_blocks * (uint64_t)st.f_frsize;
  return s;
}

uint64_t free_bytes(const std::string &dir) { return space_of(dir).free; }

// Whether writes fail for want of space now: the database says so or the disk is all but full.
bool disk_full(const std::string &dir) { return pd_db_disk_full() || free_bytes(dir) < PD_DB_WATCH_SPACE_MIN; }

// The pieces' size by their names, without probing them: what a wait looks at.
uint64_t pieces_bytes(const std::string &dir) {
  recording_ctx ctx;
  ctx.dir = dir;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) (void)recording_postproc_files_list(&ctx, e->d_name);
    closedir(d);
  }
  uint64_t n = 0;
  struct stat st;
  for (auto &p : ctx.pieces)
    if (stat(p.path.c_str(), &st) == 0) n += (uint64_t)st.st_size;
  return n;
}

// The free space a composition waits for: about the pieces' size (the composed file is of
// their order; repaired copies are smaller) and a margin, or more once a run that had less ran
// out (learned); never above most of what the file system holds beside the pieces, so that a
// small disk reaches it.
uint64_t space_need(const std::string &dir, uint64_t pieces, int64_t learned) {
  uint64_t need = std::max(pieces + k_space_margin, learned > 0 ? (uint64_t)learned : 0);
  fs_space fs = space_of(dir);
  uint64_t cap = std::max(k_space_margin, fs.total > pieces ? (fs.total - pieces) / 10 * 9 : 0);
  return std::min(need, cap);
}

// FFmpeg's words for an output it may not write.
bool folder_refused(const std::string &tail) {
  for (const char *t : {"Permission denied", "Operation not permitted", "Read-only file system"})
    if (tail.find(t) != std::string::npos) return true;
  return false;
}

// One run's task, its room and what earlier runs left in it.
struct run_info {
  int64_t task_id = 0;
  const char *hook = nullptr;
  room_doc room;
  int64_t tries = 0;         // runs killed or over their time so far
  int64_t space_need = 0;    // free bytes an earlier run found too few (0: none did)
  uint64_t free_before = 0;  // free bytes when this run began writing
};

// The end of a composition that cannot succeed: the detail in the log, why (a sentence of
// the server's own, or else the code's explanation) in the task and to the room's members.
int final_fail(const recording_ctx *ctx, const run_info &ri, zvrc rc, const char *why, const std::string &detail) {
  ZVL_ERROR(rc ? rc : (zvrc)PD_ERROR_MEDIA_PROCESSING, "FFR | Composition of %s failed: %s%s%s", ri.hook,
            why ? why : "", detail.empty() ? "" : ": ", detail.c_str());
  std::string reason = why ? why : "";
  (void)run_fail(ctx, rc, reason);
  if (reason.empty() && rc) {
    const char *t = zvlog_explain(rc);
    reason = t ? t : "Error " + std::to_string((unsigned)(uint32_t)rc);
  }
  outcome_announce(ri.room, ri.hook, reason.c_str());
  return -1;
}

int64_t space_check_ms() { return (int64_t)conf.space_check_sec * 1000; }

// The composition waits for the disk to have room, for as long as it stays full: looked at
// every space_check_sec, and at once when the database sees space return
// (pd_tasks_space_returned). ran: this run wrote until the disk was full, so it needs more
// than it had.
int space_wait(const run_info &ri, const char *what, bool ran) {
  ZVL_WARN(0, "FFR | Composition of %s: %s (%s); it runs again when the disk has room", ri.hook, k_why_space, what);
  int64_t learned = ri.space_need;
  // It needed more than it had: a quarter more (at least the margin) before the next run.
  if (ran) learned = std::max(learned, (int64_t)(ri.free_before + std::max(k_space_margin, ri.free_before / 4)));
  zvrc rc = pd_task_later(ri.task_id, now_ms() + space_check_ms(), "space", k_why_space, "space_need", learned);
  if (rc) ZVL_ERROR(rc, "FFR | Cannot store the wait of task %" PRId64, ri.task_id);
  // The pages the members have open say so (their /room/info does too).
  if (ri.room.id) outcome_announce(ri.room, ri.hook, nullptr, "space");
  return PD_TASK_LATER;
}

// A run that FFmpeg did not finish: postponed for the shutdown, tried again after a pause when
// killed or over its time (a few times), or failed for good.
int run_not_done(const recording_ctx *ctx, const run_info &ri, const ffm_result &r, int64_t timeout_ms) {
  if (r.outcome == FFM_CUT) {
    ZVL_WARN(0, "FFR | Composition of %s cut short; postponed", ri.hook);
    return 0;
  }
  bool late = r.outcome == FFM_TIMEOUT;
  std::string what = late ? fmt("it ran longer than %" PRId64 " s", timeout_ms / 1000)
                          : fmt("FFmpeg was killed (signal %d)", r.signal);
  int64_t tries = ri.tries + 1, max = conf.compose_retries;
  if (tries > max) {
    std::string why = late ? fmt("The composer ran past its time limit %" PRId64 " times", tries)
                           : fmt("The composer was stopped before it finished, %" PRId64 " times", tries);
    return final_fail(ctx, ri, 0, why.c_str(), what);
  }
  int64_t pause = (int64_t)conf.compose_retry_pause_sec * 1000;
  for (int64_t i = 1; i < tries && pause < 3600000; ++i) pause *= 2;
  std::string why = fmt("Try %" PRId64 " of %" PRId64 " did not finish: %s", tries, max + 1, what.c_str());
  ZVL_WARN(0, "FFR | Composition of %s: %s; tried again in %" PRId64 " s", ri.hook, why.c_str(), pause / 1000);
  zvrc rc = pd_task_later(ri.task_id, now_ms() + pause, nullptr, why.c_str(), "tries", tries);
  if (rc) ZVL_ERROR(rc, "FFR | Cannot store the next try of task %" PRId64, ri.task_id);
  return PD_TASK_LATER;
}

}  // namespace

int recording_postproc_run(int64_t task_id, const KUL *doc) {
  pd_env *env = pd_env_get();
  ZVL_INFO("FFR | Processing room recording task");
  recording_ctx ctx;
  ctx.task_id = task_id;
  ctx.verbose = conf.verbose;
  const char *hook = nullptr, *uuid = nullptr;
  KUL spec;
  memset(&spec, 0, sizeof spec);
  if (kul_object_get_str(doc, "hook", &hook) || !hook || kul_object_get_kul(doc, "spec", &spec) ||
      kul_object_get_str(&spec, "uuid", &uuid) || !uuid) {
    ZVL_ERROR(ZV_ERROR_INVALID_ARGS, "FFR | Task %" PRId64 " lacks its hook or spec uuid", task_id);
    return run_fail(&ctx, ZV_ERROR_INVALID_ARGS, "");
  }
  // The hook names directories: only a cid of the expected form may.
  if (!recording_cid_valid(hook)) {
    ZVL_ERROR(ZV_ERROR_INVALID_ARGS, "FFR | Task %" PRId64 " has no valid cid", task_id);
    return run_fail(&ctx, ZV_ERROR_INVALID_ARGS, k_why_id);
  }
  run_info ri;
  ri.task_id = task_id;
  ri.hook = hook;
  ri.tries = doc_i64(doc, "tries");
  ri.space_need = doc_i64(doc, "space_need");
  ctx.dir = recording_room_dir(conf.dir, hook);
  // After a full disk: not before there is room for the output (looked at without probing).
  if (doc_str_is(doc, "wait", "space")) {
    uint64_t need = space_need(ctx.dir, pieces_bytes(ctx.dir), ri.space_need), have = free_bytes(ctx.dir);
    if (have < need || pd_db_disk_full()) {
      ZVL_INFO("FFR | Composition of %s still waits for disk space (%" PRIu64 " MiB free, %" PRIu64 " MiB wanted)",
               hook, have >> 20, need >> 20);
      zvrc src = pd_task_later(task_id, now_ms() + space_check_ms(), "space", nullptr, nullptr, 0);
      if (src) ZVL_ERROR(src, "FFR | Cannot store the wait of task %" PRId64, task_id);
      return PD_TASK_LATER;
    }
  }
  zvrc rc = room_find(hook, &ri.room);
  if (rc) {
    ZVL_ERROR(rc, "FFR | Room document of %s", hook);
    if (pd_db_rc_disk_full(rc)) return space_wait(ri, "the database is full", false);
    return run_fail(&ctx, rc, "");
  }
  if (!ri.room.id) return -1;
  const room_doc &room = ri.room;
  ctx.ctime = room.ctime;
  ctx.room_name = room.name;
  if ((rc = pieces_collect(&ctx))) return final_fail(&ctx, ri, rc, k_why_unreadable, ctx.dir);
  ri.free_before = free_bytes(ctx.dir);
  bool repair = false;
  for (auto &p : ctx.pieces) repair |= (p.flags & RECORDING_PIECE_REPAIR) != 0;
  int64_t timeout_ms = (int64_t)conf.compose_timeout_sec * 1000;
  ffm_result rr;
  // A repair copies the streams: ten minutes, unless the limit is set.
  int64_t fix_timeout_ms = timeout_ms > 0 ? timeout_ms : 600000;
  if (repair) {
    ffm_outcome fo = pieces_repair(&ctx, fix_timeout_ms, &rr);
    if (fo == FFM_FAILED) return space_wait(ri, "no space for the repaired pieces", true);
    if (fo != FFM_OK) return run_not_done(&ctx, ri, rr, fix_timeout_ms);
  }
  if (ctx.pieces.empty()) {
    ZVL_ERROR(PD_ERROR_MEDIA_PROCESSING, "No valid media to process");
    return final_fail(&ctx, ri, PD_ERROR_MEDIA_PROCESSING, k_why_no_media, "no piece in " + ctx.dir + " could be read");
  }
  std::vector<recording_seq> seqs = recording_postproc_sequences(&ctx.pieces);
  std::string graph = recording_postproc_graph(&ctx.pieces, seqs);
  int64_t expected = recording_postproc_expected_ms(seqs);
  if (timeout_ms <= 0) timeout_ms = 600000 + 2 * expected;
  std::string part = ctx.dir + "/" + k_output_part, out = ctx.dir + "/" + k_output;
  ffm_result r = ffm_execute("gen", recording_postproc_gen_args(&ctx, own_exe(), part), &graph, timeout_ms);
  if (r.outcome == FFM_CUT || r.outcome == FFM_KILLED || r.outcome == FFM_TIMEOUT) {
    (void)unlink(part.c_str());
    return run_not_done(&ctx, ri, r, timeout_ms);
  }
  int64_t got = -1;
  // FFmpeg may exit 0 when only its trailer failed for space: such a file is no recording.
  if (r.outcome != FFM_OK || r.no_space || !output_valid(part, expected, &got)) {
    // Looked at before the part goes: a full disk is why, however FFmpeg told it.
    bool full = r.no_space || disk_full(ctx.dir);
    (void)unlink(part.c_str());
    if (full) return space_wait(ri, r.no_space ? "FFmpeg ran out of space" : "the disk was full when FFmpeg ended", true);
    if (r.rc) return final_fail(&ctx, ri, r.rc, k_why_start, conf.ffmpeg);
    if (r.outcome != FFM_OK)
      return final_fail(&ctx, ri, 0, folder_refused(r.tail) ? k_why_folder : k_why_failed, r.tail);
    return final_fail(&ctx, ri, 0, k_why_invalid,
                      fmt("Composed file invalid: %" PRId64 " ms instead of %" PRId64, got, expected));
  }
  if (rename(part.c_str(), out.c_str()) != 0) {
    int err = errno;
    rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, err);
    ZVL_ERROR(rc, "FFR | Cannot rename %s", part.c_str());
    (void)unlink(part.c_str());
    if (err == ENOSPC || err == EDQUOT) return space_wait(ri, "no space to rename the composed file", false);
    return final_fail(&ctx, ri, rc, k_why_folder, part);
  }
  KUL *patch = nullptr;
  rc = kul_create_object(&patch);
  if (!rc) rc = kul_set_str(patch, "recf", k_output);
  if (!rc) rc = kelu_patch_kul(env->db, "rooms", patch, room.id);
  kul_destroy(&patch);
  if (rc) {
    ZVL_ERROR(rc, "FFR | Cannot record the composed file of %s", hook);
    if (pd_db_rc_disk_full(rc)) return space_wait(ri, "the database is full", false);
    return final_fail(&ctx, ri, rc, k_why_store, "");
  }
  outcome_announce(room, hook, nullptr);
  return 1;
}

void recording_postproc_reopen() {
  KELU *db = pd_env_get()->db;
  if (!db) return;
  KELU_LIST *list = nullptr;
  zvrc rc = kelu_list_text(db, "tasks", "/[type = 1] and /[status = -1]", 0, &list);
  std::vector<int64_t> ids;
  // How earlier versions stored a failure that a full disk caused: FFmpeg's own words, a file
  // that did not even probe (its trailer was never written), or a wait that gave up.
  auto full_disk = [](const char *log) {
    return strstr(log, k_enospc) || strstr(log, "Composed file invalid: -1 ms") ||
           strstr(log, "The disk stayed too full for the composition");
  };
  for (KELU_DOC *d = !rc && list ? list->first : nullptr; d; d = d->next) {
    const char *log = nullptr;
    if (d->raw && kul_object_get_type(d->raw, "log") == KUL_TYPE_STR && !kul_object_get_str(d->raw, "log", &log) && log &&
        full_disk(log))
      ids.push_back(d->id);
  }
  kelu_list_destroy(&list);
  if (rc && rc != ZV_ERROR_NOT_EXISTS) ZVL_ERROR(rc, "FFR | Compositions stopped by a full disk not looked for");
  for (int64_t id : ids) {
    ZVL_INFO("FFR | Task %" PRId64 " failed on a full disk before: it waits for space and runs again", id);
    zvrc prc = pd_task_later(id, 0, "space", k_why_space, nullptr, 0);
    if (prc) ZVL_ERROR(prc, "FFR | Task %" PRId64 " not reopened", id);
  }
}

zvrc recording_postproc_init() {
  zvrc rc = pd_task_handler_register(PD_TASK_RECORDING_POSTPROC, recording_postproc_run);
  if (!rc) recording_postproc_reopen();
  return rc;
}
