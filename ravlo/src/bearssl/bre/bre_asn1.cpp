// DER writer: arena, node creators, the four encoders, two-pass serialisation, and the Base64
// armour helpers. Every definite length is written in the shortest form; integers in the fewest
// two's-complement octets; OID subidentifiers in base 128.
#include "bre_asn1.h"

#include <cstring>

// Builds a tree of ASN.1 nodes in an arena and turns it into DER bytes, with Base64 helpers beside
// it that need neither tree nor arena. The add functions allocate a node through node_new, give it
// one of the encoders and hang it under its parent. bre_asn1_encode then runs the root's encoder
// twice, first with a null output to get the size and then into a buffer of that size. An encoder
// returns 0 for failure, which no real element can have as its size, and containers pass that 0
// upwards. Failures in the tree code leave a message in the context's error field.
#define BRE_STR2(x) #x
// The second level lets __LINE__ expand to its number before # turns it into text; with BRE_STR2
// alone the message would end in the word __LINE__.
#define BRE_STR(x) BRE_STR2(x)
// Joins literals at compile time, so an error pointer needs no memory of its own and outlives the
// arena.
#define BRE_ERR(msg) (msg " ravlo/src/bearssl/bre/bre_asn1:" BRE_STR(__LINE__))

struct bre_arena_chunk {
  void *chunk;
  bre_arena_chunk *next;
};

// used, size and next_free describe the newest chunk, which is the head of chunks; older chunks
// stay listed only so that they can be freed. next_free is always used bytes into that chunk, and
// both counts are multiples of 8.
struct bre_arena {
  size_t used;
  size_t size;
  uint8_t *next_free;
  bre_arena_chunk *chunks;
  bre_alloc_fn alloc_fn;
  bre_free_fn free_fn;
};

namespace {

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays. Sizes above SIZE_MAX - 7 are
// refused because the addition would wrap to a tiny value.
bool round8(size_t n, size_t *out) {
  if (n > SIZE_MAX - 7) {
    return false;
  }
  *out = (n + 7) & ~(size_t)7;
  return true;
}

}  // namespace

// Makes three separate blocks: the arena, a list node and the first chunk. Each failure frees what
// was already obtained. A chunk_size of 0 means 32 bytes.
bre_arena *bre_arena_create(bre_alloc_fn alloc_fn, bre_free_fn free_fn, size_t chunk_size) {
  size_t size = 32;
  if (chunk_size && !round8(chunk_size, &size)) {
    return nullptr;
  }
  auto *a = (bre_arena *)alloc_fn(sizeof(bre_arena));
  if (!a) {
    return nullptr;
  }
  auto *node = (bre_arena_chunk *)alloc_fn(sizeof(bre_arena_chunk));
  if (!node) {
    free_fn(a);
    return nullptr;
  }
  void *chunk = alloc_fn(size);
  if (!chunk) {
    free_fn(node);
    free_fn(a);
    return nullptr;
  }
  node->chunk = chunk;
  node->next = nullptr;
  a->used = 0;
  a->size = size;
  a->next_free = (uint8_t *)chunk;
  a->chunks = node;
  a->alloc_fn = alloc_fn;
  a->free_fn = free_fn;
  return a;
}

// Serves from the newest chunk or starts a larger one. Blocks are never freed singly. A size of 0
// moves nothing, so a later block may begin at the same address.
void *bre_arena_alloc(size_t size, bre_arena *arena) {
  size_t a;
  if (!arena || !round8(size, &a) || a > SIZE_MAX - arena->used) {
    return nullptr;
  }
  size_t needed = arena->used + a;
  if (needed <= arena->size) {
    void *p = arena->next_free;
    arena->used = needed;
    arena->next_free += a;
    return p;
  }
  size_t csize;
  // The new chunk takes the old size plus everything needed, so chunks keep growing. With size 32,
  // used 24 and a request for 16, needed is 40 and the new chunk gets 72 bytes; the 8 bytes left
  // in the old one are given up.
  if (needed > SIZE_MAX - arena->size || !round8(needed + arena->size, &csize)) {
    return nullptr;
  }
  // The arena's fields change only after both allocations have succeeded, so a failed request
  // leaves it usable as before.
  auto *node = (bre_arena_chunk *)arena->alloc_fn(sizeof(bre_arena_chunk));
  if (!node) {
    return nullptr;
  }
  void *chunk = arena->alloc_fn(csize);
  if (!chunk) {
    arena->free_fn(node);
    return nullptr;
  }
  node->chunk = chunk;
  node->next = arena->chunks;
  arena->chunks = node;
  arena->size = csize;
  arena->used = a;
  arena->next_free = (uint8_t *)chunk + a;
  return chunk;
}

