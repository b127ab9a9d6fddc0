// Collections and indexes at start-up, the first administrator, and password hashing.
// Hashes: PBKDF2-HMAC-SHA256 over BearSSL's HMAC; its key context keeps the inner and outer
// pad states, so each iteration costs two SHA-256 compressions. Verification
// also accepts the legacy single SHA-256 form so stored databases keep working; the caller
// rewrites such a hash after a successful sign-in.
#include "core/pd_db_init.h"

#include <bearssl.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "core/pd_env.h"
#include "kelu.h"
#include "qul.h"
#include "zvp.h"
#include "zvu.h"

namespace {

// The [db] record: k_db_keys fills it, db_finish completes it, and other modules read it through
// pd_db_conf_get.
pd_db_conf conf;

const pd_settings_key k_db_keys[] = {
    PD_ROW(pd_db_conf, "access_token", TEXT, access_token,
           .doc = "Turns on the database's WebSocket endpoint; its clients must send this token."),
    PD_ROW(pd_db_conf, "bind", TEXT, bind, .doc = "Loopback address the endpoint listens on; unset: localhost."),
    PD_ROW(pd_db_conf, "access_port", PORT, access_port, .def = "9191", .derived = true,
           .doc = "The endpoint's port; 9191 when a token is set."),
    PD_ROW(pd_db_conf, "access_reader_buffer", MIB, access_reader_buffer, .min = 1, .max = 4096, .def = "32",
           .doc = "Query output (MiB) the endpoint keeps for a reader that is behind, so the query frees its "
                  "collection."),
    PD_ROW(pd_db_conf, "access_reader_hold_ms", INT, access_reader_hold_ms, .min = 10, .max = 600000, .def = "2000",
           .doc = "How long in all a reader that far behind may keep its query (and writers) waiting before it is "
                  "dropped."),
    PD_ROW(pd_db_conf, "truncate", BOOL, truncate, .def = "false",
           .doc = "Empties the database when it is opened (also -t)."),
};

// Below this a token of the database endpoint is easy to guess (it grants the whole database).
constexpr size_t k_token_min_length = 16;

zvrc db_finish(pd_settings_ctx *, void *) {
  // A port of 0 counts as unset and is filled in only when a token is there, so a configured port
  // is kept.
  if (conf.access_token && conf.access_port == 0) conf.access_port = 9191;
  // A short token only causes a warning; start-up goes on. A token of 10 characters is reported,
  // one of 16 is not.
  if (conf.access_token && *conf.access_token && strlen(conf.access_token) < k_token_min_length)
    ZVL_WARN(0, "[db] access_token has only %zu characters: it grants the whole database, use at least %zu random ones",
             strlen(conf.access_token), k_token_min_length);
  return 0;
}

}  // namespace

const pd_settings_section pd_db_conf_section = pd_settings_section_of("db", k_db_keys, &conf, db_finish);

const pd_db_conf *pd_db_conf_get() {
  return &conf;
}

namespace {

const char k_hex[] = "0123456789abcdef";

// out needs 2 * n + 1 bytes for the digits and the terminator. The byte 0xAF becomes "af": 0xAF >>
// 4 is 10 and 0xAF & 15 is 15.
void to_hex(const unsigned char *b, size_t n, char *out) {
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = k_hex[b[i] >> 4];
    out[2 * i + 1] = k_hex[b[i] & 15];
  }
  out[2 * n] = 0;
}

// Takes both cases, so 'b' and 'B' give 11; -1 marks anything else, including the terminator.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts exactly 64 hex digits. This also keeps locked accounts out, because their text starts
// with '!' and is 65 characters long.
bool is_hash_text(const char *s) {
  if (!s || strlen(s) != 64) return false;
  for (int i = 0; i < 64; ++i) {
    if (hex_val(s[i]) < 0) return false;
  }
  return true;
}

// Equal texts of 64 bytes, in time independent of where they differ.
bool ct_equal64(const char *a, const char *b) {
  unsigned char d = 0;
  // Differing bits pile up in d without an early exit; a single 'a' against 'b' leaves 3, and no
  // later byte can clear it.
  for (int i = 0; i < 64; ++i) d |= (unsigned char)(a[i] ^ b[i]);
  return d == 0;
}

