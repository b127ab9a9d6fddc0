// Node trees: building and editing with parent links kept right, deep copy, ordering, the
// tree and document visitors, and the conversions between trees and KUL documents. Every
// recursion is bounded by the 999-level nesting limit, also when a tree is written to binn,
// so no document is stored that could not be read back. Objects are written with a key set
// beside them, so a tree of n members converts in linear time.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kul_int.h"
#include "kul_json.h"
#include "zvconv.h"

namespace {

// Builds and reads trees whose child lists are doubly linked, with the first child's prev naming
// the last, so an append needs no walk. kul_node_add and kul_node_remove keep that rule and the
// array positions; the add functions, the deep copy and the document reader all link through
// kul_node_add. The way back to bytes is a recursion in which fill_container writes one container
// and add_child writes one member, building nested containers apart before putting them into their
// parent. Visitors and comparison walk the same links. Nodes are not freed singly: whatever is
// unlinked or half built stays in its pool.
inline bool is_container(const KUL_NODE *n) {
  return n && (n->type == KUL_TYPE_OBJECT || n->type == KUL_TYPE_ARRAY);
}

// Shared first step of the typed add functions: checks the arguments, makes a node with its key
// copied, and links it. The node is already in the tree on return, so callers fill in the value
// afterwards through out. out is nulled before the checks, so a failed call leaves null there
// rather than an old pointer.
zvrc new_child(KUL_NODE *parent, const char *key, KUL_TYPE type, KUL_NODE **out, zvpool *pool) {
  if (out) *out = nullptr;
  if (!parent || !pool || !is_container(parent)) return ZV_ERROR_INVALID_ARGS;
  if (parent->type == KUL_TYPE_OBJECT && !key) return ZV_ERROR_INVALID_ARGS;
  KUL_NODE *n = (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), pool);
  if (!n) return zvrc_report(zvrc_alloc_error());
  // Only object members carry a key. Under an array a given key is ignored and kul_node_add sets
  // the position.
  if (parent->type == KUL_TYPE_OBJECT) {
    size_t kl = strlen(key);
    char *k = zvpool_strndup_simple(pool, key, kl);
    if (!k) return zvrc_report(zvrc_alloc_error());
    n->key = k;
    n->klidx = (int)kl;
  }
  n->type = type;
  kul_node_add(parent, n);
  if (out) *out = n;
  return 0;
}

}  // namespace

// Links in constant time by using the first child's prev as the tail pointer. The old next, prev
// and parent of child are overwritten without a look, so a node that still sits in another list
// must be unlinked first, or that list would run on into this one. The child's own children are
// not touched.
void kul_node_add(KUL_NODE *parent, KUL_NODE *child) {
  if (!parent || !child) return;
  child->next = nullptr;
  child->prev = nullptr;
  child->parent = parent;
  KUL_NODE *first = parent->child;
  // A single child has a null prev and is its own last; with two or more, first->prev is the last.
  KUL_NODE *last = first ? (first->prev ? first->prev : first) : nullptr;
  if (parent->type == KUL_TYPE_ARRAY) {
    child->key = nullptr;
    // Continues from the last element's position instead of counting, which holds as long as
    // positions in the list are consecutive.
    child->klidx = last ? last->klidx + 1 : 0;
  }
  if (!first) {
    parent->child = child;
    return;
  }
  last->next = child;
  child->prev = last;
  // Moves the tail pointer to the new child. When the list held one child, first and last are the
  // same node, and this sets its prev for the first time.
  first->prev = child;
}

zvrc kul_node_add_str(KUL_NODE *parent, const char *key, const char *text, int len, KUL_NODE **out, zvpool *pool) {
  KUL_NODE *n;
  zvrc rc = new_child(parent, key, KUL_TYPE_STR, &n, pool);
  if (rc) return rc;
  // The node was linked by new_child before this copy, so if the copy fails the parent keeps a
  // text node without a value. A null text gives that same node with success.
  if (text) {
    size_t l = len < 0 ? strlen(text) : (size_t)len;
    char *s = zvpool_strndup_simple(pool, text, l);
    if (!s) return zvrc_report(zvrc_alloc_error());
    n->value.str = s;
    n->vsize = (int)l;
  }
  if (out) *out = n;
  return 0;
}

