// Route trees of the main and port-80 contexts: the modules of every wing hang their routes
// here, in this order (the basic and root handlers are pdh_basic's). Start-up only.
#include "top/pdh_routes.h"

#include <cstdio>


#include "core/acme/acme.h"
#include "core/adm/pdh_adm_users.h"
#include "core/assets/pd_assets.h"
#include "core/pd_db_watch.h"
#include "core/pd_env.h"
#include "core/pdh_auth.h"
#include "core/pdh_basic.h"
#include "core/pdh_monsters.h"
#include "core/pdh_uploads.h"
#include "core/pdh_ws.h"
#include "core/ravlo_extra.h"
#include "rec/pdh_recording.h"
#include "room/pdh_room.h"
#include "room/pdh_ws_user.h"
#include "top/pd.h"
#include "wb/wb.h"

namespace {

// Clears the pointer only when it still names the context being disposed, so a pointer to another
// context is left alone.
void on_main_dispose(rv_wf_ctx *ctx, void *) {
  if (pd_env_get()->wf_main == ctx) pd_env_get()->wf_main = nullptr;
}

void on_port80_dispose(rv_wf_ctx *ctx, void *) {
  if (pd_env_get()->wf_port80 == ctx) pd_env_get()->wf_port80 = nullptr;
}

// A handler's 500 while the disk is full: the write it needed was refused, and the client is
// told why.
int disk_full_filter(rv_wf_req *req, int status) {
  // Only a 500 that coincides with a full disk is rewritten; any other status passes through
  // unchanged.
  if (status != 500 || !pd_db_disk_full()) return status;
  // Once the 507 is written the request counts as processed; if the write does not succeed, the
  // original 500 goes back to the router.
  return rv_http_response_write(req->http, 507, "text/plain", PD_DISK_FULL_TEXT, -1) ? RV_WF_PROCESSED : status;
}

// Each step runs only while rc is 0, so the first failure skips the rest and reaches
// pdh_routes_init, which destroys the partial tree.
zvrc build_main(pd_env *env) {
  rv_wf_route root{};
  root.handler = pdh_root_handler;
  root.handler_dispose = on_main_dispose;
  root.tag = "wf_root";
  zvrc rc = rv_wf_create(&root, &env->wf_main);
  if (rc) {
    ZVL_ERROR(rc, "Failed to create the main web context");
    return rc;
  }
  env->wf_main->status_filter = disk_full_filter;
  rv_wf_route *basic = nullptr, *auth = nullptr;
  // Fills basic, the parent of the routes below, so it has to come first.
  rc = rvx_route_add(env->wf_main->root, nullptr, RV_WF_METHODS_ALL, pdh_basic_handler, "wf_basic", &basic);
  if (!rc) rc = pd_ext_routes(basic);
  if (!rc) rc = pdh_public_routes_init(basic);
  if (!rc) rc = wb_routes_init(basic);
  // Hands back auth, the parent for the modules after it; it must run before them. Routes hung
  // directly on basic do not pass through the auth route.
  if (!rc) rc = pdh_auth_routes_init(basic, &auth);
  if (!rc) rc = pdh_overlays_routes_init(auth);
  if (!rc) rc = pdh_resources_routes_init(auth);
  if (!rc) rc = pdh_monsters_routes_init(auth);
  if (!rc) rc = pdh_admin_routes_init(auth);
  if (!rc) rc = pdh_users_routes_init(auth);
  if (!rc) rc = pdh_room_routes_init(auth);
  if (!rc) rc = pdh_uploads_routes_init(auth);
  if (!rc) rc = pdh_ws_routes_init(auth);
  if (!rc) rc = pdh_recording_routes_init(auth);
  return rc;
}

// Neither the root nor wf80_basic has a handler here; acme_routes_init adds the routes below them.
zvrc build_port80(pd_env *env) {
  rv_wf_route root{};
  root.handler_dispose = on_port80_dispose;
  root.tag = "wf80_root";
  zvrc rc = rv_wf_create(&root, &env->wf_port80);
  if (rc) {
    ZVL_ERROR(rc, "Failed to create the port-80 web context");
    return rc;
  }
  rv_wf_route *basic = nullptr;
  rc = rvx_route_add(env->wf_port80->root, nullptr, RV_WF_METHODS_ALL, nullptr, "wf80_basic", &basic);
  if (!rc) rc = acme_routes_init(basic);
  return rc;
}

}  // namespace

zvrc pdh_routes_init() {
  pd_env *env = pd_env_get();
  zvrc rc = build_main(env);
  // Without HTTPS, or with a redirect port of 0 or below, no port-80 context is built.
  if (!rc && pdh_conf_get()->https && pdh_conf_get()->https_redirect_port > 0) rc = build_port80(env);
  if (rc) {
    // Both contexts go even when only the port-80 tree failed, so a failed start leaves no usable
    // main tree behind.
    rv_wf_destroy(env->wf_main);
    rv_wf_destroy(env->wf_port80);
    env->wf_main = env->wf_port80 = nullptr;
    return rc;
  }
  if (env->log_verbose) {
    fputc('\n', stderr);
    if (env->wf_port80) rv_wf_route_print(env->wf_port80->root, stderr);
    fputc('\n', stderr);
    rv_wf_route_print(env->wf_main->root, stderr);
    fputc('\n', stderr);
  }
  return 0;
}
