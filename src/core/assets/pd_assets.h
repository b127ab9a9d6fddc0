// The embedded files and the routes that serve them: the public table (everybody), the main
// table (signed-in users), the administration table (administrators) and the gate's login
// page, generated at build time by gen_assets.py from manifest.txt and the client build folder
// (CMake variable VELMO_CLIENT_DIR). In front of them: [public_overlays] (a request path mapped
// to a file) and one directory route per [private_overlays] root, which serves what lies below
// the root and nothing outside it. Tables are read-only; any pool thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pd_settings.h"
#include "rv_wf.h"
#include "zvlog.h"

struct zvhmap;

// The overlays ([private_overlays], [public_overlays]). Lists of texts are null-terminated
// arrays in the configuration pool, null when not configured.
struct pd_assets_conf {
  char **private_roots;    // directories served under the gate
  char **private_watch;    // files whose change the clients are told of (see pd_watcher.h)
  zvhmap *public_overlays;  // request path -> file path (both in the pool); freed by the configuration
};
// The module's record, complete once the configuration has finished.
const pd_assets_conf *pd_assets_conf_get();
// The key tables of [private_overlays] and [public_overlays] over the module's record.
extern const pd_settings_section pd_assets_conf_sections[2];
// Frees the map of [public_overlays] (its texts are the configuration pool's).
void pd_assets_conf_dispose();

// pd_asset.flags
#define PD_ASSET_GZIP 0x1u       // data is the gzip form of plain
#define PD_ASSET_IMMUTABLE 0x2u  // cache-control "max-age=604800, immutable"
#define PD_ASSET_SHORT 0x4u      // cache-control "max-age=300" (none while overlays are watched)
#define PD_ASSET_SHELL 0x8u      // a page shell: sent with the script policy

struct pd_asset {
  const char *path;  // "/bundle.js"
  const char *content_type;
  const unsigned char *data;  // as stored
  size_t len;
  const unsigned char *plain;  // the file's own bytes (== data unless PD_ASSET_GZIP)
  size_t plain_len;
  uint32_t hash;  // pd_asset_hash(path)
  uint32_t flags;
};

struct pd_asset_table {
  const pd_asset *rows;  // count rows, then one whose path is null
  size_t count;
};

extern const pd_asset_table pd_assets_public;
extern const pd_asset_table pd_assets_main;
extern const pd_asset_table pd_assets_admin;
extern const pd_asset_table pd_assets_login;

// The script policy of the page shells.
#define PD_ASSET_SHELL_CSP "script-src 'self'; frame-ancestors 'none'"

// djb2 over the bytes of path: start 5381, hash = hash * 33 + byte, wrapping at 32 bits.
uint32_t pd_asset_hash(const char *path);
// The first row whose hash and path equal path's, or null.
const pd_asset *pd_asset_find(const pd_asset_table *t, const char *path);
// Whether the request's Accept-Encoding admits gzip ("gzip" or "*" without q=0).
bool pd_accepts_gzip(rv_wf_req *req);
// Answers 200 with the row: the gzip form with "content-encoding: gzip" when the client
// accepts it, else the plain bytes; cache rule, nosniff, and the script policy for shells.
// 1 when written, -1 when writing failed.
int pd_asset_serve(rv_wf_req *req, const pd_asset *a);

// Routes, each added as the last child of parent; the web framework's codes, logged.
// "resources_pub" (GET, HEAD) under wf_basic: [public_overlays], then the public table.
[[nodiscard]] zvrc pdh_public_routes_init(rv_wf_route *parent);
// One route per [private_overlays] root under auth (GET, HEAD, prefix; tag = the root).
[[nodiscard]] zvrc pdh_overlays_routes_init(rv_wf_route *parent);
// "resources" (GET, HEAD) under auth: the main table.
[[nodiscard]] zvrc pdh_resources_routes_init(rv_wf_route *parent);
// "resources_admin" (GET, HEAD) under auth: the administration table.
[[nodiscard]] zvrc pdh_admin_resources_routes_init(rv_wf_route *parent);

int pdh_public_handler(rv_wf_req *req, void *user_data);
int pdh_resources_handler(rv_wf_req *req, void *user_data);
// Administrators get the row; for anybody else "/admin" and "/admin.html" set 403 and pass on
// (the root handler then sends them to the login page); other rows just pass on.
int pdh_admin_resources_handler(rv_wf_req *req, void *user_data);

// Opens rest (a decoded request path) below the directory root for reading: refuses any ".."
// and never resolves a symbolic link to a place outside root. The descriptor (caller closes)
// or -1 with errno set (EACCES for a refused path).
int pd_overlay_open(const char *root, const char *rest);
