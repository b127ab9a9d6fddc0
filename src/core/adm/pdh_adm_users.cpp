// The account routes. Updates go by uuid and check the name's uniqueness on their own, so a
// rename works and a removed account is never revived by reusing its name. g_accounts_mtx
// makes each change one step (read the accounts, check, write): two removals of the last two
// administrators cannot both see the other one. The store never calls back into this module,
// so its locks always come after this mutex; password hashing and session clean-up run
// outside it.
#include "core/adm/pdh_adm_users.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/adm/pdh_adm_update.h"
#include "core/assets/pd_assets.h"
#include "core/pd_db_init.h"
#include "core/pd_env.h"
#include "core/pd_gauges.h"
#include "core/pdh_auth.h"
#include "core/pdh_session.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "kul.h"
#include "qul.h"
#include "utils/pd_time.h"
#include "zvp.h"
#include "zvu.h"
#include "zvxstr.h"

namespace {

// Taken by the update and the remove handler from their first lookup to their last write, and by
// nothing else here. The list handler reads without it. The helpers that look up or change
// accounts do not lock on their own, so a new caller that checks and then writes must hold it
// around both.
std::mutex g_accounts_mtx;

KELU *db() { return pd_env_get()->db; }

std::string val_str(rv_val v) { return std::string(v.buf ? v.buf : "", v.len); }

// Lower case, code point by code point; bytes that are not UTF-8 stay as they are.
std::string utf8_lower(const std::string &s) {
  std::string out;
  const auto *p = (const utf8proc_uint8_t *)s.data();
  utf8proc_ssize_t left = (utf8proc_ssize_t)s.size();
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t k = utf8proc_iterate(p, left, &cp);
    // A byte that does not start a valid sequence is copied and skipped alone, so the loop moves
    // on with any input: the bytes FF 41 become FF 61.
    if (k <= 0) {
      out.push_back((char)*p);
      ++p;
      --left;
      continue;
    }
    // Four bytes hold any UTF-8 code point. The lower-case form may differ in length from the
    // source, as U+023A (two bytes) becomes U+2C65 (three), so the output grows by m while the
    // input advances by k.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append((const char *)buf, (size_t)m);
    p += k;
    left -= k;
  }
  return out;
}

// The comma-separated parts of text, trimmed of white space, empty ones dropped.
std::vector<std::string> perm_parts(const std::string &text) {
  std::vector<std::string> parts;
  size_t i = 0;
  // With "<=" an empty text runs through once and yields nothing. The last part sets e to the
  // size, so i ends one past it and the loop stops. " a, ,b" gives "a" and "b".
  while (i <= text.size()) {
    size_t e = text.find(',', i);
    if (e == std::string::npos) e = text.size();
    size_t s = i, t = e;
    while (s < t && isspace((unsigned char)text[s])) ++s;
    while (t > s && isspace((unsigned char)text[t - 1])) --t;
    if (t > s) parts.push_back(text.substr(s, t - s));
    i = e + 1;
  }
  return parts;
}

// Compares whole parts, so "admin" is not found in "administrator,read".
bool perms_have(const std::string &perms, const char *perm) {
  for (const std::string &p : perm_parts(perms)) {
    if (p == perm) return true;
  }
  return false;
}

// Whether a permission of before is missing from after.
bool perms_dropped(const std::string &before, const std::string &after) {
  // Only losses count: from "admin,read" to "read,write" is true, from "read" to "admin,read" is
  // false. The update handler ends the user's sessions on true.
  std::vector<std::string> now = perm_parts(after);
  for (const std::string &p : perm_parts(before)) {
    if (std::find(now.begin(), now.end(), p) == now.end()) return true;
  }
  return false;
}

