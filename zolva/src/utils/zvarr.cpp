// Sorted-array helpers. Every operation runs the same binary search, which stops either on an
// equal item or with the index where the key would be inserted. An empty array is never read.
#include "zvarr.h"

#include <cstring>

namespace {

inline const char *item_at(const void *arr, int i, size_t item_size) {
  return (const char *)arr + (size_t)i * item_size;
}

// Returns the index of an equal item (*out_eq true) or the insertion index (*out_eq false).
int search(const void *arr, int count, size_t item_size, const void *key, zvarr_cmp_fn cmp, bool *out_eq) {
  *out_eq = false;
  if (count <= 0) return 0;
  int lo = 0, hi = count - 1, mid = hi / 2;
  for (;;) {
    int c = cmp(item_at(arr, mid, item_size), key);
    if (c == 0) {
      *out_eq = true;
      return mid;
    }
    if (c < 0) {
      if (mid == hi) return mid + 1;
      lo = mid + 1;
    } else {
      if (lo == mid) return mid;
      hi = mid - 1;
    }
    mid = (lo + hi) / 2;
  }
}

}  // namespace

int zvarr_find(const void *arr, int count, size_t item_size, const void *key, zvarr_cmp_fn cmp) {
  bool eq;
  int idx = search(arr, count, item_size, key, cmp, &eq);
  return eq ? idx : -1;
}

int zvarr_sorted_insert(void *arr, int count, size_t item_size, const void *item, zvarr_cmp_fn cmp,
                        bool skip_equal) {
  bool eq;
  int idx = search(arr, count, item_size, item, cmp, &eq);
  if (eq && skip_equal) return -1;
  if (count < 0) count = 0;
  char *p = (char *)arr + (size_t)idx * item_size;
  if (idx < count) memmove(p + item_size, p, (size_t)(count - idx) * item_size);
  memcpy(p, item, item_size);
  return idx;
}

int zvarr_sorted_remove(void *arr, int count, size_t item_size, const void *key, zvarr_cmp_fn cmp) {
  bool eq;
  int idx = search(arr, count, item_size, key, cmp, &eq);
  if (!eq) return -1;
  char *p = (char *)arr + (size_t)idx * item_size;
  if (idx < count - 1) memmove(p, p + item_size, (size_t)(count - idx - 1) * item_size);
  return idx;
}

zvrc zvarr_find_rc(const void *arr, int count, size_t item_size, const void *key, void *op, bool *out_found,
                   zvarr_cmp_rc_fn cmp) {
  if (count <= 0) return 0;
  int lo = 0, hi = count - 1, mid = hi / 2;
  for (;;) {
    int c = 0;
    zvrc rc = cmp(item_at(arr, mid, item_size), key, op, &c);
    if (rc) return rc;
    if (c == 0) {
      *out_found = true;
      return (zvrc)mid;
    }
    if (c < 0) {
      if (mid == hi) {
        *out_found = false;
        return (zvrc)mid + 1;
      }
      lo = mid + 1;
    } else {
      if (lo == mid) {
        *out_found = false;
        return (zvrc)mid;
      }
      hi = mid - 1;
    }
    mid = (lo + hi) / 2;
  }
}