// node_new relies on the zeroing: child and next have to start out null for the list walks to end.
void *bre_arena_calloc(size_t size, bre_arena *arena) {
  void *p = bre_arena_alloc(size, arena);
  if (p) {
    memset(p, 0, size);
  }
  return p;
}

char *bre_arena_strndup(bre_arena *arena, const char *data, size_t length) {
  // length + 1 would wrap to 0 here and yield a block too small for the copy.
  if (length == SIZE_MAX) {
    return nullptr;
  }
  char *p = (char *)bre_arena_alloc(length + 1, arena);
  if (p) {
    // With length 0 data is not touched and may be null. Otherwise exactly length bytes are
    // copied, even past a NUL among them.
    if (length) {
      memcpy(p, data, length);
    }
    p[length] = 0;
  }
  return p;
}

char *bre_arena_strdup(bre_arena *arena, const char *text) { return bre_arena_strndup(arena, text, strlen(text)); }

void bre_arena_destroy(bre_arena *arena) {
  if (!arena) {
    return;
  }
  bre_arena_chunk *c = arena->chunks;
  while (c) {
    // next has to be read before the node that holds it is freed. The arena itself goes last,
    // since it holds both free_fn and the list.
    bre_arena_chunk *next = c->next;
    arena->free_fn(c->chunk);
    arena->free_fn(c);
    c = next;
  }
  arena->free_fn(arena);
}

