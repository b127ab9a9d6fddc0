// Base64 (RFC 4648) in four variants: standard or URL-safe alphabet, with or without padding.
// Characters are mapped with arithmetic masks, never table lookups, so the time taken does not
// depend on the data. No state, no allocation except rv_base64_url_encode.
#pragma once

#include <cstddef>

// A variant is valid exactly when (variant & ~6) == 1.
#define RV_B64_STANDARD 1
#define RV_B64_STANDARD_NOPAD 3
#define RV_B64_URL 5
#define RV_B64_URL_NOPAD 7

// Buffer size for the text of length bytes in this variant, terminating NUL included;
// 0 for an invalid variant.
size_t rv_base64_encoded_len(size_t length, int variant);

// Writes the NUL-terminated text of data into buffer; *out_length receives the encoded length
// (NUL included). Null, with *out_length 0, when the buffer is too small or the variant invalid.
char *rv_base64_encode(char *buffer, size_t buffer_size, size_t *out_length, const void *data, size_t length,
                       int variant);

// Decodes text into out (at most out_max bytes). ignore (may be null) lists characters skipped
// between the others. With text_end the position where decoding stopped is returned there;
// without it the whole text must be consumed. 0 on success, -1 on failure (errno ERANGE when out
// is too small or padding is missing, EINVAL for stray characters). *out_length (may be null)
// receives the bytes written, 0 after a failure.
int rv_base64_decode(void *out, size_t out_max, const char *text, size_t text_length, const char *ignore,
                     size_t *out_length, const char **text_end, int variant);

// The RV_B64_URL_NOPAD text of data in a zeroed heap buffer of exactly the size needed; the
// caller frees it with free(). Null when out of memory (*out_length untouched).
char *rv_base64_url_encode(const void *data, size_t length, size_t *out_length);