// Parses "p2$<iterations>$<32 hex>".
bool salt_parse(const char *text, uint32_t *iterations, unsigned char salt[16]) {
  if (!text || strncmp(text, "p2$", 3) != 0) return false;
  const char *p = text + 3;
  uint64_t it = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9' && digits < 10) it = it * 10 + (uint64_t)(*p++ - '0'), ++digits;
  // Ten digits at most are read, so the 64-bit sum cannot overflow; an eleventh digit stands where
  // '$' is expected and is refused. The upper bound keeps a stored text from demanding endless
  // work.
  if (!digits || *p != '$' || it < 1 || it > 100000000) return false;
  ++p;
  for (int i = 0; i < 16; ++i) {
    // The second digit is read only when the first is valid, so a text that ends early is not read
    // past its terminator.
    int h = hex_val(p[2 * i]), l = h < 0 ? -1 : hex_val(p[2 * i + 1]);
    if (l < 0) return false;
    salt[i] = (unsigned char)(h << 4 | l);
  }
  // Anything after the 32 digits is refused. The iteration count is handed out only after this
  // check, while salt may already be partly written on failure.
  if (p[32]) return false;
  *iterations = (uint32_t)it;
  return true;
}

// The 32 bytes wanted are exactly one SHA-256 block, so only block 1 is computed. out is the XOR
// of all rounds; with one iteration it is the first HMAC alone.
void pbkdf2_sha256(const char *pw, size_t len, const unsigned char *salt, size_t salt_len, uint32_t iterations,
                   unsigned char out[32]) {
  br_hmac_key_context kc;
  br_hmac_key_init(&kc, &br_sha256_vtable, pw, len);
  // First block: HMAC(password, salt || INT(1)).
  br_hmac_context hc;
  br_hmac_init(&hc, &kc, 0);
  br_hmac_update(&hc, salt, salt_len);
  // PBKDF2 appends the block number as four big-endian bytes, and stored hashes depend on it.
  const unsigned char one[4] = {0, 0, 0, 1};
  br_hmac_update(&hc, one, 4);
  unsigned char u[32];
  br_hmac_out(&hc, u);
  memcpy(out, u, 32);
  // Then HMAC(password, U) again and again; the key context holds the absorbed pads, so
  // each round costs two compressions.
  for (uint32_t i = 1; i < iterations; ++i) {
    // Each round starts again from the prepared key context, so the password is not absorbed a
    // second time.
    br_hmac_init(&hc, &kc, 0);
    br_hmac_update(&hc, u, 32);
    br_hmac_out(&hc, u);
    for (int j = 0; j < 32; ++j) out[j] ^= u[j];
  }
  br_hmac_key_init(&kc, &br_sha256_vtable, "", 0);  // drop the key material
  memset(&hc, 0, sizeof(hc));
  memset(u, 0, sizeof(u));
}

zvrc random_salt_text(char out[PD_SALT_TEXT_MAX]) {
  unsigned char salt[16];
  zvrc rc = zvu_secure_random(salt, sizeof(salt));
  if (rc) return rc;
  char hex[33];
  to_hex(salt, 16, hex);
  // The text records its own iteration count, so raising PD_PASSWORD_ITERATIONS later leaves
  // stored hashes verifiable.
  snprintf(out, PD_SALT_TEXT_MAX, "p2$%d$%s", PD_PASSWORD_ITERATIONS, hex);
  return 0;
}

// A hash that no password yields: verification refuses anything that is not 64 hex digits.
zvrc locked_hash(char out_salt[PD_SALT_TEXT_MAX], char out_pwh[PD_PWH_TEXT_MAX]) {
  unsigned char r[32];
  zvrc rc = random_salt_text(out_salt);
  if (!rc) rc = zvu_secure_random(r, sizeof(r));
  if (rc) return rc;
  // The mark serves two readers: is_hash_text refuses the text, and on_locked_doc recognises the
  // account by this character.
  out_pwh[0] = '!';
  to_hex(r, 32, out_pwh + 1);
  return 0;
}

