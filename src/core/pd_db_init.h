// Database initialisation (collections, indexes, the meta document, the first administrator,
// the initial-data step), the database's settings ([db]) and the accounts' passwords: hashing,
// verification and setting.
// Password fields of a "users" document, both forms readable:
//   current: "salt": "p2$<iterations>$<32 hex digits of a 16-byte salt>",
//            "pwh": 64 hex digits of PBKDF2-HMAC-SHA256(password, salt, iterations, 32 bytes)
//   legacy:  "salt": non-zero integer, "pwh": hex SHA-256 of password + salt as 8 bytes LE
//   locked:  "pwh" starting with '!': no password opens it (a fresh administrator without one).
// Any thread; every storage call goes through the database's own locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pd_settings.h"
#include "zvlog.h"

struct KELU;

// The database's settings ([db], -t). Texts in the configuration pool.
struct pd_db_conf {
  const char *bind;          // the endpoint's address; null: loopback
  const char *access_token;  // the endpoint's token; null: no endpoint
  int32_t access_port;
  int64_t access_reader_buffer;   // bytes of query output kept for a reader that is behind
  int32_t access_reader_hold_ms;  // what such a reader may keep its query waiting, in all
  bool truncate;             // empty the database when it is opened
};
// The module's record, complete once the configuration has finished.
const pd_db_conf *pd_db_conf_get();
// The key table of [db] over the module's record.
extern const pd_settings_section pd_db_conf_section;

#define PD_PASSWORD_ITERATIONS 210000
// Room for the salt text "p2$<iterations>$<32 hex>" and its NUL.
#define PD_SALT_TEXT_MAX 48
#define PD_PWH_TEXT_MAX 66

// Ensures the fourteen indexes, meta document 1 and the user "admin" (created with a locked
// hash: its password comes from pd_user_password_set), then runs the [main] initial_data step.
// Reads pd_env (db, initial_data). Failures are logged and returned.
[[nodiscard]] zvrc pd_db_init();

// Hashes the password in the current form. salt: a salt text of that form to reuse, or null
// for a fresh one from the kernel's random source. Writes the salt text and the 64-digit hash
// (NUL-terminated). 70017 for a malformed salt; 70001 when random bytes fail.
[[nodiscard]] zvrc pd_password_hash(const char *password, size_t len, const char *salt,
                                    char out_salt[PD_SALT_TEXT_MAX], char out_pwh[PD_PWH_TEXT_MAX]);
// The legacy form: hex SHA-256 of the password bytes followed by salt as 8 bytes LE.
void pd_password_hash_legacy(const char *password, size_t len, uint64_t salt, char out_pwh[65]);
// Whether the password opens the stored fields: salt_text for the current form, else
// legacy_salt (non-zero) for the legacy one; pwh the stored hash. Constant-time in the hash
// comparison. *out_legacy (may be null) tells that a legacy hash matched and should be
// rewritten.
bool pd_password_verify(const char *password, size_t len, const char *salt_text, int64_t legacy_salt,
                        const char *pwh, bool *out_legacy);

// Sets the password of the user with that name and ends the user's stored sessions, creating
// the user when there is none; "admin" that was removed or lost "admin" from its perms is
// restored with both (the start-up's recovery). The password it already has changes nothing
// else. salt and pwh: stored as given when pwh is set (salt in either form);
// else both are computed from password. Logged and returned on failure.
[[nodiscard]] zvrc pd_user_password_set(const char *name, const char *password, const char *salt, const char *pwh);
// Whether the user has the locked hash of an account created without a password (false
// when there is no such user). Logged and returned.
[[nodiscard]] zvrc pd_user_locked(const char *name, bool *out);
// Inserts a new user with the permissions "admin,user". Without pwh the hash comes from
// password, and without a password the account gets a locked hash. Logged and returned.
[[nodiscard]] zvrc pd_user_create(const char *name, const char *password, const char *salt, const char *pwh);
// Rewrites the password fields of document id in "users" in the current form.
[[nodiscard]] zvrc pd_user_password_rehash(int64_t id, const char *password, size_t len);
