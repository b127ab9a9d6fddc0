// Index keys: the key of a document value, a tree node or a query value under an index's
// type, identical for all three; the value an index entry's key stands for; and the varint
// form of document ids in unique-index entries. Pure functions, no locks.
//
// Key bytes by index type:
//   STR  texts as they are, integers in decimal, doubles as number texts, booleans "true\0"
//        (5 bytes) or "false\0" (6 bytes);
//   I64  8 bytes big-endian of the value with its sign bit flipped, so that byte order is
//        numeric order for negative values too (the index database is byte-ordered);
//   F64  number texts ("%.8Lf" without trailing zeros and point; zero is "0"), compared by
//        value by the store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qul.h"

// Index mode bits.
#define KELU_IDX_UNIQUE 0x01
#define KELU_IDX_STR 0x04
#define KELU_IDX_I64 0x08
#define KELU_IDX_F64 0x10

// A key: data points into buf or, for long keys, to a heap block freed by kui_key_dispose.
// size 0: the value is not indexed.
struct KUI_KEY {
  uint8_t *data;
  size_t size;
  uint8_t buf[64];
};

void kui_key_dispose(KUI_KEY *key);

// The key of a scalar under the index mode; containers, null and absent values give size 0.
// 70013 when a long key's block cannot be allocated.
[[nodiscard]] zvrc kui_key_of_value(uint8_t mode, const QUL_VALUE *v, KUI_KEY *out);
[[nodiscard]] zvrc kui_key_of_binn(uint8_t mode, const binn *v, KUI_KEY *out);
[[nodiscard]] zvrc kui_key_of_node(uint8_t mode, const KUL_NODE *n, KUI_KEY *out);

// The query value an entry's key stands for (text: QUL_VALUE_STR pointing into key, which must
// be NUL-terminated; I64: the integer; F64: the text converted). False for a mode without type.
bool kui_key_value(uint8_t mode, const uint8_t *key, size_t size, QUL_VALUE *out);

// Unique-index values: id in 7-bit groups, least significant first, every byte but the last
// complemented. At most 10 bytes; returns the length.
int kui_uid_encode(uint64_t id, uint8_t out[10]);
// False for more than 10 bytes or no final byte.
bool kui_uid_decode(const uint8_t *p, size_t size, uint64_t *out);
