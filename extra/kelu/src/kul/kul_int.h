// Shared internals of the KUL modules: the JSON text rules used by both printers (documents
// and node trees), binn-to-KUL type mapping, and the nesting limit.
#pragma once

#include "binn_int.h"
#include "kul.h"

// Values are read and written at depths 0..KUL_MAX_DEPTH-1.
#define KUL_MAX_DEPTH 1000
// Room for "%.8Lf" of any double.
#define KUL_DBL_BUF 400

KUL_TYPE kul_type_of_binn(int binn_type);
// "%.8Lf" with trailing zeros (and a bare '.') trimmed; non-finite values give "null".
// Returns the text length.
int kul_format_double(double d, char *buf);
[[nodiscard]] zvrc kul_print_double(double d, KUL_PRINTER pr, void *opaque);
[[nodiscard]] zvrc kul_print_i64(int64_t v, KUL_PRINTER pr, void *opaque);
// A quoted JSON text of len bytes; bytes below 0x20 are always escaped.
[[nodiscard]] zvrc kul_print_text(const char *s, int len, KUL_PRINTER pr, void *opaque, unsigned flags);
