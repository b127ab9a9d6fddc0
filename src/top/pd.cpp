// The process: mode dispatch, server start-up (pd_init: it starts every wing, the media wing
// with its settings record before the rooms; what a wing needs of another's settings is handed
// to it here), the poller loop in the main thread, and the shutdown (pd_shutdown, once); the
// process record and the stop requests are the core's (core/pd_env.cpp). States: configuration (errors exit 1), initialisation
// (errors run the shutdown), running, shutting down, exit; every failure exits with status 1
// (pd_failure_stop for those met while running), a signal's stop with 0; a signal during the
// start-up ends it (the wait for another process's database lock included).
// Signals: SIGINT/SIGTERM only count and write to an eventfd; the thread "pdsig" reads it and
// does what is not async-signal-safe (logging, the poller's stop request, the SIGKILL on the
// third). g_pd_stop.mtx guards the poller pointer between that thread and the shutdown;
// pd_env.mtx guards the hook and thread lists; no call out is made holding either.
#include "top/pd.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/acme/acme.h"
#include "core/assets/pd_assets.h"
#include "core/pd_db_init.h"
#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "core/pd_env_stop.h"
#include "core/pd_gauges.h"
#include "core/pd_task_worker.h"
#include "core/pd_watcher.h"
#include "core/pdh_basic.h"
#include "core/pdh_proxy.h"
#include "core/pdh_session.h"
#include "core/pdh_uploads.h"
#include "core/pdh_ws.h"
#include "core/upd/upd.h"
#include "kelu.h"
#include "zvfs.h"
#include "kur.h"
#include "media/rct/rct.h"
#include "media/wrc/wrc.h"
#include "rec/rec_conf.h"
#include "rec/recording_postproc.h"
#include "room/rct_room.h"
#include "room/rct_room_recording.h"
#include "rv_poller.h"
#include "rv_proc.h"
#include "rv_wf.h"
#include "top/pd_config.h"
#include "top/pd_media_conf.h"
#include "top/pdh_routes.h"
#include "wb/wb.h"
#include "zolva.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvstw.h"
#include "zvtp.h"
#include "zvu.h"

namespace {

std::atomic<int> g_signals{0};
int g_sig_fd = -1;
pthread_t g_sig_thread;
bool g_sig_thread_started = false;
std::atomic<bool> g_sig_thread_stop{false};

bool g_startup_stopped = false;  // a signal ended the start-up (main thread only)
std::string g_startup_failure;   // what a failed start-up step was doing, logged last (main thread)

bool g_curl_ready = false;
KUR *g_db_endpoint = nullptr;  // [db] access_port: the database's endpoint, stopped before it closes
// A context whose server started belongs to that server: the poller disposes it with the
// listener, so the shutdown must not destroy it again.
bool g_main_served = false;
bool g_port80_served = false;

// Async-signal-safe: an atomic increment and a write.
void on_signal(int) {
  int saved = errno;
  g_signals.fetch_add(1);
  uint64_t one = 1;
  ssize_t n = write(g_sig_fd, &one, sizeof one);
  (void)n;  // a full counter still wakes the reader
  errno = saved;
}

void *signal_thread(void *) {
  zvp_set_thread_name("pdsig");
  int handled = 0;
  for (;;) {
    uint64_t v;
    ssize_t n = read(g_sig_fd, &v, sizeof v);
    if (n < 0 && errno == EINTR) continue;
    if (g_sig_thread_stop.load() || n < 0) break;
    for (int now = g_signals.load(); handled < now;) {
      ++handled;
      if (handled == 1) {
        // The stop starts here, while the poller still reports the children's exits (one
        // started after its loop ended would never be): no task starts any more and a running
        // composition stops its FFmpeg.
        pd_env_get()->shutdown.store(1);
        // Recorders next: the poller's end closes the workers' channels, which ends every
        // stream, and a recorder with a quiet input only ends at its read timeout. Those that
        // finish queue their compositions for the next start.
        rct_room_recording_shutdown();
        // The composition ended meanwhile (its FFmpeg is killed 10 s after its SIGINT).
        pd_task_worker_stop();
        pd_poller_shutdown_request();
      } else if (handled == 2) {
        ZVL_WARN(0, "Next SIGINT/SIGTERM will kill velmo by SIGKILL...");
      } else {
        ZVL_WARN(0, "Killing velmo by SIGKILL");
        kill(getpid(), SIGKILL);
      }
    }
  }
  return nullptr;
}

zvrc signals_install() {
  g_sig_fd = eventfd(0, EFD_CLOEXEC);
  if (g_sig_fd < 0) return ZV_ERROR_FAIL;
  if (pthread_create(&g_sig_thread, nullptr, signal_thread, nullptr)) return ZV_ERROR_FAIL;
  g_sig_thread_started = true;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) || sigaction(SIGINT, &sa, nullptr)) return ZV_ERROR_FAIL;
  return 0;
}

