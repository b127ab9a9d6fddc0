// Administration of user accounts under "/admin" (only administrators pass; the gauges hang
// under the same gate): create or update a user, list and search users page by page, remove a
// user. A user is addressed by its uuid; its name is unique among all accounts, so creating a
// name that a removed account holds renames the removed one ("removed:<id>:<name>") and makes a
// fresh account. The last administrator can be neither removed nor demoted. Removing a user or
// taking a permission away ends the user's HTTP sessions and open connections; a new password
// ends all of them but the session of the administrator who set it.
// Any pool thread; account changes run one at a time under the module's mutex.
#pragma once

#include "rv_wf.h"
#include "zvlog.h"

// Header naming the refusal of an update or removal; its values below.
#define PDH_ADM_ERROR_HEADER "X-Pellidrome-Error"
#define PDH_ADM_ERROR_EXISTS "Users.error_exists"          // another account has the name (200)
#define PDH_ADM_ERROR_LAST_ADMIN "Users.error_last_admin"  // would leave no administrator (409)

// Adds "resources_admin" and "/admin" (all methods, pdh_admin_check) under auth, then the
// administration routes below "/admin". The web framework's codes, logged.
[[nodiscard]] zvrc pdh_admin_routes_init(rv_wf_route *auth);
// Adds "/user" (with the account routes) and "/gauges" (GET; the gauge routes hang below it)
// under admin; *out_gauges (may be null) receives "/gauges".
[[nodiscard]] zvrc pdh_admin_user_routes_init(rv_wf_route *admin, rv_wf_route **out_gauges);
// Adds "/update" (POST), "/list" (GET) and "/remove" (POST) under user.
[[nodiscard]] zvrc pdh_adm_users_routes_init(rv_wf_route *user);

// 0 for administrators; for anybody else -2, so that no administration route answers.
int pdh_admin_check(rv_wf_req *req, void *user_data);
// Form "uuid" (absent: a new user), "name" (2-64 bytes), "email", "password" (required for a
// new user), "perms", "notes". 200 with the document (no password fields); 400 for bad fields;
// 404 for an unknown or removed uuid; 200 with PDH_ADM_ERROR_EXISTS; 409 with
// PDH_ADM_ERROR_LAST_ADMIN; 500 on storage failures (logged).
int pdh_adm_user_update_handler(rv_wf_req *req, void *user_data);
// Query "skip" (0), "limit" (1-1000, 1000), "query" (keyword prefix, at most 100 bytes):
// {"users": [...newest first], "totalNumber": users not removed}. 400, 500.
int pdh_adm_user_list_handler(rv_wf_req *req, void *user_data);
// Form "uuid": marks the user removed. 200; 400 bad uuid; 404 unknown; 409 with
// PDH_ADM_ERROR_LAST_ADMIN; 500.
int pdh_adm_user_remove_handler(rv_wf_req *req, void *user_data);