namespace {

// Size of the length field alone: 1 octet up to 127, then one count octet plus the value's bytes,
// so 128 takes 2 and 300 takes 3.
size_t len_octets(size_t n) {
  if (n < 128) {
    return 1;
  }
  size_t k = 0;
  for (size_t v = n; v; v >>= 8) {
    ++k;
  }
  return 1 + k;
}

// Writes identifier and length; returns the header size.
size_t write_head(uint8_t *out, uint8_t tag, size_t n) {
  out[0] = tag;
  if (n < 128) {
    out[1] = (uint8_t)n;
    return 2;
  }
  size_t k = len_octets(n) - 1;
  // The long form puts the number of length bytes first, then the bytes with the highest leading:
  // 300 becomes 0x82 0x01 0x2C.
  out[1] = (uint8_t)(0x80 + k);
  for (size_t i = 0; i < k; ++i) {
    out[2 + i] = (uint8_t)(n >> (8 * (k - 1 - i)));
  }
  return 2 + k;
}

// The header holds the content length, so all children are measured before anything is written,
// and in the writing pass too. Children go out in list order; a container without any gives just
// tag and 0.
size_t enc_container(bre_asn1_node *node, uint8_t *out) {
  size_t content = 0;
  for (bre_asn1_node *c = node->child; c; c = c->next) {
    size_t n = c->encode(c, nullptr);
    if (n == 0) {
      return 0;
    }
    content += n;
  }
  size_t total = 1 + len_octets(content) + content;
  if (!out) {
    return total;
  }
  size_t off = write_head(out, node->tag, content);
  for (bre_asn1_node *c = node->child; c; c = c->next) {
    size_t n = c->encode(c, out + off);
    if (n == 0) {
      return 0;
    }
    off += n;
  }
  // Catches a child whose written size differs from its measured one, since the length already in
  // the header would then be false.
  return off == total ? total : 0;
}

size_t enc_bytes(bre_asn1_node *node, uint8_t *out) {
  size_t n = node->length;
  size_t total = 1 + len_octets(n) + n;
  if (out) {
    size_t off = write_head(out, node->tag, n);
    if (n) {
      memcpy(out + off, node->payload.data, n);
    }
  }
  return total;
}

size_t enc_bits(bre_asn1_node *node, uint8_t *out) {
  uint32_t bits = node->length;
  // For a bit string length counts bits. 10 bits need 2 data bytes plus the leading octet, which
  // says how many bits at the end are unused, here 6.
  size_t nbytes = ((size_t)bits + 7) / 8;
  size_t n = nbytes + 1;
  size_t total = 1 + len_octets(n) + n;
  if (out) {
    size_t off = write_head(out, node->tag, n);
    uint32_t rem = bits % 8;
    out[off++] = (uint8_t)(rem ? 8 - rem : 0);
    if (nbytes) {
      memcpy(out + off, node->payload.data, nbytes);
      if (rem) {
        // DER wants the unused bits to be zero. They are cleared in the output, so the caller's
        // data stays as it was; for 10 bits the last byte is masked with 0xC0.
        out[off + nbytes - 1] &= (uint8_t)(0xFF << (8 - rem));
      }
    }
  }
  return total;
}

size_t enc_integer(bre_asn1_node *node, uint8_t *out) {
  uint64_t v = (uint64_t)node->payload.value;
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) {
    be[i] = (uint8_t)(v >> (8 * (7 - i)));
  }
  int start = 0;
  // Drops a leading 0x00 or 0xFF only while the next byte's top bit still shows the same sign. 128
  // keeps its zero as 00 80, whereas -128 shrinks to 80. Stopping at 7 leaves one byte for the
  // value 0.
  while (start < 7 && ((be[start] == 0x00 && !(be[start + 1] & 0x80)) || (be[start] == 0xFF && (be[start + 1] & 0x80)))) {
    ++start;
  }
  size_t n = (size_t)(8 - start);
  if (out) {
    size_t off = write_head(out, 0x02, n);
    memcpy(out + off, be + start, n);
  }
  // n is at most 8, so the length always fits the one-octet form.
  return 2 + n;
}

// Splits v into groups of 7 bits, lowest first, and writes them reversed with the top bit set on
// all but the last. 113549 gives 86 F7 0D, and 0 still gives one byte.
size_t put_base128(uint8_t *out, uint64_t v) {
  uint8_t tmp[10];
  size_t k = 0;
  do {
    tmp[k++] = (uint8_t)(v & 0x7F);
    v >>= 7;
  } while (v);
  for (size_t i = 0; i < k; ++i) {
    out[i] = (uint8_t)(tmp[k - 1 - i] | (i + 1 < k ? 0x80 : 0));
  }
  return k;
}

size_t enc_oid(bre_asn1_node *node, uint8_t *out) {
  const uint32_t *arcs = node->payload.arcs;
  size_t count = 0;
  while (count < BRE_OID_MAX_ARCS && arcs[count] != BRE_OID_END) {
    ++count;
  }
  // The first two arcs share one number, 40 times the first plus the second. The second must stay
  // below 40 under 0 and 1, or 1.40 and 2.0 would both become 80.
  if (count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
    node->owner->error = BRE_ERR("Invalid argument");
    return 0;
  }
  // A 32-bit arc needs at most five groups of 7 bits, and the sum of the first two arcs fits in
  // five as well.
  uint8_t buf[BRE_OID_MAX_ARCS * 5];
  // Widened before the addition, because 80 plus a large second arc does not fit 32 bits.
  size_t n = put_base128(buf, (uint64_t)arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < count; ++i) {
    n += put_base128(buf + n, arcs[i]);
  }
  if (out) {
    size_t off = write_head(out, 0x06, n);
    memcpy(out + off, buf, n);
  }
  return 1 + len_octets(n) + n;
}

