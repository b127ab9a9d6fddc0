// Growable byte strings. Growth needs length + added + 1 bytes and then takes the larger of
// twice the capacity and that need; a failed realloc leaves the old buffer in place.
// Sources inside the string's own buffer are located by offset, so a realloc or the move of
// the content cannot invalidate them.
#include "zvxstr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// capacity counts the terminator's byte too, so length + 1 <= capacity holds after every operation
// here, zvxstr_set_length included.
struct zvxstr {
  char *data;
  size_t length;
  size_t capacity;
  zvxstr_dispose_fn dispose;
  void *user_data;
};

namespace {

constexpr size_t DEFAULT_CAP = 16;
constexpr size_t STACK_FMT = 1024;

// The capacity that holds needed bytes under the growth rule.
size_t grown_cap(size_t cap, size_t needed) {
  // With cap 16, needed 20 gives 32 and needed 50 gives 50. Doubling keeps many small appends from
  // reallocating each time, and it saturates at SIZE_MAX instead of wrapping.
  if (needed <= cap) return cap;
  size_t twice = cap <= SIZE_MAX / 2 ? cap * 2 : SIZE_MAX;
  return twice > needed ? twice : needed;
}

// Sets *out to length + added + 1; false (errno ENOMEM) on overflow.
bool need(const zvxstr *xs, size_t added, size_t *out) {
  // The check subtracts from SIZE_MAX so that it cannot wrap itself. length never reaches
  // SIZE_MAX, because zvxstr_create_copy and zvxstr_set_length refuse it.
  if (added > SIZE_MAX - 1 - xs->length) {
    errno = ENOMEM;
    return false;
  }
  *out = xs->length + added + 1;
  return true;
}

zvrc ensure(zvxstr *xs, size_t needed) {
  if (needed <= xs->capacity) return 0;
  size_t cap = grown_cap(xs->capacity, needed);
  char *p = static_cast<char *>(realloc(xs->data, cap));
  if (!p) return ZV_ERROR_ERRNO;
  xs->data = p;
  xs->capacity = cap;
  return 0;
}

// Offset of p within the string's buffer, or SIZE_MAX when p lies outside it.
size_t inner_offset(const zvxstr *xs, const void *p) {
  // Compared as integers, since ordering pointers into unrelated objects has no defined result.
  // The range is the whole capacity, so the terminator and the spare bytes count as inside.
  uintptr_t a = (uintptr_t)p, b = (uintptr_t)xs->data;
  return (a >= b && a < b + xs->capacity) ? (size_t)(a - b) : SIZE_MAX;
}

}  // namespace

zvxstr *zvxstr_create() {
  return zvxstr_create_cap(DEFAULT_CAP);
}

zvxstr *zvxstr_create_cap(size_t capacity) {
  if (!capacity) capacity = DEFAULT_CAP;
  zvxstr *xs = static_cast<zvxstr *>(calloc(1, sizeof(zvxstr)));
  if (!xs) return nullptr;
  xs->data = static_cast<char *>(malloc(capacity));
  if (!xs->data) {
    // free may change errno, so the allocation's error is kept across it for the caller.
    int e = errno;
    free(xs);
    errno = e;
    return nullptr;
  }
  xs->capacity = capacity;
  xs->data[0] = '\0';
  return xs;
}

zvxstr *zvxstr_create_copy(const void *data, size_t length) {
  // SIZE_MAX has to be refused here: length + 1 would wrap to 0, zvxstr_create_cap would take that
  // as the default of 16, and the copy would run far past the buffer.
  if (length == SIZE_MAX || (!data && length)) {
    errno = length == SIZE_MAX ? ENOMEM : EINVAL;
    return nullptr;
  }
  zvxstr *xs = zvxstr_create_cap(length + 1);
  if (!xs) return nullptr;
  if (length) memcpy(xs->data, data, length);
  xs->data[length] = '\0';
  xs->length = length;
  return xs;
}

zvrc zvxstr_cat(zvxstr *xs, const void *data, size_t length) {
  if (!length) return 0;
  if (!data) return ZV_ERROR_INVALID_ARGS;
  size_t needed;
  if (!need(xs, length, &needed)) return ZV_ERROR_ERRNO;
  // Must come before ensure: after a realloc that moved the buffer, data would seem to lie outside
  // and would point to freed memory.
  size_t off = inner_offset(xs, data);
  zvrc rc = ensure(xs, needed);
  if (rc) return rc;
  const char *src = off == SIZE_MAX ? static_cast<const char *>(data) : xs->data + off;
  // An inner source that takes in the old terminator overlaps the destination by that byte, hence
  // memmove.
  memmove(xs->data + xs->length, src, length);
  xs->length += length;
  xs->data[xs->length] = '\0';
  return 0;
}

zvrc zvxstr_cat_str(zvxstr *xs, const char *text) {
  if (!text) return 0;
  return zvxstr_cat(xs, text, strlen(text));
}

