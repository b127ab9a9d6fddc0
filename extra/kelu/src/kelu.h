// Kelu: the embedded JSON document database over one key-value store file. Collections of
// documents under 64-bit ids, unique and non-unique indexes on JSON pointers, document
// operations by id, and the error family 85001-85009. Its network endpoint is apart (kur.h,
// over Ravlo): this core links Zolva only.
// Threads: any thread may call. The database lock (writer-preferring, re-entrant for readers
// of the same thread) comes before a collection's lock; the store's log takes the database
// lock for writing around each checkpoint, so a checkpoint never falls inside an operation
// (it waits for the readers without holding new ones back).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kul.h"
#include "kul_json.h"
#include "zvkv.h"
#include "zvxstr.h"
#include "zvlog.h"

#define KELU_ERROR_LIST(X)                                                                                     \
  X(85001, KELU_ERROR_INVALID_COLLECTION_NAME, "Invalid collection name (KELU_ERROR_INVALID_COLLECTION_NAME)") \
  X(85002, KELU_ERROR_INVALID_COLLECTION_META, "Invalid collection metadata (KELU_ERROR_INVALID_COLLECTION_META)") \
  X(85003, KELU_ERROR_INVALID_COLLECTION_INDEX_META,                                                           \
    "Invalid collection index metadata (KELU_ERROR_INVALID_COLLECTION_INDEX_META)")                            \
  X(85004, KELU_ERROR_INVALID_INDEX_MODE, "Invalid index mode specified (KELU_ERROR_INVALID_INDEX_MODE)")      \
  X(85005, KELU_ERROR_MISMATCHED_INDEX_UNIQUENESS_MODE,                                                        \
    "Index exists but mismatched uniqueness constraint (KELU_ERROR_MISMATCHED_INDEX_UNIQUENESS_MODE)")         \
  X(85006, KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED,                                                        \
    "Unique index constraint violated (KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED)")                          \
  X(85007, KELU_ERROR_COLLECTION_NOT_FOUND, "Collection not found (KELU_ERROR_COLLECTION_NOT_FOUND)")          \
  X(85008, KELU_ERROR_TARGET_COLLECTION_EXISTS, "Target collection exists (KELU_ERROR_TARGET_COLLECTION_EXISTS)") \
  X(85009, KELU_ERROR_PATCH_JSON_NOT_OBJECT, "Patch JSON must be an object (map) (KELU_ERROR_PATCH_JSON_NOT_OBJECT)")

enum kelu_error : uint32_t {
#define KELU_X(code, name, text) name = code,
  KELU_ERROR_LIST(KELU_X)
#undef KELU_X
};

// Index mode bits (exactly one type bit; UNIQUE may be added).
#ifndef KELU_IDX_UNIQUE
#define KELU_IDX_UNIQUE 0x01
#define KELU_IDX_STR 0x04
#define KELU_IDX_I64 0x08
#define KELU_IDX_F64 0x10
#endif

// Options of the database endpoint (kur.h), kept with the database's own so that the endpoint
// can borrow them from kelu_opts for as long as the handle lives; the database never starts it.
struct KELU_HTTP {
  bool enabled;
  int32_t port;
  const char *bind;
  const char *access_token;
  size_t access_token_len;
  bool blocking;  // kur_start serves in the calling thread
  bool read_anon;
  size_t max_body_size;
  // Query output kept for a reader that is behind, so that the query ends and frees its
  // collection without waiting on the reader's socket (0: 32 MiB); a reader this far behind
  // keeps the query waiting at most reader_hold_ms (0: 2000) and is then dropped.
  size_t reader_buffer_size;
  int32_t reader_hold_ms;
  bool cors;
  const char *ssl_private_key;
  const char *ssl_certs;
};

// The least reader_buffer_size taken.
#define KELU_READER_BUFFER_MIN 1048576

struct KELU_OPTS {
  ZVKV_OPTS kv;
  KELU_HTTP http;
  bool no_wal;
  uint32_t sort_buffer_sz;      // 0: 16 MiB; at least 1 MiB
  uint32_t document_buffer_sz;  // 0: 64 KiB; at least 16 KiB
};

struct KELU;

// The explainer of 85001-85009.
const char *kelu_ecodefn(locale_t locale, uint32_t code);
// Initialises the foundation and registers the explainers of the JSON layer, the query
// language and this family, once per process (a second call returns 0). The endpoint's
// family is registered by kur_init.
[[nodiscard]] zvrc kelu_init();

