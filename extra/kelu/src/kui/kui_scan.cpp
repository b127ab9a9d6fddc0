// Where a query's candidates come from: the primary keys of a "/=" query, one index of the
// collection, or the whole collection (highest id first; "inverse": lowest first). Each
// scanner hands ids to the execution's collector and moves as the collector answers.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "kui_key.h"
#include "kui_scan.h"
#include "zvconv.h"

namespace {

void log_text(kelu_exec_state *es, const char *text) {
  if (es->ctx->log) (void)zvxstr_cat_str(es->ctx->log, text);
}

uint8_t opposite(uint8_t op) { return op == ZVKV_CURSOR_NEXT ? ZVKV_CURSOR_PREV : ZVKV_CURSOR_NEXT; }

zvrc full_scanner(kelu_exec_state *es) {
  ZVKV_CURSOR *cur = nullptr;
  zvrc rc = zvkv_cursor_open(es->coll->db, &cur, es->start_op, nullptr);
  if (rc) return rc == ZVKV_ERROR_NOTFOUND ? 0 : rc;
  int64_t step = 1;
  while (step && !(rc = zvkv_cursor_to(cur, step > 0 ? es->step_op : opposite(es->step_op)))) {
    int64_t id = 0, compound = 0;
    size_t full = 0;
    if ((rc = zvkv_cursor_copy_key(cur, &id, sizeof id, &full, &compound))) break;
    if (full != 8) {
      rc = zvrc_report(ZVKV_ERROR_CORRUPTED);
      break;
    }
    step = 1;
    bool matched;
    if ((rc = kelu_collect(es, cur, id, &step, &matched))) break;
  }
  zvrc crc = zvkv_cursor_close(&cur);
  if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
  return rc ? rc : crc;
}

zvrc pk_scanner(kelu_exec_state *es) {
  QUPX_BLOCK *b = es->ctx->q->ctx->filter;
  zvrc rc = 0;
  QUL_VALUE *v = qul_unit_value(es->ctx->q->ctx, b->key, &rc);
  if (!v) return rc;
  int64_t step = 1, id;
  bool matched;
  if (v->type == QUL_VALUE_JSON && v->v.node && v->v.node->type == KUL_TYPE_ARRAY) {
    KUL_NODE *first = v->v.node->child;
    for (KUL_NODE *e = first; e && step;) {
      QUL_VALUE ev = qul_value_from_node(e);
      if (qul_pk_value(&ev, &id) && id > 0) {
        step = 1;
        if ((rc = kelu_collect(es, nullptr, id, &step, &matched))) return rc;
      }
      if (step > 0)
        e = e->next;
      else
        e = e == first ? nullptr : e->prev;
    }
    return 0;
  }
  if (qul_pk_value(v, &id) && id > 0) rc = kelu_collect(es, nullptr, id, &step, &matched);
  return rc;
}


// --- Index selection -------------------------------------------------------------------------------
// An index only proposes candidates; the matcher still decides every document (no condition is
// taken as guaranteed), so results never depend on which index, if any, is used. An index
// serves "=" and "in" (values of its own type) by reading every key under which the matcher
// could find an equal value (past 2^53 also the keys of integers and doubles that round alike);
// a text index serves "~" by the keys that begin with it (and the key "0" of negative zeros,
// which read "-0") and a pair
// of text bounds where text_range_safe holds. Index keys are typed and lossy (the text "9"
// sorts above the number 10, an integer index keeps 2.9 as 2), so in general no key order is
// the matcher's or the sorter's order. An integer index whose every document holds an integer
// (or nothing) under a one-step pointer is the exception (KUIDX::foreign is 0): there, integer
// bounds select exactly the keys in range, and an order-by on that pointer alone walks its keys
// in order, taking equal keys in the full scan's order, which is the sorter's order for ties.
// Other ranges run as full scans.

bool value_fits(const KUIDX *x, const QUL_VALUE *v) {
  if (!v) return false;
  if (x->mode & KELU_IDX_STR) return v->type == QUL_VALUE_STR && v->v.str[0];
  return v->type == QUL_VALUE_I64 || v->type == QUL_VALUE_F64;
}

// Every value whose key can hold documents the matcher finds equal to v: the matcher compares
// across types (the number 7 equals the text "7", true equals any non-zero number).
void probe_values(const KUIDX *x, const QUL_VALUE &v, QUL_VALUE out[5], int *n) {
  *n = 0;
  out[(*n)++] = v;
  QUL_VALUE e{};
  if (x->mode & KELU_IDX_STR) {
    e.type = QUL_VALUE_I64;
    e.v.i64 = zvconv_atoi(v.v.str);
    out[(*n)++] = e;
    e.type = QUL_VALUE_F64;
    e.v.f64 = (double)zvconv_atof(v.v.str);
    out[(*n)++] = e;
    if (!strcmp(v.v.str, "true") || !strcmp(v.v.str, "false")) {
      e.type = QUL_VALUE_BOOL;
      e.v.vbool = v.v.str[0] == 't';
      out[(*n)++] = e;
    }
    return;
  }
  e.type = QUL_VALUE_BOOL;
  e.v.vbool = v.type == QUL_VALUE_I64 ? v.v.i64 != 0 : v.v.f64 != 0.0;
  out[(*n)++] = e;
}

bool in_fits(const KUIDX *x, const QUL_VALUE *v) {
  if (!v || v->type != QUL_VALUE_JSON || !v->v.node || v->v.node->type != KUL_TYPE_ARRAY) return false;
  int n = 0;
  for (KUL_NODE *e = v->v.node->child; e; e = e->next, n++) {
    QUL_VALUE ev = qul_value_from_node(e);
    if (!value_fits(x, &ev)) return false;
  }
  return n > 0 && (n < 10 || (n < 500 && x->rnum > 1399));
}

bool filter_usable(const QUPX_FILTER *f) {
  for (const QUPX_STEP *s = f->first; s; s = s->next) {
    if (s->skind == QUPX_STEP_ANY || s->skind == QUPX_STEP_ANY_DEPTH) return false;
    if (s->skind != QUPX_STEP_EXPR) continue;
    for (const QUPX_EXPR *e = (const QUPX_EXPR *)s->value; e; e = e->next) {
      const QUPX_OP *op = (const QUPX_OP *)e->op;
      if (op->negated || op->op == QUPX_OP_RE) return false;
      if (e->join && (e->join->negated || e->join->op == QUPX_OP_OR)) return false;
      if (!e->left || e->left->kind != QUPX_KIND_STRING) return false;
      if (((const QUPX_STRING *)e->left)->flags & (QUPX_STR_STAR | QUPX_STR_DOUBLE_STAR)) return false;
    }
  }
  return true;
}

const char *step_name(const QUPX_STEP *s) {
  if (s->skind == QUPX_STEP_FIELD) return ((const QUPX_STRING *)s->value)->value;
  if (s->skind == QUPX_STEP_EXPR) return ((const QUPX_STRING *)((const QUPX_EXPR *)s->value)->left)->value;
  return nullptr;
}

// Text bounds lo..hi on a text index. The matcher orders texts shorter first, so only texts of
// the bounds' common length can lie between them, and those are exactly the keys between lo and
// hi in byte order. Values of other types compare differently and are found by exact keys:
// integers against atoi of the bounds (at most 65 of them), doubles against atof (only when
// both bounds read as the same finite number), booleans under their two keys; null is below
// every non-empty text. A NaN (never indexed) equals every text, so one bound must be strict.
bool text_range_safe(const char *lo, const char *hi, bool strict) {
  if (!strict || !lo[0] || strlen(lo) != strlen(hi)) return false;
  int64_t ai = zvconv_atoi(lo), bi = zvconv_atoi(hi);
  if (bi >= ai && (uint64_t)bi - (uint64_t)ai > 64) return false;
  long double a = zvconv_atof(lo), b = zvconv_atof(hi);
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  return !(a < b);
}

int rank(const kui_candidate &c) {
  switch (((const QUPX_OP *)c.first->op)->op) {
    case QUPX_OP_EQ: return 10;
    case QUPX_OP_IN: return 9;
    case QUPX_OP_TILDE: return 6;
    case QUPX_OP_GT:
    case QUPX_OP_GTE: return 7;
    case QUPX_OP_LT:
    case QUPX_OP_LTE: return 5;
    default: return 0;
  }
}

zvrc candidate_of(kelu_exec_state *es, KUIDX *x, QUPX_FILTER *f, std::vector<kui_candidate> *out) {
  int n = x->ptr->cnt;
  const QUPX_STEP *s = f->first;
  for (int i = 0; i < n; i++, s = s->next) {
    if (!s) return 0;
    const char *name = step_name(s);
    if (!name || strcmp(name, x->ptr->n[i])) return 0;
    if (i == n - 1 && s->skind != QUPX_STEP_EXPR) return 0;
  }
  s = f->first;
  for (int i = 1; i < n; i++) s = s->next;
  kui_candidate c;
  c.idx = x;
  c.filter = f;
  QUPX_CTX *qc = es->ctx->q->ctx;
  QUPX_EXPR *tilde = nullptr;
  std::vector<QUPX_EXPR *> lowers, uppers, ilowers, iuppers;
  const char *key = x->ptr->n[n - 1];
  for (QUPX_EXPR *e = (QUPX_EXPR *)s->value; e; e = e->next) {
    if (strcmp(((QUPX_STRING *)e->left)->value, key)) continue;
    zvrc rc = 0;
    QUL_VALUE *v = qul_unit_value(qc, e->right, &rc);
    if (!v) return rc;
    int op = ((QUPX_OP *)e->op)->op;
    if (op == QUPX_OP_EQ && value_fits(x, v)) {
      c.first = e;
      c.start = ZVKV_CURSOR_EQ;
      break;
    }
    if (op == QUPX_OP_IN && in_fits(x, v)) {
      c.first = e;
      c.start = ZVKV_CURSOR_EQ;
      break;
    }
    // A prefix of a text index's keys is the matcher's prefix too: keys are the values' texts.
    if (op == QUPX_OP_TILDE && !c.first && (x->mode & KELU_IDX_STR) && v->type == QUL_VALUE_STR && v->v.str[0]) {
      tilde = e;
      continue;
    }
    if ((x->mode & KELU_IDX_STR) && v->type == QUL_VALUE_STR) {
      try {
        if ((op == QUPX_OP_GT || op == QUPX_OP_GTE) && v->v.str[0]) lowers.push_back(e);
        if (op == QUPX_OP_LT || op == QUPX_OP_LTE) uppers.push_back(e);
      } catch (const std::bad_alloc &) {
        return zvrc_alloc_error();
      }
    }
    if ((x->mode & KELU_IDX_F64) && x->ptr->cnt == 1 &&
        (v->type == QUL_VALUE_I64 || (v->type == QUL_VALUE_F64 && std::isfinite(v->v.f64)))) {
      try {
        if (op == QUPX_OP_GT || op == QUPX_OP_GTE) ilowers.push_back(e);
        if (op == QUPX_OP_LT || op == QUPX_OP_LTE) iuppers.push_back(e);
      } catch (const std::bad_alloc &) {
        return zvrc_alloc_error();
      }
    }
    if ((x->mode & KELU_IDX_I64) && x->ptr->cnt == 1 && v->type == QUL_VALUE_I64) {
      try {
        if (op == QUPX_OP_GT || op == QUPX_OP_GTE) ilowers.push_back(e);
        if (op == QUPX_OP_LT || op == QUPX_OP_LTE) iuppers.push_back(e);
      } catch (const std::bad_alloc &) {
        return zvrc_alloc_error();
      }
    }
    // Any other range is left to the full scan (see text_range_safe).
  }
  for (size_t i = 0; !c.first && i < lowers.size(); i++)
    for (size_t j = 0; !c.first && j < uppers.size(); j++) {
      zvrc rc = 0;
      QUL_VALUE *lo = qul_unit_value(qc, lowers[i]->right, &rc);
      QUL_VALUE *hi = lo ? qul_unit_value(qc, uppers[j]->right, &rc) : nullptr;
      if (!hi) return rc;
      bool strict = ((QUPX_OP *)lowers[i]->op)->op == QUPX_OP_GT || ((QUPX_OP *)uppers[j]->op)->op == QUPX_OP_LT;
      if (!text_range_safe(lo->v.str, hi->v.str, strict)) continue;
      c.first = lowers[i];
      c.second = uppers[j];
      c.start = ZVKV_CURSOR_GE;
      c.step = ZVKV_CURSOR_PREV;
    }
  if (!c.first && tilde) {
    c.first = tilde;
    c.start = ZVKV_CURSOR_GE;
    c.step = ZVKV_CURSOR_PREV;
  }
  // Whether the index fits (KUIDX::foreign) is settled when the candidate is chosen.
  // A decimal index needs the lower bound to start from.
  bool dec = x->mode & KELU_IDX_F64;
  if (!c.first && (!ilowers.empty() || (!dec && !iuppers.empty()))) {
    c.first = ilowers.empty() ? iuppers[0] : ilowers[0];
    c.second = !ilowers.empty() && !iuppers.empty() ? iuppers[0] : nullptr;
    (dec ? c.num_range : c.int_range) = true;
    c.start = ZVKV_CURSOR_GE;
    c.step = ZVKV_CURSOR_PREV;
  }
  if (!c.first) return 0;
  try {
    out->push_back(c);
  } catch (const std::bad_alloc &) {
    return zvrc_alloc_error();
  }
  return 0;
}

zvrc collect_candidates(kelu_exec_state *es, QUPX_BLOCK *b, std::vector<kui_candidate> *out) {
  for (QUPX_ELEMENT *e = b->first; e; e = e->next)
    if (e->join && e->join->op == QUPX_OP_OR) return 0;
  for (QUPX_ELEMENT *e = b->first; e && out->size() < 127; e = e->next) {
    if (e->join && e->join->negated) continue;
    zvrc rc = 0;
    if (e->kind == QUPX_KIND_BLOCK) {
      rc = collect_candidates(es, (QUPX_BLOCK *)e, out);
    } else if (e->kind == QUPX_KIND_FILTER && filter_usable((QUPX_FILTER *)e)) {
      for (KUIDX *x = es->coll->indexes; x && !rc; x = x->next) rc = candidate_of(es, x, (QUPX_FILTER *)e, out);
    }
    if (rc) return rc;
  }
  return 0;
}

const char *op_name(uint8_t op) {
  static const char *const names[] = {"",
                                      "ZVKV_CURSOR_BEFORE_FIRST",
                                      "ZVKV_CURSOR_AFTER_LAST",
                                      "ZVKV_CURSOR_NEXT",
                                      "ZVKV_CURSOR_PREV",
                                      "ZVKV_CURSOR_EQ",
                                      "ZVKV_CURSOR_GE"};
  return op < 7 ? names[op] : "";
}

// --- Index scanners -----------------------------------------------------------------------------------
// An index scan first gathers the ids of every key that can hold a match (a set, so a document
// under several keys comes once), then hands them to the collector in the order of the full
// scan. The matched documents, and so skip, limit and the sorter's input, are then those of
// the full scan; and an apply that changes the index cannot bring a document back.

zvrc gather(kelu_exec_state *es, int64_t id) {
  try {
    es->visited.insert(id);
  } catch (const std::bad_alloc &) {
    return zvrc_alloc_error();
  }
  return 0;
}

// Exact key: every document under it.
zvrc scan_key(kelu_exec_state *es, const KUI_KEY &k) {
  KUIDX *x = es->cand.idx;
  ZVKV_VAL key{k.data, k.size, 0};
  if (x->mode & KELU_IDX_UNIQUE) {
    uint8_t buf[16];
    size_t full = 0;
    zvrc rc = zvkv_get_copy(x->db, &key, buf, sizeof buf, &full);
    if (rc == ZVKV_ERROR_NOTFOUND) return 0;
    if (rc) return rc;
    uint64_t id;
    if (full > 10 || !kui_uid_decode(buf, full, &id)) return zvrc_report(ZVKV_ERROR_CORRUPTED);
    return gather(es, (int64_t)id);
  }
  ZVKV_CURSOR *cur = nullptr;
  zvrc rc = zvkv_cursor_open(x->db, &cur, ZVKV_CURSOR_GE, &key);
  if (rc) return rc == ZVKV_ERROR_NOTFOUND ? 0 : rc;
  do {
    bool same = false;
    int64_t compound = 0;
    if ((rc = zvkv_cursor_is_matched_key(cur, &key, &same, &compound)) || !same) break;
    if ((rc = gather(es, compound))) break;
  } while (!(rc = zvkv_cursor_to(cur, ZVKV_CURSOR_PREV)));
  zvrc crc = zvkv_cursor_close(&cur);
  if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
  return rc ? rc : crc;
}

zvrc scan_value(kelu_exec_state *es, const QUL_VALUE *v) {
  KUI_KEY k;
  zvrc rc = kui_key_of_value(es->cand.idx->mode, v, &k);
  if (!rc && k.size) rc = scan_key(es, k);
  kui_key_dispose(&k);
  return rc;
}

// Walks the keys from the smallest one at or above lo upwards while more(key) holds.
template <typename F>
zvrc scan_from(kelu_exec_state *es, const void *lo, size_t lo_size, F more) {
  KUIDX *x = es->cand.idx;
  ZVKV_VAL key{(void *)lo, lo_size, 0};
  ZVKV_CURSOR *cur = nullptr;
  zvrc rc = zvkv_cursor_open(x->db, &cur, ZVKV_CURSOR_GE, &key);
  if (rc) return rc == ZVKV_ERROR_NOTFOUND ? 0 : rc;
  bool unique = x->mode & KELU_IDX_UNIQUE;
  do {
    ZVKV_VAL k{}, val{};
    if ((rc = zvkv_cursor_get(cur, &k, unique ? &val : nullptr))) break;
    bool in = more((const uint8_t *)k.data, k.size);
    int64_t id = (int64_t)k.compound;
    if (in && unique) {
      uint64_t u = 0;
      if (val.size > 10 || !kui_uid_decode((const uint8_t *)val.data, val.size, &u)) rc = zvrc_report(ZVKV_ERROR_CORRUPTED);
      id = (int64_t)u;
    }
    zvkv_kv_dispose(&k, &val);
    if (rc || !in) break;
    if ((rc = gather(es, id))) break;
  } while (!(rc = zvkv_cursor_to(cur, ZVKV_CURSOR_PREV)));
  zvrc crc = zvkv_cursor_close(&cur);
  if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
  return rc ? rc : crc;
}

// The integers a that the matcher finds equal to the double d, (double)a == d: none unless d
// is whole; past 2^53 a run of neighbours rounds to the same double.
bool ints_equal_to(double d, int64_t *lo, int64_t *hi) {
  if (!(d >= -0x1p63 && d <= 0x1p63) || d != std::trunc(d)) return false;
  // Halfway to the neighbouring doubles, exact in long double.
  long double l = ((long double)d + std::nextafter(d, -INFINITY)) / 2;
  long double h = ((long double)d + std::nextafter(d, INFINITY)) / 2;
  int64_t a = l <= -0x1p63L ? INT64_MIN : (int64_t)std::ceil(l);
  int64_t b = h >= 0x1p63L ? INT64_MAX : (int64_t)std::floor(h);
  while (a < b && (double)a != d) a++;  // a halfway integer may round to the other neighbour
  while (b > a && (double)b != d) b--;
  if ((double)a != d) return false;
  *lo = a;
  *hi = b;
  return true;
}

// Every key of an integer or decimal index between the keys of the integers lo and hi.
zvrc scan_int_range(kelu_exec_state *es, int64_t lo, int64_t hi) {
  uint8_t mode = es->cand.idx->mode;
  QUL_VALUE a{};
  a.type = QUL_VALUE_I64;
  a.v.i64 = lo;
  KUI_KEY ka, kb;
  zvrc rc = kui_key_of_value(mode, &a, &ka);
  if (rc) return rc;
  a.v.i64 = hi;
  if ((rc = kui_key_of_value(mode, &a, &kb))) {
    kui_key_dispose(&ka);
    return rc;
  }
  if (mode & KELU_IDX_I64) {
    rc = scan_from(es, ka.data, ka.size, [&](const uint8_t *k, size_t n) {
      return n == kb.size && memcmp(k, kb.data, n) <= 0;  // sign-flipped big-endian: byte order
    });
  } else {
    long double top = (long double)hi;
    rc = scan_from(es, ka.data, ka.size, [&](const uint8_t *k, size_t n) {
      char t[512];
      if (n >= sizeof t) return false;
      memcpy(t, k, n);
      t[n] = 0;
      return zvconv_atof(t) <= top;
    });
  }
  kui_key_dispose(&ka);
  kui_key_dispose(&kb);
  return rc;
}

// Past 2^53 the matcher compares an integer with a double as two doubles, so a number of the
// query also stands for the keys of the other type's values that round alike: an integer for
// its double, a double for every integer that rounds to it.
zvrc scan_number_neighbours(kelu_exec_state *es, const QUL_VALUE &v) {
  if (!(es->cand.idx->mode & (KELU_IDX_I64 | KELU_IDX_F64))) return 0;
  if (v.type == QUL_VALUE_I64) {
    double d = (double)v.v.i64;
    if (d < 0x1p63 && (int64_t)d == v.v.i64) return 0;  // exact: the probe of v found them
    QUL_VALUE f{};
    f.type = QUL_VALUE_F64;
    f.v.f64 = d;
    return scan_value(es, &f);
  }
  int64_t lo, hi;
  if (v.type != QUL_VALUE_F64 || !ints_equal_to(v.v.f64, &lo, &hi) || lo == hi) return 0;
  return scan_int_range(es, lo, hi);
}

zvrc scan_exact(kelu_exec_state *es) {
  QUPX_CTX *qc = es->ctx->q->ctx;
  zvrc rc = 0;
  QUL_VALUE *v = qul_unit_value(qc, es->cand.first->right, &rc);
  if (!v) return rc;
  auto one = [&](const QUL_VALUE *val) -> zvrc {
    QUL_VALUE probes[5];
    int n;
    probe_values(es->cand.idx, *val, probes, &n);
    zvrc r = 0;
    for (int i = 0; i < n && !r; i++) r = scan_value(es, &probes[i]);
    if (!r) r = scan_number_neighbours(es, *val);
    return r;
  };
  if (((QUPX_OP *)es->cand.first->op)->op == QUPX_OP_IN) {
    for (KUL_NODE *e = v->v.node->child; e && !rc; e = e->next) {
      QUL_VALUE ev = qul_value_from_node(e);
      rc = one(&ev);
    }
    return rc;
  }
  return one(v);
}

// Every key that begins with the prefix.
zvrc scan_prefix(kelu_exec_state *es) {
  zvrc rc = 0;
  QUL_VALUE *v = qul_unit_value(es->ctx->q->ctx, es->cand.first->right, &rc);
  if (!v) return rc;
  const char *p = v->v.str;
  size_t plen = strlen(p);
  rc = scan_from(es, p, plen, [&](const uint8_t *k, size_t n) { return n >= plen && !memcmp(k, p, plen); });
  // A negative zero (also a negative double that rounds to zero at 8 decimals) is keyed "0",
  // but reads "-0" to the matcher.
  if (!rc && plen <= 2 && !strncmp("-0", p, plen)) {
    KUI_KEY zero;
    zero.buf[0] = '0';
    zero.data = zero.buf;
    zero.size = 1;
    rc = scan_key(es, zero);
  }
  return rc;
}

// Text bounds (text_range_safe holds): the keys from lo to hi in byte order, then the exact keys
// of the integers, doubles and booleans that the matcher may still count between them.
zvrc scan_text_range(kelu_exec_state *es) {
  QUPX_CTX *qc = es->ctx->q->ctx;
  zvrc rc = 0;
  QUL_VALUE *lo = qul_unit_value(qc, es->cand.first->right, &rc);
  QUL_VALUE *hi = lo ? qul_unit_value(qc, es->cand.second->right, &rc) : nullptr;
  if (!hi) return rc;
  const char *h = hi->v.str;
  size_t hlen = strlen(h);
  rc = scan_from(es, lo->v.str, strlen(lo->v.str), [&](const uint8_t *k, size_t n) {
    int c = memcmp(k, h, n < hlen ? n : hlen);
    return c < 0 || (c == 0 && n <= hlen);
  });
  QUL_VALUE pv{};
  pv.type = QUL_VALUE_I64;
  for (int64_t i = zvconv_atoi(lo->v.str), e = zvconv_atoi(h); !rc && i <= e; i++) {
    pv.v.i64 = i;
    rc = scan_value(es, &pv);
    if (i == INT64_MAX) break;
  }
  long double a = zvconv_atof(lo->v.str);
  if (!rc && a == zvconv_atof(h)) {
    pv.type = QUL_VALUE_F64;
    pv.v.f64 = (double)a;
    if ((long double)pv.v.f64 == a) rc = scan_value(es, &pv);
  }
  pv.type = QUL_VALUE_BOOL;
  for (int b = 0; b < 2 && !rc; b++) {
    pv.v.vbool = b;
    rc = scan_value(es, &pv);
  }
  return rc;
}

// The integer bounds of an int_range candidate; false when no integer lies between them.
bool int_bounds(kelu_exec_state *es, int64_t *lo, int64_t *hi, zvrc *rc) {
  *lo = INT64_MIN;
  *hi = INT64_MAX;
  *rc = 0;
  for (QUPX_EXPR *e : {es->cand.first, es->cand.second}) {
    if (!e) continue;
    QUL_VALUE *v = qul_unit_value(es->ctx->q->ctx, e->right, rc);
    if (!v) return false;
    if (v->type != QUL_VALUE_I64) continue;  // a bound the matcher alone applies
    int64_t b = v->v.i64;
    switch (((QUPX_OP *)e->op)->op) {
      case QUPX_OP_GTE: *lo = std::max(*lo, b); break;
      case QUPX_OP_GT:
        if (b == INT64_MAX) return false;
        *lo = std::max(*lo, b + 1);
        break;
      case QUPX_OP_LTE: *hi = std::min(*hi, b); break;
      case QUPX_OP_LT:
        if (b == INT64_MIN) return false;
        *hi = std::min(*hi, b - 1);
        break;
    }
  }
  return *lo <= *hi;
}

zvrc scan_int_bounds(kelu_exec_state *es) {
  int64_t lo, hi;
  zvrc rc;
  if (!int_bounds(es, &lo, &hi, &rc)) return rc;
  return scan_int_range(es, lo, hi);
}

// Number bounds on a decimal index, both taken inclusively: keys are the values rounded to 8
// decimals, a rounding that keeps order, so every value in range has its key between the
// bounds' keys (the matcher then decides).
zvrc scan_num_bounds(kelu_exec_state *es) {
  QUPX_CTX *qc = es->ctx->q->ctx;
  zvrc rc = 0;
  QUL_VALUE *lo = qul_unit_value(qc, es->cand.first->right, &rc);
  QUL_VALUE *hi = lo && es->cand.second ? qul_unit_value(qc, es->cand.second->right, &rc) : nullptr;
  if (!lo || (es->cand.second && !hi)) return rc;
  uint8_t mode = es->cand.idx->mode;
  KUI_KEY klo, khi;
  if ((rc = kui_key_of_value(mode, lo, &klo))) return rc;
  if (!klo.size) return 0;
  long double top = 0;
  bool bounded = hi != nullptr;
  if (bounded) {
    if ((rc = kui_key_of_value(mode, hi, &khi))) {
      kui_key_dispose(&klo);
      return rc;
    }
    char t[512];
    size_t n = khi.size < sizeof t ? khi.size : sizeof t - 1;
    memcpy(t, khi.data, n);
    t[n] = 0;
    top = zvconv_atof(t);
    kui_key_dispose(&khi);
  }
  rc = scan_from(es, klo.data, klo.size, [&](const uint8_t *k, size_t n) {
    if (!bounded) return true;
    char t[512];
    if (n >= sizeof t) return false;
    memcpy(t, k, n);
    t[n] = 0;
    return zvconv_atof(t) <= top;
  });
  kui_key_dispose(&klo);
  return rc;
}

// The order-by walk: keys from one bound to the other in the order's direction, each key's
// documents in the full scan's order, until skip + limit matches are collected.
zvrc ordered_scanner(kelu_exec_state *es) {
  int64_t lo, hi;
  zvrc rc;
  if (!int_bounds(es, &lo, &hi, &rc)) return rc;
  KUIDX *x = es->cand.idx;
  KELU_EXEC *ctx = es->ctx;
  bool desc = ctx->q->ctx->orderby_ptrs[0]->op != 0, unique = x->mode & KELU_IDX_UNIQUE;
  int64_t keep = ctx->limit == INT64_MAX || ctx->skip > INT64_MAX - ctx->limit ? 0 : ctx->skip + ctx->limit;
  QUL_VALUE b{};
  b.type = QUL_VALUE_I64;
  b.v.i64 = lo;
  KUI_KEY klo, khi;
  if ((rc = kui_key_of_value(x->mode, &b, &klo))) return rc;
  b.v.i64 = hi;
  if ((rc = kui_key_of_value(x->mode, &b, &khi))) return rc;
  ZVKV_VAL start{klo.data, klo.size, 0};
  ZVKV_CURSOR *cur = nullptr;
  rc = desc ? zvkv_cursor_open(x->db, &cur, ZVKV_CURSOR_BEFORE_FIRST, nullptr)
            : zvkv_cursor_open(x->db, &cur, ZVKV_CURSOR_GE, &start);
  if (rc) return rc == ZVKV_ERROR_NOTFOUND ? 0 : rc;
  int64_t found = 0;
  std::vector<int64_t> group;
  uint8_t gkey[8];
  bool done = false;
  auto hand = [&](int64_t id) -> zvrc {
    int64_t step = 1;
    bool matched = false;
    zvrc r = kelu_collect(es, nullptr, id, &step, &matched);
    if (!r && matched && keep && ++found >= keep) done = true;
    return r;
  };
  // Hands over one key's documents in the full scan's order; done once enough matched.
  auto flush = [&]() -> zvrc {
    if (es->step_op == ZVKV_CURSOR_NEXT)
      std::sort(group.begin(), group.end(), [](int64_t a, int64_t b) { return a > b; });
    else
      std::sort(group.begin(), group.end());
    zvrc r = 0;
    for (size_t i = 0; i < group.size() && !done && !r; i++) r = hand(group[i]);
    group.clear();
    return r;
  };
  // The store orders a key's entries by document id, so a walk in the full scan's direction
  // meets equal keys in the scan's order and hands them over at once (checked as it goes).
  uint8_t walk = desc ? ZVKV_CURSOR_NEXT : ZVKV_CURSOR_PREV;
  bool streaming = walk == es->step_op;
  int64_t last_id = 0;
  bool first = true;
  if (desc) rc = zvkv_cursor_to(cur, ZVKV_CURSOR_NEXT);
  while (!rc && !done) {
    ZVKV_VAL k{}, val{};
    if ((rc = zvkv_cursor_get(cur, &k, unique ? &val : nullptr))) break;
    int64_t id = (int64_t)k.compound;
    bool sized = k.size == 8;
    int above = sized ? memcmp(k.data, khi.data, 8) : 1, below = sized ? memcmp(k.data, klo.data, 8) : -1;
    bool same = sized && !first && !memcmp(k.data, gkey, 8);
    if (sized) memcpy(gkey, k.data, 8);
    if (unique && sized) {
      uint64_t u = 0;
      if (val.size > 10 || !kui_uid_decode((const uint8_t *)val.data, val.size, &u)) rc = zvrc_report(ZVKV_ERROR_CORRUPTED);
      id = (int64_t)u;
    }
    zvkv_kv_dispose(&k, &val);
    if (rc) break;
    if (!sized) {
      rc = zvrc_report(ZVKV_ERROR_CORRUPTED);
      break;
    }
    if (desc ? below < 0 : above > 0) break;  // past the far bound
    if (!(desc && above > 0)) {            // keys above the upper bound of a descending walk
      if (streaming) {
        if (same && (es->step_op == ZVKV_CURSOR_NEXT ? id >= last_id : id <= last_id)) {
          rc = zvrc_report(ZV_ERROR_ASSERTION);
          break;
        }
        last_id = id;
        if ((rc = hand(id))) break;
      } else {
        if (!same && !group.empty() && (rc = flush())) break;
        try {
          group.push_back(id);
        } catch (const std::bad_alloc &) {
          rc = zvrc_alloc_error();
          break;
        }
      }
      first = false;
    }
    if (!done) rc = zvkv_cursor_to(cur, walk);
  }
  if (rc == ZVKV_ERROR_NOTFOUND) rc = 0;
  if (!rc && !done && !group.empty()) rc = flush();
  zvrc crc = zvkv_cursor_close(&cur);
  kui_key_dispose(&klo);
  kui_key_dispose(&khi);
  return rc ? rc : crc;
}

zvrc index_scanner(kelu_exec_state *es) {
  if (es->cand.order) return ordered_scanner(es);
  es->visited.clear();
  zvrc rc;
  if (es->cand.start == ZVKV_CURSOR_EQ)
    rc = scan_exact(es);
  else if (es->cand.int_range)
    rc = scan_int_bounds(es);
  else if (es->cand.num_range)
    rc = scan_num_bounds(es);
  else if (es->cand.second)
    rc = scan_text_range(es);
  else
    rc = scan_prefix(es);
  if (rc) return rc;
  std::vector<int64_t> ids;
  try {
    ids.assign(es->visited.begin(), es->visited.end());
  } catch (const std::bad_alloc &) {
    return zvrc_alloc_error();
  }
  es->visited.clear();
  // The full scan's order: highest id first, lowest first when it walks backwards.
  if (es->step_op == ZVKV_CURSOR_NEXT)
    std::sort(ids.begin(), ids.end(), [](int64_t a, int64_t b) { return a > b; });
  else
    std::sort(ids.begin(), ids.end());
  int64_t step = 1;
  for (size_t i = 0; i < ids.size();) {
    step = 1;
    bool matched;
    if ((rc = kelu_collect(es, nullptr, ids[i], &step, &matched))) return rc;
    if (!step) break;
    if (step > 0)
      i++;
    else if (i == 0)
      break;
    else
      i--;
  }
  return 0;
}

}  // namespace

