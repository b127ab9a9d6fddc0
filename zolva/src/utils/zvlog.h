// Error values, the generic error family, the explainer registry and the log.
// Every fallible function of the system returns a zvrc; every module logs through
// zvlog/zvlog_text and registers one explainer for its error family here.
// Threads: any thread may log; lines never interleave (one process-wide mutex).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <locale.h>
#include <source_location>

// Bits 0-31 the code; bits 32-61 an errno; bit 62 set (and 63 clear) when an errno is present.
typedef uint64_t zvrc;

// The generic family: code, name, text (null: no text).
#define ZV_ERROR_LIST(X)                                                                                     \
  X(70000, ZV_ERROR_FAIL, "Unspecified error. (ZV_ERROR_FAIL)")                                              \
  X(70001, ZV_ERROR_ERRNO, "Error with expected errno status set. (ZV_ERROR_ERRNO)")                         \
  X(70002, ZV_ERROR_IO_ERRNO, "IO error with expected errno status set. (ZV_ERROR_IO_ERRNO)")                \
  X(70003, ZV_ERROR_TRY_AGAIN, nullptr)                                                                      \
  X(70004, ZV_ERROR_NOT_EXISTS, "Resource is not exists. (ZV_ERROR_NOT_EXISTS)")                             \
  X(70005, ZV_ERROR_READONLY, "Resource is readonly. (ZV_ERROR_READONLY)")                                   \
  X(70006, ZV_ERROR_ALREADY_OPENED, "Resource is already opened. (ZV_ERROR_ALREADY_OPENED)")                 \
  X(70007, ZV_ERROR_THREADING, "Threading error. (ZV_ERROR_THREADING)")                                      \
  X(70008, ZV_ERROR_THREADING_ERRNO, "Threading error with errno status set. (ZV_ERROR_THREADING_ERRNO)")    \
  X(70009, ZV_ERROR_ASSERTION, "Generic assertion error. (ZV_ERROR_ASSERTION)")                              \
  X(70010, ZV_ERROR_INVALID_HANDLE, "Invalid HANDLE value. (ZV_ERROR_INVALID_HANDLE)")                       \
  X(70011, ZV_ERROR_OUT_OF_BOUNDS, "Argument/parameter/value is out of bounds. (ZV_ERROR_OUT_OF_BOUNDS)")    \
  X(70012, ZV_ERROR_NOT_IMPLEMENTED, "Method is not implemented. (ZV_ERROR_NOT_IMPLEMENTED)")                \
  X(70013, ZV_ERROR_ALLOC, "Memory allocation failed. (ZV_ERROR_ALLOC)")                                     \
  X(70014, ZV_ERROR_INVALID_STATE, "Illegal state error. (ZV_ERROR_INVALID_STATE)")                          \
  X(70015, ZV_ERROR_NOT_ALIGNED, "Argument is not aligned properly. (ZV_ERROR_NOT_ALIGNED)")                 \
  X(70016, ZV_ERROR_FALSE, "False response/rejection. (ZV_ERROR_FALSE)")                                     \
  X(70017, ZV_ERROR_INVALID_ARGS, "Invalid function arguments. (ZV_ERROR_INVALID_ARGS)")                     \
  X(70018, ZV_ERROR_OVERFLOW, "Overflow. (ZV_ERROR_OVERFLOW)")                                               \
  X(70019, ZV_ERROR_INVALID_VALUE, " Invalid value. (ZV_ERROR_INVALID_VALUE)")                               \
  X(70020, ZV_ERROR_UNEXPECTED_RESPONSE, "Unexpected response. (ZV_ERROR_UNEXPECTED_RESPONSE)")              \
  X(70021, ZV_ERROR_NOT_ALLOWED, "Action is not allowed. (ZV_ERROR_NOT_ALLOWED)")                            \
  X(70022, ZV_ERROR_UNSUPPORTED, "Unsupported opration. (ZV_ERROR_UNSUPPORTED)")

enum zv_error : uint32_t {
#define ZV_X(code, name, text) name = code,
  ZV_ERROR_LIST(ZV_X)
#undef ZV_X
};