// The new node is not linked yet, so a caller can still fail without changing the tree. owner
// gives the encoders, which receive just the node, a way to report errors.
bre_asn1_node *node_new(bre_asn1_ctx *ctx, uint8_t tag, bre_asn1_encoder enc) {
  auto *n = (bre_asn1_node *)bre_arena_calloc(sizeof(bre_asn1_node), ctx->arena);
  if (!n) {
    ctx->error = BRE_ERR("Allocation failed");
    return nullptr;
  }
  n->tag = tag;
  n->owner = ctx;
  n->encode = enc;
  return n;
}

void link_child(bre_asn1_node *parent, bre_asn1_node *n) {
  if (!parent) {
    return;
  }
  // Walks to the end of the list so that children are encoded in the order they were added. A null
  // parent leaves the node as a root.
  bre_asn1_node **p = &parent->child;
  while (*p) {
    p = &(*p)->next;
  }
  *p = n;
}

// Reads one arc; false for a value that is negative or does not fit 32 bits (the end marker too).
bool parse_arc(const char *s, size_t len, uint32_t *out) {
  size_t i = 0;
  while (i < len && (uint8_t)s[i] >= 1 && (uint8_t)s[i] <= 32) {
    ++i;
  }
  if (i < len && s[i] == '-') {
    return false;
  }
  if (i < len && s[i] == '+') {
    ++i;
  }
  uint64_t v = 0;
  for (; i < len && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (uint64_t)(s[i] - '0');
    // Checking after each digit keeps v small enough that the next multiplication by 10 cannot
    // overflow 64 bits.
    if (v >= BRE_OID_END) {
      return false;
    }
  }
  *out = (uint32_t)v;
  return true;
}

}  // namespace

// The tag is written as given, so the caller includes the constructed bit, as in 0x30 for a
// sequence. Children may be added until the tree is encoded, because lengths are worked out only
// then.
bre_asn1_node *bre_asn1_add_container(bre_asn1_ctx *ctx, uint8_t tag, bre_asn1_node *parent) {
  bre_asn1_node *n = node_new(ctx, tag, enc_container);
  if (n) {
    link_child(parent, n);
  }
  return n;
}

bre_asn1_node *bre_asn1_add_integer(bre_asn1_ctx *ctx, int64_t value, bre_asn1_node *parent) {
  bre_asn1_node *n = node_new(ctx, 0x02, enc_integer);
  if (n) {
    n->payload.value = value;
    link_child(parent, n);
  }
  return n;
}

bre_asn1_node *bre_asn1_add_bytes(bre_asn1_ctx *ctx, uint8_t tag, const void *data, uint32_t length, uint32_t flags,
                                  bre_asn1_node *parent) {
  bool bits = tag == 0x03;
  // Allows bit, octet, UTF-8, printable and IA5 strings, and the context-specific and higher
  // classes from 0x80 up. Integers and OIDs have functions of their own.
  if (!(bits || tag == 0x04 || tag == 0x0C || tag == 0x13 || tag == 0x16 || tag >= 0x80)) {
    ctx->error = BRE_ERR("Invalid argument");
    return nullptr;
  }
  size_t nbytes = bits ? ((size_t)length + 7) / 8 : length;
  if (nbytes && !data) {
    ctx->error = BRE_ERR("Invalid argument");
    return nullptr;
  }
  bre_asn1_node *n = node_new(ctx, tag, bits ? enc_bits : enc_bytes);
  if (!n) {
    return nullptr;
  }
  n->flags = flags;
  n->length = length;
  n->payload.data = data;
  // Without BRE_ASN1_COPY the node keeps the caller's pointer, so that data has to stay valid and
  // unchanged until encoding is done.
  if ((flags & BRE_ASN1_COPY) && nbytes) {
    void *copy = bre_arena_alloc(nbytes, ctx->arena);
    if (!copy) {
      ctx->error = BRE_ERR("Allocation failed");
      return nullptr;
    }
    memcpy(copy, data, nbytes);
    n->payload.data = copy;
  }
  // Linking comes last, so a failed copy leaves the tree as it was.
  link_child(parent, n);
  return n;
}