// After the last log line: later signals are ignored, the thread ends.
void signals_dispose() {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  if (g_sig_thread_started) {
    g_sig_thread_stop.store(true);
    uint64_t one = 1;
    ssize_t n = write(g_sig_fd, &one, sizeof one);
    (void)n;  // the eventfd was created above and cannot be full of stop requests
    pthread_join(g_sig_thread, nullptr);
    g_sig_thread_started = false;
  }
  if (g_sig_fd >= 0) close(g_sig_fd);
  g_sig_fd = -1;
}

// Logs the configuration error, frees the configuration and exits 1.
[[noreturn]] void fatal(zvrc rc, const char *what) {
  ZVL_ERROR(rc, "%s", what);
  pd_config_dispose();
  exit(1);
}

void config_outcome(const pd_config_status &st) {
  if (st.action == PD_CONFIG_USAGE) pd_usage(st.message);
  if (st.action == PD_CONFIG_VERSION) pd_version_print();
}

// Steps of pd_init that end the process on failure: the configuration.
void configure(pd_env *env, int argc, char **argv) {
  zvrc rc = pd_config_init(env, argc, argv);
  if (rc) fatal(rc, "Failed to initialise the configuration");
  pd_config_status st;
  if ((rc = pd_config_args(env, argc, argv, &st))) fatal(rc, "Failed to parse the command line");
  config_outcome(st);
  if ((rc = pd_config_file_load(env, &st))) {
    if (!env->config_file) fatal(rc, "Failed to read the configuration");
    std::string what = std::string("Failed to read the configuration file ") + env->config_file;
    fatal(rc, what.c_str());
  }
  config_outcome(st);
  if ((rc = pd_config_defaults(env, &st))) fatal(rc, "Failed to apply the configuration");
  config_outcome(st);
}

// True when another process holds the database (a second server on this data directory).
// The probe's shared lock goes with its descriptor.
bool db_busy(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  zvrc rc = zvp_flock(fd, ZVP_LOCK_READ | ZVP_LOCK_NOWAIT);
  int e = zvrc_take_errno(&rc);
  close(fd);
  return rc == ZV_ERROR_IO_ERRNO && (e == EAGAIN || e == EACCES);
}

// Waits, saying so once, while another process holds the database, instead of blocking in
// the open where a signal could not end the wait. False when a stop was asked for meanwhile.
bool db_wait_free(const char *path) {
  bool said = false;
  std::unique_lock<std::mutex> lk(g_pd_stop.mtx);
  while (!g_pd_stop.pending) {
    lk.unlock();
    bool busy = db_busy(path);
    lk.lock();
    if (!busy) return !g_pd_stop.pending;
    if (!said) {
      lk.unlock();
      ZVL_WARN(0, "The database %s is in use by another process; waiting for it to end", path);
      said = true;
      lk.lock();
    }
    g_pd_stop.cv.wait_for(lk, std::chrono::milliseconds(200), [] { return g_pd_stop.pending; });
  }
  return false;
}

// The database's file and its log hold nothing (missing or emptied) while the data folder
// shows an installation: files in recordings/, uploads/ or backups/. Their records were lost
// (an emptied file or log), and a new, empty database would drop every account, room and
// recording record for good. Returns the folders that show it, empty when none does.
std::string installation_without_db(const pd_env *env) {
  struct stat st;
  std::string wal = std::string(env->db_path) + "-wal";
  for (const std::string &f : {std::string(env->db_path), wal})
    if (stat(f.c_str(), &st) == 0 && st.st_size > 0) return {};
  std::string found;
  for (const char *sub : {"recordings", "uploads", "backups"}) {
    std::string dir = std::string(env->data_dir) + "/" + sub;
    DIR *d = opendir(dir.c_str());
    if (!d) continue;
    bool any = false;
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) any = true;
    closedir(d);
    if (any) found += (found.empty() ? "" : ", ") + dir + "/";
  }
  return found;
}

