// zvulist: a growable list of fixed-size items stored by value, with a start offset so that
// taking from and adding at the front are cheap. Held by value (init/release) or allocated
// (create/destroy). No locking: one thread at a time, or under the owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvlog.h"

// Live items are slots start .. start + count - 1 of data; start + count <= capacity.
struct zvulist {
  uint8_t *data;
  size_t item_size;
  size_t count;
  size_t capacity;
  size_t start;
};

// Sort comparator, as for qsort_r: (item a, item b, op).
typedef int (*zvulist_cmp_fn)(const void *a, const void *b, void *op);

// Sets up a list held by value with room for capacity items (0 means 32).
// ZV_ERROR_ALLOC with errno when the array cannot be allocated.
[[nodiscard]] zvrc zvulist_init(zvulist *list, size_t capacity, size_t item_size);

// A new list (0 capacity means 32), freed with zvulist_destroy; null when memory runs out.
zvulist *zvulist_create(size_t capacity, size_t item_size);

// Drops all items and starts again with a fresh array of 32 slots. A null list returns 0.
// ZV_ERROR_ALLOC when the new array cannot be allocated (the old one is then kept, emptied).
[[nodiscard]] zvrc zvulist_reset(zvulist *list);

// Frees the array of a list held by value and zeroes the record.
void zvulist_release(zvulist *list);

// Frees a list made by zvulist_create and sets *plist to null; null is ignored.
void zvulist_destroy(zvulist **plist);

size_t zvulist_length(const zvulist *list);

// A new list with copies of the live items at start 0, capacity max(count, 32); an empty list
// clones with the source's capacity. Null when memory runs out.
zvulist *zvulist_clone(const zvulist *list);

// Pointer to item idx (valid until the list next changes), or null with ZV_ERROR_OUT_OF_BOUNDS
// in *out_rc (which may be null) when idx is not below count.
void *zvulist_at(const zvulist *list, size_t idx, zvrc *out_rc);
// The same without the code.
void *zvulist_get(const zvulist *list, size_t idx);

// Appends a copy of item_size bytes from item. ZV_ERROR_ALLOC with errno.
[[nodiscard]] zvrc zvulist_push(zvulist *list, const void *item);

// Remove the last / first item. ZV_ERROR_OUT_OF_BOUNDS when empty; ZV_ERROR_ALLOC when the array
// should shrink but cannot be reallocated (the item then stays in the list).
[[nodiscard]] zvrc zvulist_pop(zvulist *list);
[[nodiscard]] zvrc zvulist_shift(zvulist *list);

// Inserts a copy of item at the front. ZV_ERROR_ALLOC with errno.
[[nodiscard]] zvrc zvulist_unshift(zvulist *list, const void *item);

// Inserts a copy of item before item idx; idx == count appends. ZV_ERROR_OUT_OF_BOUNDS when idx
// is above count; ZV_ERROR_ALLOC with errno.
[[nodiscard]] zvrc zvulist_insert(zvulist *list, size_t idx, const void *item);

// Overwrites item idx. ZV_ERROR_OUT_OF_BOUNDS when idx is not below count.
[[nodiscard]] zvrc zvulist_set(zvulist *list, size_t idx, const void *item);

// Removes item idx, closing the gap. ZV_ERROR_OUT_OF_BOUNDS when idx is not below count;
// ZV_ERROR_ALLOC when the array should shrink but cannot (the item then stays in the list).
[[nodiscard]] zvrc zvulist_remove(zvulist *list, size_t idx);

// Sorts the live items in place.
void zvulist_sort(zvulist *list, zvulist_cmp_fn cmp, void *op);
