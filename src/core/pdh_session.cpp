// Sessions as documents of "sessions". Each operation is one or two queries; the database's
// collection lock serialises writers. Writes are upserts merged into the stored document (a
// null member removes that key). Two first writes of one new id can race between scan and
// insert; the loser sees the unique-index violation on "__id__" and runs again, now merging.
// The existence check, which starts every request with a session cookie, keeps copies of the
// last documents it read on each thread, each with the collection's version read before it:
// while that version stands (no write of any session by anyone, on any thread, since) the
// check and the values the same request reads next come from the copy instead of a query.
#include "core/pdh_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "core/pd_env.h"
#include "core/pd_task_worker.h"
#include "core/pdh_conns.h"
#include "kelu.h"
#include "qul.h"
#include "utils/pd_time.h"
#include "zvp.h"

namespace {

KELU *store_db() { return pd_env_get()->db; }

struct fetch_ctx {
  const char *key;    // the member to copy, or null
  char *value;        // its heap copy
  bool found;
  int64_t ts;
  bool guest;
  KUL **doc;  // where to clone the whole document, or null
};

// A copy of a session document. Eight per thread: a thread serves the requests of many
// sessions in turn, and the table stays small and bounded whatever clients send.
struct doc_copy {
  char sid[33];
  KUL *doc;          // null: a free slot
  uint64_t version;  // of "sessions", read before the document was
  int64_t ts;
  bool guest;
};

struct doc_copies {
  doc_copy e[8];
  unsigned next;
  ~doc_copies() {
    for (doc_copy &c : e) kul_destroy(&c.doc);
  }
};
thread_local doc_copies tl_copies;

uint64_t sessions_version(KELU *db) { return kelu_collection_version(db, "sessions"); }

// The current copy of the session, or null.
const doc_copy *copy_find(const char *sid, uint64_t version) {
  for (const doc_copy &c : tl_copies.e) {
    if (c.doc && c.version == version && strcmp(c.sid, sid) == 0) return &c;
  }
  return nullptr;
}

// Keeps doc (taken) as the copy of sid, in its old slot or in the next one.
void copy_keep(const char *sid, KUL *doc, uint64_t version, int64_t ts, bool guest) {
  doc_copies &t = tl_copies;
  doc_copy *slot = nullptr;
  for (doc_copy &c : t.e) {
    if (c.doc && strcmp(c.sid, sid) == 0) slot = &c;
  }
  if (!slot) slot = &t.e[t.next++ % (sizeof t.e / sizeof t.e[0])];
  kul_destroy(&slot->doc);
  strcpy(slot->sid, sid);
  slot->doc = doc;
  slot->version = version;
  slot->ts = ts;
  slot->guest = guest;
}

zvrc on_doc(void *opaque, const KELU_DOC *doc) {
  auto *f = (fetch_ctx *)opaque;
  f->found = true;
  int64_t ts = 0;
  if (kul_object_get_type(doc->raw, "__ts__") == KUL_TYPE_I64 && !kul_object_get_i64(doc->raw, "__ts__", &ts)) {
    f->ts = ts;
  }
  const char *perms = nullptr;
  if (!kul_object_get_str(doc->raw, "__perms__", &perms) && perms && strcmp(perms, "guest") == 0) f->guest = true;
  const char *v = nullptr;
  if (f->key && !kul_object_get_str(doc->raw, f->key, &v) && v) {
    f->value = strdup(v);
    if (!f->value) return zvrc_alloc_error();
  }
  if (f->doc && kul_clone(doc->raw, f->doc)) *f->doc = nullptr;  // without a copy the reads query
  return 0;
}

zvrc fetch(KELU *db, const char *sid, fetch_ctx *f) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "sessions", "/[__id__ = :sid]");
  if (!rc) rc = qul_set_str(q, "sid", 0, sid);
  if (!rc) rc = kelu_find_first(db, q, on_doc, f);
  qul_destroy(&q);
  return rc;
}

// Runs "<filter> | <op> :doc" for the session with doc bound.
zvrc run_with_doc(KELU *db, const char *text, const char *sid, const KUL *doc) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "sessions", text);
  if (!rc) rc = qul_set_str(q, "sid", 0, sid);
  if (!rc) rc = qul_set_kul(q, "doc", 0, doc);
  if (!rc) rc = kelu_update(db, q);
  qul_destroy(&q);
  return rc;
}

// Every session ends here: its open connections go with its document, even when deleting
// the document failed.
zvrc delete_session(KELU *db, const char *sid) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "sessions", "/[__id__ = :sid] | del");
  if (!rc) rc = qul_set_str(q, "sid", 0, sid);
  if (!rc) rc = kelu_update(db, q);
  qul_destroy(&q);
  (void)pdh_conns_end_session(sid);
  return rc;
}

bool reserved_key(const char *key) { return !strcasecmp(key, "__id__") || !strcasecmp(key, "__ts__"); }

int64_t expiry_ms(bool guest) {
  const pd_periodic_conf &conf = *pd_periodic_conf_get();
  int64_t sec = guest ? conf.expire_guest_session_timeout_sec : conf.expire_session_timeout_sec;
  return sec * 1000;
}

}  // namespace

