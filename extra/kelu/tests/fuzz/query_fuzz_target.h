// Body of the query-text fuzz target, shared by the libFuzzer entry point and the plain test
// that replays every checked-in input. Aborts on a broken invariant.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qul.h"
#include "zvxstr.h"

namespace qul_fuzz {

inline void check(bool ok) {
  if (!ok) abort();
}

// Parse (quietly), print what parsed, and run the query over one document.
inline void query(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return;
  std::string text((const char *)data, size);
  text = text.c_str();  // the language ends at the first NUL
  QUL *q = nullptr;
  zvrc rc = qul_create_ex(&q, "c", text.c_str(), QUPX_MODE_KEEP_ON_ERROR | QUPX_MODE_QUIET);
  if (rc == QUL_ERROR_QUERY_PARSE && q && !q->ctx->filter) {
    std::string err = qul_error_text(q);
    check(err.size() >= 7 && err.compare(err.size() - 7, 7, " <--- \n") == 0);
  }
  if (!rc) {
    zvxstr *x = zvxstr_create();
    check(qupx_print_query(q->query, kul_xstr_printer, x) == 0);
    zvxstr_destroy(x);
    for (QUPX_STRING *ph = q->ctx->ph_first; ph; ph = ph->pnext) (void)qul_set_str(q, ph->value, 0, "1");
    KUL *doc = nullptr;
    if (!kul_from_json(&doc, "{\"a\":[1,\"x\",{\"b\":null}],\"c\":{\"d\":2.5,\"e\":true}}")) {
      bool m;
      (void)qul_matched(q, doc, &m);
      (void)qul_matched(q, doc, &m);
      zvpool *pool = zvpool_create(0);
      KUL_NODE *n = nullptr;
      if (!kul_to_node(doc, &n, true, pool) && !qul_apply(q, n, pool)) (void)qul_project(q, n, pool, nullptr);
      zvpool_destroy(pool);
      kul_destroy(&doc);
    }
  }
  qul_destroy(&q);
}

}  // namespace qul_fuzz
