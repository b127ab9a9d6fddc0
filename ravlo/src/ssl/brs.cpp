// Certificate and key loading over BearSSL's PEM, X.509 and private-key decoders.
// Every message goes to stderr; every allocation goes through brs_mem_alloc, which ends the
// process when the heap refuses. Key material is wiped before it is freed.
#include "brs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One row per BearSSL status code; both texts are literals, so pointers handed out from the table
// stay valid for the whole run and are never freed.
struct error_row {
  int code;
  const char *name;
  const char *desc;
};

// Looked up by comparing code, never by index, because the numbering has gaps: 11, 30, 32 and 61
// have no row, and neither has 0, the success code.
const error_row ERRORS[] = {
    {1, "BR_ERR_BAD_PARAM", "Caller-provided parameter is incorrect."},
    {2, "BR_ERR_BAD_STATE", "Function was called while the engine was in an unsupported state."},
    {3, "BR_ERR_UNSUPPORTED_VERSION", "Incoming protocol or record version is unsupported."},
    {4, "BR_ERR_BAD_VERSION", "Incoming record version does not match the expected version."},
    {5, "BR_ERR_BAD_LENGTH", "Incoming record length is invalid."},
    {6, "BR_ERR_TOO_LARGE", "Incoming record is too large to be processed, or buffer is too small."},
    {7, "BR_ERR_BAD_MAC", "Decryption found an invalid padding, or the record MAC is not correct."},
    {8, "BR_ERR_NO_RANDOM", "No initial entropy was provided, and none can be obtained from the OS."},
    {9, "BR_ERR_UNKNOWN_TYPE", "Incoming record type is unknown."},
    {10, "BR_ERR_UNEXPECTED", "Incoming record or message has wrong type with regards to the current engine state."},
    {12, "BR_ERR_BAD_CCS", "ChangeCipherSpec message from the peer has invalid contents."},
    {13, "BR_ERR_BAD_ALERT", "Alert message from the peer has invalid contents (odd length)."},
    {14, "BR_ERR_BAD_HANDSHAKE", "Incoming handshake message decoding failed."},
    {15, "BR_ERR_OVERSIZED_ID", "ServerHello contains a session ID which is larger than 32 bytes."},
    {16, "BR_ERR_BAD_CIPHER_SUITE", "Server wants to use a cipher suite that we did not claim to support."},
    {17, "BR_ERR_BAD_COMPRESSION", "Server wants to use a compression that we did not claim to support."},
    {18, "BR_ERR_BAD_FRAGLEN", "Server's max fragment length does not match client's."},
    {19, "BR_ERR_BAD_SECRENEG", "Secure renegotiation failed."},
    {20, "BR_ERR_EXTRA_EXTENSION", "Server sent an extension type that we did not announce."},
    {21, "BR_ERR_BAD_SNI", "Invalid Server Name Indication contents."},
    {22, "BR_ERR_BAD_HELLO_DONE", "Invalid ServerHelloDone from the server (length is not 0)."},
    {23, "BR_ERR_LIMIT_EXCEEDED", "Internal limit exceeded (e.g. server's public key is too large)."},
    {24, "BR_ERR_BAD_FINISHED", "Finished message from peer does not match the expected value."},
    {25, "BR_ERR_RESUME_MISMATCH", "Session resumption attempt with distinct version or cipher suite."},
    {26, "BR_ERR_INVALID_ALGORITHM", "Unsupported or invalid algorithm (ECDHE curve, signature algorithm, hash function)."},
    {27, "BR_ERR_BAD_SIGNATURE", "Invalid signature in ServerKeyExchange or CertificateVerify message."},
    {28, "BR_ERR_WRONG_KEY_USAGE", "Peer's public key does not have the proper type or is not allowed for the requested operation."},
    {29, "BR_ERR_NO_CLIENT_AUTH", "Client did not send a certificate upon request, or the client certificate could not be validated."},
    {31, "BR_ERR_IO", "I/O error or premature close on transport stream."},
    {33, "BR_ERR_X509_INVALID_VALUE", "Invalid value in an ASN.1 structure."},
    {34, "BR_ERR_X509_TRUNCATED", "Truncated certificate or other ASN.1 object."},
    {35, "BR_ERR_X509_EMPTY_CHAIN", "Empty certificate chain (no certificate at all)."},
    {36, "BR_ERR_X509_INNER_TRUNC", "Decoding error: inner element extends beyond outer element size."},
    {37, "BR_ERR_X509_BAD_TAG_CLASS", "Decoding error: unsupported tag class (application or private)."},
    {38, "BR_ERR_X509_BAD_TAG_VALUE", "Decoding error: unsupported tag value."},
    {39, "BR_ERR_X509_INDEFINITE_LENGTH", "Decoding error: indefinite length."},
    {40, "BR_ERR_X509_EXTRA_ELEMENT", "Decoding error: extraneous element."},
    {41, "BR_ERR_X509_UNEXPECTED", "Decoding error: unexpected element."},
    {42, "BR_ERR_X509_NOT_CONSTRUCTED", "Decoding error: expected constructed element, but is primitive."},
    {43, "BR_ERR_X509_NOT_PRIMITIVE", "Decoding error: expected primitive element, but is constructed."},
    {44, "BR_ERR_X509_PARTIAL_BYTE", "Decoding error: BIT STRING length is not multiple of 8."},
    {45, "BR_ERR_X509_BAD_BOOLEAN", "Decoding error: BOOLEAN value has invalid length."},
    {46, "BR_ERR_X509_OVERFLOW", "Decoding error: value is off-limits."},
    {47, "BR_ERR_X509_BAD_DN", "Invalid distinguished name."},
    {48, "BR_ERR_X509_BAD_TIME", "Invalid date/time representation."},
    {49, "BR_ERR_X509_UNSUPPORTED", "Certificate contains unsupported features that cannot be ignored."},
    {50, "BR_ERR_X509_LIMIT_EXCEEDED", "Key or signature size exceeds internal limits."},
    {51, "BR_ERR_X509_WRONG_KEY_TYPE", "Key type does not match that which was expected."},
    {52, "BR_ERR_X509_BAD_SIGNATURE", "Signature is invalid."},
    {53, "BR_ERR_X509_TIME_UNKNOWN", "Validation time is unknown."},
    {54, "BR_ERR_X509_EXPIRED", "Certificate is expired or not yet valid."},
    {55, "BR_ERR_X509_DN_MISMATCH", "Issuer/Subject DN mismatch in the chain."},
    {56, "BR_ERR_X509_BAD_SERVER_NAME", "Expected server name was not found in the chain."},
    {57, "BR_ERR_X509_CRITICAL_EXTENSION", "Unknown critical extension in certificate."},
    {58, "BR_ERR_X509_NOT_CA", "Not a CA, or path length constraint violation."},
    {59, "BR_ERR_X509_FORBIDDEN_KEY_USAGE", "Key Usage extension prohibits intended usage."},
    {60, "BR_ERR_X509_WEAK_PUBLIC_KEY", "Public key found in certificate is too small."},
    {62, "BR_ERR_X509_NOT_TRUSTED", "Chain could not be linked to a trust anchor."},
};

