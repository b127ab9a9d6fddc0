// Kur: the network endpoint of a Kelu database. REST over HTTP for documents and queries, a
// line protocol over WebSocket with the same operations plus index and collection management,
// both guarded by an access token. It runs its own poller (pool threads: online processors - 1,
// at least 2) and one loop thread; queries run on a pool of their own and hand their results
// to the connection through a bounded buffer, so that a slow reader never keeps a query (and
// the collection it holds) waiting for long: one that falls too far behind is dropped.
// The database's owner starts it over an open database and stops it before closing that.
// Error family 88001-88002.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdint>

#include "zvlog.h"

#define KUR_ERROR_LIST(X)                                                                          \
  X(88001, KUR_ERROR_WS_INVALID_MESSAGE, "Invalid message recieved (KUR_ERROR_WS_INVALID_MESSAGE)") \
  X(88002, KUR_ERROR_WS_ACCESS_DENIED, "Access denied (KUR_ERROR_WS_ACCESS_DENIED)")

enum kur_error : uint32_t {
#define KUR_X(code, name, text) name = code,
  KUR_ERROR_LIST(KUR_X)
#undef KUR_X
};

struct KELU;
struct KELU_HTTP;
struct KUR;

// Bytes of query output an HTTP connection takes at a time.
constexpr size_t KUR_QUEUE_MAX = 256 * 1024;

// The explainer of 88001-88002.
const char *kur_ecodefn(locale_t locale, uint32_t code);
// Registers the explainer once per process (later calls return 0).
[[nodiscard]] zvrc kur_init();

// Starts the endpoint described by opts (borrowed: it must outlive the endpoint, as the
// database's copy kelu_opts(db)->http does) over db (borrowed: stop the endpoint before
// kelu_close). Without opts->enabled: *out null, 0. Refused with 70021 (logged, naming the
// reason): an empty access token; no token on an address that is not loopback; an address that
// is not loopback without TLS material. 70001 when the address cannot be resolved or bound;
// 70013. With opts->blocking the loop runs in the calling thread and the call returns when it
// ends (*out stays null); otherwise *out holds the endpoint until kur_shutdown.
[[nodiscard]] zvrc kur_start(KELU *db, const KELU_HTTP *opts, KUR **out);

// Stops the poller, cancels running queries, joins the threads and frees the endpoint. Null is
// ignored. Not from one of the endpoint's own threads.
void kur_shutdown(KUR *kur);

// Figures for tests and benchmarks.
struct kur_stats {
  uint64_t queue_peak;       // most output bytes ever waiting in one query's queue
  uint64_t queries_started;  // queries handed to the query pool
  uint64_t queries_cancelled;  // stopped because their client left or stopped reading
  uint64_t queries_running;
};
void kur_stats_get(KUR *kur, kur_stats *out);
// The port the endpoint listens on.
int kur_port(KUR *kur);
