// Private to Kelu: the state of one query execution, index selection and the scanners that
// hand candidate ids to the execution's collector (full, primary-key, unique and duplicate
// index scans). Everything runs under the locks the execution holds.
#pragma once

#include <map>
#include <memory>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "kelu_int.h"
#include "qul.h"

// An index usable for the query: the first condition positions the scan, the second bounds it.
struct kui_candidate {
  KUIDX *idx = nullptr;
  QUPX_FILTER *filter = nullptr;
  QUPX_EXPR *first = nullptr;
  QUPX_EXPR *second = nullptr;
  uint8_t start = 0;
  uint8_t step = 0;
  bool order = false;      // the scan walks the index in the order-by order
  bool int_range = false;  // integer bounds (first, and second for the other side) on an integer index
  bool num_range = false;  // a lower number bound (first) and maybe an upper one on a decimal index
};

struct kelu_sorter;

// Allocates without zero-filling: the document buffer is always written before it is read.
template <class T>
struct kelu_uninit_alloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = kelu_uninit_alloc<U>;
  };
  kelu_uninit_alloc() = default;
  template <class U>
  kelu_uninit_alloc(const kelu_uninit_alloc<U> &) {}
  template <class U>
  void construct(U *p) noexcept {
    ::new ((void *)p) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...a) {
    ::new ((void *)p) U(std::forward<A>(a)...);
  }
};

struct kelu_exec_state {
  KELU_EXEC *ctx = nullptr;
  KUCOLL *coll = nullptr;
  int64_t countdown = 1;
  int64_t local_cnt = 0;  // results of this run (the caller's cnt may start above 0)
  std::vector<uint8_t, kelu_uninit_alloc<uint8_t>> buf;
  bool sorting = false;
  bool presorted = false;  // the scanner hands matches over in order-by order already
  bool no_projection = false;
  bool pk = false;
  uint8_t start_op = ZVKV_CURSOR_BEFORE_FIRST;
  uint8_t step_op = ZVKV_CURSOR_NEXT;
  kui_candidate cand;
  kelu_sorter *sort = nullptr;
  std::unordered_set<int64_t> visited;  // ids an index scan gathered (each handed out once)
  std::map<std::pair<int64_t, std::string>, KUL_NODE *> joins;
  zvpool *join_pool = nullptr;
};

// The collector (plain or sorting): reads, matches and visits the candidate; *step in: 1, out:
// 1 go on, 0 stop, -1 go back.
[[nodiscard]] zvrc kelu_collect(kelu_exec_state *es, ZVKV_CURSOR *cur, int64_t id, int64_t *step, bool *matched);
// A document of any collection of the executing query's database, under its own read lock.
[[nodiscard]] zvrc kelu_get_in_query(int64_t id, const char *coll, KUL **out, kelu_exec_state *es);
// A joined document's tree (cached per execution), or *out null when it does not exist.
[[nodiscard]] zvrc kelu_join_lookup(kelu_exec_state *es, int64_t id, const char *coll, KUL_NODE **out);

// Chooses the scan (primary key, an index, or the whole collection), its direction and whether
// results need sorting; appends the "[INDEX] ..." explain lines.
[[nodiscard]] zvrc kui_select_scanner(kelu_exec_state *es);
[[nodiscard]] zvrc kui_run_scanner(kelu_exec_state *es);
// One explain line of a candidate.
void kui_explain_index(zvxstr *log, const kui_candidate *c);
