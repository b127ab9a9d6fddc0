// Apply and projection on a matched document's tree: the apply clause as a JSON patch (array)
// or merge patch (object), and the projection terms that keep or remove members. Both change
// the tree in place. Joins (a member replaced by a document of another collection) need an
// execution state; without one a join term does not match.
#include <cstring>
#include <string>

#include "kui_scan.h"
#include "qul.h"
#include "zvconv.h"

namespace {

constexpr uint32_t MARK_PATH = 0x01;
constexpr uint32_t MARK_INCLUDED = 0x02;
constexpr uint32_t MARK_PRUNE_BELOW = 0x04;

const char *segment_name(const QUPX_STRING *s) {
  if (s->flags & QUPX_STR_PLACEHOLDER) return s->bound && s->bound->type == QUL_VALUE_STR ? s->bound->v.str : "";
  return s->value;
}

bool name_is(const char *name, size_t nlen, const char *key, int klen) {
  return (int)nlen == klen && !memcmp(name, key, nlen);
}

struct proj_walk {
  QUL *q;
  kelu_exec_state *es;
  zvpool *pool;
};

void mark_included(KUL_NODE *n, uint32_t marks) {
  n->flags |= marks;
  for (KUL_NODE *p = n->parent; p; p = p->parent) p->flags |= MARK_PATH;
}

// Whether a join member ("name<collection") applies to key: the key begins with the name.
const char *join_target(const char *text, const char *key, int klen) {
  const char *lt = strchr(text, '<');
  if (!lt) return nullptr;
  size_t n = (size_t)(lt - text);
  if ((size_t)klen < n || memcmp(text, key, n)) return nullptr;
  return lt[1] ? lt + 1 : nullptr;
}

// A join term at this node: the node's value is an id in another collection, replaced by that
// document. Plain members of a field group match as ordinary inclusions.
bool join_term(const proj_walk &w, QUPX_PROJECTION *t, int level, KUL_NODE *n, const char *key, int klen,
               bool *plain, zvrc *rc) {
  QUPX_STRING *seg = t->first;
  for (int i = 0; i < level && seg; i++) seg = seg->next;
  if (!seg) return false;
  *plain = false;
  const char *coll = nullptr;
  for (QUPX_STRING *m = seg; m && !coll; m = (seg->flags & QUPX_STR_MEMBER) ? m->member : nullptr) {
    if (!(m->flags & QUPX_STR_JOIN)) {
      const char *name = segment_name(m);
      if ((seg->flags & QUPX_STR_MEMBER) && name_is(name, strlen(name), key, klen)) {
        *plain = true;
        t->pos = (int16_t)level;
        return true;
      }
      continue;
    }
    coll = join_target(m->value, key, klen);
  }
  if (!coll || !w.es || !w.pool) return false;
  int64_t id;
  switch (n->type) {
    case KUL_TYPE_I64: id = n->value.i64; break;
    case KUL_TYPE_F64: id = (int64_t)n->value.f64; break;
    case KUL_TYPE_BOOL: id = n->value.vbool ? 1 : 0; break;
    case KUL_TYPE_STR: {
      std::string text(n->value.str ? n->value.str : "", (size_t)n->vsize);
      id = zvconv_atoi(text.c_str());
      break;
    }
    default: return false;
  }
  KUL_NODE *joined = nullptr, *copy = nullptr;
  if ((*rc = kelu_join_lookup(w.es, id, coll, &joined)) || !joined) return false;
  // Each result gets its own copy: the cached tree serves the next results unchanged.
  if ((*rc = kul_node_clone(joined, &copy, w.pool))) return false;
  kul_node_copy_value(n, copy);
  t->pos = (int16_t)level;
  return true;
}

bool plain_term(QUPX_PROJECTION *t, int level, const char *key, int klen) {
  if (t->nseg <= level) return false;
  if (t->pos >= level) t->pos = (int16_t)(level - 1);
  if (t->pos != level - 1) return false;
  QUPX_STRING *seg = t->first;
  for (int i = 0; i < level && seg; i++) seg = seg->next;
  if (!seg) return false;
  bool ok = false;
  if (seg->flags & QUPX_STR_MEMBER) {
    for (QUPX_STRING *m = seg; m && !ok; m = m->member) {
      const char *name = segment_name(m);
      ok = name_is(name, strlen(name), key, klen);
    }
  } else {
    const char *name = segment_name(seg);
    ok = name_is(name, strlen(name), key, klen) || !strcmp(name, "*");
  }
  if (!ok) return false;
  t->pos = (int16_t)level;
  return level == t->nseg - 1;
}

int on_project(int level, KUL_NODE *n, const char *key, int klidx, KUL_VISITOR_CTX *vctx, zvrc *rc) {
  if (level < 0) return 0;
  const proj_walk &w = *(const proj_walk *)vctx->op;
  char pos[24];
  int klen = klidx;
  if (!key || (n->parent && n->parent->type == KUL_TYPE_ARRAY)) {
    klen = snprintf(pos, sizeof pos, "%d", klidx);
    key = pos;
  }
  QUPX_CTX *ctx = w.q->ctx;
  for (QUPX_PROJECTION *t = ctx->projection; t; t = t->next) {
    bool matched, plain = true;
    if ((t->flags & QUPX_PROJ_JOINS) && t->nseg == level + 1)
      matched = join_term(w, t, level, n, key, klen, &plain, rc);
    else
      matched = plain_term(t, level, key, klen);
    if (*rc) return KUL_VISIT_STOP;
    if (!matched) continue;
    if (t->flags & QUPX_PROJ_EXCLUDE) return KUL_VISIT_REMOVE;
    if (plain && (t->flags & QUPX_PROJ_INCLUDE))
      mark_included(n, MARK_INCLUDED);
    else if (!plain && ctx->has_inclusions)
      mark_included(n, MARK_INCLUDED | MARK_PRUNE_BELOW);
  }
  return 0;
}

int on_prune(int level, KUL_NODE *n, const char *, int, KUL_VISITOR_CTX *, zvrc *) {
  if (level < 0) return 0;
  // An included node keeps its whole subtree, also when it lies on the path to another one.
  if ((n->flags & MARK_INCLUDED) && !(n->flags & MARK_PRUNE_BELOW)) return KUL_VISIT_SKIP;
  if (n->flags & (MARK_PATH | MARK_INCLUDED)) return 0;
  return KUL_VISIT_REMOVE;
}

}  // namespace

