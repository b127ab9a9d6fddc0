// The HTTP session store of the web framework over the collection "sessions": one document per
// session {"__id__": 32-character id, "__ts__": last activity in ms since the epoch, key: text
// value, ...}. The store checks cookie ids against the database (an id it does not hold is not
// adopted), refreshes "__ts__" on writes and on use (at most once a minute per session), and
// treats a session idle longer than the session expiry ([periodic_worker], the guest one for
// guest sessions) as gone; under a four-minute lifetime the refresh comes every quarter of it.
// Reads pd_env's database handle; any pool thread.
#pragma once

#include <cstdint>

#include "rv_wf.h"
#include "zvlog.h"

// Refresh of "__ts__" on use happens when it is older than this.
#define PDH_SESSION_TOUCH_MS 60000

// Fills get, put, del, clear, dispose and exists (no user data). Returns 0.
[[nodiscard]] zvrc pdh_session_store_init(rv_wf_session_store *store);

// A heap copy of the session's string value (free() it); null when the session or key is
// missing, the value is not a string, or on failure (logged; 70017 for missing arguments).
char *pdh_session_get(rv_wf_session_store *store, const char *sid, const char *key);
// Writes the value (null removes the key) and refreshes "__ts__"; creates the session on its
// first value. 70017 when id or key is missing or the key is "__id__"/"__ts__"; storage codes.
[[nodiscard]] zvrc pdh_session_put(rv_wf_session_store *store, const char *sid, const char *key, const char *value);
// pdh_session_put with a null value; failures are logged.
void pdh_session_del(rv_wf_session_store *store, const char *sid, const char *key);
// Deletes the session document and closes the connections opened with it (pdh_conns); a
// missing one is fine; failures are logged.
void pdh_session_clear(rv_wf_session_store *store, const char *sid);
// Ends every session of the user but except_sid (may be null): deletes their documents and
// closes the connections opened with them or by the user. Failures are logged.
void pdh_session_end_user(int64_t user_id, const char *except_sid);
// Whether the session exists and has not expired; refreshes "__ts__" when it is stale.
bool pdh_session_exists(rv_wf_session_store *store, const char *sid);
void pdh_session_free(rv_wf_session_store *store);
