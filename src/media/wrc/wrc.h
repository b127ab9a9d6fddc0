// Media worker control: the worker processes (started on demand, shared by routers, stopped
// when idle or at shutdown; quiet ones probed and hung ones killed within [worker]
// command_timeout_sec), the channel to each worker (requests with replies, payload
// notifications, everything the worker sends) and the event bus that carries worker and
// media-layer events to their subscribers on the thread "wrc_stw", in posting order. It knows
// nothing of the server: its settings and the server's gauge hook come in one record at
// wrc_init, and the wings above post their own events (codes from WRC_EVT_WING_FIRST).
// Threads: any thread may send, wait and post (a server poller thread too); the workers'
// pipes are served by the module's own poller, so a reply never needs a waiting thread's pool.
// Lock order: a worker's mutex, the module mutex (recursive), a message's mutex; the
// registry's lock is taken before the module mutex.
#pragma once

#include <locale.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zvlog.h"

struct KUL;
struct rv_poller;
struct zvtp;
struct zvxstr;

// The media wing's error family: the worker's codes keep their numbers and names in the
// server's range (operators know them from the logs); the media wing's own two follow.
#define WRC_ERROR_LIST(X)                                                                                  \
  X(170006, PD_ERROR_RESOURCE_NOT_FOUND, "WRC resource not found (PD_ERROR_RESOURCE_NOT_FOUND)")           \
  X(170007, PD_ERROR_WORKER_SPAWN, "Failed to spawn worker process (PD_ERROR_WORKER_SPAWN)")               \
  X(170008, PD_ERROR_WORKER_COMM, "Error communicating with worker process (PD_ERROR_WORKER_COMM)")        \
  X(170009, PD_ERROR_WORKER_COMMAND_TIMEOUT, "Worker command timeout (PD_ERROR_WORKER_COMMAND_TIMEOUT)")   \
  X(170010, PD_ERROR_WORKER_EXIT, "Worker exited (PD_ERROR_WORKER_EXIT)")                                  \
  X(170011, PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED,                                                      \
    "Unexpected data received from worker (PD_ERROR_WORKER_UNEXPECTED_DATA_RECEIVED)")                     \
  X(170012, PD_ERROR_WORKER_ANSWER, "Worker answered to command with error (PD_ERROR_WORKER_ANSWER)")      \
  X(172008, WRC_ERROR_INVALID_INPUT, "Invalid command input (WRC_ERROR_INVALID_INPUT)")                    \
  X(172009, WRC_ERROR_INVALID_DATA_RECEIVED, "Invalid data received. (WRC_ERROR_INVALID_DATA_RECEIVED)")

enum wrc_error : uint32_t {
#define WRC_X(code, name, text) name = code,
  WRC_ERROR_LIST(WRC_X)
#undef WRC_X
};

// Texts of the family above, null for any other code. Registered by wrc_init.
const char *wrc_ecode_explain(locale_t locale, uint32_t code);

// The server's gauge ids of what the media wing counts (reported through wrc_config.gauge_set).
enum wrc_gauge : int32_t { WRC_GAUGE_ROOMS = 1, WRC_GAUGE_MEMBERS = 2, WRC_GAUGE_WORKERS = 4, WRC_GAUGE_STREAMS = 8 };

// One listen address of the WebRTC transports, in configuration order ("auto": the detected
// address). announced_ip may be null.
struct wrc_listen {
  const char *ip;
  const char *announced_ip;
  wrc_listen *next;
};

