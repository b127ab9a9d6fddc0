// binn writer and bounded reader. Every read takes an end pointer and checks each length
// and offset against it, so damaged bytes give false, never a read past the buffer.
//
// Layout: value = type (1 byte; 2 when bit 0x10 is set) + payload by storage class (bits 7-5):
// none | 1 | 2 | 4 | 8 bytes big-endian | text: len field, bytes, NUL | blob: 4-byte len, bytes |
// container: type byte, size field, count field, items. Len/size/count fields: 1 byte when
// < 128, else 4 bytes big-endian with bit 31 set. Object item: key length byte, key bytes
// (no NUL), value. Map item: 4-byte big-endian signed id, value. List item: value.
// A container under construction keeps 9 reserved bytes in front of its items; finishing
// writes the header right-aligned into them, so items never move. Builders of large objects
// check keys through a binn_keyset (hashes of the case-folded keys) rather than by a scan.
#include "binn.h"
#include "binn_int.h"

#include <cstdlib>
#include <cstring>

#include "zvu_hash.h"

namespace {

// Buffers and heap items made through these pointers must be freed by the matching set, which is
// why binn_set_allocators swaps all three together.
void *(*g_malloc)(size_t) = malloc;
void *(*g_realloc)(void *, size_t) = realloc;
void (*g_free)(void *) = free;

// Its address can be stored in freefn or userdata_freefn. It looks up g_free when called, so the
// allocator in force at the time of freeing is the one used.
void binn_free_default(void *p) { g_free(p); }

inline uint16_t rd16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
// Each high byte is widened before its shift, because a byte of 0x80 or more shifted left by 24 as
// an int would not fit.
inline uint32_t rd32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline uint64_t rd64(const uint8_t *p) { return ((uint64_t)rd32(p) << 32) | rd32(p + 4); }
inline void wr16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
inline void wr32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
inline void wr64(uint8_t *p, uint64_t v) {
  wr32(p, (uint32_t)(v >> 32));
  wr32(p + 4, (uint32_t)v);
}

// Folds ASCII letters only, so key comparison does not depend on the locale and bytes from 0x80 up
// must match exactly.
inline int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The caller must have found both lengths equal already, as len bounds both sides. Neither key
// needs a NUL. The cast of b keeps bytes from 0x80 up comparable where char is signed.
bool keys_equal_nocase(const uint8_t *a, const char *b, int len) {
  for (int i = 0; i < len; i++)
    if (ascii_lower(a[i]) != ascii_lower((uint8_t)b[i])) return false;
  return true;
}

// Reads a variable length field; false when it does not fit before end.
bool read_varlen(const uint8_t *&p, const uint8_t *end, int *out) {
  if (p >= end) return false;
  // The top bit of the first byte selects the form: 05 is 5 in one byte, while 80 00 00 C8 is 200
  // in four. Masking bit 31 off keeps the result from being negative as an int.
  if (*p & 0x80) {
    if (end - p < 4) return false;
    *out = (int)(rd32(p) & 0x7FFFFFFF);
    p += 4;
  } else {
    *out = *p++;
  }
  return true;
}

// Header of the container at p, within end. Sizes are checked against end.
bool read_header_bounded(const uint8_t *p, const uint8_t *end, int *type, int *count, int *size,
                         int *hlen) {
  if (p >= end) return false;
  int t = *p;
  if (t != BINN_LIST && t != BINN_MAP && t != BINN_OBJECT) return false;
  const uint8_t *q = p + 1;
  int sz, cnt;
  if (!read_varlen(q, end, &sz)) return false;
  if (!read_varlen(q, end, &cnt)) return false;
  int hl = (int)(q - p);
  // The declared size counts the whole container, header included, so it cannot be smaller than
  // the header. Comparing it with the bytes really available is left to the callers that know
  // them, such as binn_read_value_int.
  if (sz < BINN_MIN_CONTAINER || sz < hl) return false;
  *type = t;
  *count = cnt;
  *size = sz;
  *hlen = hl;
  return true;
}

// Raw bytes or an item: the serialized container start, or null.
const uint8_t *container_bytes(const void *p) {
  if (!p) return nullptr;
  const uint8_t *b = (const uint8_t *)p;
  // The one-byte test comes first so that raw container bytes, which may be only a few bytes long,
  // are not read as a binn struct unless their first byte matches. For an item under construction
  // this call also finishes its header.
  if (b[0] == (BINN_MAGIC & 0xFF) && ((const binn *)p)->header == BINN_MAGIC)
    return (const uint8_t *)binn_serialized_ptr(p);
  return b;
}

// The container at p: start of its items and end of its bytes. Raw bytes are trusted for
// their header's size (the caller validated them against their buffer).
bool container_span(const void *p, int want_type, const uint8_t **items, const uint8_t **end, int *type,
                    int *count) {
  const uint8_t *b = container_bytes(p);
  if (!b) return false;
  int t, c, sz, hl;
  // When container_bytes returned another address, p was an item, and its size, up to date now
  // that the header is finished, bounds the header read.
  if (p != b && ((const binn *)p)->header == BINN_MAGIC) {
    const binn *it = (const binn *)p;
    if (!it->ptr || it->size < BINN_MIN_CONTAINER) return false;
    if (!read_header_bounded(b, b + it->size, &t, &c, &sz, &hl)) return false;
  } else {
    // Unknown buffer length: the header itself (at most 9 bytes) is read first.
    int t0 = b[0];
    if (t0 != BINN_LIST && t0 != BINN_MAP && t0 != BINN_OBJECT) return false;
    if (!read_header_bounded(b, b + BINN_MAX_HEADER, &t, &c, &sz, &hl)) return false;
  }
  // A want_type of 0 accepts any of the three container types.
  if (want_type && t != want_type) return false;
  *items = b + hl;
  *end = b + sz;
  *type = t;
  *count = c;
  return true;
}

// A cleared view owns nothing: allocated, writable and freefn are all zero, so binn_item_free on
// it releases no memory.
void item_clear_view(binn *out) {
  memset(out, 0, sizeof(*out));
  out->header = BINN_MAGIC;
}

}  // namespace

// Gives the storage bits of a type. Types wider than a byte carry them in their high byte, so
// 0xB123 is looked up through 0xB1. Values above 0xFFFF are accepted only with bit 0x80000 set,
// and that part is dropped before the lookup.
int binn_storage_class(int type) {
  if (type < 0) return -1;
  if (type > 0xFFFF) {
    if (!(type & 0x80000)) return -1;
    type &= 0xFFFF;
  }
  if (type > 0xFF) return (type >> 8) & BINN_STORAGE_MASK;
  return type & BINN_STORAGE_MASK;
}

