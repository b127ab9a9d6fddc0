// The two web contexts of the server and their route trees: the main one (web client,
// authenticated API, WebSocket channels) and, with HTTPS, the port-80 one (ACME challenges and
// the redirect to HTTPS). Built once at start-up before the servers listen; read-only after.
// The handlers every request meets are pdh_basic's.
#pragma once

#include "rv_wf.h"
#include "zvlog.h"

// Builds both trees into pd_env (wf_main, wf_port80); the contexts' disposal clears the
// pointers. The first failure is logged and returned (what was built is disposed).
[[nodiscard]] zvrc pdh_routes_init();