// Sorted by byte value, duplicates dropped, joined with ","; false for a non-empty text
// without any part.
bool perms_normalise(const std::string &text, std::string *out) {
  // "write, admin,write" becomes "admin,write". An empty text is valid and means no permissions,
  // whereas " , " is refused.
  std::vector<std::string> parts = perm_parts(text);
  if (parts.empty()) {
    out->clear();
    return text.empty();
  }
  std::sort(parts.begin(), parts.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  out->clear();
  for (const std::string &p : parts) {
    if (!out->empty()) out->push_back(',');
    *out += p;
  }
  return true;
}

// The fields of a "users" document that the checks need. Value-initialised it means "no account":
// found false and id 0, which is also how the target of a new user looks.
struct account {
  bool found;
  int64_t id;
  bool removed;
  bool guest;
  std::string name;
  std::string perms;
};

// A flag counts as set only if it is a JSON boolean and true; a missing or differently typed one
// reads as false. Missing strings leave the member as it was, so callers pass a fresh account.
void read_account(const KUL *k, int64_t id, account *a) {
  a->found = true;
  a->id = id;
  bool b = false;
  a->removed = kul_object_get_type(k, "removed") == KUL_TYPE_BOOL && !kul_object_get_bool(k, "removed", &b) && b;
  b = false;
  a->guest = kul_object_get_type(k, "guest") == KUL_TYPE_BOOL && !kul_object_get_bool(k, "guest", &b) && b;
  const char *s = nullptr;
  if (!kul_object_get_str(k, "name", &s) && s) a->name = s;
  s = nullptr;
  if (!kul_object_get_str(k, "perms", &s) && s) a->perms = s;
}

// Copies what is needed into the account's own strings, so nothing refers to doc after the return.
zvrc on_account(void *opaque, const KELU_DOC *doc) {
  read_account(doc->raw, doc->id, (account *)opaque);
  return 0;
}

// The account whose field ("uuid" or "name") equals value; a->found false when none.
zvrc find_account(const char *text, const std::string &value, account *a) {
  *a = account{};
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "users", text);
  // The value is bound to a placeholder, never pasted into the query, so quotes or brackets in a
  // name cannot alter it. Callers check two things: rc for a storage failure and found for a
  // missing account.
  if (!rc) rc = qul_set_str(q, nullptr, 0, value.c_str());
  if (!rc) rc = kelu_find_first(db(), q, on_account, a);
  qul_destroy(&q);
  return rc;
}

struct admin_scan {
  int64_t except;
  bool found;
};

// Looks for one live, non-guest account with the "admin" permission besides the excepted one. The
// first hit sets *step to 0 to end the scan, since one is enough.
zvrc on_admin_candidate(KELU_EXEC *ex, KELU_DOC *doc, int64_t *step) {
  auto *s = (admin_scan *)ex->opaque;
  account a{};
  read_account(doc->raw, doc->id, &a);
  if (a.id != s->except && !a.guest && !a.removed && perms_have(a.perms, "admin")) {
    s->found = true;
    *step = 0;
  }
  return 0;
}

// Whether an administrator other than the account except remains.
zvrc other_admin_exists(int64_t except, bool *out) {
  admin_scan s{except, false};
  QUL *q = nullptr;
  // The query narrows by "removed" alone. Permissions are a comma-separated text whose parts must
  // be compared whole, which the visitor does.
  zvrc rc = qul_create(&q, "users", "/[removed = false]");
  if (!rc) {
    KELU_EXEC ex{};
    ex.db = db();
    ex.q = q;
    ex.visitor = on_admin_candidate;
    ex.opaque = &s;
    rc = kelu_exec(&ex);
  }
  qul_destroy(&q);
  *out = s.found;
  // After a failed query *out may be false merely because the scan never got far, so callers must
  // test rc before reading it as "last administrator".
  return rc;
}

// Runs "<text>" on "users" with the string placeholder 0 and the document placeholder 1.
zvrc users_apply(const char *text, const std::string &key, const KUL *doc) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "users", text);
  if (!rc) rc = qul_set_str(q, nullptr, 0, key.c_str());
  // The document is applied as a patch: fields it does not name stay. Removal relies on this, as
  // it sends only "ctime" and "removed", and so does an update without a password.
  if (!rc) rc = qul_set_kul(q, nullptr, 1, doc);
  if (!rc) rc = kelu_update(db(), q);
  qul_destroy(&q);
  return rc;
}

// Frees the name of a removed account: it becomes "removed:<id>:<name>".
zvrc rename_removed(const account &a) {
  // 24 bytes hold any int64_t: at most 20 characters and the NUL. Account 42 named "bob" becomes
  // "removed:42:bob"; the id keeps the new name distinct when another "bob" is removed and renamed
  // later.
  char id[24];
  snprintf(id, sizeof(id), "%" PRId64, a.id);
  std::string changed = std::string("removed:") + id + ":" + a.name;
  KUL *patch = nullptr;
  zvrc rc = kul_create_object(&patch);
  if (!rc) rc = kul_set_str(patch, "name", changed.c_str());
  if (!rc) rc = kelu_patch_kul(db(), "users", patch, a.id);
  kul_destroy(&patch);
  return rc;
}

