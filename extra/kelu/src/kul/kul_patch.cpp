// JSON patch (RFC 6902 with "increment", "add_create" and "swap") and merge patch
// (RFC 7386) over node trees, and their document-level forms. Departures kept on purpose:
// "/" names the whole document, "remove" of a missing member succeeds, "replace" of a
// missing member adds it and a replaced member moves to the end of its object.
// Safety rules: only canonical decimal indexes address array elements, "-" only for add,
// copy and move; move refuses a path inside its from and swap a path inside or above its
// from (no cycles); parent links
// are fixed whenever children change hands.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kul_int.h"
#include "kul_ptr.h"
#include "kul_ptr_int.h"

namespace {

// Turns a patch array into records, resolves their pointers, and changes a node tree one record
// after another; merge patches instead walk target and patch together. Nodes from the patch are
// moved into the target rather than copied, so a patch tree is used up by applying it and has to
// live as long as the result. The document-level functions wrap this: read the document into a
// tree, edit the tree, and write bytes back if no step failed.
struct op_name {
  const char *name;
  KUL_PATCH_OP op;
};
// kul_patch_parse looks names up here by exact bytes, so "Add" is unknown. It uses 0 for a record
// without an operation, and kul_node_apply_patch takes KUL_PATCH_SWAP as the highest value; a new
// operation has to respect both.
const op_name kOps[] = {{"add", KUL_PATCH_ADD},         {"remove", KUL_PATCH_REMOVE},
                        {"replace", KUL_PATCH_REPLACE}, {"copy", KUL_PATCH_COPY},
                        {"move", KUL_PATCH_MOVE},       {"test", KUL_PATCH_TEST},
                        {"increment", KUL_PATCH_INCREMENT}, {"add_create", KUL_PATCH_ADD_CREATE},
                        {"swap", KUL_PATCH_SWAP}};

// Compares by length and bytes because a key need not end in a NUL.
bool key_is(const KUL_NODE *n, const char *name) {
  size_t l = strlen(name);
  return n->key && (size_t)n->klidx == l && !memcmp(n->key, name, l);
}

bool is_container(const KUL_NODE *n) { return n && (n->type == KUL_TYPE_OBJECT || n->type == KUL_TYPE_ARRAY); }

// Needed before a linked node goes elsewhere: a node has one set of sibling links, so adding it to
// a second list would break the first. A node without a parent is left as it is.
void unlink_node(KUL_NODE *n) {
  if (n && n->parent) kul_node_remove(n->parent, n);
}

// Inserts node before sibling `before` of parent (an array); later positions rise by one.
void insert_before(KUL_NODE *parent, KUL_NODE *before, KUL_NODE *node) {
  // node must already be unlinked, and before must be a real child of parent; appending past the
  // end is left to kul_node_add.
  node->parent = parent;
  node->key = nullptr;
  // node takes over the position of before, and the loop at the end shifts the rest. Putting x
  // before b in a, b, c gives a 0, x 1, b 2, c 3.
  node->klidx = before->klidx;
  node->next = before;
  if (before == parent->child) {
    KUL_NODE *last = before->prev ? before->prev : before;
    // The new first child takes over the tail pointer. If before was the single child, it is
    // itself the last one.
    node->prev = last;
    before->prev = node;
    parent->child = node;
  } else {
    KUL_NODE *pv = before->prev;
    pv->next = node;
    node->prev = pv;
    before->prev = node;
  }
  for (KUL_NODE *n = before; n; n = n->next) n->klidx++;
}

// Exchanges type, value and children; keys and places stay.
void swap_content(KUL_NODE *a, KUL_NODE *b) {
  // Trading content instead of relinking leaves both lists and all positions untouched, so it
  // works in the same way for members and elements. Neither node may lie inside the other, or the
  // child lists would form a cycle; apply_one rules that out beforehand.
  KUL_TYPE t = a->type;
  a->type = b->type;
  b->type = t;
  auto v = a->value;
  a->value = b->value;
  b->value = v;
  int vs = a->vsize;
  a->vsize = b->vsize;
  b->vsize = vs;
  KUL_NODE *c = a->child;
  a->child = b->child;
  b->child = c;
  // The two child lists have changed owners, so their parent links must follow, or a later unlink
  // would go to the wrong node.
  for (KUL_NODE *x = a->child; x; x = x->next) x->parent = a;
  for (KUL_NODE *x = b->child; x; x = x->next) x->parent = b;
}

// Walks all segments but the last and creates the objects that are missing. For "/a/b/c" in an
// empty object it makes a and b and returns b, leaving c to the caller.
zvrc add_create_parent(KUL_NODE *root, const KUL_PTR *p, KUL_NODE **out, zvpool *pool) {
  KUL_NODE *cur = root;
  for (int i = 0; i < p->cnt - 1; i++) {
    if (cur->type != KUL_TYPE_OBJECT && cur->type != KUL_TYPE_ARRAY) return KUL_ERROR_PATCH_TARGET_INVALID;
    KUL_NODE *next = kul_ptr_child(cur, p->n[i]);
    if (next) {
      // Existing steps on the way must be objects. Once one step had to be created, the ones below
      // it are missing too, so this refusal comes before anything is added.
      if (next->type != KUL_TYPE_OBJECT) return KUL_ERROR_PATCH_TARGET_INVALID;
    } else {
      next = (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), pool);
      if (!next) return zvrc_report(zvrc_alloc_error());
      next->type = KUL_TYPE_OBJECT;
      // The key is borrowed from the parsed pointer, which sits in the same pool as the node.
      next->key = p->n[i];
      next->klidx = (int)strlen(p->n[i]);
      kul_node_add(cur, next);
    }
    cur = next;
  }
  *out = cur;
  return 0;
}

