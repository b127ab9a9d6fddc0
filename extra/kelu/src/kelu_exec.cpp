// Query execution: the collection is locked for the whole run, a scanner hands candidate ids
// to a collector that reads, matches, skips, limits, deletes/applies/projects and visits them;
// the sorting collector buffers matches (in memory, then in an unlinked spill file in the
// data directory) and feeds them in order-by order; an upsert stores the apply document when
// nothing matched. Also the count, update, first-result and list helpers and the reads of
// projection joins.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelu_int.h"
#include "kui_scan.h"
#include "qul.h"
#include "zvu.h"

namespace {

zvrc noop_visitor(KELU_EXEC *, KELU_DOC *, int64_t *) { return 0; }

void log_text(KELU_EXEC *ctx, const char *text) {
  if (ctx->log) (void)zvxstr_cat_str(ctx->log, text);
}

// Reads the document of id (by cursor when given) into es->buf at offset off.
zvrc read_doc(kelu_exec_state *es, ZVKV_CURSOR *cur, int64_t id, size_t off, size_t *out_size) {
  // The read reports the full size even when the buffer is too small, so a second round with a
  // larger one succeeds. With 65536 bytes and off 8, a document of 70000 bytes doubles the buffer
  // to 131072, while one of 200000 makes it 200008.
  for (;;) {
    size_t full = 0;
    zvrc rc;
    if (cur) {
      rc = zvkv_cursor_copy_val(cur, es->buf.data() + off, es->buf.size() - off, &full);
    } else {
      ZVKV_VAL key{&id, sizeof id, 0};
      rc = zvkv_get_copy(es->coll->db, &key, es->buf.data() + off, es->buf.size() - off, &full);
    }
    if (rc) return rc;
    if (full + off <= es->buf.size()) {
      *out_size = full;
      return 0;
    }
    try {
      es->buf.resize(std::max(es->buf.size() * 2, full + off));
    } catch (const std::bad_alloc &) {
      return zvrc_alloc_error();
    }
  }
}

void log_orphan(kelu_exec_state *es, int64_t id) {
  if (es->pk) return;  // a primary key that names no document is an ordinary miss
  if (es->cand.idx)
    zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "Orphaned index entry.\n\tCollection db: %u\n\tIndex db: %u\n\tEntry id: %ld",
          es->coll->dbid, es->cand.idx->dbid, (long)id);
  else
    zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "Orphaned index entry.\n\tCollection db: %u\n\tEntry id: %ld",
          es->coll->dbid, (long)id);
}

// Tells whether a node tree is needed; without one the visitor gets the binary form only.
// no_projection switches off projections but not an apply, which still has to be written.
bool has_transform(kelu_exec_state *es) {
  QUL *q = es->ctx->q;
  return q->ctx->apply || q->ctx->apply_ph || (!es->no_projection && qul_has_projection(q));
}

// Delete, apply and projection of one matched document, then the visits. *tell: the scanner's
// next move (1, 0, -1).
zvrc visit_doc(kelu_exec_state *es, ZVKV_CURSOR *cur, int64_t id, KUL *doc, size_t size, int64_t *tell) {
  // Deletion takes precedence over apply, and projection comes after the write, so it shapes only
  // what the visitor sees. After an apply d.node is the new version, while the raw document still
  // shows the one before.
  KELU_EXEC *ctx = es->ctx;
  QUL *q = ctx->q;
  KELU_DOC d{id, doc, nullptr, nullptr, nullptr};
  zvpool *own = nullptr;
  zvpool *pool = ctx->pool;
  zvrc rc = 0;
  if (has_transform(es)) {
    // With a caller's pool the nodes outlive the visit. Otherwise this document gets a pool of its
    // own, 2256 bytes for a size of 1000, which is destroyed after the last visit, so a visitor
    // must not keep d.node then.
    if (!pool) pool = own = zvpool_create(size * 2 + 256);
    if (!pool) return zvrc_alloc_error();
    rc = kul_to_node(doc, &d.node, true, pool);
    if (!rc && qul_is_del(q)) {
      rc = kelu_del_in_scan(es->coll, doc, id, cur);
    } else if (!rc && (q->ctx->apply || q->ctx->apply_ph)) {
      rc = qul_apply(q, d.node, pool);
      KUL *newdoc = nullptr;
      if (!rc) rc = kul_from_node(&newdoc, d.node);
      if (!rc) rc = kelu_put_in_scan(es->coll, newdoc, id, cur, doc);
      kul_destroy(&newdoc);
    }
    if (!rc && !es->no_projection && qul_has_projection(q)) rc = qul_project(q, d.node, pool, es);
  } else if (qul_is_del(q)) {
    rc = kelu_del_in_scan(es->coll, doc, id, cur);
  }
  int64_t step = 1;
  if (!rc && !qul_is_count(q)) {
    // A step of -1 asks for the same document again. step is reset each round, so a visitor that
    // leaves it alone moves on.
    do {
      step = 1;
      rc = ctx->visitor(ctx, &d, &step);
    } while (!rc && step == -1);
  }
  zvpool_destroy(own);
  if (rc) return rc;
  // tell gives the scanner only a direction; the length of a longer step is kept in countdown and
  // worked off by the collectors.
  es->countdown = step;
  ctx->cnt++;
  es->local_cnt++;
  *tell = step >= 1 ? 1 : step == 0 ? 0 : -1;
  // The limit counts visited documents: starting from 3 it reads 3, 2, 1 here, and the third visit
  // stops the scan whatever step the visitor asked for.
  if (ctx->limit-- <= 1) *tell = 0;
  return 0;
}