bre_asn1_node *bre_asn1_add_oid(bre_asn1_ctx *ctx, const char *text, bre_asn1_node *parent) {
  // One slot more than the arcs allowed, so that the end mark fits even when all of them are used.
  uint32_t arcs[BRE_OID_MAX_ARCS + 1];
  size_t count = 0;
  if (!text || !*text) {
    ctx->error = BRE_ERR("Invalid argument");
    return nullptr;
  }
  const char *p = text;
  while (count < BRE_OID_MAX_ARCS) {
    const char *dot = strchr(p, '.');
    size_t len = dot ? (size_t)(dot - p) : strlen(p);
    if (len == 0 || !parse_arc(p, len, &arcs[count])) {
      ctx->error = BRE_ERR("Invalid argument");
      return nullptr;
    }
    ++count;
    if (!dot) {
      break;
    }
    p = dot + 1;
    // Refuses a trailing dot such as "1.2."; an empty arc in the middle is caught by the length
    // test above.
    if (!*p) {
      ctx->error = BRE_ERR("Invalid argument");
      return nullptr;
    }
  }
  arcs[count] = BRE_OID_END;
  bre_asn1_node *n = node_new(ctx, 0x06, enc_oid);
  if (!n) {
    return nullptr;
  }
  // Slots behind the end mark are copied without having been set; enc_oid stops at the mark and
  // does not read them.
  memcpy(n->payload.arcs, arcs, sizeof(arcs));
  link_child(parent, n);
  return n;
}

uint8_t *bre_asn1_encode(bre_asn1_ctx *ctx, bre_asn1_node *node, size_t *out_length) {
  *out_length = 0;
  size_t n = node ? node->encode(node, nullptr) : 0;
  if (n == 0) {
    ctx->error = BRE_ERR("Operation failed");
    return nullptr;
  }
  // Taken from the allocator directly and not from the arena, so the result survives
  // bre_arena_destroy and the caller has to free it.
  auto *buf = (uint8_t *)ctx->arena->alloc_fn(n);
  if (!buf) {
    ctx->error = BRE_ERR("Allocation failed");
    return nullptr;
  }
  if (node->encode(node, buf) != n) {
    ctx->arena->free_fn(buf);
    ctx->error = BRE_ERR("Operation failed");
    return nullptr;
  }
  *out_length = n;
  return buf;
}

int64_t bre_parse_int(const char *text, size_t length) {
  size_t i = 0;
  while (i < length && (uint8_t)text[i] >= 1 && (uint8_t)text[i] <= 32) {
    ++i;
  }
  bool neg = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    if (++i == length) {
      return 0;
    }
  }
  // The negative side reaches one further than the positive. Values beyond either end are clamped,
  // not refused.
  uint64_t limit = neg ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
  uint64_t v = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t d = (uint64_t)(text[i] - '0');
    // Tests before multiplying, so v never passes limit. At v 922337203685477580 the digit 8 is
    // too much for a positive number but still fits a negative one, giving INT64_MIN.
    if (v > (limit - d) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + d;
  }
  if (neg) {
    // The magnitude of INT64_MIN does not fit int64_t, so it cannot go through the negation.
    return v == (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)v;
  }
  return (int64_t)v;
}