// The media wing's settings and handles, borrowed by wrc_init until wrc_dispose: filled by
// the configuration and start-up (or a test) before. Texts are borrowed; null means not set.
// Tests may change a setting between requests.
struct wrc_config {
  const char *exe_path;         // this executable (mode "w" runs the worker)
  const char *worker_program;   // null: exe_path in mode "w"
  const char *worker_log_level;
  char **worker_log_tags;       // null-terminated, or null
  int32_t max_workers;
  int32_t worker_idle_timeout_sec;
  // 0: WRC_COMMAND_TIMEOUT_DEFAULT_SEC. Also the time within which a frozen worker is found
  // (quiet workers are asked something cheap at a steady pace): it is killed as hung, and its
  // exit closes its routers as a crash does.
  int32_t worker_command_timeout_sec;
  int64_t memory_limit;    // bytes the machine gives; 0: its memory or cgroup limit (wrc_mem.h)
  int64_t memory_reserve;  // bytes of it kept for the server and the rest of the machine
  int32_t rtc_port_min;  // 0: the worker's own
  int32_t rtc_port_max;
  const char *dtls_cert_file;
  const char *dtls_cert_key_file;
  bool log_verbose;
  const char *router_options;  // JSON text; null: rct_router_options_default()
  const wrc_listen *listen;    // null: 127.0.0.1
  const char *detected_ip;     // the external address for "auto"; null when not detected
  // Handles.
  rv_poller *poller;  // the server's poller (timers of the media layer)
  zvtp *tp;           // the server's pool ("pdtp-"), for work off the event thread
  // The server's gauges: (WRC_GAUGE_*, value) -> 0 or the failure; null: not reported.
  zvrc (*gauge_set)(int32_t gauge, int64_t value);
};

// Seconds a request waits for its reply when [worker] command_timeout_sec is 0: a request the
// worker never answers must not hold its thread for good.
#define WRC_COMMAND_TIMEOUT_DEFAULT_SEC 30
// The largest frame accepted from a worker.
#define WRC_FRAME_MAX 1048576

// Event codes shared by every poster and subscriber.
#define WRC_EVT_LIST(X)                              \
  X(0, WRC_EVT_PAYLOAD)                              \
  X(1, WRC_EVT_STARTED)                              \
  X(2, WRC_EVT_SHUTDOWN)                             \
  X(3, WRC_EVT_TRACE)                                \
  X(4, WRC_EVT_WORKER_SHUTDOWN)                      \
  X(5, WRC_EVT_WORKER_LAUNCHED)                      \
  X(6, WRC_EVT_ROUTER_CREATED)                       \
  X(7, WRC_EVT_ROUTER_CLOSED)                        \
  X(8, WRC_EVT_OBSERVER_CREATED)                     \
  X(9, WRC_EVT_OBSERVER_PAUSED)                      \
  X(10, WRC_EVT_OBSERVER_RESUMED)                    \
  X(11, WRC_EVT_OBSERVER_CLOSED)                     \
  X(12, WRC_EVT_TRANSPORT_CREATED)                   \
  X(13, WRC_EVT_TRANSPORT_UPDATED)                   \
  X(14, WRC_EVT_TRANSPORT_CLOSED)                    \
  X(15, WRC_EVT_TRANSPORT_ICE_STATE_CHANGE)          \
  X(16, WRC_EVT_TRANSPORT_ICE_SELECTED_TUPLE_CHANGE) \
  X(17, WRC_EVT_TRANSPORT_DTLS_STATE_CHANGE)         \
  X(18, WRC_EVT_TRANSPORT_SCTP_STATE_CHANGE)         \
  X(19, WRC_EVT_TRANSPORT_TUPLE)                     \
  X(20, WRC_EVT_TRANSPORT_RTCPTUPLE)                 \
  X(21, WRC_EVT_PRODUCER_CREATED)                    \
  X(22, WRC_EVT_PRODUCER_VIDEO_ORIENTATION_CHANGE)   \
  X(23, WRC_EVT_PRODUCER_CLOSED)                     \
  X(24, WRC_EVT_PRODUCER_RESUME)                     \
  X(25, WRC_EVT_PRODUCER_PAUSE)                      \
  X(26, WRC_EVT_CONSUMER_PRODUCER_RESUME)            \
  X(27, WRC_EVT_CONSUMER_PRODUCER_PAUSE)             \
  X(28, WRC_EVT_CONSUMER_PAUSE)                      \
  X(29, WRC_EVT_CONSUMER_RESUME)                     \
  X(30, WRC_EVT_RESOURCE_SCORE)                      \
  X(31, WRC_EVT_CONSUMER_LAYERSCHANGE)               \
  X(32, WRC_EVT_CONSUMER_CLOSED)                     \
  X(33, WRC_EVT_CONSUMER_CREATED)                    \
  X(34, WRC_EVT_SILENCE)                             \
  X(35, WRC_EVT_VOLUMES)                             \
  X(36, WRC_EVT_ACTIVE_SPEAKER)
