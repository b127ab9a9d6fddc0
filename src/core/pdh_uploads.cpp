// Upload, download and deletion of files. An upload's bytes go to their file as they arrive
// (the framework's body sink: no copy of the body in memory or in a spool file), and the document
// follows once the body has ended; when a step fails or the client goes away the bytes are
// removed again, so no file is left without its document. Deletion removes the document first: a
// file whose document is gone can no longer be reached, and a failure to unlink is only logged.
// Allowance: what a user stores ("size" of the documents; the file's own size for documents
// without it) and what the user's running uploads may still bring count against [uploads]
// max_user_size, each file at least min_file_kib (a tiny file still costs an inode, its blocks
// and a document); the stored total is read once per user and then kept up to date here.
#include "core/pdh_uploads.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "core/pd_env.h"
#include "core/pd_log_limit.h"
#include "core/pdh_auth.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "qul.h"
#include "rv_mimetypes.h"
#include "zvp.h"
#include "zvu.h"

namespace {

pdh_uploads_conf conf;

const pd_settings_key k_uploads_keys[] = {
    PD_ROW(pdh_uploads_conf, "dir", TEXT, dir, .def = "<data>/uploads", .derived = true,
           .doc = "Where uploaded files are kept."),
    PD_ROW(pdh_uploads_conf, "max_size", MIB, max_size, .min = 1, .def = "50",
           .doc = "The largest file one upload may bring."),
    PD_ROW(pdh_uploads_conf, "max_user_size", MIB, max_user_size, .min = 1, .def = "1024",
           .doc = "What one user's files may take together."),
    PD_ROW(pdh_uploads_conf, "min_file_kib", INT, min_file_kib, .min = 0, .max = 1 << 20, .def = "64",
           .doc = "What a file counts as at least against max_user_size, in KiB; 0: its bytes."),
};

zvrc uploads_finish(pd_settings_ctx *c, void *) {
  if (!conf.dir && c->env->data_dir && !(conf.dir = zvpool_printf(c->pool, "%s/uploads", c->env->data_dir)))
    return ZV_ERROR_ALLOC;
  return 0;
}

}  // namespace

const pd_settings_section pdh_uploads_conf_section = pd_settings_section_of("uploads", k_uploads_keys, &conf, uploads_finish);

const pdh_uploads_conf *pdh_uploads_conf_get() {
  return &conf;
}

namespace {

const char k_uuid_route[] = "^/([a-z0-9]{8}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{12})(/.*)?";
const char k_octet[] = "application/octet-stream";

// Types shown in the page rather than saved: none of them can carry script that runs in our
// origin (SVG, HTML and XML can, so they are not here).
bool inline_safe(const char *ctype) {
  static const char *const k_exact[] = {
      "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/avif", "application/pdf", "text/plain",
  };
  static const char *const k_prefix[] = {"audio/", "video/"};
  size_t n = strcspn(ctype, "; \t");
  for (const char *t : k_exact)
    if (strlen(t) == n && strncasecmp(ctype, t, n) == 0) return true;
  for (const char *p : k_prefix)
    if (n > strlen(p) && strncasecmp(ctype, p, strlen(p)) == 0) return true;
  return false;
}

// A name that cannot name anything but one file of ours: no separators, no "..", no controls.
bool name_ok(const std::string &name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

void file_remove(const char *path) {
  if (unlink(path) && errno != ENOENT)
    ZVL_ERROR(zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno), "Failed to remove the file %s", path);
}

zvrc file_doc_store(const char *uuid, const std::string &name, int64_t owner, const char *ctype, int64_t size) {
  uint64_t now = 0;
  KUL *doc = nullptr;
  zvrc rc = zvp_time_ms(&now, false);
  if (!rc) rc = kul_create_object(&doc);
  if (!rc) rc = kul_set_str(doc, "uuid", uuid);
  if (!rc) rc = kul_set_str(doc, "filename", name.c_str());
  if (!rc) rc = kul_set_i64(doc, "owner", owner);
  if (!rc) rc = kul_set_i64(doc, "ctime", (int64_t)now);
  if (!rc) rc = kul_set_str(doc, "ctype", ctype);
  if (!rc) rc = kul_set_i64(doc, "size", size);
  if (!rc) rc = kelu_put_new(pd_env_get()->db, "files", doc, nullptr);
  kul_destroy(&doc);
  return rc;
}

struct file_copy {
  KUL *doc;
  int64_t id;
};

zvrc on_file_doc(void *opaque, const KELU_DOC *doc) {
  auto *f = (file_copy *)opaque;
  f->id = doc->id;
  return kul_clone(doc->raw, &f->doc);
}

// The file document of uuid (a copy the caller destroys) and its id, or null with *out_rc = 0
// when there is none.
KUL *file_doc_find(const char *uuid, int64_t *out_id, zvrc *out_rc) {
  QUL *q = nullptr;
  file_copy f{};
  zvrc rc = qul_create(&q, "files", "/[uuid = :?]");
  if (!rc) rc = qul_set_str(q, nullptr, 0, uuid);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_file_doc, &f);
  qul_destroy(&q);
  if (rc)
    kul_destroy(&f.doc);
  else if (f.doc)
    *out_id = f.id;
  *out_rc = rc;
  return f.doc;
}