// Decodes one value and sets *next just behind it. Numbers are converted into out->value, while
// text, blobs and containers are left in place with out->ptr aimed into the buffer, which must
// outlive the view. A depth above 0 also walks a nested container's items; 0 or less checks only
// its header and size. On failure *next is not set, but out may be partly filled.
bool binn_read_value_int(const uint8_t *p, const uint8_t *end, binn *out, const uint8_t **next, int depth) {
  if (p >= end) return false;
  item_clear_view(out);
  int b0 = p[0];
  int storage = b0 & BINN_STORAGE_MASK;
  if (storage == BINN_STORAGE_CONTAINER) {
    int t, c, sz, hl;
    if (!read_header_bounded(p, end, &t, &c, &sz, &hl)) return false;
    if (sz > end - p) return false;
    // The walk is bounded by the nested container's own size, not by the outer end, so its items
    // cannot run into the bytes of the following sibling.
    if (depth > 0 && !binn_validate_int(p, p + sz, depth, &t, &c, &sz)) return false;
    out->type = t;
    out->ptr = (void *)p;
    out->size = sz;
    out->count = c;
    *next = p + sz;
    return true;
  }
  int type = b0;
  const uint8_t *q = p + 1;
  if (b0 & BINN_STORAGE_HAS_MORE) {
    if (q >= end) return false;
    // The second byte becomes the low half of the type: bytes B1 23 give 0xB123. The storage class
    // still comes from the first byte.
    type = (b0 << 8) | *q++;
  }
  out->type = type;
  switch (storage) {
    case BINN_STORAGE_NOBYTES:
      // Stored true and false both come back as BINN_BOOL with the answer in vbool, undoing the
      // split made in binn_write_value. Other types without payload leave ptr null.
      if (type == BINN_TRUE || type == BINN_FALSE) {
        out->value.vbool = type == BINN_TRUE;
        out->type = BINN_BOOL;
        out->ptr = &out->value;
      }
      break;
    case BINN_STORAGE_BYTE:
      if (end - q < 1) return false;
      out->value.vuint8 = *q++;
      out->ptr = &out->value;
      break;
    case BINN_STORAGE_WORD:
      // Bits are stored through the unsigned field of their width whatever the type says; the
      // caller picks the field that fits out->type.
      if (end - q < 2) return false;
      out->value.vuint16 = rd16(q);
      q += 2;
      out->ptr = &out->value;
      break;
    case BINN_STORAGE_DWORD:
      if (end - q < 4) return false;
      out->value.vuint32 = rd32(q);
      q += 4;
      out->ptr = &out->value;
      break;
    case BINN_STORAGE_QWORD:
      if (end - q < 8) return false;
      out->value.vuint64 = rd64(q);
      q += 8;
      out->ptr = &out->value;
      break;
    case BINN_STORAGE_STRING: {
      int len;
      if (!read_varlen(q, end, &len)) return false;
      // The extra byte is the closing NUL, which must be present so that callers can use ptr as a
      // C string. The length test has to come first, since it makes q[len] readable. The reported
      // size leaves the NUL out: "abc" gives size 3 and moves q by 4.
      if (end - q < (ptrdiff_t)len + 1 || q[len] != 0) return false;
      out->ptr = (void *)q;
      out->size = len;
      q += len + 1;
      break;
    }
    case BINN_STORAGE_BLOB: {
      if (end - q < 4) return false;
      uint32_t len = rd32(q);
      q += 4;
      // Lengths above 0x7FFFFFFF are refused because size is an int and would turn negative.
      if (len > 0x7FFFFFFF || (uint64_t)(end - q) < len) return false;
      out->ptr = (void *)q;
      out->size = (int)len;
      q += len;
      break;
    }
    default:
      return false;
  }
  *next = q;
  return true;
}

// Walks every item of the container [p, end) (end = p + available bytes); nested containers
// are walked with one level less. The header's size must fit in the available bytes.
bool binn_validate_int(const uint8_t *p, const uint8_t *end, int depth, int *type, int *count, int *size) {
  int t, c, sz, hl;
  // depth counts the container levels still allowed, this one included, which also bounds the
  // recursion between this function and binn_read_value_int.
  if (depth <= 0) return false;
  if (!read_header_bounded(p, end, &t, &c, &sz, &hl)) return false;
  if (sz > end - p) return false;
  const uint8_t *q = p + hl, *lim = p + sz;
  binn v;
  for (int i = 0; i < c; i++) {
    if (t == BINN_OBJECT) {
      if (q >= lim) return false;
      int kl = *q++;
      if (lim - q < kl) return false;
      q += kl;
    } else if (t == BINN_MAP) {
      if (lim - q < 4) return false;
      q += 4;
    }
    const uint8_t *nx;
    // With depth 2 a nested container is walked with depth 1. With depth 1 the value is read with
    // -1, so only its header is looked at, and the next line then refuses it if it is a container.
    if (!binn_read_value_int(q, lim, &v, &nx, depth - 1 > 0 ? depth - 1 : -1)) return false;
    if (depth - 1 <= 0 && (v.type == BINN_LIST || v.type == BINN_MAP || v.type == BINN_OBJECT)) return false;
    // Each item must move q forward, so even a huge count ends once the bytes up to lim are used
    // up.
    if (nx <= q) return false;
    q = nx;
  }
  *type = t;
  *count = c;
  *size = sz;
  return true;
}

// ---------------------------------------------------------------------------------------
// Construction

void binn_set_allocators(void *(*new_malloc)(size_t), void *(*new_realloc)(void *, size_t),
                         void (*new_free)(void *)) {
  // One missing function leaves all three as they were; a partial swap would free memory with a
  // function that does not match its allocation.
  if (!new_malloc || !new_realloc || !new_free) return;
  g_malloc = new_malloc;
  g_realloc = new_realloc;
  g_free = new_free;
}

// Sets up an empty writable container. The item's memory must be initialised beforehand, because
// its header and allocated fields are read before it is cleared; binn_new and create_caller see to
// that. With a caller's buffer, size is its fixed capacity and the container cannot grow.
bool binn_item_init(binn *item, int type, int size, void *buffer) {
  if (!item || size < 0) return false;
  if (type != BINN_LIST && type != BINN_MAP && type != BINN_OBJECT) return false;
  // A caller buffer must hold at least the reserved header bytes the header is written into.
  if (buffer && size < BINN_MAX_HEADER) return false;
  // The allocated flag is carried across the memset so that binn_item_free still knows whether the
  // struct itself came from the heap.
  bool allocated = item->header == BINN_MAGIC && item->allocated;
  memset(item, 0, sizeof(*item));
  item->header = BINN_MAGIC;
  item->allocated = allocated;
  if (buffer) {
    item->pbuf = buffer;
    item->pre_allocated = true;
  } else {
    if (size < BINN_MIN_CONTAINER) size = BINN_DEFAULT_SIZE;
    // Whatever size was asked for, the buffer must hold the reserved header bytes, since used_size
    // starts behind them.
    if (size < BINN_MAX_HEADER) size = BINN_MAX_HEADER;
    item->pbuf = g_malloc((size_t)size);
    if (!item->pbuf) return false;
  }
  item->alloc_size = size;
  item->used_size = BINN_MAX_HEADER;
  item->writable = true;
  item->dirty = true;
  item->type = type;
  return true;
}

// allocated is set before binn_item_init runs, which keeps that flag while clearing the rest. A
// failed init frees the struct, so the caller gets either a complete item or null.
binn *binn_new(int type, int size, void *buffer) {
  binn *item = (binn *)g_malloc(sizeof(binn));
  if (!item) return nullptr;
  memset(item, 0, sizeof(*item));
  item->header = BINN_MAGIC;
  item->allocated = true;
  if (!binn_item_init(item, type, size, buffer)) {
    g_free(item);
    return nullptr;
  }
  return item;
}

binn *binn_list_new() { return binn_new(BINN_LIST, BINN_DEFAULT_SIZE, nullptr); }
binn *binn_map_new() { return binn_new(BINN_MAP, BINN_DEFAULT_SIZE, nullptr); }
binn *binn_object_new() { return binn_new(BINN_OBJECT, BINN_DEFAULT_SIZE, nullptr); }

