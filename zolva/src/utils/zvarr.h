// Binary search, ordered insertion and removal over plain arrays of fixed-size items.
// The caller owns the array, its count and its room: insertion needs space for one more item.
// No state and no locking.
#pragma once

#include <cstddef>

#include "zvlog.h"

// Compares an array item with a key: negative when the item sorts before the key, 0 when
// equal, positive after it.
typedef int (*zvarr_cmp_fn)(const void *item, const void *key);
// The same with an op pointer and a way to fail: the result goes to *out_res.
typedef zvrc (*zvarr_cmp_rc_fn)(const void *item, const void *key, void *op, int *out_res);

// Index of an item equal to key, or -1 (also for count <= 0).
int zvarr_find(const void *arr, int count, size_t item_size, const void *key, zvarr_cmp_fn cmp);

// Copies item into its sorted place, moving later items up, and returns that index. When an
// equal item exists: with skip_equal nothing is inserted and -1 returned, without it the new
// item goes just before the equal one found. arr must have room for count + 1 items.
int zvarr_sorted_insert(void *arr, int count, size_t item_size, const void *item, zvarr_cmp_fn cmp,
                        bool skip_equal);

// Removes an item equal to key, moving later items down; returns its former index or -1.
int zvarr_sorted_remove(void *arr, int count, size_t item_size, const void *key, zvarr_cmp_fn cmp);

// Binary search with a comparator that can fail. Returns the index of an equal item with
// *out_found true, or the insertion index with *out_found false; count <= 0 returns 0 and leaves
// *out_found alone. When cmp fails its zvrc is returned in place of the index (so only
// comparators that never fail give an unambiguous result for arrays of 70000 items or more).
[[nodiscard]] zvrc zvarr_find_rc(const void *arr, int count, size_t item_size, const void *key, void *op,
                                 bool *out_found, zvarr_cmp_rc_fn cmp);
