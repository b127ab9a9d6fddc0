// Query values: both sides of a condition as QUL_VALUE records, the one three-way comparison
// behind every ordered operator, "in" and "ni", and the evaluation of each operator with its
// conversions between numbers, texts and booleans. Unit values and compiled patterns are made
// once per query and cached in the units.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "qul.h"
#include "zvconv.h"
#include "zvre.h"

namespace {

// The length is counted in bytes and may equal the limit, so 1024 bytes pass and 1025 are refused.
constexpr size_t QUL_MAX_PATTERN = 1024;
constexpr int QUL_MAX_GROUP_DEPTH = 64;
// A count may equal this value: {1000} passes and {1001} is refused. Testing after each digit also
// stops the running number long before it could overflow.
constexpr long QUL_MAX_REPEAT = 1000;

int sign(long double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }
// Compares by order and never subtracts, so two int64 values far apart cannot overflow into the
// wrong sign.
template <class T>
int num_cmp(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// "%.8Lf" without trailing zeros and point; buf holds every double.
const char *double_text(double d, char *buf, size_t size) {
  // The largest double has 309 digits before the point. With a sign, the point and eight decimals
  // that makes 319 characters, which fits the 512-byte buffers the callers pass.
  int n = snprintf(buf, size, "%.8Lf", (long double)d);
  if (n <= 0 || (size_t)n >= size) return "";
  // 2.50000000 becomes 2.5, and 100.00000000 loses zeros only as far as the point, which the next
  // step drops, leaving 100. Infinities and NaN print without a point and pass through unchanged.
  if (strchr(buf, '.')) {
    while (n > 0 && buf[n - 1] == '0') buf[--n] = 0;
    if (n > 0 && buf[n - 1] == '.') buf[--n] = 0;
  }
  return buf;
}

bool binn_is_container_type(int t) { return t == BINN_LIST || t == BINN_MAP || t == BINN_OBJECT; }

// The left side as compared: a stored scalar becomes its value, a stored container stays.
QUL_VALUE left_of(const QUL_VALUE *v) { return v->type == QUL_VALUE_KUL ? qul_value_from_kul(v->v.kul) : *v; }

// Unwraps a scalar JSON node or a stored scalar into its plain value, so cmp_values needs no
// separate cases for them. Objects and arrays stay as JSON, the form cmp_container takes on its
// right.
QUL_VALUE right_of(const QUL_VALUE *v) {
  if (v->type == QUL_VALUE_JSON && v->v.node && v->v.node->type != KUL_TYPE_OBJECT &&
      v->v.node->type != KUL_TYPE_ARRAY)
    return qul_value_from_node(v->v.node);
  if (v->type == QUL_VALUE_KUL) return qul_value_from_kul(v->v.kul);
  return *v;
}

// Compares a stored list, map or object with a JSON node by building a temporary tree from the
// stored bytes and letting kul_node_compare decide. A 0 result means equality only while rc is
// still 0.
int cmp_container(const binn *b, const KUL_NODE *node, zvrc *rc) {
  bool list = b->type == BINN_LIST;
  // A list pairs only with an array, and a map or object only with an object. Any other pairing is
  // incomparable, not unequal, and the operators treat that as no match.
  if (!node || (list ? node->type != KUL_TYPE_ARRAY : node->type != KUL_TYPE_OBJECT)) {
    *rc = QUL_INCOMPARABLE;
    return 0;
  }
  // The conversion takes a KUL, so the binn header is copied into a local one. The payload it
  // points to is still the caller's.
  KUL k{};
  k.item = *b;
  zvpool *pool = zvpool_create(b->size > 0 ? (size_t)b->size * 2 : 0);
  if (!pool) {
    *rc = zvrc_alloc_error();
    return 0;
  }
  KUL_NODE *tree;
  zvrc r = kul_to_node_nocache(&k, &tree, false, pool);
  int res = 0;
  if (r)
    *rc = r;
  else
    res = kul_node_compare(tree, node, rc);
  // The tree lives in this pool, so the comparison has to be finished before this point. The
  // result is a plain int and outlives it.
  zvpool_destroy(pool);
  return res;
}

// The left side's type picks how the two sides are converted. Number 10 against text "9" reads the
// text as a number and gives above, while text "10" against number 9 compares texts and gives
// below. Swapping the arguments is therefore not the same as negating the result. Pairs without a
// rule set QUL_INCOMPARABLE and return 0, so rc must be checked before the result.
int cmp_values(const QUL_VALUE *left, const QUL_VALUE *right, zvrc *rc) {
  *rc = 0;
  QUL_VALUE l = left_of(left), r = right_of(right);
  char buf[512];
  switch (l.type) {
    case QUL_VALUE_NULL:
      if (r.type == QUL_VALUE_NULL) return 0;
      // Null equals the empty text and sorts below every other text.
      if (r.type == QUL_VALUE_STR) return r.v.str[0] ? -1 : 0;
      return -1;
    case QUL_VALUE_I64:
      switch (r.type) {
        case QUL_VALUE_NULL: return 1;
        case QUL_VALUE_I64: return num_cmp(l.v.i64, r.v.i64);
        case QUL_VALUE_F64: return num_cmp((double)l.v.i64, r.v.f64);
        case QUL_VALUE_STR: return num_cmp(l.v.i64, zvconv_atoi(r.v.str));
        // Against a boolean an integer counts only as zero or nonzero, so 5 equals true.
        case QUL_VALUE_BOOL: return num_cmp((int)(l.v.i64 != 0), (int)r.v.vbool);
        default: break;
      }
      break;
    case QUL_VALUE_F64:
      switch (r.type) {
        case QUL_VALUE_NULL: return 1;
        case QUL_VALUE_I64: return num_cmp(l.v.f64, (double)r.v.i64);
        case QUL_VALUE_F64: return num_cmp(l.v.f64, r.v.f64);
        case QUL_VALUE_STR: return sign((long double)l.v.f64 - zvconv_atof(r.v.str));
        // Here the double keeps its value and the boolean becomes 1.0 or 0.0. So 5.0 is above
        // true, although the integer 5 equals it.
        case QUL_VALUE_BOOL: return num_cmp(l.v.f64, r.v.vbool ? 1.0 : 0.0);
        default: break;
      }
      break;
    case QUL_VALUE_STR:
      switch (r.type) {
        case QUL_VALUE_NULL: return l.v.str[0] ? 1 : 0;
        case QUL_VALUE_I64:
          zvconv_itoa(r.v.i64, buf, sizeof buf);
          return strcmp(l.v.str, buf);
        case QUL_VALUE_F64: return strcmp(l.v.str, double_text(r.v.f64, buf, sizeof buf));
        case QUL_VALUE_STR: {
          // Texts are ordered by length first and by bytes only when the lengths match: "b" comes
          // before "aa". Equality is unaffected, but the order is not alphabetical.
          size_t a = strlen(l.v.str), b = strlen(r.v.str);
          if (a != b) return a < b ? -1 : 1;
          return memcmp(l.v.str, r.v.str, a);
        }
        // Only the exact text "true" counts as 1 and any other text as 0, so "yes" against false
        // gives 0.
        case QUL_VALUE_BOOL: return (strcmp(l.v.str, "true") ? 0 : 1) - (int)r.v.vbool;
        default: break;
      }
      break;
    case QUL_VALUE_BOOL:
      switch (r.type) {
        case QUL_VALUE_NULL: return (int)l.v.vbool;
        case QUL_VALUE_I64: return (int)l.v.vbool - (int)(r.v.i64 != 0);
        case QUL_VALUE_F64: return (int)l.v.vbool - (int)(r.v.f64 != 0.0);
        case QUL_VALUE_STR:
          // With the boolean on the left, both words are recognised, and any other text puts the
          // boolean below it.
          if (!strcmp(r.v.str, "true")) return (int)l.v.vbool - 1;
          if (!strcmp(r.v.str, "false")) return (int)l.v.vbool;
          return -1;
        case QUL_VALUE_BOOL: return (int)l.v.vbool - (int)r.v.vbool;
        default: break;
      }
      break;
    case QUL_VALUE_KUL:
      if (r.type == QUL_VALUE_JSON) return cmp_container(l.v.kul, r.v.node, rc);
      break;
    default: break;
  }
  *rc = QUL_INCOMPARABLE;
  return 0;
}

// The text form used by "re" and "~"; null when the value has none.
const char *text_of(const QUL_VALUE &v, char *buf, size_t size) {
  switch (v.type) {
    case QUL_VALUE_I64: zvconv_itoa(v.v.i64, buf, (int)size); return buf;
    case QUL_VALUE_F64: return double_text(v.v.f64, buf, size);
    case QUL_VALUE_STR: return v.v.str;
    case QUL_VALUE_BOOL: return v.v.vbool ? "true" : "false";
    default: return nullptr;
  }
}

// Compares the left value with the array's elements in turn and stops at the first equal one. A
// right side that is not an array yields false with no error, which a negated operator turns into
// true.
bool match_in(const QUL_VALUE *left, const QUL_VALUE *right, zvrc *rc) {
  if (right->type != QUL_VALUE_JSON || !right->v.node || right->v.node->type != KUL_TYPE_ARRAY) return false;
  QUL_VALUE l = left->type == QUL_VALUE_JSON && right->v.node ? qul_value_from_node(left->v.node) : left_of(left);
  for (KUL_NODE *e = right->v.node->child; e; e = e->next) {
    QUL_VALUE ev{};
    // Each element is wrapped as JSON. cmp_values then unwraps scalars through right_of and keeps
    // nested containers whole.
    ev.type = QUL_VALUE_JSON;
    ev.v.node = e;
    zvrc r = 0;
    int c = cmp_values(&l, &ev, &r);
    // An element that cannot be compared is passed over, so a mixed array can still match further
    // on. Any other error ends the search.
    if (r == QUL_INCOMPARABLE) continue;
    if (r) {
      *rc = r;
      return false;
    }
    if (!c) return true;
  }
  return false;
}

// The mirror of match_in: the stored list is on the left and one scalar on the right. Each item
// becomes the left operand of cmp_values, so the item's type picks the conversion.
bool match_ni(const QUL_VALUE *left, const QUL_VALUE *right, zvrc *rc) {
  if (left->type != QUL_VALUE_KUL || !left->v.kul || left->v.kul->type != BINN_LIST) return false;
  QUL_VALUE r = right_of(right);
  // Only scalars can be looked for. A JSON container or a compiled pattern gives false before the
  // list is opened.
  if (r.type != QUL_VALUE_NULL && r.type != QUL_VALUE_I64 && r.type != QUL_VALUE_F64 && r.type != QUL_VALUE_STR &&
      r.type != QUL_VALUE_BOOL)
    return false;
  binn_iter it;
  if (!binn_iter_init(&it, left->v.kul->ptr, BINN_LIST)) {
    *rc = KUL_ERROR_INVALID;
    return false;
  }
  binn item;
  for (int i = 0; i < it.count; i++) {
    if (!binn_list_next(&it, &item)) {
      *rc = KUL_ERROR_INVALID;
      return false;
    }
    QUL_VALUE ev{};
    ev.type = QUL_VALUE_KUL;
    // The record points at the local item, which the next read overwrites, so it is valid only
    // within this turn of the loop.
    ev.v.kul = &item;
    zvrc c_rc = 0;
    int c = cmp_values(&ev, &r, &c_rc);
    if (!c_rc && !c) return true;
  }
  return false;
}

// Matches the left value's text form against a pattern taken from op->re, from a compiled right
// value, or compiled here from the right value's text, in that order. Containers have no text form
// and do not match.
bool match_re(QUPX_CTX *ctx, const QUL_VALUE *left, QUPX_OP *op, const QUL_VALUE *right, zvrc *rc) {
  char lbuf[512], rbuf[512];
  const char *text = text_of(left_of(left), lbuf, sizeof lbuf);
  if (!text) return false;
  const zvre *re = (const zvre *)op->re;
  if (!re && right->type == QUL_VALUE_REGEXP) re = right->v.re;
  if (!re) {
    const char *pat = text_of(right_of(right), rbuf, sizeof rbuf);
    if (!pat) return false;
    // A number's text sits in rbuf, which is gone on return, so it is copied to the context's
    // pool. Text and boolean forms point elsewhere and need no copy.
    if (pat == rbuf) pat = zvpool_strdup_simple(ctx->pool, rbuf);
    if (!pat) {
      *rc = zvrc_alloc_error();
      return false;
    }
    zvre *compiled;
    if ((*rc = qul_regexp_compile(pat, &compiled))) return false;
    // Later calls with the same operator reuse this pattern and no longer read the right side. A
    // pattern that arrived already compiled is not stored here.
    op->re = compiled;
    re = compiled;
  }
  const char *mp[64];
  return re && zvre_match(re, text, mp, 64) > 0;
}

// Both sides are compared in text form, so the number 123 matches the prefix 12. An empty prefix
// matches anything that has a text form.
bool match_prefix(const QUL_VALUE *left, const QUL_VALUE *right) {
  char lbuf[512], rbuf[512];
  const char *text = text_of(left_of(left), lbuf, sizeof lbuf);
  const char *pre = text_of(right_of(right), rbuf, sizeof rbuf);
  if (!text || !pre) return false;
  return !*pre || !strncmp(text, pre, strlen(pre));
}

}  // namespace

// Widens the stored integer types to int64 and float to double, leaving cmp_values one case for
// each. Texts and containers are not copied: the result points into v and must not outlive it.
QUL_VALUE qul_value_from_kul(const binn *v) {
  QUL_VALUE r{};
  if (!v) return r;
  switch (v->type) {
    case BINN_TRUE: r.type = QUL_VALUE_BOOL; r.v.vbool = true; break;
    case BINN_FALSE: r.type = QUL_VALUE_BOOL; r.v.vbool = false; break;
    case BINN_BOOL: r.type = QUL_VALUE_BOOL; r.v.vbool = v->value.vbool != 0; break;
    case BINN_UINT8: r.type = QUL_VALUE_I64; r.v.i64 = v->value.vuint8; break;
    case BINN_INT8: r.type = QUL_VALUE_I64; r.v.i64 = v->value.vint8; break;
    case BINN_UINT16: r.type = QUL_VALUE_I64; r.v.i64 = v->value.vuint16; break;
    case BINN_INT16: r.type = QUL_VALUE_I64; r.v.i64 = v->value.vint16; break;
    case BINN_UINT32: r.type = QUL_VALUE_I64; r.v.i64 = v->value.vuint32; break;
    case BINN_INT32: r.type = QUL_VALUE_I64; r.v.i64 = v->value.vint32; break;
    case BINN_UINT64: r.type = QUL_VALUE_I64; r.v.i64 = (int64_t)v->value.vuint64; break;
    case BINN_INT64: r.type = QUL_VALUE_I64; r.v.i64 = v->value.vint64; break;
    case BINN_FLOAT: r.type = QUL_VALUE_F64; r.v.f64 = v->value.vfloat; break;
    case BINN_DOUBLE: r.type = QUL_VALUE_F64; r.v.f64 = v->value.vdouble; break;
    case BINN_STRING: r.type = QUL_VALUE_STR; r.v.str = v->ptr ? (const char *)v->ptr : ""; break;
    default:
      if (binn_is_container_type(v->type)) {
        r.type = QUL_VALUE_KUL;
        r.v.kul = v;
      }
      break;
  }
  return r;
}

// The result borrows the node's text, or the node itself for objects and arrays, so the tree must
// outlive it.
QUL_VALUE qul_value_from_node(KUL_NODE *n) {
  QUL_VALUE r{};
  if (!n) return r;
  switch (n->type) {
    case KUL_TYPE_BOOL: r.type = QUL_VALUE_BOOL; r.v.vbool = n->value.vbool; break;
    case KUL_TYPE_I64: r.type = QUL_VALUE_I64; r.v.i64 = n->value.i64; break;
    case KUL_TYPE_F64: r.type = QUL_VALUE_F64; r.v.f64 = n->value.f64; break;
    case KUL_TYPE_STR: r.type = QUL_VALUE_STR; r.v.str = n->value.str ? n->value.str : ""; break;
    case KUL_TYPE_OBJECT:
    case KUL_TYPE_ARRAY: r.type = QUL_VALUE_JSON; r.v.node = n; break;
    default: break;
  }
  return r;
}

// Gives the value of a query unit, building it on first use and returning the same pool record
// afterwards. rc is written only on failure, so the caller has to clear it first.
QUL_VALUE *qul_unit_value(QUPX_CTX *ctx, QUPX_UNIT *u, zvrc *rc) {
  QUL_VALUE **cache;
  QUL_VALUE v{};
  // A null unit is treated as a marker and so ends in the assertion error.
  switch (u ? u->kind : QUPX_KIND_MARKER) {
    case QUPX_KIND_STRING: {
      QUPX_STRING *s = (QUPX_STRING *)u;
      // A placeholder's bound value is returned directly and never cached, so a new binding takes
      // effect on the next call. An unbound one gives null and an error.
      if (s->flags & QUPX_STR_PLACEHOLDER) {
        if (!s->bound) *rc = QUL_ERROR_INVALID_PLACEHOLDER;
        return s->bound;
      }
      cache = &s->cached;
      v.type = QUL_VALUE_STR;
      v.v.str = s->value;
      break;
    }
    case QUPX_KIND_INTEGER:
      cache = &((QUPX_INTEGER *)u)->cached;
      v.type = QUL_VALUE_I64;
      v.v.i64 = ((QUPX_INTEGER *)u)->value;
      break;
    case QUPX_KIND_DOUBLE:
      cache = &((QUPX_DOUBLE *)u)->cached;
      v.type = QUL_VALUE_F64;
      v.v.f64 = ((QUPX_DOUBLE *)u)->value;
      break;
    case QUPX_KIND_JSON:
      cache = &((QUPX_JSON *)u)->cached;
      // For an object or array the cached record points at the node inside the unit, so the two
      // share one lifetime.
      v = qul_value_from_node(&((QUPX_JSON *)u)->node);
      break;
    default:
      *rc = zvrc_report(ZV_ERROR_ASSERTION);
      return nullptr;
  }
  if (*cache) return *cache;
  QUL_VALUE *c = zvpool_new<QUL_VALUE>(ctx->pool);
  if (!c) {
    *rc = zvrc_alloc_error();
    return nullptr;
  }
  *c = v;
  *cache = c;
  return c;
}

// Without rc, a caller cannot tell an incomparable pair from an equal one, because both return 0.
int qul_value_cmp(const QUL_VALUE *left, const QUL_VALUE *right, zvrc *rc) {
  zvrc dummy;
  return cmp_values(left, right, rc ? rc : &dummy);
}

int qul_value_cmp_entry(const QUL_VALUE *left, const QUL_VALUE *right, zvrc *rc) {
  return qul_value_cmp(left, right, rc);
}

// Evaluates one operator and applies its negation last. On an error it returns false whatever the
// negation, so rc has to be looked at before the result.
bool qul_match_op(QUPX_CTX *ctx, const QUL_VALUE *left, QUPX_OP *op, const QUL_VALUE *right, zvrc *rc) {
  zvrc r = 0;
  bool holds = false;
  switch (op->op) {
    case QUPX_OP_EQ:
    case QUPX_OP_GT:
    case QUPX_OP_GTE:
    case QUPX_OP_LT:
    case QUPX_OP_LTE: {
      int c = cmp_values(left, right, &r);
      if (!r) {
        switch (op->op) {
          case QUPX_OP_EQ: holds = c == 0; break;
          case QUPX_OP_GT: holds = c > 0; break;
          case QUPX_OP_GTE: holds = c >= 0; break;
          case QUPX_OP_LT: holds = c < 0; break;
          default: holds = c <= 0; break;
        }
      }
      break;
    }
    case QUPX_OP_IN: holds = match_in(left, right, &r); break;
    case QUPX_OP_NI: holds = match_ni(left, right, &r); break;
    case QUPX_OP_RE: holds = match_re(ctx, left, op, right, &r); break;
    case QUPX_OP_TILDE: holds = match_prefix(left, right); break;
    default: r = zvrc_report(ZV_ERROR_ASSERTION); break;
  }
  // Incomparable counts as not holding, and negation comes after. A stored list = 5 is false, and
  // its negated form is true.
  if (r == QUL_INCOMPARABLE) {
    r = 0;
    holds = false;
  }
  if (r) {
    *rc = r;
    return false;
  }
  return op->negated ? !holds : holds;
}

bool qul_match_op_entry(QUPX_CTX *ctx, const QUL_VALUE *left, QUPX_OP *op, const QUL_VALUE *right, zvrc *rc) {
  return qul_match_op(ctx, left, op, right, rc);
}

// Turns a scalar into an integer key. Null, containers and compiled patterns are refused, and out
// is then left untouched.
bool qul_pk_value(const QUL_VALUE *v, int64_t *out) {
  if (!v) return false;
  QUL_VALUE s = *v;
  if (s.type == QUL_VALUE_JSON) {
    if (!s.v.node || s.v.node->type == KUL_TYPE_OBJECT || s.v.node->type == KUL_TYPE_ARRAY) return false;
    s = qul_value_from_node(s.v.node);
  }
  switch (s.type) {
    case QUL_VALUE_I64: *out = s.v.i64; return true;
    case QUL_VALUE_F64:
      // Casting a double outside the int64 range is undefined, so only values safely inside it
      // pass. NaN fails both comparisons and is refused too. The cast drops the fraction: 7.9
      // gives 7.
      if (!(s.v.f64 > -9.2e18 && s.v.f64 < 9.2e18)) return false;
      *out = (int64_t)s.v.f64;
      return true;
    case QUL_VALUE_STR: *out = zvconv_atoi(s.v.str); return true;
    case QUL_VALUE_BOOL: *out = s.v.vbool ? 1 : 0; return true;
    default: return false;
  }
}

// Patterns come from query texts and bound values, so they get tighter limits than the engine's.
zvrc qul_regexp_compile(const char *pattern, zvre **out) {
  *out = nullptr;
  size_t len = strlen(pattern);
  if (len > QUL_MAX_PATTERN) return QUL_ERROR_REGEXP_INVALID;
  int depth = 0;
  bool in_class = false;
  for (size_t i = 0; i < len; i++) {
    char c = pattern[i];
    // An escaped character is skipped whole, so \( does not count as a group and \[ does not open
    // a class.
    if (c == '\\') {
      i++;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A ] directly after [ or [^ is a member of the class and does not close it. Stepping over
      // it keeps the scan of []a(] inside the class up to the last bracket.
      if (pattern[i + 1] == '^') i++;
      if (pattern[i + 1] == ']') i++;
    } else if (c == '(') {
      // Depth counts groups open at the same time, so any number of groups side by side is
      // allowed.
      if (++depth > QUL_MAX_GROUP_DEPTH) return QUL_ERROR_REGEXP_INVALID;
    } else if (c == ')') {
      depth--;
    } else if (c == '{') {
      // Each number up to the closing brace is checked separately: {2,5000} passes on 2 and is
      // refused at 5000.
      for (size_t j = i + 1; j < len && pattern[j] != '}'; j++) {
        if (pattern[j] < '0' || pattern[j] > '9') continue;
        long n = 0;
        while (j < len && pattern[j] >= '0' && pattern[j] <= '9') {
          n = n * 10 + (pattern[j] - '0');
          if (n > QUL_MAX_REPEAT) return QUL_ERROR_REGEXP_INVALID;
          j++;
        }
        // The inner loop stopped one past the last digit. Stepping back lets the outer increment
        // land on that character, so a closing brace is not jumped over.
        j--;
      }
    }
  }
  zvre *re = zvre_compile(pattern);
  if (!re) return QUL_ERROR_REGEXP_INVALID;
  *out = re;
  return 0;
}
