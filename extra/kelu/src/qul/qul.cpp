// Compiled queries: creation from a text, placeholder bindings (shared, reference-counted
// value records), the accessors execution reads, and the matcher that walks one stored
// document depth-first and advances every filter's step chain level by level.
// Negated parts ("and not", "or not") are decided only when nothing can change them any more,
// so the result never depends on the order of a document's members.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qul.h"
#include "zvre.h"

// Prepares a parsed query for repeated matching and runs it against documents. qul_create_ex
// builds the tree in a pool and mstate_create attaches a state record to each block and filter;
// setters make heap values that bind_value attaches to placeholders. qul_matched rewinds the
// states and has on_node called for document nodes, where eval_group advances filters through
// filter_advance and step_try and folds their results with combine. Progress is stored in the
// query itself, so one QUL can match only one document at a time.
struct qul_filter_state {
  uint8_t matched;
  // Level of the last node a step accepted, -1 before the first; the chain can go on only one
  // level below it.
  int32_t level;
  QUPX_STEP *first, *last;
  QUPX_FILTER *filter;
};

struct qul_block_state {
  uint8_t matched;
};

// Flat arrays over the whole filter tree, so that rewind and qul_reset need no recursion. The
// counts are write positions while fill_block runs and array sizes afterwards.
struct qul_mstate {
  int nblocks, nfilters, nsteps, nexprs;
  qul_block_state *blocks;
  qul_filter_state *filters;
  QUPX_STEP **steps;
  QUPX_EXPR **exprs;
};

