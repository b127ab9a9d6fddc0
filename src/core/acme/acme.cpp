// The ACME flow (RFC 8555 with http-01) over libcurl, its storage in "acme", the installation of
// the chain into the main HTTPS server, and the port-80 handler.
// A flow runs on "pdtp-" (g_running lets one run at a time) with one flow record: the client
// handle, the last response (body, headers, JSON, status), the current nonce and the keys.
// Every wait of a flow (retry pauses, status polls) is on g_wait_cv and ends early once
// acme_stop has run; transfers poll the same flag. Polls are bounded by k_poll_limit_ms.
// The active challenge (token and key authorisation) is written by the flow and read by the
// port-80 handler on poller threads, both under g_chal_mtx; nothing else is done holding it.
#include "core/acme/acme.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bre_pkcs10.h"
#include "brs.h"
#include "core/pd_env.h"
#include "core/pdh_basic.h"
#include "core/ravlo_extra.h"
#include "kelu.h"
#include "kul_json.h"
#include "qul.h"
#include "rv_base64.h"
#include "rv_http_server.h"
#include "rv_wf.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvtp.h"

namespace {

// Backing store of the [acme] section. contact and ca_file have no default in the rows below, so
// code tests them for null before use.
acme_conf conf;

const pd_settings_key k_acme_keys[] = {
    PD_ROW(acme_conf, "endpoint", TEXT, endpoint, .def = PD_ACME_DIRECTORY_DEFAULT,
           .doc = "The directory URL of the certificate authority (with [main] domain_name)."),
    PD_ROW(acme_conf, "contact", TEXT, contact, .doc = "Contact address given to the authority for the account."),
    PD_ROW(acme_conf, "ca_file", TEXT, ca_file,
           .doc = "Roots that the authority's server is checked against instead of the system's."),
    PD_ROW(acme_conf, "renew_margin_sec", INT, renew_margin_sec, .min = 0, .def = "0",
           .doc = "Renew this long before the certificate expires; 0, or a margin not shorter than its lifetime: after "
                  "two thirds of its life."),
};

}  // namespace

const pd_settings_section acme_conf_section = pd_settings_section_of("acme", k_acme_keys, &conf);

const acme_conf *acme_conf_get() {
  return &conf;
}

namespace {

const char *const k_coll = "acme";
// A request path that starts with this is compared, from the next character to its end, with the
// active token.
const char *const k_challenge_prefix = "/.well-known/acme-challenge/";
// One code for every exit that acme_stop causes, so that acme_task can tell a shutdown from a
// failed check and skip the error report.
const zvrc k_stopped = ZV_ERROR_NOT_ALLOWED;
const int k_retry_wait_ms = 5000;
const int k_poll_wait_ms = 3000;
const int64_t k_poll_limit_ms = 300000;  // per poll loop (challenge, order, finalisation)
// 4u << 20 is 4194304 bytes. on_body refuses a chunk that would take an answer past this.
const size_t k_body_max = 4u << 20;
// Counts the first send too: post signs and sends at most five times for one call.
const int k_bad_nonce_tries = 5;

// The string is built on the first call and lives until exit, so the returned pointer stays valid
// for curl.
const char *user_agent() {
  static const std::string ua = std::string("velmo-acme/") + pd_version();
  return ua.c_str();
}

// Taken by compare-exchange in acme_run and released there after the flow record is gone. A second
// caller gets ZV_ERROR_TRY_AGAIN instead of waiting.
std::atomic<bool> g_running{false};
std::atomic<bool> g_margin_warned{false};
// The dates of the chain last read or obtained, for the failure's report.
std::atomic<int64_t> g_cts{0}, g_ets{0};
// True once the HTTPS port has a stored or obtained chain, as opposed to the temporary self-signed
// one. It decides whether a failed check stops the program (acme_certs_apply) or is merely
// reported (expiry_report).
std::atomic<bool> g_applied{false};
std::atomic<bool> g_stop{false};
std::mutex g_wait_mtx;
std::condition_variable g_wait_cv;

std::mutex g_chal_mtx;
// An empty first byte means that no challenge is active. Both buffers are read and written under
// g_chal_mtx, and challenge_run checks the lengths before they are filled.
char g_token[512];
char g_keyauth[1024];

// Sleeps ms unless acme_stop runs; false when stopped.
bool pause_ms(int ms) {
  std::unique_lock<std::mutex> lk(g_wait_mtx);
  // wait_for returns the predicate's value, so a stop that was set before the call ends the pause
  // at once, and a spurious wake-up does not shorten it.
  return !g_wait_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_stop.load(); });
}

// For poll deadlines: a change of the wall clock neither stretches nor cuts a wait.
int64_t mono_ms() {
  uint64_t t = 0;
  (void)zvp_time_ms(&t, true);  // the monotonic clock does not fail on Linux
  return (int64_t)t;
}

// Wall-clock seconds, the scale on which the certificate dates cts and ets are compared.
int64_t now_sec() {
  uint64_t t = 0;
  (void)zvp_time_ms(&t, false);
  return (int64_t)(t / 1000);
}

// snprintf cuts text that does not fit, and a cut key authorisation would fail validation, so
// challenge_run rejects long tokens before calling this.
void challenge_set(const char *token, const char *keyauth) {
  std::lock_guard<std::mutex> lk(g_chal_mtx);
  snprintf(g_token, sizeof g_token, "%s", token);
  snprintf(g_keyauth, sizeof g_keyauth, "%s", keyauth);
}

void challenge_clear() { challenge_set("", ""); }

// Gives an empty string when the encoder returns null.
std::string b64url(const void *data, size_t len) {
  size_t n = 0;
  char *s = rv_base64_url_encode(data, len, &n);
  std::string out = s ? std::string(s) : std::string();  // the length counts the NUL
  free(s);
  return out;
}

std::string b64url(const std::string &s) { return b64url(s.data(), s.size()); }

// A JSON string literal of s.
std::string jquote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

// Null for a missing node, for a node that is not an object and for an absent key, so callers can
// pass f->json after an answer without JSON. The key is compared by length and bytes, not as a C
// string.
const KUL_NODE *jmember(const KUL_NODE *o, const char *key) {
  if (!o || o->type != KUL_TYPE_OBJECT) return nullptr;
  size_t kl = strlen(key);
  for (const KUL_NODE *c = o->child; c; c = c->next)
    if (c->key && (size_t)c->klidx == kl && memcmp(c->key, key, kl) == 0) return c;
  return nullptr;
}

// Leaves *out untouched when it returns false. The copy goes by length, so a NUL inside the JSON
// text survives; challenge_run tests the token for that.
bool jstr(const KUL_NODE *o, const char *key, std::string *out) {
  const KUL_NODE *n = jmember(o, key);
  if (!n || n->type != KUL_TYPE_STR || !n->value.str) return false;
  out->assign(n->value.str, (size_t)n->vsize);
  return true;
}

// The stored document of (domain, endpoint).
struct acme_doc {
  // 0 means that there is no document yet. doc_ensure gives it a value before a key or a chain is
  // stored.
  int64_t id = 0;
  std::string kid, akey, skey, certs;
  bool akey_str = false, has_akey = false;
  int64_t cts = 0, ets = 0;
};

// Copies the members into doc, which outlives the lookup. A member of an unexpected type is passed
// over and leaves its default, so a damaged document reads as one with parts absent.
zvrc on_doc(void *opaque, const KELU_DOC *d) {
  acme_doc *doc = (acme_doc *)opaque;
  doc->id = d->id;
  const char *s = nullptr;
  if (kul_object_get_type(d->raw, "kid") == KUL_TYPE_STR && !kul_object_get_str(d->raw, "kid", &s) && s) doc->kid = s;
  doc->has_akey = kul_object_get_type(d->raw, "akey") != KUL_TYPE_NONE;
  // akey_str records that the key was stored as text. run_lk refuses to go on with a known account
  // whose key is not.
  if (kul_object_get_type(d->raw, "akey") == KUL_TYPE_STR && !kul_object_get_str(d->raw, "akey", &s) && s) {
    doc->akey = s;
    doc->akey_str = true;
  }
  if (kul_object_get_type(d->raw, "skey") == KUL_TYPE_STR && !kul_object_get_str(d->raw, "skey", &s) && s) doc->skey = s;
  if (kul_object_get_type(d->raw, "certs") == KUL_TYPE_STR && !kul_object_get_str(d->raw, "certs", &s) && s)
    doc->certs = s;
  int64_t v = 0;
  if (kul_object_get_type(d->raw, "cts") == KUL_TYPE_I64 && !kul_object_get_i64(d->raw, "cts", &v)) doc->cts = v;
  if (kul_object_get_type(d->raw, "ets") == KUL_TYPE_I64 && !kul_object_get_i64(d->raw, "ets", &v)) doc->ets = v;
  return 0;
}

