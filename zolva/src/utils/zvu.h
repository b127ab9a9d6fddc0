// Small utilities: the process-wide MT19937 generator (spin-locked) with uniform and normal
// draws, version-4 UUID texts, temporary paths and files, secret random bytes from the kernel,
// word and character replacement, reading a whole file and comparing two streams.
// MT19937 output is predictable: it serves skip-list levels and random choices only. Anything
// that works as a credential or names a temporary file comes from zvu_secure_random.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zvlog.h"
#include "zvu_hash.h"
#include "zvxstr.h"

// Initialises the generator's spin lock once (zvu_rand_lock_init). Called by zv_init.
[[nodiscard]] zvrc zvu_init();
// Initialises the spin lock unless already done; ZV_ERROR_THREADING_ERRNO when it cannot be.
[[nodiscard]] zvrc zvu_rand_lock_init();
// Destroys the spin lock when it was initialised. No thread may draw meanwhile.
void zvu_rand_lock_destroy();

// Reference MT19937 seeding from one 32-bit seed, under the lock. zvu_rand_seed is the same.
void zvu_mt_seed(uint32_t seed);
void zvu_rand_seed(uint32_t seed);
// The same without the lock: only while no other thread can draw.
void zvu_mt_seed_unlocked(uint32_t seed);
// Reference MT19937 seeding from an array of count words (their low 32 bits), under the lock.
void zvu_mt_seed_array(const uint64_t *key, size_t count);

// The next 32-bit output, under the lock; an unseeded generator first seeds itself with 5489.
// zvu_rand_u32 is the same.
uint32_t zvu_mt_next();
uint32_t zvu_rand_u32();
// The next output shifted right by 1.
uint32_t zvu_mt_next31();
// Reals from the next output: [0, 1], [0, 1) and (0, 1); res53 takes two outputs for a
// 53-bit real in [0, 1).
double zvu_mt_real1();
double zvu_mt_real2();
double zvu_mt_real3();
double zvu_mt_res53();

// The next output modulo n; 0 when n is 0.
uint32_t zvu_rand_range(uint32_t n);
// A normal deviate (Box-Muller) with the given mean and deviation.
double zvu_rand_dnorm(double mean, double deviation);
// A normal integer round range / 2 with deviation range / 10; draws outside [0, range) give 0.
int zvu_rand_inorm(int range);

// Writes a version-4 UUID (36 lower-case characters and a NUL) drawn from MT19937.
// Not for credentials: use zvu_uuid4_secure_fill.
void zvu_uuid4_fill(char buf[37]);
// True when text is 36 characters with "-" at 8, 13, 18 and 23 and ASCII letters or digits
// elsewhere.
bool zvu_uuid_valid(const char *text);

// Fills len bytes from the kernel's random source (getrandom), retrying on interruption.
// ZV_ERROR_ERRNO with errno packed in when the kernel refuses.
[[nodiscard]] zvrc zvu_secure_random(void *buf, size_t len);
// Writes a version-4 UUID (same layout as zvu_uuid4_fill) from zvu_secure_random.
[[nodiscard]] zvrc zvu_uuid4_secure_fill(char buf[37]);

// A new heap text "/tmp/" + prefix (may be null) + a secret random UUID; the caller frees it.
// Null (errno set) when memory or the random source fails. Create the file with zvp_tmp_create.
char *zvp_tmp_path(const char *prefix);
// Creates a new temporary file named as by zvp_tmp_path, exclusively, without following links,
// close-on-exec, read-write, mode 0600; retries a few times when the name exists.
// *out_path (heap, caller frees) and *out_fd (caller closes, and unlinks the path) are set on
// success only. ZV_ERROR_ERRNO / ZV_ERROR_ALLOC with errno packed in on failure.
[[nodiscard]] zvrc zvp_tmp_create(const char *prefix, char **out_path, int *out_fd);

// Replaces every from by to in text, in place; returns text.
char *zvu_replace_char(char *text, char from, char to);

// Returns the replacement for word (borrowed, not freed), or null to keep the word.
typedef const char *(*zvu_replace_fn)(const char *word, void *op);

// Replaces the words one after the other in a copy of length bytes of text; each occurrence of a
// word becomes replace(word, op), and the search for that word goes on after it. A negative
// count means words ends with a null entry. *out is a new string (free with zvxstr_destroy).
// ZV_ERROR_INVALID_ARGS for null arguments or an empty word; ZV_ERROR_ALLOC or the string
// errors; nothing is stored on error.
[[nodiscard]] zvrc zvu_replace_words(zvxstr **out, const char *text, int64_t length, const char *const *words,
                                     int count, zvu_replace_fn replace, void *op);

// The whole file in a new heap buffer with a NUL after the last byte; the caller frees it.
// Null (errno set) when the file cannot be opened, examined or read in full, or memory runs out.
char *zvu_file_read_all(const char *path);

// Compares two streams byte by byte from their starts (both rewound): 0 when equal, else the
// first differing byte of a minus that of b (the end counting as -1). A null stream sorts before
// a non-null one. With verbose, a difference is reported on stderr with its line and column.
int zvu_cmp_files(FILE *a, FILE *b, bool verbose);
