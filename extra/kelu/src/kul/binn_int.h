// Internal entry points of the binn reader shared with the KUL layer (never include from
// outside kul/): a bounded one-value reader and the full validation walk.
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