namespace {

// --- Match state ---------------------------------------------------------------------------------

struct tree_counts {
  int blocks = 0, filters = 0, steps = 0, exprs = 0;
};

// Follows next and also a nested key condition on the left. fill_expr must visit the same nodes,
// as the arrays are sized from these counts.
void count_expr(QUPX_EXPR *e, tree_counts &c) {
  for (; e; e = e->next) {
    c.exprs++;
    if (e->left && e->left->kind == QUPX_KIND_EXPR) count_expr((QUPX_EXPR *)e->left, c);
  }
}

void count_block(QUPX_BLOCK *b, tree_counts &c) {
  c.blocks++;
  for (QUPX_ELEMENT *e = b->first; e; e = e->next) {
    if (e->kind == QUPX_KIND_BLOCK) {
      count_block((QUPX_BLOCK *)e, c);
    } else if (e->kind == QUPX_KIND_FILTER) {
      c.filters++;
      for (QUPX_STEP *s = ((QUPX_FILTER *)e)->first; s; s = s->next) {
        c.steps++;
        if (s->skind == QUPX_STEP_EXPR) count_expr((QUPX_EXPR *)s->value, c);
      }
    }
  }
}

void fill_expr(QUPX_EXPR *e, qul_mstate *m) {
  for (; e; e = e->next) {
    m->exprs[m->nexprs++] = e;
    if (e->left && e->left->kind == QUPX_KIND_EXPR) fill_expr((QUPX_EXPR *)e->left, m);
  }
}

// Second pass over the tree that count_block measured; a node visited here but not counted there
// would be written past the end of its array.
void fill_block(QUPX_BLOCK *b, qul_mstate *m) {
  b->mstate = &m->blocks[m->nblocks++];
  for (QUPX_ELEMENT *e = b->first; e; e = e->next) {
    if (e->kind == QUPX_KIND_BLOCK) {
      fill_block((QUPX_BLOCK *)e, m);
    } else if (e->kind == QUPX_KIND_FILTER) {
      QUPX_FILTER *f = (QUPX_FILTER *)e;
      qul_filter_state *fs = &m->filters[m->nfilters++];
      fs->filter = f;
      fs->first = f->first;
      for (QUPX_STEP *s = f->first; s; s = s->next) {
        fs->last = s;
        m->steps[m->nsteps++] = s;
        if (s->skind == QUPX_STEP_EXPR) fill_expr((QUPX_EXPR *)s->value, m);
      }
      f->mstate = fs;
    }
  }
}

// Counts first, then allocates each array once at its full size. A primary-key filter gets no
// states, because qul_matched answers it without them. After a failure the caller destroys the
// context, which also frees what the pool already gave.
zvrc mstate_create(QUL *q) {
  zvpool *pool = q->ctx->pool;
  qul_mstate *m = zvpool_new<qul_mstate>(pool);
  if (!m) return zvrc_alloc_error();
  tree_counts c;
  if (q->ctx->filter && !(q->ctx->filter->flags & QUPX_BLOCK_PK)) count_block(q->ctx->filter, c);
  m->blocks = zvpool_new_array<qul_block_state>(pool, (size_t)c.blocks + 1);
  m->filters = zvpool_new_array<qul_filter_state>(pool, (size_t)c.filters + 1);
  m->steps = zvpool_new_array<QUPX_STEP *>(pool, (size_t)c.steps + 1);
  m->exprs = zvpool_new_array<QUPX_EXPR *>(pool, (size_t)c.exprs + 1);
  if (!m->blocks || !m->filters || !m->steps || !m->exprs) return zvrc_alloc_error();
  if (q->ctx->filter && !(q->ctx->filter->flags & QUPX_BLOCK_PK)) fill_block(q->ctx->filter, m);
  q->mstate = m;
  return 0;
}

// Level -1 makes level 0 the next one a filter accepts, and start_level -1 marks a step as
// untried. The prematched marks stay; only a full qul_reset clears them.
void rewind(qul_mstate *m) {
  for (int i = 0; i < m->nblocks; i++) m->blocks[i].matched = 0;
  for (int i = 0; i < m->nfilters; i++) {
    m->filters[i].matched = 0;
    m->filters[i].level = -1;
  }
  for (int i = 0; i < m->nsteps; i++) m->steps[i]->start_level = m->steps[i]->end_level = -1;
}

// --- Bindings ----------------------------------------------------------------------------------------

void free_value(QUL_VALUE *v) {
  void *payload = nullptr;
  switch (v->type) {
    case QUL_VALUE_STR: payload = (void *)v->v.str; break;
    case QUL_VALUE_JSON: payload = v->v.node; break;
    case QUL_VALUE_REGEXP: payload = v->v.re ? (void *)zvre_pattern(v->v.re) : nullptr; break;
    default: break;
  }
  if (v->release && payload) v->release(payload, v->opaque);
  if (v->type == QUL_VALUE_REGEXP) zvre_destroy(v->v.re);
  free(v);
}

void unbind(QUPX_STRING *ph) {
  QUL_VALUE *v = ph->bound;
  ph->bound = nullptr;
  if (v && --v->refs <= 0) free_value(v);
}

// These expressions are not freed with the pool, so qul_destroy needs this as well as bind_value.
void drop_cached_patterns(QUPX_CTX *ctx) {
  for (QUPX_OP *o = ctx->ops_first; o; o = o->next) {
    if (o->op == QUPX_OP_RE && o->re) {
      zvre_destroy((zvre *)o->re);
      o->re = nullptr;
    }
  }
}

bool in_projection(const QUPX_STRING *ph) { return ph->flags & (QUPX_STR_MEMBER | QUPX_STR_FIELD); }

// Binds v (refs 0, heap) by name or position; on failure v and its payload are released.
zvrc bind_value(QUL *q, const char *name, int pos, QUL_VALUE *v) {
  // v is consumed on every path, this one included, so a setter must not touch it after the call.
  if (!q) {
    free_value(v);
    return ZV_ERROR_INVALID_ARGS;
  }
  char posname[32];
  if (!name) {
    // Position 2 looks for the placeholder named "?2".
    snprintf(posname, sizeof posname, "?%d", pos);
    name = posname;
  }
  zvrc rc = QUL_ERROR_INVALID_PLACEHOLDER;
  for (QUPX_STRING *ph = q->ctx->ph_first; ph; ph = ph->pnext) {
    if (strcmp(ph->value, name)) continue;
    // Placeholders inside a projection take strings only. Another type undoes the whole call,
    // including placeholders of the same name bound earlier in this loop.
    if (in_projection(ph) && v->type != QUL_VALUE_STR) {
      rc = QUL_ERROR_INVALID_PLACEHOLDER_VALUE_TYPE;
      break;
    }
    unbind(ph);
    ph->bound = v;
    // One reference per placeholder: a name used twice in the query ends with refs 2.
    v->refs++;
    rc = 0;
    if (name == posname) break;  // a position names one placeholder
  }
  if (rc) {
    // Undo this call's bindings, then release what the setter made.
    for (QUPX_STRING *ph = q->ctx->ph_first; ph; ph = ph->pnext)
      if (ph->bound == v) ph->bound = nullptr;
    // The loop above cleared the pointers without counting down. Values these placeholders had
    // before were already given up by unbind and do not come back.
    v->refs = 0;
    free_value(v);
    return rc;
  }
  drop_cached_patterns(q->ctx);  // a new pattern must be matched as the new pattern
  return 0;
}

QUL_VALUE *new_value(QUL_VALUE_TYPE type) {
  QUL_VALUE *v = (QUL_VALUE *)calloc(1, sizeof(QUL_VALUE));
  if (v) v->type = type;
  return v;
}

void free_text(void *payload, void *) { free(payload); }
// The tree lies inside the pool passed as opaque, so the payload pointer itself is ignored.
void free_tree_pool(void *, void *opaque) { zvpool_destroy((zvpool *)opaque); }

// --- Document walk --------------------------------------------------------------------------------

// Value of an element or group while the walk goes on: true or false, and whether it can still
// change (a filter not yet matched may match at a later node).
struct tri {
  bool value;
  bool final;
};

// Folds results strictly left to right. A final true settles an "or" and a final false an "and";
// otherwise the result is final only if both sides are. Negation flips the value but not its
// finality: in "a and not b" with a matched and b still open, v becomes {true, false} and so does
// the result, and the walk goes on in case b turns up.
tri combine(const QUPX_JOIN *j, tri acc, tri v) {
  if (!j) return v;
  if (j->negated) v.value = !v.value;
  if (j->op == QUPX_OP_OR) {
    if ((acc.value && acc.final) || (v.value && v.final)) return {true, true};
    return {acc.value || v.value, acc.final && v.final};
  }
  if ((!acc.value && acc.final) || (!v.value && v.final)) return {false, true};
  return {acc.value && v.value, acc.final && v.final};
}

struct walk {
  QUL *q;
  zvrc rc = 0;
  bool advance = true;  // false: only evaluate the states reached
  int level = 0;
  const binn *val = nullptr;
  const char *key = nullptr;  // NUL-terminated
  int klen = 0;
};

bool eval_chain(walk &w, QUPX_EXPR *e);

// Whether a step's name is the member's key; most members differ in the first byte.
inline bool name_is(const char *name, const walk &w) {
  if (w.klen > 0 && name[0] != w.key[0]) return false;
  return (int)strlen(name) == w.klen && !memcmp(name, w.key, (size_t)w.klen);
}

// Tests the current node against s and reports the last step it satisfied, which lies beyond s
// when a ** let its successor match too. The two levels record where a step applies; a
// single-level step records its level even when it fails, so a sibling at that level tries it
// again.
bool step_try(walk &w, QUPX_STEP *s, QUPX_STEP **reached) {
  int d = w.level;
  *reached = s;
  switch (s->skind) {
    case QUPX_STEP_FIELD: {
      s->start_level = s->end_level = d;
      if (!s->value || s->value->kind != QUPX_KIND_STRING) {
        w.rc = zvrc_report(ZV_ERROR_ASSERTION);
        return false;
      }
      const char *name = ((QUPX_STRING *)s->value)->value;
      return name_is(name, w);
    }
    case QUPX_STEP_ANY:
      s->start_level = s->end_level = d;
      return true;
    case QUPX_STEP_ANY_DEPTH:
      if (s->start_level < 0) s->start_level = d;
      if (s->next) {
        QUPX_STEP *r;
        if (step_try(w, s->next, &r)) {
          // No deeper level is <= -d, so the ** is closed below this node. The value also keeps
          // the level, by which filter_advance reopens the step once the walk is back at d or
          // above.
          s->end_level = -d;
          *reached = r;
          return true;
        }
        if (w.rc) return false;
      }
      // Keeps the ** open at each deeper level until the walk comes back up to start_level.
      s->end_level = INT_MAX;
      return true;
    case QUPX_STEP_EXPR:
      s->start_level = s->end_level = d;
      return eval_chain(w, (QUPX_EXPR *)s->value);
  }
  return false;
}

// Offers the current node to one filter. For /a/b, node a at level 0 sets fs->level to 0; at level
// 1 step a covers only 0..0 and is passed over, so b is tried, and a hit completes the chain.
void filter_advance(walk &w, QUPX_FILTER *f) {
  qul_filter_state *fs = (qul_filter_state *)f->mstate;
  int d = w.level;
  // Nothing to do when the filter has matched or when this node's parent was not accepted.
  if (fs->matched || fs->level + 1 < d) return;
  // The walk has left the accepted branch for a sibling or a higher node. Steps used at this level
  // or deeper become untried again, while progress above it stays.
  if (fs->level >= d) {
    fs->level = d - 1;
    for (QUPX_STEP *s = fs->first; s; s = s->next)
      if (s->start_level >= d || s->end_level <= -d) s->start_level = s->end_level = -1;
  }
  for (QUPX_STEP *s = fs->first; s; s = s->next) {
    if (s->start_level >= 0 && !(s->start_level <= d && d <= s->end_level)) continue;
    QUPX_STEP *reached;
    if (step_try(w, s, &reached)) {
      fs->level = d;
      if (reached == fs->last) {
        fs->matched = 1;
        w.q->pass = 1;
      }
    }
    // Only the first eligible step is tried, or one node could satisfy two steps in a row; looking
    // ahead is left to ** in step_try.
    return;
  }
}

// Evaluates a block at the current node. Except on an error the loop runs to its end even if the
// outcome is already known, because the remaining filters must see this node to keep their levels
// right.
tri eval_group(walk &w, QUPX_BLOCK *b) {
  qul_block_state *bs = (qul_block_state *)b->mstate;
  if (bs->matched) return {true, true};
  tri acc{false, false};
  for (QUPX_ELEMENT *e = b->first; e; e = e->next) {
    tri v{false, true};
    if (e->kind == QUPX_KIND_BLOCK) {
      v = eval_group(w, (QUPX_BLOCK *)e);
    } else if (e->kind == QUPX_KIND_FILTER) {
      qul_filter_state *fs = (qul_filter_state *)e->mstate;
      if (w.advance) filter_advance(w, (QUPX_FILTER *)e);
      // A match is never undone during a walk, so it is final; a missing one stays open for later
      // nodes.
      v = {fs->matched != 0, fs->matched != 0};
    }
    if (w.rc) return {true, true};
    acc = combine(e == b->first ? nullptr : e->join, acc, v);
  }
  // Only a final true is remembered; a final false is worked out again at the next visit.
  if (acc.value && acc.final) bs->matched = 1;
  return acc;
}

// Evaluates bracket conditions from left to right, without precedence. "x or y and z" is true as
// soon as x or y holds, without looking at z, while "x and y or z" can still become true through
// z.
bool eval_chain(walk &w, QUPX_EXPR *e) {
  QUPX_CTX *ctx = w.q->ctx;
  bool b = false;
  for (QUPX_EXPR *c = e; c; c = c->next) {
    bool v;
    if (c->prematched) {
      v = true;
    } else {
      QUPX_UNIT *left = c->left;
      bool test_value = true;
      v = false;
      if (!left) {
        w.rc = zvrc_report(ZV_ERROR_ASSERTION);
        return false;
      }
      // A nested condition tests the key; the outer operator sees the value only if the key
      // passed.
      if (left->kind == QUPX_KIND_EXPR) {
        QUPX_EXPR *k = (QUPX_EXPR *)left;
        if (!k->left || k->left->kind != QUPX_KIND_STRING || !(((QUPX_STRING *)k->left)->flags & QUPX_STR_STAR)) {
          w.rc = zvrc_report(ZV_ERROR_ASSERTION);
          return false;
        }
        QUL_VALUE *r = qul_unit_value(ctx, k->right, &w.rc);
        if (!r) return false;
        QUL_VALUE kv{};
        kv.type = QUL_VALUE_STR;
        kv.v.str = w.key;
        test_value = qul_match_op(ctx, &kv, (QUPX_OP *)k->op, r, &w.rc);
        if (w.rc) return false;
      } else if (left->kind == QUPX_KIND_STRING) {
        QUPX_STRING *ls = (QUPX_STRING *)left;
        // A single * makes the key itself the left operand, so the member's value is not tested.
        if (ls->flags & QUPX_STR_STAR) {
          QUL_VALUE *r = qul_unit_value(ctx, c->right, &w.rc);
          if (!r) return false;
          QUL_VALUE kv{};
          kv.type = QUL_VALUE_STR;
          kv.v.str = w.key;
          v = qul_match_op(ctx, &kv, (QUPX_OP *)c->op, r, &w.rc);
          test_value = false;
        } else if (!(ls->flags & QUPX_STR_DOUBLE_STAR)) {
          // A plain name limits the condition to the member of that name; ** skips this test and
          // accepts any key.
          test_value = name_is(ls->value, w);
        }
      } else {
        w.rc = zvrc_report(ZV_ERROR_ASSERTION);
        return false;
      }
      if (test_value && !w.rc) {
        QUL_VALUE *r = qul_unit_value(ctx, c->right, &w.rc);
        if (!r) return false;
        QUL_VALUE lv{};
        lv.type = QUL_VALUE_KUL;
        lv.v.kul = w.val;
        v = qul_match_op(ctx, &lv, (QUPX_OP *)c->op, r, &w.rc);
      }
      if (w.rc) return false;
      if (c != e && c->join && c->join->negated) v = !v;
    }
    if (c == e) {
      b = v;
    } else if (c->join && c->join->op == QUPX_OP_OR) {
      if (b || v) return true;
    } else {
      b = b && v;
    }
  }
  return b;
}

// Return values steer the walk: errors and final results stop it. found tells qul_matched that
// q->matched already holds the answer, be it true or false.
int on_node(int level, binn *val, const char *key, int idx, KUL_VISITOR_CTX *vctx, zvrc *rc) {
  walk &w = *(walk *)vctx->op;
  char pos[24];
  if (!key) {
    // Array elements get their index as key, so /tags/0 can address the first one. pos has to stay
    // valid through eval_group, which reads it as w.key.
    snprintf(pos, sizeof pos, "%d", idx);
    key = pos;
  }
  w.level = level;
  w.val = val;
  w.key = key;
  w.klen = (int)strlen(key);
  tri t = eval_group(w, w.q->ctx->filter);
  w.q->matched = t.value;
  if (w.rc) {
    *rc = w.rc;
    return KUL_VISIT_STOP;
  }
  if (t.final) {
    vctx->found = true;
    return KUL_VISIT_STOP;
  }
  w.q->pass = 0;
  // Children can advance only filters that matched right here; others would be too deep.
  qul_mstate *m = w.q->mstate;
  // For /a/b, a top-level member c leaves the filter's level at -1, so the subtree of c is
  // skipped.
  for (int i = 0; i < m->nfilters; i++)
    if (!m->filters[i].matched && m->filters[i].level == level) return 0;
  return KUL_VISIT_SKIP;
}

}  // namespace