enum wrc_evt : int32_t {
#define WRC_X(code, name) name = code,
  WRC_EVT_LIST(WRC_X)
#undef WRC_X
  WRC_EVT_LAST = WRC_EVT_ACTIVE_SPEAKER,
  // Codes from here on belong to the wings above (each its own list); the bus carries them
  // like its own.
  WRC_EVT_WING_FIRST = 37,
};

// Request methods, chosen by number.
#define WRC_METHOD_LIST(X)                                                  \
  X(1, WRC_WORKER_DUMP, "worker.dump")                                      \
  X(2, WRC_WORKER_GET_RESOURCE_USAGE, "worker.getResourceUsage")            \
  X(3, WRC_WORKER_UPDATE_SETTINGS, "worker.updateSettings")                 \
  X(4, WRC_WORKER_CREATE_ROUTER, "worker.createRouter")                     \
  X(5, WRC_ROUTER_CLOSE, "router.close")                                    \
  X(6, WRC_ROUTER_DUMP, "router.dump")                                      \
  X(7, WRC_ROUTER_CREATE_WEBRTC_TRANSPORT, "router.createWebRtcTransport")  \
  X(8, WRC_ROUTER_CREATE_PLAIN_TRANSPORT, "router.createPlainTransport")    \
  X(9, WRC_ROUTER_CREATE_PIPE_TRANSPORT, "router.createPipeTransport")      \
  X(10, WRC_ROUTER_CREATE_DIRECT_TRANSPORT, "router.createDirectTransport") \
  X(11, WRC_ROUTER_CREATE_AUDIO_LEVEL_OBSERVER, "router.createAudioLevelObserver") \
  X(12, WRC_ROUTER_CREATE_ACTIVE_SPEAKER_OBSERVER, "router.createActiveSpeakerObserver") \
  X(13, WRC_TRANSPORT_CLOSE, "transport.close")                             \
  X(14, WRC_TRANSPORT_DUMP, "transport.dump")                               \
  X(15, WRC_TRANSPORT_GET_STATS, "transport.getStats")                      \
  X(16, WRC_TRANSPORT_CONNECT, "transport.connect")                         \
  X(17, WRC_TRANSPORT_SET_MAX_INCOMING_BITRATE, "transport.setMaxIncomingBitrate") \
  X(18, WRC_TRANSPORT_RESTART_ICE, "transport.restartIce")                  \
  X(19, WRC_TRANSPORT_PRODUCE, "transport.produce")                         \
  X(20, WRC_TRANSPORT_CONSUME, "transport.consume")                         \
  X(21, WRC_TRANSPORT_PRODUCE_DATA, "transport.produceData")                \
  X(22, WRC_TRANSPORT_CONSUME_DATA, "transport.consumeData")                \
  X(23, WRC_TRANSPORT_ENABLE_TRACE_EVENT, "transport.enableTraceEvent")     \
  X(24, WRC_PRODUCER_CLOSE, "producer.close")                               \
  X(25, WRC_PRODUCER_DUMP, "producer.dump")                                 \
  X(26, WRC_PRODUCER_GET_STATS, "producer.getStats")                        \
  X(27, WRC_PRODUCER_PAUSE, "producer.pause")                               \
  X(28, WRC_PRODUCER_RESUME, "producer.resume")                             \
  X(29, WRC_PRODUCER_ENABLE_TRACE_EVENT, "producer.enableTraceEvent")       \
  X(30, WRC_CONSUMER_CLOSE, "consumer.close")                               \
  X(31, WRC_CONSUMER_DUMP, "consumer.dump")                                 \
  X(32, WRC_CONSUMER_GET_STATS, "consumer.getStats")                        \
  X(33, WRC_CONSUMER_PAUSE, "consumer.pause")                               \
  X(34, WRC_CONSUMER_RESUME, "consumer.resume")                             \
  X(35, WRC_CONSUMER_SET_PREFERRED_LAYERS, "consumer.setPreferredLayers")   \
  X(36, WRC_CONSUMER_SET_PRIORITY, "consumer.setPriority")                  \
  X(37, WRC_CONSUMER_REQUEST_KEY_FRAME, "consumer.requestKeyFrame")         \
  X(38, WRC_CONSUMER_ENABLE_TRACE_EVENT, "consumer.enableTraceEvent")       \
  X(39, WRC_DATA_PRODUCER_CLOSE, "dataProducer.close")                      \
  X(40, WRC_DATA_PRODUCER_DUMP, "dataProducer.dump")                        \
  X(41, WRC_DATA_PRODUCER_GET_STATS, "dataProducer.getStats")               \
  X(42, WRC_DATA_CONSUMER_CLOSE, "dataConsumer.close")                      \
  X(43, WRC_DATA_CONSUMER_DUMP, "dataConsumer.dump")                        \
  X(44, WRC_DATA_CONSUMER_GET_STATS, "dataConsumer.getStats")               \
  X(45, WRC_DATA_CONSUMER_GET_BUFFERED_AMOUNT, "dataConsumer.getBufferedAmount") \
  X(46, WRC_DATA_CONSUMER_SET_BUFFERED_AMOUNT_LOW_THRESHOLD, "dataConsumer.setBufferedAmountLowThreshold") \
  X(47, WRC_RTP_OBSERVER_CLOSE, "rtpObserver.close")                        \
  X(48, WRC_RTP_OBSERVER_PAUSE, "rtpObserver.pause")                        \
  X(49, WRC_RTP_OBSERVER_RESUME, "rtpObserver.resume")                      \
  X(50, WRC_RTP_OBSERVER_ADD_PRODUCER, "rtpObserver.addProducer")           \
  X(51, WRC_RTP_OBSERVER_REMOVE_PRODUCER, "rtpObserver.removeProducer")