// Grows the vector as needed and copies the bytes to its end. An empty append returns early, so a
// vector that never received data keeps items null.
void vec_append(brs_byte_vec *v, const void *data, size_t len) {
  if (!len) return;
  v->items = (unsigned char *)brs_vec_reserve(v->items, 1, &v->count, &v->capacity, len);
  std::memcpy(v->items + v->count, data, len);
  v->count += len;
}

// explicit_bzero is used because a plain memset just before free may be dropped as a dead store.
// Null or zero length is accepted, so callers can pass optional fields unchecked.
void wipe(void *p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// Clears the full capacity rather than count, then resets the fields, so the same vector can be
// filled again; brs_pem_decode relies on that between objects.
void vec_free_wiped(brs_byte_vec *v) {
  wipe(v->items, v->capacity);
  brs_mem_free(v->items);
  v->items = nullptr;
  v->count = v->capacity = 0;
}

// Frees the contents of the first count objects, then the array. An entry whose data was moved
// elsewhere must have a null data pointer by now, otherwise the new owner would lose its block.
void pem_list_free(brs_pem_object *objs, size_t count) {
  for (size_t i = 0; i < count; ++i) brs_pem_object_free(&objs[i]);
  brs_mem_free(objs);
}

// The PEM labels accepted as certificates; objects with another label are skipped by
// brs_certs_from_buffer, not treated as errors.
bool is_cert_name(const char *name) {
  return brs_name_eq(name, "CERTIFICATE") || brs_name_eq(name, "X509 CERTIFICATE");
}

// The two algorithm-specific labels and the generic PKCS#8 one. The label only selects the object:
// the decoder works out the key type from the bytes.
bool is_key_name(const char *name) {
  return brs_name_eq(name, "RSA PRIVATE KEY") || brs_name_eq(name, "EC PRIVATE KEY") ||
         brs_name_eq(name, "PRIVATE KEY");
}

// Lowercases ASCII letters only, independent of the locale: 'A' (65) becomes 65 + 32 = 97, 'a'.
int fold(int c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return c;
}

// Characters ignored when names are compared: control characters, space, common punctuation and
// everything from 0x80 up. Zero is not among them, so the skipping loops stop at the terminator.
// The argument must come from an unsigned char, or high bytes would be negative and miss the 0x80
// test.
bool name_skip(int c) {
  return (c >= 1 && c <= 32) || c >= 0x80 || c == '+' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

}  // namespace

// A request for zero bytes gives null without ending the process; for any other size the result is
// never null, which is why callers do not check it.
void *brs_mem_alloc(size_t size) {
  if (!size) return nullptr;
  void *p = std::malloc(size);
  if (!p) {
    fprintf(stderr, "ERROR: could not allocate %lu byte(s)\n", (unsigned long)size);
    exit(EXIT_FAILURE);
  }
  return p;
}

// Zero length gives null and data is not read, so an empty vector with null items can be
// duplicated directly.
void *brs_mem_dup(const void *data, size_t len) {
  if (!len) return nullptr;
  void *p = brs_mem_alloc(len);
  std::memcpy(p, data, len);
  return p;
}

// The + 1 copies the terminator too, so even an empty text yields a real block instead of null.
char *brs_str_dup(const char *text) {
  return (char *)brs_mem_dup(text, std::strlen(text) + 1);
}

void brs_mem_free(void *block) {
  std::free(block);
}

// Ensures room for n more elements and returns the block to use from now on, which may have moved;
// the caller must store it and drop pointers into the old one. Only *capacity is updated, *count
// stays the caller's job.
void *brs_vec_reserve(void *items, size_t elem_size, size_t *count, size_t *capacity, size_t n) {
  if (*capacity - *count >= n) return items;
  // Doubling keeps repeated appends cheap, an oversized request gets exactly what it needs, and 8
  // is the floor. With count and capacity 0 and n = 1 the value goes 0, 1, 8; with both at 8 and n
  // = 1 it is 16; with both at 0 and n = 1024 it is 1024.
  size_t ncap = *capacity * 2;
  if (ncap - *count < n) ncap = *count + n;
  if (ncap < 8) ncap = 8;
  void *nb = brs_mem_alloc(ncap * elem_size);
  // realloc could leave an unwiped copy of the old bytes behind when it moves the block, so the
  // copy, wipe and free are done by hand.
  if (items) {
    std::memcpy(nb, items, *capacity * elem_size);
    wipe(items, *capacity * elem_size);  // the vectors also carry key bytes
    brs_mem_free(items);
  }
  *capacity = ncap;
  return nb;
}

// Compares two names while ignoring case and the characters of name_skip, so "RSA PRIVATE KEY"
// equals "rsa-private_key". Returns 1 for equal names, 0 otherwise.
int brs_name_eq(const char *a, const char *b) {
  for (;;) {
    int ca, cb;
    // Each side advances on its own to its next significant character, so separators need not line
    // up. The test for zero stops the scan at the end of the text.
    do {
      ca = fold((unsigned char)*a++);
    } while (ca && name_skip(ca));
    do {
      cb = fold((unsigned char)*b++);
    } while (cb && name_skip(cb));
    // A text that ends first yields 0 against a letter and differs here; reaching the next line
    // with 0 means that both ended together.
    if (ca != cb) return 0;
    if (!ca) return 1;
  }
}

// Returns null for a code without a row and then leaves *out_desc untouched, so a caller that
// reads the description must set it beforehand or test the name first.
const char *brs_error_name(int code, const char **out_desc) {
  for (const error_row &r : ERRORS) {
    if (r.code == code) {
      if (out_desc) *out_desc = r.desc;
      return r.name;
    }
  }
  return nullptr;
}

// Reads the whole file into a block of exactly its size, which the caller frees. An empty file
// gives null with length 0 and no message here; the file loaders below then report that nothing
// was found.
unsigned char *brs_read_file(const char *path, size_t *out_len) {
  *out_len = 0;
  // The e flag opens the descriptor close-on-exec, so a child process started meanwhile does not
  // inherit an open key file.
  FILE *f = fopen(path, "rbe");
  if (!f) {
    fprintf(stderr, "ERROR: could not open file '%s' for reading\n", path);
    return nullptr;
  }
  brs_byte_vec v{};
  unsigned char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) vec_append(&v, buf, n);
  // fread returns 0 both at the end of the file and on failure, so ferror has to tell them apart,
  // and it must be asked before fclose ends the stream.
  const bool err = ferror(f) != 0;
  fclose(f);
  // The file may hold a private key, so the stack buffer is cleared on the success and the error
  // path alike.
  explicit_bzero(buf, sizeof(buf));
  if (err) {
    fprintf(stderr, "ERROR: read error on file '%s'\n", path);
    vec_free_wiped(&v);
    return nullptr;
  }
  // The vector usually has spare capacity; the copy trims it so that the length returned is also
  // the size of the block.
  unsigned char *out = (unsigned char *)brs_mem_dup(v.items, v.count);
  *out_len = v.count;
  vec_free_wiped(&v);
  return out;
}

