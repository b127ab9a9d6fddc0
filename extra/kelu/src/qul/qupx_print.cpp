// Prints a parse tree back as query text through a KUL_PRINTER: single conditions for the
// explain log, whole queries for diagnostics. Names lose their quoting (except a condition's
// left side), positional placeholders print as ":?". Only reads the tree.
#include <cinttypes>
#include <cstring>

#include "qul.h"

namespace {

// The length goes out as -1 because callers hold only C strings; single characters travel through
// emit_ch instead, as a null text with a repeat count of 1.
zvrc emit(KUL_PRINTER pr, void *o, const char *s) { return pr(s, -1, 0, 0, o); }
zvrc emit_ch(KUL_PRINTER pr, void *o, char c) { return pr(nullptr, 0, c, 1, o); }

// Used where the tree has a shape the printer cannot express. The returned code is nonzero for the
// callers' rc checks, so printing stops at that point.
zvrc assertion() { return zvrc_report(ZV_ERROR_ASSERTION); }

bool is_placeholder(const QUPX_STRING *s) { return s->flags & QUPX_STR_PLACEHOLDER; }

// A value starting with '?' is positional and whatever follows that mark is dropped, so "?1"
// prints as ":?" while "v" prints as ":v".
zvrc emit_placeholder(KUL_PRINTER pr, void *o, const QUPX_STRING *s) {
  zvrc rc = emit_ch(pr, o, ':');
  if (!rc) rc = s->value[0] == '?' ? emit_ch(pr, o, '?') : emit(pr, o, s->value);
  return rc;
}

// A right side, a primary key or a skip/limit value.
zvrc emit_value(KUL_PRINTER pr, void *o, const QUPX_UNIT *u) {
  // A missing unit means a malformed tree here, so it is reported rather than printed as nothing.
  // Callers with an optional value test it first, as print_options does for skip and limit.
  if (!u) return assertion();
  switch (u->kind) {
    case QUPX_KIND_JSON: return kul_node_as_json(&((const QUPX_JSON *)u)->node, pr, o, 0);
    case QUPX_KIND_STRING: {
      const QUPX_STRING *s = (const QUPX_STRING *)u;
      return is_placeholder(s) ? emit_placeholder(pr, o, s) : emit(pr, o, s->value);
    }
    case QUPX_KIND_INTEGER: {
      // The longest 64-bit value, -9223372036854775808, takes 20 characters plus the terminator,
      // so 32 bytes cannot truncate it.
      char buf[32];
      snprintf(buf, sizeof buf, "%" PRId64, ((const QUPX_INTEGER *)u)->value);
      return emit(pr, o, buf);
    }
    default: return assertion();
  }
}

// An element without a join prints nothing and counts as success, so the loops can call this for
// each element without singling out the first one.
zvrc print_join(const QUPX_JOIN *j, KUL_PRINTER pr, void *o) {
  return j ? qupx_print_op(j->op, j->negated, pr, o) : 0;
}

// The join belongs to the later expression and is printed before it. Two conditions on a and b
// linked by "and" come out as "[a = 1 and b = 2]", the spaces around the operators coming from
// qupx_print_op.
zvrc print_chain(const QUPX_EXPR *e, KUL_PRINTER pr, void *o) {
  zvrc rc = emit_ch(pr, o, '[');
  for (; e && !rc; e = e->next) {
    rc = print_join(e->join, pr, o);
    if (!rc) rc = qupx_print_expr(e, pr, o);
  }
  if (!rc) rc = emit_ch(pr, o, ']');
  return rc;
}

// An anchor "c" followed by a step "a" and an expression step gives "@c/a/[v = 3]". Without an
// anchor the text starts at the first slash.
zvrc print_filter(const QUPX_FILTER *f, KUL_PRINTER pr, void *o) {
  zvrc rc = 0;
  if (f->anchor) {
    rc = emit_ch(pr, o, '@');
    if (!rc) rc = emit(pr, o, f->anchor);
  }
  for (const QUPX_STEP *s = f->first; s && !rc; s = s->next) {
    rc = emit_ch(pr, o, '/');
    // Leave at once: the branches below assign rc and would overwrite this failure.
    if (rc) break;
    if (s->skind == QUPX_STEP_EXPR)
      rc = print_chain((const QUPX_EXPR *)s->value, pr, o);
    else if (s->value && s->value->kind == QUPX_KIND_STRING)
      rc = emit(pr, o, ((const QUPX_STRING *)s->value)->value);
    else
      rc = assertion();
  }
  return rc;
}

zvrc print_segment_name(const QUPX_STRING *s, KUL_PRINTER pr, void *o) {
  return is_placeholder(s) ? emit_placeholder(pr, o, s) : emit(pr, o, s->value);
}

// The sign comes from the exclude flag, but a leading inclusion has none and a leading exclusion
// needs something to subtract from. Excluding /a and then including /b therefore prints "| all -
// /a + /b", while including both prints "| /a + /b".
zvrc print_projection(const QUPX_PROJECTION *t, KUL_PRINTER pr, void *o) {
  zvrc rc = emit(pr, o, "\n|");
  for (bool first = true; t && !rc; t = t->next, first = false) {
    rc = emit_ch(pr, o, ' ');
    if (!rc && !first) rc = emit(pr, o, (t->flags & QUPX_PROJ_EXCLUDE) ? "- " : "+ ");
    if (!rc && first && (t->flags & QUPX_PROJ_EXCLUDE)) rc = emit(pr, o, "all - ");
    for (const QUPX_STRING *s = t->first; s && !rc; s = s->next) {
      // A segment flagged as "all" stands by itself, without the slash that introduces a path
      // segment.
      if (!(s->flags & QUPX_STR_ALL)) rc = emit_ch(pr, o, '/');
      if (rc) break;
      if (s->flags & QUPX_STR_MEMBER) {
        rc = emit_ch(pr, o, '{');
        // The segment itself is the first alternative and the member links lead to the others, so
        // a with member b prints as "/{a,b}".
        for (const QUPX_STRING *m = s; m && !rc; m = m->member) {
          if (m != s) rc = emit_ch(pr, o, ',');
          if (!rc) rc = print_segment_name(m, pr, o);
        }
        if (!rc) rc = emit_ch(pr, o, '}');
      } else {
        rc = print_segment_name(s, pr, o);
      }
    }
  }
  return rc;
}

// Each further sort key starts on an indented line, and skip and limit share one line after the
// keys. Keys /a ascending and /b descending with skip 5 give "| asc /a", then "  desc /b", then "
// skip 5". The caller must check that at least one option is set, or a bare "|" is printed.
zvrc print_options(const QUPX_CTX *ctx, KUL_PRINTER pr, void *o) {
  zvrc rc = emit(pr, o, "\n|");
  for (const QUPX_STRING *c = ctx->orderby; c && !rc; c = c->next) {
    if (c != ctx->orderby) rc = emit(pr, o, "\n ");
    if (!rc) rc = emit(pr, o, (c->flags & QUPX_STR_DESC) ? " desc " : " asc ");
    if (rc) break;
    // A placeholder stands for the whole sort path, so it gets no slash and its member links are
    // not followed.
    if (is_placeholder(c)) {
      rc = emit_placeholder(pr, o, c);
      continue;
    }
    // Here member links the segments of one path (/a/b), unlike in a projection, where it links
    // alternatives; next leads to the following sort key.
    for (const QUPX_STRING *seg = c; seg && !rc; seg = seg->member) {
      rc = emit_ch(pr, o, '/');
      if (!rc) rc = emit(pr, o, seg->value);
    }
  }
  if (!rc && ctx->orderby && (ctx->skip || ctx->limit)) rc = emit(pr, o, "\n ");
  if (!rc && ctx->skip) {
    rc = emit(pr, o, " skip ");
    if (!rc) rc = emit_value(pr, o, ctx->skip);
  }
  if (!rc && ctx->limit) {
    rc = emit(pr, o, " limit ");
    if (!rc) rc = emit_value(pr, o, ctx->limit);
  }
  return rc;
}

}  // namespace