// A document whose stored bytes do not parse is skipped and named, so that one damaged
// document does not end every scan of its collection.
zvrc view_and_match(kelu_exec_state *es, int64_t id, size_t off, size_t size, KUL *doc, bool *matched) {
  // doc becomes a view on es->buf, so it is good only until the next read_doc.
  zvrc rc = kul_init_from_buf(doc, es->buf.data() + off, (int)size);
  if (rc == KUL_ERROR_INVALID_BUFFER) {
    ZVL_ERROR(rc, "Document %ld of collection %s cannot be read; it is skipped", (long)id, es->coll->name.c_str());
    *matched = false;
    return 0;
  }
  if (rc) return rc;
  return qul_matched(es->ctx->q, doc, matched);
}

// The plain collector.
zvrc plain_collect(kelu_exec_state *es, ZVKV_CURSOR *cur, int64_t id, int64_t *step, bool *matched) {
  *matched = false;
  // The tests run in a fixed order: match, skip, pending step, visit. So skip and steps count
  // matches and not candidates, and passed-over matches do not use up the limit.
  size_t size = 0;
  zvrc rc = read_doc(es, cur, id, 0, &size);
  if (rc == ZVKV_ERROR_NOTFOUND) {
    log_orphan(es, id);
    return 0;
  }
  if (rc) return rc;
  KUL doc{};
  if ((rc = view_and_match(es, id, 0, size, &doc, matched)) || !*matched) return rc;
  if (es->ctx->skip > 0) {
    es->ctx->skip--;
    return 0;
  }
  // After a visitor's step of 3, two matches pass here, taking countdown to 1, and the third is
  // visited. A step of -3 counts up to -1 in the same way while the scanner goes backwards.
  if (es->countdown > 1) {
    es->countdown--;
    *step = 1;
    return 0;
  }
  if (es->countdown < -1) {
    es->countdown++;
    *step = -1;
    return 0;
  }
  return visit_doc(es, cur, id, &doc, size, step);
}

// --- Sorting collector ----------------------------------------------------------------------------

struct kelu_sorter_impl {
  std::vector<uint64_t> offsets;  // 64-bit: the spill file may pass 4 GiB
  // Records lie back to back, each the 8-byte id followed by the document bytes; emptied when the
  // spill file takes over.
  std::vector<uint8_t> mem;
  int fd = -1;
  // Offset of the next record, counted alike for memory and file, so offsets survive the move to
  // disk.
  uint64_t used = 0;
  uint8_t *map = nullptr;
  size_t map_size = 0;
  // With skip + limit kept: the offset of the last kept record after a compaction, or -1. A
  // later match that does not sort before it can never be among the results.
  int64_t worst = -1;
  // kelu_exec keeps the sorter on its stack, so this runs however the query ends; closing fd also
  // frees the unlinked file.
  ~kelu_sorter_impl() {
    if (map) munmap(map, map_size);
    if (fd >= 0) close(fd);
  }
};