// Drops the user's HTTP sessions but except_sid (may be null) and the connections opened with
// them; failures are logged (rights are read per request, so a session left behind opens
// nothing the account no longer has).
void end_sessions(int64_t user_id, const char *except_sid) { pdh_session_end_user(user_id, except_sid); }

// Sends the reason as a header with an empty body. Like the other writers here it returns 1 once
// the response is written and -1 when that fails.
int answer_refusal(rv_wf_req *req, int status, const char *code) {
  if (rv_http_response_header_set(req->http, PDH_ADM_ERROR_HEADER, code, -1)) return -1;
  return rv_http_response_write(req->http, status, "text/plain", "", 0) ? 1 : -1;
}

int answer_empty(rv_wf_req *req) { return rv_http_response_write(req->http, 200, "text/plain", "", 0) ? 1 : -1; }

// Returns 500 as the handler's own result and writes no response itself.
int storage_failure(zvrc rc, const char *what) {
  ZVL_ERROR(rc, "%s", what);
  return 500;
}

// Values are later passed on as C strings, which end at the first NUL, so what was checked and
// what is stored would differ. The length is tested first because an absent field may have no
// buffer.
bool has_nul(rv_val v) { return v.len && memchr(v.buf, 0, v.len) != nullptr; }

// A non-negative decimal integer of at most 9 digits; absent gives dflt.
bool parse_count(rv_val v, int64_t dflt, int64_t *out) {
  if (!v.len) {
    *out = dflt;
    return true;
  }
  // Nine digits stop at 999999999, so the sum cannot overflow. Signs and spaces fail the digit
  // test, and *out is left alone on failure.
  if (v.len > 9) return false;
  int64_t n = 0;
  for (size_t i = 0; i < v.len; ++i) {
    if (v.buf[i] < '0' || v.buf[i] > '9') return false;
    n = n * 10 + (v.buf[i] - '0');
  }
  *out = n;
  return true;
}

}  // namespace

// The gate on "/admin": NOT_PROCESSED lets the router go on to the child routes, SKIP_CHILDREN
// keeps a request without the permission away from them. A new administrator route is covered only
// if it is added beneath that node.
int pdh_admin_check(rv_wf_req *req, void *) {
  return pdh_request_has_perm(req, "admin") ? RV_WF_NOT_PROCESSED : RV_WF_SKIP_CHILDREN;
}