// Opens the store named by opts->kv.path. The options are copied, with the endpoint's bind
// address and token and, when it is enabled, its body limit's default; the endpoint itself is
// started by the caller (kur_start with kelu_opts(db)->http). 70017 without options or path;
// 85002/85003 for damaged metadata; store errors. Close with kelu_close.
[[nodiscard]] zvrc kelu_open(const KELU_OPTS *opts, KELU **out);
// Waits for running operations, then closes; *db becomes null. Stop an endpoint over the
// database first (kur_shutdown). 70014 when already closed.
[[nodiscard]] zvrc kelu_close(KELU **db);
// 0 while the store is usable, else why not: its fatal code, or the code of the reopen that
// failed (the store is then closed and every operation answers that code). 70014 when closed.
[[nodiscard]] zvrc kelu_store_fault(KELU *db);
// Closes the store and opens it again from its files (the log's last savepoint: every write
// that returned is kept), waiting for running operations; the collections are loaded anew.
// On failure the store stays closed until a later reopen succeeds. Not from inside an
// operation (70014).
[[nodiscard]] zvrc kelu_reopen(KELU *db);
[[nodiscard]] zvrc kelu_get_kv(KELU *db, ZVKV **out);
// A new document describing the database: version, file, size, collections with their counts
// and indexes. The caller destroys it. 70014 when not open.
[[nodiscard]] zvrc kelu_get_meta(KELU *db, KUL **out);
// A consistent copy of the store into target (75011 without the log). 70014 when not open.
[[nodiscard]] zvrc kelu_online_backup(KELU *db, uint64_t *out_ts, const char *target);
// The options in force (defaults applied).
const KELU_OPTS *kelu_opts(const KELU *db);

const char *kelu_version_full();
int kelu_version_major();
int kelu_version_minor();
int kelu_version_patch();
const char *kelu_git_revision();

// --- Collections and indexes ---------------------------------------------------------------------

// Creates the collection when missing. 85001 for a name that is empty or over 255 bytes; 70004
// on a read-only store.
[[nodiscard]] zvrc kelu_ensure_collection(KELU *db, const char *name);
// Drops the collection with its documents and indexes; a missing one is no error. 70005.
[[nodiscard]] zvrc kelu_remove_collection(KELU *db, const char *name);
// 85007 when old is missing, 85008 when new is taken; 70005.
[[nodiscard]] zvrc kelu_rename_collection(KELU *db, const char *old_name, const char *new_name);
// Creates the index (and the collection) when missing and fills it. 85004 for a bad mode,
// 85005 when the pointer is indexed with the other uniqueness, 85006 when stored documents
// clash in a new unique index. Runs under the database write lock.
[[nodiscard]] zvrc kelu_ensure_index(KELU *db, const char *coll, const char *ptr, uint8_t mode);
// Drops the index of that pointer and type (uniqueness disregarded); none is no error; 70004
// when the collection is missing. Runs under the database write lock.
[[nodiscard]] zvrc kelu_remove_index(KELU *db, const char *coll, const char *ptr, uint8_t mode);

// A number that moves whenever documents of the collection may have changed (a write, the
// collection removed or renamed, the store reopened): equal numbers from two calls mean that
// nothing changed between them. Read it before reading what it is to guard. Takes no lock;
// 0 for a null db or name.
uint64_t kelu_collection_version(KELU *db, const char *coll);

// --- Documents ------------------------------------------------------------------------------------
// Writes create a missing collection; reads and deletes answer 70004 for it. Ids are positive
// (70017 otherwise) and never handed out twice, also after deletes and restarts.

// Stores doc under id, replacing a stored version; 85006 on a unique-key clash, which leaves
// the store as it was.
[[nodiscard]] zvrc kelu_put(KELU *db, const char *coll, KUL *doc, int64_t id);
[[nodiscard]] zvrc kelu_put_node(KELU *db, const char *coll, const KUL_NODE *doc, int64_t id);
// Stores doc under the next id; *out_id (may be null) receives it, 0 until success.
[[nodiscard]] zvrc kelu_put_new(KELU *db, const char *coll, KUL *doc, int64_t *out_id);
[[nodiscard]] zvrc kelu_put_new_node(KELU *db, const char *coll, const KUL_NODE *doc, int64_t *out_id);
// A new document owning its bytes (the caller destroys it); 75001 when absent.
[[nodiscard]] zvrc kelu_get(KELU *db, const char *coll, int64_t id, KUL **out);
// lock_mode: 0x01 write, 0x02 existing only.
[[nodiscard]] zvrc kelu_get_locked(KELU *db, const char *coll, int64_t id, uint8_t lock_mode, KUL **out);
// 75001 when absent.
[[nodiscard]] zvrc kelu_del(KELU *db, const char *coll, int64_t id);
// Patches the stored document (array: JSON patch, object: merge patch); 75001 when absent,
// 70004 for a missing collection (never created here).
[[nodiscard]] zvrc kelu_patch(KELU *db, const char *coll, const char *json, int64_t id);
[[nodiscard]] zvrc kelu_patch_node(KELU *db, const char *coll, KUL_NODE *patch, int64_t id);
[[nodiscard]] zvrc kelu_patch_kul(KELU *db, const char *coll, const KUL *patch, int64_t id);
// Patches when present, else stores the patch (an object, else 85009) under id.
[[nodiscard]] zvrc kelu_merge_or_put(KELU *db, const char *coll, const char *json, int64_t id);
[[nodiscard]] zvrc kelu_merge_or_put_node(KELU *db, const char *coll, KUL_NODE *patch, int64_t id);
[[nodiscard]] zvrc kelu_merge_or_put_kul(KELU *db, const char *coll, const KUL *patch, int64_t id);

