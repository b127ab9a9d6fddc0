// Chained hash map. Each bucket is an array of entries that grows and shrinks in steps of 4;
// the bucket count doubles when the count reaches it and halves (not below 64) when the count
// drops under half. Every entry keeps its hash, so rehashing never calls the hash function.
#include "zvhmap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zvu_hash.h"

static_assert(sizeof(void *) == 8, "64-bit keys are stored in the pointer-sized key word");

namespace {

constexpr uint32_t MIN_BUCKETS = 64;
constexpr uint32_t GROW = 4;

uint32_t hash32(uint32_t x) {
  x ^= x >> 17;
  x *= 0xED5AD4BBu;
  x ^= x >> 11;
  x *= 0xAC4C1B51u;
  x ^= x >> 15;
  x *= 0x31848BABu;
  x ^= x >> 14;
  return x;
}

// Bit 31 goes into both halves and bit 63 into neither, as stored maps expect.
uint32_t hash_u64(const void *key) {
  uint64_t k = (uint64_t)(uintptr_t)key;
  return hash32((uint32_t)k) ^ hash32((uint32_t)(k >> 31));
}

uint32_t hash_u32(const void *key) { return hash32((uint32_t)(uintptr_t)key); }

uint32_t hash_str(const void *key) { return zvu_murmur3_hash(key, strlen((const char *)key)); }

int cmp_words(const void *a, const void *b) {
  uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
  return x < y ? -1 : x > y;
}

int cmp_u32(const void *a, const void *b) {
  uint32_t x = (uint32_t)(uintptr_t)a, y = (uint32_t)(uintptr_t)b;
  return x < y ? -1 : x > y;
}

int cmp_str(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }

// Makes room for one more entry, keeping one slot spare as stored maps always have.
zvrc bucket_reserve(zvhmap_bucket *b) {
  if (b->used + 1 < b->alloc) return 0;
  if (b->alloc >= 0xFFFFFFFCu) return zvrc_report(zvrc_with_errno(ZV_ERROR_ERRNO, EOVERFLOW));
  zvhmap_entry *e = (zvhmap_entry *)realloc(b->entries, sizeof(zvhmap_entry) * (b->alloc + GROW));
  if (!e) return zvrc_report(zvrc_with_errno(ZV_ERROR_ERRNO, errno ? errno : ENOMEM));
  b->entries = e;
  b->alloc += GROW;
  return 0;
}

int32_t bucket_find(const zvhmap *hm, const zvhmap_bucket *b, const void *key, uint32_t h) {
  const zvhmap_entry *e = b->entries;
  // The built-in integer comparators are plain equality: skip the indirect call.
  if (hm->cmp == cmp_words) {
    for (uint32_t i = 0; i < b->used; i++) {
      if (e[i].key == key) return (int32_t)i;
    }
    return -1;
  }
  if (hm->cmp == cmp_u32) {
    for (uint32_t i = 0; i < b->used; i++) {
      if ((uint32_t)(uintptr_t)e[i].key == (uint32_t)(uintptr_t)key) return (int32_t)i;
    }
    return -1;
  }
  for (uint32_t i = 0; i < b->used; i++) {
    if (e[i].hash == h && hm->cmp(key, e[i].key) == 0) return (int32_t)i;
  }
  return -1;
}

inline uint32_t key_hash(const zvhmap *hm, const void *key) {
  return hm->hash == hash_u64 ? hash_u64(key) : hm->hash(key);
}

void free_buckets(zvhmap_bucket *buckets, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) free(buckets[i].entries);
  free(buckets);
}

// Rebuilds the buckets with n (a power of two) of them, for halving; on failure the map stays
// as it was.
// Keys are unique, so entries are appended without a search.
bool rehash(zvhmap *hm, uint32_t n) {
  zvhmap_bucket *nb = (zvhmap_bucket *)calloc(n, sizeof(zvhmap_bucket));
  if (!nb) return false;
  for (uint32_t i = 0; i <= hm->mask; i++) {
    const zvhmap_bucket &ob = hm->buckets[i];
    for (uint32_t j = 0; j < ob.used; j++) {
      zvhmap_bucket &dst = nb[ob.entries[j].hash & (n - 1)];
      if (bucket_reserve(&dst)) {
        free_buckets(nb, n);
        return false;
      }
      dst.entries[dst.used++] = ob.entries[j];
    }
  }
  free_buckets(hm->buckets, hm->mask + 1);
  hm->buckets = nb;
  hm->mask = n - 1;
  return true;
}

