// UTF-8 text helpers over utf8proc's simple case mapping: case-insensitive comparison of a
// bounded prefix, case-insensitive substring search and in-place lower-casing. Invalid
// bytes are compared and kept as they are. No state; any thread.
#pragma once

#include <cstddef>

// Compares at most n bytes of a and b ignoring case; negative, 0 or positive like strncmp.
// Both texts are NUL-terminated; a code point is compared whole or not at all.
int zvutf8_ncasecmp(const char *a, const char *b, size_t n);

// The first place in haystack where needle occurs ignoring case (haystack itself for an empty
// needle), or null. Points into haystack.
const char *zvutf8_casestr(const char *haystack, const char *needle);

// Lower-cases text in place. A code point whose lower-case form has a different encoded
// length is left unchanged, so the text never grows.
void zvutf8_lwr(char *text);
