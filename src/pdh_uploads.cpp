// Upload, download and deletion of files. An upload writes the bytes first and the document
// second; when either step fails the bytes are removed again, so no file is left without its
// document. Deletion removes the document first: a file whose document is gone can no longer be
// reached, and a failure to unlink is only logged.
#include "pdh_uploads.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "kelu.h"
#include "pd.h"
#include "pdh_auth.h"
#include "qul.h"
#include "rv_mimetypes.h"
#include "zvp.h"
#include "zvu.h"

// Keeps uploaded files on disk under a name the server makes, with their metadata in the "files"
// collection. pdh_uploads_routes_init sends uploads to pdh_upload_handler, and downloads and
// deletions to pdh_file_handler, which picks file_download or file_delete. The uuid joins the two
// halves: it finds the document through file_doc_find and the bytes through pdh_upload_path, while
// the client's file name is only stored in the document. The handlers share g_pdh_uploads_conf,
// which must be filled before requests arrive, since without a directory no path can be built.
pdh_uploads_conf g_pdh_uploads_conf;

namespace {

const pd_conf_key k_uploads_keys[] = {
    {.name = "dir", .kind = PD_CONF_TEXT, .offset = offsetof(pdh_uploads_conf, dir)},
    {.name = "max_size", .kind = PD_CONF_MIB, .offset = offsetof(pdh_uploads_conf, max_size), .min = 1},
};

}  // namespace

const pd_conf_section pdh_uploads_conf_section = {.name = "uploads",
                                                  .keys = k_uploads_keys,
                                                  .nkeys = std::size(k_uploads_keys),
                                                  .record = &g_pdh_uploads_conf,
                                                  .record_size = sizeof g_pdh_uploads_conf};

namespace {

// Group 1 is what route_uuid reads. It takes lower-case letters and digits in the 8-4-4-4-12
// shape, not only hex, and lets no slash or dot through into a path. Group 2 accepts the file name
// that upload links carry; lookups ignore it.
const char k_uuid_route[] = "^/([a-z0-9]{8}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{12})(/.*)?";
const char k_octet[] = "application/octet-stream";

// Types shown in the page rather than saved: none of them can carry script that runs in our
// origin (SVG, HTML and XML can, so they are not here).
bool inline_safe(const char *ctype) {
  static const char *const k_exact[] = {
      "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/avif", "application/pdf", "text/plain",
  };
  static const char *const k_prefix[] = {"audio/", "video/"};
  // Parameters are cut off before comparing: "text/plain; charset=utf-8" gives n = 10, the length
  // of "text/plain".
  size_t n = strcspn(ctype, "; \t");
  for (const char *t : k_exact)
    if (strlen(t) == n && strncasecmp(ctype, t, n) == 0) return true;
  // The strict comparison asks for a subtype: a bare "audio/" has n = 6 and is refused.
  for (const char *p : k_prefix)
    if (n > strlen(p) && strncasecmp(ctype, p, strlen(p)) == 0) return true;
  return false;
}

// A name that cannot name anything but one file of ours: no separators, no "..", no controls.
bool name_ok(const std::string &name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count
  // as controls. A NUL is refused too, so c_str() later yields the whole name.
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

// Creates the file and returns only after its bytes are synced, so the document is never stored
// ahead of them. O_EXCL makes an existing path an error instead of overwriting it. A failure can
// leave a partial file, which the caller removes.
zvrc file_write(const char *path, const char *data, size_t len) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  zvrc rc = len ? zvp_write(fd, data, len) : 0;
  if (!rc) rc = zvp_fsync(fd);
  // close stands first so that the descriptor is released in every case; its error counts only
  // when nothing failed before.
  if (close(fd) && !rc) rc = zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno);
  return rc;
}

void file_remove(const char *path) {
  // ENOENT is no error: pdh_upload_handler also calls this when file_write could not create the
  // file.
  if (unlink(path) && errno != ENOENT)
    ZVL_ERROR(zvrc_with_errno(ZV_ERROR_IO_ERRNO, errno), "Failed to remove the file %s", path);
}