// Doubling splits every bucket j into j and j + n. The entries that stay keep their array;
// arrays for the movers are all allocated before anything moves, so a failure leaves the map
// as it was (only the bucket array may have grown, unused).
bool grow(zvhmap *hm) {
  uint32_t n = hm->mask + 1;
  if (n > 0x40000000u) return false;
  zvhmap_bucket *nb = (zvhmap_bucket *)realloc(hm->buckets, sizeof(zvhmap_bucket) * 2 * (size_t)n);
  if (!nb) return false;
  hm->buckets = nb;
  memset(nb + n, 0, sizeof(zvhmap_bucket) * n);
  for (uint32_t j = 0; j < n; j++) {
    uint32_t movers = 0;
    for (uint32_t i = 0; i < nb[j].used; i++) movers += (nb[j].entries[i].hash & n) != 0;
    if (!movers) continue;
    uint32_t alloc = GROW * (movers / GROW + 1);
    nb[j + n].entries = (zvhmap_entry *)malloc(sizeof(zvhmap_entry) * alloc);
    if (!nb[j + n].entries) {
      for (uint32_t k = n; k < n + j; k++) free(nb[k].entries);
      return false;
    }
    nb[j + n].alloc = alloc;
  }
  for (uint32_t j = 0; j < n; j++) {
    zvhmap_bucket &lo = nb[j], &hi = nb[j + n];
    uint32_t keep = 0;
    for (uint32_t i = 0; i < lo.used; i++) {
      const zvhmap_entry &e = lo.entries[i];
      if (e.hash & n) {
        hi.entries[hi.used++] = e;
      } else {
        lo.entries[keep++] = e;
      }
    }
    lo.used = keep;
  }
  hm->mask = 2 * n - 1;
  return true;
}

void drop(const zvhmap *hm, const zvhmap_entry &e) {
  if (hm->kv_free) hm->kv_free(hm->int_keys ? nullptr : e.key, e.val);
}

void drop_all(zvhmap *hm) {
  for (uint32_t i = 0; i <= hm->mask; i++) {
    zvhmap_bucket &b = hm->buckets[i];
    for (uint32_t j = 0; j < b.used; j++) drop(hm, b.entries[j]);
    free(b.entries);
    b = zvhmap_bucket{};
  }
  hm->count = 0;
}

zvhmap *create(zvhmap_cmp_fn cmp, zvhmap_hash_fn hash, zvhmap_kv_free_fn kv_free, bool int_keys) {
  zvhmap *hm = (zvhmap *)calloc(1, sizeof(zvhmap));
  if (!hm) return nullptr;
  hm->buckets = (zvhmap_bucket *)calloc(MIN_BUCKETS, sizeof(zvhmap_bucket));
  if (!hm->buckets) {
    free(hm);
    return nullptr;
  }
  hm->mask = MIN_BUCKETS - 1;
  hm->cmp = cmp ? cmp : cmp_words;
  hm->hash = hash;
  hm->kv_free = kv_free;
  hm->int_keys = int_keys;
  return hm;
}

}  // namespace

zvhmap *zvhmap_create(zvhmap_cmp_fn cmp, zvhmap_hash_fn hash, zvhmap_kv_free_fn kv_free) {
  if (!hash) return nullptr;
  return create(cmp, hash, kv_free, false);
}

zvhmap *zvhmap_create_u64(zvhmap_kv_free_fn kv_free) { return create(cmp_words, hash_u64, kv_free, true); }

zvhmap *zvhmap_create_u32(zvhmap_kv_free_fn kv_free) { return create(cmp_u32, hash_u32, kv_free, true); }

