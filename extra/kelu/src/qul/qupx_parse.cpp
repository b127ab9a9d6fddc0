// The query language recogniser: a hand-written parsing-expression grammar. Ordered choice
// commits to its first match, repetitions are greedy and never give back, a failed rule
// returns the position and the queued actions to where it began. Rules only queue building
// actions; they run in text order once the whole text has matched. Characters are pulled
// from the context one at a time, so the furthest one read marks a syntax error.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qul.h"
#include "qupx_int.h"

namespace {

// Steps of the queued program that run() plays back. ENTER opens a frame of n null variables and
// LEAVE drops it, SET copies the current result into a variable, the PUSH kinds hand a unit to the
// work stack, and BUILD calls qupx_build, which may replace the result.
enum act_kind : uint8_t { ACT_ENTER, ACT_LEAVE, ACT_SET, ACT_PUSH_VAR, ACT_PUSH_RES, ACT_BUILD };

// Argument references of a building action: 0 the result value, k > 0 rule variable k of the
// innermost rule, -1 none.
constexpr int8_t RES = 0;
constexpr int8_t NONE = -1;

// Text is held as offsets, so nothing is copied before run(). Steps that carry no text have begin
// and end both 0.
struct action {
  act_kind act;
  qupx_build_op op;
  int8_t a, b, c;
  uint32_t flag;  // the op's flag, or n/k for enter, leave, set and push
  int32_t begin, end;
};

// A 256-bit map of byte values: the top two bits of the byte pick the word, the low six the bit.
// 'a' is 97, so it sits in bits[1] at bit 33.
struct charset {
  uint64_t bits[4] = {};
  constexpr void add(unsigned char c) { bits[c >> 6] |= 1ull << (c & 63); }
  // The reader's -1 for the end belongs to no set, which is what stops the greedy loops at the end
  // of the text.
  constexpr bool has(int c) const { return c >= 0 && (bits[c >> 6] >> (c & 63)) & 1; }
};

// Counting starts at 1, so NUL is left out. Bytes from 128 up are in, so UTF-8 text passes byte by
// byte.
constexpr charset all_but(const char *excluded, int n) {
  charset s;
  for (int c = 1; c < 256; c++) s.add((unsigned char)c);
  for (int i = 0; i < n; i++) s.bits[(unsigned char)excluded[i] >> 6] &= ~(1ull << ((unsigned char)excluded[i] & 63));
  return s;
}

// Takes pairs of inclusive bounds, so the string must have an even length and a single character
// is written twice: "--09AZ__az" gives hyphen, digits, capitals, underscore and small letters.
constexpr charset range_set(const char *ranges) {
  charset s;
  for (int i = 0; ranges[i]; i += 2)
    for (int c = (unsigned char)ranges[i]; c <= (unsigned char)ranges[i + 1]; c++) s.add((unsigned char)c);
  return s;
}

// The signs = < > ! end a bare word, so a=1 splits without spaces. The characters ~ and | do not:
// a~1 is one word, and a clause bar after a bare word needs whitespace before it.
constexpr charset BARE = all_but("\t\n\r !\"()/<=>[]", 14);
// Plus and minus are ordinary characters here, so a sign after a projection word needs whitespace
// before it: /a+/b reads as the field a+ followed by the field b.
constexpr charset PROJ_WORD = all_but("\t\n\r \",/{}", 9);
constexpr charset NOT_QUOTE = all_but("\"", 1);
constexpr charset COLL_NAME = range_set("--09AZ__az");
constexpr charset ALNUM = range_set("09AZaz");
constexpr charset HEX = range_set("09AFaf");
constexpr charset DIGIT = range_set("09");
constexpr charset DIGIT19 = range_set("19");

// pos is where the rules stand and moves back when one fails; limit stays at the furthest
// character read, and the text between them is replayed. get() advances limit and ctx->input_pos
// together, so ctx->input_pos must be 0 when parsing begins.
struct parser {
  QUPX_CTX *ctx;
  const char *text;
  int pos = 0;
  int limit = 0;  // characters handed out by the reader
  int failed_at = -1;  // end of the text whose build raised an error (after parsing)
  // Not part of mark, so restoring does not undo it: a rule that got true from nest_in() must
  // lower it once, whether it then matches or fails.
  int nesting = 0;
  action *acts = nullptr;
  int nacts = 0, cap = 0;

