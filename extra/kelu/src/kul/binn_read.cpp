// binn typed reads (a wanted type of the stored value's family, with conversion between
// integer widths and between float and double), conversions of one read value item to
// integer, double, boolean or text, and the splitting and composing of type codes.
#include "binn.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

enum family { FAM_NONE, FAM_NULL, FAM_INT, FAM_FLOAT, FAM_TEXT, FAM_BLOB, FAM_BOOL, FAM_CONTAINER };

family family_of(int type) {
  switch (type) {
    case BINN_NULL: return FAM_NULL;
    case BINN_UINT8: case BINN_INT8: case BINN_UINT16: case BINN_INT16:
    case BINN_UINT32: case BINN_INT32: case BINN_UINT64: case BINN_INT64: return FAM_INT;
    case BINN_FLOAT: case BINN_DOUBLE: case 0xA6: case 0xA7: return FAM_FLOAT;
    case 0xA0: case 0xA1: case 0xA2: case 0xA3: case 0xA4: case 0x83: return FAM_TEXT;
    case 0xC0: return FAM_BLOB;
    case BINN_BOOL: case BINN_TRUE: case BINN_FALSE: return FAM_BOOL;
    case BINN_LIST: case BINN_MAP: case BINN_OBJECT: return FAM_CONTAINER;
    default:
      if (type >= 0xB001 && type <= 0xB005) return FAM_TEXT;
      if (type >= 0xD001 && type <= 0xD004) return FAM_BLOB;
      return FAM_NONE;
  }
}

bool is_signed_int(int type) {
  return type == BINN_INT8 || type == BINN_INT16 || type == BINN_INT32 || type == BINN_INT64;
}

// The integer of a read item, widened: signed types sign-extended.
void int_of(const binn *v, int64_t *sv, uint64_t *uv, bool *neg) {
  switch (v->type) {
    case BINN_INT8: *sv = v->value.vint8; break;
    case BINN_INT16: *sv = v->value.vint16; break;
    case BINN_INT32: *sv = v->value.vint32; break;
    case BINN_INT64: *sv = v->value.vint64; break;
    case BINN_UINT8: *uv = v->value.vuint8; *neg = false; return;
    case BINN_UINT16: *uv = v->value.vuint16; *neg = false; return;
    case BINN_UINT32: *uv = v->value.vuint32; *neg = false; return;
    default: *uv = v->value.vuint64; *neg = false; return;
  }
  *neg = *sv < 0;
  *uv = (uint64_t)*sv;
}

bool fits(int type, int64_t sv, uint64_t uv, bool neg) {
  switch (type) {
    case BINN_UINT8: return !neg && uv <= UINT8_MAX;
    case BINN_UINT16: return !neg && uv <= UINT16_MAX;
    case BINN_UINT32: return !neg && uv <= UINT32_MAX;
    case BINN_UINT64: return !neg;
    case BINN_INT8: return neg ? sv >= INT8_MIN : uv <= INT8_MAX;
    case BINN_INT16: return neg ? sv >= INT16_MIN : uv <= INT16_MAX;
    case BINN_INT32: return neg ? sv >= INT32_MIN : uv <= INT32_MAX;
    case BINN_INT64: return neg || uv <= INT64_MAX;
    default: return false;
  }
}

size_t class_bytes(int storage) {
  switch (storage) {
    case BINN_STORAGE_BYTE: return 1;
    case BINN_STORAGE_WORD: return 2;
    case BINN_STORAGE_DWORD: return 4;
    case BINN_STORAGE_QWORD: return 8;
    case BINN_STORAGE_STRING: case BINN_STORAGE_BLOB: case BINN_STORAGE_CONTAINER: return sizeof(void *);
    default: return 0;
  }
}

bool typed_read(bool found, const binn &v, int type, void *pvalue, int *psize) {
  int storage = binn_storage_class(type);
  if (storage < 0) return false;
  size_t n = class_bytes(storage);
  if (pvalue && n) memset(pvalue, 0, n);
  if (!pvalue && n) return false;
  if (!found) return false;
  family fw = family_of(type), fs = family_of(v.type);
  if (fw == FAM_NONE || fw != fs) return false;
  if (psize) *psize = v.size;
  if (fw == FAM_INT && type != v.type) {
    int64_t sv = 0;
    uint64_t uv = 0;
    bool neg = false;
    int_of(&v, &sv, &uv, &neg);
    if (!fits(type, sv, uv, neg)) return false;
    switch (type) {
      case BINN_UINT8: *(uint8_t *)pvalue = (uint8_t)uv; break;
      case BINN_UINT16: *(uint16_t *)pvalue = (uint16_t)uv; break;
      case BINN_UINT32: *(uint32_t *)pvalue = (uint32_t)uv; break;
      case BINN_UINT64: *(uint64_t *)pvalue = uv; break;
      case BINN_INT8: *(int8_t *)pvalue = (int8_t)(neg ? sv : (int64_t)uv); break;
      case BINN_INT16: *(int16_t *)pvalue = (int16_t)(neg ? sv : (int64_t)uv); break;
      case BINN_INT32: *(int32_t *)pvalue = (int32_t)(neg ? sv : (int64_t)uv); break;
      case BINN_INT64: *(int64_t *)pvalue = neg ? sv : (int64_t)uv; break;
    }
    return true;
  }
  if (type == BINN_FLOAT && v.type == BINN_DOUBLE) {
    *(float *)pvalue = (float)v.value.vdouble;
    return true;
  }
  if (type == BINN_DOUBLE && v.type == BINN_FLOAT) {
    *(double *)pvalue = v.value.vfloat;
    return true;
  }
  if (n == 0 || !pvalue) return n == 0;
  if (storage == BINN_STORAGE_STRING || storage == BINN_STORAGE_BLOB || storage == BINN_STORAGE_CONTAINER) {
    memcpy(pvalue, &v.ptr, n);  // n is the size of a pointer for these classes
    return true;
  }
  memcpy(pvalue, &v.value, n);
  return true;
}