// Reads the document of (domain, endpoint); doc->id stays 0 when there is none.
zvrc doc_read(KELU *db, const char *domain, const char *endpoint, acme_doc *doc) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, k_coll, "/[domain = :?] and /[endpoint = :?]");
  // The two placeholders are bound by position: 0 is the domain, 1 the endpoint. Changing either
  // setting therefore selects another document with its own account, key and chain.
  if (!rc) rc = qul_set_str(q, nullptr, 0, domain);
  if (!rc) rc = qul_set_str(q, nullptr, 1, endpoint);
  if (!rc) rc = kelu_find_first(db, q, on_doc, doc);
  qul_destroy(&q);
  return rc;
}

// Merges the text members of fields (name, value pairs) and the dates when given.
zvrc doc_merge(KELU *db, int64_t id, std::initializer_list<std::pair<const char *, const std::string *>> fields,
               const int64_t *cts = nullptr, const int64_t *ets = nullptr) {
  KUL *patch = nullptr;
  // The first error skips the remaining setters and the write, so a half-filled patch does not
  // reach the database. Members that are not named here are not part of the patch.
  zvrc rc = kul_create_object(&patch);
  for (auto &f : fields)
    if (!rc) rc = kul_set_str(patch, f.first, f.second->c_str());
  if (!rc && cts) rc = kul_set_i64(patch, "cts", *cts);
  if (!rc && ets) rc = kul_set_i64(patch, "ets", *ets);
  if (!rc) rc = kelu_merge_or_put_kul(db, k_coll, patch, id);
  kul_destroy(&patch);
  if (rc) ZVL_ERROR(rc, "ACME | Failed to store the account document");
  return rc;
}

// State of one flow, used by one thread. doc mirrors the stored document and is brought up to date
// along with it; akey, skey and certs are the decoded forms and belong to this record until run_lk
// hands skey and certs to the result.
struct flow {
  pd_env *env = nullptr;
  CURL *curl = nullptr;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string nonce;
  zvpool *jpool = nullptr;
  KUL_NODE *json = nullptr;
  long status = 0;
  std::string ctype;
  acme_doc doc;
  brs_private_key *akey = nullptr;
  brs_private_key *skey = nullptr;
  br_x509_certificate *certs = nullptr;
  size_t certs_num = 0;
  std::string new_nonce, new_account, new_order;

  // json has no release of its own because its nodes live in jpool. Pointers that were moved to
  // the result must be null by now, or they would be freed twice.
  ~flow() {
    if (curl) curl_easy_cleanup(curl);
    zvpool_destroy(jpool);
    brs_private_key_free(akey);
    brs_private_key_free(skey);
    brs_certs_free(certs, certs_num);
  }
};

// name must be given in lower case, as on_header stores it. The first match wins, and the pointer
// is good until the next http call clears the list.
const std::string *header_get(const flow *f, const char *name) {
  for (auto &h : f->headers)
    if (h.first == name) return &h.second;
  return nullptr;
}

size_t on_body(char *p, size_t size, size_t n, void *ud) {
  std::string *b = (std::string *)ud;
  // Returning fewer bytes than were offered makes curl abort the transfer with a write error,
  // which http then handles like another failed attempt.
  if (b->size() + size * n > k_body_max) return 0;
  b->append(p, size * n);
  return size * n;
}

size_t on_header(char *p, size_t size, size_t n, void *ud) {
  auto *list = (std::vector<std::pair<std::string, std::string>> *)ud;
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  // The status line ("HTTP/1.1 200 OK") and the blank line that ends the headers have no colon.
  // They are skipped, but the full size is still returned, since a smaller one would abort the
  // transfer.
  size_t c = line.find(':');
  if (c == std::string::npos) return size * n;
  std::string name = line.substr(0, c);
  for (char &ch : name) ch = (char)((ch >= 'A' && ch <= 'Z') ? ch + 32 : ch);
  // "Replay-Nonce: abc" is stored as "replay-nonce" and "abc": the blanks after the colon go here,
  // those at the end went above.
  size_t v = c + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
  list->emplace_back(name, line.substr(v));
  return size * n;
}

// A non-zero return makes curl abort the transfer, so a running request ends soon after acme_stop
// and not at its 60 second timeout.
int on_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_stop.load() ? 1 : 0; }

// Timeouts, rate limits and server-side trouble are worth another attempt. Other statuses, 400
// among them, go back to the caller, which is how post gets to see a badNonce answer.
bool retryable(long st) { return st == 500 || st == 503 || st == 504 || st == 429 || st == 408; }

// One exchange with up to three attempts; records nonce, JSON, status and content type.
zvrc http(flow *f, const std::string &url, const std::string *post, bool head) {
  struct curl_slist *hdrs = nullptr;
  // The empty "Expect:" stops curl from sending "Expect: 100-continue" and waiting for the interim
  // answer. If the second append fails, the first list is still valid and is kept.
  if (post) {
    hdrs = curl_slist_append(hdrs, "Content-Type: application/jose+json");
    struct curl_slist *more = hdrs ? curl_slist_append(hdrs, "Expect:") : nullptr;
    if (more) hdrs = more;
  }
  zvrc rc = 0;
  // With answers 503, 503, 200 the loop pauses twice for 5 s and ends with rc 0. A third failure
  // leaves its error in rc. Each attempt sends the same signed body, nonce included; a badNonce
  // answer to a repeat is dealt with in post, which signs anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (g_stop.load()) {
      rc = k_stopped;
      break;
    }
    const char *suffix = attempt < 2 ? " retrying in 5 sec" : "";
    // The callbacks append, so what a failed attempt left behind must go before the next one.
    f->body.clear();
    f->headers.clear();
    CURL *c = f->curl;
    // Clears the options of the previous request, so that NOBODY or POST does not carry over into
    // this one. Open connections survive a reset and are reused.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // After the directory the URLs come out of the authority's answers. curl refuses those with a
    // scheme other than https.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    if (conf.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, conf.ca_file);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f->body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &f->headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent());
    // Flows run on pool threads, and curl's signal-based timeouts do not suit a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // curl calls the progress function only while NOPROGRESS is 0; without this line a stop would
    // not interrupt a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    if (post) {
      // POSTFIELDS with its size: curl sends Content-Length, never a chunked body.
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // curl keeps this pointer and does not copy the data, so *post must stay unchanged until
      // curl_easy_perform returns.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)post->size());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    }
    if (head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    CURLcode cc = curl_easy_perform(c);
    if (cc != CURLE_OK) {
      // on_progress aborts a transfer on a stop, and that shows up here as a curl error. It is
      // reported as k_stopped instead of being retried.
      if (g_stop.load()) {
        rc = k_stopped;
        break;
      }
      ZVL_WARN(0, "ACME | HTTP request failed: %s %s%s", url.c_str(), curl_easy_strerror(cc), suffix);
      rc = WF_ERROR_CURL_API;
      if (attempt == 2) ZVL_ERROR(rc, "ACME | HTTP request failed: %s", url.c_str());
    } else {
      long st = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st);
      if (!retryable(st)) {
        rc = 0;
        f->status = st;
        break;
      }
      ZVL_WARN(0, "ACME | HTTP request failed: %s %ld%s", url.c_str(), st, suffix);
      rc = ZV_ERROR_FAIL;
    }
    // No pause follows the last attempt, since nothing is left to wait for.
    if (attempt < 2 && !pause_ms(k_retry_wait_ms)) {
      rc = k_stopped;
      break;
    }
  }
  curl_slist_free_all(hdrs);
  if (rc) return rc;
  // Any answer that gets this far may bring the next nonce, error answers included. Without the
  // header the old value stays, and that is empty after a post.
  if (const std::string *n = header_get(f, "replay-nonce")) f->nonce = *n;
  const std::string *ct = header_get(f, "content-type");
  f->ctype = ct ? *ct : "";
  // The nodes of the last answer go with its pool here. Callers must copy what they need out of
  // f->json before they make the next request.
  f->json = nullptr;
  zvpool_destroy(f->jpool);
  f->jpool = nullptr;
  // A plain substring test, so "application/problem+json" is parsed as well as "application/json".
  // For other types json stays null and the lookups find nothing.
  if (f->ctype.find("json") != std::string::npos || f->ctype.find("JSON") != std::string::npos) {
    if (!(f->jpool = zvpool_create(4096))) return ZV_ERROR_ALLOC;
    if ((rc = kul_node_from_json(f->body.c_str(), &f->json, f->jpool))) {
      ZVL_ERROR(rc, "ACME | Invalid JSON from %s", url.c_str());
      return rc;
    }
  }
  return 0;
}

