// Whiteboard boards and their connections.
// Board: made by the first connection (unloaded, load queued on "pdtp-") -> loaded (every
// client gets its sync) -> in use -> last connection gone -> saving (save queued) -> freed. A
// connection that comes during the save finds the board loaded and keeps it; a board that only
// read-only clients opened is freed unsaved.
// Client: accepted (record attached, title sent, sync when loaded) -> messages -> closed (the
// others are told when it could write).
// Allowances: every board's bytes count towards a total and towards its room owner's share of
// it, and each element's bytes towards the allowance of the user who last wrote it (so a member
// drawing on another's board uses up his own; a guest's count for the room's owner). A user's account holds what the stored documents give the user ("writer_bytes",
// summed once while any board holding the account is open) and how far the open boards have
// moved from their stored documents; only growth is refused, by atomic counters, so a board's
// mutex never waits for the module mutex. A freed board gives its bytes back.
// Locks: the module mutex (board list, references, writer counts, owner accounts) before a
// board's mutex (elements, clients, states). A board's mutex is held while its relays are
// queued, so every client sees the board's changes in the order they were applied; queuing a
// frame never blocks.
// Storage queries run with neither held.
// Wire (text frames of JSON): server -> {"title"}, {"sync": {"e", "c"}, "readonly"},
// {"e", "c"} relays, {"pong", "e"} answers; client -> {"ping"}, {"e": {id: element}}, {"s": state}.
// Names and titles only ever travel as JSON strings built by the tree printer.
#include "wb/wb.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/pd_env.h"
#include "core/pd_log_limit.h"
#include "core/pdh_auth.h"
#include "core/pdh_basic.h"
#include "core/pdh_conns.h"
#include "core/pdh_proxy.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "kul_json.h"
#include "kul_ptr.h"
#include "qul.h"
#include "rv_ws_server.h"
#include "utils/pd_log.h"
#include "utils/pd_time.h"
#include "zvhmap.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvtp.h"
#include "zvutf8.h"
#include "zvxstr.h"

namespace {

wb_conf conf;

// Sizes in MiB, like [uploads] max_size.
const pd_settings_key k_wb_keys[] = {
    PD_ROW(wb_conf, "room_data_ttl_sec", INT, room_data_ttl_sec, .min = 0, .def = "0",
           .doc = "Stored boards older than this are deleted by the periodic pass; 0: never."),
    PD_ROW(wb_conf, "public_available", BOOL, public_available, .def = "false",
           .doc = "Guests who are not members of the room may draw too."),
    PD_ROW(wb_conf, "max_user_mb", MIB, max_user_bytes, .min = 1, .def = "64",
           .doc = "What one user's last-written elements may take, on boards stored or open."),
    PD_ROW(wb_conf, "max_total_mb", MIB, max_total_bytes, .min = 1, .def = "256",
           .doc = "What every board in memory may take together."),
    PD_ROW(wb_conf, "max_owner_total_mb", MIB, max_owner_total_bytes, .min = 1, .def = "64",
           .doc = "What the boards of one owner's rooms may take in memory together."),
};

}  // namespace

const pd_settings_section wb_conf_section = pd_settings_section_of("whiteboard", k_wb_keys, &conf);

const wb_conf *wb_conf_get() {
  return &conf;
}