// Applies one record in stages: test, whole-document cases, refusal of cycles, detaching for
// remove and replace, choosing the value, then placing it under the parent. P and F are the parsed
// path and from, F being null when the record has none. A failure can come after a detach, so an
// error means the tree may be partly changed.
zvrc apply_one(KUL_NODE *root, const KUL_PATCH &r, const KUL_PTR *P, const KUL_PTR *F, zvpool *pool) {
  KUL_PATCH_OP op = r.op;
  KUL_NODE *V = r.value;
  bool whole = P->cnt == 1 && !P->n[0][0];
  if (op == KUL_PATCH_TEST) {
    if (!V) return KUL_ERROR_PATCH_NOVALUE;
    // A missing target gives null, which never equals V, so the test fails without a special case.
    KUL_NODE *t = whole ? root : kul_ptr_follow(root, P, P->cnt);
    zvrc rc = 0;
    int c = kul_node_compare(t, V, &rc);
    // Checked before c, since a comparison that failed can also return 0.
    if (rc) return rc;
    return c ? (zvrc)KUL_ERROR_PATCH_TEST_FAILED : 0;
  }
  if (whole) {
    switch (op) {
      case KUL_PATCH_ADD:
      case KUL_PATCH_REPLACE:
      case KUL_PATCH_ADD_CREATE:
        if (!V) return KUL_ERROR_PATCH_NOVALUE;
        unlink_node(V);
        kul_node_copy_value(root, V);
        return 0;
      case KUL_PATCH_REMOVE:
        kul_node_clear_value(root);
        // A NONE root is what kul_replace_from_node turns into a blank document.
        root->type = KUL_TYPE_NONE;
        return 0;
      default: return 0;
    }
  }
  if ((op == KUL_PATCH_MOVE || op == KUL_PATCH_SWAP) && F) {
    // Nothing goes inside itself. A move onto one of its own ancestors is fine (the node is
    // unlinked first, then replaces the ancestor); a swap with an ancestor would make a cycle.
    bool f_above = kul_ptr_is_prefix(F, P), p_above = kul_ptr_is_prefix(P, F);
    if (f_above && p_above) {  // the same place: nothing moves, but something must be there
      KUL_NODE *src = kul_ptr_follow(root, F, F->cnt);
      return src && src != root ? 0 : (zvrc)KUL_ERROR_PATH_NOTFOUND;
    }
    if (f_above || (p_above && op == KUL_PATCH_SWAP)) return KUL_ERROR_PATCH_INVALID;
  }
  if (op == KUL_PATCH_REMOVE || op == KUL_PATCH_REPLACE) {
    // In an array only a canonical index names an element; anything else is refused rather
    // than read as some other position.
    KUL_NODE *up = kul_ptr_follow(root, P, P->cnt - 1);
    int idx;
    if (up && up->type == KUL_TYPE_ARRAY && !kul_ptr_index(P->n[P->cnt - 1], &idx))
      return KUL_ERROR_PATCH_INVALID_ARRAY_INDEX;
    // Replace is done as remove and then add. In the array a, b, c, replacing position 1 leaves a,
    // c and then inserts the value before c; replacing position 2 leaves a, b and the value is
    // appended.
    KUL_NODE *old = kul_node_detach_ptr(root, P);
    (void)old;  // stays in the pool
    if (op == KUL_PATCH_REMOVE) return 0;
  }
  KUL_NODE *value = nullptr;
  switch (op) {
    case KUL_PATCH_COPY:
    case KUL_PATCH_MOVE:
    case KUL_PATCH_SWAP: {
      if (!F) return KUL_ERROR_PATH_NOTFOUND;
      KUL_NODE *src = kul_ptr_follow(root, F, F->cnt);
      if (!src || src == root) return KUL_ERROR_PATH_NOTFOUND;
      if (op == KUL_PATCH_COPY) {
        // A clone keeps the source and its copy independent of each other, so later records can
        // edit one without changing the other.
        zvrc rc = kul_node_clone(src, &value, pool);
        if (rc) return rc;
      } else if (op == KUL_PATCH_MOVE) {
        // The source leaves before the path is resolved, so array positions count without it.
        // Moving "/0" to "/2" in a, b, c works on b, c, where 2 is the end, and gives b, c, a.
        unlink_node(src);
        value = src;
      } else {
        value = src;
      }
      break;
    }
    default:
      if (!V) return KUL_ERROR_PATCH_NOVALUE;
      value = V;
  }
  KUL_NODE *parent = kul_ptr_follow(root, P, P->cnt - 1);
  if (!parent) {
    if (op != KUL_PATCH_ADD_CREATE) return KUL_ERROR_PATCH_TARGET_INVALID;
    zvrc rc = add_create_parent(root, P, &parent, pool);
    if (rc) return rc;
  }
  if (!is_container(parent)) return KUL_ERROR_PATCH_TARGET_INVALID;
  const char *last = P->n[P->cnt - 1];
  if (parent->type == KUL_TYPE_OBJECT) {
    // After a replace the old member is already detached, so m is null and the value is added as a
    // new last member.
    KUL_NODE *m = kul_ptr_child(parent, last);
    if (!m) {
      if (op == KUL_PATCH_INCREMENT) return KUL_ERROR_PATCH_TARGET_INVALID;
      // A swap with a missing member has nothing to trade and acts as a move. Copies and moved
      // nodes are already free of any list, while V still hangs in the patch tree.
      if (op == KUL_PATCH_SWAP) unlink_node(value);
      else if (value == V) unlink_node(V);
      value->key = last;
      value->klidx = (int)strlen(last);
      kul_node_add(parent, value);
      return 0;
    }
    if (op == KUL_PATCH_INCREMENT) return kul_node_increment(m, V);
    if (op == KUL_PATCH_SWAP) {
      swap_content(m, value);
      return 0;
    }
    if (value == V) unlink_node(V);
    // An existing member keeps its node, key and place and just takes over the new content.
    kul_node_copy_value(m, value);
    return 0;
  }
  // Array parent.
  if (op == KUL_PATCH_INCREMENT) return KUL_ERROR_PATCH_TARGET_INVALID;
  int len = kul_node_children_count(parent), k;
  bool append;
  if (last[0] == '-' && !last[1]) {
    if (op != KUL_PATCH_ADD && op != KUL_PATCH_COPY && op != KUL_PATCH_MOVE) return KUL_ERROR_PATCH_INVALID_ARRAY_INDEX;
    append = true;
  } else {
    // Position len is accepted as the end: in an array of three, 3 appends and 4 is refused.
    if (!kul_ptr_index(last, &k) || k > len) return KUL_ERROR_PATCH_INVALID_ARRAY_INDEX;
    append = k == len;
  }
  if (append) {
    if (op == KUL_PATCH_SWAP) unlink_node(value);
    else if (value == V) unlink_node(V);
    kul_node_add(parent, value);
    return 0;
  }
  // k is below len here, so the walk cannot run off the list.
  KUL_NODE *at = parent->child;
  for (int i = 0; i < k; i++) at = at->next;
  if (op == KUL_PATCH_SWAP) {
    swap_content(at, value);
    return 0;
  }
  if (value == V) unlink_node(V);
  insert_before(parent, at, value);
  return 0;
}

