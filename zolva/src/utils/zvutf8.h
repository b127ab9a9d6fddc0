// UTF-8 text helpers: the one check of valid UTF-8, and over utf8proc's simple case mapping
// case-insensitive comparison of a bounded prefix, case-insensitive substring search and
// in-place lower-casing (invalid bytes are compared and kept as they are). No state; any
// thread.
#pragma once

#include <cstddef>

// Length (1 to 4) of the valid UTF-8 sequence at p, which has n > 0 bytes; 0 for a cut
// sequence, an overlong form, a surrogate or a code point above U+10FFFF. A NUL is U+0000, a
// sequence of one byte like any other ASCII byte: whether a text may hold one is the caller's
// question (zvutf8_valid_text). Reads p in order and stops at the first byte that does not fit,
// so a NUL-terminated text may be given n = 4.
size_t zvutf8_seq_len(const char *p, size_t n);

// Whether the n bytes at s are valid UTF-8, as zvutf8_seq_len takes them (NUL included).
bool zvutf8_valid(const char *s, size_t n);

// Whether the n bytes at s are valid UTF-8 without a NUL: a text that goes on as a C string
// (names, worker requests).
bool zvutf8_valid_text(const char *s, size_t n);

// Compares at most n bytes of a and b ignoring case; negative, 0 or positive like strncmp.
// Both texts are NUL-terminated; a code point is compared whole or not at all.
int zvutf8_ncasecmp(const char *a, const char *b, size_t n);

// The first place in haystack where needle occurs ignoring case (haystack itself for an empty
// needle), or null. Points into haystack.
const char *zvutf8_casestr(const char *haystack, const char *needle);

// Lower-cases text in place. A code point whose lower-case form has a different encoded
// length is left unchanged, so the text never grows.
void zvutf8_lwr(char *text);
