// Live room recording: the entries of recorded exports, the FFmpeg recorders (their shares,
// ports, exits and restarts) and when a closed room's composition is queued. A recorder's
// command line and file name are rct_room_recorder.cpp's; the session's composition task and
// the start-up's look at cut sessions are rct_room_recording_doc.cpp's.
// The composition of a session must not read files still being written: every recorder is
// counted against its session (cid) from the moment it is started while the room is still
// open, and the ROOM_CLOSED handler queues the task at once only when none is running; else
// the exit of the session's last recorder queues it. A recorder that ignores both SIGINTs
// holds the task back until the process layer ends it (server shutdown).
// The task's hook and the files' directory use the cid of the room that owns the producer's
// router: a router belongs to one session, so a reopened room never takes another's files.
#include "room/rct_room_recording.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "core/pd_task_worker.h"
#include "kelu.h"
#include "kul.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_producer_export.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "qul.h"
#include "room/rct_room_int.h"
#include "rv_proc.h"
#include "rv_schedule.h"
#include "utils/pd_log.h"
#include "utils/pd_time.h"
#include "zvp.h"
#include "zvtp.h"
#include "zvulist.h"

namespace {

// [recording], handed at init; an empty record before that.
const rec_conf k_no_conf{};
const rec_conf *g_conf = &k_no_conf;

// The live recorders' own keys of [recording].
rct_room_recording_conf conf;

// "lowest..highest", each a port; the range must hold a pair.
pd_settings_result ports_key(pd_settings_ctx *c, void *record, const char *, const char *value) {
  auto *r = (rct_room_recording_conf *)record;
  char lo[16] = "", hi[16] = "", rest = 0;
  int32_t a = 0, b = 0;
  if (sscanf(value, " %15[0-9]%*[ .]%15[0-9] %c", lo, hi, &rest) == 2 && pd_settings_port_parse(lo, &a) &&
      pd_settings_port_parse(hi, &b) && a < b) {
    r->port_min = a;
    r->port_max = b;
  } else if (!c->usage) {
    c->usage = pd_settings_usage_text(c->pool, "[recording] ports", value, "lowest..highest, each 1-65535");
  }
  return PD_SETTINGS_OK;
}

const pd_settings_key k_live_keys[] = {
    PD_ROW(rct_room_recording_conf, "max_processes", INT, max_processes, .min = 1, .def = "32",
           .doc = "Recorders running at once on the server."),
    PD_ROW(rct_room_recording_conf, "max_processes_per_owner", INT, max_processes_per_owner, .min = 1,
           .def = "<half of max_processes>", .derived = true,
           .doc = "Each owner's share of the recorders, binding while another owner's rooms record or wait: an owner "
                  "alone may run all max_processes."),
    PD_ROW_FN("ports", ports_key, .def = "61000..61999", .type = "port range",
              .doc = "The local ports recorders receive on, two each: lowest..highest; best outside the kernel's "
                     "ephemeral range and [rtc] ports."),
};

// The owners' share by default: half of the recorders.
zvrc live_finish(pd_settings_ctx *, void *) {
  if (conf.max_processes_per_owner <= 0) conf.max_processes_per_owner = (conf.max_processes + 1) / 2;
  return 0;
}

}  // namespace

const pd_settings_section rct_room_recording_conf_section =
    pd_settings_section_of("recording", k_live_keys, &conf, live_finish);

const rct_room_recording_conf *rct_room_recording_conf_get() { return &conf; }