// Spill files live beside the store, are private to the user and never reachable by name.
zvrc spill_open(kelu_exec_state *es, int *out) {
  std::string dir = es->ctx->db->opts.kv.path;
  size_t slash = dir.rfind('/');
  // "data/a.db" gives "data" and "a.db" gives "."; "/a.db" gives "/", where a plain cut at
  // position 0 would leave an empty name.
  dir = slash == std::string::npos ? "." : dir.substr(0, slash ? slash : 1);
  char uuid[37];
  zvu_uuid4_fill(uuid);
  std::string path = dir + "/ku-" + uuid;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return zvrc_report(zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno));
  // Unlinked while open: the data stays reachable through fd, and the system frees it on close,
  // also when the process dies.
  if (unlink(path.c_str())) {
    int e = errno;
    close(fd);
    return zvrc_report(zvrc_with_errno(ZV_ERROR_IO_ERRNO, e));
  }
  *out = fd;
  return 0;
}

// pwrite may take less than asked, so the loop goes on from there: of 10 bytes with 4 written, 6
// remain at off + 4. An interrupted call is repeated, and a result of 0 counts as an error so that
// the loop cannot spin.
zvrc write_all(int fd, const uint8_t *p, size_t n, uint64_t off) {
  while (n) {
    ssize_t w = pwrite(fd, p, n, (off_t)off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return zvrc_report(zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno ? errno : EIO));
    p += w;
    n -= (size_t)w;
    off += (uint64_t)w;
  }
  return 0;
}

const uint8_t *record_at(kelu_sorter_impl &s, uint64_t off) { return s.map ? s.map + off : s.mem.data() + off; }

// Order-by order of two documents (missing values first, before direction).
int compare_docs(kelu_exec_state *es, const KUL *da, const KUL *db) {
  QUPX_CTX *qc = es->ctx->q->ctx;
  for (int i = 0; i < qc->orderby_count; i++) {
    KUL_PTR *p = qc->orderby_ptrs[i];
    KUL va{}, vb{};
    if (!kul_find_ptr(da, p, &va.item)) va.item.type = -1;
    if (!kul_find_ptr(db, p, &vb.item)) vb.item.type = -1;
    int c;
    if (va.item.type == -1 || vb.item.type == -1)
      c = (va.item.type == -1) == (vb.item.type == -1) ? 0 : va.item.type == -1 ? -1 : 1;
    else
      c = kul_compare_values(&va, &vb);
    // The first path that differs decides. A set op flips the whole result, so missing values,
    // otherwise first, then come last.
    if (c) return p->op ? -c : c;
  }
  return 0;
}

int compare_records(kelu_exec_state *es, kelu_sorter_impl &s, uint64_t a, uint64_t b) {
  KUL da{}, db{};
  if (kul_init_from_bytes(&da, record_at(s, a) + 8) || kul_init_from_bytes(&db, record_at(s, b) + 8)) return 0;
  return compare_docs(es, &da, &db);
}

// Records equal in order-by keep the order they were collected in (the scan's order): a
// buffer offset grows with collection, and compaction lays kept records out in sorted order.
// So every sort, partial or full, gives one defined result.
void sort_offsets(kelu_exec_state *es, kelu_sorter_impl &s, size_t keep) {
  auto less = [&](uint64_t a, uint64_t b) {
    int c = compare_records(es, s, a, b);
    return c ? c < 0 : a < b;
  };
  if (keep && keep < s.offsets.size()) {
    std::partial_sort(s.offsets.begin(), s.offsets.begin() + (long)keep, s.offsets.end(), less);
    s.offsets.resize(keep);
  } else {
    std::sort(s.offsets.begin(), s.offsets.end(), less);
  }
  s.worst = keep && s.offsets.size() == keep ? (int64_t)s.offsets.back() : -1;
}

// Matches are kept only up to skip + limit when nothing is written back.
size_t sorter_keep(kelu_exec_state *es) {
  // A result of 0 means that everything is kept. Skip 20 with limit 10 gives 30, because the
  // skipped records have to be sorted too before it is known which ones they are.
  QUL *q = es->ctx->q;
  if (qul_has_apply(q) || es->ctx->limit == INT64_MAX) return 0;
  int64_t k = es->ctx->skip + es->ctx->limit;
  return k > 0 && k < (int64_t)1 << 30 ? (size_t)k : 0;
}