namespace {

// Consecutive failed saves after which a board stays in memory unsaved until its next use,
// instead of retrying at once for ever.
constexpr int k_save_attempts = 3;

struct wb_board;

// What one user's elements take: their bytes in the stored documents, and how far the open
// boards have moved from what their documents hold for the user (less than nothing when the
// user's elements were replaced by others'). Held by every open board that has elements of the
// user or a writing connection of the user's; made with the first, dropped with the last.
struct user_acct {
  int64_t user_id = 0;
  int64_t boards = 0;  // open boards holding it (module mutex)
  std::atomic<bool> stored_known{false};
  std::atomic<int64_t> open_bytes{0};
  std::atomic<int64_t> stored_bytes{0};
};

// What the open boards of one room owner take; held by each of them (module mutex).
struct owner_share {
  int64_t boards = 0;
  std::atomic<int64_t> bytes{0};
};

struct wb_element_holder {
  zvpool *pool;
  KUL_NODE *el;
  size_t bytes;     // id and compact JSON
  int64_t writer;   // the user whose allowance holds it (0: nobody's)
  user_acct *acct;  // the writer's, held by the board; or null
};

// The connection's kind-2 record; the head comes first so the record list can free it.
struct wb_client {
  rvx_data head;
  wb_board *board;
  wb_client *next;
  rv_ws_sess *ws;
  char id[17];
  bool readonly;
  int64_t user_id;
  int64_t writer;   // whose allowance its elements count for: the user, or a guest's room owner
  user_acct *acct;  // a writer's, held by the board
  zvpool *pool;
  KUL_NODE *state;
  pdh_conn conn;  // ending the signed-in session or the user's rights closes the board too
};

struct wb_board {
  int64_t owner = 0;  // the room's owner (0: none known); elements of older documents are its
  std::unordered_map<int64_t, user_acct *> accts;  // the accounts the board holds (module mutex)
  owner_share *share = nullptr;                    // its owner's, held by it; null without an owner
  std::unordered_map<int64_t, int64_t> shares;     // bytes of each writer's elements (board mutex)
  std::unordered_map<int64_t, int64_t> saved;      // the same as the stored document has them (board mutex)
  int64_t writers = 0;  // writable connections ever opened
  int64_t refs = 0;     // connections, a pending load, a pending save
  wb_board *next = nullptr;
  char id[37] = {};
  int64_t doc_id = 0;
  int save_failures = 0;
  std::recursive_mutex mtx;
  zvhmap *elements = nullptr;                // id -> wb_element_holder
  std::unordered_set<std::string> lower_ids;  // stored documents compare keys ignoring case
  size_t bytes = 0;
  std::atomic<uint8_t> loaded{0};
  wb_client *clients = nullptr;
  uint64_t counter = 0;
};

std::recursive_mutex g_mtx;
wb_board *g_boards = nullptr;
std::unordered_map<int64_t, user_acct *> g_accts;     // module mutex
std::atomic<int64_t> g_total_bytes{0};                // every board in memory
std::unordered_map<int64_t, owner_share *> g_shares;  // by room owner (module mutex)

// ---- Byte allowances ----

// Adds d to c unless a growth (check set) would take it past max: false, nothing added.
bool counter_add(std::atomic<int64_t> &c, int64_t d, int64_t max, bool check) {
  if (!check || d <= 0) {
    c.fetch_add(d);
    return true;
  }
  int64_t v = c.load();
  do {
    if (v + d > max) return false;
  } while (!c.compare_exchange_weak(v, v + d));
  return true;
}

// An element's bytes change hands on a board of the owner share os: ob bytes leave from (its
// old writer's account), nb come to to (the new writer's). A growth (check set) that would
// pass [whiteboard] max_total_mb, the owner's max_owner_total_mb, or to's max_user_mb, takes
// nothing: false.
bool bytes_move(owner_share *os, user_acct *from, int64_t ob, user_acct *to, int64_t nb, bool check) {
  int64_t dt = nb - ob, dto = from == to ? nb - ob : nb;
  if (!counter_add(g_total_bytes, dt, conf.max_total_bytes, check)) return false;
  if (os && !counter_add(os->bytes, dt, conf.max_owner_total_bytes, check)) {
    g_total_bytes.fetch_sub(dt);
    return false;
  }
  if (to && check && dto > 0) {
    int64_t o = to->open_bytes.load();
    do {
      if (o + dto + to->stored_bytes.load() > conf.max_user_bytes) {
        g_total_bytes.fetch_sub(dt);
        if (os) os->bytes.fetch_sub(dt);
        return false;
      }
    } while (!to->open_bytes.compare_exchange_weak(o, o + dto));
  } else if (to) {
    to->open_bytes.fetch_add(dto);
  }
  if (from && from != to) from->open_bytes.fetch_sub(ob);
  return true;
}

// The account of user for board b, held by it (module mutex held); null without a user or
// memory (the board's elements of the user then count for the total only).
user_acct *acct_hold_lk(wb_board *b, int64_t user) {
  if (user <= 0) return nullptr;
  try {
    auto it = b->accts.find(user);
    if (it != b->accts.end()) return it->second;
    user_acct *&a = g_accts[user];
    if (!a && !(a = new (std::nothrow) user_acct())) {
      g_accts.erase(user);
      return nullptr;
    }
    a->user_id = user;
    b->accts[user] = a;
    ++a->boards;
    return a;
  } catch (...) {
    return nullptr;
  }
}

// A board leaves memory (module mutex held): its bytes go back, its changes since its document
// was stored with them, and its hold on the accounts.
void board_bytes_release_lk(wb_board *b) {
  g_total_bytes.fetch_sub((int64_t)b->bytes);
  if (owner_share *os = b->share) {
    os->bytes.fetch_sub((int64_t)b->bytes);
    b->share = nullptr;
    if (--os->boards == 0) {
      g_shares.erase(b->owner);
      delete os;
    }
  }
  for (auto &[user, a] : b->accts) {
    auto s = b->shares.find(user), d = b->saved.find(user);
    a->open_bytes.fetch_sub((s == b->shares.end() ? 0 : s->second) - (d == b->saved.end() ? 0 : d->second));
    if (--a->boards > 0) continue;
    g_accts.erase(user);  // read again from storage next time: expiry may have removed some
    delete a;
  }
  b->accts.clear();
}

struct stored_sum {
  int64_t user;
  bool legacy;  // documents from before writers were kept: all their bytes are the owner's
  int64_t bytes;
};

zvrc on_stored_bytes(KELU_EXEC *ex, KELU_DOC *doc, int64_t *) {
  auto *sum = (stored_sum *)ex->opaque;
  int64_t n = 0;
  if (sum->legacy) {
    if (kul_object_get_type(doc->raw, "writer_bytes") == KUL_TYPE_NONE &&
        kul_object_get_type(doc->raw, "bytes") == KUL_TYPE_I64 && !kul_object_get_i64(doc->raw, "bytes", &n) && n > 0)
      sum->bytes += n;
    return 0;
  }
  char key[24];
  snprintf(key, sizeof key, "%lld", (long long)sum->user);
  KUL shares{};  // a view into the document
  if (!kul_object_get_kul(doc->raw, "writer_bytes", &shares) && kul_object_get_type(&shares, key) == KUL_TYPE_I64 &&
      !kul_object_get_i64(&shares, key, &n) && n > 0)
    sum->bytes += n;
  return 0;
}

// What the stored boards hold of the user's elements.
zvrc user_stored_read(int64_t user, int64_t *out) {
  *out = 0;
  stored_sum sum{user, false, 0};
  zvrc rc = 0;
  for (const char *text : {"/writer_ids/[** = :?] | /{writer_bytes}", "/[owner = :?] | /{bytes,writer_bytes}"}) {
    QUL *q = nullptr;
    rc = qul_create(&q, "whiteboards", text);
    if (!rc) rc = qul_set_i64(q, nullptr, 0, user);
    if (!rc) {
      KELU_EXEC ex{};
      ex.db = pd_env_get()->db;
      ex.q = q;
      ex.visitor = on_stored_bytes;
      ex.opaque = &sum;
      rc = kelu_exec(&ex);
    }
    qul_destroy(&q);
    if (rc) return rc;
    sum.legacy = true;
  }
  *out = sum.bytes;
  return 0;
}

// Reads the stored bytes of an account once (no lock held; the board holding it keeps it).
zvrc acct_stored_ensure(user_acct *a) {
  if (!a || a->stored_known.load()) return 0;
  int64_t n = 0;
  zvrc rc = user_stored_read(a->user_id, &n);
  if (rc) return rc;
  bool no = false;
  if (a->stored_known.compare_exchange_strong(no, true)) a->stored_bytes.fetch_add(n);
  return 0;
}

void wb_element_holder_free(void *key, void *val) {
  free(key);
  if (auto *h = (wb_element_holder *)val) {
    zvpool_destroy(h->pool);
    free(h);
  }
}

std::string lower(const char *s) {
  std::string out(s);
  for (char &c : out) c = (char)((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return out;
}

KUL_NODE *member(KUL_NODE *obj, const char *key) { return kul_node_member(obj, key); }

bool int_member(KUL_NODE *obj, const char *key, int64_t *out) {
  KUL_NODE *n = member(obj, key);
  if (!n || n->type != KUL_TYPE_I64) return false;
  *out = n->value.i64;
  return true;
}

// A deep copy of n under parent with the given key.
zvrc add_copy(KUL_NODE *parent, const char *key, size_t klen, const KUL_NODE *n, zvpool *pool) {
  KUL_NODE *c = nullptr;
  zvrc rc = kul_node_clone(n, &c, pool);
  if (rc) return rc;
  char *k = zvpool_strndup_simple(pool, key, klen);
  if (!k) return zvrc_alloc_error();
  c->key = k;
  c->klidx = (int)klen;
  kul_node_add(parent, c);
  return 0;
}

size_t json_size(const KUL_NODE *n) {
  int32_t count = 0;
  if (kul_node_as_json(n, kul_count_printer, &count, 0)) return SIZE_MAX;
  return (size_t)count;
}

// Whether the tree can be stored as a document (no members whose keys differ only in case).
bool storable(const KUL_NODE *n) {
  KUL *k = nullptr;
  zvrc rc = kul_from_node(&k, n);
  kul_destroy(&k);
  return rc == 0;
}

zvrc print(const KUL_NODE *tree, zvxstr **out) {
  zvxstr *x = zvxstr_create();
  if (!x) return zvrc_alloc_error();
  zvrc rc = kul_node_as_json(tree, kul_xstr_printer, x, 0);
  if (rc) {
    zvxstr_destroy(x);
    return rc;
  }
  *out = x;
  return 0;
}

// ---- Sending (under the board's mutex) ----

void send_text(wb_client *c, const char *text, size_t len) {
  (void)rv_ws_write_text(c->ws, text, (int64_t)len);  // a closing peer just misses it
}

// Sends text to every client of the board but except.
void broadcast_text(wb_board *b, wb_client *except, const char *text, size_t len) {
  std::lock_guard lk(b->mtx);
  for (wb_client *c = b->clients; c; c = c->next) {
    if (c != except) send_text(c, text, len);
  }
}

// The text with every byte that is not part of valid UTF-8 (or is a NUL) replaced by U+FFFD.
std::string utf8_repaired(const char *s, size_t n) {
  std::string out;
  out.reserve(n + 16);
  for (size_t i = 0; i < n;) {
    const size_t k = zvutf8_seq_len(s + i, n - i);
    if (k) {
      out.append(s + i, k);
      i += k;
    } else {
      out.append("\xEF\xBF\xBD");
      i++;
    }
  }
  return out;
}

// With a board: to every client of it but c; without: to c only (70017 without either). A
// browser drops a socket that gets invalid UTF-8 in a text frame: a damaged byte of a stored
// name or id goes out replaced, and the log names the board's document.
zvrc wb_broadcast(const KUL_NODE *tree, wb_board *b, wb_client *c) {
  if (!b && !c) return ZV_ERROR_INVALID_ARGS;
  zvxstr *x = nullptr;
  zvrc rc = print(tree, &x);
  if (rc) return rc;
  const char *text = zvxstr_data(x);
  size_t len = zvxstr_length(x);
  std::string repaired;
  if (!zvutf8_valid(text, len)) {
    const wb_board *of = b ? b : c->board;
    ZVL_WARN(0, "Whiteboard %s (document %lld) holds bytes that are not UTF-8; they were sent replaced",
             of ? of->id : "?", of ? (long long)of->doc_id : 0LL);
    repaired = utf8_repaired(text, len);
    text = repaired.data();
    len = repaired.size();
  }
  if (b) {
    broadcast_text(b, c, text, len);
  } else {
    send_text(c, text, len);
  }
  zvxstr_destroy(x);
  return 0;
}

// {"sync": {"e": every element, "c": every writable client's state but except's}}. The board's
// mutex is held.
zvrc wb_sync_send(wb_board *b, KUL_NODE **out, zvpool *pool, wb_client *except) {
  KUL_NODE *root = nullptr, *sync = nullptr, *e = nullptr, *c = nullptr;
  zvrc rc = kul_node_from_json("{}", &root, pool);
  if (!rc) rc = kul_node_add_object(root, "sync", &sync, pool);
  if (!rc) rc = kul_node_add_object(sync, "e", &e, pool);
  if (!rc) rc = kul_node_add_object(sync, "c", &c, pool);
  zvhmap_iter it;
  zvhmap_iter_init(b->elements, &it);
  while (!rc && zvhmap_iter_next(&it)) {
    auto *h = (wb_element_holder *)it.val;
    const char *key = (const char *)it.key;
    rc = add_copy(e, key, strlen(key), h->el, pool);
  }
  for (wb_client *cl = b->clients; !rc && cl; cl = cl->next) {
    if (cl->readonly || cl == except) continue;
    rc = add_copy(c, cl->id, strlen(cl->id), cl->state, pool);
  }
  if (!rc) *out = root;
  return rc;
}

// ---- Boards ----

void board_free(wb_board *b) {
  zvhmap_destroy(b->elements);
  delete b;
}

// Threshold above which a freed board hands its heap pages back: a board's many small
// element pools would otherwise keep the process's memory at its high mark.
constexpr size_t k_trim_bytes = 1u << 20;

void wb_board_save_task(void *arg);

// Drops a reference (module mutex held). The last one of a loaded board queues its save; when
// that cannot be queued, *out_save_inline asks the caller to save it itself once the mutex is
// released (shutdown has stopped the pool; the connections close after it).
void wb_board_unref_lk(wb_board *b, bool *out_save_inline) {
  if (--b->refs > 0) return;
  if (b->loaded.load()) {
    if (b->save_failures >= k_save_attempts) {
      zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "Whiteboard %s not saved after %d attempts; kept in memory", b->id,
            b->save_failures);
      return;
    }
    ++b->refs;
    zvrc rc = zvtp_schedule(pd_env_get()->tp, wb_board_save_task, b);
    if (rc) {
      if (out_save_inline) {
        *out_save_inline = true;  // the reference stays for the caller's save
        return;
      }
      --b->refs;
      ZVL_ERROR(rc, "Whiteboard room closing error");
    }
    return;
  }
  for (wb_board **p = &g_boards; *p; p = &(*p)->next) {
    if (*p == b) {
      *p = b->next;
      break;
    }
  }
  bool trim = b->bytes >= k_trim_bytes;
  board_bytes_release_lk(b);
  board_free(b);
  if (trim) (void)malloc_trim(0);
}

void wb_board_unref(wb_board *b) {
  bool inline_save = false;
  {
    std::lock_guard lk(g_mtx);
    wb_board_unref_lk(b, &inline_save);
  }
  if (inline_save) wb_board_save_task(b);
}

struct load_row {
  int64_t id = 0;
  zvpool *pool = nullptr;
  KUL_NODE *elements = nullptr;
  KUL_NODE *writers = nullptr;   // element id -> writer's user id
  int64_t owner = 0, bytes = 0;  // as stored
};

zvrc on_board_doc(void *opaque, const KELU_DOC *doc) {
  auto *row = (load_row *)opaque;
  row->id = doc->id;
  KUL_NODE *root = doc->node;
  zvrc rc = root ? 0 : kul_to_node(doc->raw, &root, true, row->pool);
  if (!rc && root->type == KUL_TYPE_OBJECT) {
    KUL_NODE *e = member(root, "elements");
    if (e && e->type == KUL_TYPE_OBJECT) rc = kul_node_clone(e, &row->elements, row->pool);
    KUL_NODE *w = member(root, "writers");
    if (!rc && w && w->type == KUL_TYPE_OBJECT) rc = kul_node_clone(w, &row->writers, row->pool);
    (void)int_member(root, "owner", &row->owner);
    (void)int_member(root, "bytes", &row->bytes);
  }
  return rc;
}

// The board's saved document, found by cid.
zvrc board_doc_read(const char *cid, load_row *row) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "whiteboards", "/[uuid = :?] or /[cid = :?] | /* | limit 1");
  if (!rc) rc = qul_set_str(q, nullptr, 0, cid);
  if (!rc) rc = qul_set_str(q, nullptr, 1, cid);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_board_doc, row);
  qul_destroy(&q);
  return rc;
}