zvrc kui_select_scanner(kelu_exec_state *es) {
  QUL *q = es->ctx->q;
  QUPX_CTX *qc = q->ctx;
  if (qc->filter->flags & QUPX_BLOCK_PK) {
    es->pk = true;
    log_text(es, "[INDEX] PK");
    return 0;
  }
  if (qc->orderby_count)
    es->sorting = true;
  else if (qc->flags & QUL_QUERY_INVERSE) {
    es->start_op = ZVKV_CURSOR_AFTER_LAST;
    es->step_op = ZVKV_CURSOR_PREV;
  }
  if (!(qc->flags & QUL_QUERY_NOIDX) && es->coll->indexes) {
    std::vector<kui_candidate> cands;
    zvrc rc = collect_candidates(es, qc->filter, &cands);
    if (rc) return rc;
    for (const kui_candidate &c : cands) {
      log_text(es, "[INDEX] MATCHED  ");
      kui_explain_index(es->ctx->log, &c);
    }
    if (!cands.empty()) {
      std::stable_sort(cands.begin(), cands.end(), [](const kui_candidate &a, const kui_candidate &b) {
        if (rank(a) != rank(b)) return rank(a) > rank(b);
        if (!!a.second != !!b.second) return a.second != nullptr;
        if (a.idx->rnum != b.idx->rnum) return a.idx->rnum < b.idx->rnum;
        return a.idx->ptr->cnt < b.idx->ptr->cnt;
      });
      for (const kui_candidate &c : cands) {
        if (c.int_range || c.num_range) {
          int64_t foreign = 0;
          if ((rc = kelu_idx_foreign_count(c.idx, &foreign))) return rc;
          if (foreign) continue;  // keys would not be the matcher's values
        }
        es->cand = c;
        const KUL_PTR *o = qc->orderby_count == 1 ? qc->orderby_ptrs[0] : nullptr;
        if (c.int_range && o && o->cnt == 1 && !strcmp(o->n[0], c.idx->ptr->n[0]) && !qul_has_apply(q) &&
            !qul_is_del(q)) {
          es->cand.order = true;
          es->presorted = true;
        }
        log_text(es, "[INDEX] SELECTED ");
        kui_explain_index(es->ctx->log, &es->cand);
        return 0;
      }
    }
  }
  log_text(es, "[INDEX] NO");
  return 0;
}

