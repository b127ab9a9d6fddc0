// Memory pools: bump allocation in the current chunk; a request that does not fit starts a
// chunk of (used + request + current size), so chunk sizes roughly double as a pool grows.
// Space left in a chunk that was replaced is never reused; nothing is freed before destroy or
// a reset, which keeps the first chunk for the pool's next use.
// Operations made of several allocations rewind the pool when a later step fails.
// Chunks of 2 MiB and more are mapped on huge-page boundaries and advised as such: a large
// tree (a parsed document) then costs a fault per 2 MiB instead of one per page. Freed ones
// wait a few seconds in a small process-wide cache (its mutex is the only lock here, held
// for no call out; munmap runs after it is released) for the next large pool, which then
// writes to pages already faulted in rather than to fresh ones the kernel must clear first.
#include "zvpool.h"

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Kept mappings are poisoned, so a use after zvpool_destroy is still reported.
#define KEPT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KEPT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KEPT_POISON(p, n) ((void)(p), (void)(n))
#define KEPT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

struct chunk_node {
  char *buf;
  chunk_node *next;
  size_t mapped;  // length of the mapping at buf, 0 for a heap block
  size_t size;    // usable bytes at buf
};

constexpr size_t DEFAULT_CHUNK = 8192;
constexpr size_t HUGE_PAGE = (size_t)2 << 20;

// A mapping of at least size bytes aligned to HUGE_PAGE (*len: its length), or null.
char *map_huge(size_t size, size_t *len) {
  if (size > SIZE_MAX - 2 * HUGE_PAGE) return nullptr;
  size_t want = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  size_t span = want + HUGE_PAGE;
  void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  uintptr_t base = (uintptr_t)m, aligned = (base + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
  if (aligned > base) munmap(m, aligned - base);
  if (base + span > aligned + want) munmap((void *)(aligned + want), base + span - (aligned + want));
  (void)madvise((void *)aligned, want, MADV_HUGEPAGE);  // advice only: fine where unsupported
  *len = want;
  return (char *)aligned;
}

// Freed huge chunks kept for reuse, at most CACHE_BYTES of them for CACHE_KEEP_MS: every
// pool destroyed checks for expired ones, so memory does not stay with a process that has
// stopped building large trees (advising the pages as free instead costs more than the
// clearing saved). The largest are kept first, as a request takes the smallest that fits.
constexpr int CACHE_SLOTS = 8;
constexpr size_t CACHE_BYTES = (size_t)128 << 20;
constexpr int64_t CACHE_KEEP_MS = 3000;

struct cached_map {
  char *buf;
  size_t len;
  int64_t freed_ms;
};

struct map_cache {
  std::mutex mu;
  cached_map slot[CACHE_SLOTS + 1]{};  // one over while a put evicts
  int n = 0;
  size_t bytes = 0;
  std::atomic<int64_t> oldest_ms{INT64_MAX};  // freed_ms of the oldest kept, read without the lock
};

constinit map_cache g_cache;

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Removes slot i; its mapping is the caller's.
void cache_remove_lk(int i) {
  g_cache.bytes -= g_cache.slot[i].len;
  g_cache.slot[i] = g_cache.slot[--g_cache.n];
}

// Takes the expired mappings out into out (room for CACHE_SLOTS + 1); returns their number.
int cache_expire_lk(int64_t now, cached_map *out) {
  int k = 0;
  for (int i = 0; i < g_cache.n;) {
    if (now - g_cache.slot[i].freed_ms < CACHE_KEEP_MS) {
      i++;
      continue;
    }
    out[k++] = g_cache.slot[i];
    cache_remove_lk(i);
  }
  return k;
}

void cache_note_oldest_lk() {
  int64_t oldest = INT64_MAX;
  for (int i = 0; i < g_cache.n; i++) oldest = std::min(oldest, g_cache.slot[i].freed_ms);
  g_cache.oldest_ms.store(oldest, std::memory_order_relaxed);
}

void unmap_all(const cached_map *m, int k) {
  for (int i = 0; i < k; i++) {
    KEPT_UNPOISON(m[i].buf, m[i].len);  // a later mapping may get the same addresses
    munmap(m[i].buf, m[i].len);
  }
}

// A kept mapping of at least size bytes (*len: its length), or null.
char *cache_take(size_t size, size_t *len) {
  if (g_cache.oldest_ms.load(std::memory_order_relaxed) == INT64_MAX) return nullptr;
  cached_map gone[CACHE_SLOTS + 1];
  int k;
  char *buf = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_cache.mu);
    k = cache_expire_lk(now_ms(), gone);
    int best = -1;
    for (int i = 0; i < g_cache.n; i++)
      if (g_cache.slot[i].len >= size && (best < 0 || g_cache.slot[i].len < g_cache.slot[best].len)) best = i;
    if (best >= 0) {
      buf = g_cache.slot[best].buf;
      *len = g_cache.slot[best].len;
      cache_remove_lk(best);
    }
    cache_note_oldest_lk();
  }
  unmap_all(gone, k);
  if (buf) KEPT_UNPOISON(buf, *len);
  return buf;
}