zvrc holder_new(const KUL_NODE *el, size_t bytes, int64_t writer, user_acct *acct, wb_element_holder **out) {
  auto *h = (wb_element_holder *)calloc(1, sizeof(wb_element_holder));
  if (!h) return zvrc_alloc_error();
  h->pool = zvpool_create(bytes + 256);
  zvrc rc = h->pool ? kul_node_clone(el, &h->el, h->pool) : zvrc_alloc_error();
  if (rc) {
    zvpool_destroy(h->pool);
    free(h);
    return rc;
  }
  h->bytes = bytes;
  h->writer = writer;
  h->acct = acct;
  *out = h;
  return 0;
}

// Stores a holder under a copy of key (board mutex held); the holder is taken even on failure.
// With check, a growth past the total or the writer's allowance is refused: 70011. A loaded
// element (loading) is what the stored document holds: it counts for the total only.
zvrc element_put_lk(wb_board *b, const char *key, wb_element_holder *h, bool check, bool loading = false) {
  wb_element_holder *old = (wb_element_holder *)zvhmap_get(b->elements, key);
  user_acct *from = old && !loading ? old->acct : nullptr, *to = loading ? nullptr : h->acct;
  int64_t ob = old ? (int64_t)old->bytes : 0, nb = (int64_t)h->bytes;
  if (!bytes_move(b->share, from, ob, to, nb, check)) {
    wb_element_holder_free(nullptr, h);
    return ZV_ERROR_OUT_OF_BOUNDS;
  }
  auto untake = [&] { (void)bytes_move(b->share, to, nb, from, ob, false); };
  char *k = strdup(key);
  if (!k) {
    untake();
    wb_element_holder_free(nullptr, h);
    return zvrc_alloc_error();
  }
  try {
    if (!old) b->lower_ids.insert(lower(key));
  } catch (...) {
    untake();
    free(k);
    wb_element_holder_free(nullptr, h);
    return zvrc_alloc_error();
  }
  size_t old_bytes = old ? old->bytes : 0;
  int64_t old_writer = old ? old->writer : 0;
  bool had_old = old != nullptr;
  zvrc rc = zvhmap_put(b->elements, k, h);  // frees old
  if (rc) {
    untake();
    if (!old) b->lower_ids.erase(lower(key));
    free(k);
    wb_element_holder_free(nullptr, h);
    return rc;
  }
  b->bytes = b->bytes - old_bytes + h->bytes;
  try {
    if (had_old) b->shares[old_writer] -= (int64_t)old_bytes;
    b->shares[h->writer] += (int64_t)h->bytes;
    if (loading) b->saved[h->writer] += (int64_t)h->bytes;
  } catch (...) {
    // Shares only steer the accounts past a save; the board's bytes are right.
  }
  return 0;
}

