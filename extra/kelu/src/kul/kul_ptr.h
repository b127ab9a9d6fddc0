// JSON pointers (RFC 6901), lookups in documents and trees, comparing, copying and
// detaching values by pointer, JSON patch (RFC 6902 plus "increment", "add_create" and
// "swap") and merge patch (RFC 7386). Nothing here locks: one thread per tree or document.
#pragma once

#include <cstdint>

#include "kul_json.h"
#include "zvxstr.h"

// One block: fixed fields, cnt segment pointers, then the decoded NUL-terminated segments.
struct KUL_PTR {
  uint64_t op;  // for the caller; parsing leaves it alone
  int cnt;
  int sz;
  char *n[];
};

typedef enum {
  KUL_PATCH_ADD = 1,
  KUL_PATCH_REMOVE = 2,
  KUL_PATCH_REPLACE = 3,
  KUL_PATCH_COPY = 4,
  KUL_PATCH_MOVE = 5,
  KUL_PATCH_TEST = 6,
  KUL_PATCH_INCREMENT = 7,
  KUL_PATCH_ADD_CREATE = 8,
  KUL_PATCH_SWAP = 9,
} KUL_PATCH_OP;

// Texts and the value node belong to the tree the patch was read from.
struct KUL_PATCH {
  KUL_PATCH_OP op;
  const char *path;
  const char *from;
  KUL_NODE *value;
};

// --- Pointers ------------------------------------------------------------------------------

// Parses text into pool (or a heap block freed with free() when pool is null); 86008; 70013.
[[nodiscard]] zvrc kul_ptr_parse(const char *text, KUL_PTR **out, zvpool *pool);
[[nodiscard]] zvrc kul_ptr_alloc(const char *text, KUL_PTR **out);
[[nodiscard]] zvrc kul_ptr_alloc_pool(const char *text, KUL_PTR **out, zvpool *pool);
// Appends "/" and each decoded segment (not re-encoded).
[[nodiscard]] zvrc kul_ptr_serialize(const KUL_PTR *ptr, zvxstr *out);
// 0 when equal; otherwise ordered by block size, segment count, first differing segment.
int kul_ptr_cmp(const KUL_PTR *a, const KUL_PTR *b);

// --- Lookups: depth-first, first match in document order, "*" matches any key or position,
// array positions only by their canonical decimal form ------------------------------------

// True when found; out is a view valid while the document lives.
bool kul_find_ptr(const KUL *k, const KUL_PTR *ptr, binn *out);
// A new value-view handle (freed with kul_destroy, not outliving k); 86009; 70013.
[[nodiscard]] zvrc kul_at_ptr(const KUL *k, const KUL_PTR *ptr, KUL **out);
// Parses text (86008), then kul_at_ptr.
[[nodiscard]] zvrc kul_at(const KUL *k, const char *text, KUL **out);
// The node in the tree; 86009 when nothing matches.
[[nodiscard]] zvrc kul_node_at_ptr(KUL_NODE *root, const KUL_PTR *ptr, KUL_NODE **out);
[[nodiscard]] zvrc kul_node_at(KUL_NODE *root, const char *text, KUL_NODE **out);

// --- Comparing by pointer: results as kul_node_compare; -2 with *rc set on failure --------

// A value not found counts as absent (lowest). A non-zero type constraint requires both values
// to exist with that type (86017).
int kul_node_compare_at(KUL_NODE *a, const char *ptr_a, KUL_NODE *b, const char *ptr_b, KUL_TYPE type, zvrc *rc);
int kul_node_compare_path(KUL_NODE *a, KUL_NODE *b, const char *ptr, KUL_TYPE type, zvrc *rc);
// 86009 in *rc when the value is not found.
int kul_node_compare_str(KUL_NODE *n, const char *ptr, const char *text, zvrc *rc);
int kul_node_compare_i64(KUL_NODE *n, const char *ptr, int64_t v, zvrc *rc);
int kul_node_compare_f64(KUL_NODE *n, const char *ptr, double v, zvrc *rc);
int kul_node_compare_bool(KUL_NODE *n, const char *ptr, bool v, zvrc *rc);

// --- Editing by pointer ----------------------------------------------------------------------

// Unlinks and returns the node the path names (object keys exact, array positions canonical
// decimal); null when the text is invalid or nothing is there.
KUL_NODE *kul_node_detach(KUL_NODE *root, const char *text);
KUL_NODE *kul_node_detach_ptr(KUL_NODE *root, const KUL_PTR *ptr);
// Copies the value at src_ptr ("/": the root) to dst_ptr (replace when present, else
// add_create). A missing source does nothing; nulls are skipped unless copy_nulls. With
// no_clone the source node itself is moved (refused with 86010 within one tree when one
// path is a prefix of the other).
[[nodiscard]] zvrc kul_node_copy_path(KUL_NODE *src, const char *src_ptr, KUL_NODE *dst, const char *dst_ptr,
                                      bool copy_nulls, bool no_clone, zvpool *pool);
// kul_node_copy_path for each pointer of a null-terminated list; stops at the first error.
[[nodiscard]] zvrc kul_node_copy_paths(KUL_NODE *src, KUL_NODE *dst, const char **ptrs, bool copy_nulls,
                                       bool no_clone, zvpool *pool);

// --- Patch and merge -------------------------------------------------------------------------

// Reads an array of operation objects; 86010 (not an array of objects, a non-text op, path or
// from), 86011 (missing or unknown op); 70013.
[[nodiscard]] zvrc kul_patch_parse(KUL_NODE *patch, KUL_PATCH **out, int *count, zvpool *pool);
// Applies the records in order; every path and from is parsed first (86008). The first error
// stops; earlier operations stay applied. Value nodes move out of the patch tree.
[[nodiscard]] zvrc kul_node_apply_patch(KUL_NODE *root, const KUL_PATCH *records, int count, zvpool *pool);
// An array patch is applied, an object merged in place; 70017 for anything else.
[[nodiscard]] zvrc kul_node_patch_or_merge(KUL_NODE *root, KUL_NODE *patch, zvpool *pool);
// RFC 7386 merge; returns the resulting node (the patch itself when it is not an object).
KUL_NODE *kul_node_merge_patch(KUL_NODE *target, KUL_NODE *patch, zvpool *pool, zvrc *rc);
// In place into an object (70017 otherwise); a non-object patch changes nothing.
[[nodiscard]] zvrc kul_node_merge(KUL_NODE *target, KUL_NODE *patch, zvpool *pool);
// Parses text and merges it into root; a non-object patch replaces root's content.
[[nodiscard]] zvrc kul_node_merge_json(KUL_NODE *root, const char *text, zvpool *pool);
// Adds number node v to number node target ("increment": 86014 for v, 86013 for target).
[[nodiscard]] zvrc kul_node_increment(KUL_NODE *target, const KUL_NODE *v);
// Patches a document through a tree in pool; the new bytes are built before the old are freed.
[[nodiscard]] zvrc kul_apply_patch(KUL *k, const KUL_PATCH *records, int count, zvpool *pool);
[[nodiscard]] zvrc kul_patch_kul(KUL *k, const KUL_PATCH *records, int count);
// A JSON patch text: 70012 for an object (merge is not offered here), 86010 for other values.
[[nodiscard]] zvrc kul_patch_from_json(KUL *k, const char *text);
// Merges a JSON text into the document; unchanged when parsing or merging fails.
[[nodiscard]] zvrc kul_merge_json(KUL *k, const char *text);
[[nodiscard]] zvrc kul_merge_kul(KUL *k, const KUL *patch);