// What JWS and JWK need to know of a curve. coord is the size of one coordinate in bytes: 521 bits
// round up to 66.
struct ec_alg {
  const char *alg;
  const char *crv;
  const br_hash_class *hash;
  size_t coord;
};

bool ec_alg_of(int curve, ec_alg *out) {
  switch (curve) {
    case BR_EC_secp256r1: *out = {"ES256", "P-256", &br_sha256_vtable, 32}; return true;
    case BR_EC_secp384r1: *out = {"ES384", "P-384", &br_sha384_vtable, 48}; return true;
    case BR_EC_secp521r1: *out = {"ES512", "P-521", &br_sha512_vtable, 66}; return true;
    default: return false;
  }
}

// The JWK of the key's public point: {"crv","kty","x","y"} (also the thumbprint's input).
zvrc jwk(const brs_private_key *k, std::string *out) {
  ec_alg a;
  if (!ec_alg_of(k->key.ec.curve, &a)) {
    ZVL_ERROR(ZV_ERROR_INVALID_STATE, "ACME | Unsupported EC curve");
    return ZV_ERROR_INVALID_STATE;
  }
  uint8_t pbuf[BR_EC_KBUF_PUB_MAX_SIZE];
  br_ec_public_key pk;
  // The point is expected uncompressed: one format byte, then x, then y. For P-256 that is 1 + 2 *
  // 32 = 65 bytes, with x at offset 1 and y at 33. The member order below is the one RFC 7638
  // fixes for the thumbprint, so it must not change.
  if (br_ec_compute_pub(br_ec_get_default(), &pk, pbuf, &k->key.ec) == 0 || pk.qlen != 1 + 2 * a.coord) {
    ZVL_ERROR(PD_ERROR_CRYPTO_API_FAIL, "ACME | Failed to compute the public key");
    return PD_ERROR_CRYPTO_API_FAIL;
  }
  *out = std::string("{\"crv\":\"") + a.crv + "\",\"kty\":\"EC\",\"x\":\"" + b64url(pk.q + 1, a.coord) +
         "\",\"y\":\"" + b64url(pk.q + 1 + a.coord, a.coord) + "\"}";
  return 0;
}

// The JWS body for url with payload (null: POST-as-GET, an empty payload text).
zvrc jws(flow *f, const std::string &url, const char *payload, std::string *out) {
  // post empties the nonce before it sends, so this fails if the previous answer brought no new
  // one.
  if (f->nonce.empty()) {
    ZVL_ERROR(ZV_ERROR_INVALID_STATE, "ACME | No nonce");
    return ZV_ERROR_INVALID_STATE;
  }
  if (!f->akey || f->akey->key_type != BR_KEYTYPE_EC) {
    ZVL_ERROR(ZV_ERROR_INVALID_STATE, "ACME | No account key");
    return ZV_ERROR_INVALID_STATE;
  }
  ec_alg a;
  if (!ec_alg_of(f->akey->key.ec.curve, &a)) {
    ZVL_ERROR(ZV_ERROR_INVALID_STATE, "ACME | Unsupported EC curve");
    return ZV_ERROR_INVALID_STATE;
  }
  std::string prot = std::string("{\"alg\":\"") + a.alg + "\",";
  // Once the account URL is known it identifies the key; before that the header carries the public
  // key itself. Clearing doc.kid, as account_forget does, therefore switches the next request back
  // to the jwk form.
  if (!f->doc.kid.empty()) {
    prot += "\"kid\":" + jquote(f->doc.kid);
  } else {
    std::string k;
    zvrc rc = jwk(f->akey, &k);
    if (rc) return rc;
    prot += "\"jwk\":" + k;
  }
  prot += ",\"nonce\":" + jquote(f->nonce) + ",\"url\":" + jquote(url) + "}";
  // The signature covers exactly this text. A null payload leaves nothing after the dot, while
  // "{}" is encoded and sent as a body, and the authority treats the two differently.
  std::string input = b64url(prot) + "." + (payload ? b64url(std::string(payload)) : std::string());
  uint8_t digest[64];
  br_hash_compat_context hc;
  a.hash->init(&hc.vtable);
  a.hash->update(&hc.vtable, input.data(), input.size());
  a.hash->out(&hc.vtable, digest);
  // JWS takes the raw r and s side by side, not the ASN.1 form. The largest case, P-521, needs 2 *
  // 66 = 132 bytes, and its SHA-512 digest fills the 64 bytes above.
  uint8_t sig[140];
  size_t sl = br_ecdsa_i31_sign_raw(br_ec_get_default(), a.hash, digest, &f->akey->key.ec, sig);
  if (sl == 0) {
    ZVL_ERROR(PD_ERROR_CRYPTO_API_FAIL, "ACME | Failed to create EC signature");
    return PD_ERROR_CRYPTO_API_FAIL;
  }
  // The base64url alphabet has no dot, so the first one is the separator put in above. The signed
  // parts are reused as they are rather than encoded again.
  size_t dot = input.find('.');
  *out = "{\"protected\":" + jquote(input.substr(0, dot)) + ",\"payload\":" + jquote(input.substr(dot + 1)) +
         ",\"signature\":" + jquote(b64url(sig, sl)) + "}";
  return 0;
}

// Whether the last answer is a problem document of that type ("urn:ietf:params:acme:error:" name).
bool problem_is(const flow *f, const char *name) {
  std::string type;
  return f->status >= 400 && f->ctype.find("application/problem+json") != std::string::npos &&
         jstr(f->json, "type", &type) && type == std::string("urn:ietf:params:acme:error:") + name;
}

bool bad_nonce(const flow *f) { return f->status == 400 && problem_is(f, "badNonce"); }

// A signed POST; a badNonce answer is retried with the nonce it carried (RFC 8555 §6.5).
zvrc post(flow *f, const std::string &url, const char *payload) {
  // Each round signs anew, because the nonce is part of the protected header.
  for (int i = 0;; ++i) {
    std::string body;
    zvrc rc = jws(f, url, payload, &body);
    if (rc) return rc;
    f->nonce.clear();  // each nonce is good for one request
    if ((rc = http(f, url, &body, false))) return rc;
    // Returns 0 for whatever answer arrived, a refused nonce on the last try included. Judging
    // status and body is up to the caller, mostly through response_check.
    if (!bad_nonce(f) || f->nonce.empty() || i + 1 >= k_bad_nonce_tries) return 0;
    ZVL_INFO("ACME | Nonce refused, retrying with the fresh one: %s", url.c_str());
  }
}

// Turns an answer that post let through into an error: a problem document first, then a missing
// account URL, then the status. With expected 0 the status is not compared.
zvrc response_check(flow *f, const std::string &url, long expected, const char *label) {
  if (f->json && f->ctype.find("application/problem+json") != std::string::npos) {
    ZVL_ERROR(PD_ERROR_ACME_API_FAIL, "ACME | Response error[%s] url: %s message: %s", label, url.c_str(),
              f->body.c_str());
    return PD_ERROR_ACME_API_FAIL;
  }
  if (f->doc.kid.empty()) {
    ZVL_ERROR(PD_ERROR_ACME_API_FAIL, "ACME | Failed to get accout kid, url: %s", url.c_str());
    return PD_ERROR_ACME_API_FAIL;
  }
  if (expected && f->status != expected) {
    ZVL_ERROR(PD_ERROR_ACME_API_FAIL, "ACME | Unexpected response code: %ld, url: %s", f->status, url.c_str());
    return PD_ERROR_ACME_API_FAIL;
  }
  return 0;
}