// Merges patch into target and returns the node that holds the result. A patch that is not an
// object is returned itself, and the caller has to put its content in place; otherwise the result
// is target, or a new object when target is null. *rc must be 0 on entry, since the loop stops as
// soon as it is set.
KUL_NODE *merge_rec(KUL_NODE *target, KUL_NODE *patch, zvpool *pool, zvrc *rc, int depth) {
  if (!patch || patch->type != KUL_TYPE_OBJECT) return patch;
  if (depth >= KUL_MAX_DEPTH) {
    *rc = KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
    return target;
  }
  // A new object is filled through the normal merge rather than linking the patch's own, because
  // nulls inside it must vanish: {"a":{"b":null,"c":1}} merged into {} gives {"a":{"c":1}}.
  if (!target) {
    target = (KUL_NODE *)zvpool_calloc(sizeof(KUL_NODE), pool);
    if (!target) {
      *rc = zvrc_report(zvrc_alloc_error());
      return nullptr;
    }
    target->key = patch->key;
    target->klidx = patch->klidx;
    target->type = KUL_TYPE_OBJECT;
  } else if (target->type != KUL_TYPE_OBJECT) {
    // A scalar or array in the way is emptied and turned into an object in place, so its key and
    // position in the parent survive.
    kul_node_clear_value(target);
    target->type = KUL_TYPE_OBJECT;
  }
  for (KUL_NODE *m = patch->child, *next; m && !*rc; m = next) {
    // Fetched early, because moving m into the target clears its sibling links.
    next = m->next;
    KUL_NODE *t = nullptr;
    for (KUL_NODE *c = target->child; c; c = c->next)
      if (c->key && m->key && c->klidx == m->klidx && !memcmp(c->key, m->key, (size_t)m->klidx)) {
        t = c;
        break;
      }
    // Null means delete, and deleting a member that is not there is no error. A null is therefore
    // never stored by a merge at this point.
    if (m->type == KUL_TYPE_NULL) {
      if (t) kul_node_remove(target, t);
      continue;
    }
    if (t) {
      KUL_NODE *r = merge_rec(t, m, pool, rc, depth + 1);
      if (*rc) return target;
      // A different node comes back when m is not an object. Its content is moved into t, which
      // keeps its place among the members.
      if (r != t) {
        if (r == m) unlink_node(m);
        kul_node_copy_value(t, r);
      }
      continue;
    }
    KUL_NODE *r;
    if (m->type == KUL_TYPE_OBJECT) {
      r = merge_rec(nullptr, m, pool, rc, depth + 1);
      if (*rc || !r) return target;
    } else {
      unlink_node(m);
      r = m;
    }
    const char *key = m->key;
    int klidx = m->klidx;
    kul_node_add(target, r);
    r->key = key;
    r->klidx = klidx;
  }
  return target;
}

}  // namespace