// Whether a failed open or first read of the database says its files are damaged (not a
// permission, a lock or memory).
bool db_damage(zvrc rc) {
  if (zvrc_take_errno(&rc)) return false;
  uint32_t c = (uint32_t)rc;
  if (c == ZVKV_ERROR_INCOMPATIBLE_DB_MODE || c == ZVKV_ERROR_WAL_MODE_REQUIRED || c == ZVKV_ERROR_BACKUP_IN_PROGRESS)
    return false;
  return c == ZVFS_ERROR_INVALID_FILEMETA || c == ZVFS_ERROR_FSM_SEGMENTATION || (c >= 75001 && c <= 75999) ||
         (c >= 85001 && c <= 85999);
}

// The last line of a start-up refused on a damaged database: the file, what the store
// reported, and the ways out.
void db_damage_explain(const pd_env *env, zvrc rc) {
  char what[256];
  zvrc code = rc;
  (void)zvrc_take_errno(&code);
  const char *text = zvlog_explain(code);
  snprintf(what, sizeof what, "%s", text ? text : "unknown damage");
  g_startup_failure = std::string("the database ") + env->db_path + " (or its log " + env->db_path +
                      "-wal) is damaged: " + what +
                      "; velmo does not start on it. Stop it and restore the data folder from a backup "
                      "(README, \"Backup and restore\"; an update leaves a copy of the database in " +
                      env->data_dir + "/backups/upd_<time>/), or start anew with -t, which erases every account "
                      "but admin and every room and recording record";
}

// The last line of a failed start-up: why, after everything the shutdown said.
void startup_failure_log(zvrc rc) {
  if (g_startup_failure.empty()) {
    ZVL_ERROR(rc, "Start-up failed");
  } else {
    ZVL_ERROR(rc, "Start-up failed: %s", g_startup_failure.c_str());
  }
}

zvrc abort_init(zvrc rc) {
  (void)pd_shutdown();  // the start-up error is the one reported
  return rc;
}

void join_app_threads(pd_app_thread *list) {
  if (list) ZVL_INFO("Waiting for completion of app threads....");
  while (list) {
    pd_app_thread *next = list->next;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
      ZVL_ERROR(zvrc_with_errno(ZV_ERROR_ERRNO, errno), "Joining thread %lx: no clock", (unsigned long)list->thread);
    } else {
      ts.tv_sec += 10;
      ts.tv_nsec = 0;
      int err = pthread_timedjoin_np(list->thread, nullptr, &ts);
      if (err == ETIMEDOUT)
        ZVL_ERROR(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, ETIMEDOUT), "Joining thread %lx timed out (10s)",
                  (unsigned long)list->thread);
      else if (err)
        ZVL_ERROR(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, err), "Joining thread %lx failed",
                  (unsigned long)list->thread);
    }
    free(list);
    list = next;
  }
}

static_assert((int)WRC_GAUGE_ROOMS == PD_GAUGE_ROOMS && (int)WRC_GAUGE_MEMBERS == PD_GAUGE_MEMBERS &&
              (int)WRC_GAUGE_WORKERS == PD_GAUGE_WORKERS && (int)WRC_GAUGE_STREAMS == PD_GAUGE_STREAMS);

// The listen addresses of the WebRTC transports, in configuration order: "ip@announced" keeps
// the user part as the listen address. In the configuration pool. 70013.
zvrc media_listen_build(pd_env *env, const wrc_listen **out) {
  wrc_listen *head = nullptr, **tail = &head;
  for (const pd_list_entry *e = env->servers; e; e = e->next) {
    if (e->kind != PD_LIST_LISTEN || !e->host) continue;
    auto *l = zvpool_new<wrc_listen>(env->pool);
    if (!l) return ZV_ERROR_ALLOC;
    l->ip = e->user ? e->user : e->host;
    l->announced_ip = e->user ? e->host : nullptr;
    *tail = l;
    tail = &l->next;
  }
  *out = head;
  return 0;
}

// What the media wing's record gets beside its own keys: the process's paths, mode and
// addresses, the handles and the gauge hook.
zvrc media_config_complete(pd_env *env, wrc_config *c) {
  c->exe_path = env->exe_path;
  c->log_verbose = env->log_verbose;
  c->detected_ip = env->detected_ip;
  c->poller = env->poller;
  c->tp = env->tp;
  c->gauge_set = pd_gauge_set;
  return media_listen_build(env, &c->listen);
}

