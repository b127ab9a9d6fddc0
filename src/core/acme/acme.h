// Certificates by ACME (RFC 8555, http-01): the account, the order, the challenge answered on
// the plain-HTTP redirect port, finalisation with our PKCS#10 request, the chain download, its
// storage in the "acme" collection (one document per domain and directory URL) and its
// installation into the running HTTPS server; also the TLS material the HTTPS port starts with
// (the stored chain while it is valid, else a temporary self-signed certificate) and the
// redirect of every other port-80 request to the configured domain.
// Threads: flows run on "pdtp-", one at a time; the port-80 handler runs on poller threads and
// reads the active challenge under the module's lock; acme_stop (a shutdown hook) ends the waits
// and transfers of a running flow.
#pragma once

#include <bearssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pd_settings.h"
#include "zvlog.h"

// The ACME directory used when [acme] endpoint is not set.
#define PD_ACME_DIRECTORY_DEFAULT "https://acme-v02.api.letsencrypt.org/directory"

// The ACME settings ([acme]). Texts in the configuration pool.
struct acme_conf {
  const char *endpoint;      // the directory URL
  const char *contact;       // e-mail address for the account and the request; none: left out
  const char *ca_file;       // PEM roots trusted for the directory instead of the system's (tests)
  int32_t renew_margin_sec;  // > 0: renew this long before notAfter; 0: after two thirds
};
// The module's record, complete once the configuration has finished.
const acme_conf *acme_conf_get();
// The key table of [acme] over the module's record.
extern const pd_settings_section acme_conf_section;

struct rv_wf_route;
struct rv_wf_req;
struct brs_private_key;

#define ACME_FLAG_ACCOUNT 0x1u  // acme_run: check the account even when one is known
#define ACME_FLAG_CERT 0x2u     // acme_run: order a new certificate whatever the stored one

// The outcome of a flow: the server key and the chain (either may be null); owned by whoever
// holds the record, freed with acme_result_free.
struct acme_result {
  brs_private_key *key;
  br_x509_certificate *certs;
  size_t certs_num;
};

// Called on "pdtp-" after a flow with its result, or null when it failed. True keeps the
// result (the callee frees it later), false lets the task free it.
typedef bool (*acme_done_fn)(acme_result *result);

// TLS material as PEM texts for the HTTPS server's first listen.
struct acme_tls {
  std::string key_pem;
  std::string certs_pem;
  bool stored;  // the stored chain (still valid); false: a temporary self-signed certificate
};

// Registers the shutdown hook that stops running flows and clears the module state. Start-up,
// before the servers listen, when a domain name is set.
[[nodiscard]] zvrc acme_init();

// What the periodic maintenance pass calls: with a domain name set, a check with flags 0 whose
// result acme_certs_apply installs. Any thread.
void acme_check();

// Queues a flow on "pdtp-"; done gets its result. A failure to queue is logged and returned.
[[nodiscard]] zvrc acme_renew_check(uint32_t flags, acme_done_fn done);

// The whole flow for [main] domain_name and [acme] endpoint (ACME_FLAG_*); *out (never null
// on success) holds what was obtained or loaded, or nothing when no work was due. An order the
// authority refuses with accountDoesNotExist registers a new account (new key) and is made
// again once. 70003 while
// another flow runs (not logged); 70014 missing state; 170016 certificate data; 170018 HTTP
// client; 170019 keys and signatures; 170021 protocol answers; 170022 challenges; 70019 and
// 70020 unexpected fields or answers; 70021 when stopped by shutdown. Logged where it happens.
[[nodiscard]] zvrc acme_run(uint32_t flags, acme_result **out);

// The completion callback that installs the stored key and chain into the main HTTPS server
// (when certificates were never installed, or the result holds new ones). A failed flow stops
// the server only when nothing was ever installed. Returns false.
bool acme_certs_apply(acme_result *result);

void acme_result_free(acme_result *result);

// Adds the route "acme_challenge" (GET, no pattern) below the port-80 parent.
[[nodiscard]] zvrc acme_routes_init(rv_wf_route *parent);

// Port 80: the key authorisation for the active challenge's token, 403 for another token, else
// a 302 to "https://<domain>[:port]<target>" (the configured domain, else the listen host; the
// request's own target, 400 when it holds CR or LF).
int acme_challenge_handler(rv_wf_req *req, void *user_data);

// The material the HTTPS port listens with: the stored key and chain of (domain, directory)
// while the first dated certificate is still within its validity (then counted as installed),
// else a fresh self-signed P-256 certificate for the domain. 170019 when no key can be made.
[[nodiscard]] zvrc acme_startup_tls(acme_tls *out);

// Ends waits and transfers of a running flow; later flows fail at once. Any thread.
void acme_stop();

// ---- Parts shared with the tests ----

// Whether a new certificate is due at now (seconds): always without one (ets 0); with a margin
// that fits (acme_margin_fits) once now + margin reaches ets; else once two thirds of
// [cts, ets] have passed.
bool acme_renew_due(int64_t cts, int64_t ets, int64_t now, int64_t margin);
// Whether margin (> 0) is shorter than the lifetime [cts, ets]; a longer one is not used.
bool acme_margin_fits(int64_t cts, int64_t ets, int64_t margin);
// "2027-01-02 03:04:05 UTC, 12 days left" (hours and minutes under a day; "expired ... ago").
std::string acme_expiry_text(int64_t ets, int64_t now);

// The Location of the port-80 redirect: "https://" host (an IPv6 literal in brackets), ":port"
// unless 443, then target; false when target holds CR or LF. A target that is not a path
// (absolute form, "*") becomes "/".
bool acme_redirect_location(const char *host, int32_t port, const char *target, size_t target_len,
                            std::string *out);

// A new EC P-256 private key as an "EC PRIVATE KEY" PEM block, seeded from the kernel's random
// source. 170019; errors of net_random_bytes.
[[nodiscard]] zvrc acme_key_generate_pem(std::string *out);

// A self-signed X.509 v3 certificate (PEM) for cn with the given key, valid from one day ago for
// days days. 170019.
[[nodiscard]] zvrc acme_self_signed_pem(const brs_private_key *key, const char *cn, int days, std::string *out);

// notBefore and notAfter (seconds since the epoch) of the first certificate whose dates decode;
// false when none does.
bool acme_certs_dates(const br_x509_certificate *certs, size_t count, int64_t *out_cts, int64_t *out_ets);
