// binn: the binary container format of every stored document and metadata record.
// Writers append values to a growable buffer behind 9 reserved header bytes; readers
// are bounded views into serialized bytes that never allocate. Booleans in, booleans
// out: this layer has no error codes, the KUL layer above maps failures to its own.
// Byte layout (big-endian throughout) is documented beside the code in binn.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// Type codes. Only the ones the system writes and the ones the reader must know are named.
#define BINN_NULL 0x00
#define BINN_TRUE 0x01
#define BINN_FALSE 0x02
#define BINN_UINT8 0x20
#define BINN_INT8 0x21
#define BINN_UINT16 0x40
#define BINN_INT16 0x41
#define BINN_UINT32 0x60
#define BINN_INT32 0x61
#define BINN_FLOAT 0x62
#define BINN_UINT64 0x80
#define BINN_INT64 0x81
#define BINN_DOUBLE 0x82
#define BINN_STRING 0xA0
#define BINN_BLOB 0xC0
#define BINN_LIST 0xE0
#define BINN_MAP 0xE1
#define BINN_OBJECT 0xE2
// Accepted by writers, never stored: written as BINN_TRUE/BINN_FALSE, reported for both on read.
#define BINN_BOOL 0x80061

// Storage classes (bits 7-5 of the first type byte).
#define BINN_STORAGE_NOBYTES 0x00
#define BINN_STORAGE_BYTE 0x20
#define BINN_STORAGE_WORD 0x40
#define BINN_STORAGE_DWORD 0x60
#define BINN_STORAGE_QWORD 0x80
#define BINN_STORAGE_STRING 0xA0
#define BINN_STORAGE_BLOB 0xC0
#define BINN_STORAGE_CONTAINER 0xE0
#define BINN_STORAGE_MASK 0xE0
#define BINN_STORAGE_HAS_MORE 0x10
#define BINN_TYPE_MASK 0x0F

#define BINN_MAGIC 0x1F22B11F
#define BINN_MAX_HEADER 9
#define BINN_DEFAULT_SIZE 256
#define BINN_MIN_CONTAINER 3
#define BINN_MAX_KEY 255
// Containers nest at most this many levels (the outermost counts as 1).
#define BINN_MAX_DEPTH 999

typedef void (*binn_mem_free)(void *);
// Release argument of the value-item constructors: copy the bytes and own the copy.
#define BINN_TRANSIENT ((binn_mem_free)(intptr_t)-1)

union binn_value {
  int8_t vint8;
  int16_t vint16;
  int32_t vint32;
  int64_t vint64;
  uint8_t vuint8;
  uint16_t vuint16;
  uint32_t vuint32;
  uint64_t vuint64;
  float vfloat;
  double vdouble;
  int vbool;
};

// The item record: a container under construction, or a view of one serialized value.
struct binn {
  uint32_t header;  // BINN_MAGIC
  bool allocated;   // the record itself is freed by binn_item_free
  bool writable;
  bool dirty;       // items added since the header was last written
  void *pbuf;
  bool pre_allocated;  // pbuf is the caller's and can not grow
  int alloc_size;
  int used_size;  // includes the 9 reserved header bytes
  int type;
  void *ptr;  // serialized container bytes, or the payload (numbers: &value)
  int size;
  int count;
  binn_mem_free freefn;  // called with ptr on free
  void *user_data;
  binn_mem_free userdata_freefn;
  binn_value value;
};

struct binn_iter {
  const uint8_t *pnext;
  const uint8_t *plimit;  // last byte of the container
  int type;
  int count;
  int current;
};

// Replaces the allocator functions together (defaults: malloc, realloc, free).
void binn_set_allocators(void *(*new_malloc)(size_t), void *(*new_realloc)(void *, size_t),
                         void (*new_free)(void *));

// --- Construction and disposal -------------------------------------------------------------