// Accepts EC keys alone, because signing, the JWK and the CSR read key.ec without looking at the
// type again. *out is set only on success, and the caller then owns the key.
zvrc key_decode(const std::string &pem, brs_private_key **out) {
  brs_private_key *k = brs_private_key_from_buffer(pem.data(), pem.size());
  if (!k || k->key_type != BR_KEYTYPE_EC) {
    brs_private_key_free(k);
    ZVL_ERROR(PD_ERROR_CRYPTO_API_FAIL, "ACME | Stored key cannot be decoded");
    return PD_ERROR_CRYPTO_API_FAIL;
  }
  *out = k;
  return 0;
}

// Returns the loaded key "akey" or "skey", or creates, stores and returns a new one.
zvrc key_load(flow *f, const char *name) {
  bool account = !strcmp(name, "akey");
  if (!account && strcmp(name, "skey")) return ZV_ERROR_INVALID_ARGS;
  brs_private_key **slot = account ? &f->akey : &f->skey;
  std::string *stored = account ? &f->doc.akey : &f->doc.skey;
  // Three sources in order: the key already decoded in this flow, the text from the document, a
  // new key. A stored skey is thus reused at each renewal.
  if (*slot) return 0;
  if (!stored->empty()) return key_decode(*stored, slot);
  if (!f->doc.id) {
    ZVL_ERROR(ZV_ERROR_INVALID_STATE, "ACME | No account document");
    return ZV_ERROR_INVALID_STATE;
  }
  std::string pem;
  zvrc rc = acme_key_generate_pem(&pem);
  if (!rc) rc = key_decode(pem, slot);
  // The new key is stored before the flow goes on to use it with the authority. Otherwise a crash
  // after registration would leave an account whose key is lost.
  if (!rc) rc = doc_merge(f->env->db, f->doc.id, {{name, &pem}});
  if (!rc) *stored = pem;
  // Wipes this temporary copy; the one in f->doc stays for the rest of the flow.
  explicit_bzero(pem.data(), pem.size());
  return rc;
}

// Leaves *out and *out_num alone on failure, so callers set them to null and 0 first. On success
// the caller releases the array with brs_certs_free.
zvrc certs_decode(const std::string &pem, br_x509_certificate **out, size_t *out_num) {
  size_t n = 0;
  br_x509_certificate *c = brs_certs_from_buffer(pem.data(), pem.size(), &n);
  if (!c) return PD_ERROR_CRYPTO_API_FAIL;
  *out = c;
  *out_num = n;
  return 0;
}

zvrc account_ensure(flow *f) {
  if (f->new_account.empty()) {
    ZVL_ERROR(ZV_ERROR_INVALID_VALUE, "ACME | Directory has no newAccount");
    return ZV_ERROR_INVALID_VALUE;
  }
  zvrc rc = key_load(f, "akey");
  // Asks for the account of this key first, so that one whose URL was not stored is found again
  // instead of being registered anew.
  if (!rc) rc = post(f, f->new_account, "{\"onlyReturnExisting\":true}");
  if (rc) return rc;
  // A 400 is taken to mean that the key has no account, and a registration follows. Its own
  // outcome is judged below, together with that of the lookup.
  if (f->status == 400) {
    const char *contact = conf.contact;
    std::string payload = "{\"termsOfServiceAgreed\":true";
    if (contact && *contact) payload += ",\"contact\":[" + jquote(std::string("mailto:") + contact) + "]";
    payload += "}";
    if ((rc = post(f, f->new_account, payload.c_str()))) return rc;
  } else if (f->status != 200) {
    ZVL_ERROR(PD_ERROR_ACME_API_FAIL, "ACME | Unexpected response code: %ld, url: %s", f->status,
              f->new_account.c_str());
    return PD_ERROR_ACME_API_FAIL;
  }
  const std::string *loc = header_get(f, "location");
  // The Location header is the account URL. Later signatures use it as kid, and response_check
  // fails while it is empty.
  if (loc) f->doc.kid = *loc;
  // 0 because two statuses are fine here: 200 for an existing account and 201 for a new one.
  if ((rc = response_check(f, f->new_account, 0, "_account_ensure"))) return rc;
  std::string st;
  if (!jstr(f->json, "status", &st) || st != "valid") {
    ZVL_ERROR(PD_ERROR_ACME_API_FAIL, "ACME | Account is not valid");
    return PD_ERROR_ACME_API_FAIL;
  }
  // Stored last, once the authority has called the account valid, so a stored kid stands for a
  // registration that was completed.
  return doc_merge(f->env->db, f->doc.id, {{"kid", &f->doc.kid}});
}

// POST-as-GET url, expecting 200, then the "status" member.
zvrc fetch_status(flow *f, const std::string &url, const char *label, std::string *status) {
  // A null payload makes this a read of the resource. The answer stays in f->json, where callers
  // pick up further members.
  zvrc rc = post(f, url, nullptr);
  if (!rc) rc = response_check(f, url, 200, label);
  if (rc) return rc;
  if (!jstr(f->json, "status", status)) {
    ZVL_ERROR(ZV_ERROR_UNEXPECTED_RESPONSE, "ACME | No status in %s", url.c_str());
    return ZV_ERROR_UNEXPECTED_RESPONSE;
  }
  return 0;
}

zvrc poll_pause(int64_t deadline, const char *what) {
  // Gives up when the next wait would end past the deadline. With a deadline of 300000 a call at
  // 297000 still waits, and one at 297001 fails.
  if (mono_ms() + k_poll_wait_ms > deadline) {
    ZVL_ERROR(PD_ERROR_ACME_CHALLENGE_FAIL, "ACME | Gave up waiting for the %s", what);
    return PD_ERROR_ACME_CHALLENGE_FAIL;
  }
  return pause_ms(k_poll_wait_ms) ? 0 : k_stopped;
}

// The authority's reason for a failed challenge: its "error" problem document (type and
// detail), else the whole answer.
std::string problem_text(const flow *f) {
  // An order or a challenge has "error" at its top level. For an authorization the loop below
  // takes the first error among its challenges.
  const KUL_NODE *err = jmember(f->json, "error");
  const KUL_NODE *chs = jmember(f->json, "challenges");  // an authorization: its challenges' errors
  for (const KUL_NODE *c = !err && chs && chs->type == KUL_TYPE_ARRAY ? chs->child : nullptr; c && !err; c = c->next)
    err = jmember(c, "error");
  std::string type, detail;
  if (err && (jstr(err, "detail", &detail) || jstr(err, "type", &type))) {
    (void)jstr(err, "type", &type);
    const char *prefix = "urn:ietf:params:acme:error:";
    // Leaves the short name: type "urn:ietf:params:acme:error:dns" with detail "no such host"
    // becomes "dns: no such host".
    if (!type.compare(0, strlen(prefix), prefix)) type.erase(0, strlen(prefix));
    return type.empty() ? detail : type + ": " + detail;
  }
  return f->body.empty() ? "no reason given" : f->body;
}