zvrc kul_node_add_i64(KUL_NODE *parent, const char *key, int64_t v, KUL_NODE **out, zvpool *pool) {
  KUL_NODE *n;
  zvrc rc = new_child(parent, key, KUL_TYPE_I64, &n, pool);
  if (rc) return rc;
  n->value.i64 = v;
  if (out) *out = n;
  return 0;
}

zvrc kul_node_add_f64(KUL_NODE *parent, const char *key, double v, KUL_NODE **out, zvpool *pool) {
  KUL_NODE *n;
  zvrc rc = new_child(parent, key, KUL_TYPE_F64, &n, pool);
  if (rc) return rc;
  n->value.f64 = v;
  if (out) *out = n;
  return 0;
}

zvrc kul_node_add_bool(KUL_NODE *parent, const char *key, bool v, KUL_NODE **out, zvpool *pool) {
  KUL_NODE *n;
  zvrc rc = new_child(parent, key, KUL_TYPE_BOOL, &n, pool);
  if (rc) return rc;
  n->value.vbool = v;
  if (out) *out = n;
  return 0;
}

// Nothing is left to fill in for a null, and none is handed back, hence the null out.
zvrc kul_node_add_null(KUL_NODE *parent, const char *key, zvpool *pool) {
  return new_child(parent, key, KUL_TYPE_NULL, nullptr, pool);
}

zvrc kul_node_add_object(KUL_NODE *parent, const char *key, KUL_NODE **out, zvpool *pool) {
  return new_child(parent, key, KUL_TYPE_OBJECT, out, pool);
}

zvrc kul_node_add_array(KUL_NODE *parent, const char *key, KUL_NODE **out, zvpool *pool) {
  return new_child(parent, key, KUL_TYPE_ARRAY, out, pool);
}

// Relinks the neighbours and repairs the tail pointer in first->prev. A child that is not in
// parent's list is left alone, since its prev does not lead back to it through next.
void kul_node_remove(KUL_NODE *parent, KUL_NODE *child) {
  if (!parent || !child || !parent->child) return;
  KUL_NODE *first = parent->child;
  KUL_NODE *last = first->prev ? first->prev : first;
  KUL_NODE *after = child->next;
  if (child == first) {
    parent->child = after;
    // The new first child inherits the tail pointer, unless it is now the single child, whose prev
    // must be null. From a, b, c without a: b->prev becomes c; from a, b without a: b->prev
    // becomes null.
    if (after) after->prev = after == last ? nullptr : last;
  } else {
    KUL_NODE *pv = child->prev;
    if (!pv || pv->next != child) return;  // not a child of parent
    pv->next = after;
    // Without the last child the tail pointer steps back to pv, or to null when just the first
    // child remains. Otherwise the next sibling's prev is joined to pv.
    if (child == last)
      first->prev = pv == first ? nullptr : pv;
    else
      after->prev = pv;
  }
  // Positions close up: taking position 1 out of 0, 1, 2, 3 turns the old 2 and 3 into 1 and 2.
  // This makes removal from an array linear in the elements that follow.
  if (parent->type == KUL_TYPE_ARRAY)
    for (KUL_NODE *n = after; n; n = n->next) n->klidx--;
  // The removed node keeps its own children: detached subtrees stay whole.
  child->next = child->prev = child->parent = nullptr;
}

// Because type stays, a cleared object is an empty object and a cleared text is one with no value.
// The former children still point to n as their parent, but n no longer reaches them.
void kul_node_clear_value(KUL_NODE *n) {
  if (!n) return;
  n->child = nullptr;
  n->vsize = 0;
  memset(&n->value, 0, sizeof(n->value));
}

KUL_NODE *kul_node_member(const KUL_NODE *obj, const char *key) {
  if (!obj || !key || obj->type != KUL_TYPE_OBJECT) return nullptr;
  size_t n = strlen(key);
  for (KUL_NODE *c = obj->child; c; c = c->next) {
    // klidx is the key's byte length here, and the key may lack a NUL, so length and bytes are
    // compared instead of using strcmp. With duplicate keys the first member wins.
    if (c->key && (size_t)c->klidx == n && memcmp(c->key, key, n) == 0) return c;
  }
  return nullptr;
}

int kul_node_children_count(const KUL_NODE *n) {
  int c = 0;
  if (n)
    for (const KUL_NODE *x = n->child; x; x = x->next) c++;
  return c;
}