// The target's type is kept: a double target adds as double, an integer target adds an integer.
// Other target types are refused, as is an amount that is not a number.
zvrc kul_node_increment(KUL_NODE *target, const KUL_NODE *v) {
  if (!target || !v) return ZV_ERROR_INVALID_ARGS;
  if (v->type != KUL_TYPE_I64 && v->type != KUL_TYPE_F64) return KUL_ERROR_PATCH_INVALID_VALUE;
  if (target->type == KUL_TYPE_F64) {
    target->value.f64 += v->type == KUL_TYPE_F64 ? v->value.f64 : (double)v->value.i64;
    return 0;
  }
  if (target->type != KUL_TYPE_I64) return KUL_ERROR_PATCH_TARGET_INVALID;
  int64_t add;
  if (v->type == KUL_TYPE_I64) {
    add = v->value.i64;
  } else {
    // The fraction is dropped toward zero: 5 plus 2.9 gives 7, and 5 plus -2.9 gives 3.
    double d = std::trunc(v->value.f64);
    // Both bounds lie inside the int64_t range, so the cast below is defined. Written as a negated
    // test, it also catches NaN, for which both comparisons are false.
    if (!(d > -9.2e18 && d < 9.2e18)) return KUL_ERROR_PATCH_INVALID_VALUE;
    add = (int64_t)d;
  }
  // Wraps like the stored 64-bit integer; no undefined overflow.
  target->value.i64 = (int64_t)((uint64_t)target->value.i64 + (uint64_t)add);
  return 0;
}

