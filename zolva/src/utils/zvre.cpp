// Regular-expression engine: zvre_parse builds the node tree, zvre_program_compile sizes it and
// emits a Pike VM program, zvre_run executes the program over a text in one pass.
// Patterns may come from outside, so nothing here recurses: the parser, the emitter and the
// VM's thread adding all use heap stacks, and every size is checked against the limits in
// zvre.h. Matching writes only per-call memory (lists, marks, slots): the program is shared.

#include "zvre.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Instruction kinds.
enum : uint32_t {
  ZVRE_OP_MATCH = 0,
  ZVRE_OP_CHAR = 1,    // a[0] byte value
  ZVRE_OP_ANY = 2,
  ZVRE_OP_CLASS = 3,   // set: 256 bits
  ZVRE_OP_NCLASS = 4,  // set: 256 bits, negated
  ZVRE_OP_SPLIT = 5,   // a[0] preferred, a[1] the other
  ZVRE_OP_JMP = 6,     // a[0]
  ZVRE_OP_BOL = 7,
  ZVRE_OP_EOL = 8,
  ZVRE_OP_SAVE = 9,    // a[0] slot
};

struct zvre_inst {
  uint32_t kind;
  union {
    uint32_t a[2];
    uint8_t set[32];
  } u;
};

// Parse tree node kinds.
enum : uint32_t {
  ZVRE_N_EMPTY = 0,
  ZVRE_N_BYTE = 1,
  ZVRE_N_ANY = 2,
  ZVRE_N_CLASS = 3,
  ZVRE_N_NCLASS = 4,
  ZVRE_N_CAT = 5,
  ZVRE_N_ALT = 6,
  ZVRE_N_REP = 7,
  ZVRE_N_BOL = 8,
  ZVRE_N_EOL = 9,
  ZVRE_N_GROUP = 10,
};

// Children always sit at lower indices than their parent, which lets sizing run as one loop.
struct zvre_node {
  uint32_t kind;
  uint32_t left;   // cat/alt left, rep/group child; byte value; class body start
  uint32_t right;  // cat/alt right; class body end (the closing "]")
  uint32_t min;
  int32_t max;     // -1: no limit
  uint32_t group;  // group number
  bool greedy;
};

constexpr uint32_t ZVRE_NONE = UINT32_MAX;
constexpr uint32_t ZVRE_MAX_SLOTS = 64;
constexpr uint64_t ZVRE_SIZE_CAP = (uint64_t)ZVRE_MAX_PROGRAM + 1;  // saturated "too big"

struct zvre_prog {
  uint32_t count;     // instructions
  uint32_t nconsume;  // MATCH, CHAR, ANY, CLASS, NCLASS: most entries a thread list holds
  uint32_t nslots;    // slots the program can write (2 per group), at most 64
  zvre_inst *inst;
};

struct zvre_parser {
  const unsigned char *p;
  std::vector<zvre_node> nodes;
  uint32_t ngroups;
};

uint32_t zvre_node_add(zvre_parser *ps, uint32_t kind, uint32_t left, uint32_t right) {
  zvre_node n{};
  n.kind = kind;
  n.left = left;
  n.right = right;
  ps->nodes.push_back(n);
  return (uint32_t)ps->nodes.size() - 1;
}

inline void zvre_set_add(uint8_t *set, unsigned lo, unsigned hi) {
  for (unsigned c = lo; c <= hi; c++) set[c >> 3] |= (uint8_t)(1u << (c & 7));
}

// Scans a class body from i (after "[" or "[^") to its closing "]" (stored in *out_end).
// False for an unterminated class or a reversed range. Adds the members to set when given.
bool zvre_class_scan(const unsigned char *p, size_t i, size_t *out_end, uint8_t *set) {
  for (bool first = true;; first = false) {
    unsigned c = p[i];
    if (c == 0) return false;
    if (c == ']' && !first) {
      *out_end = i;
      return true;
    }
    size_t next = i + 1;
    if (c == '\\') {
      c = p[next++];
      if (c == 0) return false;
    }
    if (p[next] == '-' && p[next + 1] != ']' && p[next + 1] != 0) {
      unsigned hi = p[next + 1];
      if (hi < c) return false;
      if (set) zvre_set_add(set, c, hi);
      i = next + 2;
      continue;
    }
    if (set) zvre_set_add(set, c, c);
    i = next;
  }
}