// The struct may be uninitialised stack memory, so it is cleared first; a stray allocated flag
// would later make binn_item_free hand it to g_free. Anything the struct held before is forgotten,
// not freed.
static bool create_caller(binn *item, int type) {
  if (!item) return false;
  memset(item, 0, sizeof(*item));
  return binn_item_init(item, type, BINN_DEFAULT_SIZE, nullptr);
}
bool binn_create_list(binn *item) { return create_caller(item, BINN_LIST); }
bool binn_create_map(binn *item) { return create_caller(item, BINN_MAP); }
bool binn_create_object(binn *item) { return create_caller(item, BINN_OBJECT); }

// Releases user data, then the build buffer, then a value owned through freefn, and the struct
// last, since the earlier steps read its fields. A struct owned by the caller is cleared but keeps
// its magic, so a second call finds nothing to release.
void binn_item_free(binn *item) {
  if (!item || item->header != BINN_MAGIC) return;
  if (item->userdata_freefn && item->user_data) item->userdata_freefn(item->user_data);
  // For a writable container the allocation is pbuf; ptr lies inside it once the header is
  // finished and must not be freed itself. A buffer supplied by the caller is left alone.
  if (item->writable && !item->pre_allocated && item->pbuf) g_free(item->pbuf);
  if (item->freefn && item->ptr) item->freefn(item->ptr);
  if (item->allocated) {
    g_free(item);
  } else {
    memset(item, 0, sizeof(*item));
    item->header = BINN_MAGIC;
  }
}

// Writes the header directly in front of the items. An empty list has total 3 and starts at offset
// 6 of the buffer. With 200 content bytes and 5 items, total is 203, grows to 206 for the long
// size field, and the header starts at offset 3. Until the next write clears the way for a new
// one, repeated calls return at once.
bool binn_finish_header(binn *item) {
  if (!item || !item->writable) return false;
  if (!item->dirty) return true;
  int content = item->used_size - BINN_MAX_HEADER;
  int cnt_len = item->count < 128 ? 1 : 4;
  int total = content + 1 + 1 + cnt_len;
  int size_len = 1;
  // The size field counts itself, so switching to its 4-byte form adds 3: 124 content bytes and a
  // short count give 127 in one byte, while 125 give 128, which is stored as 131.
  if (total >= 128) {
    size_len = 4;
    total += 3;
  }
  uint8_t *base = (uint8_t *)item->pbuf;
  uint8_t *p = base + BINN_MAX_HEADER - cnt_len - size_len - 1;
  p[0] = (uint8_t)item->type;
  if (size_len == 1)
    p[1] = (uint8_t)total;
  else
    wr32(p + 1, (uint32_t)total | 0x80000000u);
  uint8_t *c = p + 1 + size_len;
  if (cnt_len == 1)
    c[0] = (uint8_t)item->count;
  else
    wr32(c, (uint32_t)item->count | 0x80000000u);
  item->ptr = p;
  item->size = total;
  item->dirty = false;
  return true;
}

// Despite the const parameter, an item with pending writes is modified here, so even reading such
// an item needs the same exclusion as writing to it. The returned pointer lies in the item's
// buffer and goes stale when a later append moves that buffer. Pointers that are not items come
// back unchanged.
void *binn_serialized_ptr(const void *p) {
  if (!p) return nullptr;
  const uint8_t *b = (const uint8_t *)p;
  if (b[0] == (BINN_MAGIC & 0xFF) && ((const binn *)p)->header == BINN_MAGIC) {
    binn *item = (binn *)p;
    if (item->writable && item->dirty && !binn_finish_header(item)) return nullptr;
    return item->ptr;
  }
  return (void *)p;
}

// For an item the header is finished first, because size is only computed there. For raw bytes the
// size declared in the header is returned without walking the items.
int binn_serialized_size(const void *p) {
  if (!p) return 0;
  const uint8_t *b = (const uint8_t *)p;
  if (b[0] == (BINN_MAGIC & 0xFF) && ((const binn *)p)->header == BINN_MAGIC) {
    binn *item = (binn *)p;
    if (item->writable && item->dirty && !binn_finish_header(item)) return 0;
    return item->size;
  }
  int t, c, sz = 0, hl;
  if (!binn_read_header(p, &t, &c, &sz, &hl)) return 0;
  return sz;
}

bool binn_is_item(const void *p) {
  return p && ((const uint8_t *)p)[0] == (BINN_MAGIC & 0xFF) && ((const binn *)p)->header == BINN_MAGIC;
}

// The range test relies on the list, map and object constants being neighbours, with list lowest
// and object highest.
bool binn_is_container(const binn *item) {
  return item && item->type >= BINN_LIST && item->type <= BINN_OBJECT;
}

// Returns -1 for null and 0 for raw bytes that do not start with a container header.
int binn_type(const void *p) {
  if (!p) return -1;
  if (binn_is_item(p)) return ((const binn *)p)->type;
  int t, c, sz = 0, hl;
  return binn_read_header(p, &t, &c, &sz, &hl) ? t : 0;
}

// A result of 0 can mean an empty container or raw bytes without a readable header; only null
// gives -1.
int binn_count(const void *p) {
  if (!p) return -1;
  if (binn_is_item(p)) return ((const binn *)p)->count;
  int t, c, sz = 0, hl;
  return binn_read_header(p, &t, &c, &sz, &hl) ? c : 0;
}

bool binn_read_header(const void *p, int *type, int *count, int *size, int *header_size) {
  if (!p) return false;
  const uint8_t *b = (const uint8_t *)p;
  // *size works both ways: a positive value is the number of bytes available and is left alone,
  // while 0 asks for the declared size. It must therefore be set before the call.
  int limit = size && *size > 0 ? *size : BINN_MAX_HEADER;
  int t, c, sz, hl;
  if (!read_header_bounded(b, b + limit, &t, &c, &sz, &hl)) return false;
  if (type) *type = t;
  if (count) *count = c;
  if (size && *size == 0) *size = sz;
  if (header_size) *header_size = hl;
  return true;
}

// Checks the container with all nested levels. The arguments are both input and output: a nonzero
// type or count is a demand that must match, and 0 asks for the value, so callers have to
// initialise them. An expected count of 0 cannot be demanded this way.
bool binn_validate(const void *p, int *type, int *count, int *size) {
  if (!p) return false;
  const uint8_t *b = (const uint8_t *)p;
  int limit;
  if (size && *size > 0) {
    limit = *size;
  } else {
    int t0, c0, sz0, hl0;
    if (!read_header_bounded(b, b + BINN_MAX_HEADER, &t0, &c0, &sz0, &hl0)) return false;
    // Without a length from the caller, the header's own size becomes the limit, so p must really
    // have that many bytes behind it.
    limit = sz0;
  }
  int t, c, sz;
  if (!binn_validate_int(b, b + limit, BINN_MAX_DEPTH, &t, &c, &sz)) return false;
  if (type && *type && *type != t) return false;
  if (count && *count && *count != c) return false;
  if (type) *type = t;
  if (count) *count = c;
  if (size && *size == 0) *size = sz;
  return true;
}

// Makes a read-only view of raw container bytes after one full walk. Nothing is copied, so p must
// outlive the item, and as writable stays false the writers refuse it.
bool binn_item_view(const void *p, binn *item) {
  if (!p || !item) return false;
  int t = 0, c = 0, sz = 0;
  if (!binn_validate(p, &t, &c, &sz)) return false;
  memset(item, 0, sizeof(*item));
  item->header = BINN_MAGIC;
  item->type = t;
  item->ptr = (void *)p;
  item->size = sz;
  item->count = c;
  return true;
}

