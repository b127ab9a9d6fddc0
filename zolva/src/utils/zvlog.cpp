// Error values, explainer registry and the default log writer.
// The registry's slots are filled once, in order, under the log mutex and never emptied,
// so the writer may scan them without the lock. The writer holds the mutex for a whole line.
#include "zvlog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "zvp.h"

namespace {

// Packs an errno beside an error code in one 64-bit value, turns codes into text and writes log
// lines. zvlog, zvlog_rc, zvlog_va and zvlog_text all reach log_entry, which takes the time,
// splits the value and calls the installed writer. The default writer prepares the timestamp,
// texts and file name first and then prints under g_log_mtx, which also guards registration and
// zvlog_explain. A code gets a text only once its explainer is registered; zvlog_init adds the
// generic one.
constexpr int EXPLAINERS_MAX = 256;

pthread_mutex_t g_log_mtx = PTHREAD_MUTEX_INITIALIZER;
std::atomic<zvlog_explainer_fn> g_explainers[EXPLAINERS_MAX];
std::atomic<int> g_init_once{0};

// log_entry reads the writer and its options without the mutex, so both must be in place before
// other threads log.
zvlog_fn g_log_fn = zvlog_default_fn;
void *g_log_opts = nullptr;

bool carries_errno(zvrc rc) {
  // The top two bits must read 01, so a value with bit 63 set, such as a negative number widened
  // to 64 bits, counts as a plain code.
  return (rc >> 62) == 1;
}

void split_rc(zvrc rc, zvrc *code, int *errnum) {
  if (carries_errno(rc)) {
    *code = rc & 0xFFFFFFFFu;
    *errnum = (int)((rc >> 32) & 0x3FFFFFFFu);
  } else {
    *code = rc;
    *errnum = 0;
  }
}

const char *level_word(int level) {
  switch (level) {
    case ZVLOG_ERROR: return "ERROR";
    case ZVLOG_WARN: return "WARN";
    case ZVLOG_INFO: return "INFO";
    case ZVLOG_DEBUG: return "DEBUG";
    default: return "UNKNOW";
  }
}

const char *explain_unlocked(locale_t locale, uint32_t code) {
  for (int i = 0; i < EXPLAINERS_MAX; ++i) {
    zvlog_explainer_fn fn = g_explainers[i].load(std::memory_order_acquire);
    // Slots fill in order, so the first empty one ends the list.
    if (!fn) break;
    const char *text = fn(locale, code);
    if (text) return text;
  }
  return nullptr;
}

// Base name of path within [path, path+len): the part after the last '/', trailing '/' ignored.
char *base_name(char *path) {
  size_t len = strlen(path);
  while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
  // "src/a.cpp" gives "a.cpp" and "src/utils/" gives "utils"; a lone "/" has nothing after the
  // slash and is returned whole.
  char *slash = strrchr(path, '/');
  return (slash && slash[1]) ? slash + 1 : path;
}

// Returns the writer's result; a clock failure logs nothing and sets *no_clock.
zvrc log_entry(FILE *out, int level, zvrc rc, const char *file, int line, const char *fmt, va_list args,
               bool plain, bool *no_clock) {
  uint64_t ts;
  zvrc crc = zvp_time_ms(&ts, false);
  *no_clock = crc != 0;
  if (crc) return crc;
  zvrc code;
  int errnum;
  split_rc(rc, &code, &errnum);
  // uselocale with a zero locale only reads the calling thread's locale and changes nothing.
  return g_log_fn(out, uselocale((locale_t)0), level, code, errnum, 0, file, line, ts, g_log_opts, fmt, args,
                  plain);
}

// strerror_r comes in two forms: the XSI one returns 0 and fills the buffer, the GNU one
// (chosen under _GNU_SOURCE, as in C++) returns the text, which may be a static string.
[[maybe_unused]] const char *errno_text(int rv, const char *buf) {
  // The return type of strerror_r picks the overload, so one call compiles with either form. A
  // failed XSI call gives null, and the line then has an empty errno text.
  return rv == 0 ? buf : nullptr;
}
[[maybe_unused]] const char *errno_text(const char *text, const char *) {
  return text;
}

void report_writer_error(zvrc rc) {
  if (rc) fprintf(stderr, "Logging function returned with error: %lu\n", (unsigned long)rc);
}

}  // namespace