// Moves content by sharing pointers, not by copying: afterwards both nodes name the same child
// list, whose parent links lead to target. source should then be treated as spent, because an edit
// through it would change target's children. Target keeps its own key, position and siblings.
void kul_node_copy_value(KUL_NODE *target, const KUL_NODE *source) {
  if (!target || !source || target == source) return;
  target->child = source->child;
  target->vsize = source->vsize;
  target->type = source->type;
  target->value = source->value;
  for (KUL_NODE *c = target->child; c; c = c->next) c->parent = target;
}

// --- Deep copy ------------------------------------------------------------------------------

static zvrc clone_into(const KUL_NODE *src, KUL_NODE *dst, zvpool *pool, int depth) {
  // The level is checked for scalars too, so the recursion ends at the limit whatever the node is.
  // dst must arrive zeroed: its links and any value that is not set below are taken to be null.
  if (depth >= KUL_MAX_DEPTH) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
  dst->type = src->type;
  dst->vsize = src->vsize;
  dst->klidx = src->klidx;
  dst->flags = src->flags;
  if (src->key) {
    // The copied key gets its own NUL, which a key pointing into a document's bytes does not have.
    char *k = zvpool_strndup_simple(pool, src->key, src->klidx > 0 ? (size_t)src->klidx : 0);
    if (!k) return zvrc_report(zvrc_alloc_error());
    dst->key = k;
  }
  if (src->type == KUL_TYPE_STR) {
    if (src->value.str) {
      char *s = zvpool_strndup_simple(pool, src->value.str, (size_t)src->vsize);
      if (!s) return zvrc_report(zvrc_alloc_error());
      dst->value.str = s;
    }
  } else if (!is_container(src)) {
    dst->value = src->value;
  }
  // Children of a scalar node are not followed, in case one still has a child pointer.
  for (const KUL_NODE *c = src->child; is_container(src) && c; c = c->next) {
    KUL_NODE *n = (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), pool);
    if (!n) return zvrc_report(zvrc_alloc_error());
    zvrc rc = clone_into(c, n, pool, depth + 1);
    if (rc) return rc;
    int klidx = n->klidx;
    // The subtree is complete before it is linked, so a failure below never leaves a partial child
    // in dst. In an array this call also numbers the copies from 0.
    kul_node_add(dst, n);
    if (dst->type == KUL_TYPE_OBJECT) n->klidx = klidx;
  }
  return 0;
}

// The copy's root has no parent or siblings even when src sits inside a tree, so it can be passed
// to kul_node_add directly; it does keep src's key, position and flags. out stays null on failure.
zvrc kul_node_clone(const KUL_NODE *src, KUL_NODE **out, zvpool *pool) {
  if (!src || !out || !pool) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  KUL_NODE *n = (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), pool);
  if (!n) return zvrc_report(zvrc_alloc_error());
  zvrc rc = clone_into(src, n, pool, 0);
  if (rc) return rc;
  *out = n;
  return 0;
}

// --- Ordering -------------------------------------------------------------------------------

static int cmp_keys(const KUL_NODE *a, const KUL_NODE *b) {
  // Length decides before bytes, so "b" sorts before "aa". Any fixed order will do for lining up
  // members, and this one settles most pairs without reading the keys.
  if (a->klidx != b->klidx) return a->klidx < b->klidx ? -1 : 1;
  if (a->klidx <= 0) return 0;
  return memcmp(a->key, b->key, (size_t)a->klidx);
}