int run_ffmpeg(int argc, char **argv) {
  (void)argc;
  execv("/usr/bin/ffmpeg", argv);
  int e = errno;
  fprintf(stderr, "velmo: cannot run /usr/bin/ffmpeg: %s\n", strerror(e));
  return 1;
}

void on_upd_shutdown(void *) { upd_download_join(); }

// Behind the proxy every client arrives from it: the proxy is not capped as one address.
bool conn_uncapped(const char *peer_ip, void *) {
  return pdh_conf_get()->behind_proxy && !pdh_conf_get()->https && pdh_proxy_trusted(peer_ip);
}

zvrc servers_start(pd_env *env) {
  const pdh_conf *front = pdh_conf_get();
  rv_wf_server_spec spec{};
  zvrc rc = pdh_proxy_trusted_set(front->trusted_proxies);
  if (rc) return rc;
  rc = pdh_session_store_init(&spec.session_store);
  if (rc) return rc;
  // With a domain and no certificate files the HTTPS port starts with the stored chain or a
  // temporary self-signed one, never without TLS.
  acme_tls tls;
  bool domain = front->domain_name && *front->domain_name;
  bool acme = front->https && domain && !(front->cert_file && front->cert_key_file);
  if (domain && (rc = acme_init())) return rc;
  if (acme && (rc = acme_startup_tls(&tls))) return rc;
  spec.poller = env->poller;
  spec.listen = env->host;
  spec.port = front->port;
  spec.request_file_max_size = pdh_uploads_conf_get()->max_size > INT32_MAX ? INT32_MAX : (int32_t)pdh_uploads_conf_get()->max_size;
  // Browsers reconnect in bursts (a room rejoining after a restart): a deep queue keeps them
  // from being refused and retried a second later.
  spec.listen_backlog = 1024;
  spec.conns_per_address_max = front->conns_per_address_max;
  spec.conn_uncapped = conn_uncapped;
  // As every handler's answer says (pdh_basic), the server's own refusals too.
  spec.tls_sts = "max-age=31536000";
  if (acme) {
    spec.ssl.certs = tls.certs_pem.c_str();
    spec.ssl.certs_len = (int64_t)tls.certs_pem.size();
    spec.ssl.certs_in_buffer = true;
    spec.ssl.private_key = tls.key_pem.c_str();
    spec.ssl.private_key_len = (int64_t)tls.key_pem.size();
    spec.ssl.private_key_in_buffer = true;
  } else if (front->https) {
    spec.ssl.certs = front->cert_file;
    spec.ssl.certs_len = -1;
    spec.ssl.private_key = front->cert_key_file;
    spec.ssl.private_key_len = -1;
  }
  rc = rv_wf_server_create(&spec, env->wf_main);
  explicit_bzero(tls.key_pem.data(), tls.key_pem.size());
  if (rc) {
    g_startup_failure = std::string("could not serve on ") + env->host + " port " + std::to_string(front->port);
    if (!acme && front->https)
      g_startup_failure += std::string(" with ") + front->cert_file + " and " + front->cert_key_file;
    return rc;
  }
  g_main_served = true;
  // Said once the port is bound: whoever waits for this line can connect.
  ZVL_INFO("Server on: %s:%d", env->host, front->port);
  if (env->wf_port80 && front->https && front->https_redirect_port > 0) {
    spec.port = front->https_redirect_port;
    spec.ssl = {};
    if ((rc = rv_wf_server_create(&spec, env->wf_port80))) {
      g_startup_failure = std::string("could not serve the redirect port ") + std::to_string(spec.port);
      return rc;
    }
    g_port80_served = true;
    ZVL_INFO("HTTP/HTTPS redirect port: %d", front->https_redirect_port);
  }
  return 0;
}

}  // namespace

// Replaced by the worker library's entry (pd_worker.cpp) when velmo is built with it.
__attribute__((weak)) int pd_run_worker(int, char **) {
  fprintf(stderr, "velmo: media worker mode is not available in this build\n");
  return 1;
}

