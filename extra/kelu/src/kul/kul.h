// KUL: a JSON document (object or array, or one value read out of a document) held in binn
// bytes, with typed setters and getters by key, iteration, JSON text output through a
// printer callback, value comparison, and the error family 86001-86019 of the JSON layer.
// A handle belongs to one thread at a time; read-only handles over the same bytes may be
// shared for reading.
#pragma once

#include <cstdint>
#include <cstdio>

#include "binn.h"
#include "zvlog.h"
#include "zvpool.h"

#define KUL_ERROR_LIST(X)                                                                                       \
  X(86001, KUL_ERROR_INVALID_BUFFER, "Invalid KUL buffer (KUL_ERROR_INVALID_BUFFER)")                          \
  X(86002, KUL_ERROR_CREATION, "Cannot create KUL object (KUL_ERROR_CREATION)")                                \
  X(86003, KUL_ERROR_INVALID, "Invalid KUL object (KUL_ERROR_INVALID)")                                        \
  X(86004, KUL_ERROR_PARSE_JSON, "Failed to parse JSON string (KUL_ERROR_PARSE_JSON)")                         \
  X(86005, KUL_ERROR_PARSE_UNQUOTED_STRING, "Unquoted JSON string (KUL_ERROR_PARSE_UNQUOTED_STRING)")          \
  X(86006, KUL_ERROR_PARSE_INVALID_CODEPOINT,                                                                  \
    "Invalid unicode codepoint/escape sequence (KUL_ERROR_PARSE_INVALID_CODEPOINT)")                           \
  X(86007, KUL_ERROR_PARSE_INVALID_UTF8, "Invalid utf8 string (KUL_ERROR_PARSE_INVALID_UTF8)")                 \
  X(86008, KUL_ERROR_JSON_POINTER, "Invalid JSON pointer (rfc6901) path (KUL_ERROR_JSON_POINTER)")             \
  X(86009, KUL_ERROR_PATH_NOTFOUND, "JSON object not matched the path specified (KUL_ERROR_PATH_NOTFOUND)")    \
  X(86010, KUL_ERROR_PATCH_INVALID, "Invalid JSON patch specified (KUL_ERROR_PATCH_INVALID)")                  \
  X(86011, KUL_ERROR_PATCH_INVALID_OP, "Invalid JSON patch operation specified (KUL_ERROR_PATCH_INVALID_OP)")  \
  X(86012, KUL_ERROR_PATCH_NOVALUE, "No value specified in JSON patch (KUL_ERROR_PATCH_NOVALUE)")              \
  X(86013, KUL_ERROR_PATCH_TARGET_INVALID,                                                                     \
    "Could not find target object to set value (KUL_ERROR_PATCH_TARGET_INVALID)")                              \
  X(86014, KUL_ERROR_PATCH_INVALID_VALUE, "Invalid value specified by patch (KUL_ERROR_PATCH_INVALID_VALUE)")  \
  X(86015, KUL_ERROR_PATCH_INVALID_ARRAY_INDEX,                                                                \
    "Invalid array index in JSON patch path (KUL_ERROR_PATCH_INVALID_ARRAY_INDEX)")                            \
  X(86016, KUL_ERROR_NOT_AN_OBJECT, "KUL is not an object (KUL_ERROR_NOT_AN_OBJECT)")                          \
  X(86017, KUL_ERROR_TYPE_MISMATCHED,                                                                          \
    "Type of KUL object mismatched user type constraints (KUL_ERROR_TYPE_MISMATCHED)")                         \
  X(86018, KUL_ERROR_PATCH_TEST_FAILED, "JSON patch test operation failed (KUL_ERROR_PATCH_TEST_FAILED)")      \
  X(86019, KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED,                                                               \
    "Exceeded the maximal object nesting level: 999 (KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED)")

enum kul_error : uint32_t {
#define KUL_X(code, name, text) name = code,
  KUL_ERROR_LIST(KUL_X)
#undef KUL_X
};

// The text of a 86xxx code, or null.
const char *kul_explain(locale_t locale, uint32_t code);

typedef enum {
  KUL_TYPE_NONE = 0,
  KUL_TYPE_NULL = 1,
  KUL_TYPE_BOOL = 2,
  KUL_TYPE_I64 = 3,
  KUL_TYPE_F64 = 4,
  KUL_TYPE_STR = 5,
  KUL_TYPE_OBJECT = 6,
  KUL_TYPE_ARRAY = 7,
} KUL_TYPE;

struct KUL_NODE;

// The binn item, then a node-tree slot kept for layout compatibility: conversions always
// build trees from the bytes, so a tree never outlives its pool behind a handle's back.
struct KUL {
  binn item;
  struct KUL_NODE *node;
};

typedef binn_iter KUL_ITER;

// Output callback of every printer. data null: write ch count times; else write data (size < 0:
// NUL-terminated) count times, once when count is 0. Non-zero stops the printing.
typedef zvrc (*KUL_PRINTER)(const char *data, int size, char ch, int count, void *opaque);

#define KUL_PRINT_PRETTY 0x1
#define KUL_PRINT_CODEPOINTS 0x2

// Registers the explainer of 86001-86019 once per process; later calls return 0.
[[nodiscard]] zvrc kul_init();

// --- Lifecycle ---------------------------------------------------------------------------