void wb_board_load(void *arg) {
  auto *b = (wb_board *)arg;
  {
    std::lock_guard lk(g_mtx);
    if (b->refs == 1) {  // every connection closed meanwhile
      wb_board_unref_lk(b, nullptr);
      return;
    }
  }
  load_row row;
  row.pool = zvpool_create(4096);
  zvrc rc = row.pool ? board_doc_read(b->id, &row) : zvrc_alloc_error();
  // Each element is its writer's; those of documents from before writers were kept, the
  // stored owner's.
  std::unordered_map<std::string, int64_t> writers;
  auto writer_of = [&](const std::string &key) {
    auto it = writers.find(key);
    return it != writers.end() ? it->second : row.writers ? 0 : row.owner;
  };
  std::unordered_map<int64_t, user_acct *> accts;
  if (!rc) {
    std::lock_guard lk(g_mtx);
    try {
      for (KUL_NODE *w = row.writers ? row.writers->child : nullptr; w; w = w->next)
        if (w->key && w->type == KUL_TYPE_I64) writers[std::string(w->key, (size_t)w->klidx)] = w->value.i64;
      for (KUL_NODE *e = row.elements ? row.elements->child : nullptr; e; e = e->next) {
        if (!e->key) continue;
        int64_t w = writer_of(std::string(e->key, (size_t)e->klidx));
        if (w > 0 && !accts.count(w)) accts[w] = acct_hold_lk(b, w);
      }
    } catch (...) {
      rc = zvrc_alloc_error();
    }
  }
  for (auto &[w, a] : accts) {
    if (!rc) rc = acct_stored_ensure(a);
  }
  if (!rc) {
    std::lock_guard lk(b->mtx);
    b->doc_id = row.id;
    // What is stored loads whatever the allowances say; they only refuse growth.
    for (KUL_NODE *e = row.elements ? row.elements->child : nullptr; !rc && e; e = e->next) {
      if (!e->key) continue;
      std::string key(e->key, (size_t)e->klidx);
      int64_t w = writer_of(key);
      wb_element_holder *h = nullptr;
      rc = holder_new(e, key.size() + json_size(e), w, w > 0 ? accts[w] : nullptr, &h);
      if (!rc) rc = element_put_lk(b, key.c_str(), h, false, true);
    }
    if (rc) {
      g_total_bytes.fetch_sub((int64_t)b->bytes);
      if (b->share) b->share->bytes.fetch_sub((int64_t)b->bytes);
      zvhmap_clear(b->elements);
      b->lower_ids.clear();
      b->shares.clear();
      b->saved.clear();
      b->bytes = 0;
    }
  }
  zvpool_destroy(row.pool);
  if (rc) {
    ZVL_ERROR(rc, "Whiteboard %s not loaded", b->id);
    wb_board_unref(b);
    return;
  }
  zvpool *pool = zvpool_create(4096);
  {
    std::lock_guard lk(b->mtx);
    b->loaded.exchange(1);
    KUL_NODE *sync = nullptr, *ro = nullptr;
    rc = pool ? wb_sync_send(b, &sync, pool, nullptr) : zvrc_alloc_error();
    if (!rc) rc = kul_node_add_bool(sync, "readonly", false, &ro, pool);
    KUL_NODE *cs = rc ? nullptr : member(member(sync, "sync"), "c");
    for (wb_client *c = b->clients; !rc && c; c = c->next) {
      ro->value.vbool = c->readonly;
      KUL_NODE *own = c->readonly ? nullptr : member(cs, c->id);
      if (own) kul_node_remove(cs, own);
      rc = wb_broadcast(sync, nullptr, c);
      if (own) kul_node_add(cs, own);
    }
  }
  zvpool_destroy(pool);
  if (rc) ZVL_ERROR(rc, "Whiteboard %s sync not sent", b->id);
  wb_board_unref(b);
}