void pd_usage(const char *message) {
  if (message) printf("\n%s\n", message);
  printf("\nUsage\n\n\t %s [options]\n\n", pd_env_get()->program ? pd_env_get()->program : "velmo");
  fputs("\t-c <cfg>\t\t.ini configuration file\n"
        "\t-d <dir>\t\tData files directory\n"
        "\t-n <domain>\t\tDomain name used to obtain Let's Encrypt certs\n"
        "\t-l <ip>[@<pub ip>]\tListen IP or IP mapping if your server behind NAT\n"
        "\t-p <port>\t\tServer network port number\n"
        "\t-a <password>\t\tResets password for `admin` account\n"
        "\t-a -\t\t\tReads that password from standard input\n"
        "\t-s\t\t\tThe server runs behind an HTTPS proxy\n"
        "\t-t\t\t\tCleanup a database data before start\n"
        "\t\t\t\tWARNING: erases every account but admin, every room,\n"
        "\t\t\t\tchat and session, at every start that has it; no undo\n"
        "\t-v\t\t\tShow version\n"
        "\t-h\t\t\tShow this help message\n"
        "\nVELMO_ADMIN_PASSWORD in the environment sets the `admin` password as -a does.\n"
        "\n",
        stdout);
  fflush(stdout);
  pd_config_dispose();
  exit(1);
}

void pd_version_print() {
  printf("Version: %s\n", pd_version());
  fflush(stdout);
  pd_config_dispose();
  exit(0);
}

void pd_config_dispose() {
  pd_config_env_dispose(pd_env_get());
}

zvrc pd_ext_after_init(int, char **) {
  return 0;
}

zvrc pd_ext_routes(rv_wf_route *) {
  return 0;
}

void pd_ext_before_exit() {}

zvrc pd_init(int argc, char **argv) {
  pd_env *env = pd_env_get();
  if (signals_install()) return ZV_ERROR_FAIL;
  zvrc rc = zv_init();
  if (rc) return abort_init(rc);
  CURLcode cc = curl_global_init(CURL_GLOBAL_ALL);
  if (cc != CURLE_OK) {
    ZVL_ERROR(0, "%s", curl_easy_strerror(cc));
    return abort_init(PD_ERROR_CURL_API_FAIL);
  }
  g_curl_ready = true;
  // Seeded from the kernel: a clock seed would let anyone who sees one draw replay the rest.
  uint64_t seed[4];
  if ((rc = zvu_secure_random(seed, sizeof seed))) return abort_init(rc);
  zvu_mt_seed_array(seed, 4);
  static bool explainer_added = false;
  if (!explainer_added) {
    if ((rc = zvlog_add_explainer(pd_ecode_explain))) return abort_init(rc);
    explainer_added = true;
  }

  configure(env, argc, argv);

  if ((rc = kelu_init())) return abort_init(rc);
  if ((rc = zvp_mkdirs(env->data_dir))) {
    ZVL_ERROR(rc, "Failed to create directory: %s", env->data_dir);
    return abort_init(rc);
  }
  KELU_OPTS opts;
  if ((rc = pd_config_db_opts(env, &opts))) return abort_init(zvrc_report(rc));
  if (!db_wait_free(env->db_path)) {
    ZVL_INFO("Start-up stopped by a signal");
    g_startup_stopped = true;
    return abort_init(ZV_ERROR_FAIL);
  }
  opts.kv.fatal_hook = pd_db_watch_on_fatal;
  if (!pd_db_conf_get()->truncate) {
    std::string shown = installation_without_db(env);
    if (!shown.empty()) {
      g_startup_failure = std::string("the database ") + env->db_path + " and its log are missing or empty, but " +
                          shown +
                          " show an installation: a new, empty database would lose every account, room and "
                          "recording record. Restore the data folder from a backup (README, \"Backup and "
                          "restore\"), or start with -t to start anew on purpose";
      return abort_init(ZV_ERROR_NOT_ALLOWED);
    }
  }
  if ((rc = kelu_open(&opts, &env->db))) {
    // The store logged the fault; the last line names the file and the way out.
    if (db_damage(rc)) {
      db_damage_explain(env, rc);
      return abort_init(rc);
    }
    return abort_init(zvrc_report(rc));
  }
  if ((rc = kur_start(env->db, &kelu_opts(env->db)->http, &g_db_endpoint))) return abort_init(zvrc_report(rc));
  if ((rc = pd_db_init())) {
    if (db_damage(rc)) db_damage_explain(env, rc);
    return abort_init(rc);
  }
  if ((rc = pd_db_watch_start())) return abort_init(rc);
  upd_config ucfg = *upd_config_get();
  ucfg.data_dir = env->data_dir;
  ucfg.exe_path = env->exe_path;
  ucfg.db_path = env->db_path;
  if ((rc = upd_init(&ucfg))) return abort_init(rc);
  pd_shutdown_hook_add(on_upd_shutdown, nullptr);
  if (env->admin_password) {
    rc = pd_user_password_set("admin", env->admin_password, nullptr, nullptr);
    explicit_bzero(env->admin_password, strlen(env->admin_password));
    free(env->admin_password);
    env->admin_password = nullptr;
    if (rc) return abort_init(rc);
  } else {
    bool locked = false;
    if ((rc = pd_user_locked("admin", &locked))) return abort_init(rc);
    if (locked)
      ZVL_WARN(0, "The administrator account \"admin\" has no password yet, so nobody can sign in as it: "
                  "start velmo with `-a -` to read one from standard input, or with VELMO_ADMIN_PASSWORD "
                  "set in its environment");
  }

  rv_poller *poller = nullptr;
  // One pool thread per core the server may run on: each waits for events and handles them itself.
  if ((rc = rv_poller_create(0, 32, &poller))) return abort_init(zvrc_report(rc));
  pd_stop_poller_set(poller);
  if ((rc = zvstw_start("pdstw", 10000, false, &env->stw))) return abort_init(zvrc_report(rc));
  if ((rc = zvtp_start("pdtp-", 8, 10000, &env->tp))) return abort_init(zvrc_report(rc));
  if ((rc = media_config_complete(env, pd_media_conf_record()))) return abort_init(rc);
  if ((rc = wrc_init(pd_media_conf_record()))) return abort_init(zvrc_report(rc));
  if ((rc = rct_init())) return abort_init(zvrc_report(rc));
  // The rooms after the media layer (their handlers after its own), recording after the rooms:
  // a closed room's handler has run before its close event reaches the recording's.
  if ((rc = rct_room_init(pdh_uploads_conf_get()->max_size))) return abort_init(zvrc_report(rc));
  if ((rc = rct_room_recording_init(rec_conf_get()))) return abort_init(zvrc_report(rc));
  // The rooms' documents first: a closing entry the full disk refused reads before any
  // recorder starts again.
  pd_db_watch_space_hook_set([] {
    rct_room_docs_space_returned();
    rct_room_recording_on_space_returned();
  });
  if ((rc = pd_watcher_init(pd_assets_conf_get()->private_watch))) return abort_init(rc);
  return 0;
}

