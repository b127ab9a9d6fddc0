// Locale-independent conversions between numbers and text: hex, integer and long-double
// printing, lenient integer and floating parsers, a strtod that reports where the number ended,
// and the ordering of two decimal numbers given as texts. The decimal point is always ".".
// No state; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes hex pairs of hex[0..len) into out (size at least 1); returns the bytes written.
// Stops when out is full or the text is used up; an odd length reads as if a "0" led it.
// Characters other than 0-9, a-f, A-F count as 0.
int zvconv_hex2bin(const char *hex, int len, uint8_t *out, int size);

// Writes 2 lower-case hex characters per byte and a NUL into out; returns out, or null
// (nothing written) when 2 * len + 1 bytes do not fit in size.
char *zvconv_bin2hex(char *out, size_t size, const uint8_t *data, size_t len);

// Writes the decimal text of value and a NUL into buf, cut to size - 1 characters (the most
// significant kept); returns the full length without the NUL. A size below 2 writes an empty
// text (when size is 1) and returns 1.
int zvconv_itoa(int64_t value, char *buf, int size);

// Writes value as text into buf (at least 32 bytes): "nan", "inf", plain digits, or a mantissa
// with "e+N"/"e-N" for very large or small magnitudes; at most 14 fraction digits. Returns buf.
char *zvconv_ftoa(char *buf, long double value);

// Lenient signed parser: skips bytes 1 to 32, one optional sign, then "inf" as the whole rest
// (INT64_MAX, negated for "-") or decimal digits up to the first other byte; the value wraps
// on overflow. No digits give 0.
int64_t zvconv_atoi(const char *text);
// zvconv_atoi over text[0..len): skipping also stops at a NUL; "inf" must be the whole rest.
int64_t zvconv_atoi_len(const char *text, int len);

// Lenient long-double parser: skips bytes 1 to 32, optional sign, "inf" as the whole rest, or
// digits, an optional "." with fraction digits, and an optional "e"/"E" exponent (blanks after
// the "e" skipped, optional sign, digits or "inf").
long double zvconv_atof(const char *text);

// Parses a JSON-style number after leading blanks; *end (may be null) is set after it, or to
// text when there is no number (a bare "5." counts as none). Returns 0 for no number; sets
// errno to ERANGE for one denormal boundary value.
double zvconv_strtod(const char *text, char **end);

// Orders two decimal numbers given as counted texts: negative, 0 or positive. Numerically equal
// texts (1.5 and 1.50) are ordered by their bytes, then by length.
int zvconv_cmp_number_texts(const char *a, int alen, const char *b, int blen);