// Receives decoded PEM bytes from BearSSL in pieces of any size; vec is the brs_byte_vec
// registered with br_pem_decoder_setdest.
void brs_pem_data_append(void *vec, const void *data, size_t len) {
  vec_append((brs_byte_vec *)vec, data, len);
}

// Collects the subject name that the X.509 decoder delivers piece by piece while
// brs_cert_to_trust_anchor_into pushes the certificate.
void brs_dn_append(void *vec, const void *data, size_t len) {
  vec_append((brs_byte_vec *)vec, data, len);
}

// Frees what the object points to but not the object, which normally sits inside an array. The
// data may be a key, so it is wiped first, while data_len still gives its size.
void brs_pem_object_free(brs_pem_object *obj) {
  brs_mem_free(obj->name);
  wipe(obj->data, obj->data_len);
  brs_mem_free(obj->data);
  obj->name = nullptr;
  obj->data = nullptr;
}

// Splits PEM text into its objects. The result has one extra zeroed entry that *out_count leaves
// out, so input without any object gives a non-null list with count 0, while null means a decoding
// error. The caller owns the array, names and data.
brs_pem_object *brs_pem_decode(const void *data, size_t len, size_t *out_count) {
  *out_count = 0;
  br_pem_decoder_context pc;
  br_pem_decoder_init(&pc);
  brs_pem_object *list = nullptr;
  size_t count = 0, cap = 0;
  brs_pem_object cur{};
  brs_byte_vec bv{};
  bool open = false;
  bool extra_nl = false;
  const unsigned char *buf = (const unsigned char *)data;
  while (len > 0) {
    // The decoder stops at each event and may consume only part of the input, so the loop advances
    // by what it reports and handles the event before pushing the rest.
    size_t tlen = br_pem_decoder_push(&pc, buf, len);
    buf += tlen;
    len -= tlen;
    switch (br_pem_decoder_event(&pc)) {
      case BR_PEM_BEGIN_OBJ:
        cur.name = brs_str_dup(br_pem_decoder_name(&pc));
        // The destination is set at every begin, before the body is pushed, since bytes decoded
        // without one would be discarded.
        br_pem_decoder_setdest(&pc, brs_pem_data_append, &bv);
        open = true;
        break;
      case BR_PEM_END_OBJ:
        if (open) {
          cur.data = (unsigned char *)brs_mem_dup(bv.items, bv.count);
          cur.data_len = bv.count;
          vec_free_wiped(&bv);
          // Room is reserved before the store; the assignment then moves the name and data
          // pointers into the list, and cur is zeroed so that a later error path cannot free them
          // twice.
          list = (brs_pem_object *)brs_vec_reserve(list, sizeof(brs_pem_object), &count, &cap, 1);
          list[count++] = cur;
          cur = brs_pem_object{};
          open = false;
        }
        break;
      // One malformed object rejects the whole input: the object in progress and those already
      // finished are released. Outside an object cur.name is null, which the free accepts.
      case BR_PEM_ERROR:
        brs_mem_free(cur.name);
        vec_free_wiped(&bv);
        pem_list_free(list, count);
        fprintf(stderr, "ERROR: invalid PEM encoding\n");
        return nullptr;
      default:
        break;
    }
    // A last line without its newline is still a complete line.
    if (len == 0 && !extra_nl) {
      extra_nl = true;
      buf = (const unsigned char *)"\n";
      len = 1;
    }
  }
  // A begin line without its end line means truncated input, so the complete objects before it are
  // discarded as well.
  if (open) {
    brs_mem_free(cur.name);
    vec_free_wiped(&bv);
    pem_list_free(list, count);
    fprintf(stderr, "ERROR: unfinished PEM object\n");
    return nullptr;
  }
  list = (brs_pem_object *)brs_vec_reserve(list, sizeof(brs_pem_object), &count, &cap, 1);
  // The terminator is stored without raising count.
  list[count] = brs_pem_object{};
  *out_count = count;
  // A shallow copy trimmed to size: names and data now belong to the new array, so only the old
  // array itself is freed.
  brs_pem_object *exact = (brs_pem_object *)brs_mem_dup(list, (count + 1) * sizeof(brs_pem_object));
  brs_mem_free(list);
  return exact;
}