  // Actions are only appended, so going back to an earlier count drops exactly what the failed
  // rule queued, its ENTER included.
  struct mark {
    int pos, nacts;
  };
  mark save() const { return {pos, nacts}; }
  void restore(mark m) {
    pos = m.pos;
    nacts = m.nacts;
  }
  bool fail(mark m) {
    restore(m);
    return false;
  }

  // The reader: one more character from the context, none at the NUL or once an error is set.
  int get() {
    // Bytes come back as 0 to 255. Without the cast, a byte 0xFF would look like the end marker -1
    // where char is signed.
    if (pos < limit) return (unsigned char)text[pos];
    if (ctx->error || !text[ctx->input_pos]) return -1;
    ctx->input_pos++;
    return (unsigned char)text[limit++];
  }
  bool chr(char c) {
    if (get() != (unsigned char)c) return false;
    pos++;
    return true;
  }
  bool cls(const charset &s) {
    if (!s.has(get())) return false;
    pos++;
    return true;
  }
  // Checks no word end: "in" also matches the start of "inner". Rules that need a gap after a
  // keyword ask for ws_plus() themselves. Only pos has to be reset, because matching characters
  // queues nothing.
  bool lit(const char *s) {
    int p0 = pos;
    for (; *s; s++)
      if (!chr(*s)) {
        pos = p0;
        return false;
      }
    return true;
  }
  bool at_end() { return get() < 0; }

  void queue(act_kind k, qupx_build_op op, uint32_t flag, int begin, int end, int8_t a = NONE, int8_t b = NONE,
             int8_t c = NONE) {
    // Once an error is set the list may lack steps; qupx_parse runs it only when there is no
    // error.
    if (ctx->error) return;
    if (nacts == cap) {
      int ncap = cap ? cap * 2 : 128;
      // Kept apart from acts until checked: when realloc fails the old block is still owned by
      // acts, and qupx_parse frees it.
      void *p = realloc(acts, (size_t)ncap * sizeof(action));
      if (!p) {
        ctx->error = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
        return;
      }
      acts = (action *)p;
      cap = ncap;
    }
    acts[nacts++] = {k, op, a, b, c, flag, begin, end};
  }
  void build(qupx_build_op op, int begin, int end, uint32_t flag = 0, int8_t a = NONE, int8_t b = NONE,
             int8_t c = NONE) {
    queue(ACT_BUILD, op, flag, begin, end, a, b, c);
  }
  void build0(qupx_build_op op, uint32_t flag = 0, int8_t a = NONE, int8_t b = NONE, int8_t c = NONE) {
    queue(ACT_BUILD, op, flag, 0, 0, a, b, c);
  }
  // run() looks at op only for BUILD, so the operation named here is a filler. The frame size or
  // variable number travels in flag.
  void enter(int n) { queue(ACT_ENTER, QB_PLAIN_STR, (uint32_t)n, 0, 0); }
  void leave(int n) { queue(ACT_LEAVE, QB_PLAIN_STR, (uint32_t)n, 0, 0); }
  void set(int k) { queue(ACT_SET, QB_PLAIN_STR, (uint32_t)k, 0, 0); }
  void push_var(int k) { queue(ACT_PUSH_VAR, QB_PLAIN_STR, (uint32_t)k, 0, 0); }
  void push_res() { queue(ACT_PUSH_RES, QB_PLAIN_STR, 0, 0, 0); }

  // Containers and parenthesised blocks may nest this deep; beyond, the text is refused.
  bool nest_in() {
    if (++nesting <= QUPX_MAX_NESTING) return true;
    nesting--;
    // A plain false would let another alternative try the same text. The error also stops the
    // reader and makes qupx_parse refuse the text whatever the remaining rules return.
    if (!ctx->error) ctx->error = QUL_ERROR_QUERY_PARSE;
    return false;
  }

  // --- Lexical elements ---------------------------------------------------------------------

  bool ws_unit() { return chr(' ') || chr('\t') || lit("\r\n") || chr('\n') || chr('\r'); }
  void ws_star() {
    while (ws_unit()) {
    }
  }
  bool ws_plus() {
    if (!ws_unit()) return false;
    ws_star();
    return true;
  }