// Digits with an optional leading '-': 1; digits with '.' or ',' separators (not first): 2; else 0.
int numeric_text_kind(const char *s) {
  if (!s) return 0;
  const char *p = s;
  if (*p == '-') p++;
  if (!*p || !(*p >= '0' && *p <= '9')) return 0;
  int kind = 1;
  for (; *p; p++) {
    if (*p >= '0' && *p <= '9') continue;
    if (*p == '.' || *p == ',') {
      kind = 2;
      continue;
    }
    return 0;
  }
  return kind;
}

double round_half_up(double d) { return d >= 0 ? std::floor(d + 0.5) : std::trunc(d); }

bool to_i64(const binn *v, int64_t *out, bool i32) {
  switch (family_of(v->type)) {
    case FAM_INT: {
      int64_t sv = 0;
      uint64_t uv = 0;
      bool neg = false;
      int_of(v, &sv, &uv, &neg);
      if (!fits(i32 ? BINN_INT32 : BINN_INT64, sv, uv, neg)) return false;
      *out = neg ? sv : (int64_t)uv;
      return true;
    }
    case FAM_FLOAT: {
      double d = v->type == BINN_FLOAT ? v->value.vfloat : v->value.vdouble;
      d = round_half_up(d);
      double lim = i32 ? 2147483648.0 : 9223372036854775808.0;
      if (!(d >= -lim && d < lim)) return false;
      *out = (int64_t)d;
      return true;
    }
    case FAM_BOOL: *out = v->value.vbool ? 1 : 0; return true;
    case FAM_TEXT: {
      const char *s = (const char *)v->ptr;
      int kind = numeric_text_kind(s);
      if (kind == 1) {
        if (i32) {
          *out = atoi(s);
        } else {
          const char *p = s;
          bool neg = *p == '-';
          if (neg) p++;
          uint64_t acc = 0;
          for (; *p; p++) acc = acc * 10 + (uint64_t)(*p - '0');
          *out = neg ? (int64_t)(0 - acc) : (int64_t)acc;
        }
        return true;
      }
      if (kind == 2) {
        double d = round_half_up(strtod(s, nullptr));
        double lim = i32 ? 2147483648.0 : 9223372036854775808.0;
        if (!(d >= -lim && d < lim)) return false;
        *out = (int64_t)d;
        return true;
      }
      return false;
    }
    default: return false;
  }
}

}  // namespace

bool binn_object_get_value(const void *obj, const char *key, int type, void *pvalue, int *psize) {
  binn v;
  bool found = binn_object_find(obj, key, &v);
  return typed_read(found, v, type, pvalue, psize);
}

bool binn_map_get_value(const void *map, int id, int type, void *pvalue, int *psize) {
  binn v;
  bool found = binn_map_find(map, id, &v);
  return typed_read(found, v, type, pvalue, psize);
}

bool binn_list_get_value(const void *list, int pos, int type, void *pvalue, int *psize) {
  binn v;
  bool found = binn_list_find(list, pos, &v);
  return typed_read(found, v, type, pvalue, psize);
}

#define BINN_X(name, ctype, code)                                             \
  ctype binn_list_get_as_##name(const void *list, int pos) {                 \
    using T = ctype;                                                          \
    T v{};                                                                    \
    return binn_list_get_value(list, pos, code, &v, nullptr) ? v : T{};      \
  }                                                                           \
  ctype binn_map_get_as_##name(const void *map, int id) {                    \
    using T = ctype;                                                          \
    T v{};                                                                    \
    return binn_map_get_value(map, id, code, &v, nullptr) ? v : T{};         \
  }                                                                           \
  ctype binn_object_get_as_##name(const void *obj, const char *key) {        \
    using T = ctype;                                                          \
    T v{};                                                                    \
    return binn_object_get_value(obj, key, code, &v, nullptr) ? v : T{};     \
  }
BINN_TYPED_READERS(BINN_X)
#undef BINN_X

bool binn_list_get_as_null(const void *list, int pos) { return binn_list_get_value(list, pos, BINN_NULL, nullptr, nullptr); }
bool binn_map_get_as_null(const void *map, int id) { return binn_map_get_value(map, id, BINN_NULL, nullptr, nullptr); }
bool binn_object_get_as_null(const void *obj, const char *key) {
  return binn_object_get_value(obj, key, BINN_NULL, nullptr, nullptr);
}