// {"ctime", "elements", "cid", "owner", "bytes", "writers", "writer_ids", "writer_bytes"} of the
// board (board mutex taken here): "writers" names each element's writer, "writer_bytes" holds
// each writer's bytes (what the allowances count of the stored board; *out_shares the same),
// "writer_ids" lists the writers for the look-up.
zvrc board_doc_build(wb_board *b, KUL_NODE **out, std::unordered_map<int64_t, int64_t> *out_shares, zvpool *pool) {
  KUL_NODE *root = nullptr, *els = nullptr, *writers = nullptr, *ids = nullptr, *shares = nullptr;
  zvrc rc = kul_node_from_json("{}", &root, pool);
  if (!rc) rc = kul_node_add_i64(root, "ctime", pd_now_ms(), nullptr, pool);
  if (!rc) rc = kul_node_add_object(root, "elements", &els, pool);
  if (!rc) rc = kul_node_add_str(root, "cid", b->id, 36, nullptr, pool);
  std::lock_guard lk(b->mtx);
  if (!rc && b->owner > 0) rc = kul_node_add_i64(root, "owner", b->owner, nullptr, pool);
  if (!rc) rc = kul_node_add_i64(root, "bytes", (int64_t)b->bytes, nullptr, pool);
  if (!rc) rc = kul_node_add_object(root, "writers", &writers, pool);
  zvhmap_iter it;
  zvhmap_iter_init(b->elements, &it);
  while (!rc && zvhmap_iter_next(&it)) {
    const char *key = (const char *)it.key;
    auto *h = (wb_element_holder *)it.val;
    rc = add_copy(els, key, strlen(key), h->el, pool);
    if (!rc && h->writer > 0) {
      char *k = zvpool_strdup_simple(pool, key);
      rc = k ? kul_node_add_i64(writers, k, h->writer, nullptr, pool) : zvrc_alloc_error();
    }
  }
  if (!rc) rc = kul_node_add_array(root, "writer_ids", &ids, pool);
  if (!rc) rc = kul_node_add_object(root, "writer_bytes", &shares, pool);
  try {
    out_shares->clear();
    for (auto &[w, n] : b->shares) {
      if (rc || w <= 0 || n <= 0) continue;
      (*out_shares)[w] = n;
      char *k = zvpool_printf(pool, "%lld", (long long)w);
      rc = k ? kul_node_add_i64(ids, nullptr, w, nullptr, pool) : zvrc_alloc_error();
      if (!rc) rc = kul_node_add_i64(shares, k, n, nullptr, pool);
    }
  } catch (...) {
    rc = zvrc_alloc_error();
  }
  if (!rc) *out = root;
  return rc;
}

void wb_board_save_task(void *arg) {
  auto *b = (wb_board *)arg;
  int64_t writers;
  {
    std::lock_guard lk(g_mtx);
    if (b->refs > 1) {  // a client came back: the board stays loaded
      --b->refs;
      return;
    }
    if (b->writers == 0) {  // nobody could change it
      b->loaded.exchange(0);
      wb_board_unref_lk(b, nullptr);
      return;
    }
    writers = b->writers;
  }
  zvpool *pool = zvpool_create(16384);
  KUL_NODE *doc = nullptr;
  std::unordered_map<int64_t, int64_t> shares;
  zvrc rc = pool ? board_doc_build(b, &doc, &shares, pool) : zvrc_alloc_error();
  if (!rc) {
    KELU *db = pd_env_get()->db;
    if (b->doc_id) {
      rc = kelu_put_node(db, "whiteboards", doc, b->doc_id);
    } else {
      int64_t id = 0;
      rc = kelu_put_new_node(db, "whiteboards", doc, &id);
      if (!rc) b->doc_id = id;
    }
  }
  zvpool_destroy(pool);
  std::lock_guard lk(g_mtx);
  if (rc) {
    ++b->save_failures;
    ZVL_ERROR(rc, "Whiteboard %s not saved", b->id);
    wb_board_unref_lk(b, nullptr);  // still loaded: queued again
    return;
  }
  b->save_failures = 0;
  {
    // What changed since the last document is stored now: it moves from the open part of each
    // writer's account to the stored part.
    std::lock_guard blk(b->mtx);
    for (auto &[w, a] : b->accts) {
      auto n = shares.find(w), d = b->saved.find(w);
      int64_t delta = (n == shares.end() ? 0 : n->second) - (d == b->saved.end() ? 0 : d->second);
      a->open_bytes.fetch_sub(delta);
      if (a->stored_known.load()) a->stored_bytes.fetch_add(delta);
    }
    b->saved.swap(shares);
  }
  // Only a board nobody touched during the save goes; otherwise it is saved again when the
  // clients that came meanwhile have left.
  if (b->writers == writers && b->refs == 1) b->loaded.exchange(0);
  wb_board_unref_lk(b, nullptr);
}

// ---- Connections ----

struct field_read {
  const char *field;
  KUL_NODE **out;
  zvpool *pool;
};

