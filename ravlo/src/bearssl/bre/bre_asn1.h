// A small ASN.1 DER writer (X.690) for certificate requests: nodes built in an arena whose memory
// comes from the caller's allocation functions, serialised in two passes (measure, then write)
// into one exactly sized block. Also a decimal reader and Base64 with optional PEM armour.
// No global state; a context, its arena and its trees belong to one thread at a time.
// Errors: creators and serialisation return null and store a static text "message file:line" in
// the context; the text is never cleared by this module.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void *(*bre_alloc_fn)(size_t size);
typedef void (*bre_free_fn)(void *block);

struct bre_arena;

// A new arena whose first chunk has chunk_size rounded up to 8 (32 when 0). Null when one of its
// three blocks (record, list node, chunk) cannot be had; the others are then released.
bre_arena *bre_arena_create(bre_alloc_fn alloc_fn, bre_free_fn free_fn, size_t chunk_size);
// 8-byte aligned memory of at least size bytes, kept until the arena is destroyed; null when out
// of memory or on overflow.
void *bre_arena_alloc(size_t size, bre_arena *arena);
// The same with the first size bytes zeroed.
void *bre_arena_calloc(size_t size, bre_arena *arena);
// NUL-terminated arena copies; null when out of memory.
char *bre_arena_strndup(bre_arena *arena, const char *data, size_t length);
char *bre_arena_strdup(bre_arena *arena, const char *text);
// Releases every chunk, its list node and the record; null is ignored.
void bre_arena_destroy(bre_arena *arena);

// The builder context; the caller sets it up with an arena and a null error.
struct bre_asn1_ctx {
  bre_arena *arena;
  const char *error;
};

struct bre_asn1_node;
// Encodes the node into out (null: only measures); the size of the whole encoding, 0 on failure.
typedef size_t (*bre_asn1_encoder)(bre_asn1_node *node, uint8_t *out);

#define BRE_ASN1_COPY 0x1u  // bre_asn1_add_bytes: copy the data into the arena at once
#define BRE_OID_MAX_ARCS 15
#define BRE_OID_END 0xFFFFFFFFu

struct bre_asn1_node {
  uint8_t tag;  // the whole identifier octet
  bre_asn1_ctx *owner;
  bre_asn1_node *child;
  bre_asn1_node *next;
  bre_asn1_encoder encode;
  uint32_t flags;
  uint32_t length;  // bytes, or bits for a BIT STRING
  union {
    const void *data;
    int64_t value;
    uint32_t arcs[BRE_OID_MAX_ARCS + 1];
  } payload;
};

// Creators: a null parent makes a root, otherwise the node becomes the parent's last child.
// Each returns the node, or null with ctx->error set ("Allocation failed", "Invalid argument").
bre_asn1_node *bre_asn1_add_container(bre_asn1_ctx *ctx, uint8_t tag, bre_asn1_node *parent);
bre_asn1_node *bre_asn1_add_integer(bre_asn1_ctx *ctx, int64_t value, bre_asn1_node *parent);
// A primitive over data: tag 0x03 (length in bits), 0x04, 0x0C, 0x13, 0x16 or >= 0x80 (length in
// bytes). Without BRE_ASN1_COPY the data must outlive the last serialisation.
bre_asn1_node *bre_asn1_add_bytes(bre_asn1_ctx *ctx, uint8_t tag, const void *data, uint32_t length, uint32_t flags,
                                  bre_asn1_node *parent);
// An OBJECT IDENTIFIER from dotted text, parsed at once (at most 15 arcs kept). Empty pieces, and
// arcs that are negative or do not fit 32 bits, give "Invalid argument".
bre_asn1_node *bre_asn1_add_oid(bre_asn1_ctx *ctx, const char *text, bre_asn1_node *parent);

// The DER of node and its subtree in one block from the arena's allocation function (the caller
// releases it with its release function); null with *out_length 0 and ctx->error set on failure.
uint8_t *bre_asn1_encode(bre_asn1_ctx *ctx, bre_asn1_node *node, size_t *out_length);

// The decimal number at the start of length bytes: leading bytes 1..32 skipped, optional sign,
// digits up to the first other byte. No digits: 0. Saturates at the 64-bit limits.
int64_t bre_parse_int(const char *text, size_t length);

// Standard Base64 of data in lines of width characters (0: 76; rounded up to a multiple of 4),
// each ending with "\n", between an optional header and footer line. One NUL-terminated block
// from alloc_fn, or null; *out_length (may be null) counts everything before the NUL.
char *bre_base64_pem_encode(bre_alloc_fn alloc_fn, const void *data, size_t length, size_t *out_length,
                            const char *header, const char *footer, size_t width);
// Decodes Base64, ignoring every byte outside the alphabet and "="; stops after the first group
// holding "=". One block from alloc_fn, or null (*out_length untouched).
uint8_t *bre_base64_decode(bre_alloc_fn alloc_fn, bre_free_fn free_fn, const char *text, size_t length,
                           size_t *out_length);
