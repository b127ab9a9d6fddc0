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