// Tells whether the buffer is exactly one DER SEQUENCE (tag 0x30) whose encoded length reaches the
// last byte. Only the outer header is examined. The loaders use it to choose between raw DER and
// PEM, and text starting with "-----BEGIN" fails at the first byte.
int brs_is_single_der(const unsigned char *buf, size_t len) {
  if (len < 2 || buf[0] != 0x30) return 0;
  const size_t b = buf[1];
  // Short form: the byte is the content length itself, so 30 05 needs a buffer of 7 bytes. The
  // value 0x80 marks an indefinite length, which DER does not allow.
  if (b < 0x80) return len - 2 == b;
  if (b == 0x80) return 0;
  // Long form: the low bits count the length bytes that follow. For 30 82 01 0A in a buffer of 270
  // bytes n is 2, dlen becomes 1 and then 266, and 270 - 2 - 2 = 266 matches.
  const size_t n = b - 0x80;
  if (len - 2 < n + 2) return 0;
  size_t dlen = 0;
  for (size_t i = 0; i < n; ++i) {
    // Stops before the shift once the value would exceed the bytes present, so a long run of
    // length bytes cannot overflow dlen.
    if (dlen > (len - 2 - n) / 256) return 0;
    dlen = (dlen << 8) + buf[2 + i];
  }
  return dlen == len - 2 - n;
}