  bool escape(bool with_quote) {
    mark m = save();
    if (!chr('\\')) return false;
    if ((with_quote && chr('"')) || chr('\\') || chr('b') || chr('f') || chr('n') || chr('r') || chr('t')) return true;
    if (chr('u') && cls(HEX) && cls(HEX) && cls(HEX) && cls(HEX)) return true;
    return fail(m);
  }

  bool integer() {
    // A leading zero stands alone: of "012" only "0" is taken and "12" is left for the next rule.
    if (chr('0')) return true;
    if (!cls(DIGIT19)) return false;
    while (cls(DIGIT)) {
    }
    return true;
  }

  bool digits1() {
    if (!cls(DIGIT)) return false;
    while (cls(DIGIT)) {
    }
    return true;
  }

  // number: "-"? integer ("." digit+)? ([eE] [+-]? digit+)?  [4]
  bool number() {
    mark m = save();
    (void)chr('-');
    if (!integer()) return fail(m);
    // Fraction and exponent are each given back whole when incomplete: "1.x" gives 1 and leaves
    // ".x", "2e+" gives 2 and leaves "e+".
    mark f = save();
    if (!(chr('.') && digits1())) restore(f);
    mark e = save();
    if (!((chr('e') || chr('E')) && ((void)(chr('+') || chr('-')), digits1()))) restore(e);
    build(QB_NUMBER, m.pos, pos);
    return true;
  }

  bool integer_number() {
    int b = pos;
    if (!integer()) return false;
    build(QB_NUMBER, b, pos);
    return true;
  }

  // quoted string: '"' (escape / [^"])+ '"'  [2 QUOTED]
  bool quoted_string() {
    mark m = save();
    if (!chr('"')) return false;
    int b = pos;
    int n = 0;
    while (escape(true) || cls(NOT_QUOTE)) n++;
    // An empty pair of quotes is refused here, while json_string() accepts it.
    if (!n) return fail(m);
    int e = pos;
    if (!chr('"')) return fail(m);
    build(QB_UNESC_STR, b, e, QUPX_STR_QUOTED);
    return true;
  }

  // JSON string: '"' (escape / [^"])* '"'  [6]
  bool json_string() {
    mark m = save();
    if (!chr('"')) return false;
    int b = pos;
    // The escape must be tried first. NOT_QUOTE holds the backslash too, so in the other order \"
    // would end the string at its quote.
    while (escape(true) || cls(NOT_QUOTE)) {
    }
    int e = pos;
    if (!chr('"')) return fail(m);
    build(QB_JSON_STR, b, e);
    return true;
  }

  bool word(const charset &s) {
    int n = 0;
    while (escape(false) || cls(s)) n++;
    return n > 0;
  }

  bool bare_word() {
    int b = pos;
    if (!word(BARE)) return false;
    build(QB_UNESC_STR, b, pos);
    return true;
  }

  bool projection_word() {
    int b = pos;
    if (!word(PROJ_WORD)) return false;
    build(QB_PLAIN_STR, b, pos);
    return true;
  }

  // placeholder: ":" ("?" / [0-9A-Za-z]+)  [3]
  bool placeholder() {
    mark m = save();
    if (!chr(':')) return false;
    // The colon stays out of the built text: ":id1" builds from "id1" and ":?" from "?".
    int b = pos;
    if (!chr('?')) {
      if (!cls(ALNUM)) return fail(m);
      while (cls(ALNUM)) {
      }
    }
    build(QB_PLACEHOLDER, b, pos);
    return true;
  }

  // collection: "@" name  [1 ANCHOR]
  bool collection() {
    mark m = save();
    if (!chr('@')) return false;
    int b = pos;
    if (!cls(COLL_NAME)) return fail(m);
    while (cls(COLL_NAME)) {
    }
    build(QB_PLAIN_STR, b, pos, QUPX_STR_ANCHOR);
    return true;
  }

  // --- JSON values ----------------------------------------------------------------------------

  bool json_value() {
    if (json_string() || number() || json_object() || json_array()) return true;
    int b = pos;
    if (lit("true") || lit("false") || lit("null")) {
      build(QB_LITERAL, b, pos);
      return true;
    }
    return false;
  }

  // member: JSON string ws* ":" ws* JSON value  [7]
  bool member() {
    mark m = save();
    // The key has to wait in variable 1 because building the value replaces the result. A failure
    // below restores m, which removes this ENTER as well, so frames stay balanced.
    enter(2);
    if (!json_string()) return fail(m);
    set(1);
    ws_star();
    if (!chr(':')) return fail(m);
    ws_star();
    if (!json_value()) return fail(m);
    set(2);
    build0(QB_MEMBER, 0, 1, 2);
    leave(2);
    return true;
  }

