// Updates of the executable: a download thread fetches a new build and its detached signature
// over HTTPS into <data>/updates/, checks the SHA-256 digest it was started with and the ECDSA
// P-256 signature against the operator's public key ([main] update_public_key), and marks the
// pending file ready; after a normal shutdown upd_apply_pending backs up the executable and the
// database file into <data>/backups/upd_<seconds>/ and replaces the executable (the path
// recorded from /proc/self/exe at start-up) by a copy written beside it and renamed over it.
// Without a configured key nothing is downloaded or applied.
// Threads: one download thread at a time, joined by upd_download_join (a shutdown hook) and
// never detached; apply runs in the main thread after every other thread has stopped. The
// status (upd_status_get) is read from any thread under the module's status mutex.
//
// Files below <data>/updates/:
//   downloading.tmp   the build being downloaded
//   pending           a complete, verified build waiting for the exit
//   pending.sig       its signature: raw r||s (64 bytes) or DER, over SHA-256 of the file
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pd_settings.h"
#include "zvlog.h"

#define UPD_MAX_SIZE_DEFAULT (256LL << 20)

struct upd_config {
  const char *data_dir;         // required
  const char *exe_path;         // the executable to replace (its /proc/self/exe path)
  const char *db_path;          // the database file backed up with it
  const char *public_key_file;  // PEM "PUBLIC KEY" of an EC P-256 key; null: updates off
  const char *ca_file;          // roots for the downloads instead of the system's; null: system
  int64_t max_size;             // bytes a build may have; <= 0: UPD_MAX_SIZE_DEFAULT
};

// The updates' settings: [main] update_public_key and update_ca_file fill public_key_file and
// ca_file; start-up adds the paths to a copy of the record and hands it to upd_init.
const upd_config *upd_config_get();
// The updates' keys of [main] over the module's record.
extern const pd_settings_section upd_conf_section;

// Copies the configuration and reads the public key. 170001 when the key file is unreadable or
// not an EC P-256 public key (logged); 70013. Call once at start-up, before any download.
[[nodiscard]] zvrc upd_init(const upd_config *cfg);

// Whether a public key was configured (updates on).
bool upd_enabled();
// Whether this process may replace its executable (its directory writable, for the rename).
bool upd_exe_replaceable();
// The executable an update replaces ("" before upd_init).
std::string upd_exe_path();

// Starts the download thread for url (https only); sha256_hex is the expected digest of the
// build (64 hex digits); the signature is fetched from url + ".sig". 70021 when updates are off
// or a download runs; 70017 for a malformed argument; 70013; 70008 with the error when the
// thread cannot start.
[[nodiscard]] zvrc upd_download_start(const char *url, const char *sha256_hex);

// Stops a running download (its transfer ends at once) and joins the thread. Idempotent.
void upd_download_join();

// Whether the last download in this run verified a pending build.
bool upd_ready();
// Whether a download thread is still working.
bool upd_download_running();

// After a normal shutdown: with a verified pending build, checks its digest and signature
// again, copies it beside the executable and checks that copy (below), makes the backup, then
// renames it over the executable. 0 and nothing touched without one. 170003 for a bad or
// missing signature, 170016 for a changed file or a build refused by the check; 70001 with
// errno. The reason of a refusal stays for upd_refusal.
//
// The check, also made when a download ends: an ELF executable of this machine's class and
// architecture that, run with "-v" (no environment, 30 s at most), exits 0 after printing
// "Version: <version>", not older than this build (upd_version_compare).
[[nodiscard]] zvrc upd_apply_pending();
// Why the last upd_apply_pending refused the build, for the exit's last line; "" when it did
// not.
std::string upd_refusal();
// Orders two versions "[v]X.Y.Z[-N-g<hash>][-dirty]" (the release, then the commits since):
// -1, 0 or 1; *ordered false (and 0) when either has another form.
int upd_version_compare(const char *a, const char *b, bool *ordered);

// SHA-256 of the file as 64 lower-case hex digits and a NUL. 70001 with errno.
[[nodiscard]] zvrc upd_self_sum(const char *path, char out[65]);

// Copies src to dst (created 0700, replaced when present). 70001 with errno.
[[nodiscard]] zvrc upd_file_copy(const char *src, const char *dst);

// What an administrator sees of the last download of this run.
enum upd_phase { UPD_IDLE, UPD_DOWNLOADING, UPD_VERIFIED, UPD_FAILED };
struct upd_status {
  upd_phase phase;
  int64_t received;   // bytes of the build so far
  int64_t total;      // its announced size; 0 when unknown
  std::string url;    // of the last download started
  std::string error;  // why it failed (UPD_FAILED)
};
// The state of the last download; UPD_IDLE before the first. Any thread.
void upd_status_get(upd_status *out);

// Frees the module state (tests, and the end of the process).
void upd_dispose();