bool zvre_is_digit(unsigned c) { return c >= '0' && c <= '9'; }

// Value of the digits [b, e), saturated just above the repeat limit.
uint32_t zvre_number(const unsigned char *p, size_t b, size_t e) {
  uint32_t v = 0;
  for (size_t i = b; i < e; i++) {
    v = v * 10 + (p[i] - '0');
    if (v > ZVRE_MAX_REPEAT) return ZVRE_MAX_REPEAT + 1;
  }
  return v;
}

// True when the number in [b1, e1) is below the one in [b2, e2), at any length.
bool zvre_number_less(const unsigned char *p, size_t b1, size_t e1, size_t b2, size_t e2) {
  while (b1 < e1 && p[b1] == '0') b1++;
  while (b2 < e2 && p[b2] == '0') b2++;
  if (e1 - b1 != e2 - b2) return e1 - b1 < e2 - b2;
  return memcmp(p + b1, p + b2, e1 - b1) < 0;
}

// Reads a brace quantifier at p[i] == '{'. False when the bytes form none of {n} {n,} {n,m}
// {,m}: the "{" is then an ordinary byte. Counts above the limit set *out_big.
bool zvre_brace(const unsigned char *p, size_t i, size_t *out_next, uint32_t *out_min, int32_t *out_max,
                bool *out_big) {
  size_t b1 = i + 1, j = b1;
  while (zvre_is_digit(p[j])) j++;
  size_t e1 = j;
  uint32_t lo = zvre_number(p, b1, e1), hi;
  if (p[j] == '}') {
    if (e1 == b1) return false;
    hi = lo;
  } else {
    if (p[j] != ',') return false;
    size_t b2 = ++j;
    while (zvre_is_digit(p[j])) j++;
    size_t e2 = j;
    if (p[j] != '}' || (e1 == b1 && e2 == b2)) return false;
    if (e2 == b2) {
      hi = ZVRE_NONE;
    } else {
      if (e1 > b1 && zvre_number_less(p, b2, e2, b1, e1)) return false;
      hi = zvre_number(p, b2, e2);
    }
  }
  *out_big = lo > ZVRE_MAX_REPEAT || (hi != ZVRE_NONE && hi > ZVRE_MAX_REPEAT);
  *out_min = lo;
  *out_max = hi == ZVRE_NONE ? -1 : (int32_t)hi;
  *out_next = j + 1;
  return true;
}

// Folds items[begin..] into concatenations from the right (none: one empty node).
uint32_t zvre_fold(zvre_parser *ps, std::vector<uint32_t> &items, size_t begin) {
  if (items.size() == begin) return zvre_node_add(ps, ZVRE_N_EMPTY, 0, 0);
  uint32_t r = items.back();
  for (size_t k = items.size() - 1; k-- > begin;) r = zvre_node_add(ps, ZVRE_N_CAT, items[k], r);
  items.resize(begin);
  return r;
}

uint32_t zvre_optional(zvre_parser *ps, uint32_t child) {
  uint32_t r = zvre_node_add(ps, ZVRE_N_REP, child, 0);
  ps->nodes[r].min = 0;
  ps->nodes[r].max = 1;
  ps->nodes[r].greedy = true;
  return r;
}

// Combines alts[begin..] from the right; an empty side makes the other side optional.
uint32_t zvre_combine(zvre_parser *ps, std::vector<uint32_t> &alts, size_t begin) {
  uint32_t r = alts.back();
  for (size_t k = alts.size() - 1; k-- > begin;) {
    uint32_t l = alts[k];
    bool le = ps->nodes[l].kind == ZVRE_N_EMPTY, re = ps->nodes[r].kind == ZVRE_N_EMPTY;
    if (le && re) r = l;
    else if (le) r = zvre_optional(ps, r);
    else if (re) r = zvre_optional(ps, l);
    else r = zvre_node_add(ps, ZVRE_N_ALT, l, r);
  }
  alts.resize(begin);
  return r;
}