void *binn_list_get_as_blob(const void *list, int pos, int *psize) {
  void *v = nullptr;
  return binn_list_get_value(list, pos, BINN_BLOB, &v, psize) ? v : nullptr;
}
void *binn_map_get_as_blob(const void *map, int id, int *psize) {
  void *v = nullptr;
  return binn_map_get_value(map, id, BINN_BLOB, &v, psize) ? v : nullptr;
}
void *binn_object_get_as_blob(const void *obj, const char *key, int *psize) {
  void *v = nullptr;
  return binn_object_get_value(obj, key, BINN_BLOB, &v, psize) ? v : nullptr;
}

bool binn_value_to_i32(const binn *item, int *out) {
  int64_t v;
  if (!item || !out || !to_i64(item, &v, true)) return false;
  *out = (int)v;
  return true;
}

bool binn_value_to_i64(const binn *item, int64_t *out) {
  if (!item || !out) return false;
  return to_i64(item, out, false);
}

bool binn_value_to_f64(const binn *item, double *out) {
  if (!item || !out) return false;
  switch (family_of(item->type)) {
    case FAM_INT: {
      int64_t sv = 0;
      uint64_t uv = 0;
      bool neg = false;
      int_of(item, &sv, &uv, &neg);
      *out = neg ? (double)sv : (double)uv;
      return true;
    }
    case FAM_FLOAT: *out = item->type == BINN_FLOAT ? item->value.vfloat : item->value.vdouble; return true;
    case FAM_BOOL: *out = item->value.vbool ? 1 : 0; return true;
    case FAM_TEXT: {
      const char *s = (const char *)item->ptr;
      if (!numeric_text_kind(s)) return false;
      *out = strtod(s, nullptr);
      return true;
    }
    default: return false;
  }
}

bool binn_value_to_bool(const binn *item, bool *out) {
  if (!item || !out) return false;
  switch (family_of(item->type)) {
    case FAM_INT: {
      int64_t sv = 0;
      uint64_t uv = 0;
      bool neg = false;
      int_of(item, &sv, &uv, &neg);
      *out = uv != 0;
      return true;
    }
    case FAM_FLOAT: {
      double d = item->type == BINN_FLOAT ? item->value.vfloat : item->value.vdouble;
      *out = d != 0;
      return true;
    }
    case FAM_BOOL: *out = item->value.vbool != 0; return true;
    case FAM_TEXT: {
      const char *s = (const char *)item->ptr;
      if (!s) return false;
      if (!strcasecmp(s, "true") || !strcasecmp(s, "yes") || !strcasecmp(s, "on")) {
        *out = true;
        return true;
      }
      if (!strcasecmp(s, "false") || !strcasecmp(s, "no") || !strcasecmp(s, "off")) {
        *out = false;
        return true;
      }
      double d;
      if (!binn_value_to_f64(item, &d)) return false;
      *out = d != 0;
      return true;
    }
    default: return false;
  }
}

char *binn_value_to_text(binn *item) {
  if (!item) return nullptr;
  char buf[128];
  switch (family_of(item->type)) {
    case FAM_INT: {
      int64_t sv = 0;
      uint64_t uv = 0;
      bool neg = false;
      int_of(item, &sv, &uv, &neg);
      if (is_signed_int(item->type))
        snprintf(buf, sizeof(buf), "%" PRId64, sv);
      else
        snprintf(buf, sizeof(buf), "%" PRIu64, uv);
      break;
    }
    case FAM_FLOAT:
      snprintf(buf, sizeof(buf), "%g", item->type == BINN_FLOAT ? (double)item->value.vfloat : item->value.vdouble);
      break;
    case FAM_BOOL: snprintf(buf, sizeof(buf), "%s", item->value.vbool ? "true" : "false"); break;
    case FAM_TEXT:
      if (item->type == BINN_STRING) return (char *)item->ptr;
      return nullptr;
    default: return nullptr;
  }
  if (!binn_value_set_string(item, buf, (int)strlen(buf))) return nullptr;
  return (char *)item->ptr;
}

bool binn_get_type_info(int type, int *storage_class, int *subtype) {
  if (type < 0) return false;
  if (type > 0xFFFF) {
    if (!(type & 0x80000)) return false;
    type &= 0xFFFF;
  }
  int c, s;
  if (type <= 0xFF) {
    c = type & BINN_STORAGE_MASK;
    s = type & BINN_TYPE_MASK;
  } else {
    c = (type >> 8) & BINN_STORAGE_MASK;
    s = (type & 0x0FF0) >> 4;
  }
  if (storage_class) *storage_class = c;
  if (subtype) *subtype = s;
  return true;
}

int binn_create_type(int storage_class, int index) {
  if (storage_class < 0 || storage_class > BINN_STORAGE_CONTAINER || index < 0) return -1;
  if (index < 16) return storage_class | index;
  if (index < 4096) return ((storage_class | BINN_STORAGE_HAS_MORE) << 8) | (index >> 4);
  return -1;
}