// --- Life cycle -----------------------------------------------------------------------------------

zvrc qul_create_ex(QUL **out, const char *collection, const char *text, uint8_t mode) {
  if (!out || !text) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  QUPX_CTX *ctx;
  zvrc rc = qupx_ctx_create(&ctx, text);
  if (rc) return rc;
  ctx->mode = mode;
  zvrc prc = qupx_parse(ctx);
  // With the keep flag a syntax error still yields a query, so that qul_error_text can be read
  // from it. The caller then gets a non-zero code and an object it has to destroy.
  if (prc && !(prc == QUL_ERROR_QUERY_PARSE && (mode & QUPX_MODE_KEEP_ON_ERROR))) {
    qupx_ctx_destroy(&ctx);
    return prc;
  }
  // The QUL lies in the context's own pool, so destroying the context frees it too.
  QUL *q = zvpool_new<QUL>(ctx->pool);
  if (!q) {
    qupx_ctx_destroy(&ctx);
    return zvrc_alloc_error();
  }
  q->ctx = ctx;
  q->query = ctx->query;
  if (prc) {
    *out = q;
    return prc;
  }
  // A collection passed by the caller wins over the one named in the text.
  if (collection && *collection) {
    q->collection = zvpool_strdup_simple(ctx->pool, collection);
    if (!q->collection) rc = zvrc_alloc_error();
  } else if (ctx->collection) {
    q->collection = ctx->collection;
  } else {
    rc = QUL_ERROR_NO_COLLECTION;
  }
  if (!rc) rc = mstate_create(q);
  if (rc) {
    qupx_ctx_destroy(&ctx);
    return rc;
  }
  rewind(q->mstate);
  *out = q;
  return 0;
}