char *pdh_session_get(rv_wf_session_store *store, const char *sid, const char *key) {
  KELU *db = store_db();
  if (!store || !sid || !key || !db) {
    zvrc_report(ZV_ERROR_INVALID_ARGS);
    return nullptr;
  }
  if (const doc_copy *c = copy_find(sid, sessions_version(db))) {
    const char *v = nullptr;
    if (kul_object_get_str(c->doc, key, &v) || !v) return nullptr;
    char *copy = strdup(v);
    if (!copy) zvrc_report(zvrc_alloc_error());
    return copy;
  }
  fetch_ctx f{};
  f.key = key;
  zvrc rc = fetch(db, sid, &f);
  if (rc) {
    zvrc_report(rc);
    free(f.value);
    return nullptr;
  }
  return f.value;
}

zvrc pdh_session_put(rv_wf_session_store *store, const char *sid, const char *key, const char *value) {
  KELU *db = store_db();
  if (!store || !sid || !key || !db || reserved_key(key)) return ZV_ERROR_INVALID_ARGS;
  KUL *doc = nullptr;
  zvrc rc = kul_create_object(&doc);
  if (!rc) rc = kul_set_str(doc, "__id__", sid);
  if (!rc) rc = kul_set_i64(doc, "__ts__", pd_now_ms());
  if (!rc) rc = value ? kul_set_str(doc, key, value) : kul_set_null(doc, key);
  if (!rc) {
    // Removing a key never creates the session.
    const char *text = value ? "/[__id__ = :sid] | upsert :doc" : "/[__id__ = :sid] | apply :doc";
    for (int attempt = 0; attempt < 3; ++attempt) {
      rc = run_with_doc(db, text, sid, doc);
      if (rc != KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED) break;
    }
  }
  kul_destroy(&doc);
  return rc;
}

void pdh_session_del(rv_wf_session_store *store, const char *sid, const char *key) {
  zvrc rc = pdh_session_put(store, sid, key, nullptr);
  if (rc) zvrc_report(rc);
}

void pdh_session_clear(rv_wf_session_store *store, const char *sid) {
  KELU *db = store_db();
  if (!store || !sid || !db) {
    zvrc_report(ZV_ERROR_INVALID_ARGS);
    return;
  }
  zvrc rc = delete_session(db, sid);
  if (rc) zvrc_report(rc);
}

bool pdh_session_exists(rv_wf_session_store *store, const char *sid) {
  KELU *db = store_db();
  if (!store || !sid || !db) return false;
  // The version first: a write after it moves it, so the copy taken below cannot outlive it.
  const uint64_t version = sessions_version(db);
  fetch_ctx f{};
  if (const doc_copy *c = copy_find(sid, version)) {
    f.found = true;
    f.ts = c->ts;
    f.guest = c->guest;
  } else {
    KUL *doc = nullptr;
    f.doc = strlen(sid) < sizeof(doc_copy::sid) ? &doc : nullptr;
    zvrc rc = fetch(db, sid, &f);
    if (rc) {
      kul_destroy(&doc);
      zvrc_report(rc);
      return false;
    }
    if (!f.found) return false;
    if (doc) copy_keep(sid, doc, version, f.ts, f.guest);
  }
  int64_t now = pd_now_ms();
  if (now - f.ts > expiry_ms(f.guest)) {
    zvrc rc = delete_session(db, sid);
    if (rc) zvrc_report(rc);
    return false;
  }
  // A lifetime shorter than the refresh period would end sessions in use: refreshed oftener.
  if (now - f.ts >= std::min<int64_t>(PDH_SESSION_TOUCH_MS, expiry_ms(f.guest) / 4)) {
    KUL *doc = nullptr;
    zvrc rc = kul_create_object(&doc);
    if (!rc) rc = kul_set_i64(doc, "__ts__", now);
    if (!rc) rc = run_with_doc(db, "/[__id__ = :sid] | apply :doc", sid, doc);
    kul_destroy(&doc);
    if (rc) zvrc_report(rc);  // the session stays usable; its expiry only comes sooner
  }
  return true;
}

void pdh_session_end_user(int64_t user_id, const char *except_sid) {
  KELU *db = store_db();
  if (!db || user_id <= 0) return;
  char id[24];
  snprintf(id, sizeof(id), "%lld", (long long)user_id);
  bool except = except_sid && *except_sid;
  QUL *q = nullptr;
  const char *text = except ? "/[__userid__ = :?] and /[__id__ != :?] | del" : "/[__userid__ = :?] | del";
  zvrc rc = qul_create(&q, "sessions", text);
  if (!rc) rc = qul_set_str(q, nullptr, 0, id);
  if (!rc && except) rc = qul_set_str(q, nullptr, 1, except_sid);
  if (!rc) rc = kelu_update(db, q);
  qul_destroy(&q);
  if (rc) ZVL_ERROR(rc, "Failed to end the sessions of user %s", id);
  (void)pdh_conns_end_user(user_id, except_sid);
}

void pdh_session_free(rv_wf_session_store *store) {
  if (store) store->user_data = nullptr;
}

zvrc pdh_session_store_init(rv_wf_session_store *store) {
  if (!store) return ZV_ERROR_INVALID_ARGS;
  *store = rv_wf_session_store{};
  store->get = pdh_session_get;
  store->put = pdh_session_put;
  store->del = pdh_session_del;
  store->clear = pdh_session_clear;
  store->dispose = pdh_session_free;
  store->exists = pdh_session_exists;
  return 0;
}