// Accepts one raw DER certificate or PEM text with any mix of objects. The array ends in an entry
// with null data that *out_count leaves out; it is released with brs_certs_free. Null means bad
// PEM or no certificate in it.
br_x509_certificate *brs_certs_from_buffer(const void *data, size_t len, size_t *out_count) {
  *out_count = 0;
  if (!data) return nullptr;
  const unsigned char *buf = (const unsigned char *)data;
  if (brs_is_single_der(buf, len)) {
    auto *xcs = (br_x509_certificate *)brs_mem_alloc(2 * sizeof(br_x509_certificate));
    // The data is copied, so the caller may free its buffer once this returns.
    xcs[0].data = (unsigned char *)brs_mem_dup(buf, len);
    xcs[0].data_len = len;
    xcs[1].data = nullptr;
    xcs[1].data_len = 0;
    *out_count = 1;
    return xcs;
  }
  size_t num = 0;
  brs_pem_object *pos = brs_pem_decode(buf, len, &num);
  if (!pos) return nullptr;
  br_x509_certificate *list = nullptr;
  size_t count = 0, cap = 0;
  for (size_t i = 0; i < num; ++i) {
    if (!is_cert_name(pos[i].name)) continue;
    list = (br_x509_certificate *)brs_vec_reserve(list, sizeof(br_x509_certificate), &count, &cap, 1);
    list[count].data = pos[i].data;
    list[count].data_len = pos[i].data_len;
    // Clearing the pointer keeps pem_list_free below from wiping and freeing bytes that the
    // certificate list now owns.
    pos[i].data = nullptr;  // moved into the list
    pos[i].data_len = 0;
    count++;
  }
  pem_list_free(pos, num);
  if (!count) {
    brs_mem_free(list);
    return nullptr;
  }
  list = (br_x509_certificate *)brs_vec_reserve(list, sizeof(br_x509_certificate), &count, &cap, 1);
  list[count].data = nullptr;
  list[count].data_len = 0;
  auto *exact = (br_x509_certificate *)brs_mem_dup(list, (count + 1) * sizeof(br_x509_certificate));
  brs_mem_free(list);
  *out_count = count;
  return exact;
}