zvhmap *zvhmap_create_str(zvhmap_kv_free_fn kv_free) { return create(cmp_str, hash_str, kv_free, false); }

void zvhmap_kv_free(void *key, void *val) {
  free(key);
  free(val);
}

zvrc zvhmap_put(zvhmap *hm, void *key, void *val) {
  uint32_t h = key_hash(hm, key);
  zvhmap_bucket *b = &hm->buckets[h & hm->mask];
  zvrc rc = bucket_reserve(b);
  if (rc) return rc;
  int32_t i = bucket_find(hm, b, key, h);
  if (i >= 0) {
    zvhmap_entry &e = b->entries[i];
    void *old_key = (hm->int_keys || e.key == key) ? nullptr : e.key;
    void *old_val = e.val == val ? nullptr : e.val;
    e.key = key;
    e.val = val;
    if (hm->kv_free && (old_key || old_val)) hm->kv_free(old_key, old_val);
    return 0;
  }
  b->entries[b->used++] = zvhmap_entry{key, val, h};
  hm->count++;
  // A failed rehash keeps the old buckets; the put itself has succeeded.
  if (hm->count > hm->mask) (void)grow(hm);
  return 0;
}

void *zvhmap_get(const zvhmap *hm, const void *key) {
  uint32_t h = key_hash(hm, key);
  const zvhmap_bucket *b = &hm->buckets[h & hm->mask];
  int32_t i = bucket_find(hm, b, key, h);
  return i >= 0 ? b->entries[i].val : nullptr;
}

void zvhmap_remove(zvhmap *hm, const void *key) {
  uint32_t h = key_hash(hm, key);
  zvhmap_bucket *b = &hm->buckets[h & hm->mask];
  int32_t i = bucket_find(hm, b, key, h);
  if (i < 0) return;
  zvhmap_entry gone = b->entries[i];
  b->entries[i] = b->entries[b->used - 1];
  b->used--;
  hm->count--;
  // The entry is unlinked before the callback, so the map is consistent while it runs.
  drop(hm, gone);
  if (hm->mask + 1 > MIN_BUCKETS && hm->count < hm->mask / 2) {
    (void)rehash(hm, (hm->mask + 1) / 2);
    return;
  }
  uint32_t fit = GROW * (b->used / GROW + 1);
  if (b->alloc >= fit + GROW) {
    zvhmap_entry *e = (zvhmap_entry *)realloc(b->entries, sizeof(zvhmap_entry) * fit);
    if (e) {  // a failed shrink only wastes room
      b->entries = e;
      b->alloc = fit;
    }
  }
}

uint32_t zvhmap_count(const zvhmap *hm) { return hm->count; }

void zvhmap_iter_init(zvhmap *hm, zvhmap_iter *it) {
  it->hm = hm;
  it->key = nullptr;
  it->val = nullptr;
  it->bucket = 0;
  it->entry = -1;
}

bool zvhmap_iter_next(zvhmap_iter *it) {
  const zvhmap *hm = it->hm;
  while (it->bucket <= hm->mask) {
    const zvhmap_bucket &b = hm->buckets[it->bucket];
    uint32_t next = (uint32_t)(it->entry + 1);
    if (next < b.used) {
      it->entry = (int32_t)next;
      it->key = b.entries[next].key;
      it->val = b.entries[next].val;
      return true;
    }
    it->bucket++;
    it->entry = -1;
  }
  return false;
}

void zvhmap_clear(zvhmap *hm) {
  drop_all(hm);
  if (hm->mask + 1 > MIN_BUCKETS) {
    zvhmap_bucket *nb = (zvhmap_bucket *)calloc(MIN_BUCKETS, sizeof(zvhmap_bucket));
    if (nb) {  // otherwise the larger set of empty buckets stays
      free(hm->buckets);
      hm->buckets = nb;
      hm->mask = MIN_BUCKETS - 1;
    }
  }
}

void zvhmap_destroy(zvhmap *hm) {
  if (!hm) return;
  drop_all(hm);
  free(hm->buckets);
  free(hm);
}
