// Bottom-up splay tree. Nodes carry parent links so that splaying, visiting and freeing run in
// loops: ascending inserts build a chain as deep as the tree is large, which recursion could
// not survive. The iterator keeps its own stack and never touches the tree's shape.
#include "zvstree.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int cmp_words(const void *a, const void *b) {
  uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
  return x < y ? -1 : x > y;
}

// Lifts x above its parent.
void rotate(zvstree *st, zvstree_node *x) {
  zvstree_node *p = x->parent;
  zvstree_node *g = p->parent;
  if (x == p->left) {
    p->left = x->right;
    if (x->right) x->right->parent = p;
    x->right = p;
  } else {
    p->right = x->left;
    if (x->left) x->left->parent = p;
    x->left = p;
  }
  p->parent = x;
  x->parent = g;
  if (!g) {
    st->root = x;
  } else if (g->left == p) {
    g->left = x;
  } else {
    g->right = x;
  }
}

// Brings x to the root: zig when the parent is the root, else zig-zig or zig-zag.
void splay(zvstree *st, zvstree_node *x) {
  while (x->parent) {
    zvstree_node *p = x->parent;
    zvstree_node *g = p->parent;
    if (!g) {
      rotate(st, x);
    } else if ((x == p->left) == (p == g->left)) {
      rotate(st, p);
      rotate(st, x);
    } else {
      rotate(st, x);
      rotate(st, x);
    }
  }
}

// Descends from the root; returns the node of key, or null with the last node visited in *out_last.
zvstree_node *find(const zvstree *st, const void *key, zvstree_node **out_last) {
  zvstree_node *n = st->root, *last = nullptr;
  while (n) {
    last = n;
    int c = st->cmp(n->key, key);
    if (c == 0) return n;
    n = c > 0 ? n->left : n->right;
  }
  *out_last = last;
  return nullptr;
}

zvrc put(zvstree *st, void *key, void *val, bool replace) {
  zvstree_node *last = nullptr;
  zvstree_node *n = find(st, key, &last);
  if (n || last) splay(st, n ? n : last);
  zvstree_node *r = st->root;
  int c = r ? st->cmp(r->key, key) : 0;
  if (r && c == 0) {
    if (!replace) return 0;
    void *old = r->val;
    r->val = val;
    if (st->kv_free && old && old != val) st->kv_free(nullptr, old);
    return 0;
  }
  zvstree_node *nn = (zvstree_node *)malloc(sizeof(zvstree_node));
  if (!nn) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  nn->key = key;
  nn->val = val;
  nn->parent = nullptr;
  nn->left = nn->right = nullptr;
  if (r) {
    if (c < 0) {  // root key smaller: it becomes the left child
      nn->left = r;
      nn->right = r->right;
      r->right = nullptr;
    } else {
      nn->right = r;
      nn->left = r->left;
      r->left = nullptr;
    }
    if (nn->left) nn->left->parent = nn;
    if (nn->right) nn->right->parent = nn;
  }
  st->root = nn;
  st->count++;
  return 0;
}

// Frees a subtree without recursion: right rotations flatten it into a chain as it goes.
void free_nodes(zvstree *st, zvstree_node *n) {
  while (n) {
    if (n->left) {
      zvstree_node *l = n->left;
      n->left = l->right;
      l->right = n;
      n = l;
      continue;
    }
    zvstree_node *next = n->right;
    if (st->kv_free) st->kv_free(n->key, n->val);
    free(n);
    n = next;
  }
}

zvrc iter_push(zvstree_iter *it, zvstree_node *n) {
  if (it->depth == it->capacity) {
    // Steps of 32 at first, then doubling: a chain-shaped tree can be millions of nodes deep.
    int grow = it->capacity < 32 ? 32 : it->capacity;
    if (it->capacity > INT32_MAX - grow) return zvrc_report(zvrc_alloc_error());
    zvstree_node **s = (zvstree_node **)realloc(it->stack, sizeof(*s) * (size_t)(it->capacity + grow));
    if (!s) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
    it->stack = s;
    it->capacity += grow;
  }
  it->stack[it->depth++] = n;
  return 0;
}