namespace {

const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the armoured text into out (null: only counts); returns its length without the NUL.
size_t pem_write(char *out, const uint8_t *in, size_t length, const char *header, const char *footer, size_t width) {
  size_t o = 0;
  // Counts each character whether or not it is stored, so the measuring and writing runs take the
  // same path and agree on the length.
  auto put = [&](char c) {
    if (out) {
      out[o] = c;
    }
    ++o;
  };
  auto puts = [&](const char *s) {
    for (; *s; ++s) {
      put(*s);
    }
  };
  if (header && *header) {
    puts(header);
    put('\n');
  }
  size_t line = 0, i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8) | in[i + 2];
    put(k_b64[(v >> 18) & 63]);
    put(k_b64[(v >> 12) & 63]);
    put(k_b64[(v >> 6) & 63]);
    put(k_b64[v & 63]);
    line += 4;
    // Lines grow by whole groups of four, so a width of 10 breaks after 12 characters.
    if (line >= width) {
      put('\n');
      line = 0;
    }
  }
  // One leftover byte fills two characters and two pads: "M" becomes "TQ==". Two leftover bytes
  // fill three and one pad, so "Ma" becomes "TWE=".
  if (length - i == 1) {
    uint32_t v = (uint32_t)in[i] << 16;
    put(k_b64[(v >> 18) & 63]);
    put(k_b64[(v >> 12) & 63]);
    put('=');
    put('=');
    line += 4;
  } else if (length - i == 2) {
    uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8);
    put(k_b64[(v >> 18) & 63]);
    put(k_b64[(v >> 12) & 63]);
    put(k_b64[(v >> 6) & 63]);
    put('=');
    line += 4;
  }
  // line is 0 when the last group already ended its line, and a second break would leave a blank
  // one.
  if (line) {
    put('\n');
  }
  if (footer && *footer) {
    puts(footer);
    put('\n');
  }
  if (out) {
    out[o] = 0;
  }
  return o;
}

}  // namespace

char *bre_base64_pem_encode(bre_alloc_fn alloc_fn, const void *data, size_t length, size_t *out_length,
                            const char *header, const char *footer, size_t width) {
  if (width == 0) {
    width = 76;
  }
  // Measured exactly rather than estimated, so odd widths cannot overrun the block.
  size_t n = pem_write(nullptr, (const uint8_t *)data, length, header, footer, width);
  char *out = (char *)alloc_fn(n + 1);
  if (!out) {
    return nullptr;
  }
  pem_write(out, (const uint8_t *)data, length, header, footer, width);
  if (out_length) {
    *out_length = n;
  }
  return out;
}

// Skips every character outside the alphabet, such as line breaks. Header and footer lines must be
// removed first, because their letters would count as data. The caller owns the result; on failure
// it is null and *out_length is not written.
uint8_t *bre_base64_decode(bre_alloc_fn alloc_fn, bre_free_fn free_fn, const char *text, size_t length,
                           size_t *out_length) {
  if (length == 0 || !text) {
    return nullptr;
  }
  int8_t table[256];
  memset(table, -1, sizeof(table));
  for (int i = 0; i < 64; ++i) {
    table[(uint8_t)k_b64[i]] = (int8_t)i;
  }
  // A pad counts as a character and adds six zero bits, so padded groups fill up like the others.
  table[(uint8_t)'='] = 0;
  size_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    count += table[(uint8_t)text[i]] >= 0;
  }
  // Checked before allocating: only whole groups of four are decoded, and count / 4 * 3 is then
  // enough room for the output.
  if (count == 0 || count % 4) {
    return nullptr;
  }
  auto *out = (uint8_t *)alloc_fn(count / 4 * 3);
  if (!out) {
    return nullptr;
  }
  size_t o = 0;
  uint32_t group = 0;
  int in_group = 0, pads = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = (uint8_t)text[i];
    if (table[c] < 0) {
      continue;
    }
    pads += c == '=';
    group = (group << 6) | (uint32_t)table[c];
    if (++in_group < 4) {
      continue;
    }
    if (pads > 2) {
      free_fn(out);
      return nullptr;
    }
    uint8_t b[3] = {(uint8_t)(group >> 16), (uint8_t)(group >> 8), (uint8_t)group};
    // Each pad stands for one byte less. "TQ==" gives the group 0x4D0000 with two pads, so just
    // 0x4D is kept.
    size_t keep = 3 - (size_t)pads;
    memcpy(out + o, b, keep);
    o += keep;
    // A padded group ends the data; whatever follows it is not decoded.
    if (pads) {
      break;
    }
    group = 0;
    in_group = 0;
  }
  *out_length = o;
  return out;
}