binn *binn_view_new(const void *p) {
  binn *item = (binn *)g_malloc(sizeof(binn));
  if (!item) return nullptr;
  if (!binn_item_view(p, item)) {
    g_free(item);
    return nullptr;
  }
  // Set only now because binn_item_view clears the struct. Without it binn_item_free would not
  // release the struct.
  item->allocated = true;
  return item;
}

// Makes a writable copy that can be extended independently of the source. Nested containers are
// plain bytes within the content, so they are copied with it.
binn *binn_item_copy(const void *src) {
  const uint8_t *b = (const uint8_t *)binn_serialized_ptr(src);
  if (!b) return nullptr;
  int sz = binn_serialized_size(src);
  int t = 0, c = 0, vsz = sz;
  if (sz <= 0 || !binn_validate(b, &t, &c, &vsz)) return nullptr;
  int hl;
  int t2, c2, sz2;
  if (!read_header_bounded(b, b + sz, &t2, &c2, &sz2, &hl)) return nullptr;
  // The source header may be 3 to 9 bytes long, whereas the new buffer reserves the maximum, so
  // only the items are copied and the header is rebuilt later from count and used_size.
  int content = sz - hl;
  binn *item = binn_new(t, content + BINN_MAX_HEADER, nullptr);
  if (!item) return nullptr;
  memcpy((uint8_t *)item->pbuf + BINN_MAX_HEADER, b + hl, (size_t)content);
  item->used_size = BINN_MAX_HEADER + content;
  item->count = c;
  item->dirty = true;
  return item;
}

// Turns the item into a bare serialized buffer and frees the item. The caller then owns the buffer
// and must free it with the matching allocator. When null is returned the item still exists and
// still belongs to the caller.
void *binn_release(binn *item) {
  if (!item || !item->writable || item->pre_allocated) return nullptr;
  if (!binn_finish_header(item)) return nullptr;
  uint8_t *buf = (uint8_t *)item->pbuf;
  // The finished bytes start up to 6 bytes into the buffer. They are moved to its front so that
  // the returned pointer is also the one to free; the ranges overlap, hence memmove.
  memmove(buf, item->ptr, (size_t)item->size);
  item->pbuf = nullptr;  // handed over
  item->ptr = nullptr;
  item->freefn = nullptr;
  binn_item_free(item);
  return buf;
}

// The item takes over data and releases it through g_free, so it must come from the matching
// allocator. Data attached earlier is freed first.
void binn_attach_user_data(binn *item, void *data) {
  if (!item) return;
  if (item->userdata_freefn && item->user_data) item->userdata_freefn(item->user_data);
  item->user_data = data;
  item->userdata_freefn = binn_free_default;
}

// ---------------------------------------------------------------------------------------
// Writers

namespace {

bool ensure_room(binn *item, int extra) {
  // The sum is made in 64 bits so that a large extra cannot wrap around before the limit test.
  int64_t needed = (int64_t)item->used_size + extra;
  if (needed > 0x7FFFFFF0) return false;
  // Past this point the buffer may move, so callers must derive their pointers into pbuf after
  // this function returns, not before.
  if (needed <= item->alloc_size) return true;
  if (item->pre_allocated) return false;
  int64_t sz = item->alloc_size > 0 ? item->alloc_size : BINN_DEFAULT_SIZE;
  while (sz < needed) sz *= 2;
  // Capacity doubles, so 256 bytes grow to 1024 when 700 are needed. When doubling leaves the int
  // range, exactly the needed size is taken, which the test above has already limited.
  if (sz > 0x7FFFFFFF) sz = needed;
  void *nb = g_realloc(item->pbuf, (size_t)sz);
  // A failed realloc leaves the old block valid, so the item keeps its contents.
  if (!nb) return false;
  item->pbuf = nb;
  item->alloc_size = (int)sz;
  item->dirty = true;  // ptr pointed into the old buffer
  return true;
}

// Picks the smallest type that holds the value. Non-negative signed values become unsigned: an
// int32 of 5 is stored as UINT8, 300 as UINT16, and -200 as INT16. Readers must thus expect
// another integer type than the one written. Types not listed return unchanged with the outputs
// untouched.
int narrow_int_type(int type, const void *pvalue, uint64_t *uv, int64_t *sv, bool *is_unsigned) {
  switch (type) {
    case BINN_UINT16: *uv = *(const uint16_t *)pvalue; *is_unsigned = true; break;
    case BINN_UINT32: *uv = *(const uint32_t *)pvalue; *is_unsigned = true; break;
    case BINN_UINT64: *uv = *(const uint64_t *)pvalue; *is_unsigned = true; break;
    case BINN_INT16: *sv = *(const int16_t *)pvalue; *is_unsigned = false; break;
    case BINN_INT32: *sv = *(const int32_t *)pvalue; *is_unsigned = false; break;
    case BINN_INT64: *sv = *(const int64_t *)pvalue; *is_unsigned = false; break;
    default: return type;
  }
  if (!*is_unsigned && *sv >= 0) {
    *uv = (uint64_t)*sv;
    *is_unsigned = true;
  }
  if (*is_unsigned) {
    if (*uv <= 0xFF) return BINN_UINT8;
    if (*uv <= 0xFFFF) return BINN_UINT16;
    if (*uv <= 0xFFFFFFFFull) return BINN_UINT32;
    return type;  // 64-bit values keep their declared type
  }
  if (*sv >= -128) return BINN_INT8;
  if (*sv >= -32768) return BINN_INT16;
  if (*sv >= INT32_MIN) return BINN_INT32;
  return BINN_INT64;
}

}  // namespace

