// Base64 codec with branch-free character mapping (every mask comes from the borrow of a
// subtraction), so timing does not leak the bytes of keys and tokens.
#include "rv_base64.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Converts bytes to Base64 text and back, with bit 2 of the variant dropping the padding and bit 4
// choosing the URL alphabet. The length function rejects a bad variant with 0 and sizes the
// encoder's output, so the encoder relies on it for validation, while the decoder checks the
// variant itself. Both directions shift bits through a small accumulator and map each character
// with masks. No state outlives a call.
bool variant_ok(int variant) { return (variant & ~6) == 1; }

// All ones when a < b, else 0 (a and b small non-negative numbers).
inline unsigned lt_mask(int a, int b) { return (unsigned)((a - b) >> 31); }
// Equal values XOR to 0, and 0 - 1 is negative, so the shift spreads the sign bit over the word.
inline unsigned eq_mask(int a, int b) { return (unsigned)(((a ^ b) - 1) >> 31); }
// All ones when lo <= c <= hi.
inline unsigned range_mask(int c, int lo, int hi) { return (unsigned)(((lo - 1 - c) & (c - hi - 1)) >> 31); }

inline char enc_char(unsigned x, int variant) {
  int v = (int)x;
  int c62 = (variant & 4) ? '-' : '+';
  int c63 = (variant & 4) ? '_' : '/';
  // Exactly one term survives for 0..63: 26 gives 26 + 71 = 97 ('a'), 52 gives 52 - 4 = 48 ('0').
  unsigned r = ((unsigned)(v + 65) & lt_mask(v, 26)) | ((unsigned)(v + 71) & ~lt_mask(v, 26) & lt_mask(v, 52)) |
               ((unsigned)(v - 4) & ~lt_mask(v, 52) & lt_mask(v, 62)) | ((unsigned)c62 & eq_mask(v, 62)) |
               ((unsigned)c63 & eq_mask(v, 63));
  return (char)r;
}

// The value 0..63 of c, or -1 outside the variant's alphabet.
inline int dec_char(unsigned char ch, int variant) {
  int c = ch;
  int c62 = (variant & 4) ? '-' : '+';
  int c63 = (variant & 4) ? '_' : '/';
  unsigned val = 0, valid = 0, m;
  m = range_mask(c, 'A', 'Z');
  val |= (unsigned)(c - 'A') & m;
  valid |= m;
  m = range_mask(c, 'a', 'z');
  val |= (unsigned)(c - 71) & m;
  valid |= m;
  m = range_mask(c, '0', '9');
  val |= (unsigned)(c + 4) & m;
  valid |= m;
  m = eq_mask(c, c62);
  val |= 62u & m;
  valid |= m;
  m = eq_mask(c, c63);
  val |= 63u & m;
  valid |= m;
  // With no range matched, ~valid is all ones and the result is -1; otherwise it is 0 and val
  // passes unchanged.
  return (int)(val | ~valid);
}

// strchr also finds the terminator, so without the c != 0 test a NUL byte would count as ignored.
bool ignored(const char *ignore, char c) { return ignore && c != 0 && strchr(ignore, c) != nullptr; }

}  // namespace

size_t rv_base64_encoded_len(size_t length, int variant) {
  if (!variant_ok(variant)) {
    return 0;
  }
  if (variant & 2) {
    // A remainder of 1 byte takes 2 characters and 2 bytes take 3: length 4 gives 4 + 2 + 1 = 7,
    // against 9 when padded.
    size_t rem = length % 3;
    return 4 * (length / 3) + (rem ? rem + 1 : 0) + 1;
  }
  return 4 * ((length + 2) / 3) + 1;
}

char *rv_base64_encode(char *buffer, size_t buffer_size, size_t *out_length, const void *data, size_t length,
                       int variant) {
  size_t need = rv_base64_encoded_len(length, variant);
  if (need == 0 || buffer_size < need || !buffer) {
    if (out_length) {
      *out_length = 0;
    }
    return nullptr;
  }
  const unsigned char *in = (const unsigned char *)data;
  unsigned acc = 0;
  int count = 0;
  size_t o = 0;
  for (size_t i = 0; i < length; ++i) {
    // Old bits may overflow off the top: at most 4 bits are still unwritten here, so the low 12
    // suffice.
    acc = (acc << 8) + in[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      buffer[o++] = enc_char((acc >> count) & 63, variant);
    }
  }
  if (count > 0) {
    // Zero bits fill the last character: one leftover byte leaves count 2, hence a shift by 4.
    buffer[o++] = enc_char((acc << (6 - count)) & 63, variant);
  }
  // Without padding o already equals need - 1, so nothing is added.
  while (o < need - 1) {
    buffer[o++] = '=';
  }
  buffer[o] = 0;
  if (out_length) {
    *out_length = need;
  }
  return buffer;
}

int rv_base64_decode(void *out, size_t out_max, const char *text, size_t text_length, const char *ignore,
                     size_t *out_length, const char **text_end, int variant) {
  if (!variant_ok(variant)) {
    if (out_length) {
      *out_length = 0;
    }
    return -1;
  }
  unsigned char *o = (unsigned char *)out;
  size_t written = 0, pos = 0;
  unsigned acc = 0;
  int count = 0;
  int rc = 0;
  for (; pos < text_length; ++pos) {
    char c = text[pos];
    int d = dec_char((unsigned char)c, variant);
    if (d < 0) {
      if (ignored(ignore, c)) {
        continue;
      }
      break;
    }
    acc = (acc << 6) + (unsigned)d;
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Checked before each store, so exactly out_max bytes still succeed.
      if (written >= out_max) {
        errno = ERANGE;
        rc = -1;
        break;
      }
      o[written++] = (unsigned char)((acc >> count) & 255);
    }
  }
  // Six bits left mean a lone final character, and nonzero leftover bits are refused: "QQ" decodes
  // to one byte, "QR" fails.
  if (rc == 0 && (count > 4 || (acc & ((1u << count) - 1)) != 0)) {
    rc = -1;
  }
  if (rc == 0 && !(variant & 2)) {
    // Four leftover bits require two '=', two require one.
    int pads = count / 2;
    while (pads > 0) {
      if (pos >= text_length) {
        errno = ERANGE;
        rc = -1;
        break;
      }
      char c = text[pos];
      if (c == '=') {
        --pads;
      } else if (!ignored(ignore, c)) {
        errno = EINVAL;
        rc = -1;
        break;
      }
      ++pos;
    }
  }
  // Lets trailing ignorable characters, such as a final newline, pass the full-consumption check
  // below.
  if (rc == 0 && ignore) {
    while (pos < text_length && ignored(ignore, text[pos])) {
      ++pos;
    }
  }
  if (rc == 0) {
    if (text_end) {
      *text_end = text + pos;
    } else if (pos != text_length) {
      errno = EINVAL;
      rc = -1;
    }
  }
  // Bytes stored before a failure stay in out, although the length reports 0.
  if (out_length) {
    *out_length = rc == 0 ? written : 0;
  }
  return rc;
}

char *rv_base64_url_encode(const void *data, size_t length, size_t *out_length) {
  // Never 0 for this fixed variant: empty data still needs 1 byte for the NUL.
  size_t need = rv_base64_encoded_len(length, RV_B64_URL_NOPAD);
  char *buf = (char *)calloc(1, need);
  if (!buf) {
    return nullptr;
  }
  size_t n = 0;
  (void)rv_base64_encode(buf, need, &n, data, length, RV_B64_URL_NOPAD);
  if (out_length) {
    *out_length = n;
  }
  return buf;
}
