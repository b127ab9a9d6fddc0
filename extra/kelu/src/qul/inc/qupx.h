// The parse tree of one query text: the parser context, the tagged units the grammar's
// actions build from the context's pool, the work stack they assemble the tree through,
// the parse entry and the printer that turns a tree back into query text.
// A context belongs to one query and one thread at a time; different contexts share nothing.
#pragma once

#include <cstdint>

#include "kul_json.h"
#include "kul_ptr.h"
#include "zvlog.h"
#include "zvpool.h"
#include "zvxstr.h"

typedef enum : uint32_t {
  QUPX_KIND_MARKER = 0,  // start marker of a JSON array or object
  QUPX_KIND_QUERY = 1,
  QUPX_KIND_BLOCK = 2,
  QUPX_KIND_FILTER = 3,
  QUPX_KIND_STEP = 4,
  QUPX_KIND_EXPR = 5,
  QUPX_KIND_STRING = 6,
  QUPX_KIND_INTEGER = 7,
  QUPX_KIND_DOUBLE = 8,
  QUPX_KIND_OP = 9,
  QUPX_KIND_JOIN = 10,
  QUPX_KIND_PROJECTION = 11,
  QUPX_KIND_JSON = 12,
} QUPX_UNIT_KIND;

// Op kinds, shared by operators and joins.
typedef enum : int32_t {
  QUPX_OP_AND = 1,
  QUPX_OP_OR = 2,
  QUPX_OP_EQ = 3,
  QUPX_OP_GT = 4,
  QUPX_OP_GTE = 5,
  QUPX_OP_LT = 6,
  QUPX_OP_LTE = 7,
  QUPX_OP_IN = 8,
  QUPX_OP_NI = 9,
  QUPX_OP_RE = 10,
  QUPX_OP_TILDE = 11,
} QUPX_OP_KIND;

typedef enum : int32_t {
  QUPX_STEP_FIELD = 1,
  QUPX_STEP_ANY = 2,
  QUPX_STEP_ANY_DEPTH = 3,
  QUPX_STEP_EXPR = 4,
} QUPX_STEP_KIND;

// String flags.
#define QUPX_STR_PLACEHOLDER 0x01
#define QUPX_STR_ANCHOR 0x02
#define QUPX_STR_MEMBER 0x04
#define QUPX_STR_ALL 0x08
#define QUPX_STR_QUOTED 0x10
#define QUPX_STR_STAR 0x20
#define QUPX_STR_DESC 0x40
#define QUPX_STR_DOUBLE_STAR 0x80
#define QUPX_STR_JOIN 0x100
#define QUPX_STR_FIELD 0x200

// Projection flags.
#define QUPX_PROJ_EXCLUDE 0x01
#define QUPX_PROJ_INCLUDE 0x02
#define QUPX_PROJ_JOINS 0x04

#define QUPX_BLOCK_PK 0x01

// Query flags (also read through the QUL accessors).
#define QUL_QUERY_COUNT 0x01
#define QUL_QUERY_NOIDX 0x02
#define QUL_QUERY_DEL 0x04
#define QUL_QUERY_INVERSE 0x08
#define QUL_QUERY_UPSERT 0x10

// Context mode bits given by query creation.
#define QUPX_MODE_KEEP_ON_ERROR 0x01
#define QUPX_MODE_QUIET 0x02

// Deepest nesting of parentheses and JSON containers a query text may have.
#define QUPX_MAX_NESTING 999

struct QUPX_CTX;
struct QUL_VALUE;

struct QUPX_UNIT {
  QUPX_UNIT_KIND kind;
};

struct QUPX_QUERY {
  QUPX_UNIT_KIND kind;
  QUPX_CTX *ctx;
};

struct QUPX_JOIN {
  QUPX_UNIT_KIND kind;
  uint8_t negated;
  QUPX_OP_KIND op;
};

// Blocks and filters share their first three fields after the kind, so one chain holds both.
struct QUPX_ELEMENT {
  QUPX_UNIT_KIND kind;
  QUPX_ELEMENT *next;
  QUPX_JOIN *join;
  void *mstate;
};

struct QUPX_BLOCK {
  QUPX_UNIT_KIND kind;
  QUPX_ELEMENT *next;
  QUPX_JOIN *join;
  void *mstate;
  uint32_t flags;
  QUPX_ELEMENT *first;
  char *anchor;
  QUPX_UNIT *key;  // primary-key form: a QUPX_JSON or a placeholder QUPX_STRING
};

struct QUPX_STEP;

struct QUPX_FILTER {
  QUPX_UNIT_KIND kind;
  QUPX_ELEMENT *next;
  QUPX_JOIN *join;
  void *mstate;
  char *anchor;
  QUPX_STEP *first;
};

struct QUPX_STEP {
  QUPX_UNIT_KIND kind;
  QUPX_STEP_KIND skind;
  QUPX_STEP *next;
  QUPX_UNIT *value;  // QUPX_STRING for kinds 1-3, the first QUPX_EXPR for kind 4
  int32_t start_level;
  int32_t end_level;
};