// Each step runs only while rc is 0, so the first failure skips the rest and reaches the one
// kul_destroy. "owner" must stay an integer, because file_delete compares it as one.
zvrc file_doc_store(const char *uuid, const std::string &name, int64_t owner, const char *ctype) {
  uint64_t now = 0;
  KUL *doc = nullptr;
  zvrc rc = zvp_time_ms(&now, false);
  if (!rc) rc = kul_create_object(&doc);
  if (!rc) rc = kul_set_str(doc, "uuid", uuid);
  if (!rc) rc = kul_set_str(doc, "filename", name.c_str());
  if (!rc) rc = kul_set_i64(doc, "owner", owner);
  if (!rc) rc = kul_set_i64(doc, "ctime", (int64_t)now);
  if (!rc) rc = kul_set_str(doc, "ctype", ctype);
  if (!rc) rc = kelu_put_new(pd_env_get()->db, "files", doc, nullptr);
  kul_destroy(&doc);
  return rc;
}

struct file_copy {
  KUL *doc;
  int64_t id;
};

// Clones the document because file_doc_find destroys the query before handing the result to its
// caller.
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
  // Exactly 36 characters are accepted, which with the terminator fill the 37 bytes of out.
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
  // A document without a usable "ctype" gets its type from the file name's extension.
  if (kul_object_get_type(doc, "ctype") != KUL_TYPE_STR || kul_object_get_str(doc, "ctype", &ctype) || !ctype)
    ctype = rv_mimetype_by_path(name);
  // name and ctype were read from doc, so the type is copied and the name encoded before doc is
  // destroyed.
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
  // Browsers must keep to the declared type, as the choice between inline and attachment rests on
  // it.
  if (!rc) rc = rv_http_response_header_set(req->http, "x-content-type-options", "nosniff", -1);
  free(encoded);
  int res = 500;
  if (rc) {
    ZVL_ERROR(rc, "Download of %s", uuid);
  } else {
    res = rv_wf_file_serve(req, type.c_str(), path);
    // A result of 0 is taken as a missing file and becomes 404; other results are passed on.
    if (res == 0) {
      ZVL_WARN(0, "The file of %s is missing: %s", uuid, path);
      res = 404;
    }
  }
  free(path);
  return res;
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
  // A missing or non-integer "owner" matches nobody, which leaves the deletion to admins.
  bool is_owner = kul_object_get_type(doc, "owner") == KUL_TYPE_I64 && !kul_object_get_i64(doc, "owner", &owner) &&
                  owner == user_id;
  kul_destroy(&doc);
  if (!is_owner && !pdh_request_has_perm(req, "admin")) return 403;
  rc = kelu_del(pd_env_get()->db, "files", id);
  if (rc == ZVKV_ERROR_NOTFOUND) return 404;  // deleted meanwhile
  if (rc) {
    ZVL_ERROR(rc, "Failed to delete the file document %s", uuid);
    return 500;
  }
  char *path = pdh_upload_path(uuid, false);
  if (path) file_remove(path);
  free(path);
  return 201;
}

}  // namespace