zvrc now_ms(int64_t *out) {
  uint64_t t = 0;
  zvrc rc = zvp_time_ms(&t, false);
  *out = (int64_t)t;
  return rc;
}

// Salt and hash to store: given, computed from the password, or locked when there is none.
zvrc password_fields(const char *password, const char *salt, const char *pwh, bool allow_locked,
                     char out_salt[PD_SALT_TEXT_MAX], char out_pwh[PD_PWH_TEXT_MAX]) {
  // A ready-made hash wins over the password and is stored as given. It needs its salt, and both
  // lengths are checked before the copies into fixed buffers.
  if (pwh) {
    if (!salt || strlen(salt) >= PD_SALT_TEXT_MAX || strlen(pwh) >= PD_PWH_TEXT_MAX) return ZV_ERROR_INVALID_ARGS;
    strcpy(out_salt, salt);
    strcpy(out_pwh, pwh);
    return 0;
  }
  // Creating an account allows the locked form; changing a password does not, so a call without a
  // password cannot lock an existing user.
  if (!password) return allow_locked ? locked_hash(out_salt, out_pwh) : (zvrc)ZV_ERROR_INVALID_ARGS;
  if (!*password) {
    zvlog(ZVLOG_ERROR, ZV_ERROR_INVALID_ARGS, __FILE__, __LINE__, "An empty password is refused");
    return ZV_ERROR_INVALID_ARGS;
  }
  return pd_password_hash(password, strlen(password), nullptr, out_salt, out_pwh);
}

zvrc count_users_named(KELU *db, const char *name, int64_t *out) {
  QUL *q = nullptr;
  // Only the name is compared, so accounts marked removed are counted too.
  zvrc rc = qul_create(&q, "users", "/[name = :?]");
  if (!rc) rc = qul_set_str(q, nullptr, 0, name);
  if (!rc) rc = kelu_count(db, q, out, 0);
  qul_destroy(&q);
  return rc;
}

// A stored user has either a text salt or an integer one. An empty salt_text tells
// pd_user_password_set to pass legacy_salt on for the older hash form.
struct name_row {
  int64_t id = 0;
  std::string salt_text, pwh, perms;
  int64_t legacy_salt = 0;
  bool removed = false;
};

zvrc on_name_row(void *opaque, const KELU_DOC *doc) {
  auto *r = (name_row *)opaque;
  r->id = doc->id;
  const char *t = nullptr;
  // The type of "salt" tells the two hash forms apart: text is kept for PBKDF2, an integer for the
  // legacy hash. With neither, both fields keep their defaults and no password verifies.
  if (kul_object_get_type(doc->raw, "salt") == KUL_TYPE_STR && !kul_object_get_str(doc->raw, "salt", &t) && t) {
    r->salt_text = t;
  } else if (kul_object_get_type(doc->raw, "salt") == KUL_TYPE_I64) {
    (void)kul_object_get_i64(doc->raw, "salt", &r->legacy_salt);
  }
  if (!kul_object_get_str(doc->raw, "pwh", &t) && t) r->pwh = t;
  if (!kul_object_get_str(doc->raw, "perms", &t) && t) r->perms = t;
  bool b = false;
  // A missing "removed", or one that is not a boolean, counts as not removed.
  r->removed = kul_object_get_type(doc->raw, "removed") == KUL_TYPE_BOOL && !kul_object_get_bool(doc->raw, "removed", &b) && b;
  return 0;
}

// Whether the comma-separated perms hold "admin".
bool perms_admin(const std::string &perms) {
  for (size_t at = 0; at <= perms.size();) {
    size_t end = perms.find(',', at);
    if (end == std::string::npos) end = perms.size();
    // Whole items are compared: "user,admin" is tried as "user" and then "admin", which matches,
    // while "administrator" does not. Spaces are not trimmed.
    if (perms.compare(at, end - at, "admin") == 0) return true;
    at = end + 1;
  }
  return false;
}