zvrc challenge_run(flow *f, const std::string &url, const std::string &token) {
  // The key authorisation is the token, a dot and the base64url SHA-256 of the account key's JWK.
  // The digest's 32 bytes give 43 characters, so a 43-character token makes a text of 87.
  std::string k;
  zvrc rc = jwk(f->akey, &k);
  if (rc) return rc;
  uint8_t digest[32];
  br_sha256_context sc;
  br_sha256_init(&sc);
  br_sha256_update(&sc, k.data(), k.size());
  br_sha256_out(&sc, digest);
  std::string keyauth = token + "." + b64url(digest, sizeof digest);
  // Both texts must fit with their NUL, and a NUL inside the token would cut it short for the
  // strcmp in the port-80 handler.
  if (token.size() >= sizeof g_token || keyauth.size() >= sizeof g_keyauth ||
      token.find('\0') != std::string::npos) {
    ZVL_ERROR(ZV_ERROR_UNEXPECTED_RESPONSE, "ACME | Challenge token too long");
    return ZV_ERROR_UNEXPECTED_RESPONSE;
  }
  // Has to come before the post below, since the authority may fetch the token as soon as it is
  // told that the challenge is ready.
  challenge_set(token.c_str(), keyauth.c_str());
  ZVL_INFO("ACME | Starting http-01 challenge");
  rc = post(f, url, "{}");
  if (!rc) rc = response_check(f, url, 200, "_authorize");
  // The limit starts after the first post. With a 3 s wait between polls, 300000 ms allow about a
  // hundred of them.
  int64_t deadline = mono_ms() + k_poll_limit_ms;
  // Every way out of the loop is a break, so that the challenge is withdrawn below on failure and
  // stop as well as on success.
  while (!rc) {
    std::string st;
    if ((rc = fetch_status(f, url, "_authorize", &st))) break;
    if (st == "valid") {
      ZVL_INFO("ACME | Challenge completed successfully");
      break;
    }
    if (st != "pending" && st != "processing") {
      rc = PD_ERROR_ACME_CHALLENGE_FAIL;
      ZVL_ERROR(rc, "ACME | Failed to complete the http-01 challenge (%s): %s", st.c_str(), problem_text(f).c_str());
      break;
    }
    ZVL_INFO("ACME | Challenge status: %s", st.c_str());
    rc = poll_pause(deadline, "challenge");
  }
  challenge_clear();
  return rc;
}

zvrc authorize(flow *f, const KUL_NODE *order) {
  const KUL_NODE *authz = jmember(order, "authorizations");
  // The order names one domain, so exactly one authorization is expected. More than one would need
  // a challenge for each, which this flow does not do.
  const KUL_NODE *first = authz ? authz->child : nullptr;
  if (!first || first->next || first->type != KUL_TYPE_STR) {
    ZVL_ERROR(ZV_ERROR_UNEXPECTED_RESPONSE, "ACME | Expected one authorization");
    return ZV_ERROR_UNEXPECTED_RESPONSE;
  }
  // A copy, because order points into the JSON that the next post destroys.
  std::string url(first->value.str, (size_t)first->vsize);
  zvrc rc = post(f, url, nullptr);
  if (!rc) rc = response_check(f, url, 200, "_authorize");
  if (rc) return rc;
  std::string st;
  (void)jstr(f->json, "status", &st);
  // The authority may still hold an earlier successful validation of the domain; then there is no
  // challenge to run.
  if (st == "valid") return 0;
  if (st == "invalid") {
    ZVL_ERROR(PD_ERROR_ACME_CHALLENGE_FAIL, "ACME | Authorization is invalid: %s", problem_text(f).c_str());
    return PD_ERROR_ACME_CHALLENGE_FAIL;
  }
  const KUL_NODE *chs = jmember(f->json, "challenges");
  std::string curl_, token;
  // Stops at the first http-01 entry that has both url and token. Both are copied out, so they
  // outlast this answer when challenge_run posts.
  for (const KUL_NODE *c = chs && chs->type == KUL_TYPE_ARRAY ? chs->child : nullptr; c; c = c->next) {
    std::string type;
    if (jstr(c, "type", &type) && type == "http-01" && jstr(c, "url", &curl_) && jstr(c, "token", &token)) break;
    // An entry with a url but no token has already filled curl_. Clearing it keeps the test after
    // the loop from taking that entry for a match.
    curl_.clear();
  }
  if (curl_.empty()) {
    ZVL_ERROR(ZV_ERROR_UNEXPECTED_RESPONSE, "ACME | Unable to find http-01 challenge for: %s endpoint: %s",
              pdh_conf_get()->domain_name, conf.endpoint);
    return ZV_ERROR_UNEXPECTED_RESPONSE;
  }
  return challenge_run(f, curl_, token);
}

zvrc order_invalid(const flow *f) {
  ZVL_ERROR(PD_ERROR_ACME_API_FAIL, "ACME | order status is invalid: %s", problem_text(f).c_str());
  return PD_ERROR_ACME_API_FAIL;
}

zvrc csr_post(flow *f, const std::string &finalize) {
  zvrc rc = key_load(f, "skey");
  if (rc) return rc;
  bre_pkcs10_spec spec{};
  // The domain goes in as the common name and as the DNS name; the contact address is added when
  // one is configured.
  spec.cn = pdh_conf_get()->domain_name;
  spec.dns_name = pdh_conf_get()->domain_name;
  spec.email = conf.contact && *conf.contact ? conf.contact : nullptr;
  // A BearSSL key structure points at its bytes, so spec borrows them from f->skey, which must
  // stay loaded until the request is built.
  spec.private_key = f->skey->key.ec;
  spec.hash = &br_sha256_vtable;
  size_t len = 0;
  const char *err = nullptr;
  // Given malloc and free as its allocator, so the result is released with free below.
  void *der = bre_pkcs10_create(malloc, free, &spec, &len, &err);
  explicit_bzero(&spec, sizeof spec);
  if (!der) {
    ZVL_ERROR(PD_ERROR_CRYPTO_API_FAIL, "ACME | %s", err ? err : "Failed to create CSR");
    return PD_ERROR_CRYPTO_API_FAIL;
  }
  std::string payload = "{\"csr\":" + jquote(b64url(der, len)) + "}";
  free(der);
  // The answer to finalisation is the order itself. It stays in f->json, and order_run reads its
  // status from there.
  rc = post(f, finalize, payload.c_str());
  if (!rc) rc = response_check(f, finalize, 200, "_finalize");
  return rc;
}

zvrc download(flow *f, const std::string &url) {
  pd_env *env = f->env;
  if (env->log_verbose) ZVL_INFO("ACME | Retrieving certificates...");
  zvrc rc = post(f, url, nullptr);
  if (!rc) rc = response_check(f, url, 200, "_certificate");
  if (rc) return rc;
  std::string chain = f->body;
  if (env->log_verbose) ZVL_INFO("ACME | Certificates chain for %s\n%s", pdh_conf_get()->domain_name, chain.c_str());
  // Drops the chain decoded from the document at the start of the flow. The fields are reset so
  // that a failed decode below does not leave the destructor with freed memory.
  brs_certs_free(f->certs, f->certs_num);
  f->certs = nullptr;
  f->certs_num = 0;
  if (certs_decode(chain, &f->certs, &f->certs_num)) {
    ZVL_ERROR(PD_ERROR_INVALID_DATA_RECEIVED, "ACME | Failed to read certificates chain");
    return PD_ERROR_INVALID_DATA_RECEIVED;
  }
  int64_t cts = 0, ets = 0;
  if (!acme_certs_dates(f->certs, f->certs_num, &cts, &ets)) {
    ZVL_ERROR(PD_ERROR_INVALID_DATA_RECEIVED, "ACME | Failed to read certificate dates");
    return PD_ERROR_INVALID_DATA_RECEIVED;
  }
  // Chain and dates go in one merge, so a stored chain does not end up beside the dates of
  // another. The record in memory follows only after the write has succeeded.
  if ((rc = doc_merge(env->db, f->doc.id, {{"certs", &chain}}, &cts, &ets))) return rc;
  f->doc.certs = chain;
  f->doc.cts = cts;
  f->doc.ets = ets;
  ZVL_INFO("ACME | New certificate for %s valid until %s", pdh_conf_get()->domain_name,
           acme_expiry_text(ets, now_sec()).c_str());
  return 0;
}

