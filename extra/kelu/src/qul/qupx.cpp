// The parse tree of a query: the context, its work stack, and the building operations the
// parser's actions run once the whole text has matched. Every unit and text lives in the
// context's pool. A collecting operation pops units down to the first of its sequence and
// links each in front of the one popped before, so chains keep the order of the text.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <utf8proc.h>

#include "qul.h"
#include "qupx_int.h"
#include "zvconv.h"

// A failed check: 87001 in the context, its message the start of the error text, which the
// parse completes with the position and logs once.
#define QUPX_RAISE(ctx, ...)                                                             \
  do {                                                                                   \
    if (!ctx->error && ctx->error_text && !zvxstr_length(ctx->error_text))               \
      (void)zvxstr_printf(ctx->error_text, __VA_ARGS__); /* without it: the marker alone */ \
    return fail_with(ctx, QUL_ERROR_QUERY_PARSE);                                        \
  } while (0)

namespace {

// Only the first error stays in the context, so a later failure caused by it cannot hide it. The
// caller still gets the code it passed in.
zvrc fail_with(QUPX_CTX *ctx, zvrc rc) {
  if (!ctx->error) ctx->error = rc;
  return rc;
}

zvrc alloc_failed(QUPX_CTX *ctx) { return fail_with(ctx, zvrc_alloc_error()); }

// Allocates a unit from the context's pool and stamps its kind, which kind_of and every cast in
// this code rely on. Units are not freed one by one; they go with the pool.
template <class T>
T *unit(QUPX_CTX *ctx, QUPX_UNIT_KIND kind) {
  T *u = zvpool_new<T>(ctx->pool);
  if (u) u->kind = kind;
  return u;
}

// Reads the kind through the common QUPX_UNIT view, so every unit type has to begin with that
// layout. Null reads as a marker, which lets callers test kinds without a separate null check.
QUPX_UNIT_KIND kind_of(void *u) { return u ? ((QUPX_UNIT *)u)->kind : QUPX_KIND_MARKER; }

// --- Work stack ------------------------------------------------------------------------------

zvrc push(QUPX_CTX *ctx, int kind, void *value) {
  // The first QUPX_STACK_RESERVE entries come from an array in the context and deeper ones from
  // the heap. As entries leave only from the top, the depth is also the index of the next free
  // reserve slot.
  QUPX_STACK_ENTRY *e;
  if (ctx->stack_depth < QUPX_STACK_RESERVE) {
    e = &ctx->reserve[ctx->stack_depth];
  } else {
    e = (QUPX_STACK_ENTRY *)malloc(sizeof *e);
    if (!e) return fail_with(ctx, zvrc_with_errno(ZV_ERROR_ALLOC, errno));
  }
  // Kind 1 marks a unit and kind 2 a text, which is how top_unit tells them apart.
  e->kind = kind;
  e->value = value;
  e->next = nullptr;
  e->prev = ctx->stack_top;
  if (ctx->stack_top) ctx->stack_top->next = e;
  ctx->stack_top = e;
  ctx->stack_depth++;
  return 0;
}

// Tells by address whether an entry belongs to the context's array. Only entries outside it came
// from malloc and may be freed.
bool is_reserve(const QUPX_CTX *ctx, const QUPX_STACK_ENTRY *e) {
  return e >= ctx->reserve && e < ctx->reserve + QUPX_STACK_RESERVE;
}

// Removes the top entry but not what it points to. The unit stays valid in the pool, so callers
// can go on using a pointer they read before popping.
void pop(QUPX_CTX *ctx) {
  QUPX_STACK_ENTRY *e = ctx->stack_top;
  if (!e) return;
  ctx->stack_top = e->prev;
  if (ctx->stack_top) ctx->stack_top->next = nullptr;
  ctx->stack_depth--;
  if (!is_reserve(ctx, e)) free(e);
}

// The unit on top, or null for an empty stack or a text entry.
void *top_unit(QUPX_CTX *ctx) {
  QUPX_STACK_ENTRY *e = ctx->stack_top;
  return e && e->kind == 1 ? e->value : nullptr;
}

// --- Texts -----------------------------------------------------------------------------------

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four hex digits starting at i, so 00e9 gives 233. It fails without touching out if
// the text ends early or a character is not a hex digit.
bool hex4(const char *s, int len, int i, int32_t *out) {
  if (i + 4 > len) return false;
  int32_t v = 0;
  for (int k = 0; k < 4; k++) {
    int h = hexval(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + h;
  }
  *out = v;
  return true;
}

// Resolves the escapes of s into dst (null: only measures). Returns the length, or -1 (86006).
int unescape(const char *s, int len, char *dst) {
  int n = 0;
  // Measuring and writing share this one path, so the length returned with a null dst is exactly
  // what the second run writes.
  auto put = [&](const char *p, int k) {
    if (dst) memcpy(dst + n, p, (size_t)k);
    n += k;
  };
  for (int i = 0; i < len; i++) {
    char c = s[i];
    // A backslash at the very end has nothing to escape and is kept as an ordinary character.
    if (c != '\\' || i + 1 >= len) {
      put(&c, 1);
      continue;
    }
    char e = s[i + 1];
    char r = 0;
    switch (e) {
      case '"': case '\\': case '/': r = e; break;
      case 'b': r = '\b'; break;
      case 'f': r = '\f'; break;
      case 'n': r = '\n'; break;
      case 'r': r = '\r'; break;
      case 't': r = '\t'; break;
      case 'u': {
        int32_t cp;
        if (!hex4(s, len, i + 2, &cp)) return -1;
        // This leaves i on the last hex digit, and the loop's own increment moves past it.
        i += 5;
        // A low surrogate may only follow a high one, so meeting it first is an error.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int32_t lo;
          if (i + 2 >= len || s[i + 1] != '\\' || s[i + 2] != 'u' || !hex4(s, len, i + 3, &lo) || lo < 0xDC00 ||
              lo > 0xDFFF)
            return -1;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        if (!utf8proc_codepoint_valid(cp)) return -1;
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t k = utf8proc_encode_char(cp, buf);
        put((const char *)buf, (int)k);
        continue;
      }
      default:
        // For an unknown escape such as \q only the backslash is written here. The next turn of
        // the loop copies the q.
        put(&c, 1);  // kept together with the character after it
        continue;
    }
    put(&r, 1);
    i++;
  }
  return n;
}

// Runs unescape twice, first to learn the size and then to fill a pool buffer of exactly that size
// plus the terminator. A bad escape is found in the first run, before anything is allocated.
zvrc unescaped_copy(QUPX_CTX *ctx, const char *s, int len, char **out, int *out_len) {
  int n = unescape(s, len, nullptr);
  if (n < 0) return fail_with(ctx, KUL_ERROR_PARSE_INVALID_CODEPOINT);
  char *d = (char *)zvpool_alloc((size_t)n + 1, ctx->pool);
  if (!d) return alloc_failed(ctx);
  (void)unescape(s, len, d);
  d[n] = 0;
  *out = d;
  if (out_len) *out_len = n;
  return 0;
}

// Copies len bytes and terminates them, so text itself need not end there.
zvrc new_string(QUPX_CTX *ctx, const char *text, int len, uint16_t flags, QUPX_STRING **out) {
  QUPX_STRING *s = unit<QUPX_STRING>(ctx, QUPX_KIND_STRING);
  if (!s) return alloc_failed(ctx);
  s->flags = flags;
  s->value = zvpool_strndup_simple(ctx->pool, text, (size_t)len);
  if (!s->value) return alloc_failed(ctx);
  *out = s;
  return 0;
}

// Decimal int64 of the whole text; false when no digit was read or it overflows.
bool to_i64(const char *text, int64_t *out, const char **end) {
  // strtoll sets errno only when it fails, so an old ERANGE would otherwise be taken for an
  // overflow of this number.
  errno = 0;
  char *e;
  long long v = strtoll(text, &e, 10);
  *end = e;
  if (e == text || errno == ERANGE) return false;
  *out = v;
  return true;
}

// --- Building operations ------------------------------------------------------------------------

zvrc op_number(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  // Digits alone become an int64, and a fraction or exponent makes a double: -12 stays an integer
  // while 1e3 becomes 1000.0. An integer too large for int64 is an error and is not turned into a
  // double.
  QUPX_JSON *j = unit<QUPX_JSON>(ctx, QUPX_KIND_JSON);
  if (!j) return alloc_failed(ctx);
  const char *t = a->text;
  const char *p = t + (*t == '-');
  while (*p >= '0' && *p <= '9') p++;
  if (*p == '.' || *p == 'e' || *p == 'E') {
    // A fraction or exponent makes a double even when the integer part alone overflows.
    // Read as the JSON parser does, so a printed query reads back to the same numbers.
    double d;
    if (kul_read_double(t, t + strlen(t), &d)) QUPX_RAISE(ctx, "Invalid double number: %s", t);
    j->node.type = KUL_TYPE_F64;
    j->node.value.f64 = d;
  } else {
    int64_t v;
    const char *e;
    if (!to_i64(t, &v, &e)) QUPX_RAISE(ctx, "Invalid number: %s", t);
    j->node.type = KUL_TYPE_I64;
    j->node.value.i64 = v;
  }
  *result = j;
  return 0;
}

zvrc op_placeholder(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_STRING *s;
  zvrc rc;
  if (a->text[0] == '?') {
    char buf[64];
    // Positional placeholders are named by their order: the first is "?0", the second "?1". Named
    // ones do not use up a number.
    int n = snprintf(buf, sizeof buf, "?%d", ctx->positional++);
    rc = new_string(ctx, buf, n, QUPX_STR_PLACEHOLDER, &s);
  } else {
    rc = new_string(ctx, a->text, a->len, QUPX_STR_PLACEHOLDER, &s);
  }
  if (rc) return rc;
  // All placeholders are chained through pnext in the order they are built. That link is separate
  // from next and member, so a placeholder can be in a path or list at the same time.
  if (ctx->ph_last)
    ctx->ph_last->pnext = s;
  else
    ctx->ph_first = s;
  ctx->ph_last = s;
  *result = s;
  return 0;
}

zvrc op_literal(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_JSON *j = unit<QUPX_JSON>(ctx, QUPX_KIND_JSON);
  if (!j) return alloc_failed(ctx);
  size_t n = (size_t)a->len;
  if (!strncmp("null", a->text, n)) {
    j->node.type = KUL_TYPE_NULL;
  } else if (!strncmp("true", a->text, n)) {
    j->node.type = KUL_TYPE_BOOL;
    j->node.value.vbool = true;
  } else if (!strncmp("false", a->text, n)) {
    j->node.type = KUL_TYPE_BOOL;
    j->node.value.vbool = false;
  } else {
    QUPX_RAISE(ctx, "Invalid json value: %s", a->text);
  }
  *result = j;
  return 0;
}

zvrc op_json_str(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_JSON *j = unit<QUPX_JSON>(ctx, QUPX_KIND_JSON);
  if (!j) return alloc_failed(ctx);
  char *s = nullptr;
  int n = 0;
  zvrc rc = unescaped_copy(ctx, a->text, a->len, &s, &n);
  if (rc) return rc;
  j->node.type = KUL_TYPE_STR;
  j->node.value.str = s;
  // The length is that of the unescaped bytes without the terminator. op_member copies it when
  // this string turns out to be a key.
  j->node.vsize = n;
  *result = j;
  return 0;
}

// Names the value node after the key and returns the value unit. The key's text is shared and not
// copied, which works because both units live in the same pool.
zvrc op_member(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_JSON *k = (QUPX_JSON *)a->a, *v = (QUPX_JSON *)a->b;
  if (kind_of(k) != QUPX_KIND_JSON || kind_of(v) != QUPX_KIND_JSON || k->node.type != KUL_TYPE_STR)
    QUPX_RAISE(ctx, "Invalid arguments");
  v->node.key = k->node.value.str;
  // For an object member klidx holds the key's length in bytes.
  v->node.klidx = k->node.vsize;
  *result = v;
  return 0;
}

// Builds an object or array from the units above the marker in a->a, then removes the marker too.
// For [1,2,3] the stack yields 3, 2, 1, and putting each in front restores 1, 2, 3.
zvrc op_container(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_JSON *j = unit<QUPX_JSON>(ctx, QUPX_KIND_JSON);
  if (!j) return alloc_failed(ctx);
  j->node.type = (KUL_TYPE)a->flag;
  KUL_NODE *first = nullptr;  // children collected last-first, linked through next
  while (ctx->stack_top) {
    void *u = top_unit(ctx);
    // The marker is recognised by address, so the markers of enclosing containers further down are
    // left for their own turn.
    if (ctx->stack_top->kind == 1 && u == a->a) {
      pop(ctx);
      break;
    }
    if (kind_of(u) != QUPX_KIND_JSON) QUPX_RAISE(ctx, "Unexpected type: %d", (int)kind_of(u));
    pop(ctx);
    KUL_NODE *n = &((QUPX_JSON *)u)->node;
    n->next = first;
    first = n;
  }
  while (first) {
    KUL_NODE *n = first;
    // The following node has to be read before the add, because next now links this temporary
    // chain and the node is about to join another.
    first = n->next;
    int klidx = n->klidx;
    kul_node_add(&j->node, n);
    // In an object klidx is the key length set by op_member, so it is put back after the add. In
    // an array the value left by kul_node_add stands.
    if (j->node.type == KUL_TYPE_OBJECT) n->klidx = klidx;
  }
  *result = j;
  return 0;
}

zvrc op_step(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_STEP *s = unit<QUPX_STEP>(ctx, QUPX_KIND_STEP);
  if (!s) return alloc_failed(ctx);
  QUPX_UNIT_KIND k = kind_of(a->a);
  if (k == QUPX_KIND_STRING) {
    const char *v = ((QUPX_STRING *)a->a)->value;
    // * stands for any one step and ** for any depth; any other text is a field name. The text
    // stays in value in all three cases.
    s->skind = !strcmp(v, "*") ? QUPX_STEP_ANY : !strcmp(v, "**") ? QUPX_STEP_ANY_DEPTH : QUPX_STEP_FIELD;
  } else if (k == QUPX_KIND_EXPR) {
    s->skind = QUPX_STEP_EXPR;
  } else {
    QUPX_RAISE(ctx, "Invalid node value type: %d", (int)k);
  }
  s->value = (QUPX_UNIT *)a->a;
  // Both levels start at -1, which cannot be mistaken for a real level such as 0.
  s->start_level = s->end_level = -1;
  *result = s;
  return 0;
}

// Takes an anchor string off the top of the stack, if one is there.
char *take_anchor(QUPX_CTX *ctx) {
  // An anchor lies directly below the steps or key it belongs to, so it can be taken only after
  // those are popped. Anything else on top stays there and null is returned.
  void *u = top_unit(ctx);
  if (kind_of(u) != QUPX_KIND_STRING || !(((QUPX_STRING *)u)->flags & QUPX_STR_ANCHOR)) return nullptr;
  pop(ctx);
  char *name = ((QUPX_STRING *)u)->value;
  // The first anchor taken names the query's collection. Later anchors are still returned for
  // their own filter but do not change it.
  if (!ctx->collection) ctx->collection = name;
  return name;
}

// Pops steps down to a->a and links them in the order of the text, then looks below them for an
// anchor. An empty stack or a text entry also ends the chain, provided at least one step was
// found.
zvrc op_filter(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_STEP *next = nullptr;
  for (;;) {
    void *u = top_unit(ctx);
    if (!ctx->stack_top || !u) {
      if (!next) QUPX_RAISE(ctx, "Invalid state");
      break;
    }
    if (kind_of(u) != QUPX_KIND_STEP) QUPX_RAISE(ctx, "Unexpected type: %d", (int)kind_of(u));
    pop(ctx);
    QUPX_STEP *s = (QUPX_STEP *)u;
    s->next = next;
    next = s;
    if (u == a->a) break;
  }
  QUPX_FILTER *f = unit<QUPX_FILTER>(ctx, QUPX_KIND_FILTER);
  if (!f) return alloc_failed(ctx);
  f->first = next;
  f->anchor = take_anchor(ctx);
  *result = f;
  return 0;
}

// Joins three units it is handed and leaves the stack alone. The operator may be an ordinary one
// or a join, so code reading an expression must check the kind of op before casting it.
zvrc op_condition(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  if (!a->a || !a->b || !a->c) QUPX_RAISE(ctx, "Invalid arguments");
  QUPX_UNIT_KIND k = kind_of(a->b);
  if (k != QUPX_KIND_OP && k != QUPX_KIND_JOIN) QUPX_RAISE(ctx, "Unexpected type: %d", (int)k);
  QUPX_EXPR *e = unit<QUPX_EXPR>(ctx, QUPX_KIND_EXPR);
  if (!e) return alloc_failed(ctx);
  e->left = (QUPX_UNIT *)a->a;
  e->op = (QUPX_UNIT *)a->b;
  e->right = (QUPX_UNIT *)a->c;
  *result = e;
  return 0;
}

// Collects expressions down to a->a together with the joins between them. A join is kept on the
// expression to its right: in x and y or z, y carries the and, z the or, and x none.
zvrc op_cond_chain(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_EXPR *next = nullptr;
  for (;;) {
    void *u = top_unit(ctx);
    if (!u) QUPX_RAISE(ctx, "Unbalanced stack");
    QUPX_UNIT_KIND k = kind_of(u);
    if (k == QUPX_KIND_JOIN) {
      // Popping runs from right to left, so a join met before any expression has nothing on its
      // right.
      if (!next) QUPX_RAISE(ctx, "Unexpected type: %d", (int)k);
      next->join = (QUPX_JOIN *)u;
      pop(ctx);
      continue;
    }
    if (k != QUPX_KIND_EXPR) QUPX_RAISE(ctx, "Unexpected type: %d", (int)k);
    pop(ctx);
    QUPX_EXPR *e = (QUPX_EXPR *)u;
    e->next = next;
    next = e;
    if (u == a->a) break;
  }
  *result = next;
  return 0;
}

zvrc op_operator(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  static const struct {
    const char *word;
    QUPX_OP_KIND kind;
  } words[] = {{"=", QUPX_OP_EQ},   {"eq", QUPX_OP_EQ},  {">", QUPX_OP_GT},  {"gt", QUPX_OP_GT},
               {">=", QUPX_OP_GTE}, {"gte", QUPX_OP_GTE}, {"<", QUPX_OP_LT},  {"lt", QUPX_OP_LT},
               {"<=", QUPX_OP_LTE}, {"lte", QUPX_OP_LTE}, {"in", QUPX_OP_IN}, {"ni", QUPX_OP_NI},
               {"re", QUPX_OP_RE},  {"~", QUPX_OP_TILDE}};
  // Zero means not found, so no operator in the table may have the kind 0.
  QUPX_OP_KIND kind = (QUPX_OP_KIND)0;
  for (const auto &w : words)
    if (!strcmp(w.word, a->text)) kind = w.kind;
  if (!kind) QUPX_RAISE(ctx, "Invalid operation: %s", a->text);
  QUPX_OP *o = unit<QUPX_OP>(ctx, QUPX_KIND_OP);
  if (!o) return alloc_failed(ctx);
  o->op = kind;
  // A negation seen earlier in the text waits in pending_neg. It is cleared once used, or the next
  // operator would be negated as well.
  o->negated = ctx->pending_neg;
  ctx->pending_neg = 0;
  // Every operator is also chained in the context, so they can all be reached without walking the
  // filter tree.
  if (ctx->ops_last)
    ctx->ops_last->next = o;
  else
    ctx->ops_first = o;
  ctx->ops_last = o;
  *result = o;
  return 0;
}

zvrc op_join(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_JOIN *j = unit<QUPX_JOIN>(ctx, QUPX_KIND_JOIN);
  if (!j) return alloc_failed(ctx);
  // Any word other than "or" counts as and. Only the grammar decides which words get this far.
  j->op = !strcmp(a->text, "or") ? QUPX_OP_OR : QUPX_OP_AND;
  j->negated = ctx->pending_neg;
  ctx->pending_neg = 0;
  *result = j;
  return 0;
}

// Does for filters and nested blocks what op_cond_chain does for expressions, then wraps the chain
// in a new block. The join again sits on the element to its right.
zvrc op_block(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_ELEMENT *next = nullptr;
  for (;;) {
    void *u = top_unit(ctx);
    if (!u) QUPX_RAISE(ctx, "Unbalanced stack");
    QUPX_UNIT_KIND k = kind_of(u);
    if (k == QUPX_KIND_JOIN) {
      if (!next) QUPX_RAISE(ctx, "Unexpected type: %d", (int)k);
      next->join = (QUPX_JOIN *)u;
      pop(ctx);
      continue;
    }
    if (k != QUPX_KIND_FILTER && k != QUPX_KIND_BLOCK) QUPX_RAISE(ctx, "Unexpected type: %d", (int)k);
    pop(ctx);
    // Filters and blocks are linked through a shared QUPX_ELEMENT view, so next and join must lie
    // at the same place in both.
    QUPX_ELEMENT *e = (QUPX_ELEMENT *)u;
    e->next = next;
    next = e;
    if (u == a->a) break;
  }
  QUPX_BLOCK *b = unit<QUPX_BLOCK>(ctx, QUPX_KIND_BLOCK);
  if (!b) return alloc_failed(ctx);
  b->first = next;
  *result = b;
  return 0;
}

// Builds a block that selects by key. The key unit is only referenced and may be a placeholder,
// whose value is known later.
zvrc op_pk_block(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_BLOCK *b = unit<QUPX_BLOCK>(ctx, QUPX_KIND_BLOCK);
  if (!b) return alloc_failed(ctx);
  b->anchor = take_anchor(ctx);
  b->flags = QUPX_BLOCK_PK;
  b->key = (QUPX_UNIT *)a->a;
  *result = b;
  return 0;
}

// Makes the filter block the root and records the query in the context. op_apply and
// op_proj_finish refuse to run until this has happened.
zvrc op_query(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  if (kind_of(a->a) != QUPX_KIND_BLOCK) QUPX_RAISE(ctx, "Unexpected type: %d", (int)kind_of(a->a));
  QUPX_QUERY *q = unit<QUPX_QUERY>(ctx, QUPX_KIND_QUERY);
  if (!q) return alloc_failed(ctx);
  q->ctx = ctx;
  ctx->filter = (QUPX_BLOCK *)a->a;
  ctx->query = q;
  *result = q;
  return 0;
}

zvrc op_apply(QUPX_CTX *ctx, const qupx_build_args *a) {
  if (!a->a || !ctx->query) QUPX_RAISE(ctx, "Invalid arguments");
  QUPX_UNIT_KIND k = kind_of(a->a);
  if (k == QUPX_KIND_STRING && (((QUPX_STRING *)a->a)->flags & QUPX_STR_PLACEHOLDER)) {
    // One form clears the other, so the context never holds both a document and a placeholder to
    // apply. If a query applies twice, the later one counts.
    ctx->apply_ph = ((QUPX_STRING *)a->a)->value;
    ctx->apply = nullptr;
  } else if (k == QUPX_KIND_JSON) {
    ctx->apply = &((QUPX_JSON *)a->a)->node;
    ctx->apply_ph = nullptr;
  } else {
    QUPX_RAISE(ctx, "Unexpected type: %d", (int)k);
  }
  return 0;
}

// The flag says which clause the number belongs to and is stored with it. The number is placed in
// the context later by op_skip_limit.
zvrc op_skip_limit_number(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  int64_t v;
  const char *e;
  if (!to_i64(a->text, &v, &e)) QUPX_RAISE(ctx, "Invalid number: %s", a->text);
  QUPX_INTEGER *i = unit<QUPX_INTEGER>(ctx, QUPX_KIND_INTEGER);
  if (!i) return alloc_failed(ctx);
  i->value = v;
  i->flags = (uint16_t)a->flag;
  *result = i;
  return 0;
}

bool is_placeholder(const void *u) {
  return kind_of((void *)u) == QUPX_KIND_STRING && (((const QUPX_STRING *)u)->flags & QUPX_STR_PLACEHOLDER);
}

zvrc op_skip_limit(QUPX_CTX *ctx, const qupx_build_args *a, bool skip) {
  void *u = a->a;
  if (kind_of(u) != QUPX_KIND_INTEGER && !is_placeholder(u)) {
    if (skip) QUPX_RAISE(ctx, "Unexpected type for skip: %d", (int)kind_of(u));
    QUPX_RAISE(ctx, "Unexpected type for limit: %d", (int)kind_of(u));
  }
  QUPX_UNIT **slot = skip ? &ctx->skip : &ctx->limit;
  // A second skip or limit is an error and does not replace the first.
  if (*slot) return fail_with(ctx, skip ? QUL_ERROR_SKIP_ALREADY_SET : QUL_ERROR_LIMIT_ALREADY_SET);
  *slot = (QUPX_UNIT *)u;
  return 0;
}

zvrc op_orderby_clause(QUPX_CTX *ctx, const qupx_build_args *a) {
  void *u = a->a;
  bool desc = ctx->pending_neg;
  // Descending order arrives through pending_neg, the same field negation uses. It is cleared
  // before the checks so that it cannot reach a later clause.
  ctx->pending_neg = 0;
  if (kind_of(u) != QUPX_KIND_STRING) QUPX_RAISE(ctx, "Unexpected type for order by: %d", (int)kind_of(u));
  QUPX_STRING *s = (QUPX_STRING *)u;
  // A position has no name to order by; it is refused rather than ordering by a field "?n".
  if ((s->flags & QUPX_STR_PLACEHOLDER) && s->value[0] == '?')
    QUPX_RAISE(ctx, "Positional placeholder in order by: :%s", s->value);
  if (desc) s->flags |= QUPX_STR_DESC;
  // Clauses go to the end of the list, because their order sets which field sorts first.
  QUPX_STRING **p = &ctx->orderby;
  while (*p) p = &(*p)->next;
  *p = s;
  return 0;
}

// Pops string segments down to first, linking each to the following one (by member or next).
zvrc pop_strings(QUPX_CTX *ctx, void *first, bool by_member, QUPX_STRING **out) {
  // With by_member the strings become the segments of one path or the fields of one group.
  // Otherwise they are linked through next, as the steps of a projection. The other link is left
  // as it was, so a group keeps its members when it becomes part of a path.
  QUPX_STRING *next = nullptr;
  for (;;) {
    void *u = top_unit(ctx);
    if (!u) QUPX_RAISE(ctx, "Unbalanced stack");
    if (kind_of(u) != QUPX_KIND_STRING) QUPX_RAISE(ctx, "Unexpected type: %d", (int)kind_of(u));
    pop(ctx);
    QUPX_STRING *s = (QUPX_STRING *)u;
    if (by_member)
      s->member = next;
    else
      s->next = next;
    next = s;
    if (u == first) break;
  }
  *out = next;
  return 0;
}

// Turns each order-by clause into a parsed pointer, in clause order. The segments a and b are
// joined to /a/b before parsing. More than 64 clauses are refused and the count is set to 0.
zvrc op_orderby_finish(QUPX_CTX *ctx) {
  int n = 0;
  for (QUPX_STRING *s = ctx->orderby; s; s = s->next) n++;
  if (n > 64) {
    ctx->orderby_count = 0;
    return fail_with(ctx, QUL_ERROR_ORDERBY_MAX_LIMIT);
  }
  ctx->orderby_count = n;
  if (!n) return 0;
  ctx->orderby_ptrs = zvpool_new_array<KUL_PTR *>(ctx->pool, (size_t)n);
  if (!ctx->orderby_ptrs) return alloc_failed(ctx);
  zvxstr *path = zvxstr_create();
  if (!path) return alloc_failed(ctx);
  int i = 0;
  zvrc rc = 0;
  for (QUPX_STRING *s = ctx->orderby; s && !rc; s = s->next, i++) {
    zvxstr_clear(path);
    // Segments hang on member and clauses on next, so the inner loop stays within one path while
    // the outer one moves between paths.
    for (QUPX_STRING *seg = s; seg && !rc; seg = seg->member) {
      rc = zvxstr_cat(path, "/", 1);
      if (!rc) rc = zvxstr_cat_str(path, seg->value);
    }
    if (!rc) rc = kul_ptr_parse(zvxstr_data(path), &ctx->orderby_ptrs[i], ctx->pool);
    // The pointer's op field carries the direction: 1 for descending, 0 for ascending. The flag is
    // on the first segment, where op_orderby_clause put it.
    if (!rc) ctx->orderby_ptrs[i]->op = (s->flags & QUPX_STR_DESC) ? 1 : 0;
  }
  // Both loops stop at the first error without returning, so this buffer is released on every
  // path.
  zvxstr_destroy(path);
  return rc ? fail_with(ctx, rc) : 0;
}

zvrc op_proj_sign(QUPX_CTX *ctx, const qupx_build_args *a) {
  char *t = zvpool_strndup_simple(ctx->pool, a->text, (size_t)a->len);
  if (!t) return alloc_failed(ctx);
  // The sign is pushed as a text entry, which top_unit reports as null. Loops that pop units
  // therefore cannot take it for one of theirs.
  return push(ctx, 2, t);
}

// Applies the sign on top of the stack to the term in a->a. The term must already be off the
// stack, as op_term leaves it.
zvrc op_signed_term(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_STACK_ENTRY *e = ctx->stack_top;
  if (!e || e->kind != 2) QUPX_RAISE(ctx, "Invalid stack state");
  if (kind_of(a->a) != QUPX_KIND_PROJECTION) QUPX_RAISE(ctx, "Unexpected type: %d", (int)kind_of(a->a));
  QUPX_PROJECTION *t = (QUPX_PROJECTION *)a->a;
  if (((const char *)e->value)[0] == '-') {
    // A minus swaps inclusion for exclusion and keeps the other flags, so an excluded join is
    // still marked as a join. A plus changes nothing.
    t->flags &= (uint8_t)~QUPX_PROJ_INCLUDE;
    t->flags |= QUPX_PROJ_EXCLUDE;
  }
  pop(ctx);
  *result = t;
  // The term takes the place of its sign on the stack, where op_term_list will look for it.
  return push(ctx, 1, t);
}

// Gathers the fields of one group through member and marks each of them. op_term later knows a
// group by that mark on its first field.
zvrc op_field_group(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_STRING *first;
  zvrc rc = pop_strings(ctx, a->a, true, &first);
  if (rc) return rc;
  for (QUPX_STRING *m = first; m; m = m->member) {
    m->flags |= QUPX_STR_MEMBER;
    if (strchr(m->value, '<')) m->flags |= QUPX_STR_JOIN;
  }
  *result = first;
  return 0;
}

// Builds one projection from its path. Only the last part decides the flags: a field, a join
// written with <, or a group whose members each add their own.
zvrc op_term(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_STRING *first;
  zvrc rc = pop_strings(ctx, a->a, false, &first);
  if (rc) return rc;
  QUPX_STRING *last = first;
  while (last->next) last = last->next;
  uint8_t flags = 0;
  if (last->flags & QUPX_STR_MEMBER) {
    // A group of a plain field and a join gets both flags, while a group of plain fields gets only
    // the inclusion.
    for (QUPX_STRING *m = last; m; m = m->member) flags |= (m->flags & QUPX_STR_JOIN) ? QUPX_PROJ_JOINS : QUPX_PROJ_INCLUDE;
  } else if (strchr(last->value, '<')) {
    last->flags |= QUPX_STR_JOIN;
    flags |= QUPX_PROJ_JOINS;
  } else {
    last->flags |= QUPX_STR_FIELD;
  }
  QUPX_PROJECTION *t = unit<QUPX_PROJECTION>(ctx, QUPX_KIND_PROJECTION);
  if (!t) return alloc_failed(ctx);
  t->first = first;
  // A plain field has set no flag by now and counts as an inclusion.
  t->flags = flags ? flags : QUPX_PROJ_INCLUDE;
  *result = t;
  return 0;
}

zvrc op_all_term(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  if (kind_of(a->a) != QUPX_KIND_STRING) QUPX_RAISE(ctx, "Unexpected type: %d", (int)kind_of(a->a));
  QUPX_PROJECTION *t = unit<QUPX_PROJECTION>(ctx, QUPX_KIND_PROJECTION);
  if (!t) return alloc_failed(ctx);
  // No inclusion flag is set here. op_proj_finish recognises this term by the QUPX_STR_ALL flag on
  // its string.
  t->first = (QUPX_STRING *)a->a;
  *result = t;
  return 0;
}

// Links the terms down to a->a in the order of the text. op_proj_finish depends on that order.
zvrc op_term_list(QUPX_CTX *ctx, const qupx_build_args *a, void **result) {
  QUPX_PROJECTION *next = nullptr;
  for (;;) {
    void *u = top_unit(ctx);
    if (!u) QUPX_RAISE(ctx, "Unbalanced stack");
    if (kind_of(u) != QUPX_KIND_PROJECTION) QUPX_RAISE(ctx, "Unexpected type: %d", (int)kind_of(u));
    pop(ctx);
    QUPX_PROJECTION *t = (QUPX_PROJECTION *)u;
    t->next = next;
    next = t;
    if (u == a->a) break;
  }
  *result = next;
  return 0;
}

// Settles which terms count. For a + all + b, the all term drops a, the list starts at b, and
// has_inclusions ends up true because of b. If all comes last, the list is empty.
zvrc op_proj_finish(QUPX_CTX *ctx, const qupx_build_args *a) {
  if (!a->a || !ctx->query) QUPX_RAISE(ctx, "Invalid arguments");
  if (kind_of(a->a) != QUPX_KIND_PROJECTION) QUPX_RAISE(ctx, "Unexpected type: %d", (int)kind_of(a->a));
  QUPX_PROJECTION *list = (QUPX_PROJECTION *)a->a;
  for (QUPX_PROJECTION *t = list; t; t = t->next) {
    if (t->first && (t->first->flags & QUPX_STR_ALL)) {
      if (t->flags & QUPX_PROJ_EXCLUDE) {
        // Once everything is excluded, the remaining terms are not looked at.
        ctx->excludes_all = true;
        break;
      }
      // "all" restarts the projection: what came before it no longer counts.
      list = t->next;
      ctx->has_inclusions = false;
      continue;
    }
    if (t->flags & QUPX_PROJ_INCLUDE) ctx->has_inclusions = true;
  }
  ctx->projection = list;
  return 0;
}

}  // namespace

zvrc qupx_push_unit(QUPX_CTX *ctx, void *u) { return push(ctx, 1, u); }

// Runs one parser action. result is written only by operations that yield a unit and only on
// success, so the caller should start it at null. Placing a result on the stack is a separate step
// through qupx_push_unit, except for signed terms, which op_signed_term pushes itself.
zvrc qupx_build(QUPX_CTX *ctx, qupx_build_op op, const qupx_build_args *a, void **result) {
  switch (op) {
    case QB_PLAIN_STR: {
      QUPX_STRING *s;
      zvrc rc = new_string(ctx, a->text, a->len, (uint16_t)a->flag, &s);
      if (!rc) *result = s;
      return rc;
    }
    case QB_UNESC_STR: {
      QUPX_STRING *s = unit<QUPX_STRING>(ctx, QUPX_KIND_STRING);
      if (!s) return alloc_failed(ctx);
      s->flags = (uint16_t)a->flag;
      zvrc rc = unescaped_copy(ctx, a->text, a->len, &s->value, nullptr);
      if (!rc) *result = s;
      return rc;
    }
    case QB_PLACEHOLDER: return op_placeholder(ctx, a, result);
    case QB_NUMBER: return op_number(ctx, a, result);
    case QB_LITERAL: return op_literal(ctx, a, result);
    case QB_JSON_STR: return op_json_str(ctx, a, result);
    case QB_MEMBER: return op_member(ctx, a, result);
    case QB_MARKER: {
      QUPX_UNIT *m = zvpool_new<QUPX_UNIT>(ctx->pool);
      if (!m) return alloc_failed(ctx);
      *result = m;
      return 0;
    }
    case QB_CONTAINER: return op_container(ctx, a, result);
    case QB_STEP: return op_step(ctx, a, result);
    case QB_FILTER: return op_filter(ctx, a, result);
    case QB_CONDITION: return op_condition(ctx, a, result);
    case QB_COND_CHAIN: return op_cond_chain(ctx, a, result);
    case QB_OPERATOR: return op_operator(ctx, a, result);
    case QB_JOIN: return op_join(ctx, a, result);
    case QB_NEGATION:
    // Only a flag is set. The next operator, join or order-by clause takes it and clears it, so
    // nothing else that reads it may come in between.
    case QB_DESC: ctx->pending_neg = 1; return 0;
    case QB_BLOCK: return op_block(ctx, a, result);
    case QB_PK_BLOCK: return op_pk_block(ctx, a, result);
    case QB_QUERY: return op_query(ctx, a, result);
    case QB_APPLY: return op_apply(ctx, a);
    case QB_UPSERT: ctx->flags |= QUL_QUERY_UPSERT; return op_apply(ctx, a);
    case QB_FLAG:
      ctx->flags |= (uint8_t)a->flag;
      // A query that only counts returns no documents, so a projection built earlier is dropped.
      if (a->flag & QUL_QUERY_COUNT) ctx->projection = nullptr;
      return 0;
    case QB_SKIP_LIMIT_NUMBER: return op_skip_limit_number(ctx, a, result);
    case QB_SKIP: return op_skip_limit(ctx, a, true);
    case QB_LIMIT: return op_skip_limit(ctx, a, false);
    case QB_ORDERBY_CLAUSE: return op_orderby_clause(ctx, a);
    case QB_ORDERBY_PATH: {
      QUPX_STRING *first;
      zvrc rc = pop_strings(ctx, a->a, true, &first);
      if (!rc) *result = first;
      return rc;
    }
    case QB_ORDERBY_FINISH: return op_orderby_finish(ctx);
    case QB_PROJ_SIGN: return op_proj_sign(ctx, a);
    case QB_SIGNED_TERM: return op_signed_term(ctx, a, result);
    case QB_FIELD_GROUP: return op_field_group(ctx, a, result);
    case QB_TERM: return op_term(ctx, a, result);
    case QB_ALL_TERM: return op_all_term(ctx, a, result);
    case QB_TERM_LIST: return op_term_list(ctx, a, result);
    case QB_PROJ_FINISH: return op_proj_finish(ctx, a);
  }
  // Reached only when op is none of the listed operations.
  return fail_with(ctx, ZV_ERROR_ASSERTION);
}

zvrc qupx_ctx_create(QUPX_CTX **out, const char *text) {
  if (!out || !text) return ZV_ERROR_INVALID_ARGS;
  *out = nullptr;
  // The zeroed memory is the starting state: an empty stack, no error, empty chains and positional
  // numbers from 0.
  QUPX_CTX *ctx = (QUPX_CTX *)calloc(1, sizeof(QUPX_CTX));
  if (!ctx) return zvrc_with_errno(ZV_ERROR_ALLOC, errno);
  ctx->error_text = zvxstr_create();
  // Each allocation is tried only if the one before it succeeded, so the single test of ctx->text
  // covers all three.
  ctx->pool = ctx->error_text ? zvpool_create(4096) : nullptr;
  ctx->text = ctx->pool ? zvpool_strdup_simple(ctx->pool, text) : nullptr;
  if (!ctx->text) {
    // errno is saved before the cleanup calls, which may change it.
    int e = errno ? errno : ENOMEM;
    zvpool_destroy(ctx->pool);
    zvxstr_destroy(ctx->error_text);
    free(ctx);
    return zvrc_with_errno(ZV_ERROR_ALLOC, e);
  }
  *out = ctx;
  return 0;
}

// Frees the context with every unit and text in its pool, so no pointer into the parse tree may be
// used afterwards. The caller's pointer is cleared, which makes a second call do nothing.
void qupx_ctx_destroy(QUPX_CTX **pctx) {
  if (!pctx || !*pctx) return;
  QUPX_CTX *ctx = *pctx;
  while (ctx->stack_top) pop(ctx);  // heap entries left by an abandoned parse
  zvpool_destroy(ctx->pool);
  zvxstr_destroy(ctx->error_text);
  free(ctx);
  *pctx = nullptr;
}
