// Texts at the module's edges: checks of texts that come from browsers before they go into a
// worker request (the worker silently drops a request it cannot parse, so such a text would
// leave its sender waiting), and the masking of secrets (ICE passwords, SRTP keys) in the
// channel frames that are logged. No state; any thread.
#include <strings.h>

#include <cstring>

#include "kul.h"
#include "media/wrc/wrc.h"
#include "zvutf8.h"
#include "zvxstr.h"

namespace {

zvrc doc_check(const KUL *doc, int depth) {
  KUL_TYPE t = kul_type(doc);
  if (t == KUL_TYPE_STR) {
    const char *s = kul_get_str(doc);
    return s && !zvutf8_valid_text(s, strlen(s)) ? (zvrc)WRC_ERROR_INVALID_INPUT : 0;
  }
  if (t != KUL_TYPE_OBJECT && t != KUL_TYPE_ARRAY) return 0;
  if (depth > 999) return WRC_ERROR_INVALID_INPUT;
  KUL_ITER it;
  if (kul_iter_init(doc, &it)) return WRC_ERROR_INVALID_INPUT;
  KUL v{};
  const char *key = nullptr;
  int klen = 0;
  while (kul_iter_next(&it, &v, &key, &klen)) {
    if (key && !zvutf8_valid_text(key, (size_t)klen)) return WRC_ERROR_INVALID_INPUT;
    zvrc rc = doc_check(&v, depth + 1);
    if (rc) return rc;
  }
  return 0;
}

// The end of the JSON string starting at json[i] == '"': the index of its closing quote, or len.
size_t string_end(const char *json, size_t len, size_t i) {
  for (++i; i < len; ++i) {
    if (json[i] == '\\')
      ++i;
    else if (json[i] == '"')
      return i;
  }
  return len;
}

bool secret_key(const char *s, size_t n) {
  static const char *const k_secret[] = {"password", "keyBase64"};
  for (const char *k : k_secret)
    if (strlen(k) == n && !strncasecmp(k, s, n)) return true;
  return false;
}

size_t skip_blank(const char *json, size_t len, size_t i) {
  while (i < len && (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' || json[i] == '\n')) ++i;
  return i;
}

}  // namespace

zvrc wrc_text_check(const char *text, size_t len, unsigned cls, size_t max_len) {
  if (!text || (max_len && len > max_len)) return WRC_ERROR_INVALID_INPUT;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = (unsigned char)text[i];
    if (cls == WRC_TEXT_ASCII && (c < 0x20 || c > 0x7e)) return WRC_ERROR_INVALID_INPUT;
    if (cls == WRC_TEXT_HEX && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return WRC_ERROR_INVALID_INPUT;
  }
  return zvutf8_valid_text(text, len) ? 0 : (zvrc)WRC_ERROR_INVALID_INPUT;
}

zvrc wrc_doc_text_check(const KUL *doc) {
  return doc ? doc_check(doc, 0) : 0;
}

zvrc wrc_log_redact(const char *json, size_t len, zvxstr *out) {
  size_t i = 0;
  while (i < len) {
    size_t q = i;
    while (q < len && json[q] != '"') ++q;
    zvrc rc = zvxstr_cat(out, json + i, q - i);
    if (rc || q >= len) return rc;
    size_t end = string_end(json, len, q);
    size_t stop = end < len ? end + 1 : len;
    if ((rc = zvxstr_cat(out, json + q, stop - q))) return rc;
    i = stop;
    if (end >= len || !secret_key(json + q + 1, end - q - 1)) continue;
    size_t colon = skip_blank(json, len, i);
    if (colon >= len || json[colon] != ':') continue;
    size_t value = skip_blank(json, len, colon + 1);
    if (value >= len || json[value] != '"') continue;
    if ((rc = zvxstr_cat(out, json + i, value - i)) || (rc = zvxstr_cat(out, "\"***\"", 5))) return rc;
    size_t vend = string_end(json, len, value);
    i = vend < len ? vend + 1 : len;
  }
  return 0;
}
