// Node trees: the editable form of JSON, every node and text in one zvpool and freed with
// it. Building and editing, deep copy, ordering, depth-first visitors over trees and KUL
// documents, conversions between trees and KUL, the lenient JSON text parser (UTF-8
// validated) and the tree printer. Trees and pools are used by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "kul.h"
#include "zvpool.h"

struct KUL_NODE {
  KUL_NODE *next;
  KUL_NODE *prev;  // first child's prev is the last child when there are two or more
  KUL_NODE *parent;
  const char *key;  // object members only; may point into a document's bytes (no NUL)
  int klidx;        // key length for members, position for array elements, -1 for a converted root
  uint32_t flags;   // free for callers
  KUL_NODE *child;
  int vsize;  // text length
  KUL_TYPE type;
  union {
    int64_t i64;
    double f64;
    bool vbool;
    const char *str;
  } value;
};

struct KUL_VISITOR_CTX {
  void *root;  // KUL or KUL_NODE visited when no start is given
  void *op;
  void *result;
  zvpool *pool;
  int pos;  // callers start it at -1
  bool terminate;
  bool found;
};

#define KUL_VISIT_STOP 0x1
#define KUL_VISIT_SKIP 0x2
#define KUL_VISIT_REMOVE 0x4

// Tree callback: level (0 for the root's children; -1 for the final call), node, key, klidx.
typedef int (*kul_node_visitor)(int level, KUL_NODE *n, const char *key, int klidx, KUL_VISITOR_CTX *ctx,
                                zvrc *rc);
// Document callback: level, value view, NUL-terminated key copy (null in arrays), index (-1 in
// objects).
typedef int (*kul_visitor)(int level, binn *val, const char *key, int idx, KUL_VISITOR_CTX *ctx, zvrc *rc);

// --- Building and editing ---------------------------------------------------------------
// Add functions: 70017 for a null parent or pool, a parent that is not a container, or a
// missing key under an object (the key is copied into the pool). out may be null.

// Appends child (borrowed: it must live in a pool at least as long as parent's) as the last
// child in constant time; under an array its key is dropped and it takes the next position.
void kul_node_add(KUL_NODE *parent, KUL_NODE *child);
// len < 0: up to the NUL. A null text gives a text node with no value.
[[nodiscard]] zvrc kul_node_add_str(KUL_NODE *parent, const char *key, const char *text, int len, KUL_NODE **out,
                                    zvpool *pool);
[[nodiscard]] zvrc kul_node_add_i64(KUL_NODE *parent, const char *key, int64_t v, KUL_NODE **out, zvpool *pool);
[[nodiscard]] zvrc kul_node_add_f64(KUL_NODE *parent, const char *key, double v, KUL_NODE **out, zvpool *pool);
[[nodiscard]] zvrc kul_node_add_bool(KUL_NODE *parent, const char *key, bool v, KUL_NODE **out, zvpool *pool);
[[nodiscard]] zvrc kul_node_add_null(KUL_NODE *parent, const char *key, zvpool *pool);
[[nodiscard]] zvrc kul_node_add_object(KUL_NODE *parent, const char *key, KUL_NODE **out, zvpool *pool);
[[nodiscard]] zvrc kul_node_add_array(KUL_NODE *parent, const char *key, KUL_NODE **out, zvpool *pool);
// Unlinks child (array positions after it drop by one); its sibling and parent links are
// cleared, its own children stay.
void kul_node_remove(KUL_NODE *parent, KUL_NODE *child);
// Clears children, text length and value; type, key and links stay.
void kul_node_clear_value(KUL_NODE *n);
// Number of children (0 for scalars and null).
int kul_node_children_count(const KUL_NODE *n);
// The member of an object node whose key is exactly key, or null (also when obj is null or
// not an object).
KUL_NODE *kul_node_member(const KUL_NODE *obj, const char *key);
// Target takes source's type, value and children (children re-parented to target).
void kul_node_copy_value(KUL_NODE *target, const KUL_NODE *source);
// Deep copy into pool; 70013.
[[nodiscard]] zvrc kul_node_clone(const KUL_NODE *src, KUL_NODE **out, zvpool *pool);
// Order of two trees; member order does not matter; doubles agree to 8 decimals.
int kul_node_compare(const KUL_NODE *a, const KUL_NODE *b, zvrc *rc);

// --- Visiting ----------------------------------------------------------------------------

// Depth-first; 86019 at level 1000; final call with level -1 and the root.
[[nodiscard]] zvrc kul_node_visit(KUL_NODE *start, int level, KUL_VISITOR_CTX *ctx, kul_node_visitor cb);
// Over a document's items; 86003 for a non-container root or invalid bytes.
[[nodiscard]] zvrc kul_visit(binn_iter *start, int level, KUL_VISITOR_CTX *ctx, kul_visitor cb);

// --- Conversions ---------------------------------------------------------------------------

// A new tree of the document in pool. Without clone the tree points into the document's
// bytes, which must outlive it. 86002 for unknown types, 86003 for invalid bytes.
[[nodiscard]] zvrc kul_to_node(const KUL *k, KUL_NODE **out, bool clone, zvpool *pool);
[[nodiscard]] zvrc kul_to_node_nocache(const KUL *k, KUL_NODE **out, bool clone, zvpool *pool);
// A new built KUL of an object or array tree (70017 otherwise); 86002 for members with keys
// equal ignoring ASCII case or over 255 bytes; 86019 deeper than 999 levels.
[[nodiscard]] zvrc kul_from_node(KUL **out, const KUL_NODE *root);
// Builds into a caller record (its old content is not freed); the record owns the new bytes,
// freed with binn_item_free(&rec->item). The tree is not remembered.
[[nodiscard]] zvrc kul_init_from_node(KUL *rec, const KUL_NODE *root);
// Replaces the content (old buffers freed after the new bytes are built); a NONE root leaves
// a blank document.
[[nodiscard]] zvrc kul_replace_from_node(KUL *k, const KUL_NODE *root);
// Writes one node into item (a container is created in item).
[[nodiscard]] zvrc kul_node_to_binn(binn *item, const KUL_NODE *n);

// --- JSON text -----------------------------------------------------------------------------

// Parses text into a tree in pool: 86004-86007, 86019. The out root is set only on success.
[[nodiscard]] zvrc kul_node_from_json(const char *text, KUL_NODE **out, zvpool *pool);
[[nodiscard]] zvrc kul_node_from_json_printf(KUL_NODE **out, zvpool *pool, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// 86007 when a text or member key of the tree is not valid UTF-8 (as the parser requires);
// for trees built by other means before they are stored.
[[nodiscard]] zvrc kul_node_check_utf8(const KUL_NODE *root);
// Reads the JSON number text [s, end) as the nearest double. Past the double range: 86004;
// below the smallest subnormal: a zero of the number's sign.
[[nodiscard]] zvrc kul_read_double(const char *s, const char *end, double *out);
// A new built KUL of an object or array text (86002 for other values).
[[nodiscard]] zvrc kul_from_json(KUL **out, const char *text);
[[nodiscard]] zvrc kul_from_json_va(KUL **out, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
[[nodiscard]] zvrc kul_from_json_printf(KUL **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes a tree as JSON text; a NONE node stops with 70009.
[[nodiscard]] zvrc kul_node_as_json(const KUL_NODE *root, KUL_PRINTER pr, void *opaque, unsigned flags);