zvrc qul_create(QUL **out, const char *collection, const char *text) { return qul_create_ex(out, collection, text, 0); }

void qul_destroy(QUL **pq) {
  if (!pq || !*pq) return;
  QUPX_CTX *ctx = (*pq)->ctx;
  // Bound values lie outside the pool and are reachable only through the tree, so they must be
  // released before the context goes.
  for (QUPX_STRING *ph = ctx->ph_first; ph; ph = ph->pnext) unbind(ph);
  drop_cached_patterns(ctx);
  qupx_ctx_destroy(&ctx);
  *pq = nullptr;
}

// Readies the query for another run. Bindings survive unless release_placeholders is set, and
// prematched marks survive unless full is.
void qul_reset(QUL *q, bool full, bool release_placeholders) {
  if (!q) return;
  q->pass = q->matched = 0;
  // A query kept after a syntax error has no match state.
  if (q->mstate) {
    rewind(q->mstate);
    if (full)
      for (int i = 0; i < q->mstate->nexprs; i++) q->mstate->exprs[i]->prematched = 0;
  }
  if (release_placeholders)
    for (QUPX_STRING *ph = q->ctx->ph_first; ph; ph = ph->pnext) unbind(ph);
}

const char *qul_error_text(const QUL *q) { return q && q->ctx->error_text ? zvxstr_data(q->ctx->error_text) : ""; }