zvrc qupx_print_op(int kind, bool negated, KUL_PRINTER pr, void *o) {
  // Indexed by the operator code itself, so the order must follow the numbering from QUPX_OP_GT to
  // QUPX_OP_TILDE. The null entries are never read: the default case checks that range first.
  static const char *const spell[] = {nullptr, nullptr, nullptr, nullptr, ">", ">=", "<", "<=", "in", "ni", "re", "~"};
  zvrc rc = emit_ch(pr, o, ' ');
  if (rc) return rc;
  // Where the negation goes depends on the operator: after a join (" and not "), fused with
  // equality (" != ") and before the others (" not in ").
  switch (kind) {
    case QUPX_OP_AND:
    case QUPX_OP_OR:
      rc = emit(pr, o, kind == QUPX_OP_AND ? "and " : "or ");
      if (!rc && negated) rc = emit(pr, o, "not ");
      return rc;
    case QUPX_OP_EQ:
      if (negated) rc = emit_ch(pr, o, '!');
      return rc ? rc : emit(pr, o, "= ");
    default:
      // Unlike a malformed unit, an unknown code is only logged: the caller gets success and the
      // text goes on after the space already sent.
      if (kind < QUPX_OP_GT || kind > QUPX_OP_TILDE) {
        zvlog_text(ZVLOG_ERROR, ZV_ERROR_ASSERTION, __FILE__, __LINE__, "");
        return 0;
      }
      if (negated) rc = emit(pr, o, "not ");
      if (!rc) rc = emit(pr, o, spell[kind]);
      return rc ? rc : emit_ch(pr, o, ' ');
  }
}