// Appends type and payload behind the last item but does not touch count; the list, map and object
// functions do that once the write has succeeded. used_size changes only at the end, so a failed
// write leaves the item's contents as they were.
bool binn_write_value(binn *item, int type, const void *pvalue, int size) {
  if (!item || !item->writable) return false;
  if (type == BINN_BOOL) {
    // A boolean is read through an int pointer, null meaning false, and is stored in the type byte
    // alone.
    type = (pvalue && *(const int *)pvalue) ? BINN_TRUE : BINN_FALSE;
    pvalue = nullptr;
  }
  int storage = binn_storage_class(type);
  if (storage < 0) return false;
  if (!pvalue) {
    // Null is accepted only where no payload byte would be read from it.
    bool ok = storage == BINN_STORAGE_NOBYTES ||
              ((storage == BINN_STORAGE_STRING || storage == BINN_STORAGE_BLOB) && size == 0);
    if (!ok) return false;
  }
  uint64_t uv = 0;
  int64_t sv = 0;
  bool is_unsigned = false, narrowed = false;
  if (type == BINN_UINT16 || type == BINN_INT16 || type == BINN_UINT32 || type == BINN_INT32 ||
      type == BINN_UINT64 || type == BINN_INT64) {
    type = narrow_int_type(type, pvalue, &uv, &sv, &is_unsigned);
    storage = binn_storage_class(type);
    narrowed = true;
  }
  uint64_t iv = is_unsigned ? uv : (uint64_t)sv;  // two's complement bits of the narrowed value
  int payload;
  int str_len = 0;
  switch (storage) {
    case BINN_STORAGE_NOBYTES: payload = 0; break;
    case BINN_STORAGE_BYTE: payload = 1; break;
    case BINN_STORAGE_WORD: payload = 2; break;
    case BINN_STORAGE_DWORD: payload = 4; break;
    case BINN_STORAGE_QWORD: payload = 8; break;
    case BINN_STORAGE_STRING:
      if (size < 0) return false;
      // Size 0 with a pointer means "measure it", so such text must be NUL-terminated. Text given
      // with an explicit size needs no terminator.
      if (size == 0 && pvalue) {
        size_t l = strlen((const char *)pvalue);
        if (l > 0x7FFFFFF0) return false;
        size = (int)l;
      }
      if (size > 0x7FFFFFF0 - 5) return false;
      str_len = size;
      // Reserves for the worst case of a 4-byte length plus the NUL. Short text uses less, and the
      // final used_size comes from where p really ends.
      payload = size + 5;
      break;
    case BINN_STORAGE_BLOB:
      if (size < 0 || size > 0x7FFFFFF0 - 4) return false;
      payload = size + 4;
      break;
    case BINN_STORAGE_CONTAINER: {
      if (size < 1 || !pvalue) return false;
      // Nested bytes must be a sound container that leaves room for the level it is put under.
      int t = 0, c = 0, vsz = size;
      const uint8_t *b = (const uint8_t *)pvalue;
      if (!binn_validate_int(b, b + size, BINN_MAX_DEPTH - 1, &t, &c, &vsz)) return false;
      // The container's own size replaces the one given, so surplus bytes behind it are not
      // copied.
      size = vsz;
      payload = size;
      break;
    }
    default: return false;
  }
  // The 2 covers the longest type field. pvalue must not point into this item's own buffer,
  // because growing may move that buffer before the payload is copied.
  if (!ensure_room(item, payload + 2)) return false;
  uint8_t *p = (uint8_t *)item->pbuf + item->used_size;
  // A container already begins with its type byte, so none is written in front of it.
  if (storage != BINN_STORAGE_CONTAINER) {
    if (type > 255) {
      wr16(p, (uint16_t)type);
      p += 2;
    } else {
      *p++ = (uint8_t)type;
    }
  }
  switch (storage) {
    case BINN_STORAGE_NOBYTES: break;
    case BINN_STORAGE_BYTE: *p++ = narrowed ? (uint8_t)iv : *(const uint8_t *)pvalue; break;
    case BINN_STORAGE_WORD: {
      uint16_t v;
      if (narrowed)
        v = (uint16_t)iv;
      else
        memcpy(&v, pvalue, 2);
      wr16(p, v);
      p += 2;
      break;
    }
    case BINN_STORAGE_DWORD: {
      uint32_t v;
      if (narrowed)
        v = (uint32_t)iv;
      else
        memcpy(&v, pvalue, 4);
      wr32(p, v);
      p += 4;
      break;
    }
    case BINN_STORAGE_QWORD: {
      uint64_t v;
      if (narrowed)
        v = iv;
      else
        memcpy(&v, pvalue, 8);
      wr64(p, v);
      p += 8;
      break;
    }
    case BINN_STORAGE_STRING:
      if (str_len < 128) {
        *p++ = (uint8_t)str_len;
      } else {
        wr32(p, (uint32_t)str_len | 0x80000000u);
        p += 4;
      }
      if (str_len) memcpy(p, pvalue, (size_t)str_len);
      p += str_len;
      *p++ = 0;
      break;
    case BINN_STORAGE_BLOB:
      // A blob's length is a plain 4-byte number without the marker bit that text lengths use,
      // matching the rd32 in binn_read_value_int.
      wr32(p, (uint32_t)size);
      p += 4;
      if (size) memcpy(p, pvalue, (size_t)size);
      p += size;
      break;
    case BINN_STORAGE_CONTAINER:
      memcpy(p, pvalue, (size_t)size);
      p += size;
      break;
  }
  item->used_size = (int)(p - (uint8_t *)item->pbuf);
  item->dirty = true;
  return true;
}

bool binn_list_add_value(binn *list, int type, const void *pvalue, int size) {
  if (!list || !list->writable || list->type != BINN_LIST) return false;
  if (!binn_write_value(list, type, pvalue, size)) return false;
  // Counted only after the write succeeded, otherwise the header would announce an item that is
  // not there.
  list->count++;
  return true;
}

bool binn_map_put_value(binn *map, int id, int type, const void *pvalue, int size) {
  if (!map || !map->writable || map->type != BINN_MAP) return false;
  const uint8_t *base = (const uint8_t *)map->pbuf;
  const uint8_t *q = base + BINN_MAX_HEADER, *end = base + map->used_size;
  binn v;
  for (int i = 0; i < map->count && q < end; i++) {
    if (end - q < 4) break;
    // An id already present is refused, not replaced. Finding out takes a walk over the stored
    // members, so each insert costs more as the map grows.
    if ((int32_t)rd32(q) == id) return false;
    const uint8_t *nx;
    if (!binn_read_value_int(q + 4, end, &v, &nx, 0)) break;
    q = nx;
  }
  int saved = map->used_size;
  if (!ensure_room(map, 4)) return false;
  wr32((uint8_t *)map->pbuf + map->used_size, (uint32_t)id);
  map->used_size += 4;
  // binn_write_value appends at used_size, so the id has to be counted in before the call. If the
  // value fails, going back to saved drops the id again.
  if (!binn_write_value(map, type, pvalue, size)) {
    map->used_size = saved;
    return false;
  }
  map->count++;
  return true;
}

namespace {

// Appends key and value; on failure the object is left as it was.
bool append_member(binn *obj, const char *key, int keylen, int type, const void *pvalue, int size) {
  // Callers have limited keylen to BINN_MAX_KEY and ruled out a duplicate. Key "id" takes three
  // bytes, 02 69 64, followed by the value.
  int saved = obj->used_size;
  if (!ensure_room(obj, 1 + keylen)) return false;
  uint8_t *p = (uint8_t *)obj->pbuf + obj->used_size;
  *p++ = (uint8_t)keylen;
  memcpy(p, key, (size_t)keylen);
  obj->used_size += 1 + keylen;
  if (!binn_write_value(obj, type, pvalue, size)) {
    obj->used_size = saved;
    return false;
  }
  obj->count++;
  return true;
}

// Hash of the key with ASCII case folded, as keys_equal_nocase compares keys.
uint32_t folded_hash(const uint8_t *key, int keylen) {
  // keylen must not exceed BINN_MAX_KEY, the size of this buffer. Folding before hashing makes
  // "Name" and "name" land in the same probe sequence.
  uint8_t folded[BINN_MAX_KEY];
  for (int i = 0; i < keylen; i++) folded[i] = (uint8_t)ascii_lower(key[i]);
  return zvu_murmur3_hash(folded, (size_t)keylen);
}

// Probes linearly until the key or an empty slot turns up; the loop ends because keyset_reserve
// keeps at least half the slots empty. Slots hold offsets, not pointers, so they remain valid when
// the object's buffer moves. Offset 0 can mark an empty slot because members start behind the
// reserved header.
bool keyset_has(const binn *obj, const binn_keyset *keys, uint32_t h, const char *key, int keylen) {
  if (!keys->slots) return false;
  const uint8_t *base = (const uint8_t *)obj->pbuf;
  for (uint32_t i = h & keys->mask;; i = (i + 1) & keys->mask) {
    const binn_keyset::slot &s = keys->slots[i];
    if (!s.off) return false;
    if (s.hash == h && base[s.off] == keylen && keys_equal_nocase(base + s.off + 1, key, keylen)) return true;
  }
}

// Needs a free slot, so keyset_reserve must have succeeded first, and it does not look for
// duplicates.
void keyset_insert(binn_keyset *keys, uint32_t h, uint32_t off) {
  uint32_t i = h & keys->mask;
  while (keys->slots[i].off) i = (i + 1) & keys->mask;
  keys->slots[i] = {h, off};
}

// Room for one more key with at most half the slots used.
bool keyset_reserve(binn_keyset *keys) {
  uint32_t n = keys->slots ? keys->mask + 1 : 0;
  // With 16 slots the eighth key still fits (8 * 2 = 16), while the ninth needs 18 and doubles the
  // table to 32. Sizes stay powers of two, which the probing by mask depends on.
  if ((uint64_t)(keys->indexed + 1) * 2 <= n) return true;
  uint32_t m = n ? n * 2 : 16;
  if (m > 0x10000000) return false;
  auto *slots = (binn_keyset::slot *)g_malloc(sizeof(binn_keyset::slot) * m);
  // The old table is still in place here, so a failed allocation leaves the set usable.
  if (!slots) return false;
  memset(slots, 0, sizeof(binn_keyset::slot) * m);
  binn_keyset::slot *old = keys->slots;
  keys->slots = slots;
  keys->mask = m - 1;
  for (uint32_t i = 0; i < n; i++)
    if (old[i].off) keyset_insert(keys, old[i].hash, old[i].off);
  g_free(old);
  return true;
}

// Adds the members the set has not seen yet (all of them when the object was started again).
bool keyset_catch_up(const binn *obj, binn_keyset *keys) {
  // A zero-filled keyset also enters here, since its next_off lies below the first member, and so
  // needs no separate setup. A keyset belongs to one object at a time.
  if (keys->indexed > obj->count || keys->next_off > obj->used_size || keys->next_off < BINN_MAX_HEADER) {
    if (keys->slots) memset(keys->slots, 0, sizeof(binn_keyset::slot) * (keys->mask + 1));
    keys->indexed = 0;
    keys->next_off = BINN_MAX_HEADER;
  }
  const uint8_t *base = (const uint8_t *)obj->pbuf, *end = base + obj->used_size;
  // Members added through the unkeyed setters are picked up here. Progress is recorded after each
  // member, so after a failure the set still matches the part it has indexed.
  while (keys->indexed < obj->count) {
    const uint8_t *q = base + keys->next_off;
    if (q >= end || end - q - 1 < *q) return false;
    int kl = *q;
    binn v;
    const uint8_t *nx;
    if (!binn_read_value_int(q + 1 + kl, end, &v, &nx, 0) || !keyset_reserve(keys)) return false;
    keyset_insert(keys, folded_hash(q + 1, kl), (uint32_t)(q - base));
    keys->indexed++;
    keys->next_off = (int)(nx - base);
  }
  return true;
}

}  // namespace

