// Growable byte strings: an owned heap buffer, always NUL-terminated at data[length] (except
// right after zvxstr_set_length), grown to max(2 x capacity, needed). The buffer can be handed
// over to the caller. No locking: one thread at a time, or under the caller's lock.
#pragma once

#include <cstddef>

#include "zvlog.h"

struct zvxstr;

typedef void (*zvxstr_dispose_fn)(void *user_data);

// An empty string of capacity 16, or of the given capacity (0 means 16).
// Null when memory runs out. Free with zvxstr_destroy.
zvxstr *zvxstr_create();
zvxstr *zvxstr_create_cap(size_t capacity);
// A string holding a copy of length bytes of data, capacity length + 1. Null when memory runs out.
zvxstr *zvxstr_create_copy(const void *data, size_t length);

// The growing operations return 0, or ZV_ERROR_ERRNO when the buffer cannot be enlarged (errno
// tells why; ENOMEM also for sizes that overflow); the string is then unchanged. data may lie
// inside the string's own buffer. Null data with a non-zero length: ZV_ERROR_INVALID_ARGS.

// Appends length bytes of data.
[[nodiscard]] zvrc zvxstr_cat(zvxstr *xstr, const void *data, size_t length);
// Appends a NUL-terminated text; a null text appends nothing and returns 0.
[[nodiscard]] zvrc zvxstr_cat_str(zvxstr *xstr, const char *text);
// Inserts length bytes of data at the front.
[[nodiscard]] zvrc zvxstr_unshift(zvxstr *xstr, const void *data, size_t length);
// Appends printf-style formatted text. Also ZV_ERROR_ALLOC (errno packed in) when the temporary
// buffer of a long text cannot be allocated, and ZV_ERROR_ERRNO (errno packed in when the C
// library set one) when the format fails; the string is then unchanged.
[[nodiscard]] zvrc zvxstr_printf(zvxstr *xstr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Makes the capacity at least length + 1 and sets the length; writes no terminator and leaves
// the bytes past the old length as they are: the caller fills and terminates them.
[[nodiscard]] zvrc zvxstr_set_length(zvxstr *xstr, size_t length);

// Removes the first n bytes (all when n >= length).
void zvxstr_shift(zvxstr *xstr, size_t n);
// Removes the last n bytes (all when n >= length).
void zvxstr_pop(zvxstr *xstr, size_t n);
// Length 0, first byte NUL; the capacity stays.
void zvxstr_clear(zvxstr *xstr);

// The buffer (valid until the next growing operation), its length and capacity.
char *zvxstr_data(const zvxstr *xstr);
size_t zvxstr_length(const zvxstr *xstr);
size_t zvxstr_capacity(const zvxstr *xstr);

// Calls the dispose callback (if set) with the user data, then frees buffer and record.
// Null does nothing.
void zvxstr_destroy(zvxstr *xstr);
// As zvxstr_destroy but keeps the buffer: the caller, who took zvxstr_data before, frees it
// with free().
void zvxstr_destroy_keep(zvxstr *xstr);

// Disposes of the previous user data (when a callback is set), then stores data and dispose.
void zvxstr_set_user_data(zvxstr *xstr, void *data, zvxstr_dispose_fn dispose);
void *zvxstr_user_data(const zvxstr *xstr);
// Clears the dispose callback and returns the user data, which the caller now owns.
void *zvxstr_take_user_data(zvxstr *xstr);
