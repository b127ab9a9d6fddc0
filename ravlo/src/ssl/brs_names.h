// Names and parsers around BearSSL: hash functions, curves, cipher suites, protocol versions,
// implementation names, sizes; plus file writing, public-key copies and an X.509 engine that
// accepts chains it cannot link to an anchor. Messages go to stderr. Stateless.
#pragma once

#include <bearssl.h>

#include <cstddef>
#include <cstdint>

struct brs_suite {
  const char *name;  // IANA name without "TLS_"
  uint16_t suite;
  unsigned req;      // REQ_* bits of what the suite needs
  const char *descr;
};

// Writes the buffer to the file (created or truncated); 0, or -1 after a message.
int brs_write_file(const char *path, const void *data, size_t len);

// Wraps an X.509 engine; end_chain turns "not trusted" into success.
struct brs_x509_noanchor_context {
  const br_x509_class *vtable;
  const br_x509_class **inner;
};
extern const br_x509_class brs_x509_noanchor_vtable;
void brs_x509_noanchor_init(brs_x509_noanchor_context *xwc, const br_x509_class **inner);

// Deep copy and release of a public key (RSA or EC; anything else ends the process).
br_x509_pkey *brs_pkey_dup(const br_x509_pkey *pk);
void brs_pkey_free(br_x509_pkey *pk);

// DER OID of SHA-1 .. SHA-512 for hash ids 2..6, else null.
const unsigned char *brs_hash_oid(int id);
const br_hash_class *brs_hash_impl(int id);
const char *brs_hash_function_name(int id);

const char *brs_ec_curve_name(int curve);
const char *brs_curve_name(int curve);
int brs_curve_name_ext(int curve, char *dst, size_t len);
int brs_curve_by_name(const char *str);
void brs_list_curves();

const char *brs_suite_name(unsigned suite);
int brs_suite_name_ext(unsigned suite, char *dst, size_t len);
int brs_suite_uses_ecdhe(unsigned suite);
// Heap array (free with brs_mem_free) of the suites named in a comma-separated list; null on error.
brs_suite *brs_parse_suites(const char *str, size_t *num);
void brs_list_names();

unsigned brs_parse_version(const char *name, size_t len);
unsigned brs_parse_hash_functions(const char *arg);
int64_t brs_parse_size(const char *s);

// Name of a BearSSL implementation found by its address ("UNKNOWN" when not found).
const char *brs_algo_name(const void *impl, int long_name);