bool binn_object_set_value_len(binn *obj, const char *key, int keylen, int type, const void *pvalue,
                               int size) {
  if (!obj || !obj->writable || obj->type != BINN_OBJECT || !key) return false;
  if (keylen < 0 || keylen > BINN_MAX_KEY) return false;
  const uint8_t *base = (const uint8_t *)obj->pbuf;
  const uint8_t *q = base + BINN_MAX_HEADER, *end = base + obj->used_size;
  binn v;
  // Looks for the key by walking all members, ignoring ASCII case, so "ID" is refused when "id"
  // exists. For large objects binn_object_set_value_keyed replaces this walk with a hash lookup.
  for (int i = 0; i < obj->count && q < end; i++) {
    int kl = *q++;
    if (end - q < kl) break;
    if (kl == keylen && keys_equal_nocase(q, key, kl)) return false;
    q += kl;
    const uint8_t *nx;
    if (!binn_read_value_int(q, end, &v, &nx, 0)) break;
    q = nx;
  }
  return append_member(obj, key, keylen, type, pvalue, size);
}

bool binn_object_set_value_keyed(binn *obj, binn_keyset *keys, const char *key, int keylen, int type,
                                 const void *pvalue, int size) {
  if (!obj || !keys || !obj->writable || obj->type != BINN_OBJECT || !key) return false;
  if (keylen < 0 || keylen > BINN_MAX_KEY) return false;
  if (!keyset_catch_up(obj, keys)) return false;
  uint32_t h = folded_hash((const uint8_t *)key, keylen);
  if (keyset_has(obj, keys, h, key, keylen)) return false;
  // The slot is made before the member is written, so a failure leaves both as they were.
  if (!keyset_reserve(keys)) return false;
  // Taken before the append moves used_size: the slot must point at the member's key length byte,
  // where keyset_has expects it.
  int off = obj->used_size;
  if (!append_member(obj, key, keylen, type, pvalue, size)) return false;
  keyset_insert(keys, h, (uint32_t)off);
  keys->indexed++;
  // Keeps the set level with the object, so the next call's catch-up has nothing to do.
  keys->next_off = obj->used_size;
  return true;
}

void binn_keyset_free(binn_keyset *keys) {
  if (!keys) return;
  g_free(keys->slots);
  // Zeroing lets the same struct be used again from the start, for this object or another.
  memset(keys, 0, sizeof(*keys));
}

bool binn_object_set_value(binn *obj, const char *key, int type, const void *pvalue, int size) {
  if (!key) return false;
  size_t kl = strlen(key);
  // Tested as size_t before the cast, so a very long key cannot shrink into a valid int length.
  if (kl > BINN_MAX_KEY) return false;
  return binn_object_set_value_len(obj, key, (int)kl, type, pvalue, size);
}

bool binn_add_value(binn *item, int container_type, int id, const char *key, int type, const void *pvalue,
                    int size) {
  // id matters only for maps and key only for objects; the other is ignored.
  switch (container_type) {
    case BINN_LIST: return binn_list_add_value(item, type, pvalue, size);
    case BINN_MAP: return binn_map_put_value(item, id, type, pvalue, size);
    case BINN_OBJECT: return binn_object_set_value(item, key, type, pvalue, size);
    default: return false;
  }
}

namespace {

// The type, payload pointer and size under which another item's value is written.
bool item_payload(binn *value, int *type, const void **pvalue, int *size) {
  if (!value) return false;
  // Containers go through their serialized form, which finishes a pending header. The pointer is
  // taken before the size, and both then describe the same finished bytes.
  if (binn_is_container(value)) {
    *pvalue = binn_serialized_ptr(value);
    *size = binn_serialized_size(value);
    *type = value->type;
    return *pvalue != nullptr;
  }
  *type = value->type;
  *size = value->size;
  int st = binn_storage_class(value->type);
  // Text and blobs live behind ptr, while other values sit inside the item. Text from
  // binn_value_set_string has size 0 here, which makes binn_write_value measure it.
  if (st == BINN_STORAGE_STRING || st == BINN_STORAGE_BLOB)
    *pvalue = value->ptr;
  else
    *pvalue = &value->value;
  return true;
}

}  // namespace

// value is copied into the list and then freed whether or not the add succeeded, so the caller
// must not touch it afterwards. The map and object variants below follow the same rule.
bool binn_list_add_item_release(binn *list, binn *value) {
  int t, sz;
  const void *pv;
  bool ok = item_payload(value, &t, &pv, &sz) && binn_list_add_value(list, t, pv, sz);
  binn_item_free(value);
  return ok;
}

bool binn_map_put_item_release(binn *map, int id, binn *value) {
  int t, sz;
  const void *pv;
  bool ok = item_payload(value, &t, &pv, &sz) && binn_map_put_value(map, id, t, pv, sz);
  binn_item_free(value);
  return ok;
}