// Creates a user when "uuid" is empty and changes the existing one otherwise. Validation, hashing
// and both JSON forms are finished before the lock is taken; under it come the account checks and
// the write, and after it the answer and the ending of sessions.
int pdh_adm_user_update_handler(rv_wf_req *req, void *) {
  rv_pairs *form = &req->form_params;
  rv_val f_uuid = rv_pair_find_val(form, "uuid", 4), f_name = rv_pair_find_val(form, "name", 4),
         f_email = rv_pair_find_val(form, "email", 5), f_password = rv_pair_find_val(form, "password", 8),
         f_perms = rv_pair_find_val(form, "perms", 5), f_notes = rv_pair_find_val(form, "notes", 5);
  if (has_nul(f_uuid) || has_nul(f_name) || has_nul(f_email) || has_nul(f_password) || has_nul(f_perms) ||
      has_nul(f_notes)) {
    return 400;
  }
  // Lengths are in bytes. Only the name has a lower limit here, so an absent name is refused while
  // the other fields may be missing.
  if (f_name.len < 2 || f_name.len > 64 || f_notes.len > 1024 || f_password.len > 255 || f_perms.len > 255 ||
      f_email.len > 255) {
    return 400;
  }
  std::string uuid = val_str(f_uuid), name = val_str(f_name), email = val_str(f_email), perms;
  if (!uuid.empty() && !zvu_uuid_valid(uuid.c_str())) return 400;
  bool fresh = uuid.empty();
  // For an existing user an empty password means "keep the current one"; a new user has none to
  // keep.
  if (fresh && !f_password.len) return 400;
  if (!perms_normalise(val_str(f_perms), &perms)) return 400;

  char salt[PD_SALT_TEXT_MAX] = "", pwh[PD_PWH_TEXT_MAX] = "";
  char new_uuid[37];
  zvrc rc = 0;
  if (fresh) {
    rc = zvu_uuid4_secure_fill(new_uuid);
    uuid = new_uuid;
  }
  if (!rc && f_password.len) rc = pd_password_hash(f_password.buf, f_password.len, nullptr, salt, pwh);
  if (rc) return storage_failure(rc, "Failed to prepare the user");

  // The answer is the document without its password fields; those join it for storage.
  KUL *doc = nullptr, *kw = nullptr;
  rc = kul_create_object(&doc);
  if (!rc) rc = kul_set_str(doc, "name", name.c_str());
  if (!rc) rc = kul_set_str(doc, "uuid", uuid.c_str());
  if (!rc && f_email.len) rc = kul_set_str(doc, "email", email.c_str());
  // Set on every save, not just on creation. The list sorts by it in descending order, so a user
  // just changed comes first.
  if (!rc) rc = kul_set_i64(doc, "ctime", pd_now_ms());
  // Permissions and notes are written even when the form lacks them, so an update without these
  // fields empties them. An absent email is not written.
  if (!rc) rc = kul_set_str(doc, "perms", perms.c_str());
  if (!rc) rc = kul_set_str(doc, "notes", val_str(f_notes).c_str());
  if (!rc) rc = kul_set_bool(doc, "removed", false);
  if (!rc) rc = kul_create_array(&kw);
  // These lower-case forms are what the list handler's query, folded by the same function, is
  // matched against.
  std::string lname = utf8_lower(name), lemail = utf8_lower(email);
  if (!rc) rc = kul_set_str(kw, nullptr, lname.c_str());
  if (!rc && f_email.len && lemail != lname) rc = kul_set_str(kw, nullptr, lemail.c_str());
  if (!rc) rc = kul_set_nested(doc, "keywords", kw);
  kul_destroy(&kw);
  zvxstr *answer = rc ? nullptr : zvxstr_create();
  if (!rc && !answer) rc = ZV_ERROR_ALLOC;
  if (!rc) rc = kul_as_json(doc, kul_xstr_printer, answer, 0);
  if (!rc && f_password.len) rc = kul_set_str(doc, "salt", salt);
  if (!rc && f_password.len) rc = kul_set_str(doc, "pwh", pwh);
  memset(pwh, 0, sizeof(pwh));
  if (rc) {
    kul_destroy(&doc);
    zvxstr_destroy(answer);
    return storage_failure(rc, "Failed to build the user document");
  }

  int refusal = 0;  // 404, or 1 for "exists", 2 for "last administrator"
  account target{}, holder{};
  bool dropped = false;
  {
    std::lock_guard lk(g_accounts_mtx);
    if (!fresh) {
      rc = find_account("/[uuid = :?]", uuid, &target);
      // The document carries "removed": false, so applying it to a removed account would bring
      // that account back.
      if (!rc && (!target.found || target.removed || target.guest)) refusal = 404;
    }
    if (!rc && !refusal) rc = find_account("/[name = :?]", name, &holder);
    // Saving a user under an unchanged name finds the user itself, which is no clash.
    if (!rc && !refusal && holder.found && holder.id != target.id) {
      if (!holder.removed || holder.guest) {
        refusal = 1;
      } else {
        // A removed account gives its name up. This has to happen before the write below, because
        // the store's unique index would reject the second holder.
        rc = rename_removed(holder);
      }
    }
    // Checked only when this save takes "admin" away. Under the lock, the administrator found here
    // cannot be demoted or removed by another request before the write.
    if (!rc && !refusal && !fresh && perms_have(target.perms, "admin") && !perms_have(perms, "admin")) {
      bool other = false;
      rc = other_admin_exists(target.id, &other);
      if (!rc && !other) refusal = 2;
    }
    if (!rc && !refusal) {
      rc = fresh ? kelu_put_new(db(), "users", doc, nullptr) : users_apply("/[uuid = :?] | apply :?", uuid, doc);
      // A name taken meanwhile outside this module (a guest sign-in) still counts as taken.
      if ((rc & 0xffffffffu) == KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED) {
        // Turned into a refusal, so the client hears "exists" instead of getting a logged storage
        // failure and a 500.
        rc = 0;
        refusal = 1;
      }
      dropped = !rc && !refusal && !fresh && perms_dropped(target.perms, perms);
    }
  }
  kul_destroy(&doc);
  int ret;
  if (rc) {
    ret = storage_failure(rc, "Failed to store the user");
  } else if (refusal == 404) {
    ret = 404;
  } else if (refusal) {
    // A taken name is answered with status 200 and is recognisable only by the error header; the
    // last-administrator case uses 409.
    ret = refusal == 1 ? answer_refusal(req, 200, PDH_ADM_ERROR_EXISTS)
                       : answer_refusal(req, 409, PDH_ADM_ERROR_LAST_ADMIN);
  } else {
    if (dropped) {
      // No session is spared, not even the caller's own when administrators reduce their own
      // permissions.
      end_sessions(target.id, nullptr);
    } else if (!fresh && f_password.len) {
      // A new password ends every other sign-in of the user: the one who set it (an
      // administrator changing their own) stays signed in.
      const char *sid = rv_wf_session_id(req);
      end_sessions(target.id, target.id == pdh_request_user_id(req) ? sid : nullptr);
    }
    ret = rvx_response_send(req, "application/json", zvxstr_data(answer), zvxstr_length(answer), false);
  }
  zvxstr_destroy(answer);
  return ret;
}