zvrc qul_apply(QUL *q, KUL_NODE *doc, zvpool *pool) {
  if (!q || !doc || !pool) return ZV_ERROR_INVALID_ARGS;
  QUPX_CTX *ctx = q->ctx;
  KUL_NODE *patch = ctx->apply;
  if (ctx->apply_ph) {
    QUL_VALUE *v = qul_placeholder_value(q, ctx->apply_ph);
    if (!v || v->type != QUL_VALUE_JSON || !v->v.node) return QUL_ERROR_INVALID_PLACEHOLDER_VALUE_TYPE;
    patch = v->v.node;
  }
  if (!patch) return 0;
  // Query texts and bound trees are not checked on the way in; what is stored must parse back.
  zvrc rc = kul_node_check_utf8(patch);
  if (rc) return rc;
  // Patching moves value nodes out of the patch: every document gets its own copy.
  KUL_NODE *copy;
  rc = kul_node_clone(patch, &copy, pool);
  if (rc) return rc;
  return kul_node_patch_or_merge(doc, copy, pool);
}

zvrc qul_project(QUL *q, KUL_NODE *doc, zvpool *pool, kelu_exec_state *es) {
  if (!q || !doc) return ZV_ERROR_INVALID_ARGS;
  QUPX_CTX *ctx = q->ctx;
  if (!ctx->projection) return 0;
  if (ctx->excludes_all) {
    kul_node_clear_value(doc);
    return 0;
  }
  for (QUPX_PROJECTION *t = ctx->projection; t; t = t->next) {
    t->pos = -1;
    t->nseg = 0;
    for (QUPX_STRING *s = t->first; s; s = s->next) {
      t->nseg++;
      for (QUPX_STRING *m = s; m; m = (s->flags & QUPX_STR_MEMBER) ? m->member : nullptr)
        if ((m->flags & QUPX_STR_PLACEHOLDER) && (!m->bound || m->bound->type != QUL_VALUE_STR))
          return QUL_ERROR_INVALID_PLACEHOLDER_VALUE_TYPE;
    }
  }
  proj_walk w{q, es, pool};
  KUL_VISITOR_CTX vctx{};
  vctx.root = doc;
  vctx.op = &w;
  vctx.pool = pool;
  vctx.pos = -1;
  zvrc rc = kul_node_visit(doc, 0, &vctx, on_project);
  if (rc || !ctx->has_inclusions) return rc;
  KUL_VISITOR_CTX pctx{};
  pctx.root = doc;
  pctx.pool = pool;
  pctx.pos = -1;
  return kul_node_visit(doc, 0, &pctx, on_prune);
}

zvrc qul_apply_and_project(QUL *q, const KUL *doc, KUL_NODE **out, kelu_exec_state *es, zvpool *pool) {
  if (!q || !doc || !out || !pool) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  QUPX_CTX *ctx = q->ctx;
  if (!ctx->apply && !ctx->apply_ph && !ctx->projection) return 0;
  KUL_NODE *tree = nullptr;
  zvrc rc = kul_to_node(doc, &tree, false, pool);
  if (!rc) rc = qul_apply(q, tree, pool);
  if (!rc) rc = qul_project(q, tree, pool, es);
  if (!rc) *out = tree;
  return rc;
}
