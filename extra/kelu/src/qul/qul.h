// Compiled queries: a parsed query text bound to one collection, the values bound to its
// placeholders, the accessors execution reads, the matcher that decides whether one stored
// document passes the filter, value comparison and operators, apply and projection, and the
// error family 87001-87009. A QUL belongs to one thread at a time; different queries share
// nothing.
#pragma once

#include <cstdint>

#include "inc/qupx.h"
#include "kul.h"
#include "kul_json.h"
#include "zvlog.h"

#define QUL_ERROR_LIST(X)                                                                                       \
  X(87001, QUL_ERROR_QUERY_PARSE, "Query parsing error (QUL_ERROR_QUERY_PARSE)")                                \
  X(87002, QUL_ERROR_INVALID_PLACEHOLDER, "Invalid placeholder position (QUL_ERROR_INVALID_PLACEHOLDER)")       \
  X(87003, QUL_ERROR_UNSET_PLACEHOLDER, "Found unset placeholder (QUL_ERROR_UNSET_PLACEHOLDER)")                \
  X(87004, QUL_ERROR_REGEXP_INVALID, "Invalid regular expression (QUL_ERROR_REGEXP_INVALID)")                  \
  X(87005, QUL_ERROR_SKIP_ALREADY_SET, "Skip clause already specified (QUL_ERROR_SKIP_ALREADY_SET)")            \
  X(87006, QUL_ERROR_LIMIT_ALREADY_SET, "Limit clause already specified (QUL_ERROR_LIMIT_ALREADY_SET)")         \
  X(87007, QUL_ERROR_ORDERBY_MAX_LIMIT,                                                                         \
    "Reached max number of asc/desc order clauses: 64 (QUL_ERROR_ORDERBY_MAX_LIMIT)")                           \
  X(87008, QUL_ERROR_NO_COLLECTION, "No collection specified in query (QUL_ERROR_NO_COLLECTION)")              \
  X(87009, QUL_ERROR_INVALID_PLACEHOLDER_VALUE_TYPE,                                                            \
    "Invalid type of placeholder value (QUL_ERROR_INVALID_PLACEHOLDER_VALUE_TYPE)")

enum qul_error : uint32_t {
#define QUL_X(code, name, text) name = code,
  QUL_ERROR_LIST(QUL_X)
#undef QUL_X
};

// The text of a 87001-87009 code, or null.
const char *qul_explain(locale_t locale, uint32_t code);
// Registers the explainer once per process; later calls return 0.
[[nodiscard]] zvrc qul_init();

struct zvre;

// Internal result of comparing two values that cannot be compared; operators turn it into
// "does not hold" and never report it.
#define QUL_INCOMPARABLE 87011u

typedef enum : uint32_t {
  QUL_VALUE_NULL = 0,
  QUL_VALUE_I64 = 1,
  QUL_VALUE_F64 = 2,
  QUL_VALUE_STR = 3,
  QUL_VALUE_BOOL = 4,
  QUL_VALUE_REGEXP = 5,
  QUL_VALUE_JSON = 6,
  QUL_VALUE_KUL = 7,  // a value inside a stored document; made only while matching
} QUL_VALUE_TYPE;

// Receives the payload (text, tree or pattern text) when a binding is released or fails.
typedef void (*qul_value_release_fn)(void *payload, void *opaque);

// A bound value, shared by every placeholder it is bound to (refs counts them).
struct QUL_VALUE {
  QUL_VALUE_TYPE type;
  qul_value_release_fn release;
  void *opaque;
  int32_t refs;
  union {
    int64_t i64;
    double f64;
    const char *str;
    bool vbool;
    zvre *re;
    KUL_NODE *node;
    const binn *kul;
  } v;
};

// A compiled query. Allocated from its parse context's pool and freed with it.
struct QUL {
  uint8_t pass;     // a filter has just completed; read and cleared by the document walk
  uint8_t matched;  // result of the last match
  QUPX_QUERY *query;
  QUPX_CTX *ctx;
  const char *collection;
  struct qul_mstate *mstate;
};

// --- Life cycle ------------------------------------------------------------------------------

// Parses text for collection (a non-empty name wins over the text's "@" anchor). 70017 for a
// null out or text, 87001 (parse; with mode QUPX_MODE_KEEP_ON_ERROR the QUL comes back too, to
// read qul_error_text), 87005-87007, 87008 without any collection, 70013. Free with qul_destroy.
[[nodiscard]] zvrc qul_create_ex(QUL **out, const char *collection, const char *text, uint8_t mode);
[[nodiscard]] zvrc qul_create(QUL **out, const char *collection, const char *text);
// Releases every binding and cached expression, then the whole query; nulls *q.
void qul_destroy(QUL **q);
// Rewinds the match state; full also clears the prematched marks, release_placeholders
// releases every binding.
void qul_reset(QUL *q, bool full, bool release_placeholders);
// The parser's error text, or "".
const char *qul_error_text(const QUL *q);