struct zvre_frame {
  uint32_t group;
  size_t items;  // where this level's current sequence starts in the item stack
  size_t alts;   // where this level's finished alternatives start
};

// Ends the sequence of level f and combines its alternatives.
uint32_t zvre_level_end(zvre_parser *ps, std::vector<uint32_t> &items, std::vector<uint32_t> &alts,
                        const zvre_frame &f) {
  alts.push_back(zvre_fold(ps, items, f.items));
  return zvre_combine(ps, alts, f.alts);
}

// Parses the whole pattern into ps->nodes; the root is the last node. False when invalid.
// Group levels live on a heap stack, so deep nesting costs no C stack.
bool zvre_parse(zvre_parser *ps) {
  const unsigned char *p = ps->p;
  std::vector<zvre_frame> frames{{0, 0, 0}};
  std::vector<uint32_t> items, alts;
  size_t i = 0;
  for (unsigned c; (c = p[i]) != 0;) {
    const zvre_frame f = frames.back();
    if (items.size() > f.items && (c == '*' || c == '+' || c == '?' || c == '{')) {
      uint32_t mn = 0;
      int32_t mx = -1;
      size_t next = i + 1;
      bool big = false, quant = true;
      if (c == '+') mn = 1;
      else if (c == '?') mx = 1;
      else if (c == '{') quant = zvre_brace(p, i, &next, &mn, &mx, &big);
      if (quant) {
        if (big) return false;
        bool greedy = p[next] != '?';
        if (!greedy) next++;
        uint32_t r = zvre_node_add(ps, ZVRE_N_REP, items.back(), 0);
        ps->nodes[r].min = mn;
        ps->nodes[r].max = mx;
        ps->nodes[r].greedy = greedy;
        items.back() = r;
        i = next;
        continue;
      }
    }
    switch (c) {
      case '|':
        alts.push_back(zvre_fold(ps, items, f.items));
        i++;
        continue;
      case '(':
        if (frames.size() > ZVRE_MAX_DEPTH) return false;
        frames.push_back({++ps->ngroups, items.size(), alts.size()});
        i++;
        continue;
      case ')': {
        if (frames.size() == 1) return false;
        uint32_t body = zvre_level_end(ps, items, alts, f);
        frames.pop_back();
        uint32_t g = zvre_node_add(ps, ZVRE_N_GROUP, body, 0);
        ps->nodes[g].group = f.group;
        items.push_back(g);
        i++;
        continue;
      }
      case '.':
        items.push_back(zvre_node_add(ps, ZVRE_N_ANY, 0, 0));
        i++;
        continue;
      case '^':
        items.push_back(zvre_node_add(ps, ZVRE_N_BOL, 0, 0));
        i++;
        continue;
      case '$':
        items.push_back(zvre_node_add(ps, ZVRE_N_EOL, 0, 0));
        i++;
        continue;
      case '[': {
        size_t s = i + 1, e = 0;
        uint32_t kind = ZVRE_N_CLASS;
        if (p[s] == '^') {
          kind = ZVRE_N_NCLASS;
          s++;
        }
        if (!zvre_class_scan(p, s, &e, nullptr)) return false;
        items.push_back(zvre_node_add(ps, kind, (uint32_t)s, (uint32_t)e));
        i = e + 1;
        continue;
      }
      case '\\':
        if (p[i + 1] == 0) return false;
        items.push_back(zvre_node_add(ps, ZVRE_N_BYTE, p[i + 1], 0));
        i += 2;
        continue;
      default:
        items.push_back(zvre_node_add(ps, ZVRE_N_BYTE, c, 0));
        i++;
        continue;
    }
  }
  if (frames.size() != 1) return false;
  zvre_level_end(ps, items, alts, frames[0]);
  return true;
}

// Checked arithmetic saturating at ZVRE_SIZE_CAP: anything that large fails compiling anyway.
uint64_t zvre_size_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) || r > ZVRE_SIZE_CAP ? ZVRE_SIZE_CAP : r;
}

uint64_t zvre_size_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) || r > ZVRE_SIZE_CAP ? ZVRE_SIZE_CAP : r;
}