// A null node sorts before any other and two nulls are equal, which lets callers pass the result
// of a failed lookup. A failure is reported through rc alone while the return value may still be
// 0, so rc has to be read before 0 is taken to mean equal.
static int compare_rec(const KUL_NODE *a, const KUL_NODE *b, zvrc *rc, int depth) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  // Nodes of different types never compare equal: an I64 1 and an F64 1.0 differ.
  if (a->type != b->type) return (int)a->type - (int)b->type;
  if (depth >= KUL_MAX_DEPTH) {
    if (rc) *rc = KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
    return 0;
  }
  switch (a->type) {
    case KUL_TYPE_BOOL: return (int)a->value.vbool - (int)b->value.vbool;
    case KUL_TYPE_I64: return a->value.i64 < b->value.i64 ? -1 : a->value.i64 > b->value.i64 ? 1 : 0;
    case KUL_TYPE_F64: {
      double x = a->value.f64, y = b->value.f64;
      if (!std::isfinite(x) || !std::isfinite(y)) {
        if (x != x || y != y) return (x != x) - (y != y);  // NaN lowest, equal to NaN
        return x < y ? -1 : x > y ? 1 : 0;
      }
      char ba[KUL_DBL_BUF], bb[KUL_DBL_BUF];
      // Finite doubles are compared through their formatted text, so values that differ past the
      // formatted decimals count as equal.
      int la = kul_format_double_cmp(x, ba), lb = kul_format_double_cmp(y, bb);
      return zvconv_cmp_number_texts(ba, la, bb, lb);
    }
    case KUL_TYPE_STR: {
      int la = a->value.str ? a->vsize : 0, lb = b->value.str ? b->vsize : 0;
      // Texts order by length first, as keys do: "z" comes before "ab". A text node with no value
      // equals an empty text.
      if (la != lb) return la < lb ? -1 : 1;
      return la ? memcmp(a->value.str, b->value.str, (size_t)la) : 0;
    }
    case KUL_TYPE_OBJECT: {
      int ca = kul_node_children_count(a), cb = kul_node_children_count(b);
      // The member count decides before any content, so {"a":9} sorts before {"a":1,"b":1}. Equal
      // counts also let the loop below index both lists with one i.
      if (ca != cb) return ca < cb ? -1 : 1;
      std::vector<const KUL_NODE *> ma, mb;
      try {
        // The full size is reserved inside the try, so the push_back calls after it do not
        // allocate and need no handler of their own.
        ma.reserve((size_t)ca);
        mb.reserve((size_t)cb);
      } catch (...) {
        if (rc) *rc = zvrc_report(zvrc_alloc_error());
        return 0;
      }
      for (const KUL_NODE *c = a->child; c; c = c->next) ma.push_back(c);
      for (const KUL_NODE *c = b->child; c; c = c->next) mb.push_back(c);
      auto less = [](const KUL_NODE *x, const KUL_NODE *y) { return cmp_keys(x, y) < 0; };
      // Sorting pointers lines members up by key and leaves both trees as they were. The stable
      // sort keeps duplicate keys in their list order, so they are paired the same way on both
      // sides.
      std::stable_sort(ma.begin(), ma.end(), less);
      std::stable_sort(mb.begin(), mb.end(), less);
      for (size_t i = 0; i < ma.size(); i++) {
        int k = cmp_keys(ma[i], mb[i]);
        // The first pair of keys that differs decides; values are compared just for members whose
        // keys match.
        if (k) return k < 0 ? -1 : 1;
        int v = compare_rec(ma[i], mb[i], rc, depth + 1);
        if (v) return v;
      }
      return 0;
    }
    case KUL_TYPE_ARRAY: {
      const KUL_NODE *x = a->child, *y = b->child;
      // Unlike objects, arrays compare element by element before length counts: [2] sorts after
      // [1,5], while [1] sorts before [1,5] as its prefix.
      for (; x && y; x = x->next, y = y->next) {
        int v = compare_rec(x, y, rc, depth + 1);
        if (v) return v;
      }
      return x ? 1 : y ? -1 : 0;
    }
    default: return 0;
  }
}

int kul_node_compare(const KUL_NODE *a, const KUL_NODE *b, zvrc *rc) {
  if (rc) *rc = 0;
  return compare_rec(a, b, rc, 0);
}

// --- Visitors ---------------------------------------------------------------------------------

static zvrc visit_level(KUL_NODE *n, int level, KUL_VISITOR_CTX *ctx, kul_node_visitor cb) {
  if (level >= KUL_MAX_DEPTH) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
  for (KUL_NODE *c = n->child; c && !ctx->terminate;) {
    // Read before the callback and the removal, since kul_node_remove clears c->next. A callback
    // must therefore leave the following sibling in place.
    KUL_NODE *next = c->next;
    zvrc rc = 0;
    int f = cb(level, c, c->key, c->klidx, ctx, &rc);
    if (rc) return rc;
    // Stop is tested first, so a node flagged with both stop and remove stays in the tree. The
    // flag lives in ctx, which makes the loops of the outer levels end as well.
    if (f & KUL_VISIT_STOP) {
      ctx->terminate = true;
      break;
    }
    // A removed node is not descended into. In an array the later positions have already dropped
    // when they are visited: after removing position 1 of three, the last element is reported with
    // klidx 1.
    if (f & KUL_VISIT_REMOVE) {
      kul_node_remove(n, c);
    } else if (!(f & KUL_VISIT_SKIP) && is_container(c)) {
      if ((rc = visit_level(c, level + 1, ctx, cb))) return rc;
    }
    c = next;
  }
  return 0;
}

