// KUL documents over binn: handle kinds (built, over a buffer, caller record, pool copy,
// value view, blank), setters and getters, iteration, the document printer, the stock
// printers and value comparison. Every buffer from outside is validated fully before use.
#include "kul.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <utf8proc.h>

#include "kul_int.h"
#include "zvconv.h"
#include "zvpool.h"
#include "zvxstr.h"

const char *kul_explain(locale_t, uint32_t code) {
  switch (code) {
#define KUL_X(c, name, text) \
  case c: return text;
    KUL_ERROR_LIST(KUL_X)
#undef KUL_X
    default: return nullptr;
  }
}

zvrc kul_init() {
  static std::atomic<bool> done{false};
  bool expected = false;
  if (!done.compare_exchange_strong(expected, true)) return 0;
  return zvlog_add_explainer(kul_explain);
}

KUL_TYPE kul_type_of_binn(int t) {
  switch (t) {
    case BINN_NULL: return KUL_TYPE_NULL;
    case BINN_TRUE: case BINN_FALSE: case BINN_BOOL: return KUL_TYPE_BOOL;
    case BINN_UINT8: case BINN_INT8: case BINN_UINT16: case BINN_INT16:
    case BINN_UINT32: case BINN_INT32: case BINN_UINT64: case BINN_INT64: return KUL_TYPE_I64;
    case BINN_FLOAT: case BINN_DOUBLE: return KUL_TYPE_F64;
    case BINN_STRING: return KUL_TYPE_STR;
    case BINN_MAP: case BINN_OBJECT: return KUL_TYPE_OBJECT;
    case BINN_LIST: return KUL_TYPE_ARRAY;
    default: return KUL_TYPE_NONE;
  }
}

// ---------------------------------------------------------------------------------------
// Lifecycle

static zvrc create_container(KUL **out, int type) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  KUL *k = (KUL *)calloc(1, sizeof(KUL));
  if (!k) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  if (!binn_item_init(&k->item, type, BINN_DEFAULT_SIZE, nullptr)) {
    free(k);
    return zvrc_report(zvrc_alloc_error());
  }
  *out = k;
  return 0;
}

zvrc kul_create_object(KUL **out) { return create_container(out, BINN_OBJECT); }
zvrc kul_create_array(KUL **out) { return create_container(out, BINN_LIST); }

zvrc kul_create_blank(KUL **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = (KUL *)calloc(1, sizeof(KUL));
  if (!*out) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  return 0;
}

void kul_destroy(KUL **kp) {
  if (!kp || !*kp) return;
  KUL *k = *kp;
  if (k->item.header == BINN_MAGIC) binn_item_free(&k->item);
  free(k);
  *kp = nullptr;
}

static bool view_of_buf(KUL *rec, const void *buf, int len) {
  if (!buf || len < BINN_MIN_CONTAINER) return false;
  int t = 0, c = 0, sz = len;
  if (!binn_validate(buf, &t, &c, &sz)) return false;
  int t2, c2, hsz = len, hl;
  if (!binn_read_header(buf, &t2, &c2, &hsz, &hl)) return false;
  int full = 0;
  if (!binn_read_header(buf, nullptr, nullptr, &full, nullptr)) return false;
  if (full > len) return false;
  memset(rec, 0, sizeof(*rec));
  rec->item.header = BINN_MAGIC;
  rec->item.type = t;
  rec->item.ptr = (void *)buf;
  rec->item.size = full;
  rec->item.count = c;
  return true;
}

zvrc kul_from_buf(KUL **out, void *buf, int len, bool keep) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  KUL tmp;
  if (!view_of_buf(&tmp, buf, len)) return KUL_ERROR_INVALID_BUFFER;
  KUL *k = (KUL *)calloc(1, sizeof(KUL));
  if (!k) return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  *k = tmp;
  if (!keep) k->item.freefn = free;
  *out = k;
  return 0;
}

zvrc kul_init_from_buf(KUL *rec, const void *buf, int len) {
  if (!rec) return ZV_ERROR_INVALID_ARGS;
  if (!view_of_buf(rec, buf, len)) return KUL_ERROR_INVALID_BUFFER;
  return 0;
}

