// The recording download route. The stored "recf" is read back from the database and joined to
// a path, so it is checked to be a plain file name first; the cid comes from the route's
// pattern and is checked again before it names directories.
#include "rec/pdh_recording.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/pd_env.h"
#include "core/pdh_auth.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "qul.h"
#include "rec/rec_conf.h"
#include "rec/recording_postproc.h"
#include "rv_mimetypes.h"

namespace {

const char *k_id_route = "^/[a-z0-9]{8}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{12}";

struct recf_row {
  bool found;
  bool has_recf;
  std::string recf;
};

zvrc on_recf_doc(void *opaque, const KELU_DOC *doc) {
  auto *r = (recf_row *)opaque;
  r->found = true;
  const char *f = nullptr;
  if (kul_object_get_type(doc->raw, "recf") == KUL_TYPE_STR && !kul_object_get_str(doc->raw, "recf", &f) && f) {
    try {
      r->recf = f;
      r->has_recf = true;
    } catch (...) {
      return zvrc_alloc_error();
    }
  }
  return 0;
}

// The "recf" of the room document whose uuid or cid is id: 0 and *found false when there is no
// document; *out empty when the document has no string "recf". Storage codes.
zvrc recf_find(const char *id, bool *found, std::string *out) {
  QUL *q = nullptr;
  recf_row r{};
  *found = false;
  zvrc rc = qul_create(&q, "rooms", "/[uuid = :?] or /[cid = :?] | /events + /recf");
  if (!rc) rc = qul_set_str(q, nullptr, 0, id);
  if (!rc) rc = qul_set_str(q, nullptr, 1, id);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_recf_doc, &r);
  qul_destroy(&q);
  if (!rc && r.found) {
    *found = true;
    if (r.has_recf) out->swap(r.recf);
  }
  // A database that never had rooms has none of this one.
  return (uint32_t)rc == ZV_ERROR_NOT_EXISTS ? 0 : rc;
}

}  // namespace

bool pdh_recording_file_name_ok(const char *name) {
  if (!name || !*name || name[0] == '.') return false;
  for (const char *p = name; *p; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  }
  return true;
}

int pdh_recording_handler(rv_wf_req *req, void *) {
  const char *slash = strrchr(req->path, '/');
  if (!slash) return 400;
  const char *id = slash + 1;
  int64_t uid = pdh_request_user_id(req);
  if (uid == 0) return 403;
  bool found = false;
  std::string recf;
  zvrc rc = recf_find(id, &found, &recf);
  if (rc) {
    ZVL_ERROR(rc, "Recording lookup failed");
    return 500;
  }
  if (!found || !pdh_room_member_check(id, uid, nullptr)) return 403;
  if (recf.empty()) return 404;
  std::string dir = recording_room_dir(rec_conf_get()->dir, id);
  if (dir.empty() || !pdh_recording_file_name_ok(recf.c_str())) {
    ZVL_ERROR(ZV_ERROR_INVALID_VALUE, "Recording of %.36s: refused file name or id", id);
    return 500;
  }
  std::string path = dir + "/" + recf;
  const char *type = rv_mimetype_by_path(path.c_str());
  int r = rv_wf_file_serve(req, type && *type ? type : "video/webm", path.c_str());
  return r == 0 ? 404 : r;
}

zvrc pdh_recording_routes_init(rv_wf_route *parent) {
  rv_wf_route *base = nullptr;
  zvrc rc = rvx_route_add(parent, "/rec", RV_WF_GET | RV_WF_HEAD, nullptr, "rec", &base);
  if (!rc) rc = rvx_route_add(base, k_id_route, RV_WF_GET | RV_WF_HEAD, pdh_recording_handler, "rec_id", nullptr);
  return rc;
}