// Keeps a freed mapping; the smallest kept go first when the cache is over its bounds.
void cache_put(char *buf, size_t len) {
  if (len > CACHE_BYTES) {
    munmap(buf, len);
    return;
  }
  KEPT_POISON(buf, len);
  cached_map gone[CACHE_SLOTS + 1];
  int k;
  {
    std::lock_guard<std::mutex> lk(g_cache.mu);
    int64_t now = now_ms();
    k = cache_expire_lk(now, gone);
    g_cache.slot[g_cache.n++] = {buf, len, now};
    g_cache.bytes += len;
    while (g_cache.n > CACHE_SLOTS || g_cache.bytes > CACHE_BYTES) {
      int small = 0;
      for (int i = 1; i < g_cache.n; i++)
        if (g_cache.slot[i].len < g_cache.slot[small].len) small = i;
      gone[k++] = g_cache.slot[small];
      cache_remove_lk(small);
    }
    cache_note_oldest_lk();
  }
  unmap_all(gone, k);
}

// Unmaps what has been kept too long; a relaxed load when nothing has.
void cache_expire() {
  int64_t oldest = g_cache.oldest_ms.load(std::memory_order_relaxed);
  if (oldest == INT64_MAX) return;
  int64_t now = now_ms();
  if (now - oldest < CACHE_KEEP_MS) return;
  cached_map gone[CACHE_SLOTS + 1];
  int k;
  {
    std::lock_guard<std::mutex> lk(g_cache.mu);
    k = cache_expire_lk(now, gone);
    cache_note_oldest_lk();
  }
  unmap_all(gone, k);
}

void chunk_free(chunk_node *n) {
  if (n->mapped)
    cache_put(n->buf, n->mapped);
  else
    free(n->buf);
  free(n);
}

// Rounds n up to a multiple of 8; false on overflow.
bool round8(size_t n, size_t *out) {
  if (n > SIZE_MAX - 7) return false;
  *out = (n + 7) & ~(size_t)7;
  return true;
}

bool is_space(char c) {
  return c == ' ' || (c >= 9 && c <= 13);
}

bool is_delim(char c, const char *delims) {
  for (const char *d = delims; *d; ++d) {
    if (*d == c) return true;
  }
  return false;
}

}  // namespace

struct zvpool {
  size_t used;
  size_t size;
  char *next;
  chunk_node *chunks;
  void *user_data;
  zvpool_dispose_fn dispose;
};

