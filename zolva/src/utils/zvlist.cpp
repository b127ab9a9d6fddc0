// zvlist growth: a full entry array grows to count + capacity + 1. Pop and remove never shrink
// it; shift moves the entries back to the front once start reaches a multiple of 256 and
// exceeds half the remaining count, so a queue does not creep through memory.
#include "zvlist.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Holds owned heap blocks in an array with a start offset, moving the entries rather than the
// blocks they point to. Push, insert and unshift copy the caller's bytes with block_copy first and
// only then make room, so a failed call leaves the entries as they were. Pop, shift and remove
// hand over the block pointer through take and then own it no more. zvlist_init or zvlist_create
// must come first, since resize passes items to realloc.
constexpr size_t DEFAULT_CAPACITY = 32;

// realloc may move the array, so entry pointers taken earlier go stale. On failure the old array
// and capacity stay in use.
zvrc resize(zvlist *list, size_t capacity) {
  size_t bytes;
  if (__builtin_mul_overflow(capacity, sizeof(zvlist_item), &bytes)) {
    return zvrc_report(zvrc_alloc_error());
  }
  zvlist_item *items = (zvlist_item *)realloc(list->items, bytes);
  if (!items) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  list->items = items;
  list->capacity = capacity;
  return 0;
}

zvrc grow_if_full(zvlist *list) {
  // Slots freed in front by shifts do not count as room: with start 10, count 22 and capacity 32
  // the array grows to 55.
  if (list->start + list->count < list->capacity) return 0;
  return resize(list, list->count + list->capacity + 1);
}

zvrc block_copy(const void *data, size_t size, zvlist_item *out) {
  // size + 1 would wrap to 0 and the block would be too small for the copy.
  if (size == SIZE_MAX) return zvrc_report(zvrc_alloc_error());
  char *b = (char *)malloc(size + 1);
  if (!b) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  if (size) memcpy(b, data, size);
  b[size] = '\0';
  out->data = b;
  out->size = size;
  return 0;
}

void *take(zvlist *list, size_t abs, size_t *out_size, zvrc *out_rc) {
  zvlist_item it = list->items[abs];
  if (out_size) *out_size = it.size;
  if (out_rc) *out_rc = 0;
  return it.data;
}

void *out_of_bounds(size_t *out_size, zvrc *out_rc) {
  if (out_size) *out_size = 0;
  if (out_rc) *out_rc = ZV_ERROR_OUT_OF_BOUNDS;
  return nullptr;
}

}  // namespace

zvrc zvlist_init(zvlist *list, size_t capacity) {
  memset(list, 0, sizeof(*list));
  return resize(list, capacity ? capacity : DEFAULT_CAPACITY);
}

zvlist *zvlist_create(size_t capacity) {
  zvlist *list = (zvlist *)malloc(sizeof(zvlist));
  if (!list) return nullptr;
  if (zvlist_init(list, capacity)) {
    free(list);
    return nullptr;
  }
  return list;
}

void zvlist_release(zvlist *list) {
  if (!list) return;
  // Slots outside the live range may still hold pointers already given to callers, so they are not
  // freed.
  for (size_t i = 0; i < list->count; i++) free(list->items[list->start + i].data);
  free(list->items);
  memset(list, 0, sizeof(*list));
}

void zvlist_destroy(zvlist **plist) {
  if (!plist || !*plist) return;
  zvlist_release(*plist);
  free(*plist);
  *plist = nullptr;
}

size_t zvlist_length(const zvlist *list) { return list->count; }

zvlist *zvlist_clone(const zvlist *list) {
  zvlist *c = zvlist_create(list->count);
  if (!c) return nullptr;
  for (size_t i = 0; i < list->count; i++) {
    const zvlist_item &src = list->items[list->start + i];
    if (block_copy(src.data, src.size, &c->items[i])) {
      zvlist_destroy(&c);
      return nullptr;
    }
    // Raised only once the block exists, so zvlist_destroy after a failed copy frees just the
    // finished ones.
    c->count++;
  }
  return c;
}

void *zvlist_at(const zvlist *list, size_t idx, size_t *out_size, zvrc *out_rc) {
  if (idx >= list->count) return out_of_bounds(out_size, out_rc);
  return take((zvlist *)list, list->start + idx, out_size, out_rc);
}