zvrc on_field_doc(void *opaque, const KELU_DOC *doc) {
  auto *f = (field_read *)opaque;
  KUL_NODE *root = nullptr;
  zvrc rc = kul_to_node(doc->raw, &root, true, f->pool);
  if (!rc) *f->out = member(root, f->field);
  return rc;
}

// The member field of the room document of that uuid or cid; *out null without either.
zvrc room_field(const char *cid, const char *query, const char *field, KUL_NODE **out, zvpool *pool) {
  *out = nullptr;
  field_read f{field, out, pool};
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "rooms", query);
  if (!rc) rc = qul_set_str(q, nullptr, 0, cid);
  if (!rc) rc = qul_set_str(q, nullptr, 1, cid);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_field_doc, &f);
  qul_destroy(&q);
  return rc;
}

int on_upgrade_check(rv_wf_req *req, rv_ws_handler_spec *) {
  // A page of another site must not open a board with this browser's cookies.
  return pdh_upgrade_origin_check(req, "Whiteboard");
}

void client_free(wb_client *c) {
  zvpool_destroy(c->pool);
  free(c);
}

void wb_on_close(rvx_data *d) {
  auto *c = (wb_client *)d;
  pdh_conn_remove(&c->conn);
  wb_board *b = c->board;
  char text[50];
  snprintf(text, sizeof text, "{\"c\":{\"%s\":{\"isDeleted\":true}}}", c->id);
  {
    std::lock_guard lk(b->mtx);
    for (wb_client **p = &b->clients; *p; p = &(*p)->next) {
      if (*p == c) {
        *p = c->next;
        break;
      }
    }
    if (!c->readonly) broadcast_text(b, nullptr, text, strlen(text));
  }
  zvpool_destroy(c->pool);
  c->pool = nullptr;
  c->state = nullptr;
  wb_board_unref(b);
  // The record itself is freed by the record list (no dispose callback: one malloc block).
}

struct connect_info {
  char cid[37] = {};
  int64_t user_id = 0;
  int64_t writer = 0;      // whose allowance the client's elements count for
  int64_t room_owner = 0;  // the room's stored owner
  const char *username = nullptr;  // in pool
  bool member = false, owner = false, readonly = true;
  KUL_NODE *name = nullptr;
};

// Anyone may knock and any writer may send what is refused: the lines are bounded per client.
const pd_log_limit k_knock_lines{"refused whiteboard connections from address"};
const pd_log_limit k_refusal_lines{"whiteboard refusals for user"};

bool refusal_line_pass(const wb_client *c) {
  return pd_log_limit_pass(&k_refusal_lines, std::to_string(c->user_id).c_str());
}

// Steps before any board is touched: identity, membership, read-only, the room's name.
bool connect_check(rv_ws_sess *ws, connect_info *ci, zvpool *pool) {
  rv_wf_req *req = ws->req;
  const std::string addr = pdh_request_client_address(req);
  rv_wf_route_match *m = rv_wf_request_match_last(req);
  if (!m || !m->sp || m->ep - m->sp != 36) return false;
  memcpy(ci->cid, m->sp, 36);
  rv_val un = rv_pair_find_val(&req->query_params, "username", 8);
  if (un.buf) ci->username = zvpool_strndup_simple(pool, un.buf, un.len);
  int64_t uid = pdh_request_user_id(req);
  ci->user_id = uid;
  ci->member = uid != 0 && pdh_room_member_check(ci->cid, uid, &ci->owner);
  if (!ci->member && !conf.public_available) {
    if (pd_log_limit_pass(&k_knock_lines, addr.c_str()))
      zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Whiteboard %s refused: not a member (from %s)", ci->cid, addr.c_str());
    return false;
  }
  ci->readonly = !ci->member || !ci->username;
  if (!ci->readonly && !ci->owner) {
    KUL_NODE *flags = nullptr;
    zvrc rc = room_field(ci->cid, "/[uuid = :?] or /[cid = :?] | /flags | limit 1", "flags", &flags, pool);
    if (rc || !flags || flags->type != KUL_TYPE_I64) {
      zvlog(ZVLOG_WARN, rc, __FILE__, __LINE__, "Whiteboard %s: room flags not read, taken as a webinar", ci->cid);
      ci->readonly = true;
    } else if (flags->value.i64 & 2) {
      ci->readonly = true;
    }
  }
  zvrc rc = room_field(ci->cid, "/[uuid = :?] or /[cid = :?] | /name | limit 1", "name", &ci->name, pool);
  if (rc || !ci->name) {
    if (pd_log_limit_pass(&k_knock_lines, addr.c_str()))
      zvlog(ZVLOG_WARN, rc, __FILE__, __LINE__, "Whiteboard %s refused: no such room (from %s)", ci->cid, addr.c_str());
    return false;
  }
  KUL_NODE *owner = nullptr;
  rc = room_field(ci->cid, "/[uuid = :?] or /[cid = :?] | /owner | limit 1", "owner", &owner, pool);
  if (rc) {
    zvlog(ZVLOG_WARN, rc, __FILE__, __LINE__, "Whiteboard %s refused: room owner not read", ci->cid);
    return false;
  }
  if (owner && owner->type == KUL_TYPE_I64) ci->room_owner = owner->value.i64;
  // A guest is the owner's invitee: what it draws is the owner's to answer for.
  ci->writer = pdh_request_guest_room(req) && ci->room_owner > 0 ? ci->room_owner : uid;
  return true;
}

// The board of cid with a reference for the caller (made and its load queued when new); a
// writing user's account, held by the board, in *out_acct.
zvrc board_acquire(const char *cid, int64_t owner, bool writable, int64_t user, wb_board **out, user_acct **out_acct) {
  std::lock_guard lk(g_mtx);
  wb_board *b = g_boards;
  while (b && strcmp(b->id, cid) != 0) b = b->next;
  if (!b) {
    b = new (std::nothrow) wb_board();
    if (b) b->elements = zvhmap_create_str(wb_element_holder_free);
    if (!b || !b->elements) {
      if (b) board_free(b);
      return zvrc_alloc_error();
    }
    memcpy(b->id, cid, 37);
    b->owner = owner;
    if (owner > 0) {
      try {
        owner_share *&os = g_shares[owner];
        if (!os && !(os = new (std::nothrow) owner_share())) g_shares.erase(owner);
        if (os) ++os->boards;
        b->share = os;
      } catch (...) {
        // out of memory: the board counts for the total only
      }
    }
    b->refs = 1;
    b->next = g_boards;
    g_boards = b;
    zvrc rc = zvtp_schedule(pd_env_get()->tp, wb_board_load, b);
    if (rc) {
      wb_board_unref_lk(b, nullptr);
      return rc;
    }
  }
  ++b->refs;
  if (writable) ++b->writers;
  *out_acct = writable ? acct_hold_lk(b, user) : nullptr;
  b->save_failures = 0;
  *out = b;
  return 0;
}