// ctx->terminate is not reset here: if it is already true on entry, no child is visited. A scalar
// start gets no child calls, just the final one.
zvrc kul_node_visit(KUL_NODE *start, int level, KUL_VISITOR_CTX *ctx, kul_node_visitor cb) {
  if (!ctx || !cb) return ZV_ERROR_INVALID_ARGS;
  KUL_NODE *n = start ? start : (KUL_NODE *)ctx->root;
  if (!n) return ZV_ERROR_INVALID_ARGS;
  if (is_container(n)) {
    zvrc rc = visit_level(n, level, ctx, cb);
    if (rc) return rc;
  }
  // The closing call belongs to a walk begun at level 0 and also comes after a stop, but not after
  // an error. Its returned flags are ignored; its rc becomes the result.
  if (level != 0) return 0;
  zvrc rc = 0;
  cb(-1, n, nullptr, n->klidx, ctx, &rc);
  return rc;
}

// Walks the bytes without building nodes. The view v and the key buffer are locals of one loop
// turn, so a callback that wants to keep either must copy it. KUL_VISIT_REMOVE has no effect here.
static zvrc visit_doc(binn_iter *it, int level, KUL_VISITOR_CTX *ctx, kul_visitor cb) {
  if (level >= KUL_MAX_DEPTH) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
  // The loop asks for the container's full count from wherever the iterator stands, so a caller's
  // start should be freshly initialised.
  int total = it->count;
  for (int i = 0; i < total && !ctx->terminate; i++) {
    binn v;
    // Holds the longest key, 255 bytes, plus its NUL.
    char key[256];
    const char *kp = nullptr;
    int kl = 0, idx = -1;
    bool ok;
    if (it->type == BINN_LIST) {
      // Taken before binn_list_next moves the iterator on, so the first element is reported as
      // index 0.
      idx = it->current;
      ok = binn_list_next(it, &v);
    } else {
      ok = binn_object_next(it->type, it, &kl, &kp, &v);
      if (ok) {
        // In a map kl carries the integer id rather than a length, and the callback gets it as
        // decimal text: id 7 arrives as "7".
        if (it->type == BINN_MAP) {
          snprintf(key, sizeof(key), "%d", kl);
        } else {
          memcpy(key, kp, (size_t)kl);
          key[kl] = 0;
        }
      }
    }
    if (!ok) return KUL_ERROR_INVALID;
    zvrc rc = 0;
    int f = cb(level, &v, it->type == BINN_LIST ? nullptr : key, idx, ctx, &rc);
    if (rc) return rc;
    if (f & KUL_VISIT_STOP) {
      ctx->terminate = true;
      break;
    }
    if (!(f & KUL_VISIT_SKIP) && binn_is_container(&v)) {
      binn_iter sub;
      if (!binn_iter_init_int(&sub, (const uint8_t *)v.ptr, v.size)) return KUL_ERROR_INVALID;
      if ((rc = visit_doc(&sub, level + 1, ctx, cb))) return rc;
    }
  }
  return 0;
}

// Unlike kul_node_visit, there is no closing call with level -1. A given start is used as it is,
// and ctx->root is then not looked at.
zvrc kul_visit(binn_iter *start, int level, KUL_VISITOR_CTX *ctx, kul_visitor cb) {
  if (!ctx || !cb) return ZV_ERROR_INVALID_ARGS;
  binn_iter it;
  if (!start) {
    KUL *k = (KUL *)ctx->root;
    if (!k || !binn_is_container(&k->item)) return KUL_ERROR_INVALID;
    // The size is read after this call, so that it belongs to the bytes just returned.
    const uint8_t *p = (const uint8_t *)binn_serialized_ptr(&k->item);
    if (!p || !binn_iter_init_int(&it, p, k->item.size)) return KUL_ERROR_INVALID;
    start = &it;
  }
  return visit_doc(start, level, ctx, cb);
}

// --- KUL to tree ------------------------------------------------------------------------------

