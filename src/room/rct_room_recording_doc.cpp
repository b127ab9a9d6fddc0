// The recorded sessions in the room documents: the composition a closed session's recorders
// leave queued as a stored task, and at start-up the sessions a stop or a full disk left
// without their closing entry or their composition (marked closed, queued once). Storage
// queries only; called with no lock held, from the recording's threads and the start-up.
#include <cstring>
#include <string>
#include <vector>

#include "core/pd_task_worker.h"
#include "kelu.h"
#include "kul.h"
#include "qul.h"
#include "room/rct_room_int.h"
#include "room/rct_room_recording.h"
#include "utils/pd_time.h"
#include "zvpool.h"

zvrc rct_room_recording_compose_queue(const std::string &cid, const std::string &room_uuid) {
  KUL *spec = nullptr;
  zvrc rc = kul_create_object(&spec);
  if (!rc) rc = kul_set_str(spec, "uuid", room_uuid.c_str());
  if (!rc) {
    ZVL_INFO("Recording of room %s, session %s, queued for composition", room_uuid.c_str(), cid.c_str());
    rc = pd_task_create(PD_TASK_RECORDING_POSTPROC, cid.c_str(), spec);
  }
  kul_destroy(&spec);
  if (rc) ZVL_ERROR(rc, "Composition of session %s not queued", cid.c_str());
  return rc;
}


namespace {

bool text_is(const KUL_NODE *n, const char *t) {
  size_t len = strlen(t);
  return n && n->type == KUL_TYPE_STR && (size_t)n->vsize == len && !memcmp(n->value.str, t, len);
}

std::string text_of(const KUL_NODE *n) {
  return n && n->type == KUL_TYPE_STR ? std::string(n->value.str, (size_t)n->vsize) : std::string();
}

// A session found recorded that is not marked closed or has no composition (composed: a file
// name in "recf"; queued: a task).
struct cut_session {
  std::string doc_uuid, cid, room;
  bool closed;
  bool queued;
};

zvrc cut_sessions_find(std::vector<cut_session> *out) {
  KELU_LIST *list = nullptr;
  zvrc rc = kelu_list_text(rct_room_db(), "rooms", "/* | /{uuid,cid,session,events,recf}", 0, &list);
  for (KELU_DOC *d = !rc && list ? list->first : nullptr; d; d = d->next) {
    KUL_NODE *n = d->node;
    if (!n && d->raw && kul_to_node(d->raw, &n, true, list->pool)) n = nullptr;
    KUL_NODE *events = n ? rct_room_get(n, "events") : nullptr;
    // Composed only with a file name: a new room's document holds "recf" as null, a reopened
    // one's lacks it (the merge of the new session drops nulls).
    KUL_NODE *recf = rct_room_get(n, "recf");
    if (!events || events->type != KUL_TYPE_ARRAY) continue;
    bool composed = recf && recf->type == KUL_TYPE_STR;
    bool recorded = false, closed = false;
    for (KUL_NODE *e = events->child; e; e = e->next) {
      KUL_NODE *kind = e->type == KUL_TYPE_ARRAY ? e->child : nullptr;
      recorded |= text_is(kind, "recstart");
      closed |= text_is(kind, "closed");
    }
    KUL_NODE *session = rct_room_get(n, "session");
    bool archived = session && session->type == KUL_TYPE_BOOL && session->value.vbool;
    std::string uuid = text_of(rct_room_get(n, "uuid")), cid = text_of(rct_room_get(n, "cid"));
    if (!recorded || uuid.size() != 36 || cid.size() != 36 || (composed && closed)) continue;
    try {
      out->push_back({uuid, archived ? uuid : cid, archived ? cid : uuid, closed, composed});
    } catch (...) {
      rc = ZV_ERROR_ALLOC;
      break;
    }
  }
  kelu_list_destroy(&list);
  for (size_t i = 0; !rc && i < out->size();) {
    if ((*out)[i].queued) {
      ++i;
      continue;
    }
    QUL *q = nullptr;
    int64_t tasks = 0;
    rc = qul_create(&q, "tasks", "/[type = :?] and /[hook = :?]");
    if (!rc) rc = qul_set_i64(q, nullptr, 0, PD_TASK_RECORDING_POSTPROC);
    if (!rc) rc = qul_set_str(q, nullptr, 1, (*out)[i].cid.c_str());
    if (!rc) rc = kelu_count(rct_room_db(), q, &tasks, 1);
    qul_destroy(&q);
    (*out)[i].queued = tasks > 0;
    if (!rc && tasks > 0 && (*out)[i].closed) {
      out->erase(out->begin() + (ptrdiff_t)i);
    } else {
      ++i;
    }
  }
  return rc;
}

}  // namespace

void rct_room_recording_recover() {
  if (!rct_room_db()) return;
  std::vector<cut_session> cut;
  if (zvrc rc = cut_sessions_find(&cut)) {
    ZVL_ERROR(rc, "Recordings cut by a stop not looked for");
    return;
  }
  for (const cut_session &c : cut) {
    // Composed or queued while its closing entry was lost (a full disk refused it): closed
    // only, so that its state reads as the composition's.
    if (c.queued) {
      ZVL_INFO("Session %s was composed or queued but not marked closed", c.cid.c_str());
    } else {
      ZVL_INFO("Recording of session %s was cut short by a stop of the server", c.cid.c_str());
    }
    if (!c.closed) {
      zvpool *pool = zvpool_create(256);
      KUL_NODE *e = pool ? rct_room_new_array(pool) : nullptr;
      zvrc rc = e ? 0 : (zvrc)ZV_ERROR_ALLOC;
      if (!rc) rc = kul_node_add_str(e, nullptr, "closed", -1, nullptr, pool);
      if (!rc) rc = kul_node_add_i64(e, nullptr, pd_now_ms(), nullptr, pool);
      if (!rc) rc = rct_room_event_append(c.doc_uuid.c_str(), e, nullptr);
      if (rc) ZVL_ERROR(rc, "Session %s not marked closed", c.cid.c_str());
      zvpool_destroy(pool);
    }
    if (!c.queued) (void)rct_room_recording_compose_queue(c.cid, c.room);
  }
}