// The uuid captured by the route, or false.
bool route_uuid(rv_wf_req *req, char out[37]) {
  rv_wf_route_match *m = rv_wf_request_match_first(req);
  if (!m || !m->sp || m->ep - m->sp != 36) return false;
  memcpy(out, m->sp, 36);
  out[36] = 0;
  return true;
}

int file_download(rv_wf_req *req, const char *uuid) {
  zvrc rc = 0;
  int64_t id = 0;
  KUL *doc = file_doc_find(uuid, &id, &rc);
  if (rc) {
    ZVL_ERROR(rc, "Failed to look up the file %s", uuid);
    return 500;
  }
  const char *name = nullptr, *ctype = nullptr;
  if (!doc || kul_object_get_type(doc, "filename") != KUL_TYPE_STR || kul_object_get_str(doc, "filename", &name) ||
      !name) {
    kul_destroy(&doc);
    return 404;
  }
  if (kul_object_get_type(doc, "ctype") != KUL_TYPE_STR || kul_object_get_str(doc, "ctype", &ctype) || !ctype)
    ctype = rv_mimetype_by_path(name);
  std::string type = ctype ? ctype : "";
  char *encoded = rv_url_encode_alloc(name, -1);
  kul_destroy(&doc);
  if (type.empty()) {
    free(encoded);
    return 404;
  }
  char *path = pdh_upload_path(uuid, false);
  if (!encoded || !path) {
    free(encoded);
    free(path);
    ZVL_ERROR(zvrc_alloc_error(), "Download of %s", uuid);
    return 500;
  }
  const char *how = inline_safe(type.c_str()) ? "inline" : "attachment";
  rc = rv_http_response_header_printf(req->http, "content-disposition", "%s; filename=\"%s\"; filename*=UTF-8''%s", how,
                                      encoded, encoded);
  if (!rc) rc = rv_http_response_header_set(req->http, "x-content-type-options", "nosniff", -1);
  free(encoded);
  int res = 500;
  if (rc) {
    ZVL_ERROR(rc, "Download of %s", uuid);
  } else {
    res = rv_wf_file_serve(req, type.c_str(), path);
    if (res == 0) {
      ZVL_WARN(0, "The file of %s is missing: %s", uuid, path);
      res = 404;
    }
  }
  free(path);
  return res;
}

// ---- Allowance ----

struct usage {
  bool known = false;  // stored read from the documents
  int64_t stored = 0;
  int64_t running = 0;  // reserved by the user's uploads in progress
};
std::mutex g_usage_mtx;
std::unordered_map<int64_t, usage> g_usage;  // by user id

// The bytes of a file document: its "size", else its file's size (documents stored before sizes
// were kept).
int64_t doc_size(const KUL *doc, const char *uuid) {
  int64_t n = 0;
  if (kul_object_get_type(doc, "size") == KUL_TYPE_I64 && !kul_object_get_i64(doc, "size", &n)) return n;
  char *path = pdh_upload_path(uuid, false);
  struct stat st;
  if (path && stat(path, &st) == 0) n = (int64_t)st.st_size;
  free(path);
  return n;
}