// Prepares a caller record as an empty writable container of type BINN_LIST/MAP/OBJECT.
// With a caller buffer (at least BINN_MAX_HEADER bytes) the record writes into it and can not
// grow it; without, it allocates size bytes (BINN_DEFAULT_SIZE when size < 3).
bool binn_item_init(binn *item, int type, int size, void *buffer);
// The same into a heap record freed by binn_item_free; null on failure.
binn *binn_new(int type, int size, void *buffer);
binn *binn_list_new();
binn *binn_map_new();
binn *binn_object_new();
// binn_item_init with a 256-byte buffer.
bool binn_create_list(binn *item);
bool binn_create_map(binn *item);
bool binn_create_object(binn *item);
// Runs the release functions, frees an owned buffer, then frees a heap record or clears a
// caller record to an empty one that keeps the magic number. Null is ignored.
void binn_item_free(binn *item);
// A new heap, writable copy of a container (item or raw bytes); null when invalid or no memory.
binn *binn_item_copy(const void *src);
// Hands the serialized bytes (moved to the buffer start) to the caller, who frees them with
// the release function; the record is freed or cleared. Null for non-writable items.
void *binn_release(binn *item);
// Replaces the user data (the previous one is released) and frees it with the item.
void binn_attach_user_data(binn *item, void *data);

// --- Serialized bytes ---------------------------------------------------------------------

// Item: finishes a dirty header and returns ptr / size. Raw bytes: the bytes / the size field
// of a valid header (0 when invalid).
void *binn_serialized_ptr(const void *p);
int binn_serialized_size(const void *p);
// Type and count of an item, or of raw bytes with a valid header (0 when invalid); -1 for null.
int binn_type(const void *p);
int binn_count(const void *p);
bool binn_is_item(const void *p);
bool binn_is_container(const binn *item);
// Writes the container header into the reserved bytes.
bool binn_finish_header(binn *item);
// Checks a container header. *size: in, the bytes available (0: unknown); out, the container
// size when it came in as 0. Any out pointer may be null.
bool binn_read_header(const void *p, int *type, int *count, int *size, int *header_size);
// Full validation of every item, nested containers included. type and count, when given
// non-zero, must match; *size, when given, is the number of bytes available.
bool binn_validate(const void *p, int *type, int *count, int *size);
// Validates fully and makes item a read-only view of the bytes (nothing owned).
bool binn_item_view(const void *p, binn *item);
binn *binn_view_new(const void *p);

// --- Writers -------------------------------------------------------------------------------
// The value is given as type, pointer and size (size only for text, blob and containers).

bool binn_write_value(binn *item, int type, const void *pvalue, int size);
bool binn_list_add_value(binn *list, int type, const void *pvalue, int size);
bool binn_map_put_value(binn *map, int id, int type, const void *pvalue, int size);
// Refuses a key equal to an existing one ignoring ASCII case, or longer than 255 bytes.
// Each call compares the key with every member: builders of large objects use the key set.
bool binn_object_set_value(binn *obj, const char *key, int type, const void *pvalue, int size);
bool binn_object_set_value_len(binn *obj, const char *key, int keylen, int type, const void *pvalue,
                               int size);
// Dispatches on container_type to the three above (id for maps, key for objects).
bool binn_add_value(binn *item, int container_type, int id, const char *key, int type, const void *pvalue,
                    int size);
// Add the value held by value (serialized bytes for a container), then free value (always).
bool binn_list_add_item_release(binn *list, binn *value);
bool binn_map_put_item_release(binn *map, int id, binn *value);
bool binn_object_set_item_release(binn *obj, const char *key, binn *value);

// --- Readers (views: valid while the container's bytes are) ------------------------------

bool binn_object_find(const void *obj, const char *key, binn *out);
bool binn_map_find(const void *map, int id, binn *out);
// Position counted from 1.
bool binn_list_find(const void *list, int pos, binn *out);
// n-th member (from 1); key needs 256 bytes and receives the key with a NUL.
bool binn_object_pair(const void *obj, int pos, char *key, binn *out);
bool binn_map_pair(const void *map, int pos, int *id, binn *out);
// The lookups above as new heap items (freed with binn_item_free); null when not found.
binn *binn_object_value_new(const void *obj, const char *key);
binn *binn_map_value_new(const void *map, int id);
binn *binn_list_value_new(const void *list, int pos);
// The lookups above returning the payload pointer; numbers are decoded into a record kept
// per thread and overwritten by the next call.
void *binn_object_read(const void *obj, const char *key, int *type, int *size);
void *binn_map_read(const void *map, int id, int *type, int *size);
void *binn_list_read(const void *list, int pos, int *type, int *size);