zvrc iter_push_left_spine(zvstree_iter *it, zvstree_node *n) {
  for (; n; n = n->left) {
    zvrc rc = iter_push(it, n);
    if (rc) return rc;
  }
  return 0;
}

}  // namespace

zvstree *zvstree_create(zvstree_cmp_fn cmp, zvstree_free_fn kv_free) {
  zvstree *st = (zvstree *)calloc(1, sizeof(zvstree));
  if (!st) return nullptr;
  st->cmp = cmp ? cmp : cmp_words;
  st->kv_free = kv_free;
  return st;
}

int zvstree_cmp_str(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }

int zvstree_cmp_u64(const void *a, const void *b) {
  uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
  return x < y ? -1 : x > y;
}

int zvstree_cmp_i64(const void *a, const void *b) {
  int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
  return x < y ? -1 : x > y;
}

zvrc zvstree_put(zvstree *st, void *key, void *val) { return put(st, key, val, true); }

zvrc zvstree_put_if_absent(zvstree *st, void *key, void *val) { return put(st, key, val, false); }

void *zvstree_get(zvstree *st, const void *key) {
  zvstree_node *last;
  zvstree_node *n = find(st, key, &last);
  if (!n) return nullptr;
  splay(st, n);
  return n->val;
}

void *zvstree_remove(zvstree *st, const void *key) {
  zvstree_node *last;
  zvstree_node *n = find(st, key, &last);
  if (!n) return nullptr;
  splay(st, n);
  if (!n->val) return nullptr;
  void *val = n->val;
  zvstree_node *l = n->left, *r = n->right;
  if (l) {
    // Splay the left subtree's largest node to its top: it has no right child afterwards.
    l->parent = nullptr;
    zvstree_node *m = l;
    while (m->right) m = m->right;
    zvstree sub = *st;
    sub.root = l;
    splay(&sub, m);
    m->right = r;
    if (r) r->parent = m;
    st->root = m;
  } else {
    if (r) r->parent = nullptr;
    st->root = r;
  }
  free(n);
  st->count--;
  return val;
}

int zvstree_count(const zvstree *st) { return st->count; }

bool zvstree_is_empty(const zvstree *st) { return !st->root; }

void *zvstree_root_value(const zvstree *st) { return st->root ? st->root->val : nullptr; }

void zvstree_clear(zvstree *st) {
  if (!st) return;
  zvstree_node *r = st->root;
  st->root = nullptr;
  st->count = 0;
  free_nodes(st, r);
}

void zvstree_destroy(zvstree *st) {
  if (!st) return;
  zvstree_clear(st);
  free(st);
}

zvrc zvstree_visit(zvstree *st, zvstree_visitor_fn visitor, void *op) {
  zvstree_node *n = st->root;
  while (n) {
    zvrc rc = 0;
    bool descend = visitor(n->key, n->val, op, &rc);
    if (rc) return rc;
    if (descend && n->left) {
      n = n->left;
      continue;
    }
    if (descend && n->right) {
      n = n->right;
      continue;
    }
    // Climb to the nearest ancestor whose right subtree is still due (reached from its left).
    for (;;) {
      zvstree_node *p = n->parent;
      if (!p) return 0;
      if (n == p->left && p->right) {
        n = p->right;
        break;
      }
      n = p;
    }
  }
  return 0;
}

zvrc zvstree_iter_init(zvstree *st, zvstree_iter *it) {
  it->st = st;
  it->depth = 0;
  it->capacity = 0;
  it->stack = nullptr;
  return iter_push_left_spine(it, st->root);
}

bool zvstree_iter_has_next(const zvstree_iter *it) { return it->depth > 0; }

zvrc zvstree_iter_next(zvstree_iter *it, void **out_key, void **out_val) {
  if (it->depth <= 0) {
    if (out_key) *out_key = nullptr;
    if (out_val) *out_val = nullptr;
    return ZV_ERROR_NOT_EXISTS;
  }
  zvstree_node *n = it->stack[--it->depth];
  if (out_key) *out_key = n->key;
  if (out_val) *out_val = n->val;
  return iter_push_left_spine(it, n->right);
}

void zvstree_iter_close(zvstree_iter *it) {
  free(it->stack);
  it->stack = nullptr;
  it->depth = 0;
  it->capacity = 0;
}