  // The tail of a comma list: (ws* "," ws* item push)*, each failed step undone.
  template <class F>
  void more_items(F item) {
    for (;;) {
      // Marked before the comma. In "[1,]" the comma is given back when no item follows it, so
      // container() meets the comma where it wants the bracket and fails.
      mark r = save();
      ws_star();
      if (!chr(',')) {
        restore(r);
        return;
      }
      ws_star();
      if (!(this->*item)()) {
        restore(r);
        return;
      }
      push_res();
    }
  }

  // Shared by objects and arrays: open [8] keep push ws* (item push (ws* "," ws* item push)*)? ws* close [9]
  template <class F>
  bool container(char open, char close, uint32_t type, F item) {
    mark m = save();
    if (!chr(open)) return false;
    if (!nest_in()) return fail(m);
    enter(1);
    // The marker is pushed beneath the items and also kept in variable 1, since the items replace
    // the result before the closing build needs it. [1,2] runs as marker, push, 1, push, 2, push,
    // container.
    build0(QB_MARKER);
    set(1);
    push_var(1);
    ws_star();
    if ((this->*item)()) {
      push_res();
      more_items(item);
    }
    ws_star();
    // Lowered before the closing character is tested, so both outcomes leave the depth balanced.
    nesting--;
    if (!chr(close)) return fail(m);
    build0(QB_CONTAINER, type, 1);
    leave(1);
    return true;
  }
  bool json_object() { return container('{', '}', KUL_TYPE_OBJECT, &parser::member); }
  bool json_array() { return container('[', ']', KUL_TYPE_ARRAY, &parser::json_value); }

  // --- Filter ---------------------------------------------------------------------------------

  // operator: the six choices in order  [16] [14]
  bool op() {
    mark m = save();
    // The word counts only with whitespace after it and then in, ni or re. Before another
    // operator, as in "not eq", the restore below takes the negation back and the rule fails.
    if (lit("not")) {
      if (ws_plus())
        build0(QB_NEGATION);
      else
        restore(m);
    }
    int b = pos;
    if (lit("in") || lit("ni") || lit("re")) {
      build(QB_OPERATOR, b, pos);
      return true;
    }
    restore(m);
    // Longer operators come before their own prefixes: with > tried first, "a >= 5" would stop
    // after > and leave "= 5" behind.
    if (lit(">=") || lit("gte") || lit("<=") || lit("lte")) {
      build(QB_OPERATOR, m.pos, pos);
      return true;
    }
    if (chr('!')) {
      ws_star();
      build0(QB_NEGATION);
    }
    b = pos;
    if (chr('=') || lit("eq") || chr('~')) {
      build(QB_OPERATOR, b, pos);
      return true;
    }
    // After a ! that no =, eq or ~ follows, this drops the queued negation and stands on the !
    // again, so "!>" is refused.
    restore(m);
    if (chr('>') || lit("gt") || chr('<') || lit("lt")) {
      build(QB_OPERATOR, m.pos, pos);
      return true;
    }
    return false;
  }

  // The order decides the meaning. A colon may also start a bare word, so the placeholder goes
  // first. 12abc is taken as the number 12 with abc left over, so a string that starts like a
  // number or literal has to be quoted.
  bool right_side() { return placeholder() || json_value() || bare_word(); }

  // ws* operator ws* right side [12], with the left side in variable 1 of an entered frame of 3.
  bool op_and_right() {
    // Does not restore on failure; both callers do that through fail(m).
    ws_star();
    if (!op()) return false;
    set(2);
    ws_star();
    if (!right_side()) return false;
    set(3);
    build0(QB_CONDITION, 0, 1, 2, 3);
    return true;
  }

  bool star_key() {
    int b = pos;
    // Tested first, because the single star would match its first half.
    if (lit("**")) {
      build(QB_UNESC_STR, b, pos, QUPX_STR_DOUBLE_STAR);
      return true;
    }
    if (chr('*')) {
      build(QB_UNESC_STR, b, pos, QUPX_STR_STAR);
      return true;
    }
    return false;
  }