// Packs an errno into a code (dropping the code's upper bits); errno 0 returns the code unchanged.
zvrc zvrc_with_errno(zvrc code, int errnum);
// ZV_ERROR_ALLOC with ENOMEM: what every failed allocation returns.
[[nodiscard]] zvrc zvrc_alloc_error();
// Returns the errno carried by *rc and leaves only its low 32 bits; 0 (and *rc untouched) when none.
int zvrc_take_errno(zvrc *rc);
// Clears the upper 32 bits of *rc.
void zvrc_strip_errno(zvrc *rc);
// Whether rc carries ENOSPC or EDQUOT: the disk (or the quota) is full.
bool zvrc_is_no_space(zvrc rc);

// Returns a static text for the codes it knows, null for others. The locale may be null.
typedef const char *(*zvlog_explainer_fn)(locale_t locale, uint32_t code);

// Registers fn in the first free slot of 256; ZV_ERROR_FAIL when all are taken.
[[nodiscard]] zvrc zvlog_add_explainer(zvlog_explainer_fn fn);
// The first explainer text for the low 32 bits of rc, or null.
const char *zvlog_explain(zvrc rc);
// Registers the generic explainer once per process.
[[nodiscard]] zvrc zvlog_init();
const char *zv_explain_generic(locale_t locale, uint32_t code);

enum zvlog_level { ZVLOG_ERROR = 0, ZVLOG_WARN = 1, ZVLOG_INFO = 2, ZVLOG_DEBUG = 3 };

// The log writer: stream, caller's locale, level, code (without errno), errno, second error number,
// source file (may be null), line, time in ms since the epoch, installed options, format or text,
// its arguments, and whether the format is plain text.
typedef zvrc (*zvlog_fn)(FILE *out, locale_t locale, int level, zvrc code, int errnum, int werror,
                         const char *file, int line, uint64_t ts, void *opts, const char *fmt, va_list args,
                         bool plain);

// Options of zvlog_default_fn: lines go to out; a null out silences the log.
struct zvlog_default_opts {
  FILE *out;
};

zvrc zvlog_default_fn(FILE *out, locale_t locale, int level, zvrc code, int errnum, int werror,
                      const char *file, int line, uint64_t ts, void *opts, const char *fmt, va_list args,
                      bool plain);

// Entry points. file may be null; line <= 0 shows no file. zvlog_rc returns the writer's result.
void zvlog(int level, zvrc rc, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
zvrc zvlog_rc(int level, zvrc rc, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void zvlog_text(int level, zvrc rc, const char *file, int line, const char *text);
zvrc zvlog_va(FILE *out, int level, zvrc rc, const char *file, int line, const char *fmt, va_list args,
              bool plain) __attribute__((format(printf, 6, 0)));

// Installs fn (null: the default writer) together with its options; call before other threads log.
void zvlog_set_fn(zvlog_fn fn, void *opts);
zvlog_fn zvlog_get_fn();

// Logs a bare error where it happens (ERROR, caller's file and line, empty text) and returns it.
inline zvrc zvrc_report(zvrc rc, std::source_location loc = std::source_location::current()) {
  zvlog_text(ZVLOG_ERROR, rc, loc.file_name(), (int)loc.line(), "");
  return rc;
}

// Cleanup's rule: the first error wins. Stores later in *rc when *rc is still 0; a later error
// that loses is logged (ERROR, caller's file and line, what failed) instead of lost.
inline void zvrc_keep_first(zvrc *rc, zvrc later, const char *what,
                            std::source_location loc = std::source_location::current()) {
  if (!later) return;
  if (*rc)
    zvlog_text(ZVLOG_ERROR, later, loc.file_name(), (int)loc.line(), what);
  else
    *rc = later;
}

#define ZVL_ERROR(rc, ...) zvlog(ZVLOG_ERROR, (rc), __FILE__, __LINE__, __VA_ARGS__)
#define ZVL_WARN(rc, ...) zvlog(ZVLOG_WARN, (rc), __FILE__, __LINE__, __VA_ARGS__)
#define ZVL_INFO(...) zvlog(ZVLOG_INFO, 0, __FILE__, __LINE__, __VA_ARGS__)
#define ZVL_DEBUG(...) zvlog(ZVLOG_DEBUG, 0, __FILE__, __LINE__, __VA_ARGS__)