// The file buffer can go at once because the certificates hold their own copies. The message here
// comes in addition to the more specific one already printed for an unreadable file or bad PEM.
br_x509_certificate *brs_certs_from_file(const char *path, size_t *out_count) {
  *out_count = 0;
  size_t len = 0;
  unsigned char *buf = brs_read_file(path, &len);
  br_x509_certificate *xcs = buf ? brs_certs_from_buffer(buf, len, out_count) : nullptr;
  brs_mem_free(buf);
  if (!xcs) fprintf(stderr, "ERROR: no certificate in file '%s'\n", path);
  return xcs;
}

// count is the value returned by the loader, without the terminator; that entry has null data and
// needs no release.
void brs_certs_free(br_x509_certificate *certs, size_t count) {
  if (!certs) return;
  for (size_t i = 0; i < count; ++i) brs_mem_free(certs[i].data);
  brs_mem_free(certs);
}

// Decodes one DER private key into a structure whose parts are separate heap blocks. Null means a
// decoding error or an unsupported key type; the result is released with brs_private_key_free.
brs_private_key *brs_private_key_decode(const unsigned char *buf, size_t len) {
  br_skey_decoder_context dc;
  br_skey_decoder_init(&dc);
  br_skey_decoder_push(&dc, buf, len);
  // The decoder also reports an error when the input ended too early, so zero here means a
  // complete key.
  int err = br_skey_decoder_last_error(&dc);
  if (err) {
    const char *desc = nullptr;
    const char *name = brs_error_name(err, &desc);
    fprintf(stderr, "ERROR (decoding): err=%d\n", err);
    if (name) fprintf(stderr, "  %s: %s\n", name, desc);
    else fprintf(stderr, "  (unknown)\n");
    explicit_bzero(&dc, sizeof(dc));
    return nullptr;
  }
  brs_private_key *sk = nullptr;
  switch (br_skey_decoder_key_type(&dc)) {
    case BR_KEYTYPE_RSA: {
      // The structure returned by the decoder points into dc itself, so every part is duplicated
      // before dc is wiped at the end.
      const br_rsa_private_key *rk = br_skey_decoder_get_rsa(&dc);
      sk = (brs_private_key *)brs_mem_alloc(sizeof(brs_private_key));
      std::memset(sk, 0, sizeof(*sk));
      sk->key_type = BR_KEYTYPE_RSA;
      br_rsa_private_key &k = sk->key.rsa;
      k.n_bitlen = rk->n_bitlen;
      k.p = (unsigned char *)brs_mem_dup(rk->p, rk->plen);
      k.plen = rk->plen;
      k.q = (unsigned char *)brs_mem_dup(rk->q, rk->qlen);
      k.qlen = rk->qlen;
      k.dp = (unsigned char *)brs_mem_dup(rk->dp, rk->dplen);
      k.dplen = rk->dplen;
      k.dq = (unsigned char *)brs_mem_dup(rk->dq, rk->dqlen);
      k.dqlen = rk->dqlen;
      k.iq = (unsigned char *)brs_mem_dup(rk->iq, rk->iqlen);
      k.iqlen = rk->iqlen;
      break;
    }
    case BR_KEYTYPE_EC: {
      const br_ec_private_key *ek = br_skey_decoder_get_ec(&dc);
      sk = (brs_private_key *)brs_mem_alloc(sizeof(brs_private_key));
      std::memset(sk, 0, sizeof(*sk));
      sk->key_type = BR_KEYTYPE_EC;
      sk->key.ec.curve = ek->curve;
      sk->key.ec.x = (unsigned char *)brs_mem_dup(ek->x, ek->xlen);
      sk->key.ec.xlen = ek->xlen;
      break;
    }
    default:
      fprintf(stderr, "Unknown key type: %d\n", br_skey_decoder_key_type(&dc));
      break;
  }
  // The decoder context holds the key bytes as well, so it is cleared on this path just as on the
  // error path.
  explicit_bzero(&dc, sizeof(dc));
  return sk;
}