  // key condition: "[" ws* "*" ws* operator ws* right side ws* "]"  [12]
  bool key_condition() {
    mark m = save();
    if (!chr('[')) return false;
    enter(3);
    ws_star();
    int b = pos;
    if (!chr('*')) return fail(m);
    build(QB_UNESC_STR, b, pos, QUPX_STR_STAR);
    set(1);
    if (!op_and_right()) return fail(m);
    ws_star();
    if (!chr(']')) return fail(m);
    // LEAVE drops the variables but keeps the result, so the finished inner condition is what
    // condition() stores as its own left side, as in [[* = "k"] = 5].
    leave(3);
    return true;
  }

  bool condition() {
    mark m = save();
    enter(3);
    // The star comes before the bare word because * is a bare word character too.
    if (!(star_key() || quoted_string() || key_condition() || bare_word())) return fail(m);
    set(1);
    if (!op_and_right()) return fail(m);
    leave(3);
    return true;
  }

  // The "ws+ join word (ws+ "not" [16])? [15] push ws+" that precedes an element or condition.
  bool join_prefix() {
    // A failure here leaves pos where it stopped, so the callers restore their own mark. The
    // negation is queued ahead of the join word and is therefore built first.
    if (!ws_plus()) return false;
    int b = pos;
    if (!(lit("and") || lit("or"))) return false;
    int e = pos;
    mark n = save();
    if (ws_plus() && lit("not"))
      build0(QB_NEGATION);
    else
      restore(n);
    build(QB_JOIN, b, e);
    push_res();
    return ws_plus();
  }

  // "[" ws* condition push (join condition push)* ws* "]"  [13]
  bool condition_chain() {
    mark m = save();
    if (!chr('[')) return false;
    enter(1);
    ws_star();
    if (!condition()) return fail(m);
    set(1);
    // For [a=1 and b=2] the pushes are condition, join, condition; variable 1 keeps the first one
    // for the closing build.
    push_res();
    for (;;) {
      mark r = save();
      if (!join_prefix() || !condition()) {
        restore(r);
        break;
      }
      push_res();
    }
    ws_star();
    if (!chr(']')) return fail(m);
    build0(QB_COND_CHAIN, 0, 1);
    leave(1);
    return true;
  }

  // path step: "/" (quoted string / condition chain / bare word)  [10]
  bool path_step() {
    mark m = save();
    if (!chr('/')) return false;
    if (!(quoted_string() || condition_chain() || bare_word())) return fail(m);
    build0(QB_STEP, 0, RES);
    return true;
  }

  bool element() {
    mark m = save();
    enter(1);
    if (collection()) push_res();
    if (path_step()) {
      set(1);
      push_res();
      while (path_step()) push_res();
      build0(QB_FILTER, 0, 1);
      leave(1);
      return true;
    }
    // Also drops the ENTER and any pushed collection: "@c(" is refused, and the parenthesised form
    // needs no LEAVE. The inner block's result is passed up unchanged.
    restore(m);
    if (!chr('(')) return false;
    if (!nest_in()) return fail(m);
    // No whitespace is taken just inside the parentheses: (/a or /b) matches, ( /a) does not.
    bool ok = block() && chr(')');
    nesting--;
    return ok ? true : fail(m);
  }

  // block: element keep push (join element push)*  [17]
  bool block() {
    mark m = save();
    enter(1);
    if (!element()) return fail(m);
    set(1);
    push_var(1);
    for (;;) {
      mark r = save();
      if (!join_prefix() || !element()) {
        restore(r);
        break;
      }
      push_res();
    }
    build0(QB_BLOCK, 0, 1);
    leave(1);
    return true;
  }

  // primary-key selection: (collection push)? "/=" ws* (placeholder / integer / int array)  [18]
  bool pk_selection() {
    mark m = save();
    enter(1);
    if (collection()) push_res();
    if (!(chr('/') && chr('='))) return fail(m);
    ws_star();
    if (!(placeholder() || integer_number())) {
      mark a = save();
      if (!chr('[')) return fail(m);
      build0(QB_MARKER);
      set(1);
      push_var(1);
      ws_star();
      if (integer_number()) {
        push_res();
        more_items(&parser::integer_number);
      }
      ws_star();
      if (!chr(']')) {
        restore(a);
        return fail(m);
      }
      build0(QB_CONTAINER, KUL_TYPE_ARRAY, 1);
    }
    // Each of the three forms leaves its unit in the result, which is the argument here. The
    // integers take no sign, so "/=-1" is refused.
    build0(QB_PK_BLOCK, 0, RES);
    leave(1);
    return true;
  }