namespace {

// The last lines a recorder wrote to stderr, for the warning at a failed exit.
#define REC_TAIL_LINES 8
#define REC_TAIL_LINE_MAX 240

// A browser sends a key frame at its start and then only when asked; stream copy writes
// nothing before one. Asked every second until the recorder has written its first frame.
const uint32_t k_key_frame_interval_ms = 1000;
const int k_key_frame_requests = 10;
// A recorder that dies is started again (a new piece) after a pause, this many times in a
// row; one that ran this long before dying starts the count afresh.
const int k_restarts_max = 3;
const uint32_t k_restart_pause_ms = 2000;
const int64_t k_restart_reset_ms = 30000;
// At shutdown recorders get this long to finish their files: at once while their streams
// flow, else at their input's read timeout (10 s).
const int k_shutdown_wait_ms = 15000;
// A stop waits this long after a recorder's start for its first frame (key frames are asked for
// meanwhile).
const int64_t k_first_frame_wait_ms = 10000;

// The start is answered once its "recstart" entry is stored: a server killed after the answer
// finds the session recorded at its next start.
const int k_change_wait_ms = 5000;

// One running recorder process; lives in its process description's pool until its exit.
struct rec_proc {
  int32_t export_id;
  int32_t pid;
  int32_t kind;
  char cid[37];
  bool signalled;  // stopped by us (under the recordings lock)
  // Under g_rec.tail_mtx.
  char tail[REC_TAIL_LINES][REC_TAIL_LINE_MAX];
  int tail_next;    // slot of the line being written
  int tail_count;   // complete lines kept
  int partial_len;  // length of the line being written
  // Its progress report (standard output), read on the output callback's thread only.
  char progress[64];
  int progress_len;
  bool wrote_frame;   // under the recordings lock: the first frame is in the file
  int64_t started_ms;  // monotonic
  int32_t room_id;
  int32_t producer_id;
  int64_t owner;  // the room owner's user id, whose share it counts against
  uint16_t port;  // where it receives
  bool yielded;   // under the recordings lock: stopped for another owner's stream; its export waits
  zvpool *pool;
};
static_assert(std::is_trivially_destructible_v<rec_proc>);

// One export of a recording room.
struct rec_entry {
  int32_t room_id;
  int32_t export_id;
  int32_t producer_id;
  int32_t pid;    // running recorder, 0 when none
  bool spawning;  // a spawn is between its checks and the fork
  int32_t deaths;  // recorders of this export that died in a row
  bool respawn;   // a restart is scheduled
  bool waiting;   // no recorder was free: one starts when one is
  int64_t owner;  // the room owner's user id
  rec_entry *next;
};

// A session with recorders still running, and the composition it waits for.
struct rec_session {
  int32_t running = 0;
  std::string pending_room;  // room uuid of a task to queue when running drops to 0
};

struct rec_state {
  std::mutex mtx;  // the recordings lock
  rec_entry *entries = nullptr;
  std::unordered_map<std::string, rec_session> sessions;  // cid ->
  std::unordered_map<int32_t, rec_proc *> procs;          // pid ->
  std::unordered_set<int32_t> exporting;                  // producers queued for an export
  std::condition_variable exported;                       // one has left exporting
  std::mutex tail_mtx;
  std::atomic<int32_t> running{0};  // changed under the recordings lock, read without
  std::unordered_map<int64_t, int32_t> owners;  // room owner's user id -> recorders running
  std::unordered_map<int32_t, int32_t> rebinds;  // producer -> new port pairs after failed binds in a row
  std::condition_variable exited;  // a recorder ended (with the recordings lock)
  bool stopping = false;           // server shutdown: no recorder is started any more
  bool kick_queued = false;        // waiting streams are being looked at
  uint32_t handler_id = 0;
};

rec_state g_rec;

// Recorders are shared, and [recording] max_processes_per_owner is each owner's share of
// them: the rooms of an owner alone on the server may run every recorder, but while another
// owner's rooms record or wait for a recorder, each owner starts new ones only within its
// share, and recorders an owner runs above its share are stopped for the waiting streams of
// an owner below its own (their streams wait and record again once recorders are free). So a
// big meeting records whole on its own, and no account keeps another's recording from its share.
int32_t limit_total() { return conf.max_processes; }

int32_t limit_owner() {
  int32_t total = limit_total(), share = conf.max_processes_per_owner;
  return share < total ? share : total;
}

int32_t owner_running_lk(int64_t owner) {
  auto it = g_rec.owners.find(owner);
  return it == g_rec.owners.end() ? 0 : it->second;
}

// Whether the rooms of another owner run recorders or have a stream waiting for one.
bool owner_contested_lk(int64_t owner) {
  for (auto &[o, n] : g_rec.owners)
    if (o != owner && n > 0) return true;
  for (rec_entry *e = g_rec.entries; e; e = e->next)
    if (e->waiting && e->owner != owner) return true;
  return false;
}

// Recorders the owner's rooms may still start.
int32_t free_for_owner_lk(int64_t owner) {
  int32_t n = limit_total() - g_rec.running.load();
  if (owner_contested_lk(owner)) n = std::min(n, limit_owner() - owner_running_lk(owner));
  return n > 0 ? n : 0;
}

// Running recorders of the owner that are not yet stopped for another's stream.
int32_t owner_kept_lk(int64_t owner) {
  int32_t n = owner_running_lk(owner);
  for (auto &[pid, rp] : g_rec.procs)
    if (rp->owner == owner && rp->yielded) n--;
  return n;
}

// Whether a stream of the owner's rooms would get a recorder by stopping one of another owner
// above its share.
bool owner_may_reclaim_lk(int64_t owner) {
  if (owner_running_lk(owner) >= limit_owner()) return false;
  for (auto &[o, n] : g_rec.owners)
    if (o != owner && owner_kept_lk(o) > limit_owner()) return true;
  return false;
}

// The recorders to stop so that waiting streams of owners below their share get theirs: the
// newest of owners above their share, as many as those streams lack beyond the free recorders
// and the ones already on their way out. Marked yielded here; signalled by the caller.
// *served: every such stream has a recorder coming.
std::vector<int32_t> reclaim_lk(bool *served) {
  std::vector<int32_t> pids;
  std::unordered_map<int64_t, int32_t> waiting;
  for (rec_entry *e = g_rec.entries; e; e = e->next)
    if (e->waiting) waiting[e->owner]++;
  int32_t need = -(limit_total() - g_rec.running.load());
  for (auto &[pid, rp] : g_rec.procs)
    if (rp->yielded) need--;
  for (auto &[o, n] : waiting) need += std::max(0, std::min(n, limit_owner() - owner_running_lk(o)));
  while (need-- > 0) {
    rec_proc *pick = nullptr;
    for (auto &[pid, rp] : g_rec.procs) {
      if (rp->yielded || rp->signalled || owner_kept_lk(rp->owner) <= limit_owner()) continue;
      if (!pick || rp->started_ms > pick->started_ms) pick = rp;
    }
    if (!pick) break;
    pick->yielded = true;
    pids.push_back(pick->pid);
  }
  *served = need < 0;
  return pids;
}

void counted_release_lk(int64_t owner) {
  g_rec.running--;
  auto it = g_rec.owners.find(owner);
  if (it != g_rec.owners.end() && --it->second <= 0) g_rec.owners.erase(it);
}

const rct_producer_export_hooks k_hooks = {
    .on_exported = rct_recorder_start,
    .on_pause = rct_recorder_stop,
    .on_resume = rct_recorder_restart,
    .on_close = rct_recorder_remove,
    .user_data = nullptr,
    .close_on_pause = true,
};

rec_entry *entry_of_lk(int32_t export_id) {
  for (rec_entry *e = g_rec.entries; e; e = e->next)
    if (e->export_id == export_id) return e;
  return nullptr;
}

// The room that owns the producer's router, or null (registry lock held).
rct_room *room_of_producer_lk(const rct_producer *p) {
  RCT_ASSERT_LOCKED();
  if (!p || !p->transport || !p->transport->router) return nullptr;
  auto it = g_room.routers.find(p->transport->router->hdr.id);
  if (it == g_room.routers.end()) return nullptr;
  return (rct_room *)rct_resource_find_lk(it->second, RCT_TYPE_ROOM);
}

int64_t user_of_producer_lk(const rct_room *room, const rct_producer *p) {
  RCT_ASSERT_LOCKED();
  if (int32_t mid = rct_room_owner_get_lk(p->hdr.id)) {
    if (auto *m = (rct_room_member *)rct_resource_find_lk(mid, RCT_TYPE_ROOM_MEMBER)) return m->user_id;
  }
  for (rct_room_member *m = room->members; m; m = m->next) {
    size_t n = m->resources ? zvulist_length(m->resources) : 0;
    for (size_t i = 0; i < n; ++i)
      if (((rct_member_res *)zvulist_get(m->resources, i))->r == &p->hdr) return m->user_id;
  }
  return 0;
}

// SIGINT lets FFmpeg finish its file, but it is seen only at the next packet, and the stream
// stops with the export's transport: FFmpeg then ends by itself when its input has been quiet
// for its read timeout (10 s), still writing the file's end. A second SIGINT would cut the
// trailer, so it comes only as the last resort, 30 s later.
void recorder_signal(int32_t pid) {
  if (pid <= 0) return;
  {
    std::lock_guard lk(g_rec.mtx);
    auto it = g_rec.procs.find(pid);
    if (it != g_rec.procs.end()) it->second->signalled = true;
  }
  zvrc rc = rv_proc_kill_ensure(pd_env_get()->poller, pid, SIGINT, -30, SIGINT);
  if (rc) ZVL_ERROR(rc, "Recorder %d not signalled", (int)pid);
}

// A recorder of the session ended (or never started): the last one releases the task.
void session_recorder_done(const char *cid) {
  std::string room;
  {
    std::lock_guard lk(g_rec.mtx);
    auto it = g_rec.sessions.find(cid);
    if (it == g_rec.sessions.end()) return;
    if (--it->second.running > 0) return;
    room.swap(it->second.pending_room);
    g_rec.sessions.erase(it);
  }
  if (!room.empty()) (void)rct_room_recording_compose_queue(cid, room);
}

void tail_add(rec_proc *rp, const char *data, size_t len) {
  std::lock_guard lk(g_rec.tail_mtx);
  for (size_t i = 0; i < len; ++i) {
    char ch = data[i];
    if (ch == '\r') continue;
    if (ch == '\n') {
      if (rp->partial_len == 0) continue;
      rp->tail[rp->tail_next][rp->partial_len] = 0;
      rp->tail_next = (rp->tail_next + 1) % REC_TAIL_LINES;
      if (rp->tail_count < REC_TAIL_LINES) rp->tail_count++;
      rp->partial_len = 0;
      continue;
    }
    if (rp->partial_len < REC_TAIL_LINE_MAX - 1) rp->tail[rp->tail_next][rp->partial_len++] = ch;
  }
}

std::string tail_text(rec_proc *rp) {
  std::lock_guard lk(g_rec.tail_mtx);
  std::string out;
  int first = (rp->tail_next - rp->tail_count + REC_TAIL_LINES) % REC_TAIL_LINES;
  for (int i = 0; i < rp->tail_count; ++i) {
    out += "\n  ";
    out += rp->tail[(first + i) % REC_TAIL_LINES];
  }
  if (rp->partial_len > 0) {
    out += "\n  ";
    out.append(rp->tail[rp->tail_next], (size_t)rp->partial_len);
  }
  return out;
}

void on_output(rv_proc_ctx *ctx, const char *data, size_t len) {
  ZVL_INFO("[ffm-rec:%d] %.*s", (int)ctx->pid, (int)len, data);
  tail_add((rec_proc *)ctx->user_data, data, len);
}

// The progress report ("key=value" lines): "frame=N" or "out_time_us=N" with N > 0 once the
// first frame is written.
void on_progress(rv_proc_ctx *ctx, const char *data, size_t len) {
  auto *rp = (rec_proc *)ctx->user_data;
  for (size_t i = 0; i < len; ++i) {
    char ch = data[i];
    if (ch != '\n' && ch != '\r') {
      if (rp->progress_len < (int)sizeof rp->progress - 1) rp->progress[rp->progress_len++] = ch;
      continue;
    }
    rp->progress[rp->progress_len] = 0;
    rp->progress_len = 0;
    // Video counts frames; audio reports frame=0 throughout, but its output time once written.
    const bool frames = strncmp(rp->progress, "frame=", 6) == 0 && atoll(rp->progress + 6) > 0;
    const bool timed = strncmp(rp->progress, "out_time_us=", 12) == 0 && atoll(rp->progress + 12) > 0;
    if (!frames && !timed) continue;
    std::lock_guard lk(g_rec.mtx);
    if (!rp->wrote_frame) g_rec.rebinds.erase(rp->producer_id);
    rp->wrote_frame = true;
  }
}

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char *const k_failed_text = "Recording failed: this member's stream is no longer recorded";
const char *const k_limit_text =
    "Recording failed: the server records as many streams as it may, and this member's stream is not recorded";

// A member's stream that is not recorded: its room's owner sees text as a notice in the chat.
void owner_notify_failed(int32_t room_id, int32_t producer_id, const char *text = k_failed_text) {
  zvpool *pool = zvpool_create(512);
  if (!pool) return;
  std::string member_uuid, member_name;
  int32_t owner_member = 0;
  rct_lock();
  auto *room = (rct_room *)rct_resource_find_lk(room_id, RCT_TYPE_ROOM);
  rct_room_member *o = room && !room->hdr.closed ? rct_room_owner_member_lk(room) : nullptr;
  if (o) owner_member = o->hdr.id;
  int32_t mid = owner_member ? rct_room_owner_get_lk(producer_id) : 0;
  if (auto *m = mid ? (rct_room_member *)rct_resource_find_lk(mid, RCT_TYPE_ROOM_MEMBER) : nullptr) {
    member_uuid = m->hdr.uuid;
    member_name = m->name ? m->name : "";
  }
  rct_unlock();
  zvrc rc = 0;
  if (owner_member) {
    KUL_NODE *msg = rct_room_new_object(pool);
    rc = msg ? 0 : (zvrc)ZV_ERROR_ALLOC;
    if (!rc) rc = kul_node_add_str(msg, "cmd", "broadcast_message", -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(msg, "message", text, -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(msg, "member", member_uuid.c_str(), -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(msg, "member_name", member_name.c_str(), -1, nullptr, pool);
    if (!rc) rc = rct_room_send_to_member(owner_member, msg, "_recorder_failed");
  }
  if (rc) ZVL_ERROR(rc, "The owner of room %d was not told of a failed recorder", (int)room_id);
  zvpool_destroy(pool);
}

void recorder_give_up(int32_t export_id, int32_t room_id, int32_t producer_id) {
  ZVL_WARN(ZV_ERROR_FAIL, "Export %d is no longer recorded: its recorders keep failing", (int)export_id);
  if (zvrc rc = rct_export_consumer_pause(export_id)) ZVL_ERROR(rc, "Export %d not paused", (int)export_id);
  owner_notify_failed(room_id, producer_id);
}

void respawn_run(void *arg) {
  int32_t export_id = (int32_t)(intptr_t)arg;
  int32_t room_id = 0, producer_id = 0;
  {
    std::lock_guard lk(g_rec.mtx);
    rec_entry *e = entry_of_lk(export_id);
    // Stopped, paused or closed meanwhile: nothing to restart.
    if (!e || !e->respawn || g_rec.stopping) return;
    e->respawn = false;
    room_id = e->room_id;
    producer_id = e->producer_id;
  }
  // Referenced, the lock released: the spawn takes it again.
  rct_lock();
  rct_resource *r = rct_resource_acquire_lk(export_id, RCT_TYPE_PRODUCER_EX);
  rct_unlock();
  if (!r) return;
  zvrc rc = rct_recorder_spawn((rct_producer_ex *)r);
  rct_lock();
  rct_resource_release(r, __func__);
  if (rc) {
    ZVL_ERROR(rc, "Recorder of export %d not restarted", (int)export_id);
    recorder_give_up(export_id, room_id, producer_id);
  }
}

void respawn_cancel(void *arg) {
  int32_t export_id = (int32_t)(intptr_t)arg;
  std::lock_guard lk(g_rec.mtx);
  if (rec_entry *e = entry_of_lk(export_id)) e->respawn = false;
}

// A key-frame request series for one recorder process.
struct key_req {
  int32_t pid;
  int32_t consumer_id;
  int sent;
};

void key_req_free(void *arg) { free(arg); }

void key_frame_run(void *arg);

bool key_frame_schedule(key_req *kr) {
  rv_poller *poller = pd_env_get()->poller;
  rv_schedule_task t{};
  t.run = key_frame_run;
  t.on_cancel = key_req_free;
  t.user_data = kr;
  t.poller = poller;
  t.timeout_ms = k_key_frame_interval_ms;
  zvrc rc = poller ? rv_schedule(&t) : (zvrc)ZV_ERROR_INVALID_STATE;
  if (rc) ZVL_ERROR(rc, "Key frame request of consumer %d not scheduled", (int)kr->consumer_id);
  return !rc;
}

void key_frame_run(void *arg) {
  auto *kr = (key_req *)arg;
  bool wanted = false;
  {
    std::lock_guard lk(g_rec.mtx);
    auto it = g_rec.procs.find(kr->pid);
    wanted = it != g_rec.procs.end() && !it->second->wrote_frame && !it->second->signalled && !g_rec.stopping;
  }
  if (!wanted) {
    free(kr);
    return;
  }
  zvrc rc = rct_consumer_request_key_frame(kr->consumer_id);
  if (rc && (uint32_t)rc != PD_ERROR_RESOURCE_NOT_FOUND) ZVL_ERROR(rc, "rct_recorder_keyframe_request");
  if (rc && (uint32_t)rc == PD_ERROR_RESOURCE_NOT_FOUND) {
    free(kr);
    return;
  }
  if (++kr->sent >= k_key_frame_requests) {
    ZVL_WARN(0, "Recorder %d has written no video after %d key frame requests", (int)kr->pid, kr->sent);
    free(kr);
    return;
  }
  if (!key_frame_schedule(kr)) free(kr);
}

void on_fork(rv_proc_ctx *ctx, pid_t pid) {
  if (pid == 0) return;  // in the child
  auto *rp = (rec_proc *)ctx->user_data;
  rp->pid = pid;
  bool orphan = false;
  {
    std::lock_guard lk(g_rec.mtx);
    try {
      g_rec.procs[pid] = rp;
    } catch (...) {
    }
    rec_entry *e = entry_of_lk(rp->export_id);
    if (e && e->spawning && e->pid == 0) {
      e->pid = pid;
      e->spawning = false;
    } else {
      orphan = true;  // its export closed while it was being started
    }
  }
  if (orphan) recorder_signal(pid);
}

void export_queue(int32_t producer_id);

// A recorder that died for want of space while the disk has room again (it may notice a
// refused write only a while after): once its export is closed the producer is exported anew.
void restart_after_close(void *arg) {
  int32_t producer_id = (int32_t)(intptr_t)arg;
  {
    std::unique_lock lk(g_rec.mtx);
    g_rec.exported.wait_for(lk, std::chrono::seconds(10), [&] {
      for (rec_entry *e = g_rec.entries; e; e = e->next)
        if (e->producer_id == producer_id) return false;
      return true;
    });
  }
  export_queue(producer_id);
}

void waiting_kick();

// An RTCP BYE to a recorder's port ends its input at once (FFmpeg reads it as the stream's
// end and finishes its file): without it, a recorder whose stream stopped waits out its
// input's read timeout (10 s) before it ends.
void recorder_bye(uint16_t port) {
  if (!port) return;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // BYE of two sources (FFmpeg reads no RTCP packet below 12 bytes), to the RTP port: there it
  // queues behind the stream's last packets (FFmpeg reads its RTCP port first).
  const uint8_t bye[12] = {0x82, 203, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (sendto(fd, bye, sizeof bye, 0, (sockaddr *)&a, sizeof a) < 0)
    ZVL_WARN(zvrc_with_errno(ZV_ERROR_ERRNO, errno), "End of stream not sent to port %d", (int)port);
  close(fd);
}

// Stops the recorders given up for another owner's streams (marked yielded).
void recorders_yield(const std::vector<int32_t> &pids) {
  for (int32_t pid : pids) {
    uint16_t port = 0;
    {
      std::lock_guard lk(g_rec.mtx);
      auto it = g_rec.procs.find(pid);
      if (it != g_rec.procs.end()) port = it->second->port;
    }
    ZVL_INFO("Recorder %d stops for the streams of another owner's room", (int)pid);
    recorder_signal(pid);
    recorder_bye(port);
  }
}

void on_exit(rv_proc_ctx *ctx) {
  auto *rp = (rec_proc *)ctx->user_data;
  int status = ctx->wstatus >= 0 && WIFEXITED(ctx->wstatus) ? WEXITSTATUS(ctx->wstatus) : -1;
  if (pd_env_get()->log_verbose) ZVL_INFO("[ffm-rec:%d] terminated, exit code: %d", (int)ctx->pid, status);
  bool found = false, signalled, restart = false, yielded, rebind = false;
  int32_t producer_id = 0;
  std::string tail;
  {
    std::lock_guard lk(g_rec.mtx);
    signalled = rp->signalled;
    yielded = rp->yielded;
  }
  // FFmpeg ends with 255 after the SIGINT that stops it; anything else is a failure.
  bool failed = status != 0 && !(signalled && (status == 255 || status == -1));
  if (failed) tail = tail_text(rp);
  // Its port was taken by another socket: a restart on the same one fails again.
  bool bind_failed = failed && (tail.find("bind failed") != std::string::npos ||
                                tail.find("Address already in use") != std::string::npos);
  {
    std::lock_guard lk(g_rec.mtx);
    for (rec_entry *e = g_rec.entries; e; e = e->next) {
      if (e->pid == ctx->pid && e->export_id == rp->export_id) {
        e->pid = 0;
        producer_id = e->producer_id;
        found = true;
        if (yielded) {
          e->waiting = true;  // records again once a recorder is free for it
        } else if (bind_failed && !g_rec.stopping) {
          // A new export, on a new pair, a few times in a row.
          int32_t &n = g_rec.rebinds[producer_id];
          rebind = ++n <= k_restarts_max;
          if (!rebind) g_rec.rebinds.erase(producer_id);
        } else if (!signalled && status != 0 && !g_rec.stopping) {
          // Died (killed, crashed, disk full): a new recorder after a pause, a few times.
          if (mono_ms() - rp->started_ms >= k_restart_reset_ms) e->deaths = 0;
          if (e->deaths < k_restarts_max) {
            e->deaths++;
            e->respawn = restart = true;
          }
        }
        break;
      }
    }
    g_rec.procs.erase(ctx->pid);
  }
  if (failed)
    ZVL_WARN(ZV_ERROR_FAIL, "Recorder %d of export %d ended with %d:%s", (int)ctx->pid, (int)rp->export_id, status,
             tail.c_str());
  if (restart) {
    rv_schedule_task t{};
    t.run = respawn_run;
    t.on_cancel = respawn_cancel;
    t.user_data = (void *)(intptr_t)rp->export_id;
    t.poller = pd_env_get()->poller;
    t.timeout_ms = k_restart_pause_ms;
    zvrc src = t.poller ? rv_schedule(&t) : (zvrc)ZV_ERROR_INVALID_STATE;
    if (src) {
      ZVL_ERROR(src, "Restart of the recorder of export %d not scheduled", (int)rp->export_id);
      respawn_cancel(t.user_data);
      restart = false;
    } else {
      ZVL_INFO("Recorder %d of export %d died; a new one starts", (int)ctx->pid, (int)rp->export_id);
    }
  }
  // A recorder that ended by itself closes its export (close on pause): it records again
  // after a resume. One that died once too often does the same, and the owner is told; one
  // that died of a full disk records again once there is room (at once when there is already),
  // and one whose port was taken at once, on another pair. One stopped for another owner's
  // stream keeps its export, waiting.
  if (found && yielded) {
    owner_notify_failed(rp->room_id, producer_id, k_limit_text);
  } else if (found && !restart) {
    bool no_space = failed && tail.find("No space left on device") != std::string::npos;
    if (rebind) ZVL_WARN(0, "Port %d of export %d was taken; the stream goes to another", (int)rp->port, (int)rp->export_id);
    if (!signalled && status != 0 && !g_rec.stopping && !no_space && !rebind) {
      recorder_give_up(rp->export_id, rp->room_id, producer_id);
    } else if (zvrc rc = rct_export_consumer_pause(rp->export_id)) {
      ZVL_ERROR(rc, "Export %d not paused", (int)rp->export_id);
    } else if (rebind || (no_space && !pd_db_disk_full() && pd_db_watch_has_room(g_conf->dir))) {
      zvtp *tp = pd_env_get()->tp;
      zvrc trc = tp ? zvtp_schedule(tp, restart_after_close, (void *)(intptr_t)producer_id) : (zvrc)ZV_ERROR_INVALID_STATE;
      if (trc) ZVL_ERROR(trc, "Recorder of producer %d not restarted", (int)producer_id);
    }
  }
  session_recorder_done(rp->cid);
  {
    std::lock_guard lk(g_rec.mtx);
    counted_release_lk(rp->owner);
  }
  g_rec.exited.notify_all();
  zvpool_destroy(rp->pool);
  waiting_kick();
}

// Streams waiting for a recorder get one as far as their owners may now start one.
void waiting_run(void *) {
  std::vector<int32_t> ids;
  {
    std::lock_guard lk(g_rec.mtx);
    g_rec.kick_queued = false;
    if (g_rec.stopping) return;
    try {
      for (rec_entry *e = g_rec.entries; e; e = e->next)
        if (e->waiting && !e->pid && !e->spawning && free_for_owner_lk(e->owner) > 0) ids.push_back(e->export_id);
    } catch (...) {
      ZVL_ERROR(ZV_ERROR_ALLOC, "Waiting streams not recorded");
    }
  }
  for (int32_t id : ids) {
    rct_lock();
    rct_resource *r = rct_resource_acquire_lk(id, RCT_TYPE_PRODUCER_EX);
    rct_unlock();
    if (!r) continue;
    zvrc rc = rct_recorder_spawn((rct_producer_ex *)r);
    rct_lock();
    rct_resource_release(r, __func__);
    if (rc) ZVL_ERROR(rc, "Recorder of export %d not started", (int)id);
  }
}

void waiting_kick() {
  {
    std::lock_guard lk(g_rec.mtx);
    bool any = false;
    for (rec_entry *e = g_rec.entries; e && !any; e = e->next) any = e->waiting;
    if (!any || g_rec.kick_queued || g_rec.stopping) return;
    g_rec.kick_queued = true;
  }
  zvtp *tp = pd_env_get()->tp;
  zvrc rc = tp ? zvtp_schedule(tp, waiting_run, nullptr) : (zvrc)ZV_ERROR_INVALID_STATE;
  if (rc) {
    ZVL_ERROR(rc, "Waiting streams not recorded");
    std::lock_guard lk(g_rec.mtx);
    g_rec.kick_queued = false;
  }
}

// What spawn needs from the registry, copied under the lock.
struct spawn_info {
  int32_t export_id = 0, consumer_id = 0, kind = 0, room_id = 0;
  int64_t ctime = 0, user_id = 0, owner = 0;
  uint16_t port = 0;
  char cid[37] = "";
  std::string sdp, ext;
  bool consumer_paused = false;
};

void export_done(int32_t producer_id) {
  std::lock_guard lk(g_rec.mtx);
  g_rec.exporting.erase(producer_id);
  g_rec.exported.notify_all();
}

void producer_export_run(void *arg) {
  int32_t producer_id = (int32_t)(intptr_t)arg;
  rct_lock();
  auto *p = (rct_producer *)rct_resource_find_lk(producer_id, RCT_TYPE_PRODUCER);
  rct_room *room = p && !p->hdr.closed ? room_of_producer_lk(p) : nullptr;
  bool wanted = room && !room->hdr.closed && room->recording && !p->export_rec;
  rct_unlock();
  if (wanted) {
    int32_t id = 0;
    zvrc rc = rct_producer_export(producer_id, &k_hooks, &id);
    if (rc) ZVL_INFO("Producer %d not exported for recording: %u", (int)producer_id, (unsigned)rc);
  }
  export_done(producer_id);
}

// Queues the producer's export on the pool unless one is queued already. An export waits on
// the worker several times: not on the one event thread.
void export_queue(int32_t producer_id) {
  {
    std::lock_guard lk(g_rec.mtx);
    if (!g_rec.exporting.insert(producer_id).second) return;
  }
  zvtp *tp = pd_env_get()->tp;
  zvrc rc = tp ? zvtp_schedule(tp, producer_export_run, (void *)(intptr_t)producer_id) : (zvrc)ZV_ERROR_INVALID_STATE;
  if (rc) {
    ZVL_ERROR(rc, "Export of producer %d not queued", (int)producer_id);
    export_done(producer_id);
  }
}

zvrc on_event(uint32_t code, int32_t resource_id, KUL *data, void *) {
  if (code == WRC_EVT_PRODUCER_CREATED || code == WRC_EVT_PRODUCER_RESUME) {
    rct_lock();
    auto *p = (rct_producer *)rct_resource_find_lk(resource_id, RCT_TYPE_PRODUCER);
    rct_room *room = p ? room_of_producer_lk(p) : nullptr;
    bool wanted = room && room->recording && !p->export_rec;
    rct_unlock();
    if (wanted) export_queue(resource_id);
    return 0;
  }
  if (code != RCT_ROOM_EVT_CLOSED || !data) return 0;
  int64_t nrs = 0;
  const char *cid = nullptr, *room = nullptr;
  if (kul_object_get_i64(data, "nrs", &nrs) || nrs <= 0 || kul_object_get_str(data, "cid", &cid) ||
      kul_object_get_str(data, "room", &room) || !cid || !room)
    return 0;
  std::string c = cid, r = room;
  {
    std::lock_guard lk(g_rec.mtx);
    auto it = g_rec.sessions.find(c);
    if (it != g_rec.sessions.end() && it->second.running > 0) {
      it->second.pending_room = r;  // the last recorder's exit queues it
      return 0;
    }
  }
  (void)rct_room_recording_compose_queue(c, r);
  return 0;
}

}  // namespace

zvrc rct_room_recording_start(int32_t room_id) {
  rct_resource *r = rct_resource_acquire(room_id, RCT_TYPE_ROOM, __func__);
  auto *room = (rct_room *)r;
  if (!room || r->closed || room->recording) {
    rct_resource_release(r, __func__);
    return 0;
  }
  std::vector<int32_t> producers;
  zvrc rc = 0;
  try {
    for (rct_room_member *m = room->members; m; m = m->next) {
      size_t n = m->resources ? zvulist_length(m->resources) : 0;
      for (size_t i = 0; i < n; ++i) {
        rct_resource *res = ((rct_member_res *)zvulist_get(m->resources, i))->r;
        if (res->type == RCT_TYPE_PRODUCER && !res->closed) producers.push_back(res->id);
      }
    }
  } catch (...) {
    rc = ZV_ERROR_ALLOC;
  }
  // Streams to record now (the acquire holds the registry lock): without a recorder free for
  // the owner the start is refused.
  int32_t wanted = 0;
  for (int32_t id : producers) {
    auto *p = (rct_producer *)rct_resource_find_lk(id, RCT_TYPE_PRODUCER);
    if (p && !p->paused && !p->export_rec) wanted++;
  }
  if (!rc) {
    std::lock_guard lk(g_rec.mtx);
    if (wanted > 0 && free_for_owner_lk(room->owner) <= 0 && !owner_may_reclaim_lk(room->owner)) {
      rc = ZV_ERROR_NOT_ALLOWED;
    } else {
      room->recording = true;
      room->nrs++;
    }
  }
  if (rc == ZV_ERROR_NOT_ALLOWED)
    ZVL_WARN(0, "Recording of room %s refused: no recorder is free for its owner (user %lld)", r->uuid,
             (long long)room->owner);
  rct_resource_release(r, __func__);
  if (rc) return rc;
  for (int32_t id : producers) {
    // A producer's creation or resume seen meanwhile exports it too: one export at a time, or
    // the second would replace the first and cut its recorder short. That one is waited for,
    // so that every producer is recorded once the start is announced.
    {
      std::unique_lock lk(g_rec.mtx);
      g_rec.exported.wait_for(lk, std::chrono::seconds(10), [&] { return !g_rec.exporting.count(id); });
      if (!g_rec.exporting.insert(id).second) continue;
    }
    rct_lock();
    auto *p = (rct_producer *)rct_resource_find_lk(id, RCT_TYPE_PRODUCER);
    bool skip = !p || p->paused || p->export_rec;
    rct_unlock();
    int32_t eid = 0;
    zvrc erc = skip ? 0 : rct_producer_export(id, &k_hooks, &eid);
    export_done(id);
    if (erc) ZVL_WARN(erc, "Producer %d not exported", (int)id);
    // Closed meanwhile, or the recording stopped meanwhile, is no failure; else the owner
    // learns that this stream is not recorded.
    bool told = false;
    if (erc && (uint32_t)erc != PD_ERROR_RESOURCE_NOT_FOUND) {
      rct_lock();
      auto *rm = (rct_room *)rct_resource_find_lk(room_id, RCT_TYPE_ROOM);
      told = rm && !rm->hdr.closed && rm->recording;
      rct_unlock();
    }
    if (told) owner_notify_failed(room_id, id);
  }
  if (zvrc prc = rct_room_change_post(RCT_ROOM_EVT_RECORDING_ON, room_id, nullptr, true)) {
    ZVL_ERROR(prc, "Recording start of room %d not posted", (int)room_id);
  } else if (zvrc wrc = rct_room_changes_wait(k_change_wait_ms)) {
    // Answered anyway: the recorders run; a kill before the entry is written loses its pieces.
    ZVL_WARN(wrc, "Recording start of room %d not stored within %d ms", (int)room_id, k_change_wait_ms);
  }
  return 0;
}

void rct_room_recording_on_space_returned() {
  std::vector<int32_t> producers;
  rct_lock();
  try {
    std::unordered_set<int32_t> rooms;
    for (auto &rr : g_room.routers) rooms.insert(rr.second);
    for (int32_t room_id : rooms) {
      auto *room = (rct_room *)rct_resource_find_lk(room_id, RCT_TYPE_ROOM);
      if (!room || room->hdr.closed || !room->recording) continue;
      for (rct_room_member *m = room->members; m; m = m->next) {
        size_t n = m->resources ? zvulist_length(m->resources) : 0;
        for (size_t i = 0; i < n; ++i) {
          rct_resource *res = ((rct_member_res *)zvulist_get(m->resources, i))->r;
          if (res->type != RCT_TYPE_PRODUCER || res->closed) continue;
          auto *p = (rct_producer *)res;
          if (!p->paused && !p->export_rec) producers.push_back(res->id);
        }
      }
    }
  } catch (...) {
    ZVL_ERROR(ZV_ERROR_ALLOC, "Recorders not restarted");
  }
  rct_unlock();
  if (!producers.empty()) ZVL_INFO("Restarting %d recorders that stopped", (int)producers.size());
  for (int32_t id : producers) export_queue(id);
}

zvrc rct_room_recording_stop(int32_t room_id) {
  rct_resource *r = rct_resource_acquire(room_id, RCT_TYPE_ROOM, __func__);
  auto *room = (rct_room *)r;
  std::vector<int32_t> exports;
  std::string uuid;
  bool was = false;
  zvrc rc = 0;
  if (room) {
    uuid = r->uuid;
    std::lock_guard lk(g_rec.mtx);
    if (room->recording) {
      room->recording = false;
      was = true;
      try {
        for (rec_entry *e = g_rec.entries; e; e = e->next)
          if (e->room_id == room_id) exports.push_back(e->export_id);
      } catch (...) {
        rc = ZV_ERROR_ALLOC;
      }
    }
  }
  rct_resource_release(r, __func__);
  if (!was) return 0;
  for (size_t i = exports.size(); i-- > 0;) rct_producer_export_close(exports[i]);
  ZVL_INFO("Recording stopped for room %s", uuid.c_str());
  if (zvrc prc = rct_room_change_post(RCT_ROOM_EVT_RECORDING_OFF, room_id, nullptr, true))
    ZVL_ERROR(prc, "Recording stop of room %d not posted", (int)room_id);
  return rc;
}

zvrc rct_recorder_start(rct_producer_ex *ex) {
  auto *e = (rec_entry *)calloc(1, sizeof(rec_entry));
  if (!e) return ZV_ERROR_ALLOC;
  zvrc rc = 0;
  bool paused = false;
  rct_lock();
  rct_producer *p = ex->producer;
  rct_room *room = p ? room_of_producer_lk(p) : nullptr;
  std::string puuid = p ? p->hdr.uuid : "";
  {
    std::lock_guard lk(g_rec.mtx);
    // Checked with the flag's lock: an export that completes after "recording off" is undone.
    if (!room || room->hdr.closed || !room->recording) {
      rc = ZV_ERROR_INVALID_STATE;
    } else {
      // An entry of a closed export (an earlier stop's, its recorder still finishing) is no
      // export of this producer any more: the new one records beside it.
      for (rec_entry *o = g_rec.entries; o; o = o->next) {
        rct_resource *oe = o->producer_id == p->hdr.id ? rct_resource_find_lk(o->export_id, RCT_TYPE_PRODUCER_EX) : nullptr;
        if (oe && !oe->closed) {
          ZVL_ERROR(ZV_ERROR_INVALID_STATE, "Producer %s is exported already", puuid.c_str());
          rc = ZV_ERROR_INVALID_STATE;
          break;
        }
      }
    }
    if (!rc) {
      e->room_id = room->hdr.id;
      e->export_id = ex->hdr.id;
      e->producer_id = p->hdr.id;
      e->owner = room->owner;
      rec_entry **pp = &g_rec.entries;
      while (*pp) pp = &(*pp)->next;
      *pp = e;
      paused = p->paused;
    }
  }
  rct_unlock();
  if (rc) {
    free(e);
    return rc;
  }
  if (paused) return 0;  // starts when its consumer resumes
  if ((rc = rct_recorder_spawn(ex))) {
    ZVL_ERROR(rc, "Recorder of producer %s not started", puuid.c_str());
    // The export is undone: its entry goes with it.
    std::lock_guard lk(g_rec.mtx);
    for (rec_entry **pp = &g_rec.entries; *pp; pp = &(*pp)->next) {
      if (*pp == e) {
        *pp = e->next;
        break;
      }
    }
    int32_t pid = e->pid;
    free(e);
    recorder_signal(pid);  // started but not fed: stopped with its entry
  }
  return rc;
}

void rct_recorder_stop(rct_producer_ex *ex) {
  int32_t pid = 0;
  {
    std::lock_guard lk(g_rec.mtx);
    if (rec_entry *e = entry_of_lk(ex->hdr.id)) {
      pid = e->pid;
      e->pid = 0;
    }
  }
  recorder_signal(pid);
}

void rct_recorder_restart(rct_producer_ex *ex) {
  bool idle;
  {
    std::lock_guard lk(g_rec.mtx);
    rec_entry *e = entry_of_lk(ex->hdr.id);
    // Without an entry nobody could stop the recorder: none is started.
    idle = e && e->pid == 0 && !e->spawning;
  }
  if (!idle) return;
  if (zvrc rc = rct_recorder_spawn(ex)) ZVL_ERROR(rc, "Recorder of export %d not restarted", (int)ex->hdr.id);
}

// A recorder signalled while it still probes its input ends without writing anything, and a
// recording stopped seconds after it began would be lost whole. So while the stream flows, the
// stop waits for the first frame, at most until k_first_frame_wait_ms after the start; one that
// has still written nothing is not signalled at once: its input goes quiet with the export's
// transport, and FFmpeg then writes what it read by itself (the SIGINT comes only 30 s later).
namespace {

void first_frame_wait(int32_t pid) {
  for (;;) {
    {
      std::lock_guard lk(g_rec.mtx);
      auto it = g_rec.procs.find(pid);
      if (it == g_rec.procs.end() || g_rec.stopping) return;
      const rec_proc *rp = it->second;
      if (rp->wrote_frame || rp->signalled || mono_ms() - rp->started_ms >= k_first_frame_wait_ms) return;
    }
    usleep(20 * 1000);
  }
}

// Whether the recorder was signalled now (else it ends by its input's read timeout).
bool recorder_stop(int32_t pid) {
  if (pid <= 0) return false;
  bool written = true;
  {
    std::lock_guard lk(g_rec.mtx);
    auto it = g_rec.procs.find(pid);
    if (it != g_rec.procs.end() && !it->second->wrote_frame && !g_rec.stopping) {
      written = false;
      it->second->signalled = true;
    }
  }
  if (written) {
    recorder_signal(pid);
    return true;
  }
  zvrc rc = rv_proc_kill_ensure(pd_env_get()->poller, pid, 0, -30, SIGINT);
  if (rc) ZVL_ERROR(rc, "Recorder %d not signalled", (int)pid);
  return false;
}

}  // namespace

void rct_recorder_remove(rct_producer_ex *ex) {
  int32_t pid = 0;
  bool waited = false;
  {
    std::lock_guard lk(g_rec.mtx);
    for (rec_entry **pp = &g_rec.entries; *pp; pp = &(*pp)->next) {
      rec_entry *e = *pp;
      if (e->export_id != ex->hdr.id) continue;
      *pp = e->next;
      pid = e->pid;
      waited = e->waiting;
      free(e);
      break;
    }
    g_rec.exported.notify_all();  // a restart waits for the entry to go
  }
  if (waited) waiting_kick();  // other owners' streams may use more recorders now
  if (!pid) return;
  // While the stream still flows FFmpeg sees the SIGINT at its next packet and finishes the
  // file at once; give it that moment before the close task takes the transport away, after
  // which it would wait out its read timeout.
  rct_lock();
  bool flowing = ex->producer && !ex->producer->hdr.closed && !ex->producer->paused && ex->consumer &&
                 !ex->consumer->hdr.closed && !ex->consumer->paused;
  rct_unlock();
  if (flowing) first_frame_wait(pid);
  bool signalled = recorder_stop(pid);
  bool running = true;
  for (int waited = 0; flowing && signalled && waited < 2000; waited += 20) {
    {
      std::lock_guard lk(g_rec.mtx);
      if (!(running = g_rec.procs.count(pid) > 0)) break;
    }
    usleep(20 * 1000);
  }
  // Its stream ends with the export (its producer closed, or the transport goes next): the
  // end is told at once, so the recorder finishes what it read instead of waiting for more.
  if (running) recorder_bye(ex->port);
}

zvrc rct_recorder_spawn(rct_producer_ex *ex) {
  const pd_env *env = pd_env_get();
  // The session, the owner and the stream, copied; the recorder counts against the limits and
  // its session from here on, while the room is known to be open.
  spawn_info si;
  zvrc rc = 0;
  bool full = false, notify = false;
  std::vector<int32_t> yield;
  rct_lock();
  rct_producer *p = ex->producer;
  rct_room *room = p && !ex->hdr.closed ? room_of_producer_lk(p) : nullptr;
  if (!room || room->hdr.closed || !ex->consumer || !ex->sdp) {
    rc = PD_ERROR_RESOURCE_NOT_FOUND;
  } else {
    si.export_id = ex->hdr.id;
    si.room_id = room->hdr.id;
    si.consumer_id = ex->consumer->hdr.id;
    si.consumer_paused = ex->consumer->paused;
    si.kind = ex->kind;
    si.port = ex->port;
    si.ctime = room->ctime;
    si.owner = room->owner;
    si.user_id = user_of_producer_lk(room, p);
    memcpy(si.cid, room->cid, sizeof si.cid);
    int mlen = 0;
    const char *mime = rct_node_str(ex->codec, "mimeType", &mlen);
    // WebM cannot carry H.264: such streams go into Matroska.
    bool h264 = mime && mlen == 10 && !strncasecmp(mime, "video/H264", 10);
    try {
      si.sdp = ex->sdp;
      si.ext = h264 ? "mkv" : "webm";
    } catch (...) {
      rc = ZV_ERROR_ALLOC;
    }
    if (!rc) {
      std::lock_guard lk(g_rec.mtx);
      rec_entry *e = entry_of_lk(ex->hdr.id);
      if (g_rec.stopping) {
        rc = ZV_ERROR_INVALID_STATE;
      } else if (!e || e->pid || e->spawning) {
        rc = e ? (zvrc)ZV_ERROR_INVALID_STATE : (zvrc)PD_ERROR_RESOURCE_NOT_FOUND;
      } else if (free_for_owner_lk(si.owner) <= 0) {
        // Waits for a recorder; the owner is told once.
        full = true;
        bool was = e->waiting, served = false;
        e->waiting = true;
        try {
          yield = reclaim_lk(&served);
        } catch (...) {
        }
        // Not told when a recorder is on its way for it (one of another owner's above its share).
        int32_t waiting = 0;
        for (rec_entry *w = g_rec.entries; w; w = w->next) waiting += w->waiting && w->owner == si.owner;
        notify = !was && !(served && waiting <= limit_owner() - owner_running_lk(si.owner));
        rc = ZV_ERROR_INVALID_STATE;
      } else {
        try {
          int32_t &own = g_rec.owners.try_emplace(si.owner, 0).first->second;
          rec_session &ses = g_rec.sessions[si.cid];
          own++;
          ses.running++;
          g_rec.running++;
          e->spawning = true;
          e->waiting = false;
        } catch (...) {
          auto it = g_rec.owners.find(si.owner);
          if (it != g_rec.owners.end() && it->second == 0) g_rec.owners.erase(it);
          rc = ZV_ERROR_ALLOC;
        }
      }
    }
  }
  int32_t producer_id = p ? p->hdr.id : 0;
  rct_unlock();
  if (full) {
    // The export stays without a recorder until one is free for it; its owner is told that
    // this stream is not recorded.
    recorders_yield(yield);
    if (!notify) return 0;
    if (g_rec.running.load() >= limit_total())
      ZVL_WARN(0, "Reached the maximum number of recorder processes %d", (int)limit_total());
    else
      ZVL_WARN(0, "The rooms of user %lld run their share of %d recorder processes", (long long)si.owner,
               (int)limit_owner());
    owner_notify_failed(si.room_id, producer_id, k_limit_text);
    return 0;
  }
  if (rc) return (uint32_t)rc == ZV_ERROR_INVALID_STATE ? (zvrc)0 : rc;  // another spawn runs
  bool counted = true;
  auto fail = [&](zvrc code) {
    {
      std::lock_guard lk(g_rec.mtx);
      if (rec_entry *e = entry_of_lk(si.export_id)) e->spawning = false;
      counted_release_lk(si.owner);
    }
    if (counted) session_recorder_done(si.cid);
    return code;
  };

  int64_t now = pd_now_ms();
  if (now <= si.ctime) {
    ZVL_ERROR(ZV_ERROR_ASSERTION, "Clock before the start of session %s", si.cid);
    return fail(ZV_ERROR_ASSERTION);
  }
  zvpool *pool = zvpool_create(4096);
  auto *rp = pool ? (rec_proc *)zvpool_calloc(sizeof(rec_proc), pool) : nullptr;
  if (!rp) {
    zvpool_destroy(pool);
    return fail(ZV_ERROR_ALLOC);
  }
  rp->pool = pool;
  rp->export_id = si.export_id;
  rp->kind = si.kind;
  rp->room_id = si.room_id;
  rp->producer_id = producer_id;
  rp->port = si.port;
  rp->owner = si.owner;
  rp->started_ms = mono_ms();
  memcpy(rp->cid, si.cid, sizeof rp->cid);
  char *dir = zvpool_printf(pool, "%s/%.2s/%.2s/%s", g_conf->dir, si.cid, si.cid + 2, si.cid);
  char *output = nullptr;
  if (!dir) rc = ZV_ERROR_ALLOC;
  if (!rc && (rc = zvp_mkdirs(dir))) ZVL_ERROR(rc, "Recording directory %s not created", dir);
  if (!rc) rc = rct_recording_file_claim(dir, now - si.ctime, si.user_id, si.kind, si.ext.c_str(), pool, &output);
  if (rc) {
    zvpool_destroy(pool);
    return fail(rc);
  }

  rct_recorder_args args;
  const char *program = g_conf->ffmpeg ? g_conf->ffmpeg : env->exe_path;
  bool own = program && env->exe_path && !strcmp(program, env->exe_path);
  rct_recorder_args_build(si.kind, own, g_conf->verbose, output, &args);
  rv_proc_spec spec{};
  spec.poller = env->poller;
  spec.path = program;
  spec.args = args.v;
  spec.user_data = rp;
  spec.on_stdout = on_progress;
  spec.on_stderr = on_output;
  spec.on_exit = on_exit;
  spec.on_fork = on_fork;
  spec.write_stdin = true;
  if (env->log_verbose) pd_log_spawn("Spawn", &spec);
  pid_t pid = -1;
  if ((rc = rv_proc_spawn(&spec, &pid))) {
    ZVL_ERROR(rc, "Recorder for %s not spawned", output);
    (void)unlink(output);
    zvpool_destroy(pool);
    return fail(rc);
  }
  // From here the exit callback owns the counters and the pool.
  counted = false;
  if ((rc = rv_proc_stdin_write(pid, si.sdp.data(), si.sdp.size(), true))) {
    ZVL_ERROR(rc, "SDP not written to recorder %d", (int)pid);
    recorder_signal(pid);
    return rc;
  }
  if (si.consumer_paused) {
    if (zvrc rrc = rct_export_consumer_resume(si.export_id)) ZVL_ERROR(rrc, "Export %d not resumed", (int)si.export_id);
  }
  if (si.kind == RCT_KIND_VIDEO) {
    auto *kr = (key_req *)calloc(1, sizeof(key_req));
    if (kr) {
      kr->pid = pid;
      kr->consumer_id = si.consumer_id;
      if (!key_frame_schedule(kr)) free(kr);
    } else {
      ZVL_ERROR(ZV_ERROR_ALLOC, "Key frame requests of consumer %d not scheduled", (int)si.consumer_id);
    }
  }
  return 0;
}

int32_t rct_room_recording_processes() { return g_rec.running.load(); }

void rct_room_recording_shutdown() {
  std::vector<int32_t> pids;
  {
    std::lock_guard lk(g_rec.mtx);
    g_rec.stopping = true;
    // Their exits are no deaths and close no exports: the media layer goes down anyway.
    for (rec_entry *e = g_rec.entries; e; e = e->next) e->pid = 0;
    try {
      for (auto &[pid, rp] : g_rec.procs) {
        rp->signalled = true;
        pids.push_back(pid);
      }
    } catch (...) {
    }
  }
  if (pids.empty()) return;
  ZVL_INFO("Stopping %zu recorders", pids.size());
  // One SIGINT each while the streams still flow: each finishes its file at its next packet.
  for (int32_t pid : pids) (void)rv_proc_kill(pid, SIGINT);
  std::unique_lock lk(g_rec.mtx);
  if (!g_rec.exited.wait_for(lk, std::chrono::milliseconds(k_shutdown_wait_ms), [] { return g_rec.running.load() <= 0; }))
    ZVL_WARN(0, "%d recorders still running after %d ms", (int)g_rec.running.load(), k_shutdown_wait_ms);
}

int32_t rct_room_recording_processes_of(const char *cid) {
  std::lock_guard lk(g_rec.mtx);
  auto it = g_rec.sessions.find(cid ? cid : "");
  return it == g_rec.sessions.end() ? 0 : it->second.running;
}

zvrc rct_room_recording_init(const rec_conf *rec) {
  g_conf = rec;
  rct_export_port_range_set(conf.port_min, conf.port_max);
  {
    std::lock_guard lk(g_rec.mtx);
    g_rec.stopping = false;
  }
  if (g_rec.handler_id) return 0;
  return wrc_event_handler_add(on_event, nullptr, &g_rec.handler_id);
}

void rct_room_recording_dispose() {
  if (!g_rec.handler_id) return;
  (void)wrc_event_handler_remove(g_rec.handler_id);  // 0 also when gone already
  g_rec.handler_id = 0;
}
