// Room histories of users and the current-user route. A history change reads the user's
// "rooms", edits it and writes it back whole; g_mtx makes that one step, so the join handler,
// the removal command and a room's rename never write over each other.
#include "room/pdh_ws_user.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/pd_env.h"
#include "core/pdh_auth.h"
#include "core/pdh_ws.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "kul_json.h"
#include "media/wrc/wrc.h"
#include "qul.h"
#include "room/rct_room.h"
#include "zvp.h"

namespace {

std::mutex g_mtx;
uint32_t g_handler_id;

KUL_NODE *get(const KUL_NODE *obj, const char *key) { return kul_node_member(obj, key); }

bool str_is(const KUL_NODE *n, const char *s) {
  return n && n->type == KUL_TYPE_STR && (size_t)n->vsize == strlen(s) && memcmp(n->value.str, s, n->vsize) == 0;
}

// Reads the user's "rooms" into pool (*out_rooms: the array, made empty when missing), hands it
// to edit, and stores {"rooms": ...} when edit says it changed. Under g_mtx.
template <class F>
zvrc history_update(int64_t user_id, F edit) {
  std::lock_guard lk(g_mtx);
  zvpool *pool = zvpool_create(4096);
  if (!pool) return zvrc_alloc_error();
  QUL *q = nullptr;
  KELU_DOC *docs = nullptr;
  zvrc rc = qul_create(&q, "users", "/= :? | /{rooms}");
  if (!rc) rc = qul_set_i64(q, nullptr, 0, user_id);
  if (!rc) rc = kelu_list(pd_env_get()->db, q, &docs, 1, pool);
  qul_destroy(&q);
  if (!rc && docs && docs->node) {
    KUL_NODE *root = docs->node, *rooms = get(root, "rooms");
    if (rooms && rooms->type != KUL_TYPE_ARRAY) {
      kul_node_remove(root, rooms);
      rooms = nullptr;
    }
    if (!rooms) rc = kul_node_add_array(root, "rooms", &rooms, pool);
    bool changed = false;
    if (!rc) rc = edit(rooms, pool, &changed);
    KUL_NODE *patch = nullptr;
    if (!rc && changed && !(rc = kul_node_from_json("{}", &patch, pool))) {
      kul_node_remove(root, rooms);
      kul_node_add(patch, rooms);
      rc = kelu_patch_node(pd_env_get()->db, "users", patch, docs->id);
    }
  }
  zvpool_destroy(pool);
  return rc;
}

void renumber(KUL_NODE *arr) {
  int i = 0;
  for (KUL_NODE *c = arr->child; c; c = c->next) c->klidx = i++;
}

// The join's snapshot names the room even when the member has left before this runs.
zvrc on_event(uint32_t code, int32_t, KUL *data, void *) {
  if (code != RCT_ROOM_EVT_MEMBER_JOIN || !data) return 0;
  int64_t ts = 0, user_id = 0;
  const char *uuid = nullptr, *cid = nullptr, *name = nullptr;
  if (kul_object_get_i64(data, "ts", &ts) || kul_object_get_i64(data, "user_id", &user_id) ||
      kul_object_get_str(data, "room", &uuid) || kul_object_get_str(data, "cid", &cid) ||
      kul_object_get_str(data, "room_name", &name) || !uuid || !cid || !name)
    return 0;
  if (!user_id) return 0;
  if (zvrc rc = pdh_ws_user_history_add(user_id, uuid, cid, ts, name)) ZVL_ERROR(rc, "_on_room_member_join");
  return 0;
}

}  // namespace

zvrc pdh_ws_user_history_rooms_remove(pdh_ws_cmd_ctx *ctx, void *) {
  KUL_NODE *room = get(ctx->data, "room");
  zvrc rc = room && room->type == KUL_TYPE_STR ? 0 : (zvrc)PD_ERROR_COMMAND_INVALID_INPUT;
  if (!rc) {
    std::string uuid(room->value.str, (size_t)room->vsize);
    rc = pdh_ws_user_history_remove(ctx->session->user_id, uuid.c_str());
  }
  if (rc) {
    if (pdh_ws_cmd_log_pass(ctx)) ZVL_ERROR(rc, "Handler error: error.unspecified");
    return pdh_ws_reply_error_code(ctx, "error.unspecified", rc);
  }
  return pdh_ws_reply_result(ctx, nullptr, nullptr);
}

