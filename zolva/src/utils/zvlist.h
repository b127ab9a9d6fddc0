// zvlist: a growable list of owned byte blocks. Every block is a heap copy of the caller's bytes
// followed by a NUL, so text blocks can be used as C strings. A start offset keeps taking from
// and adding at the front cheap. No locking: one thread at a time, or under the owner's lock.
#pragma once

#include <cstddef>

#include "zvlog.h"

// size counts the bytes without the NUL that always follows them.
struct zvlist_item {
  void *data;
  size_t size;
};

// Live entries are items[start .. start + count - 1]; start + count <= capacity.
struct zvlist {
  zvlist_item *items;
  size_t capacity;
  size_t start;
  size_t count;
};

// Sort comparator over two entries (const zvlist_item *), as for qsort_r.
typedef int (*zvlist_cmp_fn)(const void *a, const void *b, void *op);

// Sets up a list held by value (capacity 0 means 32). ZV_ERROR_ALLOC with errno.
[[nodiscard]] zvrc zvlist_init(zvlist *list, size_t capacity);
// A new list, freed with zvlist_destroy; null when memory runs out.
zvlist *zvlist_create(size_t capacity);

// Frees every live block and the array and zeroes the record (list held by value).
void zvlist_release(zvlist *list);
// Frees everything of a created list and sets *plist to null; null is ignored.
void zvlist_destroy(zvlist **plist);

size_t zvlist_length(const zvlist *list);

// A deep copy with capacity equal to count (32 when empty); null when memory runs out (nothing
// of the copy is then left allocated).
zvlist *zvlist_clone(const zvlist *list);

// Block idx, still owned by the list, and its size in *out_size (may be null). Out of range:
// null, and ZV_ERROR_OUT_OF_BOUNDS in *out_rc (may be null) from zvlist_at.
void *zvlist_at(const zvlist *list, size_t idx, size_t *out_size, zvrc *out_rc);
void *zvlist_get(const zvlist *list, size_t idx, size_t *out_size);

// Store a heap copy of size bytes of data followed by a NUL at the end, the front, or before
// entry idx (idx up to count; ZV_ERROR_OUT_OF_BOUNDS above). ZV_ERROR_ALLOC with errno.
[[nodiscard]] zvrc zvlist_push(zvlist *list, const void *data, size_t size);
[[nodiscard]] zvrc zvlist_unshift(zvlist *list, const void *data, size_t size);
[[nodiscard]] zvrc zvlist_insert(zvlist *list, size_t idx, const void *data, size_t size);

// Replaces the content of block idx with size bytes of data (which may lie inside that block).
// ZV_ERROR_OUT_OF_BOUNDS; ZV_ERROR_ALLOC with errno (the old content then stays).
[[nodiscard]] zvrc zvlist_set(zvlist *list, size_t idx, const void *data, size_t size);

// Take the last, the first, or entry idx out of the list. The block passes to the caller, who
// frees it with free(); its size goes to *out_size (may be null). Empty list or bad index:
// null with ZV_ERROR_OUT_OF_BOUNDS in *out_rc (may be null).
void *zvlist_pop(zvlist *list, size_t *out_size, zvrc *out_rc);
void *zvlist_shift(zvlist *list, size_t *out_size, zvrc *out_rc);
void *zvlist_remove(zvlist *list, size_t idx, size_t *out_size, zvrc *out_rc);

// Sorts the live entries.
void zvlist_sort(zvlist *list, zvlist_cmp_fn cmp, void *op);