zvrc qupx_print_expr(const QUPX_EXPR *e, KUL_PRINTER pr, void *o) {
  if (!e || !pr) return ZV_ERROR_INVALID_ARGS;
  zvrc rc;
  const QUPX_UNIT *l = e->left;
  if (l && l->kind == QUPX_KIND_STRING) {
    const QUPX_STRING *s = (const QUPX_STRING *)l;
    bool q = s->flags & QUPX_STR_QUOTED;
    rc = q ? emit_ch(pr, o, '"') : 0;
    if (!rc) rc = emit(pr, o, s->value);
    if (!rc && q) rc = emit_ch(pr, o, '"');
  } else if (l && l->kind == QUPX_KIND_EXPR) {
    rc = emit_ch(pr, o, '[');
    if (!rc) rc = qupx_print_expr((const QUPX_EXPR *)l, pr, o);
    if (!rc) rc = emit_ch(pr, o, ']');
  } else {
    return assertion();
  }
  if (rc) return rc;
  const QUPX_UNIT *op = e->op;
  // The operator may be stored as an operator unit or as a join unit; both carry a code and a
  // negation flag, so one printer serves both.
  if (op && op->kind == QUPX_KIND_OP)
    rc = qupx_print_op(((const QUPX_OP *)op)->op, ((const QUPX_OP *)op)->negated, pr, o);
  else if (op && op->kind == QUPX_KIND_JOIN)
    rc = qupx_print_op(((const QUPX_JOIN *)op)->op, ((const QUPX_JOIN *)op)->negated, pr, o);
  else
    return assertion();
  if (rc) return rc;
  const QUPX_UNIT *r = e->right;
  // Stricter than emit_value, which also takes integers because skip, limit and primary keys use
  // them; a bare integer unit is no valid right side.
  if (!r || (r->kind != QUPX_KIND_JSON && r->kind != QUPX_KIND_STRING)) return assertion();
  return emit_value(pr, o, r);
}

zvrc qupx_print_block(const QUPX_QUERY *q, const QUPX_BLOCK *b, KUL_PRINTER pr, void *o) {
  if (!b || !pr) return ZV_ERROR_INVALID_ARGS;
  zvrc rc = 0;
  // A primary key lookup replaces the element list and returns before any parentheses: anchor "c"
  // with key 5 prints "@c/=5".
  if (b->flags & QUPX_BLOCK_PK) {
    if (b->anchor) {
      rc = emit_ch(pr, o, '@');
      if (!rc) rc = emit(pr, o, b->anchor);
    }
    if (!rc) rc = emit(pr, o, "/=");
    if (rc) return rc;
    return b->key ? emit_value(pr, o, b->key) : assertion();
  }
  // Only the query's own top block goes without parentheses. With a null q there is no top block
  // to compare with, so the given block is parenthesised too.
  bool nested = !q || q->ctx->filter != b;
  if (nested) rc = emit_ch(pr, o, '(');
  for (const QUPX_ELEMENT *e = b->first; e && !rc; e = e->next) {
    rc = print_join(e->join, pr, o);
    if (rc) break;
    if (e->kind == QUPX_KIND_FILTER)
      rc = print_filter((const QUPX_FILTER *)e, pr, o);
    else if (e->kind == QUPX_KIND_BLOCK)
      rc = qupx_print_block(q, (const QUPX_BLOCK *)e, pr, o);
    else
      rc = assertion();
  }
  if (!rc && nested) rc = emit_ch(pr, o, ')');
  return rc;
}

// The clauses come out in a fixed order: filter, then delete or apply/upsert, then projection,
// then options. Delete excludes apply, and an apply placeholder is preferred to an apply document.
zvrc qupx_print_query(const QUPX_QUERY *q, KUL_PRINTER pr, void *o) {
  if (!q || !pr || !q->ctx) return ZV_ERROR_INVALID_ARGS;
  const QUPX_CTX *ctx = q->ctx;
  zvrc rc = qupx_print_block(q, ctx->filter, pr, o);
  if (!rc && (ctx->flags & QUL_QUERY_DEL)) {
    rc = emit(pr, o, "\n| del ");
  } else if (!rc && (ctx->apply || ctx->apply_ph || (ctx->flags & QUL_QUERY_UPSERT))) {
    rc = emit(pr, o, (ctx->flags & QUL_QUERY_UPSERT) ? "\n| upsert " : "\n| apply ");
    if (!rc && ctx->apply_ph) rc = emit(pr, o, ctx->apply_ph);
    else if (!rc && ctx->apply) rc = kul_node_as_json(ctx->apply, pr, o, 0);
  }
  if (!rc && ctx->projection) rc = print_projection(ctx->projection, pr, o);
  if (!rc && (ctx->orderby || ctx->skip || ctx->limit)) rc = print_options(ctx, pr, o);
  return rc;
}