zvrc order_run(flow *f) {
  if (f->new_order.empty()) {
    ZVL_ERROR(ZV_ERROR_INVALID_VALUE, "ACME | Directory has no newOrder");
    return ZV_ERROR_INVALID_VALUE;
  }
  // The certificate's key is made ready before the order is placed, so a key that cannot be stored
  // costs no order. csr_post asks for it again and gets the loaded one.
  zvrc rc = key_load(f, "skey");
  if (rc) return rc;
  std::string payload = "{\"identifiers\":[{\"type\":\"dns\",\"value\":" + jquote(pdh_conf_get()->domain_name) + "}]}";
  if ((rc = post(f, f->new_order, payload.c_str())) || (rc = response_check(f, f->new_order, 201, "_order")))
    return rc;
  const std::string *loc = header_get(f, "location");
  // The order's URL comes in the Location header, not in the body. It is copied because the next
  // request clears the headers.
  std::string order_url = loc ? *loc : "", finalize, st;
  if (order_url.empty() || !jstr(f->json, "finalize", &finalize) || !jstr(f->json, "status", &st) ||
      !jmember(f->json, "authorizations") || jmember(f->json, "authorizations")->type != KUL_TYPE_ARRAY) {
    ZVL_ERROR(ZV_ERROR_UNEXPECTED_RESPONSE, "ACME | Unexpected order answer");
    return ZV_ERROR_UNEXPECTED_RESPONSE;
  }
  // "ready" means that the authorization already stands, "valid" that the certificate is issued;
  // both skip the challenge.
  if (st != "ready" && st != "valid") {
    if ((rc = authorize(f, f->json))) return rc;
    int64_t deadline = mono_ms() + k_poll_limit_ms;
    // f->json holds an authorization or challenge answer after authorize, so the order is fetched
    // before its status is looked at.
    for (;;) {
      if ((rc = fetch_status(f, order_url, "_order", &st))) return rc;
      if (st == "ready" || st == "valid") break;
      if (st == "invalid") return order_invalid(f);
      if ((rc = poll_pause(deadline, "order"))) return rc;
    }
  }
  if (st == "ready") {
    if ((rc = csr_post(f, finalize))) return rc;
    int64_t deadline = mono_ms() + k_poll_limit_ms;
    for (;;) {
      // On the first pass this reads the answer that csr_post left, on later ones that of
      // fetch_status. A certificate issued at once is thus picked up without a pause.
      if (!jstr(f->json, "status", &st)) st.clear();
      if (st == "valid") break;
      if (st == "invalid") return order_invalid(f);
      if ((rc = poll_pause(deadline, "certificate")) || (rc = fetch_status(f, order_url, "_order", &st))) return rc;
    }
  }
  std::string cert_url;
  // On each path to this point the last answer is the order: from newOrder, from a poll or from
  // finalisation.
  if (!jstr(f->json, "certificate", &cert_url)) {
    ZVL_ERROR(ZV_ERROR_UNEXPECTED_RESPONSE, "ACME | Order has no certificate");
    return ZV_ERROR_UNEXPECTED_RESPONSE;
  }
  return download(f, cert_url);
}

zvrc directory_get(flow *f) {
  const char *ep = conf.endpoint;
  zvrc rc = http(f, ep, nullptr, false);
  if (rc) return rc;
  // The URLs are taken from the directory in each flow that contacts the authority and are not
  // stored. A missing newAccount or newOrder is reported later, by the step that needs it.
  if (f->status != 200 || !jstr(f->json, "newNonce", &f->new_nonce)) {
    ZVL_ERROR(PD_ERROR_ACME_API_FAIL, "ACME | Bad directory answer (%ld): %s", f->status, ep);
    return PD_ERROR_ACME_API_FAIL;
  }
  (void)jstr(f->json, "newAccount", &f->new_account);
  (void)jstr(f->json, "newOrder", &f->new_order);
  // A HEAD request is enough: http picks the first nonce out of the headers. Without one the first
  // jws would fail.
  if ((rc = http(f, f->new_nonce, nullptr, true))) return rc;
  if (f->status != 200) {
    ZVL_ERROR(PD_ERROR_ACME_API_FAIL, "ACME | Unexpected response code: %ld, url: %s", f->status, f->new_nonce.c_str());
    return PD_ERROR_ACME_API_FAIL;
  }
  if (f->nonce.empty()) {
    ZVL_ERROR(ZV_ERROR_INVALID_STATE, "ACME | No nonce");
    return ZV_ERROR_INVALID_STATE;
  }
  return 0;
}

zvrc doc_ensure(flow *f) {
  pd_env *env = f->env;
  zvrc rc = doc_read(env->db, pdh_conf_get()->domain_name, conf.endpoint, &f->doc);
  // An existing document is used as it is. Otherwise one with just domain and endpoint is created,
  // which gives key_load an id to store new keys under.
  if (rc || f->doc.id) return rc;
  KUL *d = nullptr;
  rc = kul_create_object(&d);
  if (!rc) rc = kul_set_str(d, "domain", pdh_conf_get()->domain_name);
  if (!rc) rc = kul_set_str(d, "endpoint", conf.endpoint);
  if (!rc) rc = kelu_put_new(env->db, k_coll, d, &f->doc.id);
  kul_destroy(&d);
  if (rc) ZVL_ERROR(rc, "ACME | Failed to store the account document");
  return rc;
}

// The configured margin, or 0 (two thirds) when it does not fit the lifetime: said once.
int64_t margin_for(int64_t cts, int64_t ets) {
  int64_t m = conf.renew_margin_sec;
  // Without a chain both dates are 0, and the margin is returned unchecked, so no warning is given
  // about a lifetime that does not exist.
  if (m <= 0 || ets <= cts || acme_margin_fits(cts, ets, m)) return m;
  // exchange returns the old value, so the first caller alone logs, until acme_init clears the
  // flag.
  if (!g_margin_warned.exchange(true))
    ZVL_WARN(0, "ACME | [acme] renew_margin_sec = %lld is not shorter than the certificate's lifetime of %lld s: "
             "it renews after two thirds of its life instead", (long long)m, (long long)(ets - cts));
  return 0;
}

// The account the authority no longer knows (reset, deactivated) is dropped with its key: the
// next requests register a new one.
zvrc account_forget(flow *f) {
  ZVL_WARN(0, "ACME | The authority no longer knows the account %s: registering a new one", f->doc.kid.c_str());
  // With kid empty, jws sends the public key again; with the stored text and the decoded key both
  // gone, key_load makes a new key. The certificate's key and chain are left alone.
  f->doc.kid.clear();
  f->doc.akey.clear();
  brs_private_key_free(f->akey);
  f->akey = nullptr;
  // Empty texts overwrite the stored members. A later run reads an empty kid as no account, even
  // if the registration below does not succeed.
  const std::string none;
  zvrc rc = doc_merge(f->env->db, f->doc.id, {{"kid", &none}, {"akey", &none}});
  if (!rc) rc = account_ensure(f);
  return rc;
}

zvrc run_lk(flow *f, uint32_t flags, acme_result *res) {
  if (!(f->curl = curl_easy_init())) {
    ZVL_ERROR(PD_ERROR_CURL_API_FAIL, "ACME | Failed to create the HTTP client");
    return PD_ERROR_CURL_API_FAIL;
  }
  // First of all, because the decisions below rest on the stored account, chain and dates.
  zvrc rc = doc_ensure(f);
  if (rc) return rc;
  // The caller's flags can force a step; these tests add the ones that the document shows to be
  // needed. With no account and no chain both run, the account first, because an order is signed
  // with its URL.
  if (f->doc.kid.empty()) flags |= ACME_FLAG_ACCOUNT;
  // Published before the network is touched, so that a failure later in this flow can be reported
  // against the chain now in use.
  g_cts.store(f->doc.cts);
  g_ets.store(f->doc.ets);
  if (f->doc.ets > 0)
    ZVL_INFO("ACME | Certificate for %s valid until %s", pdh_conf_get()->domain_name,
             acme_expiry_text(f->doc.ets, now_sec()).c_str());
  if (acme_renew_due(f->doc.cts, f->doc.ets, now_sec(), margin_for(f->doc.cts, f->doc.ets))) flags |= ACME_FLAG_CERT;
  if (!f->doc.kid.empty()) {
    if (!f->doc.akey_str) {
      ZVL_ERROR(ZV_ERROR_INVALID_VALUE, "ACME | Account key is not a text");
      return ZV_ERROR_INVALID_VALUE;
    }
    if ((rc = key_load(f, "akey"))) return rc;
    if (!f->doc.skey.empty() && (rc = key_load(f, "skey"))) return rc;
    if (!f->doc.certs.empty() && certs_decode(f->doc.certs, &f->certs, &f->certs_num)) {
      ZVL_ERROR(PD_ERROR_CRYPTO_API_FAIL, "ACME | Stored certificates cannot be decoded");
      return PD_ERROR_CRYPTO_API_FAIL;
    }
  }
  // Nothing is due: the result stays empty with certs_num 0, which acme_certs_apply takes as no
  // new chain.
  if (!(flags & (ACME_FLAG_ACCOUNT | ACME_FLAG_CERT))) return 0;
  ZVL_INFO("ACME | Domain: %s API: %s", pdh_conf_get()->domain_name, conf.endpoint);
  if ((rc = directory_get(f))) return rc;
  if ((flags & ACME_FLAG_ACCOUNT) && (rc = account_ensure(f))) return rc;
  if ((flags & ACME_FLAG_CERT) && (rc = order_run(f))) {
    // Registers anew only when the stored account was used unchecked. If account_ensure has just
    // confirmed it, the same answer is returned as an error, and the second order_run is not
    // repeated either, so this cannot loop.
    if (!problem_is(f, "accountDoesNotExist") || (flags & ACME_FLAG_ACCOUNT)) return rc;
    if ((rc = account_forget(f)) || (rc = order_run(f))) return rc;
  }
  g_cts.store(f->doc.cts);
  g_ets.store(f->doc.ets);
  // Ownership passes to the result. Setting the fields to null afterwards keeps the destructor of
  // flow from freeing what the caller now holds.
  res->key = f->skey;
  res->certs = f->certs;
  res->certs_num = f->certs_num;
  f->skey = nullptr;
  f->certs = nullptr;
  f->certs_num = 0;
  if (!(flags & ACME_FLAG_CERT)) {
    // Only the account was checked: the stored chain is not new.
    brs_certs_free(res->certs, res->certs_num);
    res->certs = nullptr;
    res->certs_num = 0;
  }
  return 0;
}