void *zvlist_get(const zvlist *list, size_t idx, size_t *out_size) {
  return zvlist_at(list, idx, out_size, nullptr);
}

zvrc zvlist_push(zvlist *list, const void *data, size_t size) {
  return zvlist_insert(list, list->count, data, size);
}

zvrc zvlist_unshift(zvlist *list, const void *data, size_t size) {
  zvlist_item it;
  zvrc rc = block_copy(data, size, &it);
  if (rc) return rc;
  if (list->start == 0) {
    if (list->count >= list->capacity) {
      rc = resize(list, list->capacity + list->count + 1);
      if (rc) {
        free(it.data);
        return rc;
      }
    }
    // The entries move to the end of the array: capacity 32 with 3 entries gives start 29, and the
    // new one lands in slot 28. Later unshifts just lower start until it is 0 again.
    size_t nstart = list->capacity - list->count;
    if (list->count) memmove(list->items + nstart, list->items, list->count * sizeof(zvlist_item));
    list->start = nstart;
  }
  list->start--;
  list->count++;
  list->items[list->start] = it;
  return 0;
}

zvrc zvlist_insert(zvlist *list, size_t idx, const void *data, size_t size) {
  if (idx > list->count) return ZV_ERROR_OUT_OF_BOUNDS;
  zvlist_item it;
  zvrc rc = block_copy(data, size, &it);
  if (rc) return rc;
  rc = grow_if_full(list);
  if (rc) {
    free(it.data);
    return rc;
  }
  zvlist_item *p = list->items + list->start + idx;
  if (idx < list->count) memmove(p + 1, p, (list->count - idx) * sizeof(zvlist_item));
  *p = it;
  list->count++;
  return 0;
}

zvrc zvlist_set(zvlist *list, size_t idx, const void *data, size_t size) {
  if (idx >= list->count) return ZV_ERROR_OUT_OF_BOUNDS;
  zvlist_item *it = &list->items[list->start + idx];
  // size is the only record of a block's room, so a 10-byte block shortened to 4 is replaced when
  // 6 bytes come later.
  if (it->size >= size) {
    // memmove: the new bytes may come from this very block.
    if (size) memmove(it->data, data, size);
    ((char *)it->data)[size] = '\0';
    it->size = size;
    return 0;
  }
  zvlist_item fresh;
  // The old block is freed after the copy, since data may point into it and a failure must keep
  // the old content.
  zvrc rc = block_copy(data, size, &fresh);
  if (rc) return rc;
  free(it->data);
  *it = fresh;
  return 0;
}

void *zvlist_pop(zvlist *list, size_t *out_size, zvrc *out_rc) {
  if (!list->count) return out_of_bounds(out_size, out_rc);
  list->count--;
  return take(list, list->start + list->count, out_size, out_rc);
}

void *zvlist_shift(zvlist *list, size_t *out_size, zvrc *out_rc) {
  if (!list->count) return out_of_bounds(out_size, out_rc);
  void *b = take(list, list->start, out_size, out_rc);
  list->start++;
  list->count--;
  // At start 256 with 511 entries left they move to the front (256 > 255); with 512 left they
  // stay, and the next check that can pass is at start 512.
  if (list->start % 256 == 0 && list->start > list->count / 2) {
    if (list->count) memmove(list->items, list->items + list->start, list->count * sizeof(zvlist_item));
    list->start = 0;
  }
  return b;
}

void *zvlist_remove(zvlist *list, size_t idx, size_t *out_size, zvrc *out_rc) {
  if (idx >= list->count) return out_of_bounds(out_size, out_rc);
  size_t abs = list->start + idx;
  void *b = take(list, abs, out_size, out_rc);
  list->count--;
  if (idx < list->count) {
    // count is already lowered, so removing idx 1 of 4 moves 3 - 1 = 2 entries.
    memmove(list->items + abs, list->items + abs + 1, (list->count - idx) * sizeof(zvlist_item));
  }
  return b;
}

void zvlist_sort(zvlist *list, zvlist_cmp_fn cmp, void *op) {
  if (list->count < 2) return;
  // Only the data/size pairs move: block pointers stay valid, but their indexes change.
  qsort_r(list->items + list->start, list->count, sizeof(zvlist_item), cmp, op);
}