  // --- Clauses ------------------------------------------------------------------------------

  bool clause_start() {
    ws_star();
    if (!chr('|')) return false;
    ws_star();
    return true;
  }

  bool modification() {
    mark m = save();
    // A bar that opens a projection or options clause is tried here first. Going back to before it
    // lets the next rule read the same bar.
    if (!clause_start()) return fail(m);
    if (lit("apply")) {
      if (!(ws_plus() && (placeholder() || json_object() || json_array()))) return fail(m);
      build0(QB_APPLY, 0, RES);
      return true;
    }
    if (lit("del")) {
      build0(QB_FLAG, QUL_QUERY_DEL);
      return true;
    }
    if (lit("upsert")) {
      if (!(ws_plus() && (placeholder() || json_object() || json_array()))) return fail(m);
      build0(QB_UPSERT, 0, RES);
      return true;
    }
    return fail(m);
  }

  // The placeholder must precede the word, since a colon is a projection word character as well.
  bool projection_field() { return quoted_string() || placeholder() || projection_word(); }

  // projection segment: "/" ("{" ws* field push (ws* "," ws* field push)* ws* "}" [32] / field)
  bool projection_segment() {
    mark m = save();
    if (!chr('/')) return false;
    if (chr('{')) {
      enter(1);
      ws_star();
      // Braces need at least one field, so "/{}" is refused.
      if (!projection_field()) return fail(m);
      set(1);
      push_res();
      more_items(&parser::projection_field);
      ws_star();
      if (!chr('}')) return fail(m);
      build0(QB_FIELD_GROUP, 0, 1);
      leave(1);
      return true;
    }
    if (!projection_field()) return fail(m);
    return true;
  }

  bool projection_term() {
    int b = pos;
    if (lit("all")) {
      build(QB_PLAIN_STR, b, pos, QUPX_STR_ALL);
      build0(QB_ALL_TERM, 0, RES);
      return true;
    }
    mark m = save();
    enter(1);
    if (!projection_segment()) return fail(m);
    set(1);
    push_res();
    while (projection_segment()) push_res();
    build0(QB_TERM, 0, 1);
    leave(1);
    return true;
  }

  bool projection() {
    mark m = save();
    if (!clause_start()) return fail(m);
    enter(1);
    if (!projection_term()) return fail(m);
    set(1);
    push_res();
    for (;;) {
      mark r = save();
      ws_star();
      int b = pos;
      if (!(chr('+') || chr('-'))) {
        restore(r);
        break;
      }
      build(QB_PROJ_SIGN, b, pos);
      ws_star();
      if (!projection_term()) {
        // A sign with no term after it is given back together with its queued build.
        restore(r);
        break;
      }
      // Later terms are not pushed here as the first one is. Each goes straight to this build as
      // the result, after the build for its sign.
      build0(QB_SIGNED_TERM, 0, RES);
    }
    build0(QB_TERM_LIST, 0, 1);
    build0(QB_PROJ_FINISH, 0, RES);
    leave(1);
    return true;
  }

  // which is 1 for skip and 2 for limit and goes only with a literal number. A placeholder carries
  // no such mark; the QB_SKIP or QB_LIMIT queued next receives the unit in both cases.
  bool skip_or_limit_value(uint32_t which) {
    int b = pos;
    if (integer()) {
      build(QB_SKIP_LIMIT_NUMBER, b, pos, which);
      return true;
    }
    return placeholder();
  }