// The id and password fields of the user of that name (id 0 when none).
zvrc user_of_name(KELU *db, const char *name, name_row *out) {
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "users", "/[name = :?]");
  if (!rc) rc = qul_set_str(q, nullptr, 0, name);
  if (!rc) rc = kelu_find_first(db, q, on_name_row, out);
  qul_destroy(&q);
  return rc;
}

// Deletes the stored sessions of the user: a new password signs everyone out.
zvrc sessions_end(KELU *db, int64_t id) {
  char text[24];
  // The query compares __userid__ with text, so the numeric id is written out in decimal first.
  snprintf(text, sizeof(text), "%" PRId64, id);
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "sessions", "/[__userid__ = :?] | del");
  if (!rc) rc = qul_set_str(q, nullptr, 0, text);
  if (!rc) rc = kelu_update(db, q);
  qul_destroy(&q);
  return rc;
}

struct index_spec {
  const char *coll;
  const char *ptr;
  uint8_t mode;
};

// The two "sessions" rows must stay first, because initial_data_step restores them by position.
// The unique index on the user name is what keeps two accounts from sharing one.
const index_spec k_indexes[] = {
    {"sessions", "/__id__", KELU_IDX_STR | KELU_IDX_UNIQUE},
    {"sessions", "/__ts__", KELU_IDX_I64},
    {"users", "/name", KELU_IDX_STR | KELU_IDX_UNIQUE},
    {"users", "/uuid", KELU_IDX_STR | KELU_IDX_UNIQUE},
    {"users", "/keywords", KELU_IDX_STR},
    {"users", "/ctime", KELU_IDX_I64},
    {"tickets", "/name", KELU_IDX_STR | KELU_IDX_UNIQUE},
    {"rooms", "/uuid", KELU_IDX_STR | KELU_IDX_UNIQUE},
    {"rooms", "/cid", KELU_IDX_STR},
    {"tasks", "/hook", KELU_IDX_STR},
    {"joins", "/k", KELU_IDX_STR | KELU_IDX_UNIQUE},
    {"files", "/uuid", KELU_IDX_STR | KELU_IDX_UNIQUE},
    {"gauges", "/t", KELU_IDX_I64},
    {"whiteboards", "/cid", KELU_IDX_STR | KELU_IDX_UNIQUE},
    {"whiteboards", "/owner", KELU_IDX_I64},
};

zvrc initial_data_step(KELU *db) {
  KUL *meta = nullptr;
  zvrc rc = kelu_get(db, "meta", 1, &meta);
  int64_t v = 0;
  // A missing or non-integer marker is an error and does not count as 0, so sessions are not
  // dropped on a damaged document.
  if (!rc && kul_object_get_type(meta, "__initial__") != KUL_TYPE_I64) rc = ZV_ERROR_INVALID_VALUE;
  if (!rc) rc = kul_object_get_i64(meta, "__initial__", &v);
  kul_destroy(&meta);
  if (rc) {
    ZVL_ERROR(rc, "Meta document 1 has no integer \"__initial__\"");
    return rc;
  }
  // The step leaves 3 behind, so a second run ends here; the 0 written by pd_db_init lets the
  // first run through.
  if (v > 2) return 0;
  // Dropping the collection signs everybody out and takes its indexes along.
  rc = kelu_remove_collection(db, "sessions");
  // The indexes of the dropped collection come back at once.
  for (int i = 0; !rc && i < 2; ++i) rc = kelu_ensure_index(db, k_indexes[i].coll, k_indexes[i].ptr, k_indexes[i].mode);
  // The marker is written last: if an earlier step fails, the old number stays and the next run
  // repeats the work.
  if (!rc) rc = kelu_patch(db, "meta", "{\"__initial__\":3}", 1);
  if (rc) ZVL_ERROR(rc, "Initial data step failed");
  return rc;
}

}  // namespace

