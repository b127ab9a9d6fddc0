// Where a query's candidates come from: the primary keys of a "/=" query, one index of the
// collection, or the whole collection (highest id first; "inverse": lowest first). Each
// scanner hands ids to the execution's collector and moves as the collector answers.
#include <cstring>

#include "kui_key.h"
#include "kui_scan.h"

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
  log_text(es, "[INDEX] NO");
  return 0;
}

zvrc kui_run_scanner(kelu_exec_state *es) {
  if (es->pk) return pk_scanner(es);
  return full_scanner(es);
}
