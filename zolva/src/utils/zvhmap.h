// zvhmap: a chained hash map. Keys are 32- or 64-bit integers kept in the key word, strings,
// or any pointer with the caller's hash and compare functions. The map copies nothing: it keeps
// the caller's pointers and hands them to its free callback when it drops them.
// No locking: users guard shared maps with their own mutex.
#pragma once

#include <cstdint>

#include "zvlog.h"

// Called with an entry's key (null for integer keys) and value when the map drops them.
typedef void (*zvhmap_kv_free_fn)(void *key, void *val);
// 0 when the keys are equal.
typedef int (*zvhmap_cmp_fn)(const void *a, const void *b);
typedef uint32_t (*zvhmap_hash_fn)(const void *key);

struct zvhmap_entry {
  void *key;
  void *val;
  uint32_t hash;
};

struct zvhmap_bucket {
  zvhmap_entry *entries;
  uint32_t used;
  uint32_t alloc;
};

// Read-only for users. The bucket count (mask + 1) is a power of two, never below 64.
struct zvhmap {
  uint32_t count;
  uint32_t mask;
  zvhmap_bucket *buckets;
  zvhmap_cmp_fn cmp;
  zvhmap_hash_fn hash;
  zvhmap_kv_free_fn kv_free;
  bool int_keys;
};

// Walks buckets in index order, each bucket's entries in array order. The map must not change
// while a walk is under way.
struct zvhmap_iter {
  zvhmap *hm;
  const void *key;
  void *val;
  uint32_t bucket;
  int32_t entry;
};

// A map with pointer keys. hash is required (null: no map). A null cmp compares the key words
// as unsigned numbers; a null kv_free frees nothing. Null when memory runs out. Free with
// zvhmap_destroy.
zvhmap *zvhmap_create(zvhmap_cmp_fn cmp, zvhmap_hash_fn hash, zvhmap_kv_free_fn kv_free);
// Integer keys stored in the key word: pass them as (void *)(uintptr_t)k. kv_free gets null keys.
zvhmap *zvhmap_create_u64(zvhmap_kv_free_fn kv_free);
zvhmap *zvhmap_create_u32(zvhmap_kv_free_fn kv_free);
// NUL-terminated string keys (strcmp, MurmurHash3 of the bytes without the NUL).
zvhmap *zvhmap_create_str(zvhmap_kv_free_fn kv_free);

// A ready-made kv_free that free()s both key and value.
void zvhmap_kv_free(void *key, void *val);

// Stores val under key. A new key is added and nothing is freed. For a present key the entry
// takes the new key and value, and kv_free gets what it no longer holds: the old key (null for
// integer keys, or when it is the very pointer given again) and the old value (null when it is
// the very pointer given again); no call when both are null. The map owns key and val after
// success. ZV_ERROR_ERRNO with errno (ENOMEM, or EOVERFLOW for a full bucket) when the bucket
// cannot grow; nothing is then stored or freed.
[[nodiscard]] zvrc zvhmap_put(zvhmap *hm, void *key, void *val);

// The value under key, or null when absent (a stored null value looks the same).
void *zvhmap_get(const zvhmap *hm, const void *key);

// Drops the entry of key, passing its key (null for integer keys) and value to kv_free;
// nothing happens when the key is absent.
void zvhmap_remove(zvhmap *hm, const void *key);

uint32_t zvhmap_count(const zvhmap *hm);

// Starts a walk; zvhmap_iter_next sets it->key and it->val to the next entry and returns true,
// or returns false at the end (and on every later call).
void zvhmap_iter_init(zvhmap *hm, zvhmap_iter *it);
bool zvhmap_iter_next(zvhmap_iter *it);

// Passes every entry to kv_free and empties the map, going back to 64 buckets.
void zvhmap_clear(zvhmap *hm);

// Passes every entry to kv_free and frees the map; null is ignored.
void zvhmap_destroy(zvhmap *hm);