zvrc sorter_collect(kelu_exec_state *es, ZVKV_CURSOR *cur, int64_t id, int64_t *step, bool *matched) {
  *matched = false;
  *step = 1;
  size_t size = 0;
  // The document is read 8 bytes in, so the id can be put in front later and the buffer then holds
  // one complete record.
  zvrc rc = read_doc(es, cur, id, 8, &size);
  if (rc == ZVKV_ERROR_NOTFOUND) {
    log_orphan(es, id);
    return 0;
  }
  if (rc) return rc;
  KUL doc{};
  if ((rc = view_and_match(es, id, 8, size, &doc, matched)) || !*matched) return rc;
  kelu_sorter_impl &s = *(kelu_sorter_impl *)es->sort;
  // worst is an offset into mem, so it cannot be used once the spill has emptied mem. Presorted
  // runs do not need the comparison.
  if (s.worst >= 0 && s.fd < 0 && !es->presorted) {
    KUL w{};
    // Collected later, so a tie with the worst kept record loses too.
    if (!kul_init_from_bytes(&w, record_at(s, (uint64_t)s.worst) + 8) && compare_docs(es, &doc, &w) >= 0) return 0;
  }
  memcpy(es->buf.data(), &id, 8);
  size_t rec = size + 8;
  try {
    // When the next record would pass sort_buffer_sz, the memory is written to the file from
    // offset 0, so offsets already taken stay right. A single record larger than the limit still
    // goes to memory, as mem is empty then.
    if (s.fd < 0 && s.mem.size() + rec > es->ctx->db->opts.sort_buffer_sz && !s.mem.empty()) {
      if ((rc = spill_open(es, &s.fd))) return rc;
      if ((rc = write_all(s.fd, s.mem.data(), s.mem.size(), 0))) return rc;
      s.mem.clear();
      s.mem.shrink_to_fit();
    }
    s.offsets.push_back(s.used);
    if (s.fd >= 0) {
      if ((rc = write_all(s.fd, es->buf.data(), rec, s.used))) return rc;
    } else {
      s.mem.insert(s.mem.end(), es->buf.data(), es->buf.data() + rec);
    }
  } catch (const std::bad_alloc &) {
    return zvrc_alloc_error();
  }
  s.used += rec;
  size_t keep = es->presorted ? 0 : sorter_keep(es);
  // The slack keeps sorting rare: with 30 to keep, the sort runs at 124 records, and the next one
  // comes after 94 more have been added.
  if (keep && s.fd < 0 && s.offsets.size() >= keep * 2 + 64) {
    // Keep the best skip + limit records and compact the buffer.
    sort_offsets(es, s, keep);
    std::vector<uint8_t> compact;
    std::vector<uint64_t> offs;
    for (uint64_t o : s.offsets) {
      size_t n = 8 + (size_t)binn_serialized_size(s.mem.data() + o + 8);
      offs.push_back(compact.size());
      compact.insert(compact.end(), s.mem.data() + o, s.mem.data() + o + n);
    }
    s.mem.swap(compact);
    s.offsets.swap(offs);
    s.used = s.mem.size();
    // sort_offsets set worst for the old buffer; after compaction the same record lies at a new
    // offset.
    s.worst = s.offsets.size() == keep ? (int64_t)s.offsets.back() : -1;
  }
  return 0;
}

zvrc sorter_feed(kelu_exec_state *es) {
  kelu_sorter_impl &s = *(kelu_sorter_impl *)es->sort;
  // A spilled sort is read back through a mapping of the whole file, so sorting and stepping can
  // jump between records; from here on record_at reads the map.
  if (s.fd >= 0 && s.used) {
    s.map_size = (size_t)s.used;
    void *m = mmap(nullptr, s.map_size, PROT_READ, MAP_SHARED, s.fd, 0);
    if (m == MAP_FAILED) return zvrc_report(zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno));
    s.map = (uint8_t *)m;
  }
  if (!es->presorted) sort_offsets(es, s, 0);
  KELU_EXEC *ctx = es->ctx;
  int64_t n = (int64_t)s.offsets.size();
  // skip is simply the starting index here. A step moves the index itself: 3 at index 5 goes to 8,
  // -2 goes to 3, and leaving the range at either end finishes the run.
  for (int64_t i = ctx->skip > 0 ? ctx->skip : 0; i >= 0 && i < n;) {
    const uint8_t *r = record_at(s, s.offsets[(size_t)i]);
    int64_t id;
    memcpy(&id, r, 8);
    KUL doc{};
    zvrc rc = kul_init_from_bytes(&doc, r + 8);
    if (rc) return rc;
    int64_t tell = 1;
    // The scan is over and there is no cursor, so deletes and writes go by id.
    rc = visit_doc(es, nullptr, id, &doc, (size_t)binn_serialized_size(r + 8), &tell);
    if (rc) return rc;
    if (!tell) break;
    int64_t st = es->countdown;
    i += st >= 1 ? st : st == 0 ? 0 : st;
    if (!st) break;
  }
  return 0;
}