// What a file of n bytes counts as against the allowance.
int64_t charge(int64_t n) {
  const int64_t least = (int64_t)conf.min_file_kib << 10;
  return n > least ? n : least;
}

zvrc on_owned_file(KELU_EXEC *ex, KELU_DOC *doc, int64_t *) {
  const char *uuid = nullptr;
  if (kul_object_get_type(doc->raw, "uuid") == KUL_TYPE_STR && !kul_object_get_str(doc->raw, "uuid", &uuid) && uuid &&
      strlen(uuid) == 36)
    *(int64_t *)ex->opaque += charge(doc_size(doc->raw, uuid));
  return 0;
}

// What the user's documents count as.
zvrc stored_read(int64_t user_id, int64_t *out) {
  *out = 0;
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "files", "/[owner = :?]");
  if (!rc) rc = qul_set_i64(q, nullptr, 0, user_id);
  if (!rc) {
    KELU_EXEC ex{};
    ex.db = pd_env_get()->db;
    ex.q = q;
    ex.visitor = on_owned_file;
    ex.opaque = out;
    rc = kelu_exec(&ex);
  }
  qul_destroy(&q);
  return rc;
}

// Reserves n more bytes of the user's allowance for a running upload: false (nothing taken)
// when it would pass [uploads] max_user_size; *out_stored then tells what is stored.
bool reserve(int64_t user_id, int64_t n, int64_t *out_stored) {
  std::lock_guard lk(g_usage_mtx);
  usage &u = g_usage[user_id];
  *out_stored = u.stored;
  if (u.stored + u.running + n > conf.max_user_size) return false;
  u.running += n;
  return true;
}

// A running upload's reservation goes; stored (its file's bytes, when it was kept) counts instead.
void settle(int64_t user_id, int64_t reserved, int64_t stored) {
  std::lock_guard lk(g_usage_mtx);
  usage &u = g_usage[user_id];
  u.running -= reserved;
  if (u.known) u.stored += stored;
}

// Reads the user's stored bytes once (storage is queried outside the lock).
zvrc usage_load(int64_t user_id) {
  {
    std::lock_guard lk(g_usage_mtx);
    if (g_usage[user_id].known) return 0;
  }
  int64_t n = 0;
  zvrc rc = stored_read(user_id, &n);
  if (rc) return rc;
  std::lock_guard lk(g_usage_mtx);
  usage &u = g_usage[user_id];
  if (!u.known) {
    u.known = true;
    u.stored = n;
  }
  return 0;
}

int file_delete(rv_wf_req *req, const char *uuid, int64_t user_id) {
  zvrc rc = 0;
  int64_t id = 0;
  KUL *doc = file_doc_find(uuid, &id, &rc);
  if (rc) {
    ZVL_ERROR(rc, "Failed to look up the file %s", uuid);
    return 500;
  }
  if (!doc) return 404;
  int64_t owner = 0;
  bool has_owner = kul_object_get_type(doc, "owner") == KUL_TYPE_I64 && !kul_object_get_i64(doc, "owner", &owner);
  bool is_owner = has_owner && owner == user_id;
  int64_t size = doc_size(doc, uuid);
  kul_destroy(&doc);
  if (!is_owner && !pdh_request_has_perm(req, "admin")) return 403;
  rc = kelu_del(pd_env_get()->db, "files", id);
  if (rc == ZVKV_ERROR_NOTFOUND) return 404;  // deleted meanwhile
  if (rc) {
    ZVL_ERROR(rc, "Failed to delete the file document %s", uuid);
    return 500;
  }
  if (has_owner) settle(owner, 0, -charge(size));
  char *path = pdh_upload_path(uuid, false);
  if (path) file_remove(path);
  free(path);
  return 201;
}

}  // namespace

char *pdh_upload_path(const char *uuid, bool create_dirs) {
  const char *dir = conf.dir;
  if (!uuid || strlen(uuid) != 36 || !dir) return nullptr;
  char buf[4200];
  int n = snprintf(buf, sizeof buf, "%s/%.2s/%.2s", dir, uuid, uuid + 2);
  if (n < 0 || n >= (int)sizeof buf - 38) return nullptr;
  if (create_dirs) {
    zvrc rc = zvp_mkdirs(buf);
    if (rc) {
      ZVL_ERROR(rc, "Failed to create directory: %s", buf);
      return nullptr;
    }
  }
  snprintf(buf + n, sizeof buf - (size_t)n, "/%s", uuid);
  return strdup(buf);
}