// After a failed check: what the served chain has left once it is in its last third, and that
// it has expired once it has.
void expiry_report(int64_t now) {
  int64_t cts = g_cts.load(), ets = g_ets.load();
  // Silent without known dates, and while no chain has been applied; acme_certs_apply stops the
  // program in that second case.
  if (ets <= 0 || !g_applied.load()) return;
  const char *domain = pdh_conf_get()->domain_name;
  // With cts 1000 and ets 1900 the last third starts at 1900 - 300 = 1600: nothing is said at
  // 1599, a warning comes from 1600 and the error from 1900.
  if (now >= ets) {
    ZVL_ERROR(0, "ACME | The certificate for %s has expired (%s) and no new one could be obtained: clients refuse "
              "the HTTPS port until one is", domain, acme_expiry_text(ets, now).c_str());
  } else if (ets > cts && now >= ets - (ets - cts) / 3) {
    ZVL_WARN(0, "ACME | Renewal of the certificate for %s failed in the last third of its life: valid until %s",
             domain, acme_expiry_text(ets, now).c_str());
  }
}

// Allocated by acme_renew_check and freed by acme_task, or by the former when the task could not
// be queued.
struct task_arg {
  uint32_t flags;
  acme_done_fn done;
};

void acme_task(void *arg) {
  task_arg a = *(task_arg *)arg;
  free(arg);
  acme_result *res = nullptr;
  zvrc rc = acme_run(a.flags, &res);
  // Another flow is running and will report its own result, so done is not called for this
  // request.
  if (rc == ZV_ERROR_TRY_AGAIN) return;
  if (rc) {
    // A stop is no failure and is not logged. done still gets null, and acme_certs_apply looks at
    // g_stop before it acts on that.
    if (rc != k_stopped) {
      ZVL_ERROR(rc, "ACME | Certificate check failed");
      expiry_report(now_sec());
    }
    a.done(nullptr);
    return;
  }
  // True from done means that it has taken the result over; otherwise it is freed here.
  if (!a.done(res)) acme_result_free(res);
}

void on_shutdown(void *) { acme_stop(); }

}  // namespace

zvrc acme_init() {
  // Clears what an earlier run left behind. It has to run before acme_startup_tls, which sets
  // g_applied when a stored chain is good; clearing that afterwards would make a failed renewal
  // stop the program.
  g_stop.store(false);
  g_applied.store(false);
  g_margin_warned.store(false);
  g_cts.store(0);
  g_ets.store(0);
  challenge_clear();
  pd_shutdown_hook_add(on_shutdown, nullptr);
  return 0;
}

void acme_stop() {
  {
    // The flag is set under the mutex of pause_ms. Without it a thread that has just tested the
    // flag but does not sleep yet would miss the notification and wait out its full time.
    std::lock_guard<std::mutex> lk(g_wait_mtx);
    g_stop.store(true);
  }
  g_wait_cv.notify_all();
}

void acme_check() {
  // Does nothing without a domain. Flags of 0 leave it to run_lk to find out what is due.
  if (pdh_conf_get()->domain_name && *pdh_conf_get()->domain_name) (void)acme_renew_check(0, acme_certs_apply);  // logged there
}

zvrc acme_renew_check(uint32_t flags, acme_done_fn done) {
  task_arg *a = (task_arg *)malloc(sizeof *a);
  if (!a) return ZV_ERROR_ALLOC;
  a->flags = flags;
  a->done = done;
  // Once queued, the argument belongs to acme_task and must not be touched here.
  zvrc rc = zvtp_schedule(pd_env_get()->tp, acme_task, a);
  if (rc) {
    free(a);
    ZVL_ERROR(rc, "ACME | Failed to queue the certificate check");
  }
  return rc;
}

zvrc acme_run(uint32_t flags, acme_result **out) {
  *out = nullptr;
  pd_env *env = pd_env_get();
  if (!conf.endpoint || !*conf.endpoint) {
    ZVL_ERROR(ZV_ERROR_INVALID_STATE, "ACME | Protocol endpoint was not set");
    return ZV_ERROR_INVALID_STATE;
  }
  if (g_stop.load()) return k_stopped;
  bool expected = false;
  // Anything that returns after this line must first set g_running back to false, or no later
  // check would run.
  if (!g_running.compare_exchange_strong(expected, true)) return ZV_ERROR_TRY_AGAIN;
  // Zeroed, so key and certs are null if the flow fails before it fills them.
  acme_result *res = (acme_result *)calloc(1, sizeof *res);
  zvrc rc = res ? (zvrc)0 : (zvrc)ZV_ERROR_ALLOC;
  if (!rc) {
    // The inner block ends the record's life, and with it the client and the keys, before
    // g_running lets the next flow start.
    flow f;
    f.env = env;
    rc = run_lk(&f, flags, res);
  }
  challenge_clear();
  g_running.store(false);
  if (rc) {
    acme_result_free(res);
    return rc;
  }
  *out = res;
  return 0;
}

void acme_result_free(acme_result *r) {
  if (!r) return;
  brs_private_key_free(r->key);
  brs_certs_free(r->certs, r->certs_num);
  free(r);
}

bool acme_certs_apply(acme_result *result) {
  pd_env *env = pd_env_get();
  if (g_stop.load()) return false;
  // Null means that the check failed. While the port has just the temporary certificate this stops
  // the program; with a chain in place that one goes on serving and a later check can try again.
  if (!result) {
    if (!g_applied.load()) {
      ZVL_ERROR(0, "ACME | No certificate could be obtained, shutting down");
      pd_failure_stop("no certificate could be obtained for the domain");
    }
    return false;
  }
  // No new chain, and one is in place already. If none is, the code goes on and installs the
  // stored one.
  if (g_applied.load() && !result->certs_num) return false;
  g_applied.store(true);
  ZVL_INFO("ACME | Applying certificates");
  if (!pdh_conf_get()->domain_name || !conf.endpoint || !env->wf_main) {
    ZVL_ERROR(0, "ACME | HTTPS listen point not found, inconsistent state, shutting down");
    pd_failure_stop("the HTTPS listen point was not found for the new certificate");
    return false;
  }
  // Key and chain are read back as stored, since the server takes PEM text while the result holds
  // decoded forms. From the result only certs_num is used, so each path returns false and
  // acme_task frees it.
  acme_doc doc;
  zvrc rc = doc_read(env->db, pdh_conf_get()->domain_name, conf.endpoint, &doc);
  if (!rc && !doc.id) {
    rc = ZV_ERROR_INVALID_STATE;
    ZVL_ERROR(rc, "ACME | No ACME data found in database");
  } else if (!rc && (doc.skey.empty() || doc.certs.empty())) {
    rc = ZV_ERROR_INVALID_VALUE;
  }
  if (!rc) {
    // The spec points into doc, so its texts must not change before the call below, and the key is
    // wiped after it.
    rv_http_server_ssl_spec ssl{};
    ssl.certs = doc.certs.c_str();
    ssl.certs_len = (int64_t)doc.certs.size();
    ssl.certs_in_buffer = true;
    ssl.private_key = doc.skey.c_str();
    ssl.private_key_len = (int64_t)doc.skey.size();
    ssl.private_key_in_buffer = true;
    if (!rv_http_server_ssl_set(env->poller, rv_wf_server_fd(env->wf_main), &ssl)) rc = ZV_ERROR_FAIL;
  }
  explicit_bzero(doc.skey.data(), doc.skey.size());
  if (rc) {
    ZVL_ERROR(rc, "ACME | Failed to reinit HTTPS endpoint, shutting down");
    pd_failure_stop("the HTTPS endpoint could not take the new certificate");
  }
  return false;
}