struct zvre_emit_frame {
  uint32_t node;
  uint32_t state;
  uint32_t i;  // copies emitted (repetition)
  uint32_t s;  // a remembered instruction reference
};

struct zvre_emitter {
  zvre_inst *inst;
  uint32_t count;
  uint32_t pc;
  bool overflow;
  zvre_inst spare;
};

zvre_inst *zvre_emit(zvre_emitter *em, uint32_t kind, uint32_t a0 = 0, uint32_t a1 = 0) {
  if (em->pc >= em->count) {
    em->overflow = true;
    return &em->spare;
  }
  zvre_inst *in = &em->inst[em->pc++];
  memset(in, 0, sizeof *in);
  in->kind = kind;
  in->u.a[0] = a0;
  in->u.a[1] = a1;
  return in;
}

void zvre_patch_split(zvre_emitter *em, uint32_t at, uint32_t x, uint32_t y, bool greedy) {
  if (at >= em->count) return;
  em->inst[at].u.a[0] = greedy ? x : y;
  em->inst[at].u.a[1] = greedy ? y : x;
}

// Emits the tree under root into em with a heap stack of per-node states.
void zvre_emit_tree(const zvre_parser *ps, uint32_t root, zvre_emitter *em) {
  std::vector<zvre_emit_frame> st{{root, 0, 0, 0}};
  while (!st.empty() && !em->overflow) {
    zvre_emit_frame fr = st.back();
    st.pop_back();
    const zvre_node &nd = ps->nodes[fr.node];
    switch (nd.kind) {
      case ZVRE_N_EMPTY:
        break;
      case ZVRE_N_BYTE:
        zvre_emit(em, ZVRE_OP_CHAR, nd.left);
        break;
      case ZVRE_N_ANY:
        zvre_emit(em, ZVRE_OP_ANY);
        break;
      case ZVRE_N_BOL:
        zvre_emit(em, ZVRE_OP_BOL);
        break;
      case ZVRE_N_EOL:
        zvre_emit(em, ZVRE_OP_EOL);
        break;
      case ZVRE_N_CLASS:
      case ZVRE_N_NCLASS: {
        zvre_inst *in = zvre_emit(em, nd.kind == ZVRE_N_CLASS ? ZVRE_OP_CLASS : ZVRE_OP_NCLASS);
        size_t end;
        (void)zvre_class_scan(ps->p, nd.left, &end, in->u.set);  // checked while parsing
        break;
      }
      case ZVRE_N_CAT:
        st.push_back({nd.right, 0, 0, 0});
        st.push_back({nd.left, 0, 0, 0});
        break;
      case ZVRE_N_ALT:
        if (fr.state == 0) {  // SPLIT(L1, L2) L1: left
          fr.s = em->pc;
          zvre_emit(em, ZVRE_OP_SPLIT, fr.s + 1, 0);
          fr.state = 1;
          st.push_back(fr);
          st.push_back({nd.left, 0, 0, 0});
        } else if (fr.state == 1) {  // JMP end, L2: right
          fr.i = em->pc;
          zvre_emit(em, ZVRE_OP_JMP);
          if (fr.s < em->count) em->inst[fr.s].u.a[1] = em->pc;
          fr.state = 2;
          st.push_back(fr);
          st.push_back({nd.right, 0, 0, 0});
        } else if (fr.i < em->count) {
          em->inst[fr.i].u.a[0] = em->pc;
        }
        break;
      case ZVRE_N_GROUP:
        if (fr.state == 0) {
          zvre_emit(em, ZVRE_OP_SAVE, 2 * nd.group);
          fr.state = 1;
          st.push_back(fr);
          st.push_back({nd.left, 0, 0, 0});
        } else {
          zvre_emit(em, ZVRE_OP_SAVE, 2 * nd.group + 1);
        }
        break;
      case ZVRE_N_REP:
        if (fr.i < nd.min) {  // mandatory copies; s keeps the start of the last one
          fr.s = em->pc;
          fr.i++;
          st.push_back(fr);
          st.push_back({nd.left, 0, 0, 0});
        } else if (nd.max >= 0) {  // each optional copy: SPLIT(copy, after it), copy
          if (fr.state == 2) {
            zvre_patch_split(em, fr.s, fr.s + 1, em->pc, nd.greedy);
            fr.state = 0;
          }
          if (fr.i < (uint32_t)nd.max) {
            fr.s = em->pc;
            zvre_emit(em, ZVRE_OP_SPLIT);
            fr.i++;
            fr.state = 2;
            st.push_back(fr);
            st.push_back({nd.left, 0, 0, 0});
          }
        } else if (nd.min > 0) {  // loop back to the last copy
          uint32_t at = em->pc;
          zvre_emit(em, ZVRE_OP_SPLIT);
          zvre_patch_split(em, at, fr.s, at + 1, nd.greedy);
        } else if (fr.state == 0) {  // L1: SPLIT(L2, L3), L2: child, JMP L1, L3
          fr.s = em->pc;
          zvre_emit(em, ZVRE_OP_SPLIT);
          fr.state = 1;
          st.push_back(fr);
          st.push_back({nd.left, 0, 0, 0});
        } else {
          zvre_emit(em, ZVRE_OP_JMP, fr.s);
          zvre_patch_split(em, fr.s, fr.s + 1, em->pc, nd.greedy);
        }
        break;
    }
  }
}

