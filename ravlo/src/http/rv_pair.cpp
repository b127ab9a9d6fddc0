// Pairs allocated in a pool (query, form and multipart values); kept apart from rv_val.cpp
// because it is the only text utility that needs the pool allocator.
#include <cerrno>
#include <cstring>

#include "rv_val.h"
#include "zvpool.h"

namespace {

inline size_t text_len(const char *s, int64_t len) {
  if (len >= 0) return (size_t)len;
  return s ? std::strlen(s) : 0;
}

}  // namespace

zvrc rv_pair_add(zvpool *pool, rv_pairs *list, const char *key, int64_t key_len, const char *val,
                 int64_t val_len) {
  rv_pair *p = (rv_pair *)zvpool_calloc(sizeof(rv_pair), pool);
  if (!p) return zvrc_with_errno(ZV_ERROR_ALLOC, errno ? errno : ENOMEM);
  p->key = key;
  p->key_len = text_len(key, key_len);
  p->val = val;
  p->val_len = text_len(val, val_len);
  rv_pairs_append(list, p);
  return 0;
}