bool qul_has_apply(const QUL *q);
bool qul_is_upsert(const QUL *q);
bool qul_is_count(const QUL *q);
bool qul_is_del(const QUL *q);
bool qul_has_projection(const QUL *q);
bool qul_has_orderby(const QUL *q);
const char *qul_collection(const QUL *q);
const char *qul_text_collection(const QUL *q);
size_t qul_estimated_size(const QUL *q);
// 0 without the clause; 87002 when its placeholder is unbound or not an integer >= 0.
[[nodiscard]] zvrc qul_get_skip(const QUL *q, int64_t *out);
[[nodiscard]] zvrc qul_get_limit(const QUL *q, int64_t *out);
// The value bound to the first placeholder of that name, or null.
QUL_VALUE *qul_placeholder_value(const QUL *q, const char *name);

// --- Binding -----------------------------------------------------------------------------------
// With a name: every placeholder of that name; without: the positional one "?<pos>". 87002 when
// there is none, 87009 for a non-text value in a projection. A payload handed over with a
// release callback is released through it also when binding fails.

[[nodiscard]] zvrc qul_set_json_ex(QUL *q, const char *name, int pos, KUL_NODE *node, qul_value_release_fn release,
                                   void *opaque);
// The caller keeps the tree alive while it is bound.
[[nodiscard]] zvrc qul_set_json(QUL *q, const char *name, int pos, KUL_NODE *node);
// Binds a copy of the document as a tree (its own pool, freed on release).
[[nodiscard]] zvrc qul_set_kul(QUL *q, const char *name, int pos, const KUL *doc);
[[nodiscard]] zvrc qul_set_i64(QUL *q, const char *name, int pos, int64_t v);
[[nodiscard]] zvrc qul_set_f64(QUL *q, const char *name, int pos, double v);
[[nodiscard]] zvrc qul_set_null(QUL *q, const char *name, int pos);
// The caller's text (borrowed while bound); null binds QUL_VALUE_NULL.
[[nodiscard]] zvrc qul_set_str(QUL *q, const char *name, int pos, const char *text);
// A heap copy of len bytes, freed on release.
[[nodiscard]] zvrc qul_set_str_copy(QUL *q, const char *name, int pos, const char *text, int len);
[[nodiscard]] zvrc qul_set_bool(QUL *q, const char *name, int pos, bool v);
// Compiles the pattern (87004 when it does not, or exceeds the query limits: 1 KiB, counts
// above 1000, groups nested deeper than 64). The pattern is borrowed until released.
[[nodiscard]] zvrc qul_set_regexp_ex(QUL *q, const char *name, int pos, const char *pattern,
                                     qul_value_release_fn release, void *opaque);
[[nodiscard]] zvrc qul_set_regexp(QUL *q, const char *name, int pos, const char *pattern);

// --- Matching and values -------------------------------------------------------------------------

// Whether the stored document passes the query's filter; errors of malformed trees (70009)
// and of operators stop the walk and are returned.
[[nodiscard]] zvrc qul_matched(QUL *q, const KUL *doc, bool *out);

// The value of a query unit, made once and cached in the unit; null with *rc set (87002 for an
// unbound placeholder, 70009).
QUL_VALUE *qul_unit_value(QUPX_CTX *ctx, QUPX_UNIT *unit, zvrc *rc);
QUL_VALUE qul_value_from_kul(const binn *v);
QUL_VALUE qul_value_from_node(KUL_NODE *n);
// Negative, 0 or positive; *rc set on failure (QUL_INCOMPARABLE for values of kinds that do
// not compare).
int qul_value_cmp(const QUL_VALUE *left, const QUL_VALUE *right, zvrc *rc);
int qul_value_cmp_entry(const QUL_VALUE *left, const QUL_VALUE *right, zvrc *rc);
// Whether left <op> right holds (negation applied); *rc on errors (then false).
bool qul_match_op(QUPX_CTX *ctx, const QUL_VALUE *left, QUPX_OP *op, const QUL_VALUE *right, zvrc *rc);
bool qul_match_op_entry(QUPX_CTX *ctx, const QUL_VALUE *left, QUPX_OP *op, const QUL_VALUE *right, zvrc *rc);
// A document id from a primary-key value; false when it does not convert.
bool qul_pk_value(const QUL_VALUE *v, int64_t *out);
// 87004 when a pattern from a query exceeds the limits above.
[[nodiscard]] zvrc qul_regexp_compile(const char *pattern, zvre **out);

// --- Apply and projection -------------------------------------------------------------------------

struct kelu_exec_state;

// Patches the tree with the apply clause (array: JSON patch, object: merge); 87009 for an apply
// placeholder not bound to JSON.
[[nodiscard]] zvrc qul_apply(QUL *q, KUL_NODE *doc, zvpool *pool);
// Reduces the tree by the projection; joins run only with an execution state.
[[nodiscard]] zvrc qul_project(QUL *q, KUL_NODE *doc, zvpool *pool, kelu_exec_state *es);
// Both steps on a stored document: *out is its tree (strings not copied, so doc must outlive
// it) after apply and projection, or none when the query has neither.
[[nodiscard]] zvrc qul_apply_and_project(QUL *q, const KUL *doc, KUL_NODE **out, kelu_exec_state *es, zvpool *pool);