// Builds dir/aa/bb/uuid from the first four characters: "3fa85f64-..." lies under "3f/a8". The
// caller frees the result. Null means a uuid that is not 36 long, no directory configured, a path
// too long, a failed mkdir or no memory.
char *pdh_upload_path(const char *uuid, bool create_dirs) {
  const char *dir = g_pdh_uploads_conf.dir;
  if (!uuid || strlen(uuid) != 36 || !dir) return nullptr;
  char buf[4200];
  int n = snprintf(buf, sizeof buf, "%s/%.2s/%.2s", dir, uuid, uuid + 2);
  // The 38 bytes kept back are the slash, the 36 characters of the uuid and the terminator, so the
  // second snprintf cannot truncate.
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

int pdh_upload_handler(rv_wf_req *req, void *) {
  int64_t user_id = pdh_request_user_id(req);
  if (user_id <= 0 || !pdh_request_has_perm(req, "user")) return 403;
  // The limit applies to the whole request body, not to the file part alone.
  if ((int64_t)req->body_len > g_pdh_uploads_conf.max_size) return 413;
  rv_pair *part = rv_pair_find(&req->form_params, "file", 4);
  if (!part || !part->val_len) return 400;
  rv_val fname = rv_pair_find_val(part->extra, "filename", 8);
  std::string name(fname.buf ? fname.buf : "", fname.len);
  // Decoding comes before name_ok, so that an encoded "%2F" is checked as the slash it stands for.
  name.resize(rv_url_decode(name.data(), name.data() + name.size()));
  if (!name_ok(name)) return 400;

  char uuid[37];
  zvrc rc = zvu_uuid4_secure_fill(uuid);
  if (rc) {
    ZVL_ERROR(rc, "No random bytes for a file id");
    return 500;
  }
  char *path = pdh_upload_path(uuid, true);
  if (!path) return 500;
  // The link's name segment is encoded: whatever the name holds, the link stays one path.
  char *encoded = rv_url_encode_alloc(name.data(), (int64_t)name.size());
  // The link replaces the last segment of the request path: "/files/upload" becomes
  // "/files/<uuid>/<name>", which k_uuid_route matches.
  std::string link(req->path, strrchr(req->path, '/') - req->path);
  if (encoded) link.append("/").append(uuid).append("/").append(encoded);
  free(encoded);
  const char *ctype = rv_mimetype_by_path(name.c_str());
  // This fallback is not in inline_safe's lists, so files of unknown type are saved rather than
  // shown.
  if (!ctype) ctype = k_octet;

  // A name that could not be encoded takes the same path as a failed write: no document is stored
  // and the request ends with 500.
  rc = encoded ? file_write(path, part->val, part->val_len) : zvrc_alloc_error();
  if (rc) {
    ZVL_ERROR(rc, "Failed to write the uploaded file %s", path);
  } else if ((rc = file_doc_store(uuid, name, user_id, ctype))) {
    ZVL_ERROR(rc, "Failed to store the file document %s", uuid);
  }
  if (rc) {
    file_remove(path);
    free(path);
    return 500;
  }
  free(path);
  return rv_http_response_write(req->http, 200, "text/plain", link.data(), (int64_t)link.size()) ? 1 : -1;
}

int pdh_file_handler(rv_wf_req *req, void *) {
  char uuid[37];
  if (!route_uuid(req, uuid)) return 500;
  // The gate lets some requests through unsigned (upgrades of its channel paths); this one
  // needs a user.
  int64_t user_id = pdh_request_user_id(req);
  if (user_id <= 0) return 403;
  // The route admits only GET and DELETE, so whatever is not a deletion is a download.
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
      {"/upload", RV_WF_POST | RV_WF_STREAM_BODY, pdh_upload_handler, "files_upload"},
      {k_uuid_route, RV_WF_GET | RV_WF_DELETE, pdh_file_handler, "files_uuid"},
  };
  rv_wf_route spec{};
  spec.parent = parent;
  spec.pattern = files.pattern;
  spec.flags = files.flags;
  spec.tag = files.tag;
  rv_wf_route *base = nullptr;
  zvrc rc = rv_wf_route_add(&spec, &base);
  // The children hang under base, which the first rv_wf_route_add fills; if that or a later call
  // fails, the loop stops and the code is returned.
  for (const route_def &d : kids) {
    if (rc) break;
    // Starting from an empty spec keeps fields of the previous route out of the next one.
    spec = rv_wf_route{};
    spec.parent = base;
    spec.pattern = d.pattern;
    spec.flags = d.flags;
    spec.handler = d.handler;
    spec.tag = d.tag;
    rc = rv_wf_route_add(&spec, nullptr);
  }
  if (rc) ZVL_ERROR(rc, "Failed to add the file routes");
  return rc;
}