// Records borrow from the patch tree: path and from point at its texts, and value is the member
// node itself. Unknown members are ignored, and of a repeated path, from or value the last one
// counts. A missing path is not noticed here but when the records are applied.
zvrc kul_patch_parse(KUL_NODE *patch, KUL_PATCH **out, int *count, zvpool *pool) {
  if (!patch || !out || !count || !pool) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  *count = 0;
  if (patch->type != KUL_TYPE_ARRAY) return KUL_ERROR_PATCH_INVALID;
  int n = kul_node_children_count(patch);
  for (KUL_NODE *e = patch->child; e; e = e->next)
    if (e->type != KUL_TYPE_OBJECT) return KUL_ERROR_PATCH_INVALID;
  if (n == 0) return 0;
  KUL_PATCH *recs = (KUL_PATCH *)zvpool_calloc(sizeof(KUL_PATCH) * (size_t)n, pool);
  if (!recs) return zvrc_report(zvrc_alloc_error());
  int i = 0;
  for (KUL_NODE *e = patch->child; e; e = e->next, i++) {
    KUL_PATCH &r = recs[i];
    for (KUL_NODE *m = e->child; m; m = m->next) {
      if (key_is(m, "op")) {
        if (m->type != KUL_TYPE_STR || !m->value.str) return KUL_ERROR_PATCH_INVALID;
        // Reset so that a second "op" with an unknown name fails instead of keeping the operation
        // found first.
        r.op = (KUL_PATCH_OP)0;
        for (const op_name &o : kOps)
          if ((size_t)m->vsize == strlen(o.name) && !memcmp(m->value.str, o.name, (size_t)m->vsize)) r.op = o.op;
        if (!r.op) return KUL_ERROR_PATCH_INVALID_OP;
      } else if (key_is(m, "path") || key_is(m, "from")) {
        if (m->type != KUL_TYPE_STR) return KUL_ERROR_PATCH_INVALID;
        const char *s = m->value.str ? m->value.str : "";
        if (key_is(m, "path"))
          r.path = s;
        else
          r.from = s;
      } else if (key_is(m, "value")) {
        r.value = m;
      }
    }
    if (!r.op) return KUL_ERROR_PATCH_INVALID_OP;
  }
  *out = recs;
  *count = n;
  return 0;
}