zvrc upsert(kelu_exec_state *es) {
  KELU_EXEC *ctx = es->ctx;
  QUL *q = ctx->q;
  KUL_NODE *apply = q->ctx->apply;
  if (q->ctx->apply_ph) {
    QUL_VALUE *v = qul_placeholder_value(q, q->ctx->apply_ph);
    if (!v || v->type != QUL_VALUE_JSON || !v->v.node) return QUL_ERROR_INVALID_PLACEHOLDER_VALUE_TYPE;
    apply = v->v.node;
  }
  if (!apply) return 0;
  KUL *doc = nullptr;
  zvrc rc = kul_node_check_utf8(apply);  // stored texts must parse back
  if (!rc) rc = kul_from_node(&doc, apply);
  int64_t id = es->coll->last_id + 1;
  // As in kelu_put_new, the id is marked as used before the write, so a failed write does not free
  // it.
  if (!rc) rc = kelu_raise_last_id(es->coll, id);
  if (!rc) rc = kelu_put_in_scan(es->coll, doc, id);
  if (!rc && !qul_is_count(q)) {
    KELU_DOC d{id, doc, apply, nullptr, nullptr};
    int64_t step;
    do {
      step = 1;
      rc = ctx->visitor(ctx, &d, &step);
    } while (!rc && step == -1);
  }
  if (!rc) ctx->cnt++;
  kul_destroy(&doc);
  return rc;
}

}  // namespace

zvrc kelu_collect(kelu_exec_state *es, ZVKV_CURSOR *cur, int64_t id, int64_t *step, bool *matched) {
  return es->sorting ? sorter_collect(es, cur, id, step, matched) : plain_collect(es, cur, id, step, matched);
}

zvrc kelu_exec(KELU_EXEC *ctx) {
  if (!ctx || !ctx->db || !ctx->q) return ZV_ERROR_INVALID_ARGS;
  QUL *q = ctx->q;
  kelu_exec_state es;
  es.ctx = ctx;
  if (!ctx->visitor) {
    ctx->visitor = noop_visitor;
    es.no_projection = true;  // for this run only
  }
  zvrc rc = 0;
  // A limit of 1 or more in ctx wins over the one in the query. With neither, INT64_MAX stands for
  // no limit, a value sorter_keep tests for.
  if (ctx->limit < 1) {
    if ((rc = qul_get_limit(q, &ctx->limit))) return rc;
    if (ctx->limit < 1) ctx->limit = INT64_MAX;
  }
  if (ctx->skip < 1 && (rc = qul_get_skip(q, &ctx->skip))) return rc;
  kelu_acq a;
  // Queries that change documents take the write lock and do not insist on an existing collection.
  // For the others a missing collection is an empty result and not an error.
  rc = kelu_coll_acquire(ctx->db, qul_collection(q), qul_has_apply(q) ? KELU_LOCK_WRITE : KELU_LOCK_EXISTING, &a);
  if (rc == ZV_ERROR_NOT_EXISTS) return 0;
  if (rc) return rc;
  es.coll = a.c;
  es.countdown = 1;
  kelu_sorter_impl sort;
  es.sort = (kelu_sorter *)&sort;
  try {
    es.buf.resize(ctx->db->opts.document_buffer_sz);
  } catch (const std::bad_alloc &) {
    rc = zvrc_alloc_error();
  }
  if (!rc) rc = kui_select_scanner(&es);
  if (!rc) {
    log_text(ctx, es.sorting ? " [COLLECTOR] SORTER\n" : " [COLLECTOR] PLAIN\n");
    rc = kui_run_scanner(&es);
  }
  // A sorted run visits nothing during the scan; the visits, and any writes they bring, start
  // here, when all matches are known.
  if (!rc && es.sorting) rc = sorter_feed(&es);
  if (!rc && !es.local_cnt && qul_is_upsert(q)) rc = upsert(&es);
  // The cached trees live in join_pool when ctx has no pool, so the map is emptied before the pool
  // goes.
  es.joins.clear();
  zvpool_destroy(es.join_pool);
  kelu_coll_release(&a);
  qul_reset(q, true, false);
  // Null again, so that a reused ctx is recognised as having no visitor on its next run.
  if (es.no_projection) ctx->visitor = nullptr;
  return rc;
}