// Answers with {"users": [...], "totalNumber": N}, one page of live accounts, most recent "ctime"
// first.
int pdh_adm_user_list_handler(rv_wf_req *req, void *) {
  rv_val v_skip = rv_pair_find_val(&req->query_params, "skip", 4);
  rv_val v_limit = rv_pair_find_val(&req->query_params, "limit", 5);
  rv_val v_query = rv_pair_find_val(&req->query_params, "query", 5);
  int64_t skip = 0, limit = 0;
  // An absent limit means 1000, while an explicit 0 or 1001 is refused.
  if (!parse_count(v_skip, 0, &skip) || !parse_count(v_limit, 1000, &limit) || limit < 1 || limit > 1000) return 400;
  if (v_query.len > 100 || has_nul(v_query)) return 400;
  std::string query = utf8_lower(val_str(v_query));

  // The documents of kelu_list belong to this pool, so it is destroyed only after they have been
  // printed.
  zvpool *pool = zvpool_create(0);
  if (!pool) return storage_failure(ZV_ERROR_ALLOC, "Failed to list users");
  KELU_DOC *docs = nullptr;
  QUL *q = nullptr;
  // The projection names its fields, which keeps "salt" and "pwh" out of the answer. Placeholders
  // 0, 1 and 2 are the search text, skip and limit, in the order they occur.
  zvrc rc = qul_create(&q, "users",
                       "/keywords/[** ~ :?] and /[removed = false] | /{ctime,name,email,uuid,perms,notes} | "
                       "skip :? limit :? desc /ctime");
  if (!rc) rc = qul_set_str(q, nullptr, 0, query.c_str());
  if (!rc) rc = qul_set_i64(q, nullptr, 1, skip);
  if (!rc) rc = qul_set_i64(q, nullptr, 2, limit);
  if (!rc) rc = kelu_list(db(), q, &docs, 0, pool);
  int64_t total = 0;
  // Counts all accounts not removed, regardless of the search text and the page, so it can exceed
  // the number of matches.
  if (!rc) rc = kelu_count_text(db(), "users", "/[removed = false]", &total, 0);
  zvxstr *x = rc ? nullptr : zvxstr_create();
  if (!rc && !x) rc = ZV_ERROR_ALLOC;
  if (!rc) rc = zvxstr_cat_str(x, "{\"users\":[");
  for (KELU_DOC *d = docs; !rc && d; d = d->next) {
    if (d != docs) rc = zvxstr_cat(x, ",", 1);
    if (!rc)
      rc = d->node ? kul_node_as_json(d->node, kul_xstr_printer, x, 0) : kul_as_json(d->raw, kul_xstr_printer, x, 0);
  }
  if (!rc) rc = zvxstr_printf(x, "],\"totalNumber\":%" PRId64 "}", total);
  qul_destroy(&q);
  int ret = rc ? storage_failure(rc, "Failed to list users")
               : rvx_response_send(req, "application/json", zvxstr_data(x), zvxstr_length(x), pd_accepts_gzip(req));
  zvxstr_destroy(x);
  zvpool_destroy(pool);
  return ret;
}