enum wrc_method : int32_t {
#define WRC_X(num, name, text) name = num,
  WRC_METHOD_LIST(WRC_X)
#undef WRC_X
};

// Payload notifications to a worker, chosen by number.
#define WRC_PAYLOAD_LIST(X)                          \
  X(0, WRC_PAYLOAD_DATA_PRODUCER_SEND, "dataProducer.send") \
  X(1, WRC_PAYLOAD_PRODUCER_SEND, "producer.send")   \
  X(2, WRC_PAYLOAD_TRANSPORT_SEND_RTCP, "transport.sendRtcp")

enum wrc_payload : int32_t {
#define WRC_X(num, name, text) name = num,
  WRC_PAYLOAD_LIST(WRC_X)
#undef WRC_X
};

// The name of a method (1..51) or payload notification (0..2); null out of range.
const char *wrc_method_name(int32_t number);
const char *wrc_payload_name(int32_t number);

enum wrc_msg_kind : int32_t { WRC_MSG_COMMAND = 1, WRC_MSG_EVENT = 2, WRC_MSG_PAYLOAD = 3 };

// A message to a worker (kind 1, 3) or an event carried through the bus (kind 2). The fields
// up to event_data are the caller's; a template given to wrc_msg_create hands its documents
// and owned payload over to the new message. The rest is private to the module.
struct wrc_msg {
  zvrc result;        // 0, or the failure that completed the message
  int32_t kind;       // wrc_msg_kind
  int32_t worker_id;  // the worker's pid
  void (*completion)(wrc_msg *m);  // run once when completed; null: freed instead
  int32_t number;     // kind 1: method; kind 2: event code; kind 3: payload name
  int32_t resource_id;  // kind 2: the event's resource id
  KUL *internal;      // kind 1, 3: the "internal" object; kind 2: the event data
  KUL *data;          // the "data" object, or null
  void *payload;      // kind 3: owned (free()d with the message)
  const void *payload_borrowed;  // kind 3: used before payload; copied when queued
  uint64_t payload_len;
  KUL *reply;         // kind 1: the reply document once received (owned)
  int32_t event_code;
  int32_t event_resource_id;
  KUL *event_data;    // kind 2: set on delivery (owned)
  void *user_data;    // free for the owner
  // --- private ---
  wrc_msg *next;  // pending list, under the module mutex
  pthread_mutex_t mtx;
  pthread_cond_t cond;  // on the monotonic clock
  bool completed;       // under mtx
  bool pending;         // on the pending list (under the module mutex)
  uint64_t created;     // monotonic ms
  uint32_t request_id;
  std::atomic<int32_t> refs;
};

