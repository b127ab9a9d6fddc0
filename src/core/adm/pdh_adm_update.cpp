// The update routes of the administration: the download starts on the update module's own
// thread, so the request only checks the fields and answers with the status at once.
#include "core/adm/pdh_adm_update.h"

#include <cctype>
#include <cstring>
#include <string>

#include "core/adm/pdh_adm_users.h"
#include "core/ravlo_extra.h"
#include "core/upd/upd.h"
#include "kul.h"
#include "zvxstr.h"

namespace {

const size_t k_url_max = 2048;

const char *phase_word(upd_phase p) {
  switch (p) {
    case UPD_DOWNLOADING: return "downloading";
    case UPD_VERIFIED: return "verified";
    case UPD_FAILED: return "failed";
    default: return "idle";
  }
}

// Why a download would be refused now, whatever the build; "" when updates can be applied.
std::string unavailable() {
  if (!upd_enabled()) return "Updates are off: set [main] update_public_key in the server's configuration.";
  if (!upd_exe_replaceable())
    return "The server's user may not replace " + upd_exe_path() + ": its directory is not writable";
  return "";
}

// A JSON object of the status ("enabled" is what a start would find, "reason" why not), or
// with error set only {"error": error}.
int answer(rv_wf_req *req, int status, const char *error) {
  KUL *doc = nullptr;
  zvrc rc = kul_create_object(&doc);
  if (!rc && error) {
    rc = kul_set_str(doc, "error", error);
  } else if (!rc) {
    upd_status st;
    upd_status_get(&st);
    std::string off = unavailable();
    rc = kul_set_bool(doc, "enabled", off.empty());
    if (!rc && !off.empty()) rc = kul_set_str(doc, "reason", off.c_str());
    if (!rc) rc = kul_set_str(doc, "state", phase_word(st.phase));
    if (!rc) rc = kul_set_str(doc, "url", st.url.c_str());
    if (!rc) rc = kul_set_i64(doc, "received", st.received);
    if (!rc) rc = kul_set_i64(doc, "total", st.total);
    if (!rc) rc = kul_set_str(doc, "error", st.error.c_str());
  }
  zvxstr *x = rc ? nullptr : zvxstr_create();
  if (!rc && !x) rc = ZV_ERROR_ALLOC;
  if (!rc) rc = kul_as_json(doc, kul_xstr_printer, x, 0);
  kul_destroy(&doc);
  int ret = -1;
  if (rc) {
    ZVL_ERROR(rc, "Update status not answered");
    ret = 500;
  } else {
    ret = rv_http_response_write(req->http, status, "application/json", zvxstr_data(x), (int64_t)zvxstr_length(x))
              ? 1
              : -1;
  }
  zvxstr_destroy(x);
  return ret;
}

std::string field(rv_wf_req *req, const char *name) {
  rv_val v = rv_pair_find_val(&req->form_params, name, (int64_t)strlen(name));
  return std::string(v.buf ? v.buf : "", v.buf ? v.len : 0);
}

}  // namespace

int pdh_adm_update_start_handler(rv_wf_req *req, void *) {
  std::string url = field(req, "url"), digest = field(req, "sha256");
  for (char &c : digest) c = (char)tolower((unsigned char)c);
  bool digest_ok = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (url.compare(0, 8, "https://") != 0 || url.size() > k_url_max || url.find('\0') != std::string::npos ||
      url.find_first_of(" \t\r\n") != std::string::npos)
    return answer(req, 400, "The build's address must be an https:// URL");
  if (!digest_ok) return answer(req, 400, "The SHA-256 digest must be 64 hexadecimal digits");
  // Refused now rather than after the download, at the stop.
  std::string off = unavailable();
  if (!upd_enabled()) return answer(req, 409, off.c_str());
  if (upd_download_running()) return answer(req, 409, "A download is already running");
  if (!off.empty()) return answer(req, 409, off.c_str());
  zvrc rc = upd_download_start(url.c_str(), digest.c_str());
  if ((uint32_t)rc == ZV_ERROR_NOT_ALLOWED) return answer(req, 409, "A download is already running");
  if ((uint32_t)rc == ZV_ERROR_INVALID_ARGS) return answer(req, 400, "The build's address must be an https:// URL");
  if (rc) return answer(req, 500, "The download could not start");  // logged there
  return answer(req, 202, nullptr);
}

int pdh_adm_update_status_handler(rv_wf_req *req, void *) { return answer(req, 200, nullptr); }

zvrc pdh_adm_update_routes_init(rv_wf_route *admin) {
  rv_wf_route *update = nullptr;
  zvrc rc = rvx_route_add(admin, "/update", RV_WF_METHODS_ALL, nullptr, nullptr, &update);
  if (!rc) rc = rvx_route_add(update, "/start", RV_WF_POST, pdh_adm_update_start_handler, nullptr, nullptr);
  if (!rc) rc = rvx_route_add(update, "/status", RV_WF_GET, pdh_adm_update_status_handler, nullptr, nullptr);
  return rc;
}
