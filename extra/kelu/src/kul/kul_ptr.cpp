// JSON pointers: parsing into one block, printing, ordering; lookups in documents and trees
// (depth-first, first match in document order, "*" wildcard); comparing, detaching and
// copying values by pointer.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kul_int.h"
#include "kul_ptr.h"
#include "kul_ptr_int.h"

// --- Parsing -------------------------------------------------------------------------------

// Into the pool, else into buf when it is large enough, else into a heap block.
static zvrc ptr_parse(const char *text, KUL_PTR **out, zvpool *pool, void *buf, size_t bufsize) {
  if (!text || !out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  size_t len = strlen(text);
  // A trailing slash is refused except in "/" itself, which parses to one segment of length zero
  // and not to the root.
  if (len == 0 || text[0] != '/' || (len > 1 && text[len - 1] == '/')) return KUL_ERROR_JSON_POINTER;
  if (len > INT_MAX / 4) return KUL_ERROR_JSON_POINTER;
  int cnt = 0;
  for (size_t i = 0; i < len; i++) cnt += text[i] == '/';
  // Each slash starts a segment and leaves room for its terminator, and an escape shrinks two
  // characters to one, so len + 1 bytes always hold the decoded text. For "/a/bc", cnt is 2 and
  // the text area is 6 bytes, of which "a" and "bc" with their terminators use 5.
  size_t sz = sizeof(KUL_PTR) + (size_t)cnt * sizeof(char *) + len + 1;
  bool heap = !pool && !(buf && sz <= bufsize);
  KUL_PTR *p = pool ? (KUL_PTR *)zvpool_alloc(sz, pool) : heap ? (KUL_PTR *)malloc(sz) : (KUL_PTR *)buf;
  if (!p) return zvrc_report(zvrc_alloc_error());
  // The text area begins right after the last segment pointer, so the whole pointer lives and dies
  // as one block.
  char *dst = (char *)&p->n[cnt];
  int seg = -1;
  for (size_t i = 0; i < len; i++) {
    char c = text[i];
    if (c == '/') {
      if (seg >= 0) *dst++ = 0;
      p->n[++seg] = dst;
      continue;
    }
    if (c == '~') {
      // If the tilde is the last character, e is the terminator of text, which ends in the error
      // branch. A decoded slash is never seen as a separator: "/a~1b" is the single segment "a/b".
      char e = text[i + 1];
      if (e == '0') c = '~';
      else if (e == '1') c = '/';
      else {
        if (heap) free(p);
        return KUL_ERROR_JSON_POINTER;
      }
      i++;
    }
    *dst++ = c;
  }
  *dst = 0;
  p->cnt = cnt;
  p->sz = (int)sz;
  *out = p;
  return 0;
}

zvrc kul_ptr_parse(const char *text, KUL_PTR **out, zvpool *pool) { return ptr_parse(text, out, pool, nullptr, 0); }

// The buffer must be suitably aligned for KUL_PTR. When the pointer does not fit, the result is a
// malloc block instead, so the caller must compare *out with buf and free it if they differ.
zvrc kul_ptr_parse_into(const char *text, KUL_PTR **out, void *buf, size_t bufsize) {
  return ptr_parse(text, out, nullptr, buf, bufsize);
}

zvrc kul_ptr_alloc(const char *text, KUL_PTR **out) { return kul_ptr_parse(text, out, nullptr); }
zvrc kul_ptr_alloc_pool(const char *text, KUL_PTR **out, zvpool *pool) {
  // A null pool would make kul_ptr_parse return a heap block, which a caller expecting pool memory
  // would not free.
  if (!pool) return ZV_ERROR_INVALID_ARGS;
  return kul_ptr_parse(text, out, pool);
}

// Segments go out decoded, so the single segment of "/a~1b" prints as "/a/b", just as two segments
// would. On failure, the parts already appended stay in out.
zvrc kul_ptr_serialize(const KUL_PTR *ptr, zvxstr *out) {
  if (!ptr || !out) return ZV_ERROR_INVALID_ARGS;
  for (int i = 0; i < ptr->cnt; i++) {
    zvrc rc = zvxstr_cat(out, "/", 1);
    if (!rc) rc = zvxstr_cat_str(out, ptr->n[i]);
    if (rc) return rc;
  }
  return 0;
}

// This is a consistent order for sorting, not an alphabetical one: "/b" comes before "/aa" because
// its block is one byte smaller. Neither argument may be null.
int kul_ptr_cmp(const KUL_PTR *a, const KUL_PTR *b) {
  if (a->cnt == b->cnt) {
    bool same = true;
    for (int i = 0; i < a->cnt && same; i++) same = !strcmp(a->n[i], b->n[i]);
    if (same) return 0;
  }
  if (a->sz != b->sz) return a->sz - b->sz;
  if (a->cnt != b->cnt) return a->cnt - b->cnt;
  for (int i = 0; i < a->cnt; i++) {
    int c = strcmp(a->n[i], b->n[i]);
    if (c) return c;
  }
  return 0;
}

// --- Shared helpers ----------------------------------------------------------------------------

// A canonical decimal index ("0", or digits without a leading zero) that fits an int.
bool kul_ptr_is_prefix(const KUL_PTR *a, const KUL_PTR *b) {
  // Whole segments are compared, so "/a" is a prefix of "/a/b" but not of "/ab". Equal pointers
  // are prefixes of each other.
  if (a->cnt > b->cnt) return false;
  for (int i = 0; i < a->cnt; i++)
    if (strcmp(a->n[i], b->n[i])) return false;
  return true;
}

bool kul_ptr_index(const char *seg, int *out) {
  if (!seg[0] || (seg[0] == '0' && seg[1])) return false;
  long v = 0;
  for (const char *p = seg; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return false;
  }
  *out = (int)v;
  return true;
}

// Comparing printed text lets only the canonical form match, so "01" does not match position 1.
// Map keys may be negative, and the buffer holds even "-2147483648" with its terminator.
static bool pos_matches(const char *seg, int pos) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%d", pos);
  return !strcmp(buf, seg);
}