// --- Module -------------------------------------------------------------------------------

// Starts the module with cfg (borrowed until wrc_dispose): its explainer, mutex, the event thread "wrc_stw" (10000 events, never blocking), the
// workers' poller (2 pool threads, its loop on "wrc_poll") with the reply-timeout
// pass every WRC_TICK_MS, and the killer thread "wrc_kill". Before the media resource layer.
// 70014 when started already; 70017 without cfg; the codes of zvstw_start, rv_poller_create
// and timerfd; 70008 when the killer thread cannot start.
[[nodiscard]] zvrc wrc_init(const wrc_config *cfg);
// The record given to wrc_init (for the media layer's files); an empty one before and after.
const wrc_config *wrc_config_get();
// Once the workers are gone, before the server's executors stop: delivers the events still
// queued (their handlers may still schedule work there), refuses further requests, stops the
// workers' poller, frees the pending requests, stops the killer thread. Idempotent.
void wrc_quiesce();
// After the poller was destroyed: quiesces, then the events still queued, frees requests still
// pending without completing them, drops the handler list. Worker records are not freed.
void wrc_dispose();

// Stops every worker (SIGINT now, SIGKILL 10 s later if alive, also after the poller loop has
// ended) and fails their pending requests with PD_ERROR_WORKER_EXIT; no request is sent afterwards.
void wrc_workers_kill();

// --- Workers ------------------------------------------------------------------------------

// Chooses or starts the worker for a new router: an idle worker before a new process, a new
// process (below [worker] max_workers) before a busy worker; other idle workers past
// [worker] idle_timeout_sec are stopped meanwhile. 70000 (id -1) when none runs and none starts.
[[nodiscard]] zvrc wrc_worker_acquire(int32_t *out_worker_id);
// Stops one worker (SIGINT, SIGKILL 10 s later); its pending requests fail with
// PD_ERROR_WORKER_EXIT. Unknown or stopping workers are ignored.
void wrc_worker_shutdown(int32_t worker_id);
// Moves a worker's load score (the registry: +1 per registered resource, -1 per disposal).
void wrc_worker_load_adjust(int32_t worker_id, int32_t delta);
// Workers on the list, the stopping ones included.
int32_t wrc_worker_count();
// Adds O_NONBLOCK (EINTR retried); 70001 with errno.
[[nodiscard]] zvrc wrc_fd_nonblock_set(int fd);

// For tests: milliseconds between a stop's SIGINT and its SIGKILL (10000).
void wrc_kill_delay_set(uint32_t ms);

// --- Messages -----------------------------------------------------------------------------

// A zeroed message (or a copy of tmpl's caller fields, whose documents and payload it takes),
// stamped with the time and the next request id (1..4294967295, then 1 again). Null when
// memory runs out (tmpl keeps its documents then).
wrc_msg *wrc_msg_create(const wrc_msg *tmpl);

// Queues m for its worker. After shutdown: PD_ERROR_WORKER_EXIT and m is untouched. Otherwise a
// payload notification or a message without completion belongs to the module afterwards; a request
// with completion is completed on failure or put on the pending list, and stays the caller's.
// Kind 2 goes through the event bus. PD_ERROR_RESOURCE_NOT_FOUND unknown or stopping worker; 70017
// bad kind, method, payload; WRC_ERROR_INVALID_INPUT a text that is not valid UTF-8 in internal or
// data.
[[nodiscard]] zvrc wrc_msg_send(wrc_msg *m);

