// Uploaded files: a signed-in user posts a file as multipart part "file", gets back a link
// "/files/<uuid>/<percent-encoded name>", and anybody signed in who holds the link downloads
// it; the uploader or an administrator deletes it. Bytes live under [uploads] dir at
// "<dir>/<uuid[0..2]>/<uuid[2..4]>/<uuid>" (directories 0700, files 0600); each file has a
// document {"uuid", "filename", "owner", "ctime", "ctype"} in "files".
// Downloads are inline only for types that a browser cannot run as a page (raster images,
// audio, video, PDF, plain text); everything else goes as an attachment, always with nosniff,
// so an uploaded page or SVG never runs script in the server's origin.
// Threads: any poller pool thread; no state of its own but its settings.
#pragma once

#include <cstdint>

#include "core/pd_settings.h"
#include "rv_wf.h"
#include "zvlog.h"

// The uploads' settings ([uploads]); their defaults are the key table's (pdh_uploads.cpp).
struct pdh_uploads_conf {
  const char *dir;
  int64_t max_size;       // bytes; given in MiB
  int64_t max_user_size;  // bytes one user may store; given in MiB
  int32_t min_file_kib;   // what a file counts as at least against max_user_size (its inode, its document)
};
// The module's record, complete once the configuration has finished.
const pdh_uploads_conf *pdh_uploads_conf_get();
// The key table of [uploads] over the module's record.
extern const pd_settings_section pdh_uploads_conf_section;

// Adds "/files" with "/upload" (POST, bodies taken as they arrive) and the uuid route (GET, DELETE) under
// parent (the gate). The web framework's codes.
[[nodiscard]] zvrc pdh_uploads_routes_init(rv_wf_route *parent);

// POST: 200 with the link; 403 without the right "user"; 413 over [uploads] max_size, or past
// max_user_size with a text saying so; 400 for a body that is not multipart, a missing or empty
// part, or a name that is empty, holds '/', '\', "..", or a byte below 0x20.
int pdh_upload_handler(rv_wf_req *req, void *user_data);
// GET serves the file (404 unknown); DELETE answers 201 for the owner or an administrator, 403
// for others. Both 403 without a signed-in user.
int pdh_file_handler(rv_wf_req *req, void *user_data);

// The storage path of uuid (36 characters), a new heap text (free()); with create_dirs the
// missing directories are made first. Null when they cannot be made (logged) or memory runs
// out.
char *pdh_upload_path(const char *uuid, bool create_dirs);