// Marks the account as removed instead of deleting it. The document keeps its name until another
// account wants it, when the update handler renames the old holder.
int pdh_adm_user_remove_handler(rv_wf_req *req, void *) {
  rv_val f_uuid = rv_pair_find_val(&req->form_params, "uuid", 4);
  std::string uuid = val_str(f_uuid);
  // The validity check sees a C string and would stop at a NUL; the size test catches bytes behind
  // one.
  if (uuid.size() != 36 || !zvu_uuid_valid(uuid.c_str())) return 400;
  account target{};
  int refusal = 0;
  zvrc rc;
  {
    std::lock_guard lk(g_accounts_mtx);
    rc = find_account("/[uuid = :?]", uuid, &target);
    // An account already removed is not refused: repeating the request marks it again, skips the
    // administrator check and succeeds.
    if (!rc && (!target.found || target.guest)) refusal = 404;
    if (!rc && !refusal && !target.removed && perms_have(target.perms, "admin")) {
      bool other = false;
      rc = other_admin_exists(target.id, &other);
      if (!rc && !other) refusal = 409;
    }
    if (!rc && !refusal) {
      KUL *patch = nullptr;
      rc = kul_create_object(&patch);
      if (!rc) rc = kul_set_i64(patch, "ctime", pd_now_ms());
      if (!rc) rc = kul_set_bool(patch, "removed", true);
      if (!rc) rc = users_apply("/[uuid = :?] | apply :?", uuid, patch);
      kul_destroy(&patch);
    }
  }
  if (rc) return storage_failure(rc, "Failed to remove the user");
  if (refusal == 404) return 404;
  if (refusal) return answer_refusal(req, 409, PDH_ADM_ERROR_LAST_ADMIN);
  // Runs after the removal is stored and the lock released. Null spares no session, so
  // administrators who remove themselves are signed out too.
  end_sessions(target.id, nullptr);
  return answer_empty(req);
}

zvrc pdh_adm_users_routes_init(rv_wf_route *user) {
  zvrc rc = rvx_route_add(user, "/update", RV_WF_POST, pdh_adm_user_update_handler, nullptr, nullptr);
  if (!rc) rc = rvx_route_add(user, "/list", RV_WF_GET, pdh_adm_user_list_handler, nullptr, nullptr);
  if (!rc) rc = rvx_route_add(user, "/remove", RV_WF_POST, pdh_adm_user_remove_handler, nullptr, nullptr);
  return rc;
}

// "/gauges" is added without a handler and handed back through out_gauges, so that
// pdh_admin_routes_init can have the gauges module attach its routes there.
zvrc pdh_admin_user_routes_init(rv_wf_route *admin, rv_wf_route **out_gauges) {
  rv_wf_route *user = nullptr;
  zvrc rc = rvx_route_add(admin, "/user", RV_WF_METHODS_ALL, nullptr, nullptr, &user);
  if (!rc) rc = pdh_adm_users_routes_init(user);
  if (!rc) rc = rvx_route_add(admin, "/gauges", RV_WF_GET, nullptr, nullptr, out_gauges);
  return rc;
}

// The resource routes go on auth itself, beside "/admin" rather than beneath it. The admin node
// must exist before the user, gauge and update routes, and the first failure skips the remaining
// steps.
zvrc pdh_admin_routes_init(rv_wf_route *auth) {
  zvrc rc = pdh_admin_resources_routes_init(auth);
  rv_wf_route *admin = nullptr, *gauges = nullptr;
  if (!rc) rc = rvx_route_add(auth, "/admin", RV_WF_METHODS_ALL, pdh_admin_check, nullptr, &admin);
  if (!rc) rc = pdh_admin_user_routes_init(admin, &gauges);
  if (!rc) rc = pd_gauges_routes_init(gauges);
  if (!rc) rc = pdh_adm_update_routes_init(admin);
  return rc;
}