zvrc zvrc_with_errno(zvrc code, int errnum) {
  if (!errnum) return code;
  // The errno is widened to 64 bits before the shift, or it would be lost. ZV_ERROR_ALLOC
  // (0x1117D) with errno 12 becomes 0x4000000C0001117D.
  return (code & 0xFFFFFFFFu) | ((uint64_t)(((uint32_t)errnum & 0x3FFFFFFFu) | 0x40000000u) << 32);
}

zvrc zvrc_alloc_error() {
  return zvrc_with_errno(ZV_ERROR_ALLOC, ENOMEM);
}

int zvrc_take_errno(zvrc *rc) {
  if (!carries_errno(*rc)) return 0;
  int errnum = (int)((*rc >> 32) & 0x3FFFFFFFu);
  *rc &= 0xFFFFFFFFu;
  return errnum;
}

void zvrc_strip_errno(zvrc *rc) {
  *rc &= 0xFFFFFFFFu;
}

bool zvrc_is_no_space(zvrc rc) {
  // rc is a copy, so the caller's value keeps its errno.
  int e = zvrc_take_errno(&rc);
  return e == ENOSPC || e == EDQUOT;
}

zvrc zvlog_add_explainer(zvlog_explainer_fn fn) {
  pthread_mutex_lock(&g_log_mtx);
  for (int i = 0; i < EXPLAINERS_MAX; ++i) {
    if (!g_explainers[i].load(std::memory_order_relaxed)) {
      g_explainers[i].store(fn, std::memory_order_release);
      pthread_mutex_unlock(&g_log_mtx);
      return 0;
    }
  }
  pthread_mutex_unlock(&g_log_mtx);
  return ZV_ERROR_FAIL;
}

const char *zvlog_explain(zvrc rc) {
  pthread_mutex_lock(&g_log_mtx);
  // Explainers run here with the mutex held, so they must not log: the default writer would wait
  // for that same mutex.
  const char *text = explain_unlocked(nullptr, (uint32_t)(rc & 0xFFFFFFFFu));
  pthread_mutex_unlock(&g_log_mtx);
  return text;
}

const char *zv_explain_generic(locale_t, uint32_t code) {
  switch (code) {
#define ZV_X(c, name, text) \
  case c: return text;
    ZV_ERROR_LIST(ZV_X)
#undef ZV_X
    default: return nullptr;
  }
}

zvrc zvlog_init() {
  int expected = 0;
  // Only the caller that turns 0 into 1 registers; later calls return 0 without adding a second
  // copy.
  if (!g_init_once.compare_exchange_strong(expected, 1)) return 0;
  return zvlog_add_explainer(zv_explain_generic);
}