zvrc pd_shutdown() {
  pd_env *env = pd_env_get();
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return 0;
  env->shutdown.store(1);
  // Tasks first: a running one (a composition with its children) ends before any child is
  // signalled, instead of being cut short and stored as done.
  pd_task_worker_stop();
  ZVL_INFO("Waiting for child processes to be terminated...");
  // Recorders before every child's SIGTERM, which would cut their files' ends (done already
  // when a signal started the shutdown).
  rct_room_recording_shutdown();
  wrc_workers_kill();  // SIGINT to the media workers, ahead of every child's SIGTERM
  rv_proc_kill_all(SIGTERM);
  rv_proc_wait_all();
  ZVL_INFO("All child processes terminated");

  pd_shutdown_hook *hooks = nullptr;
  pd_app_thread *threads = nullptr;
  if (env->mtx_ready) {
    pthread_mutex_lock(&env->mtx);
    hooks = env->shutdown_hooks;
    env->shutdown_hooks = nullptr;
    pthread_mutex_unlock(&env->mtx);
  }
  while (hooks) {
    pd_shutdown_hook *next = hooks->next;
    hooks->fn(hooks->user_data);
    free(hooks);
    hooks = next;
  }
  rct_shutdown();
  {
    std::lock_guard<std::mutex> lk(g_pd_stop.mtx);
    rv_poller_shutdown_request(env->poller);
  }
  // Signalling commands wait for the media workers: they end while the media layer stands.
  zvrc rc_ws = pdh_ws_commands_stop();
  if (env->mtx_ready) {
    int err = pthread_mutex_lock(&env->mtx);
    if (err) {
      ZVL_ERROR(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, err), "Cannot lock the process record");
    } else {
      threads = env->app_threads;
      env->app_threads = nullptr;
      pthread_mutex_unlock(&env->mtx);
      join_app_threads(threads);
    }
  }
  // By dependency: media events reach rooms, whose tasks run on the pool; pool tasks store
  // gauges on pdstw; gauge writes schedule nothing. So each stops after everything feeding it.
  wrc_quiesce();
  zvrc rc_tp = zvtp_shutdown(&env->tp, true);
  zvrc rc_stw = zvstw_shutdown(&env->stw, true);
  zvrc result = rc_stw ? rc_stw : rc_tp ? rc_tp : rc_ws;
  if (rc_stw && rc_tp) {
    ZVL_ERROR(rc_stw, "Executor pdstw shutdown failed");
    result = rc_tp;
  }
  rv_poller *poller;
  {
    std::lock_guard<std::mutex> lk(g_pd_stop.mtx);
    poller = env->poller;
    env->poller = nullptr;
  }
  rv_poller_destroy(&poller);
  pd_db_watch_space_hook_set(nullptr);
  rct_room_recording_dispose();
  rct_room_dispose();
  rct_dispose();
  wrc_dispose();
  pdh_ws_dispose();
  if (!g_main_served) rv_wf_destroy(env->wf_main);
  if (!g_port80_served) rv_wf_destroy(env->wf_port80);
  env->wf_main = env->wf_port80 = nullptr;
  rv_proc_dispose();
  pd_db_watch_stop();
  kur_shutdown(g_db_endpoint);  // its queries cancelled and its threads joined
  g_db_endpoint = nullptr;
  if (env->db) {
    zvrc rc = kelu_close(&env->db);
    if (rc) ZVL_ERROR(rc, "Closing the database failed");
  }
  pd_config_dispose();
  if (g_curl_ready) curl_global_cleanup();
  g_curl_ready = false;
  return result;
}