static zvrc binn_to_node(const binn &v, KUL_NODE *n, bool clone, zvpool *pool, int depth) {
  // Fills the zeroed node n from one value and recurses for containers. The various integer widths
  // all become I64 and both float widths F64, so the stored width is not kept in the tree.
  switch (v.type) {
    case BINN_NULL: n->type = KUL_TYPE_NULL; return 0;
    case BINN_TRUE: case BINN_FALSE: case BINN_BOOL:
      n->type = KUL_TYPE_BOOL;
      n->value.vbool = v.type == BINN_TRUE || (v.type == BINN_BOOL && v.value.vbool);
      return 0;
    case BINN_UINT8: n->type = KUL_TYPE_I64; n->value.i64 = v.value.vuint8; return 0;
    case BINN_INT8: n->type = KUL_TYPE_I64; n->value.i64 = v.value.vint8; return 0;
    case BINN_UINT16: n->type = KUL_TYPE_I64; n->value.i64 = v.value.vuint16; return 0;
    case BINN_INT16: n->type = KUL_TYPE_I64; n->value.i64 = v.value.vint16; return 0;
    case BINN_UINT32: n->type = KUL_TYPE_I64; n->value.i64 = v.value.vuint32; return 0;
    case BINN_INT32: n->type = KUL_TYPE_I64; n->value.i64 = v.value.vint32; return 0;
    // The 64 bits are kept as they are, so values above 2^63-1 come out negative:
    // 18446744073709551615 reads as -1.
    case BINN_UINT64: n->type = KUL_TYPE_I64; n->value.i64 = (int64_t)v.value.vuint64; return 0;
    case BINN_INT64: n->type = KUL_TYPE_I64; n->value.i64 = v.value.vint64; return 0;
    case BINN_FLOAT: n->type = KUL_TYPE_F64; n->value.f64 = v.value.vfloat; return 0;
    case BINN_DOUBLE: n->type = KUL_TYPE_F64; n->value.f64 = v.value.vdouble; return 0;
    case BINN_STRING:
      n->type = KUL_TYPE_STR;
      // A document's text ends at its first NUL, as its printer and writers see it.
      n->vsize = (int)strnlen((const char *)v.ptr, (size_t)v.size);
      if (clone) {
        char *s = zvpool_strndup_simple(pool, (const char *)v.ptr, (size_t)n->vsize);
        if (!s) return zvrc_report(zvrc_alloc_error());
        n->value.str = s;
      } else {
        n->value.str = (const char *)v.ptr;
      }
      return 0;
    case BINN_LIST:
    case BINN_MAP:
    case BINN_OBJECT: {
      if (depth >= KUL_MAX_DEPTH) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
      n->type = v.type == BINN_LIST ? KUL_TYPE_ARRAY : KUL_TYPE_OBJECT;
      binn_iter it;
      if (!binn_iter_init_int(&it, (const uint8_t *)v.ptr, v.size)) return KUL_ERROR_INVALID;
      for (int i = 0; i < it.count; i++) {
        binn cv;
        const char *kp = nullptr;
        int kl = 0;
        bool ok = v.type == BINN_LIST ? binn_list_next(&it, &cv) : binn_object_next(v.type, &it, &kl, &kp, &cv);
        if (!ok) return KUL_ERROR_INVALID;
        KUL_NODE *c = (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), pool);
        if (!c) return zvrc_report(zvrc_alloc_error());
        // Each child is converted before it is linked; on an error the unfinished nodes just stay
        // in the pool.
        zvrc rc = binn_to_node(cv, c, clone, pool, depth + 1);
        if (rc) return rc;
        kul_node_add(n, c);
        if (v.type == BINN_OBJECT) {
          if (clone) {
            char *k = zvpool_strndup_simple(pool, kp, (size_t)kl);
            if (!k) return zvrc_report(zvrc_alloc_error());
            c->key = k;
          } else {
            c->key = kp;
          }
          c->klidx = kl;
        } else if (v.type == BINN_MAP) {
          c->key = nullptr;
          // Map members have no key text; the id sits in klidx, and add_child later writes it as a
          // decimal key.
          c->klidx = kl;
        }
      }
      return 0;
    }
    default: return KUL_ERROR_CREATION;
  }
}

// Reads the document and leaves no trace of the tree in it, so two calls give two independent sets
// of nodes. Without clone, though, both would point to the same text and key bytes.
zvrc kul_to_node_nocache(const KUL *k, KUL_NODE **out, bool clone, zvpool *pool) {
  if (!k || !out || !pool) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  binn v = k->item;
  if (binn_is_container(&k->item)) {
    // The local copy v is pointed at the serialized bytes, and its size is fetched again
    // afterwards to match them. A scalar document keeps the fields copied above.
    v.ptr = binn_serialized_ptr(&k->item);
    if (!v.ptr) return KUL_ERROR_INVALID;
    v.size = k->item.size;
  }
  KUL_NODE *root = (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), pool);
  if (!root) return zvrc_report(zvrc_alloc_error());
  zvrc rc = binn_to_node(v, root, clone, pool, 0);
  if (rc) return rc;
  // Marks the root as neither member nor element.
  root->klidx = -1;
  *out = root;
  return 0;
}