zvrc acme_startup_tls(acme_tls *out) {
  pd_env *env = pd_env_get();
  // Stays false when the temporary certificate is handed out.
  out->stored = false;
  acme_doc doc;
  if (env->db && pdh_conf_get()->domain_name && conf.endpoint &&
      !doc_read(env->db, pdh_conf_get()->domain_name, conf.endpoint, &doc) && doc.id && !doc.skey.empty() &&
      !doc.certs.empty()) {
    br_x509_certificate *certs = nullptr;
    size_t n = 0;
    brs_private_key *k = brs_private_key_from_buffer(doc.skey.data(), doc.skey.size());
    int64_t cts = 0, ets = 0;
    // The stored pair is used only if the key and the chain decode, the dates can be read and the
    // chain has not expired. At now equal to ets it already counts as expired.
    bool ok = k && !certs_decode(doc.certs, &certs, &n) && acme_certs_dates(certs, n, &cts, &ets) &&
              now_sec() < ets;
    brs_private_key_free(k);
    brs_certs_free(certs, n);
    if (ok) {
      out->key_pem = doc.skey;
      out->certs_pem = doc.certs;
      out->stored = true;
      // From here on a failed renewal leaves the port running. The self-signed path below does not
      // set this, so there the first check has to deliver a chain.
      g_applied.store(true);
      explicit_bzero(doc.skey.data(), doc.skey.size());
      ZVL_INFO("ACME | Stored certificate for %s is valid until %s", pdh_conf_get()->domain_name,
               acme_expiry_text(ets, now_sec()).c_str());
      (void)margin_for(cts, ets);  // a margin that cannot work is said at the start
      return 0;
    }
    explicit_bzero(doc.skey.data(), doc.skey.size());
  }
  // Reached without a usable stored pair. Key and certificate made here go to the caller and are
  // not written to the database.
  std::string pem;
  zvrc rc = acme_key_generate_pem(&pem);
  brs_private_key *k = rc ? nullptr : brs_private_key_from_buffer(pem.data(), pem.size());
  if (!rc && !k) rc = PD_ERROR_CRYPTO_API_FAIL;
  // "localhost" stands in as the subject when no domain is set.
  const char *cn = pdh_conf_get()->domain_name && *pdh_conf_get()->domain_name ? pdh_conf_get()->domain_name : "localhost";
  if (!rc) rc = acme_self_signed_pem(k, cn, 30, &out->certs_pem);
  brs_private_key_free(k);
  if (!rc) {
    out->key_pem = pem;
    ZVL_INFO("ACME | No valid certificate yet: a temporary self-signed one serves until the first chain");
  }
  explicit_bzero(pem.data(), pem.size());
  if (rc) ZVL_ERROR(rc, "ACME | No temporary certificate could be made for the HTTPS port");
  return rc;
}

// The handler tells challenge paths from the rest by itself, so this one route covers both the
// challenge and the redirect.
zvrc acme_routes_init(rv_wf_route *parent) {
  return rvx_route_add(parent, nullptr, RV_WF_GET, acme_challenge_handler, "acme_challenge", nullptr);
}

namespace {

// The request's Host without its port, when it is a name or an address (letters, digits, '.',
// '-', or an IPv6 address in brackets): nothing else may reach the Location header.
bool request_host(rv_wf_req *req, std::string *out) {
  rv_val h = rv_http_request_header_get(req->http, "host", 4);
  if (!h.buf || !h.len || h.len > 255) return false;
  std::string v(h.buf, (size_t)h.len);
  // "example.com:8080" is cut at 11 and gives "example.com". A bracketed address is full of
  // colons, so it is cut after its bracket: "[::1]:80" gives "[::1]".
  size_t end = v[0] == '[' ? v.find(']') : v.find(':');
  if (v[0] == '[') {
    if (end == std::string::npos) return false;
    ++end;
  }
  std::string name = v.substr(0, end);
  // Whatever follows the name must begin with a colon, so "[::1]x" is refused. ":80" is refused
  // for its empty name.
  if (name.empty() || (end != std::string::npos && end < v.size() && v[end] != ':')) return false;
  bool bracketed = name[0] == '[';
  // For a bracketed address the loop leaves out the first and last characters, the brackets. Such
  // a name has at least two characters here, so the subtraction cannot wrap.
  for (size_t i = bracketed ? 1 : 0; i < name.size() - (bracketed ? 1 : 0); ++i) {
    char c = name[i];
    bool ok = bracketed ? (isxdigit((unsigned char)c) || c == ':' || c == '.')
                        : (isalnum((unsigned char)c) || c == '.' || c == '-');
    if (!ok) return false;
  }
  // "[]" has passed the loop with nothing to check; an address needs at least one character
  // between the brackets.
  if (bracketed && name.size() < 3) return false;
  *out = std::move(name);
  return true;
}

}  // namespace

int acme_challenge_handler(rv_wf_req *req, void *) {
  pd_env *env = pd_env_get();
  size_t pl = strlen(k_challenge_prefix);
  if (!strncmp(req->path, k_challenge_prefix, pl)) {
    const char *rest = req->path + pl;
    // A copy of its own, so that the answer is sent after the lock is released and a slow client
    // does not hold up the flow.
    char keyauth[sizeof g_keyauth];
    int found = 0;  // 0 no challenge, 1 this token, -1 another
    {
      std::lock_guard<std::mutex> lk(g_chal_mtx);
      if (g_token[0] && g_keyauth[0]) {
        found = strcmp(rest, g_token) == 0 ? 1 : -1;
        if (found == 1) memcpy(keyauth, g_keyauth, sizeof keyauth);
      }
    }
    if (found == 1)
      return rv_http_response_write(req->http, 200, "application/octet-stream", keyauth, -1) ? 1 : -1;
    // A challenge is running but the token differs. With no challenge active the path is treated
    // like the others and goes on to the redirect.
    if (found == -1) return 403;
  }
  if (!pdh_conf_get()->https) return RV_WF_NOT_PROCESSED;
  // Without a domain (certificate files) the name the browser asked for: the listen address
  // would send it to a bare IP its certificate does not name.
  std::string asked;
  // Order of choice: the configured domain, the name from the request if request_host accepts it,
  // the listen address.
  const char *host = pdh_conf_get()->domain_name && *pdh_conf_get()->domain_name ? pdh_conf_get()->domain_name
                     : request_host(req, &asked)                                     ? asked.c_str()
                                                                                     : env->host;
  rv_val target = rv_http_request_target(req->http);
  std::string loc;
  // The target URL is made from the host, the configured port and the request's own target. The
  // request gets a 400 when none can be made.
  if (!acme_redirect_location(host, pdh_conf_get()->port, target.buf ? target.buf : "", target.len, &loc)) return 400;
  if (rv_http_response_header_set(req->http, "location", loc.c_str(), (int64_t)loc.size())) {
    ZVL_ERROR(ZV_ERROR_ALLOC, "ACME | Redirect failed");
    return 500;
  }
  return 302;
}
