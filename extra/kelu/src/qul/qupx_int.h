// Between the query parser and the tree building operations it queues: the operation
// numbers and their call. Private to the qul folder.
#pragma once

#include "inc/qupx.h"

enum qupx_build_op : uint8_t {
  QB_PLAIN_STR = 1,
  QB_UNESC_STR = 2,
  QB_PLACEHOLDER = 3,
  QB_NUMBER = 4,
  QB_LITERAL = 5,
  QB_JSON_STR = 6,
  QB_MEMBER = 7,
  QB_MARKER = 8,
  QB_CONTAINER = 9,  // flag: KUL_TYPE_ARRAY or KUL_TYPE_OBJECT
  QB_STEP = 10,
  QB_FILTER = 11,
  QB_CONDITION = 12,
  QB_COND_CHAIN = 13,
  QB_OPERATOR = 14,
  QB_JOIN = 15,
  QB_NEGATION = 16,
  QB_BLOCK = 17,
  QB_PK_BLOCK = 18,
  QB_QUERY = 19,
  QB_APPLY = 20,
  QB_UPSERT = 21,
  QB_FLAG = 22,  // flag: the query flag to set
  QB_SKIP_LIMIT_NUMBER = 23,
  QB_SKIP = 24,
  QB_LIMIT = 25,
  QB_DESC = 26,
  QB_ORDERBY_CLAUSE = 27,
  QB_ORDERBY_PATH = 28,
  QB_ORDERBY_FINISH = 29,
  QB_PROJ_SIGN = 30,
  QB_SIGNED_TERM = 31,
  QB_FIELD_GROUP = 32,
  QB_TERM = 33,
  QB_ALL_TERM = 34,
  QB_TERM_LIST = 35,
  QB_PROJ_FINISH = 36,
};

// text: the NUL-terminated capture (len bytes); a, b, c: the operation's units.
struct qupx_build_args {
  const char *text;
  int len;
  uint32_t flag;
  void *a, *b, *c;
};

// Runs one building operation. *result is replaced when the operation yields a unit. A
// failure is stored in ctx->error and returned (after its log line).
[[nodiscard]] zvrc qupx_build(QUPX_CTX *ctx, qupx_build_op op, const qupx_build_args *args, void **result);
// Pushes a unit on the work stack (70013 when a heap entry cannot be had).
[[nodiscard]] zvrc qupx_push_unit(QUPX_CTX *ctx, void *unit);