namespace {

// One upload on its way to its file.
struct upload {
  int64_t user_id = 0;
  int64_t reserved = 0;  // of the user's allowance
  bool sized = false;    // reserved for the declared body; else for the file's bytes as they come
  bool in_file = false;  // the part being read is the file's
  bool file_seen = false;
  int fd = -1;
  char uuid[37] = {};
  char *path = nullptr;  // heap
  int64_t written = 0;
  std::string name;
  std::string link;
};

// A user may go on trying past the allowance: the refusals' lines are bounded per user.
const pd_log_limit k_refused_lines{"refused uploads of user"};

int allowance_refused(rv_wf_req *req, int64_t user_id, int64_t stored) {
  const std::string who = std::to_string(user_id);
  if (pd_log_limit_pass(&k_refused_lines, who.c_str()))
    ZVL_WARN(0, "Upload of user %lld refused: the allowance of %lld MiB is reached", (long long)user_id,
             (long long)(conf.max_user_size >> 20));
  bool ok = rv_http_response_printf(req->http, 413, "text/plain",
                                    "Upload allowance reached: you store %lld MiB of the %lld MiB allowed. "
                                    "Delete files to make room.\n",
                                    (long long)((stored + 1048575) >> 20),
                                    (long long)(conf.max_user_size >> 20));
  return ok ? RV_WF_PROCESSED : -1;
}

// The upload ends: its reservation goes, and its file too unless it was kept.
void upload_free(upload *u, bool kept) {
  if (u->fd >= 0) close(u->fd);
  if (u->path && !kept) file_remove(u->path);
  free(u->path);
  settle(u->user_id, u->reserved, kept ? charge(u->written) : 0);
  delete u;
}

int on_part(rv_wf_req *req, const rv_wf_part *part) {
  auto *u = (upload *)rv_wf_body_sink_data(req);
  u->in_file = false;
  if (u->file_seen || part->name_len != 4 || memcmp(part->name, "file", 4) != 0) return 0;  // the first "file" counts
  u->file_seen = u->in_file = true;
  u->name.assign(part->filename ? part->filename : "", part->filename ? part->filename_len : 0);
  u->name.resize(rv_url_decode(u->name.data(), u->name.data() + u->name.size()));
  if (!name_ok(u->name)) return 400;
  zvrc rc = zvu_uuid4_secure_fill(u->uuid);
  if (rc) {
    ZVL_ERROR(rc, "No random bytes for a file id");
    return 500;
  }
  if (!(u->path = pdh_upload_path(u->uuid, true))) return 500;
  u->fd = open(u->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (u->fd < 0) {
    ZVL_ERROR(zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno), "Failed to create the uploaded file %s", u->path);
    free(u->path);
    u->path = nullptr;  // not ours to remove
    return 500;
  }
  return 0;
}

int on_data(rv_wf_req *req, const char *data, size_t len) {
  auto *u = (upload *)rv_wf_body_sink_data(req);
  if (!u->in_file) return 0;
  if (u->written + (int64_t)len > conf.max_size) return 413;
  // Without a declared length the bytes are reserved as they come, past the file's least charge.
  int64_t stored = 0, more = u->written + (int64_t)len - u->reserved;
  if (!u->sized && more > 0) {
    if (!reserve(u->user_id, more, &stored)) return allowance_refused(req, u->user_id, stored);
    u->reserved += more;
  }
  zvrc rc = zvp_write(u->fd, data, len);
  if (rc) {
    ZVL_ERROR(rc, "Failed to write the uploaded file %s", u->path);
    return 500;
  }
  u->written += (int64_t)len;
  return 0;
}

int on_end(rv_wf_req *req) {
  auto *u = (upload *)rv_wf_body_sink_data(req);
  if (!u->file_seen || !u->written) {
    upload_free(u, false);
    return 400;
  }
  zvrc rc = zvp_fsync(u->fd);
  if (close(u->fd) && !rc) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  u->fd = -1;
  const char *ctype = rv_mimetype_by_path(u->name.c_str());
  if (rc) {
    ZVL_ERROR(rc, "Failed to write the uploaded file %s", u->path);
  } else if ((rc = file_doc_store(u->uuid, u->name, u->user_id, ctype ? ctype : k_octet, u->written))) {
    ZVL_ERROR(rc, "Failed to store the file document %s", u->uuid);
  }
  if (rc) {
    upload_free(u, false);
    return 500;
  }
  // The link's name segment is encoded: whatever the name holds, the link stays one path.
  char *encoded = rv_url_encode_alloc(u->name.data(), (int64_t)u->name.size());
  std::string link(req->path, strrchr(req->path, '/') - req->path);
  if (encoded) link.append("/").append(u->uuid).append("/").append(encoded);
  free(encoded);
  upload_free(u, true);
  if (!encoded) return 500;
  return rv_http_response_write(req->http, 200, "text/plain", link.data(), (int64_t)link.size()) ? 1 : -1;
}

void on_abort(rv_wf_req *req) { upload_free((upload *)rv_wf_body_sink_data(req), false); }

}  // namespace