// Records run in order, each seeing the result of those before it. An error stops the run but does
// not undo earlier records, so a caller needing all or nothing should discard the tree. Values are
// moved into root, which means records are good for one application.
zvrc kul_node_apply_patch(KUL_NODE *root, const KUL_PATCH *records, int count, zvpool *pool) {
  // Tested before the arguments, since kul_patch_parse gives a null record list for an empty
  // patch.
  if (count == 0) return 0;
  if (!root || !records || !pool || count < 0) return ZV_ERROR_INVALID_ARGS;
  // Two slots per record: 2*i for the path and 2*i+1 for from, the latter staying null when
  // absent. Parsing them all first means a malformed pointer in the last record is found while the
  // tree is still untouched.
  KUL_PTR **paths = (KUL_PTR **)zvpool_calloc(sizeof(KUL_PTR *) * 2 * (size_t)count, pool);
  if (!paths) return zvrc_report(zvrc_alloc_error());
  for (int i = 0; i < count; i++) {
    if (!records[i].op || records[i].op > KUL_PATCH_SWAP) return KUL_ERROR_PATCH_INVALID_OP;
    if (!records[i].path) return KUL_ERROR_JSON_POINTER;
    zvrc rc = kul_ptr_parse(records[i].path, &paths[2 * i], pool);
    if (!rc && records[i].from) rc = kul_ptr_parse(records[i].from, &paths[2 * i + 1], pool);
    if (rc) return rc;
  }
  for (int i = 0; i < count; i++) {
    zvrc rc = apply_one(root, records[i], paths[2 * i], paths[2 * i + 1], pool);
    if (rc) return rc;
  }
  return 0;
}

// The result may be target, a new object or the patch node itself, so callers must go on with the
// returned node and not assume it is target.
KUL_NODE *kul_node_merge_patch(KUL_NODE *target, KUL_NODE *patch, zvpool *pool, zvrc *rc) {
  zvrc lrc = 0;
  KUL_NODE *r = patch && pool ? merge_rec(target, patch, pool, &lrc, 0) : nullptr;
  if (!patch || !pool) lrc = ZV_ERROR_INVALID_ARGS;
  if (rc) *rc = lrc;
  return r;
}

// With an object on both sides merge_rec works in place and returns target, so its result can be
// dropped. A patch of another type is accepted and changes nothing.
zvrc kul_node_merge(KUL_NODE *target, KUL_NODE *patch, zvpool *pool) {
  if (!target || !patch || !pool || target->type != KUL_TYPE_OBJECT) return ZV_ERROR_INVALID_ARGS;
  if (patch->type != KUL_TYPE_OBJECT) return 0;
  zvrc rc = 0;
  merge_rec(target, patch, pool, &rc, 0);
  return rc;
}

zvrc kul_node_merge_json(KUL_NODE *root, const char *text, zvpool *pool) {
  if (!root || !text || !pool) return ZV_ERROR_INVALID_ARGS;
  KUL_NODE *patch = nullptr;
  zvrc rc = kul_node_from_json(text, &patch, pool);
  if (rc) return rc;
  KUL_NODE *r = merge_rec(root, patch, pool, &rc, 0);
  if (rc) return rc;
  // Happens for text that is not an object: "5" turns root into the number 5, while the root node
  // itself stays the same for whoever holds it.
  if (r != root) kul_node_copy_value(root, r);
  return 0;
}

// The patch's type selects the kind: an array is a list of operations, an object is a merge.
// Anything else is refused, so a scalar cannot replace the root this way.
zvrc kul_node_patch_or_merge(KUL_NODE *root, KUL_NODE *patch, zvpool *pool) {
  if (!root || !patch || !pool) return ZV_ERROR_INVALID_ARGS;
  if (patch->type == KUL_TYPE_ARRAY) {
    KUL_PATCH *recs;
    int n;
    zvrc rc = kul_patch_parse(patch, &recs, &n, pool);
    if (rc) return rc;
    return kul_node_apply_patch(root, recs, n, pool);
  }
  if (patch->type == KUL_TYPE_OBJECT) {
    zvrc rc = 0;
    KUL_NODE *r = merge_rec(root, patch, pool, &rc, 0);
    if (!rc && r != root) kul_node_copy_value(root, r);
    return rc;
  }
  return ZV_ERROR_INVALID_ARGS;
}