// Raw DER goes straight to the decoder. In PEM text, objects with other labels, such as
// certificates stored before the key, are passed over.
brs_private_key *brs_private_key_from_buffer(const void *data, size_t len) {
  if (!data) return nullptr;
  const unsigned char *buf = (const unsigned char *)data;
  if (brs_is_single_der(buf, len)) return brs_private_key_decode(buf, len);
  size_t num = 0;
  brs_pem_object *pos = brs_pem_decode(buf, len, &num);
  if (!pos) return nullptr;
  brs_private_key *sk = nullptr;
  for (size_t i = 0; i < num; ++i) {
    if (is_key_name(pos[i].name)) {
      sk = brs_private_key_decode(pos[i].data, pos[i].data_len);
      // If this object fails to decode the result is null, even when another key follows.
      break;  // only the first key object is tried
    }
  }
  pem_list_free(pos, num);
  return sk;
}

brs_private_key *brs_private_key_from_file(const char *path) {
  size_t len = 0;
  unsigned char *buf = brs_read_file(path, &len);
  brs_private_key *sk = buf ? brs_private_key_from_buffer(buf, len) : nullptr;
  // The raw file bytes are a second copy of the key. When reading failed buf is null and len is 0,
  // which wipe accepts.
  wipe(buf, len);
  brs_mem_free(buf);
  if (!sk) fprintf(stderr, "ERROR: no private key in buffer '%s'\n", path);
  return sk;
}

void brs_private_key_free(brs_private_key *sk) {
  if (!sk) return;
  // The key type decides which union member is live; brs_private_key_decode produces only EC and
  // RSA, so the else branch means RSA.
  if (sk->key_type == BR_KEYTYPE_EC) {
    wipe(sk->key.ec.x, sk->key.ec.xlen);
    brs_mem_free(sk->key.ec.x);
  } else {
    br_rsa_private_key &k = sk->key.rsa;
    wipe(k.p, k.plen);
    wipe(k.q, k.qlen);
    wipe(k.dp, k.dplen);
    wipe(k.dq, k.dqlen);
    wipe(k.iq, k.iqlen);
    brs_mem_free(k.p);
    brs_mem_free(k.q);
    brs_mem_free(k.dp);
    brs_mem_free(k.dq);
    brs_mem_free(k.iq);
  }
  explicit_bzero(sk, sizeof(*sk));
  brs_mem_free(sk);
}

// Fills *ta with its own copies of the certificate's subject name and public key. Returns 0, or -1
// with nothing left to release; *ta is not written at all if decoding fails.
int brs_cert_to_trust_anchor_into(br_x509_trust_anchor *ta, const br_x509_certificate *xc) {
  br_x509_decoder_context dc;
  brs_byte_vec vdn{};
  br_x509_decoder_init(&dc, brs_dn_append, &vdn);
  br_x509_decoder_push(&dc, xc->data, xc->data_len);
  // A null key means that the certificate was not fully decoded, so the name collected so far may
  // be partial and is dropped.
  const br_x509_pkey *pk = br_x509_decoder_get_pkey(&dc);
  if (!pk) {
    fprintf(stderr, "ERROR: CA decoding failed with error %d\n", br_x509_decoder_last_error(&dc));
    brs_mem_free(vdn.items);
    return -1;
  }
  std::memset(ta, 0, sizeof(*ta));
  ta->dn.data = (unsigned char *)brs_mem_dup(vdn.items, vdn.count);
  ta->dn.len = vdn.count;
  brs_mem_free(vdn.items);
  // BearSSL lets an anchor with this flag vouch for other certificates; without it the anchor only
  // matches a server certificate directly.
  ta->flags = br_x509_decoder_isCA(&dc) ? BR_X509_TA_CA : 0;
  switch (pk->key_type) {
    case BR_KEYTYPE_RSA:
      ta->pkey.key_type = BR_KEYTYPE_RSA;
      // pk points into dc, which ends with this function, so the key parts are copied for the
      // anchor.
      ta->pkey.key.rsa.n = (unsigned char *)brs_mem_dup(pk->key.rsa.n, pk->key.rsa.nlen);
      ta->pkey.key.rsa.nlen = pk->key.rsa.nlen;
      ta->pkey.key.rsa.e = (unsigned char *)brs_mem_dup(pk->key.rsa.e, pk->key.rsa.elen);
      ta->pkey.key.rsa.elen = pk->key.rsa.elen;
      return 0;
    case BR_KEYTYPE_EC:
      ta->pkey.key_type = BR_KEYTYPE_EC;
      ta->pkey.key.ec.curve = pk->key.ec.curve;
      ta->pkey.key.ec.q = (unsigned char *)brs_mem_dup(pk->key.ec.q, pk->key.ec.qlen);
      ta->pkey.key.ec.qlen = pk->key.ec.qlen;
      return 0;
    default:
      fprintf(stderr, "ERROR: unsupported public key type in CA\n");
      brs_mem_free(ta->dn.data);
      ta->dn.data = nullptr;
      return -1;
  }
}