// An exact step: "*" is an ordinary key here, and of several children with the same key only the
// first can be reached. Array positions are counted by walking the list.
KUL_NODE *kul_ptr_child(KUL_NODE *parent, const char *seg) {
  if (!parent) return nullptr;
  if (parent->type == KUL_TYPE_OBJECT) {
    size_t sl = strlen(seg);
    for (KUL_NODE *c = parent->child; c; c = c->next)
      if (c->key && (size_t)c->klidx == sl && !memcmp(c->key, seg, sl)) return c;
    return nullptr;
  }
  if (parent->type == KUL_TYPE_ARRAY) {
    int idx;
    if (!kul_ptr_index(seg, &idx)) return nullptr;
    int i = 0;
    for (KUL_NODE *c = parent->child; c; c = c->next, i++)
      if (i == idx) return c;
  }
  return nullptr;
}

// Takes a single path and never backtracks, unlike node_find. nseg must not exceed cnt; a smaller
// value stops at an ancestor, and 0 gives root itself.
KUL_NODE *kul_ptr_follow(KUL_NODE *root, const KUL_PTR *ptr, int nseg) {
  KUL_NODE *n = root;
  for (int i = 0; i < nseg && n; i++) n = kul_ptr_child(n, ptr->n[i]);
  return n;
}

// --- Lookups -----------------------------------------------------------------------------------

static KUL_NODE *node_find(KUL_NODE *n, const KUL_PTR *ptr, int k) {
  // Level k of the recursion matches segment k, so this bounds the stack; anything deeper counts
  // as not found.
  if (k >= KUL_MAX_DEPTH) return nullptr;
  const char *seg = ptr->n[k];
  bool any = seg[0] == '*' && !seg[1];
  size_t sl = strlen(seg);
  int pos = 0;
  for (KUL_NODE *c = n->child; c; c = c->next, pos++) {
    bool m;
    if (any)
      m = true;
    else if (n->type == KUL_TYPE_ARRAY)
      m = pos_matches(seg, pos);
    else
      m = c->key && (size_t)c->klidx == sl && !memcmp(c->key, seg, sl);
    if (!m) continue;
    if (k + 1 == ptr->cnt) return c;
    if (c->type == KUL_TYPE_OBJECT || c->type == KUL_TYPE_ARRAY) {
      KUL_NODE *r = node_find(c, ptr, k + 1);
      if (r) return r;
    }
  }
  return nullptr;
}