// Fails when the container is invalid or its type differs from type.
bool binn_iter_init(binn_iter *iter, const void *container, int type);
bool binn_list_next(binn_iter *iter, binn *out);
bool binn_map_next_member(binn_iter *iter, int *id, binn *out);
// key needs 256 bytes.
bool binn_object_next_copy(binn_iter *iter, char *key, binn *out);
// Map: *klen_or_id receives the id. Object: *key points into the bytes (no NUL), *klen_or_id
// its length.
bool binn_object_next(int type, binn_iter *iter, int *klen_or_id, const char **key, binn *out);
bool binn_object_next_ref(binn_iter *iter, const char **key, int *klen, binn *out);

// A new heap item holding one value. Texts, blobs and containers are copied and owned with
// BINN_TRANSIENT (a text of size 0 up to its NUL), else referenced and released with freefn.
binn *binn_value_new(int type, const void *pvalue, int size, binn_mem_free freefn);
// The item holds an owned copy of the first len bytes of text (stopping at a NUL).
bool binn_value_set_string(binn *item, const char *text, int len);
bool binn_value_set_blob(binn *item, const void *data, int size, binn_mem_free freefn);

// --- Typed reads and conversions ----------------------------------------------------------

// Reads the value under key with a wanted type of the same family, converting integer widths
// and float/double; out is cleared by the wanted type's storage class first. *psize (may be
// null) receives the value's size. Pointer classes write a pointer to the payload.
bool binn_object_get_value(const void *obj, const char *key, int type, void *pvalue, int *psize);
bool binn_map_get_value(const void *map, int id, int type, void *pvalue, int *psize);
bool binn_list_get_value(const void *list, int pos, int type, void *pvalue, int *psize);

// Per-type readers: the value, or 0 / null when the read fails. The null readers say whether a
// null is present; the blob readers give the size through psize.
#define BINN_TYPED_READERS(X)     \
  X(int8, int8_t, BINN_INT8)      \
  X(int16, int16_t, BINN_INT16)   \
  X(int32, int32_t, BINN_INT32)   \
  X(int64, int64_t, BINN_INT64)   \
  X(uint8, uint8_t, BINN_UINT8)   \
  X(uint16, uint16_t, BINN_UINT16) \
  X(uint32, uint32_t, BINN_UINT32) \
  X(uint64, uint64_t, BINN_UINT64) \
  X(float, float, BINN_FLOAT)     \
  X(double, double, BINN_DOUBLE)  \
  X(bool, int, BINN_BOOL)         \
  X(str, char *, BINN_STRING)     \
  X(list, void *, BINN_LIST)      \
  X(map, void *, BINN_MAP)        \
  X(object, void *, BINN_OBJECT)

#define BINN_X(name, ctype, code)                                \
  ctype binn_list_get_as_##name(const void *list, int pos);      \
  ctype binn_map_get_as_##name(const void *map, int id);         \
  ctype binn_object_get_as_##name(const void *obj, const char *key);
BINN_TYPED_READERS(BINN_X)
#undef BINN_X
bool binn_list_get_as_null(const void *list, int pos);
bool binn_map_get_as_null(const void *map, int id);
bool binn_object_get_as_null(const void *obj, const char *key);
void *binn_list_get_as_blob(const void *list, int pos, int *psize);
void *binn_map_get_as_blob(const void *map, int id, int *psize);
void *binn_object_get_as_blob(const void *obj, const char *key, int *psize);

// Conversions of a read value item; false (or null) for texts that are not numbers and types
// outside the numeric, boolean and text families.
bool binn_value_to_i32(const binn *item, int *out);
bool binn_value_to_i64(const binn *item, int64_t *out);
bool binn_value_to_f64(const binn *item, double *out);
bool binn_value_to_bool(const binn *item, bool *out);
// Turns the item into an owned text (type BINN_STRING) and returns it; null on failure.
char *binn_value_to_text(binn *item);

// Splits a type code into class and subtype; false for an invalid type.
bool binn_get_type_info(int type, int *storage_class, int *subtype);
// Composes a type code from a class and a subtype index; -1 when out of range.
int binn_create_type(int storage_class, int index);
// The storage class of a type code (BINN_BOOL: dword).
int binn_storage_class(int type);
