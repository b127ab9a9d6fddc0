// Applying one key of a module's table (see pd_settings.h): the value parsers shared by every
// table, the usage texts of bad ports, the reset of a record to its rows' defaults and the
// rows printed for operators. Start-up only.
#include "core/pd_settings.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/pd_log.h"
#include "zvpool.h"
#include "zvxstr.h"

bool pd_settings_bool_parse(const char *v, bool *out) {
  static const char *const yes[] = {"true", "on", "yes"};
  static const char *const no[] = {"false", "off", "no"};
  for (const char *w : yes)
    if (!strcasecmp(v, w)) return *out = true, true;
  // In this list false is the parsed value, while the function still returns true because the word
  // was recognised.
  for (const char *w : no)
    if (!strcasecmp(v, w)) return *out = false, true;
  // The whole word has to match, so "1" or " yes" is refused, and *out keeps what it held.
  return false;
}

int32_t pd_settings_int_parse(const char *v) {
  while (*v && (unsigned char)*v < '!') ++v;
  long long n = strtoll(v, nullptr, 10);
  // Without the clamp the cast would wrap: 4294967297 would become 1 and could pass a row's range
  // check.
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return (int32_t)n;
}

bool pd_settings_port_parse(const char *text, int32_t *out) {
  if (!text || !*text) return false;
  long v = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Checking after each digit keeps v at 655359 or less, so a digit string of any length cannot
    // overflow it.
    if (v > 65535) return false;
  }
  if (v < 1) return false;
  *out = (int32_t)v;
  return true;
}

const char *pd_settings_usage_text(zvpool *pool, const char *what, const char *value, const char *hint) {
  char safe[PD_LOG_TEXT_SIZE];
  pd_log_text(safe, sizeof safe, value, strlen(value));
  const char *m = zvpool_printf(pool, "Invalid %s: %s (%s)", what, safe, hint);
  // The fallback literal keeps the result non-null when the pool cannot supply the text, so a
  // caller storing it in c->usage still records an error.
  return m ? m : "Invalid port value";
}

pd_settings_result pd_settings_port_apply(pd_settings_ctx *c, const char *key, const char *value, int32_t *field) {
  // The parse comes first in the condition, so a good port is stored even after an earlier usage
  // error. A bad one leaves the field alone and still yields PD_SETTINGS_OK; the refusal shows
  // only in c->usage.
  if (!pd_settings_port_parse(value, field) && !c->usage) {
    char what[64];
    snprintf(what, sizeof what, "[%s] %s", c->section, key);
    c->usage = pd_settings_usage_text(c->pool, what, value, "a port is 1-65535");
  }
  return PD_SETTINGS_OK;
}

pd_settings_result pd_settings_apply(const pd_settings_section *s, pd_settings_ctx *c, const char *key, const char *value) {
  const pd_settings_key *k = nullptr;
  for (size_t i = 0; i < s->nkeys && !k; ++i)
    if (!strcmp(s->keys[i].name, key)) k = &s->keys[i];
  // Names match case-sensitively and the first matching row wins; only a key with no row reaches
  // the section's other function.
  if (!k) return s->other ? s->other(c, s->record ? s->record : c->env, key, value) : PD_SETTINGS_UNKNOWN;
  void *record = s->record ? s->record : c->env;
  char *field = (char *)record + k->offset;
  switch (k->kind) {
    case PD_SETTINGS_TEXT: {
      char *t = zvpool_strdup_simple(c->pool, value);
      if (!t) return PD_SETTINGS_FAIL;
      *(const char **)field = t;
      return PD_SETTINGS_OK;
    }
    case PD_SETTINGS_BOOL: return pd_settings_bool_parse(value, (bool *)field) ? PD_SETTINGS_OK : PD_SETTINGS_BAD_BOOL;
    case PD_SETTINGS_INT: {
      int32_t v = pd_settings_int_parse(value);
      // A value out of range is dropped without an error and the field keeps its earlier value:
      // "0" for a row with .min = 1 and .def = "10" leaves 10 after a reset.
      if (v >= k->min && v <= k->max) *(int32_t *)field = v;
      return PD_SETTINGS_OK;
    }
    case PD_SETTINGS_PORT: return pd_settings_port_apply(c, key, value, (int32_t *)field);
    case PD_SETTINGS_MIB: {
      int32_t v = pd_settings_int_parse(value);
      // The widening has to precede the shift: 2048 MiB is 2147483648 bytes, one more than int32_t
      // can hold.
      if (v >= k->min && v <= k->max) *(int64_t *)field = (int64_t)v << 20;
      return PD_SETTINGS_OK;
    }
    case PD_SETTINGS_FN: return k->fn(c, record, key, value);
  }
  return PD_SETTINGS_UNKNOWN;
}

zvrc pd_settings_reset(const pd_settings_section *s, pd_settings_ctx *c) {
  void *record = s->record ? s->record : c->env;
  for (size_t i = 0; i < s->nkeys; ++i) {
    const pd_settings_key &k = s->keys[i];
    // A derived default is display text such as "<data>/uploads", so applying it would store that
    // text as the value.
    if (!k.def || k.derived) continue;
    // A text default is the row's own literal: nothing to copy.
    if (k.kind == PD_SETTINGS_TEXT) {
      *(const char **)((char *)record + k.offset) = k.def;
    } else if (pd_settings_apply(s, c, k.name, k.def) != PD_SETTINGS_OK) {
      // Every failed result becomes this one code. An integer default outside its own row's range
      // is not caught here, since applying it returns PD_SETTINGS_OK and stores nothing, so .def
      // must lie within .min and .max.
      return ZV_ERROR_ALLOC;
    }
  }
  return 0;
}

namespace {

const char *kind_name(const pd_settings_key &k) {
  switch (k.kind) {
    case PD_SETTINGS_TEXT: return "text";
    case PD_SETTINGS_BOOL: return "boolean";
    case PD_SETTINGS_INT: return "integer";
    case PD_SETTINGS_PORT: return "port";
    case PD_SETTINGS_MIB: return "MiB";
    case PD_SETTINGS_FN: return k.type ? k.type : "text";
  }
  return "text";
}

std::string range_text(const pd_settings_key &k) {
  if (k.kind == PD_SETTINGS_PORT) return "1..65535";
  if (k.kind != PD_SETTINGS_INT && k.kind != PD_SETTINGS_MIB) return "";
  // The int32_t extremes are the row's initial limits and count as no bound: .min = 1 alone prints
  // ">= 1", and with .max = 100000 it prints "1..100000".
  bool lo = k.min != INT32_MIN, hi = k.max != INT32_MAX;
  if (lo && hi) return std::to_string(k.min) + ".." + std::to_string(k.max);
  if (lo) return ">= " + std::to_string(k.min);
  if (hi) return "<= " + std::to_string(k.max);
  return "";
}

}  // namespace

zvrc pd_settings_reference(const pd_settings_section *s, zvxstr *out) {
  zvrc rc = 0;
  for (size_t i = 0; i < s->nkeys && !rc; ++i) {
    const pd_settings_key &k = s->keys[i];
    std::string def = k.def ? std::string("`") + k.def + "`" : "none";
    rc = zvxstr_printf(out, "| `%s` | %s | %s | %s | %s |\n", k.name, kind_name(k), def.c_str(),
                       range_text(k).c_str(), k.doc);
  }
  // Keys handled by the section's other function have no rows, so one line made from the section's
  // doc stands for them all.
  if (!rc && s->doc) rc = zvxstr_printf(out, "| *any key* | text | none |  | %s |\n", s->doc);
  return rc;
}
