// zvstree: an ordered map kept as a splay tree (recently used keys sit near the root), with an
// ascending iterator and a pre-order visitor. It keeps the caller's key and value pointers and
// copies nothing. No locking: even zvstree_get reshapes the tree, so shared trees need the
// writer's lock for lookups too.
#pragma once

#include "zvlog.h"

// Negative, 0 or positive as a sorts before, with or after b.
typedef int (*zvstree_cmp_fn)(const void *a, const void *b);
typedef void (*zvstree_free_fn)(void *key, void *val);
// Returns false to skip the node's subtrees; setting *out_rc stops the walk with that code.
typedef bool (*zvstree_visitor_fn)(void *key, void *val, void *op, zvrc *out_rc);

struct zvstree_node {
  zvstree_node *left;
  zvstree_node *right;
  zvstree_node *parent;  // lets splaying and walks climb without recursion or a stack
  void *key;
  void *val;
};

// Read-only for users.
struct zvstree {
  zvstree_node *root;
  zvstree_cmp_fn cmp;
  zvstree_free_fn kv_free;
  int count;
};

// An in-order walk; it never reshapes the tree, which must not change while it is open.
struct zvstree_iter {
  zvstree *st;
  int depth;
  int capacity;
  zvstree_node **stack;
};

// A new, empty tree. A null cmp compares the key pointers as unsigned numbers; kv_free may be
// null. Null when memory runs out. Free with zvstree_destroy.
zvstree *zvstree_create(zvstree_cmp_fn cmp, zvstree_free_fn kv_free);

// Ready-made comparators: strcmp of NUL-terminated keys; keys pointing to uint64_t / int64_t.
int zvstree_cmp_str(const void *a, const void *b);
int zvstree_cmp_u64(const void *a, const void *b);
int zvstree_cmp_i64(const void *a, const void *b);

// Stores val under key. A new key gets a node holding the caller's key and value. For a present
// key the old key stays (the key given here is neither stored nor freed: it remains the
// caller's); the old value goes to kv_free with a null key, unless it is null or the very value
// given again. ZV_ERROR_ALLOC with errno when a node cannot be allocated.
[[nodiscard]] zvrc zvstree_put(zvstree *st, void *key, void *val);
// Stores only when key is absent; a present key changes nothing and returns 0.
[[nodiscard]] zvrc zvstree_put_if_absent(zvstree *st, void *key, void *val);

// The value under key, or null. A hit moves that node to the root.
void *zvstree_get(zvstree *st, const void *key);

// Unlinks the node of key and returns its value, calling no callback: the caller takes the
// value and remains responsible for the key. Absent key, or a null value: null, and such a
// node stays.
void *zvstree_remove(zvstree *st, const void *key);

int zvstree_count(const zvstree *st);
bool zvstree_is_empty(const zvstree *st);
// The value at the root (the node last found or inserted), or null.
void *zvstree_root_value(const zvstree *st);

// Free every node, passing each key and value to kv_free when set; destroy also frees the tree.
// Null is ignored.
void zvstree_clear(zvstree *st);
void zvstree_destroy(zvstree *st);

// Walks the nodes in pre-order (node, left subtree, right subtree); see zvstree_visitor_fn.
// Returns the code a visitor set, else 0.
[[nodiscard]] zvrc zvstree_visit(zvstree *st, zvstree_visitor_fn visitor, void *op);

// Ascending walk. Init and next return ZV_ERROR_ALLOC with errno when the stack cannot grow;
// next returns ZV_ERROR_NOT_EXISTS at the end after setting the out pointers (each may be null)
// to null. Close frees the stack.
[[nodiscard]] zvrc zvstree_iter_init(zvstree *st, zvstree_iter *it);
bool zvstree_iter_has_next(const zvstree_iter *it);
[[nodiscard]] zvrc zvstree_iter_next(zvstree_iter *it, void **out_key, void **out_val);
void zvstree_iter_close(zvstree_iter *it);
