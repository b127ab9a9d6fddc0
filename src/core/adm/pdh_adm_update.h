// Administrators start an update of the executable and follow it: "/admin/update/start"
// (POST) begins the download of a build by its HTTPS URL and SHA-256 digest, the signature
// from the URL + ".sig"; "/admin/update/status" (GET) tells its progress and result. A
// verified build replaces the executable at the next stop (see upd.h). Any pool thread.
#pragma once

#include "rv_wf.h"
#include "zvlog.h"

// Adds "/update" with "/start" and "/status" under admin (the administrators' gate).
[[nodiscard]] zvrc pdh_adm_update_routes_init(rv_wf_route *admin);

// Form "url" (https, at most 2048 bytes) and "sha256" (64 hex digits): 202 with the status;
// 400 {"error"} for a malformed field; 409 {"error"} when updates are off, a download runs or
// the executable's directory is not writable.
int pdh_adm_update_start_handler(rv_wf_req *req, void *user_data);
// {"enabled", "state": "idle" | "downloading" | "verified" | "failed", "url", "received",
// "total", "error"} of the last download of this run; 200.
int pdh_adm_update_status_handler(rv_wf_req *req, void *user_data);