void kui_explain_index(zvxstr *log, const kui_candidate *c) {
  if (!log || !c->idx) return;
  const KUIDX *x = c->idx;
  zvrc rc = 0;
  static const struct {
    uint8_t bit;
    const char *word;
  } words[] = {{KELU_IDX_UNIQUE, "UNIQUE"}, {KELU_IDX_STR, "STR"}, {KELU_IDX_I64, "I64"}, {KELU_IDX_F64, "F64"}};
  bool any = false;
  for (const auto &w : words)
    if (x->mode & w.bit) {
      if (!rc && any) rc = zvxstr_cat(log, "|", 1);
      if (!rc) rc = zvxstr_cat_str(log, w.word);
      any = true;
    }
  if (!rc && any) rc = zvxstr_cat(log, "|", 1);
  if (!rc) rc = zvxstr_printf(log, "%ld ", (long)x->rnum.load());
  if (!rc) rc = kul_ptr_serialize(x->ptr, log);
  if (!rc && c->first) {
    rc = zvxstr_cat_str(log, " EXPR1: '");
    if (!rc) rc = qupx_print_expr(c->first, kul_xstr_printer, log);
    if (!rc) rc = zvxstr_cat(log, "'", 1);
  }
  if (!rc && c->second) {
    rc = zvxstr_cat_str(log, " EXPR2: '");
    if (!rc) rc = qupx_print_expr(c->second, kul_xstr_printer, log);
    if (!rc) rc = zvxstr_cat(log, "'", 1);
  }
  if (!rc && c->start) rc = zvxstr_printf(log, " INIT: %s", op_name(c->start));
  if (!rc && c->step) rc = zvxstr_printf(log, " STEP: %s", op_name(c->step));
  if (!rc && c->order) rc = zvxstr_cat_str(log, " ORDERBY");
  if (!rc) rc = zvxstr_cat(log, "\n", 1);
  if (rc) zvlog_text(ZVLOG_WARN, rc, __FILE__, __LINE__, "");
}

zvrc kui_run_scanner(kelu_exec_state *es) {
  if (es->pk) return pk_scanner(es);
  if (es->cand.idx) return index_scanner(es);
  return full_scanner(es);
}