zvrc zvxstr_unshift(zvxstr *xs, const void *data, size_t length) {
  if (!length) return 0;
  if (!data) return ZV_ERROR_INVALID_ARGS;
  size_t needed;
  if (!need(xs, length, &needed)) return ZV_ERROR_ERRNO;
  if (inner_offset(xs, data) != SIZE_MAX) {
    // Moving the content up would overwrite the source: build the result in a fresh buffer.
    size_t cap = grown_cap(xs->capacity, needed);
    char *p = static_cast<char *>(malloc(cap));
    if (!p) return ZV_ERROR_ERRNO;
    memcpy(p, data, length);
    // The extra byte carries the old terminator along. The old buffer is freed only after both
    // copies, since data points into it.
    memcpy(p + length, xs->data, xs->length + 1);
    free(xs->data);
    xs->data = p;
    xs->capacity = cap;
    xs->length += length;
    return 0;
  }
  zvrc rc = ensure(xs, needed);
  if (rc) return rc;
  // The content moves up before data is copied into the gap at the front. Only length bytes are
  // moved, so the terminator is written anew at the end.
  if (xs->length) memmove(xs->data + length, xs->data, xs->length);
  memcpy(xs->data, data, length);
  xs->length += length;
  xs->data[xs->length] = '\0';
  return 0;
}

zvrc zvxstr_printf(zvxstr *xs, const char *fmt, ...) {
  char buf[STACK_FMT];
  va_list args, again;
  va_start(args, fmt);
  // The first vsnprintf uses up args; a long text is formatted a second time and needs this
  // untouched copy.
  va_copy(again, args);
  // Cleared so that a failure for which the C library sets no errno does not pack a stale one into
  // the code.
  errno = 0;
  int n = vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  zvrc rc = 0;
  if (n < 0) {
    rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  } else if ((size_t)n < sizeof buf) {
    // n leaves out the NUL, so texts up to 1023 bytes take this path and 1024 bytes go to the
    // heap. Formatting outside xs lets an argument point into the string's own buffer.
    rc = zvxstr_cat(xs, buf, (size_t)n);
  } else {
    char *heap = static_cast<char *>(malloc((size_t)n + 1));
    if (!heap) {
      rc = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
    } else {
      errno = 0;
      int m = vsnprintf(heap, (size_t)n + 1, fmt, again);
      // The second pass must give the same length as the first; otherwise heap does not hold n
      // valid bytes and nothing is appended.
      rc = m == n ? zvxstr_cat(xs, heap, (size_t)n) : zvrc_with_errno(ZV_ERROR_ERRNO, errno);
      free(heap);
    }
  }
  va_end(again);
  return rc;
}

zvrc zvxstr_set_length(zvxstr *xs, size_t length) {
  // Without this, length + 1 would wrap to 0 and ensure would accept it with no room at all.
  if (length == SIZE_MAX) {
    errno = ENOMEM;
    return ZV_ERROR_ERRNO;
  }
  zvrc rc = ensure(xs, length + 1);
  if (rc) return rc;
  xs->length = length;
  return 0;
}

void zvxstr_shift(zvxstr *xs, size_t n) {
  if (!n) return;
  if (n >= xs->length) {
    zvxstr_clear(xs);
    return;
  }
  // The extra byte moves the terminator too: shifting "hello" by 2 moves the four bytes "llo\0"
  // and leaves length 3. n is below length here, so the size cannot wrap.
  memmove(xs->data, xs->data + n, xs->length - n + 1);
  xs->length -= n;
}

void zvxstr_pop(zvxstr *xs, size_t n) {
  if (!n) return;
  xs->length = n >= xs->length ? 0 : xs->length - n;
  xs->data[xs->length] = '\0';
}

void zvxstr_clear(zvxstr *xs) {
  xs->length = 0;
  xs->data[0] = '\0';
}

char *zvxstr_data(const zvxstr *xs) {
  return xs->data;
}

size_t zvxstr_length(const zvxstr *xs) {
  return xs->length;
}

size_t zvxstr_capacity(const zvxstr *xs) {
  return xs->capacity;
}

void zvxstr_destroy(zvxstr *xs) {
  if (!xs) return;
  if (xs->dispose) xs->dispose(xs->user_data);
  free(xs->data);
  free(xs);
}

void zvxstr_destroy_keep(zvxstr *xs) {
  if (!xs) return;
  if (xs->dispose) xs->dispose(xs->user_data);
  free(xs);
}

void zvxstr_set_user_data(zvxstr *xs, void *data, zvxstr_dispose_fn dispose) {
  // The old data goes first, even when data is the same pointer. To set a new callback on the same
  // object, call zvxstr_take_user_data before this.
  if (xs->dispose) xs->dispose(xs->user_data);
  xs->user_data = data;
  xs->dispose = dispose;
}

void *zvxstr_user_data(const zvxstr *xs) {
  return xs->user_data;
}

void *zvxstr_take_user_data(zvxstr *xs) {
  // Only the callback is cleared; the pointer stays stored, so zvxstr_user_data still returns it,
  // but destroying the string no longer disposes of it.
  xs->dispose = nullptr;
  return xs->user_data;
}