// Without a salt a fresh one is made; with a stored one the same salt and iteration count are used
// again, which is how pd_password_verify recomputes a hash. The outputs are written only after the
// salt text has parsed.
zvrc pd_password_hash(const char *password, size_t len, const char *salt, char out_salt[PD_SALT_TEXT_MAX],
                      char out_pwh[PD_PWH_TEXT_MAX]) {
  if (!password || !out_salt || !out_pwh) return ZV_ERROR_INVALID_ARGS;
  char salt_text[PD_SALT_TEXT_MAX];
  if (salt) {
    if (strlen(salt) >= sizeof(salt_text)) return ZV_ERROR_INVALID_ARGS;
    // The local copy lets a caller pass the same buffer as salt and out_salt.
    strcpy(salt_text, salt);
  } else {
    zvrc rc = random_salt_text(salt_text);
    if (rc) return rc;
  }
  uint32_t iterations;
  unsigned char sb[16], dk[32];
  if (!salt_parse(salt_text, &iterations, sb)) return ZV_ERROR_INVALID_ARGS;
  pbkdf2_sha256(password, len, sb, sizeof(sb), iterations, dk);
  strcpy(out_salt, salt_text);
  to_hex(dk, 32, out_pwh);
  memset(dk, 0, sizeof(dk));
  return 0;
}

void pd_password_hash_legacy(const char *password, size_t len, uint64_t salt, char out_pwh[65]) {
  unsigned char le[8], h[32];
  // The salt is hashed after the password as eight bytes, lowest first, on any machine: 258
  // becomes 2, 1 and six zeros. Changing the order would invalidate every stored legacy hash.
  for (int i = 0; i < 8; ++i) le[i] = (unsigned char)(salt >> (8 * i));
  br_sha256_context c;
  br_sha256_init(&c);
  br_sha256_update(&c, password, len);
  br_sha256_update(&c, le, 8);
  br_sha256_out(&c, h);
  to_hex(h, 32, out_pwh);
}

bool pd_password_verify(const char *password, size_t len, const char *salt_text, int64_t legacy_salt,
                        const char *pwh, bool *out_legacy) {
  if (out_legacy) *out_legacy = false;
  // Locked and malformed hashes end here, before the costly derivation.
  if (!password || !is_hash_text(pwh)) return false;
  char got[PD_PWH_TEXT_MAX];
  // A text salt takes precedence over the integer one. An integer of 0 means there is no salt, and
  // verification fails.
  if (salt_text) {
    char s[PD_SALT_TEXT_MAX];
    if (pd_password_hash(password, len, salt_text, s, got)) return false;
  } else if (legacy_salt != 0) {
    pd_password_hash_legacy(password, len, (uint64_t)legacy_salt, got);
  } else {
    return false;
  }
  // Stored legacy hashes are lower-case; compare case-folded so no form is refused by chance.
  char want[65];
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). want gets no terminator, which is enough
  // because ct_equal64 reads exactly 64 bytes.
  for (int i = 0; i < 64; ++i) want[i] = (char)(pwh[i] | (pwh[i] >= 'A' && pwh[i] <= 'F' ? 0x20 : 0));
  bool ok = ct_equal64(got, want);
  memset(got, 0, sizeof(got));
  // Reported only after a match, so a caller rewrites a hash only for a password that was right.
  if (ok && out_legacy) *out_legacy = !salt_text;
  return ok;
}