bool wb_on_connect(rv_ws_sess *ws) {
  zvpool *tmp = zvpool_create(1024);
  if (!tmp) {
    zvrc_report(zvrc_alloc_error());
    return false;
  }
  connect_info ci;
  if (!connect_check(ws, &ci, tmp)) {
    zvpool_destroy(tmp);
    return false;
  }
  auto *c = (wb_client *)calloc(1, sizeof(wb_client));
  c->pool = c ? zvpool_create(512) : nullptr;
  zvrc rc = c && c->pool ? kul_node_from_json("{}", &c->state, c->pool) : zvrc_alloc_error();
  if (!rc && ci.username) rc = kul_node_add_str(c->state, "username", ci.username, -1, nullptr, c->pool);
  if (!rc && json_size(c->state) > WB_MAX_STATE_BYTES) rc = ZV_ERROR_OUT_OF_BOUNDS;
  KUL_NODE *title = nullptr;
  if (!rc) rc = kul_node_from_json("{}", &title, tmp);
  if (!rc) rc = add_copy(title, "title", 5, ci.name, tmp);
  wb_board *b = nullptr;
  user_acct *acct = nullptr;
  if (!rc) rc = board_acquire(ci.cid, ci.room_owner, !ci.readonly, ci.writer, &b, &acct);
  if (!rc && (rc = acct_stored_ensure(acct))) wb_board_unref(b);
  if (rc) {
    ZVL_ERROR(rc, "Whiteboard %s connection refused", ci.cid);
    if (c) client_free(c);
    zvpool_destroy(tmp);
    return false;
  }
  c->board = b;
  c->ws = ws;
  c->readonly = ci.readonly;
  c->user_id = ci.user_id;
  c->writer = ci.writer;
  c->acct = acct;
  c->head.kind = WB_RVX_KIND_CLIENT;
  c->head.close = wb_on_close;
  if (ci.user_id) {
    // Ending the sign-in closes the board; one that ended during the checks above is caught
    // by a second look.
    pdh_conn_add(&c->conn, ws, ci.user_id, rv_wf_session_id(ws->req));
    if (!pdh_request_perms_reset(ws->req) || pdh_request_user_id(ws->req) != ci.user_id) {
      pdh_conn_remove(&c->conn);
      zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Whiteboard %s refused: the sign-in ended", ci.cid);
      wb_board_unref(b);
      client_free(c);
      zvpool_destroy(tmp);
      return false;
    }
  }
  {
    // Linking, the join notice, the title and the sync under one hold of the board's mutex,
    // so the load task's sync cannot come in between or twice.
    std::lock_guard lk(b->mtx);
    snprintf(c->id, sizeof c->id, "%lx", (unsigned long)++b->counter);
    c->next = b->clients;
    b->clients = c;
    rvx_data_push(ws->http, &c->head);
    bool loaded = b->loaded.load();
    KUL_NODE *join = nullptr, *cs = nullptr, *sync = nullptr;
    if (loaded && !c->readonly) {
      rc = kul_node_from_json("{}", &join, tmp);
      if (!rc) rc = kul_node_add_object(join, "c", &cs, tmp);
      if (!rc) rc = add_copy(cs, c->id, strlen(c->id), c->state, tmp);
      if (!rc) rc = wb_broadcast(join, b, c);
    }
    if (!rc) rc = wb_broadcast(title, nullptr, c);
    if (!rc && loaded) {
      rc = wb_sync_send(b, &sync, tmp, c);
      if (!rc) rc = kul_node_add_bool(sync, "readonly", c->readonly, nullptr, tmp);
      if (!rc) rc = wb_broadcast(sync, nullptr, c);
    }
  }
  zvpool_destroy(tmp);
  if (rc) {
    ZVL_ERROR(rc, "Whiteboard %s connection refused", ci.cid);
    return false;  // the attached record unlinks the client when the connection goes
  }
  return true;
}

struct msg_out {
  KUL_NODE *others = nullptr, *sender = nullptr;
  KUL_NODE *others_e = nullptr, *sender_e = nullptr;
  int refused_size = 0, refused_full = 0;
};

bool versions_newer(KUL_NODE *s, KUL_NODE *n) {
  int64_t sv, snc, nv, nnc;
  if (!int_member(s, "version", &sv) || !int_member(s, "versionNonce", &snc) || !int_member(n, "version", &nv) ||
      !int_member(n, "versionNonce", &nnc))
    return false;
  return nv > sv || (nv == sv && nnc > snc);
}

// One incoming element (board mutex held): accepted into the board and the relay, or refused
// with the stored element (when there is one) back to the sender.
zvrc element_merge_lk(wb_client *c, KUL_NODE *n, msg_out *out, zvpool *pool) {
  wb_board *b = c->board;
  std::string key(n->key, (size_t)n->klidx);
  auto *stored = (wb_element_holder *)zvhmap_get(b->elements, key.c_str());
  auto refuse = [&]() -> zvrc {
    return stored ? add_copy(out->sender_e, key.data(), key.size(), stored->el, pool) : 0;
  };
  if (key.empty() || key.size() > WB_MAX_ELEMENT_ID || memchr(key.data(), 0, key.size()) || n->type != KUL_TYPE_OBJECT) {
    ++out->refused_size;
    return refuse();
  }
  if (KUL_NODE *idm = member(n, "id")) kul_node_remove(n, idm);
  zvrc rc = 0;
  wb_element_holder *h = nullptr;
  if (!stored) {
    size_t bytes = key.size() + json_size(n);
    if (bytes > WB_MAX_ELEMENT_BYTES || !storable(n)) {
      ++out->refused_size;
      return 0;
    }
    if (b->lower_ids.count(lower(key.c_str()))) {  // another id of the board but for case
      ++out->refused_size;
      return 0;
    }
    if (zvhmap_count(b->elements) >= WB_MAX_ELEMENTS || b->bytes + bytes > WB_MAX_BOARD_BYTES) {
      ++out->refused_full;
      return 0;
    }
    rc = holder_new(n, bytes, c->writer, c->acct, &h);
  } else {
    if (!versions_newer(stored->el, n)) return refuse();
    // Merge into a copy: the stored element stays as it was when the result is refused.
    zvpool *work = zvpool_create(stored->bytes + 1024);
    KUL_NODE *merged = nullptr, *patch = nullptr;
    rc = work ? kul_node_clone(stored->el, &merged, work) : zvrc_alloc_error();
    if (!rc) rc = kul_node_clone(n, &patch, work);
    if (!rc) rc = kul_node_merge(merged, patch, work);
    size_t bytes = rc ? 0 : key.size() + json_size(merged);
    if (!rc && (bytes > WB_MAX_ELEMENT_BYTES || b->bytes - stored->bytes + bytes > WB_MAX_BOARD_BYTES ||
                !storable(merged))) {
      ++out->refused_size;
      zvpool_destroy(work);
      return refuse();
    }
    if (!rc) rc = holder_new(merged, bytes, c->writer, c->acct, &h);
    zvpool_destroy(work);
  }
  if (!rc) rc = element_put_lk(b, key.c_str(), h, true);
  if (rc == ZV_ERROR_OUT_OF_BOUNDS) {  // past the total or the writer's allowance
    ++out->refused_full;
    return refuse();
  }
  if (!rc) rc = add_copy(out->others_e, key.data(), key.size(), n, pool);
  return rc;
}