// Sends a request (or event carrier) and blocks until completed or timeout_sec passed
// (-1: no own limit; 0: [worker] command_timeout_sec, WRC_COMMAND_TIMEOUT_DEFAULT_SEC when
// that is 0). The caller keeps m and frees it afterwards. PD_ERROR_WORKER_COMMAND_TIMEOUT on
// timeout; PD_ERROR_WORKER_EXIT worker gone; PD_ERROR_WORKER_ANSWER refused (m->reply holds the
// answer); 70017 for a payload notification, which is never waited for.
[[nodiscard]] zvrc wrc_msg_send_wait(wrc_msg *m, int32_t timeout_sec);

// The completion of wrc_msg_send_wait: marks m completed and wakes its waiter.
void wrc_msg_wake(wrc_msg *m);

// Drops the caller's reference; the last one frees the documents, payload and record.
// A reply or timeout still holding m keeps it alive until done. Null is ignored.
void wrc_msg_destroy(wrc_msg *m);

// Installs the uuid -> resource id lookup for worker events (0: unknown), or null.
void wrc_resource_id_resolver_set(int32_t (*fn)(const char *uuid));

// --- Event bus ----------------------------------------------------------------------------

// (code, resource id, data lent for the call, user data) -> 0 or a logged failure.
typedef zvrc (*wrc_event_handler_fn)(uint32_t code, int32_t resource_id, KUL *data, void *user_data);

// Queues an event for every handler; on success the bus owns data (destroyed after
// delivery), on failure the caller keeps it. 70018 with 10000 events waiting; 70014 once the
// bus has stopped; 70013.
[[nodiscard]] zvrc wrc_event_post(int32_t code, int32_t resource_id, KUL *data);
// The same with a carrier (kind 2) completed after delivery with event_code,
// event_resource_id and event_data set; when queuing fails the carrier gets the failure and
// is completed (or freed), and data stays the caller's.
[[nodiscard]] zvrc wrc_event_post_reply(int32_t code, int32_t resource_id, KUL *data, wrc_msg *carrier);
// Queues fn(arg) on "wrc_stw" behind the events posted so far, for a wing above whose own
// work must keep its place among them (the rooms' documents and notices). Errors as
// wrc_event_post; on failure fn is not run and arg stays the caller's.
[[nodiscard]] zvrc wrc_event_thread_run(void (*fn)(void *arg), void *arg);
// Subscribes at the end of the list; *out_id is the largest id + 1 (1 when empty or on wrap).
// 70017; 70013.
[[nodiscard]] zvrc wrc_event_handler_add(wrc_event_handler_fn fn, void *user_data, uint32_t *out_id);
// Unsubscribes; 0 also for an id not subscribed. Takes effect from the next event.
[[nodiscard]] zvrc wrc_event_handler_remove(uint32_t id);

// --- Texts from outside -------------------------------------------------------------------

#define WRC_TEXT_UTF8 0x0u   // valid UTF-8: no overlong forms, surrogates or NUL bytes
#define WRC_TEXT_ASCII 0x1u  // printable ASCII (0x20..0x7e)
#define WRC_TEXT_HEX 0x2u    // hexadecimal digits only

// Checks a text a browser sent before it goes into a request: len bytes (no NUL inside) of
// the given class, at most max_len bytes (0: no limit). 0 or WRC_ERROR_INVALID_INPUT.
[[nodiscard]] zvrc wrc_text_check(const char *text, size_t len, unsigned cls, size_t max_len);
// Every key and text of doc (recursively) is valid UTF-8; 0 or WRC_ERROR_INVALID_INPUT. Null is
// valid.
[[nodiscard]] zvrc wrc_doc_text_check(const KUL *doc);

// Appends len bytes of JSON text to out with the text values of secret members ("password",
// "keyBase64", any case) replaced by "***", for logs. 70001 when out cannot grow.
[[nodiscard]] zvrc wrc_log_redact(const char *json, size_t len, zvxstr *out);