bool qul_has_apply(const QUL *q) {
  return q->ctx->apply || q->ctx->apply_ph || (q->ctx->flags & (QUL_QUERY_DEL | QUL_QUERY_UPSERT));
}
bool qul_is_upsert(const QUL *q) { return q->ctx->flags & QUL_QUERY_UPSERT; }
bool qul_is_count(const QUL *q) { return q->ctx->flags & QUL_QUERY_COUNT; }
bool qul_is_del(const QUL *q) { return q->ctx->flags & QUL_QUERY_DEL; }
bool qul_has_projection(const QUL *q) { return q->ctx->projection || q->ctx->excludes_all; }
bool qul_has_orderby(const QUL *q) { return q->ctx->orderby_count > 0; }
const char *qul_collection(const QUL *q) { return q->collection; }
const char *qul_text_collection(const QUL *q) { return q->ctx->collection; }
size_t qul_estimated_size(const QUL *q) { return zvpool_chunk_size(q->ctx->pool) + sizeof(QUL); }

// Reads skip or limit. An absent one gives 0 and success, the same as an explicit 0; a placeholder
// must be bound to a non-negative integer.
static zvrc get_number(const QUL *q, const QUPX_UNIT *u, int64_t *out) {
  *out = 0;
  if (!u) return 0;
  if (u->kind == QUPX_KIND_INTEGER) {
    *out = ((const QUPX_INTEGER *)u)->value;
    return 0;
  }
  const QUL_VALUE *v = u->kind == QUPX_KIND_STRING ? ((const QUPX_STRING *)u)->bound : nullptr;
  (void)q;
  if (!v || v->type != QUL_VALUE_I64 || v->v.i64 < 0) return QUL_ERROR_INVALID_PLACEHOLDER;
  *out = v->v.i64;
  return 0;
}