int pdh_upload_handler(rv_wf_req *req, void *) {
  int64_t user_id = pdh_request_user_id(req);
  if (user_id <= 0 || !pdh_request_has_perm(req, "user")) return 403;
  if (!(req->flags & RV_WF_FORM_MULTIPART)) return 400;
  // Refused at the head when the declared length says so, before the body is read.
  int64_t length = rv_wf_body_length(req);
  if (length > conf.max_size) return 413;
  zvrc rc = usage_load(user_id);
  if (rc) {
    ZVL_ERROR(rc, "Failed to read the uploads of user %lld", (long long)user_id);
    return 500;
  }
  // The declared length, else the least a file counts as; never less than that.
  const int64_t first = charge(length > 0 ? length : 0);
  int64_t stored = 0;
  if (!reserve(user_id, first, &stored)) return allowance_refused(req, user_id, stored);
  auto *u = new (std::nothrow) upload();
  if (!u) {
    settle(user_id, first, 0);
    return 500;
  }
  u->user_id = user_id;
  u->sized = length >= 0;
  u->reserved = first;
  rv_wf_body_sink sink{};
  sink.on_part = on_part;
  sink.on_data = on_data;
  sink.on_end = on_end;
  sink.on_abort = on_abort;
  sink.user_data = u;
  if ((rc = rv_wf_body_sink_set(req, &sink))) {
    ZVL_ERROR(rc, "Upload not started");
    upload_free(u, false);
    return 500;
  }
  return RV_WF_PROCESSED;
}

int pdh_file_handler(rv_wf_req *req, void *) {
  char uuid[37];
  if (!route_uuid(req, uuid)) return 500;
  // The gate lets some requests through unsigned (upgrades of its channel paths); this one
  // needs a user.
  int64_t user_id = pdh_request_user_id(req);
  if (user_id <= 0) return 403;
  if (req->flags & RV_WF_DELETE) return file_delete(req, uuid, user_id);
  return file_download(req, uuid);
}

zvrc pdh_uploads_routes_init(rv_wf_route *parent) {
  struct route_def {
    const char *pattern;
    uint32_t flags;
    rv_wf_handler handler;
    const char *tag;
  };
  const route_def files = {"/files", RV_WF_GET | RV_WF_POST | RV_WF_DELETE, nullptr, "files"};
  const route_def kids[] = {
      {"/upload", RV_WF_POST | RV_WF_BODY_SINK, pdh_upload_handler, "files_upload"},
      {k_uuid_route, RV_WF_GET | RV_WF_DELETE, pdh_file_handler, "files_uuid"},
  };
  rv_wf_route *base = nullptr;
  zvrc rc = rvx_route_add(parent, files.pattern, files.flags, files.handler, files.tag, &base);
  for (const route_def &d : kids)
    if (!rc) rc = rvx_route_add(base, d.pattern, d.flags, d.handler, d.tag, nullptr);
  return rc;
}