bool binn_object_set_item_release(binn *obj, const char *key, binn *value) {
  int t, sz;
  const void *pv;
  bool ok = item_payload(value, &t, &pv, &sz) && binn_object_set_value(obj, key, t, pv, sz);
  binn_item_free(value);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Readers

bool binn_object_find(const void *obj, const char *key, binn *out) {
  const uint8_t *q, *end;
  int t, c;
  if (!key || !out || !container_span(obj, BINN_OBJECT, &q, &end, &t, &c)) return false;
  size_t klen = strlen(key);
  binn v;
  // Members are checked in stored order and nested containers are stepped over by their size,
  // without walking them. out is written only on a match and borrows from obj's bytes.
  for (int i = 0; i < c && q < end; i++) {
    int kl = *q++;
    if (end - q < kl) return false;
    const uint8_t *k = q;
    q += kl;
    const uint8_t *nx;
    if (!binn_read_value_int(q, end, &v, &nx, 0)) return false;
    if ((size_t)kl == klen && keys_equal_nocase(k, key, kl)) {
      *out = v;
      return true;
    }
    q = nx;
  }
  return false;
}

bool binn_map_find(const void *map, int id, binn *out) {
  const uint8_t *q, *end;
  int t, c;
  if (!out || !container_span(map, BINN_MAP, &q, &end, &t, &c)) return false;
  binn v;
  for (int i = 0; i < c && q < end; i++) {
    if (end - q < 4) return false;
    // Ids are signed, so the bytes FF FF FF FF match id -1.
    int32_t k = (int32_t)rd32(q);
    q += 4;
    const uint8_t *nx;
    if (!binn_read_value_int(q, end, &v, &nx, 0)) return false;
    if (k == id) {
      *out = v;
      return true;
    }
    q = nx;
  }
  return false;
}

bool binn_list_find(const void *list, int pos, binn *out) {
  const uint8_t *q, *end;
  int t, c;
  if (!out || !container_span(list, BINN_LIST, &q, &end, &t, &c)) return false;
  // Positions count from 1. Each lookup walks from the first item, so visiting a whole list this
  // way costs quadratic time; the iterators remember their place.
  if (pos < 1 || pos > c) return false;
  binn v;
  for (int i = 1; q < end; i++) {
    const uint8_t *nx;
    if (!binn_read_value_int(q, end, &v, &nx, 0)) return false;
    if (i == pos) {
      *out = v;
      return true;
    }
    q = nx;
  }
  return false;
}

// Shared by the object and map lookups by position. id and key are optional outputs, and out is
// set only once the wanted position is reached.
static bool pair_at(const void *p, int type, int pos, int *id, char *key, binn *out) {
  const uint8_t *q, *end;
  int t, c;
  if (!out || !container_span(p, type, &q, &end, &t, &c)) return false;
  if (pos < 1 || pos > c) return false;
  binn v;
  for (int i = 1; q < end; i++) {
    const uint8_t *k = nullptr;
    int kl = 0;
    int32_t mid = 0;
    if (t == BINN_OBJECT) {
      kl = *q++;
      if (end - q < kl) return false;
      k = q;
      q += kl;
    } else {
      if (end - q < 4) return false;
      mid = (int32_t)rd32(q);
      q += 4;
    }
    const uint8_t *nx;
    if (!binn_read_value_int(q, end, &v, &nx, 0)) return false;
    if (i == pos) {
      if (t == BINN_OBJECT && key) {
        // The caller's buffer has no length argument and must hold the longest key a one-byte
        // length allows plus the NUL, 256 bytes.
        memcpy(key, k, (size_t)kl);
        key[kl] = 0;
      }
      if (t == BINN_MAP && id) *id = mid;
      *out = v;
      return true;
    }
    q = nx;
  }
  return false;
}

bool binn_object_pair(const void *obj, int pos, char *key, binn *out) {
  return pair_at(obj, BINN_OBJECT, pos, nullptr, key, out);
}
bool binn_map_pair(const void *map, int pos, int *id, binn *out) {
  return pair_at(map, BINN_MAP, pos, id, nullptr, out);
}

// Copies the struct only: text, blobs and containers still point into the source container, which
// must outlive the result. With allocated set, binn_item_free releases the struct.
static binn *heap_copy_of(const binn &v) {
  binn *r = (binn *)g_malloc(sizeof(binn));
  if (!r) return nullptr;
  *r = v;
  r->allocated = true;
  if (r->ptr == &v.value) r->ptr = &r->value;
  return r;
}

binn *binn_object_value_new(const void *obj, const char *key) {
  binn v;
  return binn_object_find(obj, key, &v) ? heap_copy_of(v) : nullptr;
}
binn *binn_map_value_new(const void *map, int id) {
  binn v;
  return binn_map_find(map, id, &v) ? heap_copy_of(v) : nullptr;
}
binn *binn_list_value_new(const void *list, int pos) {
  binn v;
  return binn_list_find(list, pos, &v) ? heap_copy_of(v) : nullptr;
}

// Holds the last value read on this thread. A number returned by a binn_*_read function lives here
// and is overwritten by the next such read, so it must be used or copied before that.
static thread_local binn t_read_value;

static void *read_result(bool found, int *type, int *size) {
  if (!found) return nullptr;
  if (type) *type = t_read_value.type;
  if (size) *size = t_read_value.size;
  int st = binn_storage_class(t_read_value.type);
  // These results point into the container itself and so do not depend on the thread's holder.
  if (st == BINN_STORAGE_STRING || st == BINN_STORAGE_BLOB || st == BINN_STORAGE_CONTAINER)
    return t_read_value.ptr;
  return &t_read_value.value;
}

void *binn_object_read(const void *obj, const char *key, int *type, int *size) {
  // The lookup is an argument, so it has filled t_read_value before read_result looks at it.
  return read_result(binn_object_find(obj, key, &t_read_value), type, size);
}
void *binn_map_read(const void *map, int id, int *type, int *size) {
  return read_result(binn_map_find(map, id, &t_read_value), type, size);
}
void *binn_list_read(const void *list, int pos, int *type, int *size) {
  return read_result(binn_list_find(list, pos, &t_read_value), type, size);
}

// Walks the whole container with its nested levels before the first step, so setup costs time in
// proportion to its size. A type of 0 accepts any container.
bool binn_iter_init(binn_iter *iter, const void *container, int type) {
  if (!iter) return false;
  memset(iter, 0, sizeof(*iter));
  const uint8_t *b = container_bytes(container);
  if (!b) return false;
  int t = 0, c = 0, sz = 0;
  if (binn_is_item(container)) {
    const binn *it = (const binn *)container;
    // Must follow container_bytes, which finishes a pending header and so brings size up to date.
    // A nonzero sz then serves as the limit for the validation.
    sz = it->size;
    if (sz < BINN_MIN_CONTAINER) return false;
  }
  if (!binn_validate(b, &t, &c, &sz)) return false;
  if (type && t != type) return false;
  int hl, t2, c2, sz2;
  if (!read_header_bounded(b, b + sz, &t2, &c2, &sz2, &hl)) return false;
  iter->pnext = b + hl;
  // plimit is the last byte of the container, not one past it; iter_next adds the 1 back.
  iter->plimit = b + sz2 - 1;
  iter->type = t;
  iter->count = c;
  iter->current = 0;
  return true;
}

// Checks the header alone, which makes it cheap for nested containers whose bytes were already
// validated. Each member is still bounds-checked as iter_next reaches it.
bool binn_iter_init_int(binn_iter *iter, const uint8_t *p, int size) {
  memset(iter, 0, sizeof(*iter));
  int t, c, sz, hl;
  if (!p || size < BINN_MIN_CONTAINER || !read_header_bounded(p, p + size, &t, &c, &sz, &hl) || sz > size)
    return false;
  iter->pnext = p + hl;
  iter->plimit = p + sz - 1;
  iter->type = t;
  iter->count = c;
  return true;
}

// Next member of any container; key/klen for objects, id for maps.
static bool iter_next(binn_iter *iter, int want, const uint8_t **key, int *klen, int *id, binn *out) {
  // The iterator must have been set up for the container type asked for. A failed or finished step
  // leaves pnext and current unchanged.
  if (!iter || !out || !iter->pnext || iter->type != want) return false;
  if (iter->current >= iter->count) return false;
  const uint8_t *q = iter->pnext, *end = iter->plimit + 1;
  if (q >= end) return false;
  if (want == BINN_OBJECT) {
    int kl = *q++;
    if (end - q < kl) return false;
    *key = q;
    *klen = kl;
    q += kl;
  } else if (want == BINN_MAP) {
    if (end - q < 4) return false;
    *id = (int32_t)rd32(q);
    q += 4;
  }
  const uint8_t *nx;
  if (!binn_read_value_int(q, end, out, &nx, 0)) return false;
  iter->pnext = nx;
  iter->current++;
  return true;
}

bool binn_list_next(binn_iter *iter, binn *out) { return iter_next(iter, BINN_LIST, nullptr, nullptr, nullptr, out); }

bool binn_map_next_member(binn_iter *iter, int *id, binn *out) {
  int mid = 0;
  if (!iter_next(iter, BINN_MAP, nullptr, nullptr, &mid, out)) return false;
  if (id) *id = mid;
  return true;
}

bool binn_object_next_copy(binn_iter *iter, char *key, binn *out) {
  const uint8_t *k;
  int kl;
  if (!iter_next(iter, BINN_OBJECT, &k, &kl, nullptr, out)) return false;
  // As in pair_at, the key buffer must hold 256 bytes. Pass null to skip the copy.
  if (key) {
    memcpy(key, k, (size_t)kl);
    key[kl] = 0;
  }
  return true;
}

// For maps klen_or_id receives the id and key becomes null; for objects it receives the key
// length.
bool binn_object_next(int type, binn_iter *iter, int *klen_or_id, const char **key, binn *out) {
  if (type == BINN_MAP) {
    int id = 0;
    if (!iter_next(iter, BINN_MAP, nullptr, nullptr, &id, out)) return false;
    if (klen_or_id) *klen_or_id = id;
    if (key) *key = nullptr;
    return true;
  }
  if (type != BINN_OBJECT) return false;
  const uint8_t *k;
  int kl;
  if (!iter_next(iter, BINN_OBJECT, &k, &kl, nullptr, out)) return false;
  if (klen_or_id) *klen_or_id = kl;
  // Points into the container and has no NUL behind it, so it must be used with the length.
  if (key) *key = (const char *)k;
  return true;
}

bool binn_object_next_ref(binn_iter *iter, const char **key, int *klen, binn *out) {
  return binn_object_next(BINN_OBJECT, iter, klen, key, out);
}

// ---------------------------------------------------------------------------------------
// Value items

binn *binn_value_new(int type, const void *pvalue, int size, binn_mem_free freefn) {
  // Ownership follows freefn: BINN_TRANSIENT copies the payload, another function takes pvalue
  // over, and null merely borrows it. When null is returned freefn has not been called, so the
  // caller still owns pvalue.
  int storage = binn_storage_class(type);
  if (storage < 0) return nullptr;
  binn *item = (binn *)g_malloc(sizeof(binn));
  if (!item) return nullptr;
  memset(item, 0, sizeof(*item));
  item->header = BINN_MAGIC;
  item->allocated = true;
  item->type = type;
  switch (storage) {
    case BINN_STORAGE_NOBYTES:
      if (type == BINN_TRUE || type == BINN_FALSE) {
        item->type = BINN_BOOL;
        item->value.vbool = type == BINN_TRUE;
        item->ptr = &item->value;
      }
      return item;
    case BINN_STORAGE_BYTE:
    case BINN_STORAGE_WORD:
    case BINN_STORAGE_DWORD:
    case BINN_STORAGE_QWORD: {
      if (!pvalue) break;
      size_t n = storage == BINN_STORAGE_BYTE ? 1 : storage == BINN_STORAGE_WORD ? 2 : storage == BINN_STORAGE_DWORD ? 4 : 8;
      memcpy(&item->value, pvalue, n);
      item->ptr = &item->value;
      return item;
    }
    case BINN_STORAGE_STRING:
    case BINN_STORAGE_BLOB:
    case BINN_STORAGE_CONTAINER: {
      if (!pvalue && size != 0) break;
      if (storage == BINN_STORAGE_STRING && size == 0 && pvalue) size = (int)strlen((const char *)pvalue);
      if (storage == BINN_STORAGE_CONTAINER) {
        int t = 0, c = 0, vsz = size;
        // Container bytes are fully validated before being accepted, and the count comes from that
        // walk.
        if (!pvalue || size < BINN_MIN_CONTAINER || !binn_validate(pvalue, &t, &c, &vsz)) break;
        item->count = c;
        size = vsz;
      }
      if (size < 0) break;
      item->size = size;
      if (freefn == BINN_TRANSIENT) {
        size_t n = (size_t)size + (storage == BINN_STORAGE_STRING ? 1 : 0);
        // An empty blob still asks for one byte, so that a null result can only mean a failed
        // allocation.
        void *copy = g_malloc(n ? n : 1);
        if (!copy) break;
        if (size) memcpy(copy, pvalue, (size_t)size);
        if (storage == BINN_STORAGE_STRING) ((char *)copy)[size] = 0;
        item->ptr = copy;
        item->freefn = binn_free_default;
      } else {
        item->ptr = (void *)pvalue;
        item->freefn = freefn;
      }
      return item;
    }
  }
  // Reached by the breaks above, when a payload was missing or unsound or the copy failed; only
  // the struct has to be undone.
  g_free(item);
  return nullptr;
}

bool binn_value_set_string(binn *item, const char *text, int len) {
  if (!item || !text || len < 0) return false;
  const void *nul = memchr(text, 0, (size_t)len);
  // Text is cut at its first NUL: five bytes "ab", NUL, "cd" become "ab". This keeps the strlen
  // taken later in agreement with what is stored.
  if (nul) len = (int)((const char *)nul - text);
  char *copy = (char *)g_malloc((size_t)len + 1);
  if (!copy) return false;
  memcpy(copy, text, (size_t)len);
  copy[len] = 0;
  // The old value is freed only after the copy exists, so a failed allocation leaves the item
  // unchanged and text may even point into the old value. The item must be initialised, since
  // freefn is read here.
  if (item->freefn && item->ptr) item->freefn(item->ptr);
  item->header = BINN_MAGIC;
  item->type = BINN_STRING;
  item->ptr = copy;
  item->freefn = binn_free_default;
  item->size = 0;
  return true;
}

bool binn_value_set_blob(binn *item, const void *data, int size, binn_mem_free freefn) {
  if (!item || size < 0 || (!data && size)) return false;
  void *p = (void *)data;
  binn_mem_free fn = freefn;
  // The copy is made before the old value is released, so data may lie inside it in this case.
  // With any other freefn the item keeps data itself, which must then not be the value about to be
  // freed.
  if (freefn == BINN_TRANSIENT) {
    p = g_malloc(size ? (size_t)size : 1);
    if (!p) return false;
    if (size) memcpy(p, data, (size_t)size);
    fn = binn_free_default;
  }
  if (item->freefn && item->ptr) item->freefn(item->ptr);
  item->header = BINN_MAGIC;
  item->type = BINN_BLOB;
  item->ptr = p;
  item->size = size;
  item->freefn = fn;
  return true;
}