  bool option() {
    mark m = save();
    if (lit("skip")) {
      if (!(ws_plus() && skip_or_limit_value(0x01))) return fail(m);
      build0(QB_SKIP, 0, RES);
      return true;
    }
    if (lit("limit")) {
      if (!(ws_plus() && skip_or_limit_value(0x02))) return fail(m);
      build0(QB_LIMIT, 0, RES);
      return true;
    }
    bool asc = lit("asc");
    if (asc || lit("desc")) {
      // Queued ahead of the path, so the direction is built before the clause it belongs to.
      // Ascending order queues nothing.
      if (!asc) build0(QB_DESC);
      if (!ws_plus()) return fail(m);
      mark p = save();
      if (chr('/')) {
        enter(1);
        if (!projection_field()) return fail(m);
        set(1);
        push_res();
        for (;;) {
          mark r = save();
          if (!(chr('/') && projection_field())) {
            restore(r);
            break;
          }
          push_res();
        }
        build0(QB_ORDERBY_PATH, 0, 1);
        leave(1);
      } else {
        restore(p);
        if (!placeholder()) return fail(m);
      }
      build0(QB_ORDERBY_CLAUSE, 0, RES);
      return true;
    }
    if (lit("count")) {
      build0(QB_FLAG, QUL_QUERY_COUNT);
      return true;
    }
    if (lit("noidx")) {
      build0(QB_FLAG, QUL_QUERY_NOIDX);
      return true;
    }
    if (lit("inverse")) {
      build0(QB_FLAG, QUL_QUERY_NOIDX | QUL_QUERY_INVERSE);
      return true;
    }
    return fail(m);
  }

  bool options() {
    mark m = save();
    if (!clause_start() || !option()) return fail(m);
    // Options may come in any order and the grammar does not stop a repeat; refusing a second skip
    // is left to the builds.
    for (;;) {
      mark r = save();
      if (!(ws_plus() && option())) {
        restore(r);
        break;
      }
    }
    return true;
  }

  bool query() {
    mark m = save();
    if (!(pk_selection() || block())) return fail(m);
    // Queued before the clauses, so their builds run after the query's. The clauses are optional
    // but their order is fixed: modification, projection, options.
    build0(QB_QUERY, 0, RES);
    (void)modification();
    (void)projection();
    (void)options();
    ws_star();
    // A malformed clause has only restored its position, so it shows up here as text left over.
    // Reading can also end because an error is set, which is why qupx_parse tests ctx->error
    // itself.
    if (!at_end()) return fail(m);
    build0(QB_ORDERBY_FINISH);
    return true;
  }

  // --- Running the queued actions -------------------------------------------------------------

  zvrc run() {
    void *result = nullptr;
    void **vars = nullptr;
    int nvars = 0, vcap = 0;
    int *frames = nullptr;  // base index of each entered rule
    int nframes = 0, fcap = 0;
    char *tbuf = nullptr;
    int tcap = 0;
    int built_to = 0;
    zvrc rc = 0;
    // Variables of all open frames lie in one array: with a frame base of 3, reference 2 is
    // vars[4].
    auto var = [&](int8_t ref) -> void * {
      if (ref == RES) return result;
      if (ref < 0 || !nframes) return nullptr;
      return vars[frames[nframes - 1] + ref - 1];
    };
    for (int i = 0; i < nacts && !rc; i++) {
      const action &a = acts[i];
      switch (a.act) {
        case ACT_ENTER: {
          if (nframes == fcap || nvars + (int)a.flag > vcap) {
            int nf = fcap ? fcap * 2 : 128, nv = vcap ? vcap * 2 : 128;
            while (nv < nvars + (int)a.flag) nv *= 2;
            void *f = realloc(frames, (size_t)nf * sizeof(int));
            // Each new pointer is stored at once, so if the second realloc fails both arrays can
            // still be freed below. The capacities change only when both succeeded.
            if (f) frames = (int *)f;
            void *v = f ? realloc(vars, (size_t)nv * sizeof(void *)) : nullptr;
            if (v) vars = (void **)v;
            if (!f || !v) {
              rc = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
              break;
            }
            fcap = nf;
            vcap = nv;
          }
          frames[nframes++] = nvars;
          // A variable that is read before it is set thus yields null, not a leftover from an
          // earlier frame.
          for (uint32_t k = 0; k < a.flag; k++) vars[nvars++] = nullptr;
          break;
        }
        case ACT_LEAVE:
          nvars = frames[--nframes];
          break;
        case ACT_SET:
          vars[frames[nframes - 1] + (int)a.flag - 1] = result;
          break;
        case ACT_PUSH_VAR:
          rc = qupx_push_unit(ctx, var((int8_t)a.flag));
          break;
        case ACT_PUSH_RES:
          rc = qupx_push_unit(ctx, result);
          break;
        case ACT_BUILD: {
          int len = a.end - a.begin;
          // Leaves room for the NUL: a length of 1024 grows the buffer to 2048. As tcap starts at
          // 0, even the first empty text gets a buffer, so args.text is not null.
          if (len >= tcap) {
            int ncap = tcap ? tcap : 1024;
            while (len >= ncap) ncap *= 2;
            void *p = realloc(tbuf, (size_t)ncap);
            if (!p) {
              rc = zvrc_with_errno(ZV_ERROR_ALLOC, errno);
              break;
            }
            tbuf = (char *)p;
            tcap = ncap;
          }
          memcpy(tbuf, text + a.begin, (size_t)len);
          tbuf[len] = 0;
          // The next build overwrites this buffer, so an operation that keeps the text must copy
          // it.
          qupx_build_args args{tbuf, len, a.flag, var(a.a), var(a.b), var(a.c)};
          rc = qupx_build(ctx, a.op, &args, &result);
          // Builds that combine parts carry no text: the furthest text built marks the place.
          if (a.end > built_to) built_to = a.end;
          if (rc) failed_at = built_to;
          break;
        }
      }
    }
    if (rc && !ctx->error) ctx->error = rc;
    free(vars);
    free(frames);
    free(tbuf);
    return rc ? ctx->error : 0;
  }
};

}  // namespace