// --- Queries ----------------------------------------------------------------------------------------

struct QUL;
struct KELU_EXEC;

// A result: the stored document (valid during the visit, or in the caller's pool) and the tree
// after apply and projection (none when the query has neither).
struct KELU_DOC {
  int64_t id;
  KUL *raw;
  KUL_NODE *node;
  KELU_DOC *next;
  KELU_DOC *prev;
};

// Called for each result with *step 1. Answer -1: again with the same document; 0: stop; 1: go
// on; N > 1: pass over N - 1 results; -N: walk back N results. Non-zero stops and is returned.
typedef zvrc (*KELU_EXEC_VISITOR)(KELU_EXEC *ctx, KELU_DOC *doc, int64_t *step);

struct KELU_EXEC {
  KELU *db;
  QUL *q;
  KELU_EXEC_VISITOR visitor;  // none: results are only counted (and not projected)
  void *opaque;
  int64_t skip;   // below 1: the query's
  int64_t limit;  // below 1: the query's, else unlimited
  int64_t cnt;    // out: results visited or counted, added to what it holds
  zvxstr *log;    // explain lines, or none
  zvpool *pool;   // result trees outlive the call in it; none: each lives during its visit
};

struct KELU_LIST {
  KELU *db;
  QUL *q;  // owned when the list made it from text
  KELU_DOC *first;
  zvpool *pool;
};

// Runs the query: scan, match, skip/limit, delete/apply/projection, visit, and upsert when
// nothing matched. A read query on a missing collection finds nothing (0). 70017; 87002/87009
// for placeholders; 85006 when an apply clashes with a unique index; visitor errors.
[[nodiscard]] zvrc kelu_exec(KELU_EXEC *ctx);
// Matching documents, at most limit when it is above 0.
[[nodiscard]] zvrc kelu_count(KELU *db, QUL *q, int64_t *out, int64_t limit);
[[nodiscard]] zvrc kelu_count_text(KELU *db, const char *coll, const char *text, int64_t *out, int64_t limit);
// Runs a delete, apply or upsert query without visitor.
[[nodiscard]] zvrc kelu_update(KELU *db, QUL *q);
[[nodiscard]] zvrc kelu_update_text(KELU *db, const char *coll, const char *text);
// Results copied into pool, in order.
[[nodiscard]] zvrc kelu_list(KELU *db, QUL *q, KELU_DOC **out, int64_t limit, zvpool *pool);
// A list with its own pool (and query, made from text); destroy with kelu_list_destroy.
[[nodiscard]] zvrc kelu_list_text_log(KELU *db, const char *coll, const char *text, int64_t limit, zvxstr *log,
                                      KELU_LIST **out);
[[nodiscard]] zvrc kelu_list_text(KELU *db, const char *coll, const char *text, int64_t limit, KELU_LIST **out);
[[nodiscard]] zvrc kelu_list_query(KELU *db, QUL *q, int64_t limit, zvxstr *log, KELU_LIST **out);
void kelu_list_destroy(KELU_LIST **list);

// Called with the first result: its id, stored form and tree (as for a visitor), valid during
// the call only.
typedef zvrc (*KELU_FIRST_VISITOR)(void *opaque, const KELU_DOC *doc);
// Runs q (borrowed) to its first result and calls visit with it, under the collection's lock
// (no writes to the database from visit). Nothing matched (a missing collection included): 0
// and no call. A delete or apply query changes that document only. 70017 without db, q or
// visit; the codes of kelu_exec; visit's non-zero result ends the query and is returned.
[[nodiscard]] zvrc kelu_find_first(KELU *db, QUL *q, KELU_FIRST_VISITOR visit, void *opaque);