// Every account made here is an administrator. Without a password and hash it is created locked,
// which pd_db_init relies on. Each step runs only while rc is 0, so a failure skips the store but
// still reaches the clean-up.
zvrc pd_user_create(const char *name, const char *password, const char *salt, const char *pwh) {
  KELU *db = pd_env_get()->db;
  if (!db || !name || !*name) return zvrc_report(ZV_ERROR_INVALID_ARGS);
  int64_t ctime = 0;
  char uuid[37], s[PD_SALT_TEXT_MAX], h[PD_PWH_TEXT_MAX];
  zvrc rc = now_ms(&ctime);
  if (!rc) rc = zvu_uuid4_secure_fill(uuid);
  if (!rc) rc = password_fields(password, salt, pwh, true, s, h);
  KUL *doc = nullptr;
  if (!rc) rc = kul_create_object(&doc);
  if (!rc) rc = kul_set_str(doc, "name", name);
  if (!rc) rc = kul_set_str(doc, "uuid", uuid);
  if (!rc) rc = kul_set_i64(doc, "ctime", ctime);
  if (!rc) rc = kul_set_bool(doc, "guest", false);
  if (!rc) rc = kul_set_str(doc, "salt", s);
  if (!rc) rc = kul_set_str(doc, "pwh", h);
  if (!rc) rc = kul_set_str(doc, "perms", "admin,user");
  if (!rc) rc = kul_set_bool(doc, "removed", false);
  KUL *kw = nullptr;
  if (!rc) rc = kul_create_array(&kw);
  // The name is the first keyword, which puts the new account in the index on "/keywords".
  if (!rc) rc = kul_set_str(kw, nullptr, name);
  if (!rc) rc = kul_set_nested(doc, "keywords", kw);
  kul_destroy(&kw);
  memset(h, 0, sizeof(h));
  if (!rc) rc = kelu_put_new(db, "users", doc, nullptr);
  kul_destroy(&doc);
  if (rc) ZVL_ERROR(rc, "Failed to create user");
  return rc;
}

zvrc pd_user_password_set(const char *name, const char *password, const char *salt, const char *pwh) {
  KELU *db = pd_env_get()->db;
  if (!db || !name || !*name) return zvrc_report(ZV_ERROR_INVALID_ARGS);
  int64_t n = 0;
  zvrc rc = count_users_named(db, name, &n);
  if (rc) {
    ZVL_ERROR(rc, "Failed to look up the user");
    return rc;
  }
  // An unknown name is not an error: the account is created, with the administrator rights
  // pd_user_create gives.
  if (n == 0) return pd_user_create(name, password, salt, pwh);
  name_row cur;
  rc = user_of_name(db, name, &cur);
  if (rc) {
    ZVL_ERROR(rc, "Failed to look up the user");
    return rc;
  }
  // The password given at start-up is how the administrator is recovered: an account "admin"
  // that was removed or lost its rights gets both back.
  const bool restore = !strcmp(name, "admin") && (cur.removed || !perms_admin(cur.perms));
  // The same password given again (the setting kept for every start) changes nothing and
  // signs nobody out; a legacy hash is still rewritten.
  bool legacy = false;
  // A ready-made hash skips this shortcut, because there is nothing to verify it against. When
  // restore is set the password is not compared, so legacy stays false.
  if (!restore && !pwh && password && *password &&
      pd_password_verify(password, strlen(password), cur.salt_text.empty() ? nullptr : cur.salt_text.c_str(),
                         cur.legacy_salt, cur.pwh.c_str(), &legacy) &&
      !legacy)
    return 0;
  char s[PD_SALT_TEXT_MAX], h[PD_PWH_TEXT_MAX];
  rc = password_fields(password, salt, pwh, false, s, h);
  KUL *patch = nullptr;
  QUL *q = nullptr;
  if (!rc) rc = kul_create_object(&patch);
  if (!rc) rc = kul_set_str(patch, "salt", s);
  if (!rc) rc = kul_set_str(patch, "pwh", h);
  if (!rc && restore) rc = kul_set_bool(patch, "removed", false);
  // "admin" is put in front and the other rights are kept: "guest,user" becomes
  // "admin,guest,user", and an empty text becomes "admin,user".
  if (!rc && restore && !perms_admin(cur.perms))
    rc = kul_set_str(patch, "perms", cur.perms.empty() ? "admin,user" : ("admin," + cur.perms).c_str());
  if (!rc) rc = qul_create(&q, "users", "/[name = :?] | apply :?");
  if (!rc) rc = qul_set_str(q, nullptr, 0, name);
  if (!rc) rc = qul_set_kul(q, nullptr, 1, patch);
  if (!rc) rc = kelu_update(db, q);
  qul_destroy(&q);
  kul_destroy(&patch);
  memset(h, 0, sizeof(h));
  // legacy is true here only when the given password matched the old hash, so just the storage
  // form changed and the sessions stay. In every other case, a restore included, they end.
  if (!rc && !legacy && cur.id > 0) rc = sessions_end(db, cur.id);
  if (rc) ZVL_ERROR(rc, "Failed to set the password");
  if (!rc && restore)
    ZVL_WARN(0, "The account admin was %s: restored with the password given at start-up",
             cur.removed ? "removed" : "without administrator rights");
  return rc;
}