zvrc qupx_parse(QUPX_CTX *ctx) {
  if (!ctx || !ctx->text) return ZV_ERROR_INVALID_ARGS;
  parser p{};
  p.ctx = ctx;
  p.text = ctx->text;
  bool ok = p.query() && !ctx->error;
  zvrc rc = 0;
  if (ok) {
    rc = p.run();
    // A value refused after parsing (a number out of range) is a parse error at its text; its
    // message is already the error text's start.
    if (rc == QUL_ERROR_QUERY_PARSE && p.failed_at >= 0) {
      ok = false;
      // Cuts the quoted text at the refused value, since the reader had already gone on to the
      // end.
      p.limit = p.failed_at;
    } else if (rc) {
      // A literal or pointer the JSON layer refuses (a bad escape, a bad path) or a clause the
      // language refuses (a second skip) is the text's doing, as a syntax error is: a quiet
      // caller hears of it only through rc. The rest (memory, a broken buffer) is ours.
      uint32_t c = (uint32_t)rc;
      bool text_fault = (c >= KUL_ERROR_PARSE_JSON && c <= KUL_ERROR_MAX_NESTING_LEVEL_EXCEEDED) ||
                        (c >= QUL_ERROR_QUERY_PARSE && c <= QUL_ERROR_INVALID_PLACEHOLDER_VALUE_TYPE);
      if (!text_fault || !(ctx->mode & QUPX_MODE_QUIET))
        zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Building the parsed query failed");
    }
  }
  if (ok) {
    // built
  } else if ((uint32_t)ctx->error == ZV_ERROR_ALLOC) {
    // Only a failure while queuing actions gets here; one inside run() was logged above with ok
    // still true.
    rc = ctx->error;
    zvlog_text(ZVLOG_ERROR, rc, __FILE__, __LINE__, "Parsing the query ran out of memory");
  } else {
    // No error set means that the grammar simply did not match.
    if (!ctx->error) ctx->error = QUL_ERROR_QUERY_PARSE;
    rc = ctx->error;
    zvxstr *t = ctx->error_text;
    zvrc trc = 0;
    // For "/a | skip x limit 1" the furthest character read is the x, so the error text becomes a
    // newline, "/a | skip x" and the arrow. Nothing is quoted when the text is empty.
    if (p.limit > 0) {
      trc = zvxstr_cat(t, "\n", 1);
      if (!trc) trc = zvxstr_cat(t, ctx->text, (size_t)p.limit);
    }
    if (!trc) trc = zvxstr_cat_str(t, " <--- \n");
    if (!trc && !(ctx->mode & QUPX_MODE_QUIET)) {
      static const char prefix[] = "Syntax error: ";
      // A refused value already has its own message in front, so only a grammar mismatch gets the
      // prefix. A quiet caller finds the marked text in ctx->error_text without it.
      if (p.failed_at < 0) trc = zvxstr_unshift(t, prefix, sizeof prefix - 1);
      if (!trc) zvlog(ZVLOG_ERROR, 0, __FILE__, __LINE__, "%s\n", zvxstr_data(t));
    }
    // Trouble with the message is only logged; the caller still gets the parse error in rc.
    if (trc) zvlog_text(ZVLOG_WARN, trc, __FILE__, __LINE__, "The query's error text is incomplete");
  }
  free(p.acts);
  return rc;
}