zvrc qul_get_skip(const QUL *q, int64_t *out) { return get_number(q, q->ctx->skip, out); }
zvrc qul_get_limit(const QUL *q, int64_t *out) { return get_number(q, q->ctx->limit, out); }

// Null means either that the name is unknown or that nothing is bound to it; a value returned
// still belongs to the query.
QUL_VALUE *qul_placeholder_value(const QUL *q, const char *name) {
  for (QUPX_STRING *ph = q->ctx->ph_first; ph; ph = ph->pnext)
    if (!strcmp(ph->value, name)) return ph->bound;
  return nullptr;
}

// --- Setters ---------------------------------------------------------------------------------------

zvrc qul_set_json_ex(QUL *q, const char *name, int pos, KUL_NODE *node, qul_value_release_fn release, void *opaque) {
  QUL_VALUE *v = new_value(QUL_VALUE_JSON);
  if (!v) {
    // The payload counts as handed over even when the call fails, so the caller must not release
    // it again.
    if (release && node) release(node, opaque);
    return zvrc_alloc_error();
  }
  v->v.node = node;
  v->release = release;
  v->opaque = opaque;
  return bind_value(q, name, pos, v);
}

zvrc qul_set_json(QUL *q, const char *name, int pos, KUL_NODE *node) {
  return qul_set_json_ex(q, name, pos, node, nullptr, nullptr);
}

