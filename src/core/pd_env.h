// The server process: its one record `pd_env` (handles, paths and the mode; the modules'
// settings are their own records), shutdown hooks, application threads, the stop requests and
// the PD_ERROR_* family. The start-up and shutdown sequence that runs them is the top's
// (top/pd.h). The hook and thread lists are guarded by pd_env.mtx and may be used from any
// thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <locale.h>

#include "zvlog.h"

struct rv_wf_ctx;
struct rv_poller;
struct zvpool;
struct zvstw;
struct zvtp;
struct zvxstr;
struct KELU;

// The build's own version: `git describe` of its tree at build time, or the project version
// outside a git checkout.
const char *pd_version();

// The server's error family. The worker's codes (PD_ERROR_RESOURCE_NOT_FOUND to
// PD_ERROR_WORKER_ANSWER) are the media wing's (wrc.h), and the slot after
// PD_ERROR_ACME_CHALLENGE_FAIL has no code: the others keep their numbers.
#define PD_ERROR_LIST(X)                                                                                    \
  X(170001, PD_ERROR_INVALID_PUBLIC_KEY, "Invalid public key provided (PD_ERROR_INVALID_PUBLIC_KEY)")       \
  X(170002, PD_ERROR_INVALID_JWT, "Invalid JWT received PD_ERROR_INVALID_JWT)")                             \
  X(170003, PD_ERROR_INVALID_SIGNATURE, "Invalid signature (PD_ERROR_INVALID_SIGNATURE)")                   \
  X(170004, PD_ERROR_JWT_API, "JWT API error (PD_ERROR_JWT_API)")                                           \
  X(170005, PD_ERROR_HTTP, "HTTP response error or invalid response data (PD_ERROR_HTTP)")                  \
  X(170013, PD_ERROR_PAYLOD_TOO_LARGE, "Message payload is too large (PD_ERROR_PAYLOD_TOO_LARGE)")          \
  X(170014, PD_ERROR_UNKNOWN_TICKET_ID, "Unknown ticket ID (PD_ERROR_UNKNOWN_TICKET_ID)")                   \
  X(170015, PD_ERROR_COMMAND_INVALID_INPUT, "Invalid command input (PD_ERROR_COMMAND_INVALID_INPUT)")       \
  X(170016, PD_ERROR_INVALID_DATA_RECEIVED, "Invalid data received. (PD_ERROR_INVALID_DATA_RECEIVED)")      \
  X(170017, PD_ERROR_MEMBER_IS_JOINED_ALREADY, "Member is joined already (PD_ERROR_MEMBER_IS_JOINED_ALREADY)") \
  X(170018, PD_ERROR_CURL_API_FAIL, "cURL API call fail (PD_ERROR_CURL_API_FAIL)")                          \
  X(170019, PD_ERROR_CRYPTO_API_FAIL, "Crypto API call fail (PD_ERROR_CRYPTO_API_FAIL)")                    \
  X(170020, PD_ERROR_DECRYPT_FAILED, "Data cannot be decrypted (PD_ERROR_DECRYPT_FAILED)")                  \
  X(170021, PD_ERROR_ACME_API_FAIL, "ACME endpoint API remote call fail (PD_ERROR_ACME_API_FAIL)")          \
  X(170022, PD_ERROR_ACME_CHALLENGE_FAIL, "ACME challenge or authorization fail (PD_ERROR_ACME_CHALLENGE_FAIL)") \
  X(170024, PD_ERROR_MEDIA_PROCESSING, "Media file processing error (PD_ERROR_MEDIA_PROCESSING)")

enum pd_error : uint32_t {
#define PD_X(code, name, text) name = code,
  PD_ERROR_LIST(PD_X)
#undef PD_X
};

// pd_env.flags
#define PD_FLAG_DETECT_IP 0x1u    // detect the external address at start-up
#define PD_FLAG_LISTEN_LIST 0x2u  // a listen/announced address list was given