// Trees are always built from the bytes: a remembered tree could outlive its pool or
// disagree with the bytes after being edited.
zvrc kul_to_node(const KUL *k, KUL_NODE **out, bool clone, zvpool *pool) {
  return kul_to_node_nocache(k, out, clone, pool);
}

// --- Tree to binn -------------------------------------------------------------------------------

namespace {

zvrc fill_container(binn *item, const KUL_NODE *n, int depth);

// Appends child c to container item (key for objects, checked through keys).
zvrc add_child(binn *item, binn_keyset *keys, const KUL_NODE *c, int depth) {
  bool obj = item->type == BINN_OBJECT;
  // Enough for any 32-bit id: "-2147483648" takes 11 characters and a NUL.
  char idbuf[16];
  const char *key = c->key;
  int klen = c->klidx;
  if (obj && !key) {  // a member converted from a map keeps its id as a decimal key
    klen = snprintf(idbuf, sizeof(idbuf), "%d", c->klidx);
    key = idbuf;
  }
  bool ok;
  // Picks the keyed or the list writer once for all value types. The keyed writer refuses a
  // repeated key, which ends as KUL_ERROR_CREATION.
  auto put = [&](int type, const void *pv, int size) {
    return obj ? binn_object_set_value_keyed(item, keys, key, klen, type, pv, size)
               : binn_list_add_value(item, type, pv, size);
  };
  switch (c->type) {
    case KUL_TYPE_NULL: ok = put(BINN_NULL, nullptr, 0); break;
    case KUL_TYPE_BOOL: {
      // The writer takes an address, so the bool is widened to an int instead of handing over the
      // address of a single byte.
      int b = c->value.vbool ? 1 : 0;
      ok = put(BINN_BOOL, &b, 0);
      break;
    }
    case KUL_TYPE_I64: ok = put(BINN_INT64, &c->value.i64, 0); break;
    case KUL_TYPE_F64: ok = put(BINN_DOUBLE, &c->value.f64, 0); break;
    case KUL_TYPE_STR: {
      const char *s = c->value.str ? c->value.str : "";
      int len = c->value.str ? c->vsize : 0;
      const void *nul = len > 0 ? memchr(s, 0, (size_t)len) : nullptr;
      if (nul) len = (int)((const char *)nul - s);  // texts are stored up to their first NUL
      ok = put(BINN_STRING, len ? s : nullptr, len);
      break;
    }
    case KUL_TYPE_OBJECT:
    case KUL_TYPE_ARRAY: {
      binn sub;
      memset(&sub, 0, sizeof(sub));
      // A nested container is built in an item of its own, because its size has to be known before
      // it can be placed in the parent. Its bytes are thus copied once for each level above it.
      if (!binn_item_init(&sub, c->type == KUL_TYPE_OBJECT ? BINN_OBJECT : BINN_LIST, BINN_DEFAULT_SIZE, nullptr))
        return zvrc_report(zvrc_alloc_error());
      zvrc rc = fill_container(&sub, c, depth + 1);
      if (!rc) {
        const void *p = binn_serialized_ptr(&sub);
        ok = p && put(sub.type, p, sub.size);
        if (!ok) rc = KUL_ERROR_CREATION;
      }
      // Reached on success and on failure alike; by now the parent holds its own copy of the
      // bytes.
      binn_item_free(&sub);
      return rc;
    }
    default: return KUL_ERROR_CREATION;
  }
  return ok ? 0 : (zvrc)KUL_ERROR_CREATION;
}

// Writes the children in list order and stops at the first error. item is then left unfinished and
// its owner has to free it.
zvrc fill_container(binn *item, const KUL_NODE *n, int depth) {
  // Containers sit at depths 0..998: a container at 999 could not be read back.
  if (depth >= KUL_MAX_DEPTH - 1) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
  // One key set per container: the same key may appear again in a nested object, but not twice in
  // one.
  binn_keyset keys{};
  zvrc rc = 0;
  for (const KUL_NODE *c = n->child; c && !rc; c = c->next) rc = add_child(item, &keys, c, depth);
  binn_keyset_free(&keys);
  if (rc) return rc;
  return binn_finish_header(item) ? 0 : (zvrc)KUL_ERROR_CREATION;
}

// A standalone value item for a scalar node (texts copied and owned).
zvrc scalar_item(binn *item, const KUL_NODE *n) {
  memset(item, 0, sizeof(*item));
  item->header = BINN_MAGIC;
  switch (n->type) {
    case KUL_TYPE_NULL: item->type = BINN_NULL; return 0;
    case KUL_TYPE_BOOL:
      item->type = BINN_BOOL;
      item->value.vbool = n->value.vbool ? 1 : 0;
      // ptr aims into the item itself, so copying the struct elsewhere leaves it pointing at the
      // old place; kul_replace_from_node corrects this after its copy.
      item->ptr = &item->value;
      return 0;
    case KUL_TYPE_I64:
      item->type = BINN_INT64;
      item->value.vint64 = n->value.i64;
      item->ptr = &item->value;
      return 0;
    case KUL_TYPE_F64:
      item->type = BINN_DOUBLE;
      item->value.vdouble = n->value.f64;
      item->ptr = &item->value;
      return 0;
    case KUL_TYPE_STR:
      if (!binn_value_set_string(item, n->value.str ? n->value.str : "", n->value.str ? n->vsize : 0))
        return zvrc_report(zvrc_alloc_error());
      // Cuts the length at the first NUL, the same rule add_child applies to texts inside
      // containers.
      item->size = (int)strlen((const char *)item->ptr);
      return 0;
    default: return KUL_ERROR_CREATION;
  }
}

}  // namespace

