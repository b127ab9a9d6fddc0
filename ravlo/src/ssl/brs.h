// Certificate chains, private keys and trust anchors from PEM or DER (file or memory), in the
// record forms the BearSSL engines take, plus the names of BearSSL error codes.
// Diagnostics go to standard error (one line each); loaders report failure only by returning
// null or 0, releasing everything on the way. Out of memory ends the process (status 1).
// Stateless: any thread may call.
#pragma once

#include <bearssl.h>

#include <cstddef>
#include <cstdint>

struct brs_private_key {
  int key_type;  // BR_KEYTYPE_RSA or BR_KEYTYPE_EC
  union {
    br_rsa_private_key rsa;
    br_ec_private_key ec;
  } key;
};

struct brs_pem_object {
  char *name;
  unsigned char *data;
  size_t data_len;
};

struct brs_byte_vec {
  unsigned char *items;
  size_t count;
  size_t capacity;
};

struct brs_anchor_list {
  br_x509_trust_anchor *items;
  size_t count;
  size_t capacity;
};

// A heap array of count certificates and a terminating {null, 0}; each entry owns its data.
// Null for null data, invalid PEM or no certificate. *out_count is 0 unless it succeeds.
br_x509_certificate *brs_certs_from_buffer(const void *data, size_t len, size_t *out_count);
// The same from a file; prints "ERROR: no certificate in file '%s'" on failure.
br_x509_certificate *brs_certs_from_file(const char *path, size_t *out_count);
void brs_certs_free(br_x509_certificate *certs, size_t count);

// The first RSA/EC/PKCS#8 key object (or one DER key); later objects are not tried. Null on failure.
brs_private_key *brs_private_key_from_buffer(const void *data, size_t len);
// The same from a file; prints "ERROR: no private key in buffer '%s'" on failure.
brs_private_key *brs_private_key_from_file(const char *path);
// Wipes and frees the key components and the record; null is ignored.
void brs_private_key_free(brs_private_key *key);

// An exact-size heap copy of the whole file (null and length 0 when unreadable or empty).
unsigned char *brs_read_file(const char *path, size_t *out_len);
// PEM objects ending with a {null} entry; null on a PEM error or an unfinished object.
brs_pem_object *brs_pem_decode(const void *data, size_t len, size_t *out_count);
void brs_pem_object_free(brs_pem_object *obj);
void brs_pem_data_append(void *vec, const void *data, size_t len);
// 1 when the buffer is exactly one DER SEQUENCE.
int brs_is_single_der(const unsigned char *data, size_t len);
brs_private_key *brs_private_key_decode(const unsigned char *data, size_t len);
// Names equal ignoring case, blanks, control and high bytes, and + - . / : _
int brs_name_eq(const char *a, const char *b);
// Symbolic name of a BearSSL error code (description through out_desc when not null); null if unknown.
const char *brs_error_name(int code, const char **out_desc);

void *brs_mem_alloc(size_t size);
void *brs_mem_dup(const void *data, size_t len);
char *brs_str_dup(const char *text);
void brs_mem_free(void *block);
// Makes room for n more elements (capacity doubles, at least 8); returns the items pointer.
void *brs_vec_reserve(void *items, size_t elem_size, size_t *count, size_t *capacity, size_t n);

int brs_cert_to_trust_anchor_into(br_x509_trust_anchor *ta, const br_x509_certificate *cert);
br_x509_trust_anchor *brs_cert_to_trust_anchor(const br_x509_certificate *cert);
void brs_trust_anchor_free_contents(br_x509_trust_anchor *ta);
// Appends the anchors of every certificate; returns their number, 0 (list unchanged) on failure.
size_t brs_trust_anchors_from_buffer(brs_anchor_list *list, const void *data, size_t len);
size_t brs_trust_anchors_from_file(brs_anchor_list *list, const char *path);
void brs_dn_append(void *vec, const void *data, size_t len);

// Type of the key that signed the certificate; 0 after a message when it cannot be decoded.
int brs_cert_signer_key_type(const br_x509_certificate *cert);
