// zvulist growth: a full array grows to count + capacity + 1 slots. After a removal an array
// above 32 slots that is at least twice the new count shrinks to max(count, 32) with the items
// moved to the front; the shrunken copy is built before anything changes, so a failed
// allocation leaves the list exactly as it was.
#include "zvulist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t DEFAULT_CAPACITY = 32;

// Reallocates the array to capacity slots; the items and start stay.
zvrc resize(zvulist *list, size_t capacity) {
  size_t bytes;
  if (__builtin_mul_overflow(capacity, list->item_size, &bytes)) {
    return zvrc_report(zvrc_alloc_error());
  }
  uint8_t *data = (uint8_t *)realloc(list->data, bytes ? bytes : 1);
  if (!data) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  list->data = data;
  list->capacity = capacity;
  return 0;
}

zvrc grow_if_full(zvulist *list) {
  if (list->start + list->count < list->capacity) return 0;
  return resize(list, list->count + list->capacity + 1);
}

inline uint8_t *slot(const zvulist *list, size_t i) { return list->data + i * list->item_size; }

// Removes live item idx (0 is the first). When the shrink rule applies, the surviving items
// are copied to the front of a new smaller array; that allocation failing changes nothing.
zvrc remove_at(zvulist *list, size_t idx) {
  size_t isz = list->item_size;
  size_t ncount = list->count - 1;
  if (list->capacity > DEFAULT_CAPACITY && list->capacity >= 2 * ncount) {
    size_t ncap = ncount > DEFAULT_CAPACITY ? ncount : DEFAULT_CAPACITY;
    size_t bytes = ncap * isz;  // ncap is below the current capacity: no overflow
    uint8_t *data = (uint8_t *)malloc(bytes ? bytes : 1);
    if (!data) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
    uint8_t *first = slot(list, list->start);
    memcpy(data, first, idx * isz);
    memcpy(data + idx * isz, first + (idx + 1) * isz, (ncount - idx) * isz);
    free(list->data);
    list->data = data;
    list->capacity = ncap;
    list->start = 0;
    list->count = ncount;
    return 0;
  }
  if (idx == 0) {
    list->start++;
  } else {
    uint8_t *p = slot(list, list->start + idx);
    memmove(p, p + isz, (ncount - idx) * isz);
  }
  list->count = ncount;
  return 0;
}

}  // namespace

zvrc zvulist_init(zvulist *list, size_t capacity, size_t item_size) {
  memset(list, 0, sizeof(*list));
  list->item_size = item_size;
  return resize(list, capacity ? capacity : DEFAULT_CAPACITY);
}

zvulist *zvulist_create(size_t capacity, size_t item_size) {
  zvulist *list = (zvulist *)malloc(sizeof(zvulist));
  if (!list) return nullptr;
  if (zvulist_init(list, capacity, item_size)) {
    free(list);
    return nullptr;
  }
  return list;
}

zvrc zvulist_reset(zvulist *list) {
  if (!list) return 0;
  list->count = 0;
  list->start = 0;
  size_t bytes;
  if (__builtin_mul_overflow(DEFAULT_CAPACITY, list->item_size, &bytes)) {
    return zvrc_report(zvrc_alloc_error());
  }
  uint8_t *data = (uint8_t *)malloc(bytes ? bytes : 1);
  if (!data) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  free(list->data);
  list->data = data;
  list->capacity = DEFAULT_CAPACITY;
  return 0;
}

void zvulist_release(zvulist *list) {
  if (!list) return;
  free(list->data);
  memset(list, 0, sizeof(*list));
}

void zvulist_destroy(zvulist **plist) {
  if (!plist || !*plist) return;
  zvulist_release(*plist);
  free(*plist);
  *plist = nullptr;
}

size_t zvulist_length(const zvulist *list) { return list->count; }

zvulist *zvulist_clone(const zvulist *list) {
  size_t capacity;
  if (list->count == 0) {
    capacity = list->capacity ? list->capacity : DEFAULT_CAPACITY;
  } else {
    capacity = list->count > DEFAULT_CAPACITY ? list->count : DEFAULT_CAPACITY;
  }
  zvulist *c = zvulist_create(capacity, list->item_size);
  if (!c) return nullptr;
  if (list->count) memcpy(c->data, slot(list, list->start), list->count * list->item_size);
  c->count = list->count;
  return c;
}

void *zvulist_at(const zvulist *list, size_t idx, zvrc *out_rc) {
  if (idx >= list->count) {
    if (out_rc) *out_rc = ZV_ERROR_OUT_OF_BOUNDS;
    return nullptr;
  }
  if (out_rc) *out_rc = 0;
  return slot(list, list->start + idx);
}

void *zvulist_get(const zvulist *list, size_t idx) {
  return idx < list->count ? slot(list, list->start + idx) : nullptr;
}

zvrc zvulist_push(zvulist *list, const void *item) {
  zvrc rc = grow_if_full(list);
  if (rc) return rc;
  memcpy(slot(list, list->start + list->count), item, list->item_size);
  list->count++;
  return 0;
}

zvrc zvulist_pop(zvulist *list) {
  if (!list->count) return ZV_ERROR_OUT_OF_BOUNDS;
  return remove_at(list, list->count - 1);
}

zvrc zvulist_shift(zvulist *list) {
  if (!list->count) return ZV_ERROR_OUT_OF_BOUNDS;
  return remove_at(list, 0);
}

zvrc zvulist_unshift(zvulist *list, const void *item) {
  if (list->start == 0) {
    if (list->count >= list->capacity) {
      zvrc rc = resize(list, list->capacity + list->count + 1);
      if (rc) return rc;
    }
    // Put every free slot in front of the items.
    size_t nstart = list->capacity - list->count;
    if (list->count) memmove(slot(list, nstart), slot(list, 0), list->count * list->item_size);
    list->start = nstart;
  }
  list->start--;
  list->count++;
  memcpy(slot(list, list->start), item, list->item_size);
  return 0;
}

zvrc zvulist_insert(zvulist *list, size_t idx, const void *item) {
  if (idx > list->count) return ZV_ERROR_OUT_OF_BOUNDS;
  if (idx == list->count) return zvulist_push(list, item);
  zvrc rc = grow_if_full(list);
  if (rc) return rc;
  uint8_t *p = slot(list, list->start + idx);
  memmove(p + list->item_size, p, (list->count - idx) * list->item_size);
  memcpy(p, item, list->item_size);
  list->count++;
  return 0;
}

zvrc zvulist_set(zvulist *list, size_t idx, const void *item) {
  if (idx >= list->count) return ZV_ERROR_OUT_OF_BOUNDS;
  memmove(slot(list, list->start + idx), item, list->item_size);
  return 0;
}

zvrc zvulist_remove(zvulist *list, size_t idx) {
  if (idx >= list->count) return ZV_ERROR_OUT_OF_BOUNDS;
  return remove_at(list, idx);
}

void zvulist_sort(zvulist *list, zvulist_cmp_fn cmp, void *op) {
  if (list->count < 2) return;
  qsort_r(slot(list, list->start), list->count, list->item_size, cmp, op);
}