// Sizes the tree, wraps it in group 0 (behind a lazy any-byte loop unless anchored) and emits
// the program. Null when it would exceed ZVRE_MAX_PROGRAM.
zvre_prog *zvre_program_compile(zvre_parser *ps) {
  uint32_t root = (uint32_t)ps->nodes.size() - 1;
  std::vector<uint64_t> size(ps->nodes.size() + 4);
  std::vector<bool> anchored(ps->nodes.size());
  for (uint32_t k = 0; k <= root; k++) {
    const zvre_node &nd = ps->nodes[k];
    uint64_t s = 0;
    bool anc = false;
    switch (nd.kind) {
      case ZVRE_N_EMPTY:
        break;
      case ZVRE_N_BOL:
        anc = true;
        s = 1;
        break;
      case ZVRE_N_CAT:
        s = zvre_size_add(size[nd.left], size[nd.right]);
        anc = anchored[nd.left];
        break;
      case ZVRE_N_ALT:
        s = zvre_size_add(zvre_size_add(size[nd.left], size[nd.right]), 2);
        anc = anchored[nd.left] && anchored[nd.right];
        break;
      case ZVRE_N_GROUP:
        s = zvre_size_add(size[nd.left], 2);
        anc = anchored[nd.left];
        break;
      case ZVRE_N_REP: {
        uint64_t a = size[nd.left];
        if (nd.max >= 0)
          s = zvre_size_add(zvre_size_mul(a, nd.min), zvre_size_mul((uint64_t)nd.max - nd.min, a + 1));
        else
          s = nd.min > 0 ? zvre_size_add(zvre_size_mul(a, nd.min), 1) : zvre_size_add(a, 2);
        // A repetition that may be skipped does not pin the match to the text start.
        anc = anchored[nd.left] && nd.min > 0;
        break;
      }
      default:  // byte, any, classes, end anchor
        s = 1;
        break;
    }
    size[k] = s;
    anchored[k] = anc;
  }

  // Group 0 around the tree; unanchored: a lazy (0 or more) any-byte loop in front of it.
  uint32_t top = zvre_node_add(ps, ZVRE_N_GROUP, root, 0);
  uint64_t total = zvre_size_add(size[root], 2);
  if (!anchored[root]) {
    uint32_t any = zvre_node_add(ps, ZVRE_N_ANY, 0, 0);
    uint32_t loop = zvre_node_add(ps, ZVRE_N_REP, any, 0);
    ps->nodes[loop].max = -1;
    ps->nodes[loop].greedy = false;
    top = zvre_node_add(ps, ZVRE_N_CAT, loop, top);
    total = zvre_size_add(total, 3);
  }
  total = zvre_size_add(total, 1);  // MATCH
  if (total > ZVRE_MAX_PROGRAM) return nullptr;

  uint32_t count = (uint32_t)total;
  zvre_prog *pg = (zvre_prog *)malloc(sizeof(zvre_prog) + (size_t)count * sizeof(zvre_inst));
  if (!pg) return nullptr;
  pg->count = count;
  pg->inst = (zvre_inst *)(pg + 1);
  uint64_t slots = 2 * ((uint64_t)ps->ngroups + 1);
  pg->nslots = slots < ZVRE_MAX_SLOTS ? (uint32_t)slots : ZVRE_MAX_SLOTS;

  zvre_emitter em{pg->inst, count, 0, false, {}};
  try {
    zvre_emit_tree(ps, top, &em);
  } catch (...) {
    free(pg);
    throw;
  }
  zvre_emit(&em, ZVRE_OP_MATCH);
  if (em.overflow || em.pc != count) {  // sizing and emission disagree: never run such a program
    free(pg);
    return nullptr;
  }
  pg->nconsume = 0;
  for (uint32_t k = 0; k < count; k++)
    if (pg->inst[k].kind <= ZVRE_OP_NCLASS) pg->nconsume++;
  return pg;
}

