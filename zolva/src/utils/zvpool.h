// Memory pools: an arena that hands out 8-byte aligned blocks from growing chunks and frees
// them all at once, plus one piece of user data with a dispose callback.
// Pools hold only trivially destructible data; whatever pooled records refer to (descriptors,
// heap copies, temp files) is released through the user data's dispose callback.
// No locking: one thread at a time, or under the caller's lock.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#include "zvlog.h"

struct zvpool;

typedef void (*zvpool_dispose_fn)(void *user_data);

// A pool with a first chunk of chunk_size rounded up to 8 (8192 when 0).
// Null when memory runs out. Free with zvpool_destroy.
zvpool *zvpool_create(size_t chunk_size);

// A pool without any chunk; the first allocation creates one of just the size it needs.
// Null when memory runs out. Free with zvpool_destroy.
zvpool *zvpool_create_empty();

// At least size bytes, 8-byte aligned, owned by the pool. Null when memory runs out or the
// sizes overflow; the pool is then unchanged. Size 0 returns the next free address without
// using space (null when the pool has no chunk yet).
void *zvpool_alloc(size_t size, zvpool *pool);

// As zvpool_alloc, with the first size bytes set to zero.
void *zvpool_calloc(size_t size, zvpool *pool);

// A NUL-terminated copy of length bytes of data, owned by the pool; *out_rc (may be null) is 0,
// or ZV_ERROR_ALLOC with errno packed in when null is returned.
char *zvpool_strndup(zvpool *pool, const char *data, size_t length, zvrc *out_rc);
// zvpool_strndup of the whole NUL-terminated text.
char *zvpool_strdup(zvpool *pool, const char *text, zvrc *out_rc);
// The same without the error code; null on failure.
char *zvpool_strdup_simple(zvpool *pool, const char *text);
char *zvpool_strndup_simple(zvpool *pool, const char *data, size_t length);

// printf-style text formatted into the pool. Null when memory runs out or the format fails;
// the pool is then unchanged.
char *zvpool_printf(zvpool *pool, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with a va_list, which it leaves unused (the caller still ends it).
char *zvpool_vprintf(zvpool *pool, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));

// Splits text at every character of delims into a null-terminated array of NUL-terminated parts,
// array and parts in the pool. Adjacent or leading delimiters give empty parts; a trailing one
// gives none. With trim, white space is cut from both ends of each part and parts of white space
// alone are left out. Null on failure (null text, memory); the pool is then unchanged.
char **zvpool_split(zvpool *pool, const char *text, const char *delims, bool trim);

// Formats into a temporary heap buffer and splits it as zvpool_split does.
char **zvpool_split_printf(zvpool *pool, const char *delims, bool trim, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Frees every chunk, then calls the dispose callback (if set) with the user data, then the pool.
// Chunks of 2 MiB and more stay mapped for a few seconds, for the next large pool to reuse.
// Null does nothing.
void zvpool_destroy(zvpool *pool);

// Frees every chunk but the first one the pool made and makes all of it free again, for a pool
// used over and over (what was allocated is gone; the user data stays). Null does nothing.
void zvpool_reset(zvpool *pool);

// Disposes of the previous user data (when a callback is set), then stores data and dispose.
void zvpool_set_user_data(zvpool *pool, void *data, zvpool_dispose_fn dispose);
// Clears the dispose callback and returns the user data, which the caller now owns.
void *zvpool_take_user_data(zvpool *pool);
void *zvpool_user_data(zvpool *pool);

// Size of the current chunk and the bytes used in it.
size_t zvpool_chunk_size(zvpool *pool);
size_t zvpool_chunk_used(zvpool *pool);

// A zero-initialised T from the pool; null when memory runs out. T must be trivially
// destructible, since the pool never runs destructors.
template <class T>
T *zvpool_new(zvpool *pool) {
  static_assert(std::is_trivially_destructible_v<T>, "pools never run destructors");
  static_assert(alignof(T) <= 8, "pools align to 8 bytes");
  void *p = zvpool_alloc(sizeof(T), pool);
  return p ? new (p) T() : nullptr;
}

// count zero-initialised Ts from the pool; null when memory runs out or the size overflows.
template <class T>
T *zvpool_new_array(zvpool *pool, size_t count) {
  static_assert(std::is_trivially_destructible_v<T>, "pools never run destructors");
  static_assert(alignof(T) <= 8, "pools align to 8 bytes");
  static_assert(std::is_trivially_default_constructible_v<T>, "array elements are zero-filled");
  if (count > (size_t)-1 / sizeof(T)) return nullptr;
  return static_cast<T *>(zvpool_calloc(count * sizeof(T), pool));
}