br_x509_trust_anchor *brs_cert_to_trust_anchor(const br_x509_certificate *xc) {
  br_x509_trust_anchor ta;
  if (brs_cert_to_trust_anchor_into(&ta, xc) < 0) return nullptr;
  // A bitwise copy passes ownership of the inner blocks to the heap anchor. To release it, call
  // brs_trust_anchor_free_contents and then brs_mem_free on the anchor itself.
  return (br_x509_trust_anchor *)brs_mem_dup(&ta, sizeof(ta));
}

// Leaves the structure itself alone, since anchors also live inside a brs_anchor_list. The
// pointers are not cleared, so call it once per anchor.
void brs_trust_anchor_free_contents(br_x509_trust_anchor *ta) {
  brs_mem_free(ta->dn.data);
  if (ta->pkey.key_type == BR_KEYTYPE_RSA) {
    brs_mem_free(ta->pkey.key.rsa.n);
    brs_mem_free(ta->pkey.key.rsa.e);
  } else if (ta->pkey.key_type == BR_KEYTYPE_EC) {
    brs_mem_free(ta->pkey.key.ec.q);
  }
}

namespace {
// Appends one anchor per certificate, all or none, and takes ownership of xcs on every path.
// Returns the number added; 0 covers both a missing certificate list and a failed conversion.
size_t anchors_from_certs(brs_anchor_list *list, br_x509_certificate *xcs, size_t num) {
  if (!xcs) return 0;
  const size_t start = list->count;
  for (size_t i = 0; i < num; ++i) {
    list->items = (br_x509_trust_anchor *)brs_vec_reserve(list->items, sizeof(br_x509_trust_anchor), &list->count,
                                                          &list->capacity, 1);
    // The anchor is built in the reserved slot but counted only on success, so the rollback meets
    // complete anchors only. With 3 anchors before the call and the third certificate failing,
    // entries 3 and 4 are freed and count returns to 3.
    if (brs_cert_to_trust_anchor_into(&list->items[list->count], &xcs[i]) < 0) {
      for (size_t j = start; j < list->count; ++j) brs_trust_anchor_free_contents(&list->items[j]);
      list->count = start;
      brs_certs_free(xcs, num);
      return 0;
    }
    list->count++;
  }
  brs_certs_free(xcs, num);
  return num;
}
}  // namespace

// Existing anchors stay in the list; new ones go after them. A null or unusable buffer adds
// nothing and returns 0.
size_t brs_trust_anchors_from_buffer(brs_anchor_list *list, const void *data, size_t len) {
  size_t num = 0;
  br_x509_certificate *xcs = brs_certs_from_buffer(data, len, &num);
  return anchors_from_certs(list, xcs, num);
}

size_t brs_trust_anchors_from_file(brs_anchor_list *list, const char *path) {
  size_t num = 0;
  br_x509_certificate *xcs = brs_certs_from_file(path, &num);
  return anchors_from_certs(list, xcs, num);
}

// Reports the type of key that signed the certificate, which can differ from the certificate's own
// key: an EC certificate may be signed by an RSA authority. A decoding failure gives 0, which is
// neither BR_KEYTYPE_RSA nor BR_KEYTYPE_EC.
int brs_cert_signer_key_type(const br_x509_certificate *xc) {
  br_x509_decoder_context dc;
  // No callback is given because the subject name is not needed here.
  br_x509_decoder_init(&dc, nullptr, nullptr);
  br_x509_decoder_push(&dc, xc->data, xc->data_len);
  int err = br_x509_decoder_last_error(&dc);
  if (err) {
    fprintf(stderr, "ERROR: certificate decoding failed with error %d\n", -err);
    return 0;
  }
  return br_x509_decoder_get_signer_key_type(&dc);
}