// Overwrites item without freeing what it held, so old content must be released by the caller
// first. When a container fails part way, its buffer is freed here and the caller has nothing to
// clean up.
zvrc kul_node_to_binn(binn *item, const KUL_NODE *n) {
  if (!item || !n) return ZV_ERROR_INVALID_ARGS;
  if (!is_container(n)) return scalar_item(item, n);
  memset(item, 0, sizeof(*item));
  if (!binn_item_init(item, n->type == KUL_TYPE_OBJECT ? BINN_OBJECT : BINN_LIST, BINN_DEFAULT_SIZE, nullptr))
    return zvrc_report(zvrc_alloc_error());
  zvrc rc = fill_container(item, n, 0);
  if (rc) binn_item_free(item);
  return rc;
}

// Stricter than kul_node_to_binn, since a scalar root is refused. The check comes before the
// memset, so a refused call leaves the record as it was.
zvrc kul_init_from_node(KUL *rec, const KUL_NODE *root) {
  if (!rec || !root) return ZV_ERROR_INVALID_ARGS;
  if (!is_container(root)) return ZV_ERROR_INVALID_ARGS;
  memset(rec, 0, sizeof(*rec));
  return kul_node_to_binn(&rec->item, root);
}

zvrc kul_from_node(KUL **out, const KUL_NODE *root) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  if (!root || !is_container(root)) return ZV_ERROR_INVALID_ARGS;
  KUL *k = (KUL *)calloc(1, sizeof(KUL));
  if (!k) return zvrc_report(zvrc_alloc_error());
  zvrc rc = kul_node_to_binn(&k->item, root);
  if (rc) {
    // Freeing the record is enough, because kul_node_to_binn has already released the item's
    // buffer.
    free(k);
    return rc;
  }
  *out = k;
  return 0;
}

// The tree may point into k's own bytes, as it does when made by kul_to_node without clone. That
// is why the new bytes are finished before the old ones are freed, and why such a tree must not be
// read after success. If building fails, k is unchanged.
zvrc kul_replace_from_node(KUL *k, const KUL_NODE *root) {
  if (!k || !root) return ZV_ERROR_INVALID_ARGS;
  if (root->type == KUL_TYPE_NONE) {
    // The header test keeps a record that was merely zeroed from being freed as if it held an
    // item.
    if (k->item.header == BINN_MAGIC) binn_item_free(&k->item);
    memset(k, 0, sizeof(*k));
    return 0;
  }
  binn fresh;
  zvrc rc = kul_node_to_binn(&fresh, root);
  if (rc) return rc;
  if (k->item.header == BINN_MAGIC) binn_item_free(&k->item);
  k->item = fresh;
  // A scalar built in fresh has ptr aimed at fresh.value, a local about to vanish; it is turned to
  // the same field in k.
  if (k->item.ptr == &fresh.value) k->item.ptr = &k->item.value;
  k->node = nullptr;
  return 0;
}