zvrc qul_set_kul(QUL *q, const char *name, int pos, const KUL *doc) {
  if (!doc) return ZV_ERROR_INVALID_ARGS;
  int size = kul_size(doc);
  zvpool *pool = zvpool_create(size > 0 ? (size_t)size * 2 : 0);
  if (!pool) return zvrc_alloc_error();
  KUL_NODE *node;
  zvrc rc = kul_to_node_nocache(doc, &node, true, pool);
  if (rc) {
    zvpool_destroy(pool);
    return rc;
  }
  // The pool travels as opaque and is destroyed along with the value, also when binding fails.
  return qul_set_json_ex(q, name, pos, node, free_tree_pool, pool);
}

static zvrc set_scalar(QUL *q, const char *name, int pos, QUL_VALUE_TYPE type, void (*fill)(QUL_VALUE *, const void *),
                       const void *arg) {
  QUL_VALUE *v = new_value(type);
  if (!v) return zvrc_alloc_error();
  // fill runs before this function returns, which is why the setters may pass the address of a
  // parameter.
  if (fill) fill(v, arg);
  return bind_value(q, name, pos, v);
}

zvrc qul_set_i64(QUL *q, const char *name, int pos, int64_t x) {
  return set_scalar(q, name, pos, QUL_VALUE_I64, [](QUL_VALUE *v, const void *a) { v->v.i64 = *(const int64_t *)a; },
                    &x);
}
zvrc qul_set_f64(QUL *q, const char *name, int pos, double x) {
  return set_scalar(q, name, pos, QUL_VALUE_F64, [](QUL_VALUE *v, const void *a) { v->v.f64 = *(const double *)a; },
                    &x);
}
zvrc qul_set_null(QUL *q, const char *name, int pos) { return set_scalar(q, name, pos, QUL_VALUE_NULL, nullptr, nullptr); }
zvrc qul_set_bool(QUL *q, const char *name, int pos, bool x) {
  return set_scalar(q, name, pos, QUL_VALUE_BOOL, [](QUL_VALUE *v, const void *a) { v->v.vbool = *(const bool *)a; },
                    &x);
}
// Stores the pointer, so text must outlive the binding; qul_set_str_copy suits shorter-lived text.
// A null text binds a null value instead.
zvrc qul_set_str(QUL *q, const char *name, int pos, const char *text) {
  if (!text) return qul_set_null(q, name, pos);
  return set_scalar(q, name, pos, QUL_VALUE_STR, [](QUL_VALUE *v, const void *a) { v->v.str = (const char *)a; },
                    text);
}