struct zvre_job {
  const char *old;  // restore job: the slot's previous value
  uint32_t pc;
  uint32_t slot;  // ZVRE_NONE: a thread to add at pc; otherwise restore this slot
};

struct zvre_list {
  uint32_t n;
  uint32_t *pc;
  const char **slots;  // nslots per entry
};

// Per-call state of one zvre_run.
struct zvre_vm {
  const zvre_prog *pg;
  const char *text;
  uint32_t nslots;
  size_t *marks;  // per instruction: generation (position + 1) it was last added at
  zvre_job *jobs;
  const char **cur;
};

inline void zvre_slots_copy(const char **to, const char *const *from, uint32_t n) {
  for (uint32_t k = 0; k < n; k++) to[k] = from[k];
}

// Adds the thread at pc, position sp, slots base, following SPLIT/JMP/anchors/SAVE with an
// explicit stack. Each instruction is visited once per generation, so the stack needs at most
// count + 1 entries. base is copied into vm->cur only once a SAVE changes a slot.
void zvre_add(zvre_vm *vm, zvre_list *l, uint32_t pc0, const char *sp, size_t gen, const char **base) {
  const zvre_inst *inst = vm->pg->inst;
  const char **slots = base;
  uint32_t top = 0;
  vm->jobs[top++] = {nullptr, pc0, ZVRE_NONE};
  while (top > 0) {
    zvre_job j = vm->jobs[--top];
    if (j.slot != ZVRE_NONE) {
      vm->cur[j.slot] = j.old;
      continue;
    }
    for (uint32_t pc = j.pc; vm->marks[pc] != gen;) {
      vm->marks[pc] = gen;
      const zvre_inst &in = inst[pc];
      if (in.kind == ZVRE_OP_SPLIT) {
        vm->jobs[top++] = {nullptr, in.u.a[1], ZVRE_NONE};
        pc = in.u.a[0];
      } else if (in.kind == ZVRE_OP_JMP) {
        pc = in.u.a[0];
      } else if (in.kind == ZVRE_OP_BOL || in.kind == ZVRE_OP_EOL) {
        if (in.kind == ZVRE_OP_BOL ? sp != vm->text : *sp != 0) break;
        pc++;
      } else if (in.kind == ZVRE_OP_SAVE) {
        uint32_t k = in.u.a[0];
        if (k < vm->nslots) {
          if (slots != vm->cur) {
            zvre_slots_copy(vm->cur, base, vm->nslots);
            slots = vm->cur;
          }
          vm->jobs[top++] = {vm->cur[k], 0, k};
          vm->cur[k] = sp;
        }
        pc++;
      } else {
        l->pc[l->n] = pc;
        zvre_slots_copy(l->slots + (size_t)l->n * vm->nslots, slots, vm->nslots);
        l->n++;
        break;
      }
    }
  }
}

bool zvre_in_set(const uint8_t *set, unsigned char c) { return set[c >> 3] & (1u << (c & 7)); }