// --- Helpers -----------------------------------------------------------------------------------------

zvrc kelu_count(KELU *db, QUL *q, int64_t *out, int64_t limit) {
  if (!db || !q || !out) return ZV_ERROR_INVALID_ARGS;
  KELU_EXEC ctx{};
  ctx.db = db;
  ctx.q = q;
  ctx.limit = limit;
  // With no visitor set, kelu_exec puts in the empty one. The count is handed out after an error
  // too, with what was reached until then.
  zvrc rc = kelu_exec(&ctx);
  *out = ctx.cnt;
  return rc;
}

zvrc kelu_count_text(KELU *db, const char *coll, const char *text, int64_t *out, int64_t limit) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, coll, text);
  if (!rc) rc = kelu_count(db, q, out, limit);
  qul_destroy(&q);
  return rc;
}

zvrc kelu_update(KELU *db, QUL *q) {
  if (!db || !q) return ZV_ERROR_INVALID_ARGS;
  KELU_EXEC ctx{};
  ctx.db = db;
  ctx.q = q;
  return kelu_exec(&ctx);
}

zvrc kelu_update_text(KELU *db, const char *coll, const char *text) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, coll, text);
  if (!rc) rc = kelu_update(db, q);
  qul_destroy(&q);
  return rc;
}

namespace {

struct first_call {
  KELU_FIRST_VISITOR visit;
  void *opaque;
};

// Adapts the simpler callback to the visitor form; step 0 ends the run after this document.
zvrc first_visitor(KELU_EXEC *ctx, KELU_DOC *doc, int64_t *step) {
  const first_call *f = (const first_call *)ctx->opaque;
  *step = 0;
  return f->visit(f->opaque, doc);
}

}  // namespace

zvrc kelu_find_first(KELU *db, QUL *q, KELU_FIRST_VISITOR visit, void *opaque) {
  if (!db || !q || !visit) return ZV_ERROR_INVALID_ARGS;
  first_call f{visit, opaque};
  KELU_EXEC ctx{};
  ctx.db = db;
  ctx.q = q;
  ctx.visitor = first_visitor;
  ctx.opaque = &f;
  ctx.limit = 1;
  return kelu_exec(&ctx);
}

namespace {

struct list_acc {
  KELU_DOC *first = nullptr, *last = nullptr;
};

// The raw document is a view on memory that does not outlast the run, so its bytes are copied into
// the result pool. node needs no copy: visit_doc builds it in ctx->pool, which is that same pool.
zvrc list_visitor(KELU_EXEC *ctx, KELU_DOC *doc, int64_t *) {
  list_acc *acc = (list_acc *)ctx->opaque;
  void *bytes = nullptr;
  int size = 0;
  zvrc rc = kul_as_buf(doc->raw, &bytes, &size);
  if (rc) return rc;
  KELU_DOC *d = zvpool_new<KELU_DOC>(ctx->pool);
  KUL *k = (KUL *)zvpool_calloc(sizeof(KUL), ctx->pool);
  void *copy = zvpool_alloc((size_t)size, ctx->pool);
  if (!d || !k || !copy) return zvrc_alloc_error();
  memcpy(copy, bytes, (size_t)size);
  if ((rc = kul_init_from_buf(k, copy, size))) return rc;
  d->id = doc->id;
  d->raw = k;
  d->node = doc->node;
  d->prev = acc->last;
  if (acc->last)
    acc->last->next = d;
  else
    acc->first = d;
  acc->last = d;
  return 0;
}

}  // namespace

static zvrc run_list(KELU *db, QUL *q, int64_t limit, zvxstr *log, zvpool *pool, KELU_DOC **out) {
  list_acc acc;
  KELU_EXEC ctx{};
  ctx.db = db;
  ctx.q = q;
  ctx.visitor = list_visitor;
  ctx.opaque = &acc;
  ctx.limit = limit;
  ctx.log = log;
  ctx.pool = pool;
  zvrc rc = kelu_exec(&ctx);
  *out = rc ? nullptr : acc.first;
  return rc;
}

zvrc kelu_list(KELU *db, QUL *q, KELU_DOC **out, int64_t limit, zvpool *pool) {
  if (out) *out = nullptr;
  if (!db || !q || !out || !pool) return ZV_ERROR_INVALID_ARGS;
  return run_list(db, q, limit, nullptr, pool, out);
}