struct QUPX_OP {
  QUPX_UNIT_KIND kind;
  uint8_t negated;
  QUPX_OP_KIND op;
  QUPX_OP *next;
  void *re;  // compiled expression cached by the matcher ("re" only)
};

struct QUPX_EXPR {
  QUPX_UNIT_KIND kind;
  QUPX_JOIN *join;
  QUPX_UNIT *op;     // QUPX_OP
  QUPX_UNIT *left;   // QUPX_STRING key or a nested QUPX_EXPR
  QUPX_UNIT *right;  // QUPX_JSON or QUPX_STRING
  QUPX_EXPR *next;
  uint8_t prematched;
};

struct QUPX_STRING {
  QUPX_UNIT_KIND kind;
  uint16_t flags;
  char *value;
  QUPX_STRING *next;
  QUPX_STRING *member;
  QUPX_STRING *pnext;  // next placeholder of the query
  QUL_VALUE *bound;    // placeholder only
  QUL_VALUE *cached;   // value of a plain string, made once by the matcher
};

struct QUPX_INTEGER {
  QUPX_UNIT_KIND kind;
  uint16_t flags;  // 0x01 skip, 0x02 limit
  int64_t value;
  QUL_VALUE *cached;
};

struct QUPX_DOUBLE {
  QUPX_UNIT_KIND kind;
  uint16_t flags;
  double value;
  QUL_VALUE *cached;
};

struct QUPX_PROJECTION {
  QUPX_UNIT_KIND kind;
  QUPX_STRING *first;
  QUPX_PROJECTION *next;
  int16_t pos;
  int16_t nseg;
  uint8_t flags;
};

struct QUPX_JSON {
  QUPX_UNIT_KIND kind;
  KUL_NODE node;
  QUL_VALUE *cached;
};

// One entry of the work stack: 1 a unit, 2 a text.
struct QUPX_STACK_ENTRY {
  int32_t kind;
  QUPX_STACK_ENTRY *next;
  QUPX_STACK_ENTRY *prev;
  void *value;
};

#define QUPX_STACK_RESERVE 128

struct QUPX_CTX {
  int32_t input_pos;   // next character the parser's reader hands out
  int32_t stack_depth;
  int32_t positional;  // positional placeholders named so far
  int32_t orderby_count;
  zvrc error;
  char *text;
  zvxstr *error_text;
  zvpool *pool;
  QUPX_QUERY *query;
  QUPX_STACK_ENTRY *stack_top;
  uint8_t mode;
  QUPX_BLOCK *filter;
  QUPX_PROJECTION *projection;
  QUPX_STRING *ph_first, *ph_last;
  QUPX_STRING *orderby;
  KUL_PTR **orderby_ptrs;  // op field: 1 descending, 0 ascending
  QUPX_OP *ops_first, *ops_last;
  QUPX_UNIT *skip;
  QUPX_UNIT *limit;
  KUL_NODE *apply;
  char *apply_ph;
  char *collection;
  uint8_t flags;
  uint8_t pending_neg;
  bool has_inclusions;
  bool excludes_all;
  QUPX_STACK_ENTRY reserve[QUPX_STACK_RESERVE];
};

// A zeroed context holding a pool copy of text; 70013 (out stays null). Free with
// qupx_ctx_destroy.
[[nodiscard]] zvrc qupx_ctx_create(QUPX_CTX **out, const char *text);
// Destroys the pool, the error text, heap stack entries and the context; nulls *ctx.
void qupx_ctx_destroy(QUPX_CTX **ctx);

// Parses the context's text into its tree, once per context. 87001 for a syntax error (the
// context's error text then tells where: the text up to the furthest character read), 87005,
// 87006, 87007 and 86006 from the building actions, 70013. The code stays in ctx->error.
[[nodiscard]] zvrc qupx_parse(QUPX_CTX *ctx);

// --- Printing (only reads the tree) -------------------------------------------------------
// Each stops at the printer's first non-zero result and returns it; 70009 for malformed trees.

// One bracket condition: left side, operator, right side.
[[nodiscard]] zvrc qupx_print_expr(const QUPX_EXPR *e, KUL_PRINTER pr, void *opaque);
// An operator or join with its blanks (an unknown kind logs 70009 and prints " ").
[[nodiscard]] zvrc qupx_print_op(int kind, bool negated, KUL_PRINTER pr, void *opaque);
// A block, nested blocks in parentheses.
[[nodiscard]] zvrc qupx_print_block(const QUPX_QUERY *q, const QUPX_BLOCK *b, KUL_PRINTER pr, void *opaque);
// A whole query; 70017 for a null query or printer.
[[nodiscard]] zvrc qupx_print_query(const QUPX_QUERY *q, KUL_PRINTER pr, void *opaque);