zvrc pdh_ws_user_history_add(int64_t user_id, const char *uuid, const char *cid, int64_t ts, const char *name) {
  int32_t max = rct_room_conf_get()->max_history_rooms;
  if (max < 1) max = 1;
  return history_update(user_id, [&](KUL_NODE *rooms, zvpool *pool, bool *changed) -> zvrc {
    int kept = 0;
    for (KUL_NODE *c = rooms->child; c;) {
      KUL_NODE *next = c->next;
      if (str_is(get(c, "uuid"), uuid)) {
        kul_node_remove(rooms, c);
      } else if (kept >= max - 1) {
        kul_node_remove(rooms, c);  // beyond the newest max - 1
      } else {
        kept++;
      }
      c = next;
    }
    KUL_NODE *e = nullptr;
    zvrc rc = kul_node_from_json("{}", &e, pool);
    if (!rc) rc = kul_node_add_str(e, "uuid", uuid, -1, nullptr, pool);
    if (!rc) rc = kul_node_add_str(e, "cid", cid, -1, nullptr, pool);
    if (!rc) rc = kul_node_add_i64(e, "ts", ts, nullptr, pool);
    if (!rc) rc = kul_node_add_str(e, "name", name, -1, nullptr, pool);
    if (rc) return rc;
    // At the front: the children are added again after it.
    std::vector<KUL_NODE *> old;
    for (KUL_NODE *c = rooms->child; c; c = c->next) old.push_back(c);
    rooms->child = nullptr;
    kul_node_add(rooms, e);
    for (KUL_NODE *c : old) kul_node_add(rooms, c);
    renumber(rooms);
    *changed = true;
    return 0;
  });
}

zvrc pdh_ws_user_history_remove(int64_t user_id, const char *uuid) {
  return history_update(user_id, [&](KUL_NODE *rooms, zvpool *, bool *changed) -> zvrc {
    for (KUL_NODE *c = rooms->child; c;) {
      KUL_NODE *next = c->next;
      if (str_is(get(c, "uuid"), uuid)) {
        kul_node_remove(rooms, c);
        *changed = true;
      }
      c = next;
    }
    if (*changed) renumber(rooms);
    return 0;
  });
}

zvrc pdh_ws_user_history_rename(int64_t user_id, const char *cid, const char *name) {
  return history_update(user_id, [&](KUL_NODE *rooms, zvpool *pool, bool *changed) -> zvrc {
    for (KUL_NODE *c = rooms->child; c; c = c->next) {
      if (!str_is(get(c, "cid"), cid)) continue;
      KUL_NODE *n = get(c, "name");
      if (n && n->type == KUL_TYPE_STR && !str_is(n, name)) {
        char *copy = zvpool_strdup_simple(pool, name);
        if (!copy) return zvrc_alloc_error();
        n->value.str = copy;
        n->vsize = (int)strlen(copy);
        *changed = true;
      }
      break;
    }
    return 0;
  });
}

zvrc pdh_ws_user_init() {
  // The subscription follows the media layer's life.
  return g_handler_id ? 0 : wrc_event_handler_add(on_event, nullptr, &g_handler_id);
}

void pdh_ws_user_dispose() {
  if (g_handler_id) (void)wrc_event_handler_remove(g_handler_id);
  g_handler_id = 0;
}

// ---- /users/init ----

int pdh_users_init_handler(rv_wf_req *req, void *) {
  // By id: the name kept in the session may have passed to another account since.
  int64_t user_id = pdh_request_user(req) ? pdh_request_user_id(req) : 0;
  if (user_id <= 0) return 401;
  zvpool *pool = zvpool_create(4096);
  if (!pool) return 500;
  QUL *q = nullptr;
  KELU_DOC *docs = nullptr;
  // "room": a guest's own room, which its session opens (a link to another one needs a new guest).
  zvrc rc = qul_create(&q, "users", "/= :? | /{name,perms,rooms,room}");
  if (!rc) rc = qul_set_i64(q, nullptr, 0, user_id);
  if (!rc) rc = kelu_list(pd_env_get()->db, q, &docs, 1, pool);
  qul_destroy(&q);
  int ret = 500;
  if (rc) {
    zvrc_report(rc);
  } else if (!docs || !docs->node) {
    ZVL_ERROR(ZV_ERROR_NOT_EXISTS, "User %lld is not found", (long long)user_id);
  } else {
    KUL_NODE *sys = nullptr;
    const rct_room_conf &conf = *rct_room_conf_get();
    rc = kul_node_add_object(docs->node, "system", &sys, pool);
    if (!rc) rc = kul_node_add_i64(sys, "alo_threshold", conf.alo_threshold, nullptr, pool);
    if (!rc) rc = kul_node_add_i64(sys, "alo_interval", conf.alo_interval_ms, nullptr, pool);
    if (!rc) rc = kul_node_add_i64(sys, "max_upload_size", conf.upload_max_size, nullptr, pool);
    ret = rc ? (zvrc_report(rc), 500) : rvx_response_json_node(req, docs->node, 200, true);
  }
  zvpool_destroy(pool);
  return ret;
}

zvrc pdh_users_routes_init(rv_wf_route *parent) {
  rv_wf_route *users = nullptr;
  zvrc rc = rvx_route_add(parent, "/users", RV_WF_GET, nullptr, nullptr, &users);
  if (!rc) rc = rvx_route_add(users, "/init", RV_WF_GET, pdh_users_init_handler, "/users/init", nullptr);
  return rc;
}