// Stores the same password under a fresh salt in the current form. The password is not checked
// against the stored hash, so the caller must have verified it. Sessions are left alone.
zvrc pd_user_password_rehash(int64_t id, const char *password, size_t len) {
  KELU *db = pd_env_get()->db;
  if (!db || id <= 0 || !password) return ZV_ERROR_INVALID_ARGS;
  char s[PD_SALT_TEXT_MAX], h[PD_PWH_TEXT_MAX];
  zvrc rc = pd_password_hash(password, len, nullptr, s, h);
  KUL *patch = nullptr;
  if (!rc) rc = kul_create_object(&patch);
  if (!rc) rc = kul_set_str(patch, "salt", s);
  if (!rc) rc = kul_set_str(patch, "pwh", h);
  if (!rc) rc = kelu_patch_kul(db, "users", patch, id);
  kul_destroy(&patch);
  if (rc) ZVL_ERROR(rc, "Failed to rewrite a password hash");
  return rc;
}

namespace {

zvrc on_locked_doc(void *opaque, const KELU_DOC *doc) {
  const char *pwh = nullptr;
  // Only ever sets the flag to true, so the caller has to clear it first, as pd_user_locked does.
  if (!kul_object_get_str(doc->raw, "pwh", &pwh) && pwh && pwh[0] == '!') *(bool *)opaque = true;
  return 0;
}

}  // namespace

zvrc pd_user_locked(const char *name, bool *out) {
  *out = false;
  QUL *q = nullptr;
  zvrc rc = qul_create(&q, "users", "/[name = :?]");
  if (!rc) rc = qul_set_str(q, nullptr, 0, name);
  if (!rc) rc = kelu_find_first(pd_env_get()->db, q, on_locked_doc, out);
  qul_destroy(&q);
  if (rc) ZVL_ERROR(rc, "Failed to look up the user");
  return rc;
}

// The order matters: indexes come first so that the unique ones guard the inserts below, then the
// meta document, then the administrator, and last the optional data step, which reads that
// document.
zvrc pd_db_init() {
  pd_env *env = pd_env_get();
  KELU *db = env->db;
  if (!db) return zvrc_report(ZV_ERROR_INVALID_ARGS);
  zvrc first = 0;
  for (const index_spec &ix : k_indexes) {
    zvrc rc = kelu_ensure_index(db, ix.coll, ix.ptr, ix.mode);
    if (rc) {
      ZVL_ERROR(rc, "Failed to ensure index %s of %s", ix.ptr, ix.coll);
      // The loop goes on after a failure so that the log names every index in trouble; the first
      // code is the one returned.
      if (!first) first = rc;
    }
  }
  if (first) return first;

  KUL *meta = nullptr;
  zvrc rc = kelu_get(db, "meta", 1, &meta);
  kul_destroy(&meta);
  // Either code means the document is not there yet. It is created with 0, so that
  // initial_data_step still counts as not done.
  if (rc == ZV_ERROR_NOT_EXISTS || rc == ZVKV_ERROR_NOTFOUND) {
    rc = kul_from_json(&meta, "{\"__initial__\":0}");
    if (!rc) rc = kelu_put(db, "meta", meta, 1);
    kul_destroy(&meta);
  }
  if (rc) {
    ZVL_ERROR(rc, "Failed to read or create the meta document");
    return rc;
  }

  int64_t admins = 0;
  // An "admin" marked removed is counted as well, so it is not created again here;
  // pd_user_password_set is what brings it back.
  rc = count_users_named(db, "admin", &admins);
  // No built-in password: the first administrator is locked until one is set.
  if (!rc && admins == 0) rc = pd_user_create("admin", nullptr, nullptr, nullptr);
  if (rc) {
    ZVL_ERROR(rc, "Failed to ensure the administrator account");
    return rc;
  }
  if (env->initial_data > 0) rc = initial_data_step(db);
  return rc;
}
