// Shared internals of the KUL modules: the JSON text rules used by both printers (documents
// and node trees), binn-to-KUL type mapping, and the nesting limit.
#pragma once

#include "binn_int.h"
#include "kul.h"

// Values are read and written at depths 0..KUL_MAX_DEPTH-1.
#define KUL_MAX_DEPTH 1000
// Room for every double in plain form (1e308 has 309 integer digits, 5e-324 324 decimals).
#define KUL_DBL_BUF 400
// Room for the escape of one character (a surrogate pair takes 12 bytes).
#define KUL_ESC_BUF 16

KUL_TYPE kul_type_of_binn(int binn_type);
// The JSON text of a double: whole numbers as exact integer digits, others with up to 8
// decimals when that reads back exactly, else in the shortest form that does (may have an
// exponent); non-finite values give "null". Returns the text length.
int kul_format_double(double d, char *buf);
// The text doubles are compared by: "%.8Lf" with trailing zeros (and a bare '.') trimmed, so
// doubles agreeing to 8 decimals compare equal; non-finite values give "null".
int kul_format_double_cmp(double d, char *buf);
[[nodiscard]] zvrc kul_print_double(double d, KUL_PRINTER pr, void *opaque);
[[nodiscard]] zvrc kul_print_i64(int64_t v, KUL_PRINTER pr, void *opaque);
// Writes into esc (KUL_ESC_BUF bytes) the escape of the character at *p, one not printed as it
// is: quote and backslash, bytes below 0x20 (named or \u00XX), anything else as \uXXXX or a
// surrogate pair. Moves *p past it and returns the escape's length; 0 for malformed UTF-8.
int kul_escape_char(const unsigned char **p, const unsigned char *end, char *esc);
// A quoted JSON text of len bytes; bytes below 0x20 are always escaped.
[[nodiscard]] zvrc kul_print_text(const char *s, int len, KUL_PRINTER pr, void *opaque, unsigned flags);