zvrc qul_set_str_copy(QUL *q, const char *name, int pos, const char *text, int len) {
  if (!text || len < 0) return ZV_ERROR_INVALID_ARGS;
  char *copy = (char *)malloc((size_t)len + 1);
  if (!copy) return zvrc_alloc_error();
  memcpy(copy, text, (size_t)len);
  copy[len] = 0;
  QUL_VALUE *v = new_value(QUL_VALUE_STR);
  if (!v) {
    free(copy);
    return zvrc_alloc_error();
  }
  v->v.str = copy;
  v->release = free_text;
  return bind_value(q, name, pos, v);
}

zvrc qul_set_regexp_ex(QUL *q, const char *name, int pos, const char *pattern, qul_value_release_fn release,
                       void *opaque) {
  if (!pattern) return ZV_ERROR_INVALID_ARGS;
  zvre *re = nullptr;
  // Compiling here reports a bad pattern at bind time. As in qul_set_json_ex, the pattern is
  // released on failure too.
  zvrc rc = qul_regexp_compile(pattern, &re);
  QUL_VALUE *v = rc ? nullptr : new_value(QUL_VALUE_REGEXP);
  if (!v) {
    zvre_destroy(re);
    if (release) release((void *)pattern, opaque);
    return rc ? rc : zvrc_alloc_error();
  }
  v->v.re = re;
  v->release = release;
  v->opaque = opaque;
  return bind_value(q, name, pos, v);
}

zvrc qul_set_regexp(QUL *q, const char *name, int pos, const char *pattern) {
  return qul_set_regexp_ex(q, name, pos, pattern, nullptr, nullptr);
}

// --- Matching ---------------------------------------------------------------------------------------

zvrc qul_matched(QUL *q, const KUL *doc, bool *out) {
  if (!q || !doc || !out) return ZV_ERROR_INVALID_ARGS;
  *out = false;
  QUPX_BLOCK *top = q->ctx->filter;
  if (!top) return ZV_ERROR_INVALID_STATE;
  // The primary-key form is answered without reading the document.
  if (top->flags & QUPX_BLOCK_PK) {
    q->pass = q->matched = 1;
    *out = true;
    return 0;
  }
  q->pass = q->matched = 0;
  rewind(q->mstate);
  QUPX_ELEMENT *first = top->first;
  if (first && !first->next && first->kind == QUPX_KIND_FILTER) {
    QUPX_STEP *s = ((QUPX_FILTER *)first)->first;
    if (s && !s->next && (s->skind == QUPX_STEP_ANY || s->skind == QUPX_STEP_ANY_DEPTH)) {
      q->matched = 1;
      *out = true;
      return 0;
    }
  }
  walk w{q};
  KUL_VISITOR_CTX vctx{};
  vctx.root = (void *)doc;
  vctx.op = &w;
  vctx.pos = -1;
  zvrc rc = kul_visit(nullptr, 0, &vctx, on_node);
  if (!rc) rc = w.rc;
  if (rc) return rc;
  if (!vctx.found) {
    // The walk is over: parts still open are decided as they stand.
    w.advance = false;
    // For "/a and not /b" on {"a":1} the walk ends with b unmatched but open, and only here does
    // that become a firm true.
    q->matched = eval_group(w, top).value;
    if (w.rc) return w.rc;
  }
  *out = q->matched;
  return 0;
}

// --- Error texts ------------------------------------------------------------------------------------

namespace {

// Gives null for a code that is not in the list.
const char *explain_text(uint32_t code) {
  switch (code) {
#define QUL_X(c, name, text) \
  case c: return text;
    QUL_ERROR_LIST(QUL_X)
#undef QUL_X
  }
  return nullptr;
}
}  // namespace

const char *qul_explain(locale_t, uint32_t code) { return explain_text(code); }

zvrc qul_init() {
  static std::atomic<bool> done{false};
  bool expected = false;
  // The exchange lets exactly one caller register the explainer, even when several threads start
  // together.
  if (!done.compare_exchange_strong(expected, true)) return 0;
  return zvlog_add_explainer(qul_explain);
}