// Kinds of pd_list_entry.
#define PD_LIST_ICE_SERVER 1
#define PD_LIST_LISTEN 2

// One ICE server ([servers]) or listen address ([rtc] listen_announced_ips, -l, [main] host),
// kept in parsing order. For a listen entry with '@' the user part is the listen address and
// host the announced one; without '@' host is the listen address ("auto": the detected one).
// Texts in the configuration pool; null when absent.
struct pd_list_entry {
  int32_t kind;
  int32_t port;  // 0: none
  const char *host;
  const char *user;
  const char *password;
  const char *params;  // the text after '?'
  pd_list_entry *next;
};

struct pd_shutdown_hook {
  void (*fn)(void *user_data);
  void *user_data;
  pd_shutdown_hook *next;
};

struct pd_app_thread {
  pthread_t thread;
  pd_app_thread *next;
};

// The process record: handles, paths, the mode and the lists the process itself uses. Each
// module's settings are its own record (see pd_settings.h). Texts live in `pool` unless noted;
// null means not set.
struct pd_env {
  // Handles.
  rv_wf_ctx *wf_main;
  rv_wf_ctx *wf_port80;
  rv_poller *poller;
  KELU *db;
  zvstw *stw;    // "pdstw"
  zvtp *tp;      // "pdtp-"
  zvpool *pool;  // the configuration pool
  pthread_mutex_t mtx;               // guards shutdown_hooks and app_threads
  pd_shutdown_hook *shutdown_hooks;  // under mtx; front runs first
  pd_app_thread *app_threads;        // under mtx
  std::atomic<uint8_t> shutdown;     // 0 until the stop starts (a stop signal or pd_shutdown)
  bool mtx_ready;
  // Paths.
  const char *program;  // argv[0], "" without arguments
  const char *exe_path;
  const char *cwd;
  const char *config_file;
  const char *config_file_dir;
  const char *data_dir;  // [main] data, -d; "."
  const char *db_path;
  // Where the process listens and is reached.
  const char *host;         // listen host ([main] host, -l); "auto" until resolved
  const char *detected_ip;  // set only when detection is on; "127.0.0.1" when it failed
  pd_list_entry *servers;   // ICE servers and listen addresses
  // The mode.
  uint32_t flags;  // PD_FLAG_*
  bool log_verbose;        // [log] verbose
  bool log_report_errors;  // [log] report_errors, true
  int32_t initial_data;    // [main] initial_data
  const char *forced_user;  // [main] forced_user: read by nothing
  // The configuration reader's [worker] router_options lines until they are checked.
  zvxstr *router_options_buf;
  int32_t router_options_seen;
  // The administrator password from -a, VELMO_ADMIN_PASSWORD or standard input: a heap copy,
  // wiped and freed once it is set (null when none was given).
  char *admin_password;
};

// The record of this process: the one way to it.
pd_env *pd_env_get();

// Registers fn(user_data) to run during shutdown, last registered first. Silently not added
// when memory runs out. Any thread.
void pd_shutdown_hook_add(void (*fn)(void *user_data), void *user_data);

// Registers a thread that shutdown joins (10 s at most each). 70013. Any thread.
[[nodiscard]] zvrc pd_app_thread_register(pthread_t thread);
// Removes the first entry of thread. Any thread.
void pd_app_thread_unregister(pthread_t thread);

// Asks the server poller to stop (the normal shutdown follows); nothing without a poller.
// Not for signal handlers: they go through the signal thread.
void pd_poller_shutdown_request();

// A stop for a failure: as pd_poller_shutdown_request, and the process then exits 1 with
// "Stopped by a failure: <reason>" as its last log line (the first reason given counts; the
// text is copied). The caller logs the failure itself. Any thread.
void pd_failure_stop(const char *reason);

// Texts of the family above, null for any other code (the worker's codes too).
const char *pd_ecode_explain(locale_t locale, uint32_t code);