zvrc kul_node_at_ptr(KUL_NODE *root, const KUL_PTR *ptr, KUL_NODE **out) {
  if (!root || !ptr || !out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  // node_find reads the first segment at once, so an empty pointer must be stopped here.
  if (ptr->cnt < 1 || (root->type != KUL_TYPE_OBJECT && root->type != KUL_TYPE_ARRAY))
    return KUL_ERROR_PATH_NOTFOUND;
  KUL_NODE *r = node_find(root, ptr, 0);
  if (!r) return KUL_ERROR_PATH_NOTFOUND;
  *out = r;
  return 0;
}

zvrc kul_node_at(KUL_NODE *root, const char *text, KUL_NODE **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  // Short pointers are parsed on the stack: lookups are frequent.
  alignas(8) uint8_t stackbuf[512];
  KUL_PTR *ptr = nullptr;
  zvrc rc = kul_ptr_parse_into(text, &ptr, stackbuf, sizeof(stackbuf));
  if (rc) return rc;
  rc = kul_node_at_ptr(root, ptr, out);
  // The block is on the heap only when it outgrew stackbuf. The node found belongs to the tree, so
  // it does not depend on this block.
  if ((uint8_t *)ptr != stackbuf) free(ptr);
  return rc;
}

// The counterpart of node_find for serialized bytes: same matching and backtracking, but each
// container is walked with an iterator.
static bool doc_find(const uint8_t *p, int size, const KUL_PTR *ptr, int k, binn *out) {
  if (k >= KUL_MAX_DEPTH) return false;
  binn_iter it;
  if (!binn_iter_init_int(&it, p, size)) return false;
  const char *seg = ptr->n[k];
  bool any = seg[0] == '*' && !seg[1];
  size_t sl = strlen(seg);
  for (int i = 0; i < it.count; i++) {
    binn v;
    const char *key = nullptr;
    int kl = 0;
    bool ok = it.type == BINN_LIST ? binn_list_next(&it, &v) : binn_object_next(it.type, &it, &kl, &key, &v);
    // An entry that cannot be read ends the search of this container, while the calling level
    // still tries its later siblings.
    if (!ok) return false;
    bool m;
    if (any)
      m = true;
    else if (it.type == BINN_LIST)
      m = pos_matches(seg, i);
    else if (it.type == BINN_MAP)
      m = pos_matches(seg, kl);
    else
      m = (size_t)kl == sl && !memcmp(key, seg, sl);
    if (!m) continue;
    if (k + 1 == ptr->cnt) {
      *out = v;
      return true;
    }
    if (binn_is_container(&v) && doc_find((const uint8_t *)v.ptr, v.size, ptr, k + 1, out)) return true;
  }
  return false;
}

bool kul_find_ptr(const KUL *k, const KUL_PTR *ptr, binn *out) {
  if (!k || !ptr || !out || ptr->cnt < 1 || !binn_is_container(&k->item)) return false;
  const uint8_t *p = (const uint8_t *)binn_serialized_ptr(&k->item);
  if (!p) return false;
  if (!doc_find(p, k->item.size, ptr, 0, out)) return false;
  // The match was copied from a local in doc_find, so a scalar's ptr may still refer to that
  // local's value and is turned to the copy in out. Strings, blobs and containers keep their ptr.
  if (binn_storage_class(out->type) != BINN_STORAGE_STRING && binn_storage_class(out->type) != BINN_STORAGE_BLOB &&
      !binn_is_container(out) && out->ptr)
    out->ptr = &out->value;
  return true;
}

zvrc kul_at_ptr(const KUL *k, const KUL_PTR *ptr, KUL **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  binn v;
  // A null k or ptr also ends up here, reported as not found rather than as an invalid argument.
  if (!kul_find_ptr(k, ptr, &v)) return KUL_ERROR_PATH_NOTFOUND;
  KUL *r = (KUL *)calloc(1, sizeof(KUL));
  if (!r) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  r->item = v;
  // A pointer into the local v would dangle after the return, so it is moved to the value inside
  // the new handle.
  if (v.ptr == &v.value) r->item.ptr = &r->item.value;
  *out = r;
  return 0;
}

zvrc kul_at(const KUL *k, const char *text, KUL **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  KUL_PTR *ptr = nullptr;
  zvrc rc = kul_ptr_alloc(text, &ptr);
  if (rc) return rc;
  rc = kul_at_ptr(k, ptr, out);
  free(ptr);
  return rc;
}

// --- Comparing by pointer -------------------------------------------------------------------

static zvrc lookup(KUL_NODE *root, const char *text, KUL_NODE **out) {
  zvrc rc = kul_node_at(root, text, out);
  // Not found becomes success with a null node, so that comparing can rank an absent value;
  // malformed pointers still fail.
  if (rc == KUL_ERROR_PATH_NOTFOUND) {
    *out = nullptr;
    return 0;
  }
  return rc;
}

int kul_node_compare_at(KUL_NODE *a, const char *ptr_a, KUL_NODE *b, const char *ptr_b, KUL_TYPE type, zvrc *rc) {
  zvrc lrc = 0;
  if (rc) *rc = 0;
  KUL_NODE *x = nullptr, *y = nullptr;
  if (!a || !b) lrc = ZV_ERROR_INVALID_ARGS;
  if (!lrc) lrc = lookup(a, ptr_a, &x);
  if (!lrc) lrc = lookup(b, ptr_b, &y);
  if (!lrc && type != KUL_TYPE_NONE && (!x || !y || x->type != type || y->type != type))
    lrc = KUL_ERROR_TYPE_MISMATCHED;
  if (lrc) {
    if (rc) *rc = lrc;
    return -2;
  }
  // The separate code lets a failed comparison return -2 even when the caller passed no rc.
  zvrc crc = 0;
  int r = kul_node_compare(x, y, &crc);
  if (crc) {
    if (rc) *rc = crc;
    return -2;
  }
  return r;
}

int kul_node_compare_path(KUL_NODE *a, KUL_NODE *b, const char *ptr, KUL_TYPE type, zvrc *rc) {
  return kul_node_compare_at(a, ptr, b, ptr, type, rc);
}

// Unlike kul_node_compare_at, a missing value is an error here and not an absent operand.
static int compare_with(KUL_NODE *n, const char *ptr, const KUL_NODE *v, zvrc *rc) {
  if (rc) *rc = 0;
  KUL_NODE *x = nullptr;
  zvrc lrc = n ? kul_node_at(n, ptr, &x) : (zvrc)ZV_ERROR_INVALID_ARGS;
  if (lrc) {
    if (rc) *rc = lrc;
    return -2;
  }
  return kul_node_compare(x, v, rc);
}

int kul_node_compare_str(KUL_NODE *n, const char *ptr, const char *text, zvrc *rc) {
  // The operand is a temporary node on the stack that borrows the text; nothing is linked into the
  // tree. Null text is replaced because strlen cannot take it.
  KUL_NODE v{};
  v.type = KUL_TYPE_STR;
  v.value.str = text ? text : "";
  v.vsize = (int)strlen(v.value.str);
  return compare_with(n, ptr, &v, rc);
}

int kul_node_compare_i64(KUL_NODE *n, const char *ptr, int64_t val, zvrc *rc) {
  KUL_NODE v{};
  v.type = KUL_TYPE_I64;
  v.value.i64 = val;
  return compare_with(n, ptr, &v, rc);
}

int kul_node_compare_f64(KUL_NODE *n, const char *ptr, double val, zvrc *rc) {
  KUL_NODE v{};
  v.type = KUL_TYPE_F64;
  v.value.f64 = val;
  return compare_with(n, ptr, &v, rc);
}

int kul_node_compare_bool(KUL_NODE *n, const char *ptr, bool val, zvrc *rc) {
  KUL_NODE v{};
  v.type = KUL_TYPE_BOOL;
  v.value.vbool = val;
  return compare_with(n, ptr, &v, rc);
}

// --- Detaching and copying ---------------------------------------------------------------------

KUL_NODE *kul_node_detach_ptr(KUL_NODE *root, const KUL_PTR *ptr) {
  if (!root || !ptr || ptr->cnt < 1) return nullptr;
  // The exact walk is used instead of the wildcard search, so "*" can only detach a child whose
  // key is literally "*".
  KUL_NODE *n = kul_ptr_follow(root, ptr, ptr->cnt);
  if (!n || n == root || !n->parent) return nullptr;
  kul_node_remove(n->parent, n);
  return n;
}

// Null stands for a malformed pointer as well as for a path that leads nowhere.
KUL_NODE *kul_node_detach(KUL_NODE *root, const char *text) {
  KUL_PTR *ptr = nullptr;
  if (kul_ptr_alloc(text, &ptr)) return nullptr;
  KUL_NODE *n = kul_node_detach_ptr(root, ptr);
  free(ptr);
  return n;
}

zvrc kul_node_copy_path(KUL_NODE *src, const char *src_ptr, KUL_NODE *dst, const char *dst_ptr, bool copy_nulls,
                        bool no_clone, zvpool *pool) {
  if (!src || !src_ptr || !dst || !dst_ptr || !pool) return ZV_ERROR_INVALID_ARGS;
  KUL_NODE *sv = nullptr;
  if (!strcmp(src_ptr, "/")) {
    sv = src;
  } else {
    zvrc rc = kul_node_at(src, src_ptr, &sv);
    // This comes before dst_ptr is parsed, so a missing source succeeds even with a malformed
    // destination.
    if (rc == KUL_ERROR_PATH_NOTFOUND) return 0;
    if (rc) return rc;
  }
  if ((sv->type == KUL_TYPE_NULL || sv->type == KUL_TYPE_NONE) && !copy_nulls) return 0;
  KUL_PTR *sp = nullptr, *dp = nullptr;
  // Parsed before anything is unlinked, so a malformed destination leaves the source in place. The
  // pool owns the block, hence no free.
  zvrc rc = kul_ptr_parse(dst_ptr, &dp, pool);
  if (rc) return rc;
  if (no_clone && src == dst) {
    // Moving a node into its own subtree (or its subtree over it) would make a cycle.
    if ((rc = kul_ptr_parse(src_ptr, &sp, pool))) return rc;
    // Moving "/a" to "/a/b" is refused, as is "/a/b" to "/a"; "/a" to "/ab" passes. When one is a
    // prefix of the other and the counts match, the paths are identical and there is nothing to
    // do.
    if (kul_ptr_is_prefix(sp, dp) || kul_ptr_is_prefix(dp, sp)) {
      if (sp->cnt == dp->cnt) return 0;  // the same place
      return KUL_ERROR_PATCH_INVALID;
    }
  }
  KUL_NODE *value = sv;
  if (!no_clone) {
    if ((rc = kul_node_clone(sv, &value, pool))) return rc;
  } else if (sv->parent) {
    // The node must leave its old child list before it is linked into another. A root has no
    // parent and needs no unlinking.
    kul_node_remove(sv->parent, sv);
  }
  KUL_NODE *existing = nullptr;
  // Looked up after the unlinking, so positions count without the moved node: moving "/0" to "/2"
  // in a three-element array finds only two elements left and adds instead of replacing.
  rc = kul_node_at_ptr(dst, dp, &existing);
  if (rc && rc != KUL_ERROR_PATH_NOTFOUND) return rc;
  KUL_PATCH rec{};
  rec.op = existing ? KUL_PATCH_REPLACE : KUL_PATCH_ADD_CREATE;
  rec.path = dst_ptr;
  rec.value = value;
  return kul_node_apply_patch(dst, &rec, 1, pool);
}

zvrc kul_node_copy_paths(KUL_NODE *src, KUL_NODE *dst, const char **ptrs, bool copy_nulls, bool no_clone,
                         zvpool *pool) {
  if (!src || !dst || !ptrs || !pool) return ZV_ERROR_INVALID_ARGS;
  for (const char **p = ptrs; *p; p++) {
    // The same pointer serves as source and destination. Copies made before an error stay in dst,
    // and with no_clone earlier moves have already changed src for the later pointers.
    zvrc rc = kul_node_copy_path(src, *p, dst, *p, copy_nulls, no_clone, pool);
    if (rc) return rc;
  }
  return 0;
}
