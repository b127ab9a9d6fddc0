// Internal entry points of binn shared with the KUL layer (never include from outside kul/):
// a bounded one-value reader, the full validation walk, and the key set of object builders.
#pragma once

#include "binn.h"

// Reads one value at p (before end) into out as a view; *next gets the byte after it. With
// depth > 0 a nested container is validated fully with depth levels allowed.
bool binn_read_value_int(const uint8_t *p, const uint8_t *end, binn *out, const uint8_t **next, int depth);
// Validates the container at p within end with at most depth nesting levels.
bool binn_validate_int(const uint8_t *p, const uint8_t *end, int depth, int *type, int *count, int *size);
// An iterator over the container of size bytes at p without the full validation walk: for
// bytes already validated (every read stays bounded by size anyway).
bool binn_iter_init_int(binn_iter *iter, const uint8_t *p, int size);

// The member keys of one writable object, ASCII case folded and hashed, so that a builder
// appending n members checks each for a duplicate in expected constant time instead of
// comparing it with every member before it. Slots hold offsets of key-length bytes in the
// object's buffer, which stay valid when the buffer grows. Zero-initialise; one set per object.
struct binn_keyset {
  struct slot {
    uint32_t hash;
    uint32_t off;  // 0: empty (members start after the reserved header bytes)
  };
  slot *slots;
  uint32_t mask;  // slot count - 1 (power of two), 0 before the first member
  int indexed;    // members of the object in the set
  int next_off;   // buffer offset of the first member not in the set
};

// binn_object_set_value_len with the duplicate check (same keys refused) done through keys.
// Members the object got by other setters are added to the set first, so it never misses one.
bool binn_object_set_value_keyed(binn *obj, binn_keyset *keys, const char *key, int keylen, int type,
                                 const void *pvalue, int size);
// Frees the slots and clears the set.
void binn_keyset_free(binn_keyset *keys);