// --- Documents -------------------------------------------------------------------------------

zvrc kul_apply_patch(KUL *k, const KUL_PATCH *records, int count, zvpool *pool) {
  if (!k || !pool || (!records && count)) return ZV_ERROR_INVALID_ARGS;
  KUL_NODE *root = nullptr;
  // The tree is not cloned and points into k's bytes, which stay valid until kul_replace_from_node
  // frees them at its end. An error in any step leaves k as it was, although the tree may be half
  // changed.
  zvrc rc = kul_to_node(k, &root, false, pool);
  if (!rc) rc = kul_node_apply_patch(root, records, count, pool);
  if (!rc) rc = kul_replace_from_node(k, root);  // builds the new bytes before freeing the old
  return rc;
}

// Uses a pool of its own for the tree. It can be destroyed right away, because the new document is
// a separate run of bytes with no pointers into the pool.
zvrc kul_patch_kul(KUL *k, const KUL_PATCH *records, int count) {
  if (!k) return ZV_ERROR_INVALID_ARGS;
  int size = kul_size(k);
  zvpool *pool = zvpool_create(size > 0 ? (size_t)size : 0);
  if (!pool) return zvrc_report(zvrc_alloc_error());
  zvrc rc = kul_apply_patch(k, records, count, pool);
  zvpool_destroy(pool);
  return rc;
}

zvrc kul_patch_from_json(KUL *k, const char *text) {
  if (!k || !text) return ZV_ERROR_INVALID_ARGS;
  size_t len = strlen(text);
  zvpool *pool = zvpool_create(len < 1024 ? 1024 : len);
  if (!pool) return zvrc_report(zvrc_alloc_error());
  KUL_NODE *patch = nullptr;
  KUL_PATCH *recs = nullptr;
  int n = 0;
  zvrc rc = kul_node_from_json(text, &patch, pool);
  // Each step is guarded by !rc, which matters here because patch is still null when parsing
  // failed. Object texts are turned away; kul_merge_json takes those.
  if (!rc && patch->type == KUL_TYPE_OBJECT) rc = ZV_ERROR_NOT_IMPLEMENTED;
  if (!rc && patch->type != KUL_TYPE_ARRAY) rc = KUL_ERROR_PATCH_INVALID;
  if (!rc) rc = kul_patch_parse(patch, &recs, &n, pool);
  if (!rc) rc = kul_apply_patch(k, recs, n, pool);
  zvpool_destroy(pool);
  return rc;
}

zvrc kul_merge_json(KUL *k, const char *text) {
  if (!k || !text) return ZV_ERROR_INVALID_ARGS;
  int size = kul_size(k);
  zvpool *pool = zvpool_create(size > 0 ? (size_t)size * 2 : 0);
  if (!pool) return zvrc_report(zvrc_alloc_error());
  KUL_NODE *root = nullptr, *patch = nullptr;
  zvrc rc = kul_to_node(k, &root, false, pool);
  if (!rc) rc = kul_node_from_json(text, &patch, pool);
  if (!rc) {
    // When the text is not an object, root takes over its content and stays the node that is
    // written back below.
    KUL_NODE *r = merge_rec(root, patch, pool, &rc, 0);
    if (!rc && r != root) kul_node_copy_value(root, r);
  }
  if (!rc) rc = kul_replace_from_node(k, root);
  zvpool_destroy(pool);
  return rc;
}

// Goes through JSON text so that the patch is parsed into the same pool as the target's tree and
// can give up its nodes, while the patch document itself is just read. The text is complete before
// k is changed.
zvrc kul_merge_kul(KUL *k, const KUL *patch) {
  if (!k || !patch) return ZV_ERROR_INVALID_ARGS;
  zvxstr *x = zvxstr_create();
  if (!x) return zvrc_report(zvrc_alloc_error());
  zvrc rc = kul_as_json(patch, kul_xstr_printer, x, 0);
  if (!rc) rc = kul_merge_json(k, zvxstr_data(x));
  zvxstr_destroy(x);
  return rc;
}