// Runs the program over text; on a match fills out[0..nslots) and returns true. All memory is
// this call's own; when it cannot be had the result is no match.
bool zvre_run(const zvre_prog *pg, const char *text, const char **out, uint32_t nslots) {
  size_t count = pg->count, cap = pg->nconsume;
  size_t bytes = count * sizeof(size_t) + (count + 1) * sizeof(zvre_job) +
                 (2 * cap * nslots + nslots) * sizeof(char *) + 2 * cap * sizeof(uint32_t);
  char *mem = (char *)malloc(bytes);
  if (!mem) return false;
  zvre_vm vm{pg, text, nslots, nullptr, nullptr, nullptr};
  char *q = mem;
  vm.marks = (size_t *)q;
  q += count * sizeof(size_t);
  vm.jobs = (zvre_job *)q;
  q += (count + 1) * sizeof(zvre_job);
  zvre_list lists[2];
  for (zvre_list &l : lists) {
    l.n = 0;
    l.slots = (const char **)q;
    q += cap * nslots * sizeof(char *);
  }
  vm.cur = (const char **)q;
  q += nslots * sizeof(char *);
  for (zvre_list &l : lists) {
    l.pc = (uint32_t *)q;
    q += cap * sizeof(uint32_t);
  }
  memset(vm.marks, 0, count * sizeof(size_t));
  for (uint32_t k = 0; k < nslots; k++) vm.cur[k] = nullptr;

  zvre_list *cl = &lists[0], *nl = &lists[1];
  const char *sp = text;
  size_t gen = 1;
  bool matched = false;
  zvre_add(&vm, cl, 0, sp, gen, vm.cur);
  while (cl->n > 0) {
    bool at_end = *sp == 0;
    unsigned char c = (unsigned char)*sp;
    nl->n = 0;
    for (uint32_t t = 0; t < cl->n; t++) {
      const zvre_inst &in = pg->inst[cl->pc[t]];
      const char **ts = cl->slots + (size_t)t * nslots;
      bool ok = false;
      switch (in.kind) {
        case ZVRE_OP_MATCH:
          zvre_slots_copy(out, ts, nslots);
          matched = true;
          t = cl->n;  // lower-priority threads lose
          continue;
        case ZVRE_OP_CHAR:
          ok = !at_end && c == in.u.a[0];
          break;
        case ZVRE_OP_ANY:
          ok = !at_end;
          break;
        case ZVRE_OP_CLASS:
          ok = !at_end && zvre_in_set(in.u.set, c);
          break;
        case ZVRE_OP_NCLASS:
          ok = !at_end && !zvre_in_set(in.u.set, c);
          break;
      }
      if (ok) zvre_add(&vm, nl, cl->pc[t] + 1, sp + 1, gen + 1, ts);
    }
    if (at_end) break;
    zvre_list *tmp = cl;
    cl = nl;
    nl = tmp;
    sp++;
    gen++;
  }
  free(mem);
  return matched;
}

}  // namespace

struct zvre {
  const char *pattern;
  zvre_prog *prog;
};

zvre *zvre_compile(const char *pattern) {
  if (!pattern || strnlen(pattern, ZVRE_MAX_PATTERN + 1) > ZVRE_MAX_PATTERN) return nullptr;
  try {
    zvre_parser ps{(const unsigned char *)pattern, {}, 0};
    ps.nodes.reserve(2 * strlen(pattern) + 5);
    if (!zvre_parse(&ps)) return nullptr;
    zvre_prog *pg = zvre_program_compile(&ps);
    if (!pg) return nullptr;
    zvre *re = (zvre *)malloc(sizeof(zvre));
    if (!re) {
      free(pg);
      return nullptr;
    }
    re->pattern = pattern;
    re->prog = pg;
    return re;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int zvre_match(const zvre *re, const char *text, const char **mp, int n) {
  if (n < 0 || (n & 1)) {
    errno = EINVAL;
    return -1;
  }
  for (int i = 0; i < n; i++) mp[i] = nullptr;
  if (n == 0 || !re || !text) return 0;
  uint32_t nslots = (uint32_t)n < re->prog->nslots ? (uint32_t)n : re->prog->nslots;
  if (!zvre_run(re->prog, text, mp, nslots)) return 0;
  int j = 0;
  while (j < n && mp[j]) j++;
  return j / 2;
}

void zvre_destroy(zvre *re) {
  if (!re) return;
  free(re->prog);
  free(re);
}

const char *zvre_pattern(const zvre *re) { return re ? re->pattern : nullptr; }