zvrc kul_init_from_bytes(KUL *rec, const void *bytes) {
  if (!rec) return ZV_ERROR_INVALID_ARGS;
  int size = 0;
  if (!bytes || !binn_read_header(bytes, nullptr, nullptr, &size, nullptr)) return KUL_ERROR_INVALID_BUFFER;
  if (!view_of_buf(rec, bytes, size)) return KUL_ERROR_INVALID_BUFFER;
  return 0;
}

zvrc kul_clone(const KUL *src, KUL **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  if (!src || !binn_is_container(&src->item)) return KUL_ERROR_CREATION;
  binn *copy = binn_item_copy(&src->item);
  if (!copy) return KUL_ERROR_CREATION;
  KUL *k = (KUL *)calloc(1, sizeof(KUL));
  if (!k) {
    binn_item_free(copy);
    return zvrc_report(zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  }
  k->item = *copy;
  k->item.allocated = false;
  free(copy);  // the record only; its buffer now belongs to k
  *out = k;
  return 0;
}

zvrc kul_clone_into_pool(const KUL *src, KUL **out, zvpool *pool) {
  if (!out || !pool) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  if (!src) return KUL_ERROR_INVALID;
  const void *bytes = binn_serialized_ptr(&src->item);
  int size = binn_serialized_size(&src->item);
  if (!bytes || size < BINN_MIN_CONTAINER || !binn_is_container(&src->item)) return KUL_ERROR_INVALID;
  KUL *k = (KUL *)zvpool_alloc(sizeof(KUL) + (size_t)size, pool);
  if (!k) return zvrc_report(zvrc_alloc_error());
  memset(k, 0, sizeof(KUL));
  uint8_t *copy = (uint8_t *)(k + 1);
  memcpy(copy, bytes, (size_t)size);
  k->item.header = BINN_MAGIC;
  k->item.type = src->item.type;
  k->item.ptr = copy;
  k->item.size = size;
  k->item.count = src->item.count;
  *out = k;
  return 0;
}

void kul_set_owned_buffer(KUL *k, void *block) {
  if (!k) return;
  binn_attach_user_data(&k->item, block);
}

void *kul_user_data(const KUL *k) { return k ? k->item.user_data : nullptr; }

int kul_handle_size() { return (int)sizeof(KUL); }

// ---------------------------------------------------------------------------------------
// Setters

static zvrc setter_check(KUL *k, const char *key) {
  if (!k || !binn_is_container(&k->item) || !k->item.writable) return KUL_ERROR_CREATION;
  if (!key && k->item.type != BINN_LIST) return KUL_ERROR_INVALID;
  if (key && k->item.type == BINN_LIST) return KUL_ERROR_CREATION;
  return 0;
}

static zvrc set_value(KUL *k, const char *key, int type, const void *pvalue, int size) {
  zvrc rc = setter_check(k, key);
  if (rc) return rc;
  bool ok = key ? binn_object_set_value(&k->item, key, type, pvalue, size)
                : binn_list_add_value(&k->item, type, pvalue, size);
  return ok ? 0 : (zvrc)KUL_ERROR_CREATION;
}

zvrc kul_set_i64(KUL *k, const char *key, int64_t v) { return set_value(k, key, BINN_INT64, &v, 0); }
zvrc kul_set_f64(KUL *k, const char *key, double v) { return set_value(k, key, BINN_DOUBLE, &v, 0); }
zvrc kul_set_bool(KUL *k, const char *key, bool v) {
  int b = v ? 1 : 0;
  return set_value(k, key, BINN_BOOL, &b, 0);
}
zvrc kul_set_null(KUL *k, const char *key) { return set_value(k, key, BINN_NULL, nullptr, 0); }
zvrc kul_set_str(KUL *k, const char *key, const char *v) {
  if (!v) return set_value(k, key, BINN_STRING, nullptr, 0);
  size_t n = strlen(v);
  if (n > 0x7FFFFF00) return KUL_ERROR_CREATION;
  return set_value(k, key, BINN_STRING, v, (int)n);
}

zvrc kul_set_str_printf(KUL *k, const char *key, const char *fmt, ...) {
  if (!fmt) return ZV_ERROR_INVALID_ARGS;
  zvpool *pool = zvpool_create(256);
  if (!pool) return zvrc_report(zvrc_alloc_error());
  va_list ap;
  va_start(ap, fmt);
  const char *text = zvpool_vprintf(pool, fmt, ap);
  va_end(ap);
  zvrc rc = text ? kul_set_str(k, key, text) : (zvrc)ZV_ERROR_INVALID_ARGS;
  zvpool_destroy(pool);
  return rc;
}

zvrc kul_set_nested(KUL *k, const char *key, const KUL *nested) {
  zvrc rc = setter_check(k, key);
  if (rc) return rc;
  if (!nested) return KUL_ERROR_CREATION;
  const binn *n = &nested->item;
  if (binn_is_container(n)) {
    const void *bytes = binn_serialized_ptr(n);
    int size = binn_serialized_size(n);
    if (!bytes || size < BINN_MIN_CONTAINER) return KUL_ERROR_CREATION;
    int t = 0, c = 0, sz = size;
    // One level is added by nesting; refuse what could not be read back.
    if (!binn_validate_int((const uint8_t *)bytes, (const uint8_t *)bytes + size, BINN_MAX_DEPTH - 1, &t, &c,
                           &sz))
      return binn_validate(bytes, &t, &c, &sz) ? KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED : KUL_ERROR_CREATION;
    return set_value(k, key, n->type, bytes, size);
  }
  int st = binn_storage_class(n->type);
  if (st == BINN_STORAGE_STRING || st == BINN_STORAGE_BLOB) return set_value(k, key, n->type, n->ptr, n->size);
  if (n->type == BINN_NULL) return set_value(k, key, BINN_NULL, nullptr, 0);
  if (kul_type_of_binn(n->type) == KUL_TYPE_NONE && st != BINN_STORAGE_NOBYTES) return KUL_ERROR_CREATION;
  return set_value(k, key, n->type, &n->value, 0);
}

static zvrc set_new(KUL *k, const char *key, int type) {
  zvrc rc = setter_check(k, key);
  if (rc) return rc;
  static const uint8_t empty_list[3] = {BINN_LIST, 3, 0}, empty_obj[3] = {BINN_OBJECT, 3, 0};
  return set_value(k, key, type, type == BINN_LIST ? empty_list : empty_obj, 3);
}
zvrc kul_set_new_array(KUL *k, const char *key) { return set_new(k, key, BINN_LIST); }
zvrc kul_set_new_object(KUL *k, const char *key) { return set_new(k, key, BINN_OBJECT); }

zvrc kul_object_copy_to(const KUL *src, KUL *target) {
  if (!src || !target || kul_type(src) != KUL_TYPE_OBJECT || kul_type(target) != KUL_TYPE_OBJECT)
    return KUL_ERROR_NOT_AN_OBJECT;
  if (!target->item.writable) return KUL_ERROR_CREATION;
  binn_iter it;
  if (!binn_iter_init(&it, &src->item, src->item.type)) return KUL_ERROR_CREATION;
  binn v;
  int klen;
  const char *key;
  while (binn_object_next(src->item.type, &it, &klen, &key, &v)) {
    char kbuf[256];
    if (src->item.type == BINN_MAP) {
      snprintf(kbuf, sizeof(kbuf), "%d", klen);
    } else {
      memcpy(kbuf, key, (size_t)klen);
      kbuf[klen] = 0;
    }
    int st = binn_storage_class(v.type);
    const void *pv = (st == BINN_STORAGE_STRING || st == BINN_STORAGE_BLOB || st == BINN_STORAGE_CONTAINER)
                         ? v.ptr
                         : (const void *)&v.value;
    if (!binn_object_set_value(&target->item, kbuf, v.type, pv, v.size)) return KUL_ERROR_CREATION;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Getters

// A blank handle (all zero, no magic) holds nothing.
KUL_TYPE kul_type(const KUL *k) {
  return k && k->item.header == BINN_MAGIC ? kul_type_of_binn(k->item.type) : KUL_TYPE_NONE;
}

int64_t kul_get_i64(const KUL *k) {
  if (!k) return 0;
  const binn_value &v = k->item.value;
  switch (k->item.type) {
    case BINN_UINT8: return v.vuint8;
    case BINN_INT8: return v.vint8;
    case BINN_UINT16: return v.vuint16;
    case BINN_INT16: return v.vint16;
    case BINN_UINT32: return v.vuint32;
    case BINN_INT32: return v.vint32;
    case BINN_UINT64: return (int64_t)v.vuint64;
    case BINN_INT64: return v.vint64;
    case BINN_BOOL: return v.vbool ? 1 : 0;
    case BINN_FLOAT: {
      float f = v.vfloat;
      return std::isfinite(f) && std::fabs(f) < 9.2e18f ? (int64_t)f : 0;
    }
    case BINN_DOUBLE: {
      double d = v.vdouble;
      return std::isfinite(d) && std::fabs(d) < 9.2e18 ? (int64_t)d : 0;
    }
    default: return 0;
  }
}

int32_t kul_get_i32(const KUL *k) { return (int32_t)(uint32_t)(uint64_t)kul_get_i64(k); }

double kul_get_f64(const KUL *k) {
  if (!k) return 0;
  const binn_value &v = k->item.value;
  switch (k->item.type) {
    case BINN_UINT64: return (double)v.vuint64;
    case BINN_FLOAT: return v.vfloat;
    case BINN_DOUBLE: return v.vdouble;
    case BINN_BOOL: return v.vbool ? 1 : 0;
    default:
      if (kul_type_of_binn(k->item.type) == KUL_TYPE_I64) return (double)kul_get_i64(k);
      return 0;
  }
}

const char *kul_get_str(const KUL *k) {
  return k && k->item.type == BINN_STRING ? (const char *)k->item.ptr : nullptr;
}

int kul_copy_str(const KUL *k, char *buf, int size) {
  if (!k || k->item.type != BINN_STRING || !buf || size <= 0) return 0;
  int n = k->item.size < size ? k->item.size : size;
  memcpy(buf, k->item.ptr, (size_t)n);
  return n;
}

int kul_size(const KUL *k) { return k ? k->item.size : 0; }
int kul_count(const KUL *k) { return k ? k->item.count : 0; }

zvrc kul_as_buf(KUL *k, void **out_bytes, int *out_size) {
  if (!k || !out_bytes || !out_size) return ZV_ERROR_INVALID_ARGS;
  *out_bytes = nullptr;
  *out_size = 0;
  if (!binn_is_container(&k->item)) return KUL_ERROR_INVALID;
  void *p = binn_serialized_ptr(&k->item);
  if (!p) return KUL_ERROR_INVALID;
  *out_bytes = p;
  *out_size = k->item.size;
  return 0;
}

KUL_TYPE kul_object_get_type(const KUL *k, const char *key) {
  if (kul_type(k) != KUL_TYPE_OBJECT || !key) return KUL_TYPE_NONE;
  binn v;
  if (!binn_object_find(&k->item, key, &v)) return KUL_TYPE_NONE;
  return kul_type_of_binn(v.type);
}

static zvrc get_typed(const KUL *k, const char *key, int type, void *out) {
  if (kul_type(k) != KUL_TYPE_OBJECT) return KUL_ERROR_NOT_AN_OBJECT;
  if (!key) return KUL_ERROR_CREATION;
  return binn_object_get_value(&k->item, key, type, out, nullptr) ? 0 : (zvrc)KUL_ERROR_CREATION;
}

zvrc kul_object_get_i64(const KUL *k, const char *key, int64_t *out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = 0;
  return get_typed(k, key, BINN_INT64, out);
}

zvrc kul_object_get_f64(const KUL *k, const char *key, double *out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = 0;
  return get_typed(k, key, BINN_DOUBLE, out);
}

zvrc kul_object_get_bool(const KUL *k, const char *key, bool *out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = false;
  int b = 0;
  zvrc rc = get_typed(k, key, BINN_BOOL, &b);
  *out = b != 0;
  return rc;
}

zvrc kul_object_get_str(const KUL *k, const char *key, const char **out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  void *p = nullptr;
  zvrc rc = get_typed(k, key, BINN_STRING, &p);
  *out = rc ? nullptr : (const char *)p;
  return rc;
}

zvrc kul_object_get_kul(const KUL *k, const char *key, KUL *out) {
  if (!out) return ZV_ERROR_INVALID_ARGS;
  if (out->item.header == BINN_MAGIC) binn_item_free(&out->item);
  memset(out, 0, sizeof(*out));
  out->item.header = BINN_MAGIC;
  if (kul_type(k) != KUL_TYPE_OBJECT) return KUL_ERROR_NOT_AN_OBJECT;
  if (!key || !binn_object_find(&k->item, key, &out->item)) return KUL_ERROR_CREATION;
  return 0;
}

// ---------------------------------------------------------------------------------------
// Iteration

zvrc kul_iter_init(const KUL *k, KUL_ITER *iter) {
  if (!iter) return ZV_ERROR_INVALID_ARGS;
  memset(iter, 0, sizeof(*iter));
  if (!k || !binn_is_container(&k->item)) return 0;
  return binn_iter_init(iter, &k->item, k->item.type) ? 0 : (zvrc)KUL_ERROR_CREATION;
}

bool kul_iter_next(KUL_ITER *iter, KUL *out, const char **key, int *klen) {
  if (!iter || !out || !iter->pnext) return false;
  memset(out, 0, sizeof(*out));
  int idx = iter->current;
  const char *kp = nullptr;
  int kl = 0;
  bool ok;
  if (iter->type == BINN_LIST) {
    ok = binn_list_next(iter, &out->item);
    kl = idx;
  } else {
    ok = binn_object_next(iter->type, iter, &kl, &kp, &out->item);
  }
  if (!ok) return false;
  // Numbers live in the record's own value field.
  if (out->item.ptr && binn_storage_class(out->item.type) != BINN_STORAGE_STRING &&
      binn_storage_class(out->item.type) != BINN_STORAGE_BLOB && !binn_is_container(&out->item))
    out->item.ptr = &out->item.value;
  if (key) *key = kp;
  if (klen) *klen = kl;
  return true;
}

// ---------------------------------------------------------------------------------------
// Printing

namespace {

// The form below for d = m / 10^k, m a whole number under 10^15 and k from 1 to 8 (most
// doubles that come from decimal texts): two decimals of at most 15 digits never read as the
// same double, so m / 10^k with its trailing zeros cut is the shortest form that reads back.
// 0 when d is not of that kind.
int format_few_decimals(double d, char *buf) {
  static const double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  double a = d < 0 ? -d : d;
  if (!(a < 1e14)) return 0;  // also NaN
  for (int k = 1; k <= 8; k++) {
    double x = a * kPow10[k];
    if (!(x < 1e15)) return 0;
    if (x != (double)(int64_t)x || x / kPow10[k] != a) continue;
    uint64_t m = (uint64_t)x;
    while (m % 10 == 0) m /= 10, k--;
    uint64_t p = (uint64_t)kPow10[k], whole = m / p, frac = m % p;
    char *o = buf;
    if (d < 0) *o++ = '-';
    o = std::to_chars(o, o + 20, whole).ptr;
    *o++ = '.';
    for (int i = k - 1; i >= 0; i--, frac /= 10) o[i] = (char)('0' + frac % 10);
    o += k;
    *o = 0;
    return (int)(o - buf);
  }
  return 0;
}

}  // namespace

int kul_format_double(double d, char *buf) {
  if (!std::isfinite(d)) {
    memcpy(buf, "null", 5);
    return 4;
  }
  char *end = buf + KUL_DBL_BUF - 1;
  std::to_chars_result r;
  if (d == std::trunc(d)) {
    // Whole numbers print all their digits, exactly (1 for 1.0, -0 for -0.0).
    r = std::to_chars(buf, end, d, std::chars_format::fixed, 0);
  } else {
    // Up to 8 decimals in plain form, as this printer always wrote them; otherwise the
    // shortest form that reads back to the same double, with an exponent where shorter.
    if (int n = format_few_decimals(d, buf)) return n;
    r = std::to_chars(buf, end, d, std::chars_format::fixed);
    const char *dot = r.ec == std::errc() ? (const char *)memchr(buf, '.', (size_t)(r.ptr - buf)) : nullptr;
    if (!dot || r.ptr - dot - 1 > 8) r = std::to_chars(buf, end, d);
  }
  if (r.ec != std::errc()) {
    buf[0] = 0;
    return 0;
  }
  *r.ptr = 0;
  return (int)(r.ptr - buf);
}

int kul_format_double_cmp(double d, char *buf) {
  if (!std::isfinite(d)) {
    memcpy(buf, "null", 5);
    return 4;
  }
  int n = snprintf(buf, KUL_DBL_BUF, "%.8Lf", (long double)d);
  if (n <= 0) {
    buf[0] = 0;
    return 0;
  }
  if (n >= KUL_DBL_BUF) n = KUL_DBL_BUF - 1;
  while (n > 0 && buf[n - 1] == '0') n--;
  if (n > 0 && buf[n - 1] == '.') n--;
  buf[n] = 0;
  return n;
}

zvrc kul_print_double(double d, KUL_PRINTER pr, void *opaque) {
  char buf[KUL_DBL_BUF];
  int n = kul_format_double(d, buf);
  return pr(buf, n, 0, 1, opaque);
}

zvrc kul_print_i64(int64_t v, KUL_PRINTER pr, void *opaque) {
  char buf[64];
  int n = zvconv_itoa(v, buf, sizeof(buf));
  return pr(buf, n, 0, 1, opaque);
}

int kul_escape_char(const unsigned char **pp, const unsigned char *end, char *esc) {
  static const char hex[] = "0123456789ABCDEF";
  const unsigned char *p = *pp;
  unsigned c = *p;
  int elen;
  if (c == '"' || c == '\\') {
    esc[0] = '\\';
    esc[1] = (char)c;
    elen = 2;
    p++;
  } else if (c < 0x20) {
    const char *named = nullptr;
    switch (c) {
      case 0x08: named = "\\b"; break;
      case 0x09: named = "\\t"; break;
      case 0x0A: named = "\\n"; break;
      case 0x0C: named = "\\f"; break;
      case 0x0D: named = "\\r"; break;
    }
    if (named) {
      memcpy(esc, named, 2);
      elen = 2;
    } else {
      memcpy(esc, "\\u00", 4);
      esc[4] = hex[c >> 4];
      esc[5] = hex[c & 15];
      elen = 6;
    }
    p++;
  } else {
    utf8proc_int32_t cp;
    utf8proc_ssize_t used = utf8proc_iterate(p, end - p, &cp);
    if (used <= 0) return 0;
    p += used;
    if (cp >= 0x10000) {
      unsigned hi = 0xD800 + (((unsigned)cp - 0x10000) >> 10), lo = 0xDC00 + ((unsigned)cp & 0x3FF);
      elen = snprintf(esc, KUL_ESC_BUF, "\\u%04X\\u%04X", hi, lo);
    } else {
      elen = snprintf(esc, KUL_ESC_BUF, "\\u%04X", (unsigned)cp);
    }
  }
  *pp = p;
  return elen;
}

zvrc kul_print_text(const char *s, int len, KUL_PRINTER pr, void *opaque, unsigned flags) {
  zvrc rc = pr(nullptr, 0, '"', 1, opaque);
  if (rc) return rc;
  bool cps = flags & KUL_PRINT_CODEPOINTS;
  const unsigned char *p = (const unsigned char *)s, *end = p + (len > 0 ? len : 0), *run = p;
  while (p < end) {
    unsigned c = *p;
    bool plain = c >= 0x20 && c != '"' && c != '\\' && !(cps && c > 0x7E);
    if (plain) {
      p++;
      continue;
    }
    if (p > run && (rc = pr((const char *)run, (int)(p - run), 0, 1, opaque))) return rc;
    char esc[KUL_ESC_BUF];
    int elen = kul_escape_char(&p, end, esc);
    if (!elen) return KUL_ERROR_PARSE_INVALID_UTF8;
    if ((rc = pr(esc, elen, 0, 1, opaque))) return rc;
    run = p;
  }
  if (p > run && (rc = pr((const char *)run, (int)(p - run), 0, 1, opaque))) return rc;
  return pr(nullptr, 0, '"', 1, opaque);
}

namespace {

struct doc_printer {
  KUL_PRINTER pr;
  void *op;
  unsigned flags;
};

zvrc print_value(doc_printer &dp, const binn &v, int level);

zvrc print_container(doc_printer &dp, const binn &c, int level) {
  bool pretty = dp.flags & KUL_PRINT_PRETTY;
  bool obj = c.type != BINN_LIST;
  zvrc rc = dp.pr(nullptr, 0, obj ? '{' : '[', 1, dp.op);
  if (rc) return rc;
  const uint8_t *base = (const uint8_t *)c.ptr;
  binn_iter it;
  if (!binn_iter_init_int(&it, base, c.size)) return KUL_ERROR_INVALID;
  if (pretty && c.count > 0 && (rc = dp.pr("\n", 1, 0, 1, dp.op))) return rc;
  binn v;
  for (int i = 0; i < c.count; i++) {
    const char *key = nullptr;
    int klen = 0;
    bool ok = c.type == BINN_LIST ? binn_list_next(&it, &v) : binn_object_next(c.type, &it, &klen, &key, &v);
    if (!ok) return KUL_ERROR_INVALID;
    if (pretty && (rc = dp.pr(nullptr, 0, ' ', level + 1, dp.op))) return rc;
    if (obj) {
      if (c.type == BINN_MAP) {
        char ib[32];
        int n = snprintf(ib, sizeof(ib), "%d", klen);
        rc = kul_print_text(ib, n, dp.pr, dp.op, dp.flags);
      } else {
        rc = kul_print_text(key, klen, dp.pr, dp.op, dp.flags);
      }
      if (rc) return rc;
      if ((rc = pretty ? dp.pr(": ", 2, 0, 1, dp.op) : dp.pr(nullptr, 0, ':', 1, dp.op))) return rc;
    }
    if ((rc = print_value(dp, v, level + 1))) return rc;
    if (i + 1 < c.count && (rc = dp.pr(nullptr, 0, ',', 1, dp.op))) return rc;
    if (pretty && (rc = dp.pr("\n", 1, 0, 1, dp.op))) return rc;
  }
  if (pretty && c.count > 0 && level > 0 && (rc = dp.pr(nullptr, 0, ' ', level, dp.op))) return rc;
  return dp.pr(nullptr, 0, obj ? '}' : ']', 1, dp.op);
}

zvrc print_value(doc_printer &dp, const binn &v, int level) {
  if (level >= KUL_MAX_DEPTH) return KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED;
  switch (v.type) {
    case BINN_NULL: return dp.pr("null", 4, 0, 1, dp.op);
    case BINN_TRUE: return dp.pr("true", 4, 0, 1, dp.op);
    case BINN_FALSE: return dp.pr("false", 5, 0, 1, dp.op);
    case BINN_BOOL: return v.value.vbool ? dp.pr("true", 4, 0, 1, dp.op) : dp.pr("false", 5, 0, 1, dp.op);
    case BINN_UINT8: return kul_print_i64(v.value.vuint8, dp.pr, dp.op);
    case BINN_INT8: return kul_print_i64(v.value.vint8, dp.pr, dp.op);
    case BINN_UINT16: return kul_print_i64(v.value.vuint16, dp.pr, dp.op);
    case BINN_INT16: return kul_print_i64(v.value.vint16, dp.pr, dp.op);
    case BINN_UINT32: return kul_print_i64(v.value.vuint32, dp.pr, dp.op);
    case BINN_INT32: return kul_print_i64(v.value.vint32, dp.pr, dp.op);
    case BINN_UINT64: return kul_print_i64((int64_t)v.value.vuint64, dp.pr, dp.op);
    case BINN_INT64: return kul_print_i64(v.value.vint64, dp.pr, dp.op);
    case BINN_FLOAT: return kul_print_double(v.value.vfloat, dp.pr, dp.op);
    case BINN_DOUBLE: return kul_print_double(v.value.vdouble, dp.pr, dp.op);
    case BINN_STRING: return kul_print_text((const char *)v.ptr, (int)strlen((const char *)v.ptr), dp.pr, dp.op, dp.flags);
    case BINN_LIST:
    case BINN_MAP:
    case BINN_OBJECT: return print_container(dp, v, level);
    // A valid buffer may hold binn types that have no JSON form: the document's doing, not ours.
    default: return KUL_ERROR_INVALID;
  }
}

}  // namespace

zvrc kul_as_json(const KUL *k, KUL_PRINTER pr, void *opaque, unsigned flags) {
  if (!k || !pr) return ZV_ERROR_INVALID_ARGS;
  if (k->item.header != BINN_MAGIC) return zvrc_report(ZV_ERROR_ASSERTION);  // a blank handle holds nothing
  doc_printer dp{pr, opaque, flags & 0xFF};
  binn v = k->item;
  if (binn_is_container(&k->item)) {
    v.ptr = binn_serialized_ptr(&k->item);
    if (!v.ptr) return KUL_ERROR_INVALID;
    v.size = k->item.size;
  }
  return print_value(dp, v, 0);
}

zvrc kul_fstream_printer(const char *data, int size, char ch, int count, void *opaque) {
  FILE *f = (FILE *)opaque;
  if (!f) return ZV_ERROR_INVALID_ARGS;
  if (data) {
    if (size < 0) size = (int)strlen(data);
    int times = count > 0 ? count : 1;
    for (int i = 0; i < times; i++)
      if (fprintf(f, "%.*s", size, data) < 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    return 0;
  }
  if (count <= 0) return 0;
  char buf[256];
  while (count > 0) {
    int n = count < (int)sizeof(buf) ? count : (int)sizeof(buf);
    memset(buf, ch, (size_t)n);
    if (fwrite(buf, 1, (size_t)n, f) != (size_t)n) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
    count -= n;
  }
  return 0;
}

zvrc kul_xstr_printer(const char *data, int size, char ch, int count, void *opaque) {
  zvxstr *x = (zvxstr *)opaque;
  if (!x) return ZV_ERROR_INVALID_ARGS;
  zvrc rc;
  if (data) {
    if (size < 0) size = (int)strlen(data);
    int times = count > 0 ? count : 1;
    for (int i = 0; i < times; i++)
      if ((rc = zvxstr_cat(x, data, (size_t)size))) return rc;
    return 0;
  }
  for (int i = 0; i < count; i++)
    if ((rc = zvxstr_cat(x, &ch, 1))) return rc;
  return 0;
}

zvrc kul_count_printer(const char *data, int size, char, int count, void *opaque) {
  int32_t *n = (int32_t *)opaque;
  if (!n) return 0;
  if (data) {
    if (size < 0) size = (int)strlen(data);
    *n += size * (count > 0 ? count : 1);
  } else if (count > 0) {
    *n += count;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Comparison

static int64_t int_value(const KUL *k) { return kul_get_i64(k); }

int kul_compare_values(const KUL *a, const KUL *b) {
  KUL_TYPE ta = kul_type(a), tb = kul_type(b);
  if (ta != tb) return (int)ta - (int)tb;
  switch (ta) {
    case KUL_TYPE_BOOL:
    case KUL_TYPE_I64: {
      int64_t x = int_value(a), y = int_value(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case KUL_TYPE_F64: {
      double x = kul_get_f64(a), y = kul_get_f64(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case KUL_TYPE_STR: return strcmp(kul_get_str(a), kul_get_str(b));
    default: return 0;
  }
}

bool kul_values_equal(const KUL *a, const KUL *b) {
  KUL_TYPE ta = kul_type(a), tb = kul_type(b);
  if (ta != tb) return false;
  switch (ta) {
    case KUL_TYPE_BOOL:
    case KUL_TYPE_I64: return int_value(a) == int_value(b);
    case KUL_TYPE_F64: return kul_get_f64(a) == kul_get_f64(b);
    case KUL_TYPE_STR: return strcmp(kul_get_str(a), kul_get_str(b)) == 0;
    case KUL_TYPE_NULL:
    case KUL_TYPE_NONE: return true;
    default: return false;
  }
}
