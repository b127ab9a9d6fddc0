// Settings keys, the way every module declares them: a module owns its settings record and a
// const table of pd_settings_key for each .ini section it reads, written with PD_ROW and
// pd_settings_section_of below. A row names its key, type, default, range and meaning; the
// record is reset from its rows, the file's keys are applied through them, and the section's
// finish step computes the derived defaults and checks what spans keys. The configuration
// reader (top/pd_config.cpp) keeps the one list of tables, hands each key to the first table of
// its section that names it and prints the operators' reference from the same rows. Start-up
// only: one thread, before the poller exists.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <source_location>

#include "zvlog.h"

struct pd_env;
struct zvpool;
struct zvxstr;

enum pd_settings_kind : uint8_t {
  PD_SETTINGS_TEXT,  // const char *, copied into the configuration pool
  PD_SETTINGS_BOOL,  // bool: true/on/yes or false/off/no, any case
  PD_SETTINGS_INT,   // int32_t, stored only when min <= value <= max
  PD_SETTINGS_PORT,  // int32_t, 1..65535; anything else is a usage error
  PD_SETTINGS_MIB,   // int64_t bytes from a number of MiB, stored only when min <= value <= max
  PD_SETTINGS_FN,    // applied by fn
};

enum pd_settings_result { PD_SETTINGS_OK, PD_SETTINGS_UNKNOWN, PD_SETTINGS_BAD_BOOL, PD_SETTINGS_FAIL };

// What a key is applied with: the process record (its pool, lists and flags), the section's
// name and the first usage error of the parse (null while none).
struct pd_settings_ctx {
  pd_env *env;
  zvpool *pool;
  const char *section;
  const char *usage;
};

using pd_settings_fn = pd_settings_result (*)(pd_settings_ctx *c, void *record, const char *key, const char *value);

struct pd_settings_key {
  const char *name;
  pd_settings_kind kind;
  size_t offset;  // of the field in the section's record (not for PD_SETTINGS_FN)
  int32_t min = INT32_MIN;
  int32_t max = INT32_MAX;
  pd_settings_fn fn = nullptr;
  // The default as the file would write it, applied when the record is reset; null: unset.
  const char *def = nullptr;
  // The default is computed by the section's finish step; def only shows it ("<data>/uploads").
  bool derived = false;
  const char *type = nullptr;    // the type shown for PD_SETTINGS_FN rows
  const char *doc = "";          // one line for operators
};

// A section's step after the file: derived defaults and checks across keys. A value refused
// sets c->usage (unless one came first); the result is 0 or the failure to store.
using pd_settings_finish_fn = zvrc (*)(pd_settings_ctx *c, void *record);

// One module's keys of one section. Several modules may own keys of one section.
struct pd_settings_section {
  const char *name;
  const pd_settings_key *keys;
  size_t nkeys;
  void *record;              // null: the process record being configured (pd_settings_ctx.env)
  size_t record_size;        // the record is zeroed when the configuration starts
  pd_settings_fn other = nullptr;  // keys the table does not name; null: unknown
  pd_settings_finish_fn finish = nullptr;
  const char *doc = nullptr;   // for operators, what the keys of `other` are
  const char *file = nullptr;  // the module's file that declares the table, under src/
};

// ---- Rows and sections: the one way every module writes its tables ----

// One row of a table over the record type R: PD_ROW(R, "key", KIND, field, designators), KIND
// one of TEXT, BOOL, INT, PORT, MIB, the designators in the row's order (.min, .max, .def,
// .derived, .type, .doc). PD_ROW_FN("key", fn, designators): a row applied by its function.
#define PD_ROW(R, key, kind_, field, ...) \
  { .name = key, .kind = PD_SETTINGS_##kind_, .offset = offsetof(R, field), __VA_ARGS__ }
#define PD_ROW_FN(key, f, ...) \
  { .name = key, .kind = PD_SETTINGS_FN, .offset = 0, .fn = f, __VA_ARGS__ }

// The part of a source path under src/ ("core/pdh_basic.cpp"), as the reference names files.
constexpr const char *pd_settings_src_path(const char *path) {
  const char *at = path;
  for (const char *p = path; *p; ++p)
    if (p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/' && (p == path || p[-1] == '/')) at = p + 4;
  return at;
}

// One module's table of the section name over its record (zeroed when the configuration
// starts; null: the process record itself), with the section's finish step; the reference
// names the file it is declared in.
template <class R, size_t N>
constexpr pd_settings_section pd_settings_section_of(const char *name, const pd_settings_key (&keys)[N], R *record,
                                                     pd_settings_finish_fn finish = nullptr,
                                                     std::source_location at = std::source_location::current()) {
  return {.name = name, .keys = keys, .nkeys = N, .record = record, .record_size = record ? sizeof(R) : 0,
          .finish = finish, .file = pd_settings_src_path(at.file_name())};
}

// A section without rows: each of its keys is applied by other (doc says what they are).
template <class R>
constexpr pd_settings_section pd_settings_section_free(const char *name, R *record, pd_settings_fn other,
                                                       const char *doc,
                                                       std::source_location at = std::source_location::current()) {
  return {.name = name, .keys = nullptr, .nkeys = 0, .record = record, .record_size = sizeof(R), .other = other,
          .doc = doc, .file = pd_settings_src_path(at.file_name())};
}

// Sets every row's default that is not derived (the record was zeroed before). 0 or the
// failure of a row's own function.
[[nodiscard]] zvrc pd_settings_reset(const pd_settings_section *s, pd_settings_ctx *c);

// Appends the section's rows to out as a Markdown table: key, type, default, range, meaning.
[[nodiscard]] zvrc pd_settings_reference(const pd_settings_section *s, zvxstr *out);

// Applies key to the section's record: PD_SETTINGS_UNKNOWN when the section has no such key.
pd_settings_result pd_settings_apply(const pd_settings_section *s, pd_settings_ctx *c, const char *key, const char *value);

bool pd_settings_bool_parse(const char *text, bool *out);
// Decimal with an optional sign after leading characters below '!'; no number reads as 0;
// clamped to int32.
int32_t pd_settings_int_parse(const char *text);
// A port: decimal digits only, 1..65535.
bool pd_settings_port_parse(const char *text, int32_t *out);
// "Invalid <what>: <value> (<hint>)" in the pool, the value escaped for the log.
const char *pd_settings_usage_text(zvpool *pool, const char *what, const char *value, const char *hint);
// A port key of the section: a bad value becomes the parse's usage error unless one came first.
pd_settings_result pd_settings_port_apply(pd_settings_ctx *c, const char *key, const char *value, int32_t *field);
