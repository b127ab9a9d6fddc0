// Utilities: MT19937 (the reference generator, one state per process under one spin lock),
// draws built on it, UUID texts, secret random bytes and temporary files, word replacement,
// whole-file reads and stream comparison.
// UUID byte layout: bytes 0-3 are a (least significant first), 4-5 the low half of b, 6 is
// bits 16-19 of b | 0x40, 7 the top byte of b, 8 the low 6 bits of c | 0x80, 9-11 the upper
// bytes of c, 12-15 d; printed as 8-4-4-4-12 lower-case hex digits.
#include "zvu.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MT_N = 624;
constexpr int MT_M = 397;
constexpr uint32_t MT_MATRIX_A = 0x9908B0DFu;
constexpr uint32_t MT_UPPER = 0x80000000u;
constexpr uint32_t MT_LOWER = 0x7FFFFFFFu;

uint32_t g_mt[MT_N];
// Index of the next word to hand out; MT_N means the block is used up and is rebuilt on the next
// draw. Guarded by g_lock, like g_mt.
int g_mti = MT_N + 1;  // never seeded: the first draw seeds with 5489

// The lock's state: 0 not initialised, 2 being initialised, 1 ready. A zero-filled spin lock
// counts as held, so a draw made before zvu_init initialises the lock itself.
pthread_spinlock_t g_lock;
std::atomic<int> g_lock_ready{0};

// The acquire load pairs with the release store in zvu_rand_lock_init, so a thread that reads 1
// also sees the initialised lock.
void lock_ensure() {
  if (g_lock_ready.load(std::memory_order_acquire) == 1) return;
  // Initialising a process-private spin lock cannot fail on Linux; never draw through a bad one.
  if (zvu_rand_lock_init()) abort();
}

// Holds g_lock for its scope. The lock is not recursive, so code under a guard must use mt_next_lk
// and the mt_seed functions, which take no lock; a public draw there would spin forever.
struct spin_guard {
  spin_guard() {
    lock_ensure();
    pthread_spin_lock(&g_lock);
  }
  ~spin_guard() { pthread_spin_unlock(&g_lock); }
  spin_guard(const spin_guard &) = delete;
  spin_guard &operator=(const spin_guard &) = delete;
};

void mt_seed_lk(uint32_t seed) {
  g_mt[0] = seed;
  for (int i = 1; i < MT_N; ++i) {
    g_mt[i] = 1812433253u * (g_mt[i - 1] ^ (g_mt[i - 1] >> 30)) + (uint32_t)i;
  }
  // The next draw therefore rebuilds the block first, and raw seed words are never handed out.
  g_mti = MT_N;
}

// Starts from a fixed seed, then mixes the key in over max(count, 624) steps, so no key word is
// left out and a short key repeats. Slot 0 is the predecessor of slot 1, so the last word is
// copied there at each wrap.
void mt_seed_array_lk(const uint64_t *key, size_t count) {
  mt_seed_lk(19650218u);
  int i = 1;
  size_t j = 0;
  for (size_t k = count > (size_t)MT_N ? count : (size_t)MT_N; k; --k) {
    uint32_t word = count ? (uint32_t)key[j] : 0;
    g_mt[i] = (g_mt[i] ^ ((g_mt[i - 1] ^ (g_mt[i - 1] >> 30)) * 1664525u)) + word + (uint32_t)j;
    ++i;
    ++j;
    if (i >= MT_N) {
      g_mt[0] = g_mt[MT_N - 1];
      i = 1;
    }
    if (j >= count) j = 0;
  }
  for (int k = MT_N - 1; k; --k) {
    g_mt[i] = (g_mt[i] ^ ((g_mt[i - 1] ^ (g_mt[i - 1] >> 30)) * 1566083941u)) - (uint32_t)i;
    ++i;
    if (i >= MT_N) {
      g_mt[0] = g_mt[MT_N - 1];
      i = 1;
    }
  }
  // Only the top bit of word 0 enters the recurrence; setting it rules out an all-zero state,
  // which would produce zeros forever.
  g_mt[0] = 0x80000000u;
  g_mti = MT_N;
}

// Joins the top bit of a to the low 31 bits of b. With a = 0x80000000, b = 1 and m = 0, y is
// 0x80000001, its half 0x40000000, and the odd bit brings in the matrix: 0xD908B0DF.
uint32_t mt_twist(uint32_t a, uint32_t b, uint32_t m) {
  uint32_t y = (a & MT_UPPER) | (b & MT_LOWER);
  return m ^ (y >> 1) ^ ((y & 1u) ? MT_MATRIX_A : 0u);
}

