// Index keys of values and the unique-id encoding of index entries (layouts in kui_key.h).
#include "kui_key.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "zvconv.h"

namespace {

// XOR with this bit maps INT64_MIN to 0, -1 to 0x7FFFFFFFFFFFFFFF and 0 to 0x8000000000000000, so
// unsigned order follows signed order.
constexpr uint64_t SIGN = 1ull << 63;

zvrc put(KUI_KEY *out, const void *data, size_t size) {
  out->data = out->buf;
  out->size = size;
  // Up to 64 bytes stay in buf, longer keys get a heap block. On failure the key is left empty but
  // valid, so kui_key_dispose can still take it.
  if (size > sizeof out->buf) {
    out->data = (uint8_t *)malloc(size);
    if (!out->data) {
      out->data = out->buf;
      out->size = 0;
      return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
    }
  }
  if (size) memcpy(out->data, data, size);
  return 0;
}

zvrc put_i64(KUI_KEY *out, int64_t v) {
  uint64_t u = (uint64_t)v ^ SIGN;
  uint8_t b[8];
  for (int i = 7; i >= 0; i--, u >>= 8) b[i] = (uint8_t)u;
  return put(out, b, 8);
}

// Room for "%.8Lf" of every double (1e308 has 309 integer digits).
constexpr size_t NUMBUF = 400;

// Gives 0 when the text does not fit. Stripping stops at the point, so 10 keeps its zero:
// "10.00000000" becomes "10." and then "10", while "2.50000000" becomes "2.5".
size_t number_text(long double d, char *buf) {
  int n = snprintf(buf, NUMBUF, "%.8Lf", d);
  if (n <= 0 || (size_t)n >= NUMBUF) return 0;
  while (n > 0 && buf[n - 1] == '0') n--;
  if (n > 0 && buf[n - 1] == '.') n--;
  buf[n] = 0;
  // Tiny negatives end here too: -0.000000001 prints as "-0.00000000", is stripped to "-0" and
  // must share the key of zero.
  if (!strcmp(buf, "-0")) {
    buf[0] = '0';
    buf[1] = 0;
    n = 1;
  }
  return (size_t)n;
}

zvrc put_number_text(KUI_KEY *out, long double d) {
  if (std::isnan(d) || std::isinf(d)) return put(out, nullptr, 0);
  char buf[NUMBUF];
  size_t n = number_text(d, buf);
  return put(out, buf, n);
}

int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  // Casting a double outside the int64_t range is undefined, so both ends are clamped before the
  // cast.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return (int64_t)d;
}

}  // namespace

void kui_key_dispose(KUI_KEY *key) {
  // data may point into the key's own buf, so a plain struct copy would still refer to the
  // original. The reset below makes a second dispose harmless.
  if (key && key->data && key->data != key->buf) free(key->data);
  if (key) {
    key->data = key->buf;
    key->size = 0;
  }
}

zvrc kui_key_of_value(uint8_t mode, const QUL_VALUE *v, KUI_KEY *out) {
  // An earlier heap block is not freed here, so dispose of a key before reusing it.
  out->data = out->buf;
  out->size = 0;
  if (!v) return 0;
  QUL_VALUE s = *v;
  if (s.type == QUL_VALUE_JSON) s = qul_value_from_node(s.v.node);
  if (s.type == QUL_VALUE_KUL) s = qul_value_from_kul(s.v.kul);
  if (mode & KELU_IDX_STR) {
    char buf[NUMBUF];
    switch (s.type) {
      // The sizes count the final NUL, which keeps the boolean true (5 bytes) apart from the text
      // "true" (4 bytes).
      case QUL_VALUE_BOOL: return s.v.vbool ? put(out, "true", 5) : put(out, "false", 6);
      case QUL_VALUE_I64: return put(out, buf, (size_t)zvconv_itoa(s.v.i64, buf, sizeof buf));
      case QUL_VALUE_F64: return put_number_text(out, s.v.f64);
      case QUL_VALUE_STR: return put(out, s.v.str, strlen(s.v.str));
      default: return 0;
    }
  }
  if (mode & KELU_IDX_I64) {
    switch (s.type) {
      case QUL_VALUE_BOOL: return put_i64(out, s.v.vbool ? 1 : 0);
      case QUL_VALUE_I64: return put_i64(out, s.v.i64);
      case QUL_VALUE_F64: return put_i64(out, truncated(s.v.f64));
      case QUL_VALUE_STR: return put_i64(out, zvconv_atoi(s.v.str));
      default: return 0;
    }
  }
  if (mode & KELU_IDX_F64) {
    switch (s.type) {
      case QUL_VALUE_BOOL: return put_number_text(out, s.v.vbool ? 1 : 0);
      case QUL_VALUE_I64: return put_number_text(out, (long double)s.v.i64);
      case QUL_VALUE_F64: return put_number_text(out, s.v.f64);
      case QUL_VALUE_STR: return put_number_text(out, zvconv_atof(s.v.str));
      default: return 0;
    }
  }
  return 0;
}

zvrc kui_key_of_binn(uint8_t mode, const binn *v, KUI_KEY *out) {
  QUL_VALUE q = qul_value_from_kul(v);
  // A container still has this type after conversion; as null it falls to the default case and
  // gets size 0.
  if (q.type == QUL_VALUE_KUL) q.type = QUL_VALUE_NULL;
  return kui_key_of_value(mode, &q, out);
}

zvrc kui_key_of_node(uint8_t mode, const KUL_NODE *n, KUI_KEY *out) {
  QUL_VALUE q = qul_value_from_node((KUL_NODE *)n);
  if (q.type == QUL_VALUE_JSON) q.type = QUL_VALUE_NULL;
  return kui_key_of_value(mode, &q, out);
}

bool kui_key_value(uint8_t mode, const uint8_t *key, size_t size, QUL_VALUE *out) {
  *out = QUL_VALUE{};
  if (mode & KELU_IDX_STR) {
    out->type = QUL_VALUE_STR;
    // Nothing is copied, so the value is valid only as long as the key bytes are.
    out->v.str = (const char *)key;
    return true;
  }
  if (mode & KELU_IDX_I64) {
    uint64_t u = 0;
    for (size_t i = 0; i < 8 && i < size; i++) u = u << 8 | key[i];
    out->type = QUL_VALUE_I64;
    out->v.i64 = (int64_t)(u ^ SIGN);
    return size == 8;
  }
  if (mode & KELU_IDX_F64) {
    out->type = QUL_VALUE_F64;
    out->v.f64 = (double)zvconv_atof((const char *)key);
    return true;
  }
  return false;
}

int kui_uid_encode(uint64_t id, uint8_t out[10]) {
  int n = 0;
  while (id >= 0x80) {
    // Complementing a 7-bit group sets its top bit, which marks that more follows. 300 becomes D3
    // 02: ~0x2C, then 2.
    out[n++] = (uint8_t)~(id & 0x7F);
    id >>= 7;
  }
  out[n++] = (uint8_t)id;
  return n;
}

bool kui_uid_decode(const uint8_t *p, size_t size, uint64_t *out) {
  uint64_t v = 0;
  for (size_t i = 0; i < size && i < 10; i++) {
    // A clear top bit ends the id. For D3 02, D3 gives 44 and 02 adds 2 << 7, which makes 300.
    if (!(p[i] & 0x80)) {
      *out = v | ((uint64_t)p[i] << (7 * i));
      return true;
    }
    v |= (uint64_t)((uint8_t)~p[i] & 0x7F) << (7 * i);
  }
  return false;
}