// New built (writable) empty object / array; 70013.
[[nodiscard]] zvrc kul_create_object(KUL **out);
[[nodiscard]] zvrc kul_create_array(KUL **out);
// A zero-filled handle; 70013.
[[nodiscard]] zvrc kul_create_blank(KUL **out);
// Frees the handle's own bytes and the handle, and nulls *kp. Null is ignored. Not for caller
// records or pool copies.
void kul_destroy(KUL **kp);
// A read-only handle over a heap buffer of len bytes, validated fully first (86001). The
// buffer is freed with the handle unless keep is set; on failure the caller still owns it.
[[nodiscard]] zvrc kul_from_buf(KUL **out, void *buf, int len, bool keep);
// The same checks (86001) into a caller record, which becomes a read-only view owning nothing.
[[nodiscard]] zvrc kul_init_from_buf(KUL *rec, const void *buf, int len);
// As kul_init_from_buf when the length is unknown: the header's size bounds the validation.
[[nodiscard]] zvrc kul_init_from_bytes(KUL *rec, const void *bytes);
// A new built copy of a container document; 86002 when the source is not one; 70013.
[[nodiscard]] zvrc kul_clone(const KUL *src, KUL **out);
// One pool block holding a read-only handle and a copy of the bytes; never destroyed, freed
// with the pool. 86003 when the source can not be finished; 70013.
[[nodiscard]] zvrc kul_clone_into_pool(const KUL *src, KUL **out, zvpool *pool);
// Appends every member of src to target (both objects, 86016); 86002 on a key target already
// has or a read-only target, stopping there.
[[nodiscard]] zvrc kul_object_copy_to(const KUL *src, KUL *target);
// Attaches a heap block freed with free() together with the handle (or when replaced).
void kul_set_owned_buffer(KUL *k, void *block);
void *kul_user_data(const KUL *k);
int kul_handle_size();

// --- Setters: with a key into an object, with a null key appended to an array -----------
// 86002: null, read-only or non-container document, key on an array, duplicate key (ASCII
// case ignored), key over 255 bytes, failed write. 86003: null key on a non-array.

[[nodiscard]] zvrc kul_set_i64(KUL *k, const char *key, int64_t v);
[[nodiscard]] zvrc kul_set_f64(KUL *k, const char *key, double v);
[[nodiscard]] zvrc kul_set_bool(KUL *k, const char *key, bool v);
[[nodiscard]] zvrc kul_set_null(KUL *k, const char *key);
// A null text stores an empty text.
[[nodiscard]] zvrc kul_set_str(KUL *k, const char *key, const char *v);
// 70017 when formatting fails.
[[nodiscard]] zvrc kul_set_str_printf(KUL *k, const char *key, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Copies nested's finished bytes (or its value, for a value view). Nesting deeper than 999
// levels is refused with 86019.
[[nodiscard]] zvrc kul_set_nested(KUL *k, const char *key, const KUL *nested);
[[nodiscard]] zvrc kul_set_new_array(KUL *k, const char *key);
[[nodiscard]] zvrc kul_set_new_object(KUL *k, const char *key);

// --- Getters of a value ------------------------------------------------------------------

KUL_TYPE kul_type(const KUL *k);
// Integers of every width, a boolean as 0/1, a float truncated toward zero; else 0.
int64_t kul_get_i64(const KUL *k);
int32_t kul_get_i32(const KUL *k);
double kul_get_f64(const KUL *k);
// The text inside the document's bytes, or null.
const char *kul_get_str(const KUL *k);
// Copies min(text length, size) bytes without a NUL; returns the count (0 for non-texts).
int kul_copy_str(const KUL *k, char *buf, int size);
int kul_size(const KUL *k);
int kul_count(const KUL *k);
// The finished serialized bytes (valid until the document changes); 86003.
[[nodiscard]] zvrc kul_as_buf(KUL *k, void **out_bytes, int *out_size);

// --- Getters by key (object required: 86016; 86002 when absent or of another type) ------

KUL_TYPE kul_object_get_type(const KUL *k, const char *key);
[[nodiscard]] zvrc kul_object_get_i64(const KUL *k, const char *key, int64_t *out);
[[nodiscard]] zvrc kul_object_get_f64(const KUL *k, const char *key, double *out);
[[nodiscard]] zvrc kul_object_get_bool(const KUL *k, const char *key, bool *out);
[[nodiscard]] zvrc kul_object_get_str(const KUL *k, const char *key, const char **out);
// out (a caller record) is freed first, then becomes a view of the member.
[[nodiscard]] zvrc kul_object_get_kul(const KUL *k, const char *key, KUL *out);

// --- Iteration ---------------------------------------------------------------------------

// 86002 when a container's bytes are invalid; any other value gives an empty iteration.
[[nodiscard]] zvrc kul_iter_init(const KUL *k, KUL_ITER *iter);
// Arrays: *key null and *klen the index. Objects: *key into the bytes (no NUL), *klen its length.
bool kul_iter_next(KUL_ITER *iter, KUL *out, const char **key, int *klen);

// --- Printing ----------------------------------------------------------------------------

// Writes any value as JSON text; 70017 for a null document or printer.
[[nodiscard]] zvrc kul_as_json(const KUL *k, KUL_PRINTER pr, void *opaque, unsigned flags);
// opaque: FILE*; 70002 with errno on a failed write.
zvrc kul_fstream_printer(const char *data, int size, char ch, int count, void *opaque);
// opaque: zvxstr*.
zvrc kul_xstr_printer(const char *data, int size, char ch, int count, void *opaque);
// opaque: int32_t* counter of bytes that would be written.
zvrc kul_count_printer(const char *data, int size, char ch, int count, void *opaque);

// --- Comparison --------------------------------------------------------------------------

// By type rank, then value within booleans/integers, doubles and texts (strcmp).
int kul_compare_values(const KUL *a, const KUL *b);
// Same type and equal scalar value; containers are never equal.
bool kul_values_equal(const KUL *a, const KUL *b);