uint32_t mt_next_lk() {
  if (g_mti >= MT_N) {
    if (g_mti == MT_N + 1) mt_seed_lk(5489u);
    int kk = 0;
    for (; kk < MT_N - MT_M; ++kk) g_mt[kk] = mt_twist(g_mt[kk], g_mt[kk + 1], g_mt[kk + MT_M]);
    // The block is rebuilt in place, so from word 227 on the third operand, g_mt[kk - 227], is a
    // word already renewed in this round; the order of the loops matters.
    for (; kk < MT_N - 1; ++kk) g_mt[kk] = mt_twist(g_mt[kk], g_mt[kk + 1], g_mt[kk + (MT_M - MT_N)]);
    g_mt[MT_N - 1] = mt_twist(g_mt[MT_N - 1], g_mt[0], g_mt[MT_M - 1]);
    g_mti = 0;
  }
  uint32_t y = g_mt[g_mti++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

// A standard normal deviate. A zero u1 would make log() -inf, so it is drawn again.
double std_normal() {
  double u1;
  do {
    u1 = zvu_mt_next31() / 2147483647.0;
  } while (u1 <= 0.0);
  double u2 = zvu_mt_next31() / 2147483647.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

void format_uuid(const uint8_t b[16], char out[37]) {
  static const char hex[] = "0123456789abcdef";
  char *p = out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
    // zvu_uuid_valid expects them; 32 digits, 4 hyphens and the NUL fill out exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = hex[b[i] >> 4];
    *p++ = hex[b[i] & 0x0F];
  }
  *p = '\0';
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr int TMP_CREATE_TRIES = 8;

}  // namespace

// The thread that moves the state from 0 to 2 initialises the lock; others yield until it is 1. A
// failure puts the state back to 0, so a waiting thread then tries for itself.
zvrc zvu_rand_lock_init() {
  for (;;) {
    int state = 0;
    if (g_lock_ready.compare_exchange_strong(state, 2, std::memory_order_acquire)) {
      int err = pthread_spin_init(&g_lock, PTHREAD_PROCESS_PRIVATE);
      g_lock_ready.store(err ? 0 : 1, std::memory_order_release);
      return err ? zvrc_report(zvrc_with_errno(ZV_ERROR_THREADING_ERRNO, err)) : 0;
    }
    if (state == 1) return 0;
    sched_yield();  // another thread is initialising it
  }
}

// Leaves the generator's words alone: a later draw initialises the lock again and continues the
// sequence.
void zvu_rand_lock_destroy() {
  int state = 1;
  if (g_lock_ready.compare_exchange_strong(state, 2, std::memory_order_acquire)) {
    pthread_spin_destroy(&g_lock);
    g_lock_ready.store(0, std::memory_order_release);
  }
}

zvrc zvu_init() {
  return zvu_rand_lock_init();
}

void zvu_mt_seed(uint32_t seed) {
  spin_guard g;
  mt_seed_lk(seed);
}

void zvu_rand_seed(uint32_t seed) {
  zvu_mt_seed(seed);
}

void zvu_mt_seed_unlocked(uint32_t seed) {
  mt_seed_lk(seed);
}

void zvu_mt_seed_array(const uint64_t *key, size_t count) {
  spin_guard g;
  mt_seed_array_lk(key, count);
}

uint32_t zvu_mt_next() {
  spin_guard g;
  return mt_next_lk();
}

uint32_t zvu_rand_u32() {
  return zvu_mt_next();
}

uint32_t zvu_mt_next31() {
  return zvu_mt_next() >> 1;
}

double zvu_mt_real1() {
  return zvu_mt_next() * (1.0 / 4294967295.0);
}

double zvu_mt_real2() {
  return zvu_mt_next() * (1.0 / 4294967296.0);
}

// The half step keeps both ends out: output 0 gives 2^-33.
double zvu_mt_real3() {
  return ((double)zvu_mt_next() + 0.5) * (1.0 / 4294967296.0);
}

double zvu_mt_res53() {
  uint32_t a, b;
  {
    // One guard covers both draws, so no other thread can take an output between them. a keeps 27
    // bits and b 26, so a * 2^26 + b is below 2^53.
    spin_guard g;
    a = mt_next_lk() >> 5;
    b = mt_next_lk() >> 6;
  }
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

uint32_t zvu_rand_range(uint32_t n) {
  return n ? zvu_rand_u32() % n : 0;
}

double zvu_rand_dnorm(double mean, double deviation) {
  return mean + deviation * std_normal();
}

int zvu_rand_inorm(int range) {
  // For range 100 the centre is 50 and the deviation 10, so a deviate of 1.234 gives 62.34 and the
  // result 62. A range of 0 or less fails the test below and gives 0.
  double e = range / 10.0 * std_normal() + (range >> 1);
  // Compared before the conversion: a double outside int's range must never be converted.
  if (!(e >= 0.0 && e < (double)range)) return 0;
  return (int)e;
}

void zvu_uuid4_fill(char buf[37]) {
  // The four draws run left to right but lock separately, so a seed fixes the UUID only while no
  // other thread draws. a = 0x12345678 prints as 78563412.
  uint32_t a = zvu_rand_u32(), b = zvu_rand_u32(), c = zvu_rand_u32(), d = zvu_rand_u32();
  const uint8_t bytes[16] = {
      (uint8_t)a,         (uint8_t)(a >> 8),
      (uint8_t)(a >> 16), (uint8_t)(a >> 24),
      (uint8_t)b,         (uint8_t)(b >> 8),
      (uint8_t)(((b >> 16) & 0x0Fu) | 0x40u),
      (uint8_t)(b >> 24),
      (uint8_t)((c & 0x3Fu) | 0x80u),
      (uint8_t)(c >> 8),  (uint8_t)(c >> 16),
      (uint8_t)(c >> 24), (uint8_t)d,
      (uint8_t)(d >> 8),  (uint8_t)(d >> 16),
      (uint8_t)(d >> 24),
  };
  format_uuid(bytes, buf);
}

bool zvu_uuid_valid(const char *text) {
  if (!text) return false;
  for (int i = 0; i < 36; ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_alnum(c)) {
      return false;  // also stops at a NUL of a shorter text
    }
  }
  return text[36] == '\0';
}

zvrc zvu_secure_random(void *buf, size_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len) {
    // The kernel may deliver fewer bytes than asked for, so the loop advances by n. On failure the
    // front of buf may already be filled.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zvrc_report(zvrc_with_errno(ZV_ERROR_ERRNO, errno));
    }
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

zvrc zvu_uuid4_secure_fill(char buf[37]) {
  uint8_t bytes[16];
  zvrc rc = zvu_secure_random(bytes, sizeof bytes);
  if (rc) return rc;
  // The high half of byte 6 becomes the version digit 4, and the top two bits of byte 8 become
  // binary 10, so its first digit prints as 8, 9, a or b: 0xC7 turns into 0x87.
  bytes[6] = (uint8_t)((bytes[6] & 0x0Fu) | 0x40u);
  bytes[8] = (uint8_t)((bytes[8] & 0x3Fu) | 0x80u);
  format_uuid(bytes, buf);
  return 0;
}

char *zvp_tmp_path(const char *prefix) {
  static const char dir[] = "/tmp/";
  size_t plen = prefix ? strlen(prefix) : 0;
  size_t dlen = sizeof dir - 1;
  char *path = static_cast<char *>(malloc(dlen + plen + 37));
  if (!path) return nullptr;
  memcpy(path, dir, dlen);
  if (plen) memcpy(path + dlen, prefix, plen);
  zvrc rc = zvu_uuid4_secure_fill(path + dlen + plen);
  if (rc) {
    int e = zvrc_take_errno(&rc);
    free(path);
    errno = e ? e : EIO;
    return nullptr;
  }
  return path;
}

zvrc zvp_tmp_create(const char *prefix, char **out_path, int *out_fd) {
  if (!out_path || !out_fd) return zvrc_report(ZV_ERROR_INVALID_ARGS);
  int err = EEXIST;
  for (int attempt = 0; attempt < TMP_CREATE_TRIES; ++attempt) {
    char *path = zvp_tmp_path(prefix);
    if (!path) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
    int fd;
    do {
      fd = open(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_RDWR, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      *out_path = path;
      *out_fd = fd;
      return 0;
    }
    err = errno;
    free(path);
    // Only a taken name is worth another try, as the next round draws a new UUID.
    if (err != EEXIST) break;
  }
  return zvrc_report(zvrc_with_errno(ZV_ERROR_ERRNO, err));
}

char *zvu_replace_char(char *text, char from, char to) {
  if (!text) return text;
  for (char *p = text; *p; ++p) {
    if (*p == from) *p = to;
  }
  return text;
}

// Each word gets its own pass over the result of the one before, so later words also match inside
// earlier replacements: with a to b and then b to c, "ab" becomes "bb" and then "cc".
zvrc zvu_replace_words(zvxstr **out, const char *text, int64_t length, const char *const *words, int count,
                       zvu_replace_fn replace, void *op) {
  if (!out || !text || !words || !replace) return zvrc_report(ZV_ERROR_INVALID_ARGS);
  size_t nwords = 0;
  if (count < 0) {
    while (words[nwords]) ++nwords;
  } else {
    nwords = (size_t)count;
  }
  for (size_t i = 0; i < nwords; ++i) {
    // An empty word would match everywhere without moving on.
    if (!words[i] || !words[i][0]) return zvrc_report(ZV_ERROR_INVALID_ARGS);
  }

  if (length < 1 || !nwords) {
    zvxstr *xs = zvxstr_create_cap(length > 1 ? (size_t)length : 1);
    if (!xs) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
    zvrc rc = length > 0 ? zvxstr_cat(xs, text, (size_t)length) : 0;
    if (rc) {
      zvxstr_destroy(xs);
      return zvrc_report(rc);
    }
    *out = xs;
    return 0;
  }

  zvxstr *cur = zvxstr_create_copy(text, (size_t)length);
  if (!cur) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  for (size_t i = 0; i < nwords; ++i) {
    const char *word = words[i];
    // strstr stops at the first NUL, so text behind an embedded NUL is not searched; the final
    // copy goes by length and still carries it over.
    const char *data = zvxstr_data(cur);
    const char *hit = strstr(data, word);
    if (!hit) continue;
    size_t wlen = strlen(word);
    zvxstr *next = zvxstr_create_cap(zvxstr_length(cur) + 1);
    if (!next) {
      zvxstr_destroy(cur);
      return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
    }
    const char *p = data;
    zvrc rc = 0;
    for (; hit && !rc; hit = strstr(p, word)) {
      const char *with = replace(word, op);
      rc = zvxstr_cat(next, p, (size_t)(hit - p));
      if (!rc) rc = zvxstr_cat_str(next, with ? with : word);
      p = hit + wlen;
    }
    if (!rc) rc = zvxstr_cat(next, p, (size_t)(data + zvxstr_length(cur) - p));
    // data and p point into cur, so it is released only after the last copy, and before the error
    // check so that both ways free it.
    zvxstr_destroy(cur);
    if (rc) {
      zvxstr_destroy(next);
      return zvrc_report(rc);
    }
    cur = next;
  }
  *out = cur;
  return 0;
}

char *zvu_file_read_all(const char *path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  char *buf = nullptr;
  int err = 0;
  struct stat st;
  if (fstat(fd, &st)) {
    err = errno;
  } else if (st.st_size < 0 || (uint64_t)st.st_size >= SIZE_MAX) {
    err = EFBIG;
  } else if (!(buf = static_cast<char *>(malloc((size_t)st.st_size + 1)))) {
    err = errno;
  } else {
    // The size is the one fstat reported; bytes appended later are left out, and a file reporting
    // 0 gives an empty text.
    size_t size = (size_t)st.st_size, off = 0;
    while (off < size) {
      ssize_t n = read(fd, buf + off, size - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;  // a file that shrank under us is not read in full
        break;
      }
      off += (size_t)n;
    }
    buf[size] = '\0';
  }
  close(fd);
  if (err) {
    free(buf);
    errno = err;
    return nullptr;
  }
  return buf;
}

int zvu_cmp_files(FILE *a, FILE *b, bool verbose) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  rewind(a);
  rewind(b);
  int line = 1, col = 0, diff = 0;
  for (;;) {
    int ca = fgetc(a), cb = fgetc(b);
    if (ca == EOF || cb == EOF) {
      // The end counts as -1, so it differs even from a zero byte: "ab" against "abc" gives -1 -
      // 99 = -100, and two ends together give 0.
      diff = (ca == EOF ? -1 : ca) - (cb == EOF ? -1 : cb);
      break;
    }
    if (ca == '\n' && cb == '\n') {
      ++line;
      col = 0;
      continue;
    }
    ++col;
    if (ca != cb) {
      diff = ca - cb;
      break;
    }
  }
  if (diff && verbose) fprintf(stderr, "\nDiff at: %d:%d\n", line, col);
  return diff;
}