// The sender's state change (board mutex held): merged, and relayed unless it grew too large.
zvrc state_merge_lk(wb_client *c, KUL_NODE *s, msg_out *out, zvpool *pool) {
  zvpool *np = zvpool_create(512);
  KUL_NODE *st = nullptr, *patch = nullptr;
  zvrc rc = np ? kul_node_clone(c->state, &st, np) : zvrc_alloc_error();
  if (!rc) rc = kul_node_clone(s, &patch, np);
  if (!rc) rc = kul_node_merge(st, patch, np);
  if (!rc && json_size(st) > WB_MAX_STATE_BYTES) {
    if (refusal_line_pass(c))
      zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Whiteboard %s: state of client %s too large, refused", c->board->id, c->id);
    zvpool_destroy(np);
    return 0;
  }
  // Copied once more so the state's pool holds nothing of the merge's leftovers.
  zvpool *fresh = rc ? nullptr : zvpool_create(512);
  KUL_NODE *copy = nullptr;
  if (!rc) rc = fresh ? kul_node_clone(st, &copy, fresh) : zvrc_alloc_error();
  zvpool_destroy(np);
  if (rc) {
    zvpool_destroy(fresh);
    return rc;
  }
  zvpool_destroy(c->pool);
  c->pool = fresh;
  c->state = copy;
  KUL_NODE *cs = nullptr;
  rc = kul_node_add_object(out->others, "c", &cs, pool);
  if (!rc) rc = add_copy(cs, c->id, strlen(c->id), s, pool);
  return rc;
}

bool wb_on_message(rv_ws_sess *ws, const char *msg, size_t len) {
  auto *c = (wb_client *)rvx_data_find(ws->http, WB_RVX_KIND_CLIENT);
  wb_board *b = c ? c->board : nullptr;
  if (!b || !b->loaded.load()) return false;
  zvpool *pool = zvpool_create(len * 2 + 512);
  if (!pool) {
    zvrc_report(zvrc_alloc_error());
    return false;
  }
  KUL_NODE *root = nullptr;
  zvrc rc = kul_node_from_json(msg, &root, pool);
  if (!rc && root->type != KUL_TYPE_OBJECT) rc = ZV_ERROR_INVALID_VALUE;
  if (rc) {
    ZVL_ERROR(ZV_ERROR_INVALID_VALUE, "Whiteboard msg handler error");
    zvpool_destroy(pool);
    return false;
  }
  msg_out out;
  rc = kul_node_from_json("{}", &out.others, pool);
  if (!rc) rc = kul_node_from_json("{}", &out.sender, pool);
  KUL_NODE *ping = member(root, "ping");
  if (!rc && ping && ping->type == KUL_TYPE_BOOL && ping->value.vbool)
    rc = kul_node_add_bool(out.sender, "pong", true, nullptr, pool);
  {
    std::lock_guard lk(b->mtx);
    KUL_NODE *e = member(root, "e");
    KUL_NODE *s = member(root, "s");
    // A read-only client's elements and state are never applied or relayed.
    if (!rc && !c->readonly && e && e->type == KUL_TYPE_OBJECT) {
      rc = kul_node_add_object(out.others, "e", &out.others_e, pool);
      if (!rc) rc = kul_node_add_object(out.sender, "e", &out.sender_e, pool);
      for (KUL_NODE *n = e->child; !rc && n; n = n->next) {
        if (n->key) rc = element_merge_lk(c, n, &out, pool);
      }
      if (!rc && !out.others_e->child) kul_node_remove(out.others, out.others_e);
      if (!rc && !out.sender_e->child) kul_node_remove(out.sender, out.sender_e);
    }
    if (!rc && !c->readonly && s && s->type == KUL_TYPE_OBJECT) rc = state_merge_lk(c, s, &out, pool);
    if (!rc && out.sender->child) rc = wb_broadcast(out.sender, nullptr, c);
    if (!rc && out.others->child) rc = wb_broadcast(out.others, b, c);
  }
  if ((out.refused_size || out.refused_full) && refusal_line_pass(c)) {
    zvlog(ZVLOG_WARN, 0, __FILE__, __LINE__, "Whiteboard %s: %d elements refused as too large or invalid, %d as over the board's limits",
          b->id, out.refused_size, out.refused_full);
  }
  zvpool_destroy(pool);
  if (rc) {
    ZVL_ERROR(rc, "Whiteboard msg handler error");
    return false;
  }
  return true;
}

}  // namespace

zvrc wb_routes_init(rv_wf_route *parent) {
  rv_wf_route *wb = nullptr;
  zvrc rc = rvx_route_add(parent, "/whiteboard", RV_WF_GET, nullptr, nullptr, &wb);
  if (rc) return rc;
  rv_ws_handler_spec hs{};
  hs.on_message = wb_on_message;
  hs.on_http = on_upgrade_check;
  hs.on_session_init = wb_on_connect;
  hs.max_message_size = WB_MAX_MESSAGE_BYTES;
  return rvx_ws_route_add(wb, "^/ws/([a-z0-9]{8}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{12})", "ws", &hs);
}