namespace {

// The pool's allocation state, so a failed multi-step operation can undo its earlier steps.
struct pool_mark {
  chunk_node *chunks;
  size_t used;
  size_t size;
  char *next;
};

pool_mark pool_mark_take(const zvpool *pool) {
  return {pool->chunks, pool->used, pool->size, pool->next};
}

void pool_rewind(zvpool *pool, const pool_mark &m) {
  while (pool->chunks != m.chunks) {
    chunk_node *n = pool->chunks;
    pool->chunks = n->next;
    chunk_free(n);
  }
  pool->used = m.used;
  pool->size = m.size;
  pool->next = m.next;
}

// Makes a chunk of size bytes current; false (pool unchanged, errno set) when memory runs out.
bool pool_add_chunk(zvpool *pool, size_t size) {
  size_t mapped = 0;
  char *buf = nullptr;
  if (size >= HUGE_PAGE) {
    // A kept mapping longer than asked serves whole: the pools that follow a large one then
    // settle on its largest mapping, as the smaller ones are evicted first.
    buf = cache_take(size, &mapped);
    if (buf) size = mapped;
    else buf = map_huge(size, &mapped);
  }
  if (!buf) {
    mapped = 0;
    buf = static_cast<char *>(malloc(size));
  }
  if (!buf) return false;
  chunk_node *n = static_cast<chunk_node *>(malloc(sizeof(chunk_node)));
  if (!n) {
    int e = errno;
    if (mapped)
      munmap(buf, mapped);
    else
      free(buf);
    errno = e;
    return false;
  }
  n->buf = buf;
  n->mapped = mapped;
  n->size = size;
  n->next = pool->chunks;
  pool->chunks = n;
  pool->size = size;
  pool->used = 0;
  pool->next = buf;
  return true;
}

// Length of the formatted text, or -1 when the format fails.
int measure(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
int measure(const char *fmt, va_list args) {
  char one[1];
  va_list ap;
  va_copy(ap, args);
  int n = vsnprintf(one, sizeof one, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace

zvpool *zvpool_create(size_t chunk_size) {
  size_t size;
  if (!chunk_size) {
    size = DEFAULT_CHUNK;
  } else if (!round8(chunk_size, &size)) {
    errno = ENOMEM;
    return nullptr;
  }
  zvpool *pool = zvpool_create_empty();
  if (!pool) return nullptr;
  if (!pool_add_chunk(pool, size)) {
    int e = errno;
    free(pool);
    errno = e;
    return nullptr;
  }
  return pool;
}

zvpool *zvpool_create_empty() {
  return static_cast<zvpool *>(calloc(1, sizeof(zvpool)));
}

void *zvpool_alloc(size_t size, zvpool *pool) {
  size_t a;
  if (!round8(size, &a) || a > SIZE_MAX - pool->used) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t needed = pool->used + a;
  if (needed <= pool->size) {
    char *p = pool->next;
    pool->used = needed;
    if (a) pool->next += a;
    return p;
  }
  size_t grown;
  if (needed > SIZE_MAX - pool->size || !round8(needed + pool->size, &grown)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!pool_add_chunk(pool, grown)) return nullptr;
  pool->used = a;
  pool->next = pool->chunks->buf + a;
  return pool->chunks->buf;
}

void *zvpool_calloc(size_t size, zvpool *pool) {
  void *p = zvpool_alloc(size, pool);
  if (p && size) memset(p, 0, size);
  return p;
}

char *zvpool_strndup(zvpool *pool, const char *data, size_t length, zvrc *out_rc) {
  char *p = nullptr;
  if (length < SIZE_MAX) {
    p = static_cast<char *>(zvpool_alloc(length + 1, pool));
  } else {
    errno = ENOMEM;
  }
  if (!p) {
    if (out_rc) *out_rc = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
    return nullptr;
  }
  if (length) memcpy(p, data, length);
  p[length] = '\0';
  if (out_rc) *out_rc = 0;
  return p;
}

char *zvpool_strdup(zvpool *pool, const char *text, zvrc *out_rc) {
  return zvpool_strndup(pool, text, strlen(text), out_rc);
}

char *zvpool_strdup_simple(zvpool *pool, const char *text) {
  return zvpool_strndup(pool, text, strlen(text), nullptr);
}

char *zvpool_strndup_simple(zvpool *pool, const char *data, size_t length) {
  return zvpool_strndup(pool, data, length, nullptr);
}

char *zvpool_vprintf(zvpool *pool, const char *fmt, va_list args) {
  int n = measure(fmt, args);
  if (n < 0) return nullptr;
  pool_mark m = pool_mark_take(pool);
  char *p = static_cast<char *>(zvpool_alloc((size_t)n + 1, pool));
  va_list ap;
  va_copy(ap, args);
  if (p && vsnprintf(p, (size_t)n + 1, fmt, ap) != n) {
    pool_rewind(pool, m);
    p = nullptr;
  }
  va_end(ap);
  return p;
}

char *zvpool_printf(zvpool *pool, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *p = zvpool_vprintf(pool, fmt, args);
  va_end(args);
  return p;
}

char **zvpool_split(zvpool *pool, const char *text, const char *delims, bool trim) {
  if (!text) return nullptr;
  if (!delims) delims = "";
  size_t len = strlen(text);
  if (len >= SIZE_MAX / sizeof(char *)) return nullptr;
  pool_mark m = pool_mark_take(pool);
  char **parts = static_cast<char **>(zvpool_alloc((len + 1) * sizeof(char *), pool));
  if (!parts) return nullptr;
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    bool at_end = i == len;
    if (!at_end && !is_delim(text[i], delims)) continue;
    // The end of the text right after a delimiter (or of an empty text) closes no part.
    if (!(at_end && start == len)) {
      size_t b = start, e = i;
      bool keep = true;
      if (trim && b < e) {
        while (b < e && is_space(text[b])) ++b;
        while (e > b && is_space(text[e - 1])) --e;
        keep = b < e;
      }
      if (keep) {
        char *part = zvpool_strndup(pool, text + b, e - b, nullptr);
        if (!part) {
          pool_rewind(pool, m);
          return nullptr;
        }
        parts[count++] = part;
      }
    }
    start = i + 1;
  }
  parts[count] = nullptr;
  return parts;
}

char **zvpool_split_printf(zvpool *pool, const char *delims, bool trim, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = measure(fmt, args);
  char *buf = n >= 0 ? static_cast<char *>(malloc((size_t)n + 1)) : nullptr;
  char **parts = nullptr;
  if (buf && vsnprintf(buf, (size_t)n + 1, fmt, args) == n) parts = zvpool_split(pool, buf, delims, trim);
  va_end(args);
  free(buf);
  return parts;
}

void zvpool_destroy(zvpool *pool) {
  if (!pool) return;
  for (chunk_node *n = pool->chunks; n;) {
    chunk_node *next = n->next;
    chunk_free(n);
    n = next;
  }
  if (pool->dispose) pool->dispose(pool->user_data);
  free(pool);
  cache_expire();
}

void zvpool_reset(zvpool *pool) {
  if (!pool || !pool->chunks) return;
  while (pool->chunks->next) {  // newest first: the first chunk is the last
    chunk_node *n = pool->chunks;
    pool->chunks = n->next;
    chunk_free(n);
  }
  pool->size = pool->chunks->size;
  pool->used = 0;
  pool->next = pool->chunks->buf;
}

void zvpool_set_user_data(zvpool *pool, void *data, zvpool_dispose_fn dispose) {
  if (pool->dispose) pool->dispose(pool->user_data);
  pool->user_data = data;
  pool->dispose = dispose;
}

void *zvpool_take_user_data(zvpool *pool) {
  pool->dispose = nullptr;
  return pool->user_data;
}

void *zvpool_user_data(zvpool *pool) {
  return pool->user_data;
}

size_t zvpool_chunk_size(zvpool *pool) {
  return pool->size;
}

size_t zvpool_chunk_used(zvpool *pool) {
  return pool->used;
}