static zvrc list_make(KELU *db, QUL *q, const char *coll, const char *text, int64_t limit, zvxstr *log,
                      KELU_LIST **out) {
  if (out) *out = nullptr;
  if (!db || !out || (!q && !text)) return ZV_ERROR_INVALID_ARGS;
  zvpool *pool = zvpool_create(1024);
  KELU_LIST *l = pool ? zvpool_new<KELU_LIST>(pool) : nullptr;
  if (!l) {
    zvpool_destroy(pool);
    return zvrc_alloc_error();
  }
  l->db = db;
  l->pool = pool;
  zvrc rc = 0;
  // l->q is set only for a query made here; one passed in stays the caller's and is not destroyed
  // with the list.
  if (!q) {
    rc = qul_create(&l->q, coll, text);
    q = l->q;
  }
  if (!rc) rc = run_list(db, q, limit, log, pool, &l->first);
  if (rc) {
    qul_destroy(&l->q);
    zvpool_destroy(pool);
    return rc;
  }
  *out = l;
  return 0;
}

zvrc kelu_list_text_log(KELU *db, const char *coll, const char *text, int64_t limit, zvxstr *log, KELU_LIST **out) {
  return list_make(db, nullptr, coll, text, limit, log, out);
}
zvrc kelu_list_text(KELU *db, const char *coll, const char *text, int64_t limit, KELU_LIST **out) {
  return list_make(db, nullptr, coll, text, limit, nullptr, out);
}
zvrc kelu_list_query(KELU *db, QUL *q, int64_t limit, zvxstr *log, KELU_LIST **out) {
  if (!q) return ZV_ERROR_INVALID_ARGS;
  return list_make(db, q, nullptr, nullptr, limit, log, out);
}

void kelu_list_destroy(KELU_LIST **pl) {
  if (!pl || !*pl) return;
  KELU_LIST *l = *pl;
  *pl = nullptr;
  // The list itself lies in its pool, so the query is destroyed first and l is not touched
  // afterwards.
  qul_destroy(&l->q);
  zvpool_destroy(l->pool);
}

// --- Joins of projections ------------------------------------------------------------------------------

zvrc kelu_get_in_query(int64_t id, const char *coll, KUL **out, kelu_exec_state *es) {
  if (!es || !es->ctx) return ZV_ERROR_INVALID_ARGS;
  return kelu_get_locked(es->ctx->db, coll, id, KELU_LOCK_EXISTING, out);
}

zvrc kelu_join_lookup(kelu_exec_state *es, int64_t id, const char *coll, KUL_NODE **out) {
  *out = nullptr;
  if (!es || !es->ctx) return ZV_ERROR_INVALID_ARGS;
  std::pair<int64_t, std::string> key(id, coll);
  // Documents that name the same target share one loaded tree, keyed by id and collection.
  auto it = es->joins.find(key);
  if (it != es->joins.end()) {
    *out = it->second;
    return 0;
  }
  zvpool *pool = es->ctx->pool;
  if (!pool) {
    if (es->join_pool && zvpool_chunk_used(es->join_pool) >= 10485761) {
      es->joins.clear();
      zvpool_destroy(es->join_pool);
      es->join_pool = zvpool_create(1048576);
    } else if (!es->join_pool) {
      es->join_pool = zvpool_create(512);
    }
    pool = es->join_pool;
    if (!pool) return zvrc_alloc_error();
  }
  KUL *doc = nullptr;
  zvrc rc = kelu_get_in_query(id, coll, &doc, es);
  // A reference that leads nowhere is no failure: the join yields null. Such misses are not
  // cached, so each later one is looked up again.
  if (rc == ZVKV_ERROR_NOTFOUND || rc == ZV_ERROR_NOT_EXISTS || rc == KELU_ERROR_INVALID_COLLECTION_NAME) return 0;
  if (rc) return rc;
  KUL_NODE *tree = nullptr;
  // The tree must outlast doc, which is destroyed right after, because the cache hands the tree
  // out again.
  rc = kul_to_node_nocache(doc, &tree, true, pool);
  kul_destroy(&doc);
  if (rc) return rc;
  try {
    es->joins[key] = tree;
  } catch (const std::bad_alloc &) {
    return zvrc_alloc_error();
  }
  *out = tree;
  return 0;
}