zvrc zvlog_default_fn(FILE *out, locale_t locale, int level, zvrc code, int errnum, int werror,
                      const char *file, int line, uint64_t ts, void *opts, const char *fmt, va_list args,
                      bool plain) {
  // Installed options override the stream the caller passed, even stderr from zvlog.
  if (opts) {
    out = static_cast<zvlog_default_opts *>(opts)->out;
    if (!out) return 0;
  }

  char ebuf[256];
  const char *etext = errnum ? errno_text(strerror_r(errnum, ebuf, sizeof(ebuf)), ebuf) : nullptr;

  char tbuf[96];
  time_t secs = (time_t)(ts / 1000);
  struct tm tm;
  size_t tlen = 0;
  if (localtime_r(&secs, &tm)) tlen = strftime(tbuf, sizeof(tbuf), "%d %b %H:%M:%S", &tm);
  tbuf[tlen] = '\0';
  // The milliseconds need four characters and a NUL: ts 1234567 is second 1234 and adds ".567".
  if (tlen && sizeof(tbuf) - tlen >= 5) {
    int n = snprintf(tbuf + tlen, sizeof(tbuf) - tlen, ".%03d", (int)(ts % 1000));
    if (n < 0 || n > 4) tbuf[tlen] = '\0';
  }

  const char *word = level_word(level);
  if (level == ZVLOG_INFO) file = nullptr;

  const char *explanation = code ? explain_unlocked(locale, (uint32_t)code) : nullptr;

  char fbuf[4096];
  char *fcopy = nullptr;
  const char *fname = nullptr;
  if (line > 0 && file) {
    size_t flen = strlen(file);
    // base_name cuts trailing slashes in place, so it gets a copy; paths over 4095 bytes go to the
    // heap.
    if (flen <= sizeof(fbuf) - 1) {
      memcpy(fbuf, file, flen + 1);
      fname = base_name(fbuf);
    } else {
      fcopy = strdup(file);
      if (!fcopy) return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
      fname = base_name(fcopy);
    }
  }

  // Locked only after the preparation, so the strdup failure above has nothing to unlock and other
  // threads wait just for the printing.
  int lerr = pthread_mutex_lock(&g_log_mtx);
  if (lerr) {
    free(fcopy);
    return zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, lerr);
  }
  bool codes = code || errnum || werror;
  const char *ex = explanation ? explanation : "";
  const char *et = etext ? etext : "";
  // Code 70013 with errno 12 prints 70013|12|0|, the explainer's text, the errno text and an empty
  // last field.
  if (codes && fname) {
    fprintf(out, "%s %s %s:%d %lu|%d|%d|%s|%s|%s: ", tbuf, word, fname, line, (unsigned long)code, errnum,
            werror, ex, et, "");
  } else if (codes) {
    fprintf(out, "%s %s %lu|%d|%d|%s|%s|%s: ", tbuf, word, (unsigned long)code, errnum, werror, ex, et, "");
  } else if (fname) {
    fprintf(out, "%s %s %s:%d: ", tbuf, word, fname, line);
  } else {
    fprintf(out, "%s %s: ", tbuf, word);
  }
  if (fmt) {
    if (plain) {
      // Plain text is not a format: a % prints as it is and args is never read, which lets
      // zvlog_text pass an empty va_list.
      fputs(fmt, out);
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      vfprintf(out, fmt, args);
#pragma GCC diagnostic pop
    }
  }
  fputc('\n', out);
  // Flushed before the unlock, so the line does not linger in the stream's buffer.
  fflush(out);
  pthread_mutex_unlock(&g_log_mtx);
  free(fcopy);
  return 0;
}

void zvlog(int level, zvrc rc, const char *file, int line, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  (void)zvlog_va(stderr, level, rc, file, line, fmt, args, false);
  va_end(args);
}

zvrc zvlog_rc(int level, zvrc rc, const char *file, int line, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  zvrc wrc = zvlog_va(stderr, level, rc, file, line, fmt, args, false);
  va_end(args);
  return wrc;
}

void zvlog_text(int level, zvrc rc, const char *file, int line, const char *text) {
  va_list none{};
  bool no_clock;
  zvrc wrc = log_entry(stderr, level, rc, file, line, text, none, true, &no_clock);
  if (!no_clock) report_writer_error(wrc);
}

zvrc zvlog_va(FILE *out, int level, zvrc rc, const char *file, int line, const char *fmt, va_list args,
              bool plain) {
  bool no_clock;
  zvrc wrc = log_entry(out, level, rc, file, line, fmt, args, plain, &no_clock);
  // A writer's failure goes straight to stderr, since logging it would call the same writer again.
  // A clock failure is only returned.
  if (!no_clock) report_writer_error(wrc);
  return wrc;
}

void zvlog_set_fn(zvlog_fn fn, void *opts) {
  g_log_fn = fn ? fn : zvlog_default_fn;
  g_log_opts = opts;
}

zvlog_fn zvlog_get_fn() {
  return g_log_fn;
}