int pd_main(int argc, char **argv) {
  umask(077);
  for (int sig : {SIGPIPE, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2}) signal(sig, SIG_IGN);
  if (argc >= 2 && !strcmp(argv[1], "w")) {
    // Each consumer's send buffer is a block of about a megabyte: with the rising threshold
    // the first few freed moved it above them, and the rest stayed in the heap after their
    // rooms closed.
    (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    argv[1] = argv[0];
    return pd_run_worker(argc - 1, argv + 1);
  }
  if (argc >= 2 && !strcmp(argv[1], "f")) {
    argv[1] = argv[0];
    return run_ffmpeg(argc - 1, argv + 1);
  }
  // Large blocks (a room's document, read and rewritten on every join and leave) go back to
  // the system when freed: with the threshold that rises on its own, every thread's heap kept
  // the largest copy it had seen, about 1 MB per thread as a room's event log grew.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (zvrc irc = pd_init(argc, argv)) {
    if (g_startup_stopped) {
      ZVL_INFO("Goodbye!");
    } else {
      startup_failure_log(irc);
    }
    signals_dispose();
    return g_startup_stopped ? 0 : 1;
  }
  pd_env *env = pd_env_get();
  // Each step logs its own failure once, where it happens.
  zvrc rc = pd_ext_after_init(argc, argv);
  if (!rc && (rc = pdh_routes_init())) ZVL_ERROR(rc, "Failed to build the routes");
  if (!rc) rc = servers_start(env);
  if (!rc && (rc = recording_postproc_init())) ZVL_ERROR(rc, "Failed to register the recording task");
  if (!rc) rct_room_recording_recover();  // with the composition's handler, before the task worker
  pd_periodic_board_ttl_set(wb_conf_get()->room_data_ttl_sec);
  if (!rc) rc = pd_task_worker_start();  // also runs the first maintenance pass
  int status = 0;
  std::string failure;
  if (rc) {
    ZVL_INFO("The start-up failed: stopping");
    (void)pd_shutdown();  // the start-up error decides the status
    status = 1;
  } else {
    rv_poller_poll(env->poller);
    failure = pd_stop_failure_take();
    if (!failure.empty()) status = 1;
    zvrc src = pd_shutdown();
    if (src) {
      ZVL_ERROR(src, "Shutdown failed");
      status = 1;
    }
    // Whatever the shutdown returned: nothing else runs any more and the database is closed.
    if (upd_apply_pending()) status = 1;  // logged there
  }
  std::string refused = upd_refusal();
  upd_dispose();
  pd_ext_before_exit();
  ZVL_INFO("Goodbye!");
  if (!failure.empty()) ZVL_ERROR(0, "Stopped by a failure: %s", failure.c_str());
  if (rc) startup_failure_log(rc);
  // The old executable runs at the next start: the reason is what an operator reads last.
  if (!refused.empty()) ZVL_ERROR(0, "Update: %s", refused.c_str());
  signals_dispose();
  return status;
}
