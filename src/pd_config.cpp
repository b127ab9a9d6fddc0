// Command line and .ini configuration. Order: options, then the file (variables replaced in
// its text, parsed line by line by inih through our own line reader, which refuses lines
// longer than inih's fixed buffer instead of letting them split), then the router options,
// then the defaults and derived settings. Texts are copied into the configuration pool.
// Every key is logged at INFO except those carrying credentials (router_options,
// access_token, the [servers] entries); ports are validated strictly (1..65535).
#include "pd_config.h"

#include <getopt.h>
#include <ini.h>
#include <libgen.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelu.h"
#include "kul_json.h"
#include "rct/rct_router.h"
#include "utils/network.h"
#include "utils/pd_log.h"
#include "zvhmap.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvu.h"
#include "zvxstr.h"

// The state of one file parse; inih's user data.
struct pd_config_parse {
  // Strings that outlive the parse, such as usage messages and copied values, are allocated from
  // this environment's pool, so they stay valid after the parse state goes out of scope.
  pd_env *env;
  const char *file_name;
  const char *usage;  // the first usage error met
  // Line reader over the text.
  const char *text;
  // Length of text, which is borrowed from the expanded string in pd_config_text_parse. That
  // string is destroyed as soon as inih returns, so nothing may keep a pointer into it.
  size_t len;
  size_t pos;
  // Counts the lines handed to inih, starting from 1, so that line_reader can name the line it
  // refuses.
  int line;
  int long_line;  // first line over the limit, 0 when none
  int line_limit;
  char long_key[PD_LOG_TEXT_SIZE];
};

namespace {

const char *const k_https_message =
    "HTTPS support with real domain name must be enabled for your Velmo server.\n"
    " `-n <domain name>` command line option is the easiest way to do that.\n"
    " Behind an HTTPS proxy that ends TLS for it, start it with `-s` (see the README).";

// What a section handler tells pd_config_ini_handler. KEY_UNKNOWN and KEY_BAD_BOOL are logged and
// the parse goes on. KEY_FAIL means that a value could not be stored, and it makes the whole load
// fail.
enum key_result { KEY_OK, KEY_UNKNOWN, KEY_BAD_BOOL, KEY_FAIL };

// Matches the word without regard to case against two fixed lists. The digits 1 and 0 are in
// neither list, so "1" returns false and leaves *out as it was, which the handlers report as
// KEY_BAD_BOOL.
bool parse_bool(const char *v, bool *out) {
  static const char *const yes[] = {"true", "on", "yes"};
  static const char *const no[] = {"false", "off", "no"};
  for (const char *w : yes)
    if (!strcasecmp(v, w)) return *out = true, true;
  for (const char *w : no)
    if (!strcasecmp(v, w)) return *out = false, true;
  return false;
}

// Decimal with an optional sign after leading characters below '!'; no number reads as 0;
// clamped to int32.
int32_t parse_int(const char *v) {
  while (*v && (unsigned char)*v < '!') ++v;
  // strtoll stops at the first character that is not a digit, so "30s" reads as 30. A number too
  // long for it saturates, and the two checks below then bring it into the int32 range.
  long long n = strtoll(v, nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return (int32_t)n;
}

// "Invalid <what>: <value> (<hint>)" in the pool, the value escaped.
const char *usage_message(pd_env *env, const char *what, const char *value, const char *hint) {
  char safe[PD_LOG_TEXT_SIZE];
  pd_log_text(safe, sizeof safe, value, strlen(value));
  const char *m = zvpool_printf(env->pool, "Invalid %s: %s (%s)", what, safe, hint);
  // The fallback keeps the result non-null even when the pool is exhausted. Callers rely on that,
  // because a non-null message is their sign that a usage error was found.
  return m ? m : "Invalid port value";
}

// Appends every white-space separated entry of value with the kind.
zvrc list_parse_words(pd_env *env, int kind, const char *value) {
  // Splits by hand and hands over pointer and length, so the value is not modified. The first
  // failure ends the walk, and entries appended before it stay in the list.
  const char *p = value;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    const char *s = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    // Blanks at the end of the value leave an empty word here, which must not become an entry.
    if (p > s) {
      zvrc rc = pd_config_list_parse(env, kind, s, (size_t)(p - s));
      if (rc) return rc;
    }
  }
  return 0;
}

// The media worker exits at start on a log level it does not know or on only one of the two
// DTLS files (or one it cannot read): such settings are refused here with their reason
// instead of failing every room later. Null when the settings are usable.
const char *worker_settings_check(pd_env *env) {
  // Needs worker_log_level to be non-null, so pd_config_defaults fills in "warn" before it calls
  // this.
  static const char *const levels[] = {"debug", "warn", "error", "none"};
  bool level_ok = false;
  for (const char *l : levels)
    if (!strcasecmp(env->worker_log_level, l)) level_ok = true;
  if (!level_ok) return usage_message(env, "[worker] log_level", env->worker_log_level, "debug, warn, error or none");
  const char *cert = env->dtls_cert_file, *key = env->dtls_cert_key_file;
  // True when exactly one of the two is set. The message names the file that was given and asks
  // for the other one.
  if (!cert != !key)
    return cert ? usage_message(env, "[dtls] cert_file", cert, "cert_key_file must be set too")
                : usage_message(env, "[dtls] cert_key_file", key, "cert_file must be set too");
  if (cert && access(cert, R_OK) != 0) return usage_message(env, "[dtls] cert_file", cert, "not a readable file");
  if (key && access(key, R_OK) != 0) return usage_message(env, "[dtls] cert_key_file", key, "not a readable file");
  return nullptr;
}

// Looks at both halves of each listen entry, because "auto" can stand before the '@' (stored as
// user) or after it (stored as host). Other kinds in the same list are skipped.
bool has_auto_listen(const pd_env *env) {
  for (const pd_list_entry *e = env->servers; e; e = e->next)
    if (e->kind == PD_LIST_LISTEN && ((e->host && !strcmp(e->host, "auto")) || (e->user && !strcmp(e->user, "auto"))))
      return true;
  return false;
}

// The listen value of -l and [main] host: the listen host is the text before '@'.
zvrc listen_host_set(pd_env *env, const char *value) {
  // Cuts at the first '@', so "inner@outer" gives the host "inner". The full value goes separately
  // through list_parse_words, which keeps both halves for the media side.
  const char *at = strchr(value, '@');
  char *h = at ? zvpool_strndup_simple(env->pool, value, (size_t)(at - value)) : zvpool_strdup_simple(env->pool, value);
  if (!h) return ZV_ERROR_ALLOC;
  env->host = h;
  return 0;
}

// "lowest..highest": digits, any run of blanks and dots, digits; the first 31 characters count.
bool rtc_ports_parse(const char *value, int32_t *lo, int32_t *hi) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s", value);
  const char *p = buf;
  while (*p == ' ' || *p == '\t') ++p;
  // Both bounds go through the same loop. "10000..10999" stores 10000 in the first pass, skips the
  // dots, and stores 10999 in the second. A pass that finds no digits leaves its bound untouched,
  // so "10000" alone sets the lowest port and pd_config_defaults supplies the highest if it is
  // still unset.
  int32_t *bounds[2] = {lo, hi};
  for (int i = 0; i < 2; ++i) {
    const char *s = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p > s) {
      char num[16];
      size_t n = (size_t)(p - s);
      // Leaves room for the terminator in num. A run of 16 or more digits could not be a port
      // anyway, so it is refused rather than cut.
      if (n >= sizeof num) return false;
      memcpy(num, s, n);
      num[n] = '\0';
      if (!pd_config_port_parse(num, bounds[i])) return false;
    }
    if (i == 0)
      while (*p == ' ' || *p == '\t' || *p == '.') ++p;
  }
  return true;
}

// name and value between four quote characters (each ' or ").
zvrc http_header_add(pd_env *env, const char *value) {
  // Holds the positions of the four quotes. For "X-Name" "some text" the name lies between q[0]
  // and q[1] and the value between q[2] and q[3], and what stands between the pairs is ignored.
  const char *q[4];
  int n = 0;
  for (const char *p = value; *p; ++p)
    if (*p == '"' || *p == '\'') {
      // A fifth quote, like fewer than four, makes the line count as no header at all. It is
      // skipped with a success code, so the rest of the file still loads.
      if (n == 4) return 0;
      q[n++] = p;
    }
  if (n != 4) return 0;
  pd_http_header *h = zvpool_new<pd_http_header>(env->pool);
  if (!h) return ZV_ERROR_ALLOC;
  h->name = zvpool_strndup_simple(env->pool, q[0] + 1, (size_t)(q[1] - q[0] - 1));
  h->value = zvpool_strndup_simple(env->pool, q[2] + 1, (size_t)(q[3] - q[2] - 1));
  if (!h->name || !h->value) return ZV_ERROR_ALLOC;
  // Headers are pushed at the front, so the list runs in the reverse of the file's order.
  h->next = env->http_headers;
  env->http_headers = h;
  return 0;
}

// These macros expand inside a key handler. They use its key, value and env variables and return
// from it on a match, so the lines after them run only for other keys. A text value is copied to
// the pool, since inih reuses its buffers between calls.
#define TEXT_KEY(name, field)                                                  \
  if (!strcmp(key, name)) {                                                    \
    return (env->field = zvpool_strdup_simple(env->pool, value)) ? KEY_OK : KEY_FAIL; \
  }
// A value that is not a known word leaves the field as it was and is reported as KEY_BAD_BOOL.
#define BOOL_KEY(name, field)                                           \
  if (!strcmp(key, name)) {                                             \
    return parse_bool(value, &env->field) ? KEY_OK : KEY_BAD_BOOL;      \
  }
// cond may refer to v, the parsed number. A value that fails it is dropped without a message and
// the key still counts as known, so the field keeps its earlier value, and pd_config_defaults
// supplies one where it is unset.
#define INT_KEY_IF(name, field, cond)     \
  if (!strcmp(key, name)) {               \
    int32_t v = parse_int(value);         \
    if (cond) env->field = v;             \
    return KEY_OK;                        \
  }

// Returns KEY_OK even for a bad port. The error travels in c->usage instead, so the parse
// continues and pd_config_text_parse turns it into a usage status at the end. The first message is
// kept and later ones are dropped; the field is not touched by a failed parse.
key_result port_key(pd_config_parse *c, const char *section, const char *key, const char *value, int32_t *field) {
  if (!pd_config_port_parse(value, field) && !c->usage) {
    char what[64];
    snprintf(what, sizeof what, "[%s] %s", section, key);
    c->usage = usage_message(c->env, what, value, "a port is 1-65535");
  }
  return KEY_OK;
}

key_result main_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  if (!strcmp(key, "host") || !strcmp(key, "ip")) {
    // The options were read before the file, so a host given with -l stays in force. For the same
    // reason the first of several host lines counts.
    if (env->host) return KEY_OK;
    if (!strcmp(value, "auto")) {
      env->host = "auto";  // named: even behind a proxy
      env->flags |= PD_FLAG_DETECT_IP;
    } else {
      if (listen_host_set(env, value)) return KEY_FAIL;
      // "inner@outer" names the media addresses as well, so the value also goes into the listen
      // list, unless -l or an earlier key has already filled it.
      if (strchr(value, '@') && !(env->flags & PD_FLAG_LISTEN_LIST)) {
        if (list_parse_words(env, PD_LIST_LISTEN, value)) return KEY_FAIL;
        env->flags |= PD_FLAG_LISTEN_LIST;
      }
    }
    return KEY_OK;
  }
  // Zero means unset, so a port from -p is kept and the line in the file is accepted without being
  // read.
  if (!strcmp(key, "port")) return env->port == 0 ? port_key(c, "main", key, value, &env->port) : KEY_OK;
  TEXT_KEY("domain_name", domain_name)
  if (!strcmp(key, "https_redirect_port")) {
    if (!strcmp(value, "none")) {
      // -1 differs from the unset value 0, so pd_config_defaults does not replace it with port 80.
      env->https_redirect_port = -1;
      return KEY_OK;
    }
    return port_key(c, "main", key, value, &env->https_redirect_port);
  }
  TEXT_KEY("data", data_dir)
  TEXT_KEY("cert_file", cert_file)
  TEXT_KEY("cert_key_file", cert_key_file)
  TEXT_KEY("forced_user", forced_user)
  TEXT_KEY("update_public_key", update_public_key)
  TEXT_KEY("update_ca_file", update_ca_file)
  INT_KEY_IF("initial_data", initial_data, true)
  if (!strcmp(key, "http_header")) return http_header_add(env, value) ? KEY_FAIL : KEY_OK;
  INT_KEY_IF("session_cookies_max_age", session_cookies_max_age, v > 0)
  TEXT_KEY("trusted_proxies", trusted_proxies)
  TEXT_KEY("domain", public_domain)
  if (!strcmp(key, "connections_per_address")) {
    int32_t v = parse_int(value);
    if (v >= 0) env->conns_per_address_max = v ? v : -1;  // 0 is the unset value: -1 stands for "no cap"
    return KEY_OK;
  }
  INT_KEY_IF("signin_threads", signin_threads, v > 0 && v <= 64)
  INT_KEY_IF("signin_queue", signin_queue, v > 0 && v <= 100000)
  return KEY_UNKNOWN;
}

// Picks the target field by key first, so both keys share one split and one allocation check. A
// null field means that the key is neither of the two.
key_result private_overlays_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  char ***field = !strcmp(key, "roots") ? &env->private_overlays_roots
                  : !strcmp(key, "watch") ? &env->private_overlays_watch
                                          : nullptr;
  if (!field) return KEY_UNKNOWN;
  return (*field = zvpool_split(env->pool, value, ",", true)) ? KEY_OK : KEY_FAIL;
}

key_result public_overlays_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  // The map is created with the first entry, so it stays null when the section is absent. Keys and
  // values are pool copies, and pd_config_env_dispose destroys the map before that pool.
  if (!env->public_overlays && !(env->public_overlays = zvhmap_create_str(nullptr))) return KEY_FAIL;
  char *k = zvpool_strdup_simple(env->pool, key);
  char *v = zvpool_strdup_simple(env->pool, value);
  if (!k || !v || zvhmap_put(env->public_overlays, k, v)) return KEY_FAIL;
  return KEY_OK;
}

key_result servers_key(pd_config_parse *c, const char *key, const char *value) {
  // The three key names are equivalent: their entries land in the same list with the same kind, in
  // file order.
  if (strcmp(key, "ice_servers") && strcmp(key, "turn_servers") && strcmp(key, "stun_servers")) return KEY_UNKNOWN;
  return list_parse_words(c->env, PD_LIST_ICE_SERVER, value) ? KEY_FAIL : KEY_OK;
}

key_result rtc_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  if (!strcmp(key, "ports")) {
    if (!rtc_ports_parse(value, &env->rtc_port_min, &env->rtc_port_max) && !c->usage)
      c->usage = usage_message(env, "[rtc] ports", value, "lowest..highest, each 1-65535");
    return KEY_OK;
  }
  if (!strcmp(key, "listen_announced_ips")) {
    if (list_parse_words(env, PD_LIST_LISTEN, value)) return KEY_FAIL;
    // Marks the listen list as given, which keeps pd_config_defaults from adding its own "auto"
    // entry.
    env->flags |= PD_FLAG_LISTEN_LIST;
    // An "auto" in either half needs a detected address, so the flag is raised here and the
    // detection itself runs later, in pd_config_defaults.
    if (has_auto_listen(env)) env->flags |= PD_FLAG_DETECT_IP;
    return KEY_OK;
  }
  return KEY_UNKNOWN;
}

key_result dtls_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  TEXT_KEY("cert_file", dtls_cert_file)
  TEXT_KEY("cert_key_file", dtls_cert_key_file)
  return KEY_UNKNOWN;
}

key_result log_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  BOOL_KEY("verbose", log_verbose)
  BOOL_KEY("report_errors", log_report_errors)
  return KEY_UNKNOWN;
}

key_result worker_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  TEXT_KEY("program", worker_program)
  TEXT_KEY("log_level", worker_log_level)
  if (!strcmp(key, "log_tags"))
    return (env->worker_log_tags = zvpool_split(env->pool, value, ",;", true)) ? KEY_OK : KEY_FAIL;
  INT_KEY_IF("command_timeout_sec", worker_command_timeout_sec, true)
  if (!strcmp(key, "router_options")) {
    env->router_options_seen = 1;
    // The options may span several lines, and inih calls the handler once for each. The pieces are
    // joined here with newlines, and the JSON is parsed only after the whole file has been read,
    // in pd_config_router_options_check.
    if (zvxstr_cat_str(env->router_options_buf, value) || zvxstr_cat(env->router_options_buf, "\n", 1))
      return KEY_FAIL;
    return KEY_OK;
  }
  INT_KEY_IF("idle_timeout_sec", worker_idle_timeout_sec, v > 0)
  if (!strcmp(key, "max_workers")) {
    int32_t v = parse_int(value);
    // "auto", zero and negative numbers leave the field unset, so the count is chosen from the
    // number of processors in pd_config_defaults.
    if (strcmp(value, "auto") && v > 0) env->max_workers = v;
    return KEY_OK;
  }
  return KEY_UNKNOWN;
}

key_result room_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  INT_KEY_IF("idle_timeout_sec", room_idle_timeout_sec, true)
  INT_KEY_IF("max_history_sessions", room_max_history_sessions, true)
  INT_KEY_IF("max_history_rooms", room_max_history_rooms, true)
  INT_KEY_IF("max_rooms_per_user", room_max_rooms_per_user, v > 0)
  return KEY_UNKNOWN;
}

key_result ws_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  INT_KEY_IF("idle_timeout_sec", ws_idle_timeout_sec, v > 0)
  INT_KEY_IF("command_threads", ws_command_threads, v > 0 && v <= 1023)
  return KEY_UNKNOWN;
}

key_result periodic_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  INT_KEY_IF("check_timeout_sec", periodic_check_timeout_sec, v > 0)
  INT_KEY_IF("expire_session_timeout_sec", expire_session_timeout_sec, v > 0)
  INT_KEY_IF("expire_guest_session_timeout_sec", expire_guest_session_timeout_sec, v > 0)
  INT_KEY_IF("expire_ws_ticket_timeout_sec", expire_ws_ticket_timeout_sec, v > 0)
  INT_KEY_IF("dispose_gauges_older_than_sec", dispose_gauges_older_than_sec, v > 0)
  return KEY_UNKNOWN;
}

key_result db_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  TEXT_KEY("access_token", db_access_token)
  TEXT_KEY("bind", db_bind)
  if (!strcmp(key, "access_port")) return port_key(c, "db", key, value, &env->db_access_port);
  BOOL_KEY("truncate", db_truncate)
  return KEY_UNKNOWN;
}

key_result alo_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  INT_KEY_IF("max_entries", alo_max_entries, v > 0)
  INT_KEY_IF("threshold", alo_threshold, v >= -127 && v <= -1)
  INT_KEY_IF("interval_ms", alo_interval_ms, v > 100)
  BOOL_KEY("disabled", alo_disabled)
  return KEY_UNKNOWN;
}

key_result aso_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  INT_KEY_IF("interval_ms", aso_interval_ms, v > 0)
  BOOL_KEY("disabled", aso_disabled)
  return KEY_UNKNOWN;
}

key_result acme_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  TEXT_KEY("endpoint", acme_endpoint)
  TEXT_KEY("contact", acme_contact)
  TEXT_KEY("ca_file", acme_ca_file)
  INT_KEY_IF("renew_margin_sec", acme_renew_margin_sec, v >= 0)
  return KEY_UNKNOWN;
}

key_result recording_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  TEXT_KEY("ffmpeg", recording_ffmpeg)
  TEXT_KEY("dir", recording_dir)
  BOOL_KEY("verbose", recording_verbose)
  BOOL_KEY("nopostproc", recording_nopostproc)
  BOOL_KEY("nopostproc_wallts", recording_nopostproc_wallts)
  INT_KEY_IF("max_processes", recording_max_processes, v > 0)
  return KEY_UNKNOWN;
}

key_result uploads_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  TEXT_KEY("dir", uploads_dir)
  if (!strcmp(key, "max_size")) {
    int32_t v = parse_int(value);
    // Widened to 64 bits before the shift, since 2048 MiB and more would overflow an int32. A
    // value of 50 gives 52428800 bytes.
    if (v > 0) env->uploads_max_size = (int64_t)v << 20;
    return KEY_OK;
  }
  return KEY_UNKNOWN;
}

key_result whiteboard_key(pd_config_parse *c, const char *key, const char *value) {
  pd_env *env = c->env;
  INT_KEY_IF("room_data_ttl_sec", whiteboard_room_data_ttl_sec, v >= 0)
  BOOL_KEY("public_available", whiteboard_public_available)
  // In MiB, like [uploads] max_size.
  if (!strcmp(key, "max_user_mb") || !strcmp(key, "max_total_mb")) {
    int32_t v = parse_int(value);
    // The fifth character tells the two accepted keys apart: 'u' in max_user_mb, 't' in
    // max_total_mb. A third key in the condition above would need a real comparison here.
    int64_t &slot = key[4] == 'u' ? env->whiteboard_max_user_bytes : env->whiteboard_max_total_bytes;
    if (v > 0) slot = (int64_t)v << 20;
    return KEY_OK;
  }
  return KEY_UNKNOWN;
}

#undef TEXT_KEY
#undef BOOL_KEY
#undef INT_KEY_IF

// One row of the section table: the name as written between the brackets, and the handler for its
// keys.
struct section_entry {
  const char *name;
  key_result (*fn)(pd_config_parse *c, const char *key, const char *value);
};

// pd_config_ini_handler searches this table by exact, case-sensitive name. A new section needs a
// handler and a row here; without the row its keys are reported as belonging to an unknown
// section.
const section_entry k_sections[] = {
    {"main", main_key},           {"private_overlays", private_overlays_key},
    {"servers", servers_key},     {"rtc", rtc_key},
    {"dtls", dtls_key},           {"log", log_key},
    {"worker", worker_key},       {"room", room_key},
    {"public_overlays", public_overlays_key}, {"ws", ws_key},
    {"periodic_worker", periodic_key}, {"db", db_key},
    {"alo", alo_key},             {"aso", aso_key},
    {"acme", acme_key},           {"recording", recording_key},
    {"uploads", uploads_key},     {"whiteboard", whiteboard_key},
};

// fgets over the text for inih. A line that does not fit inih's buffer (num - 1 bytes with its
// newline) ends the input and is reported by the caller, so a value is never split.
char *line_reader(char *str, int num, void *stream) {
  pd_config_parse *c = (pd_config_parse *)stream;
  // Once a line was too long, every further call reports end of input, so inih cannot go on with
  // the lines after it.
  if (c->pos >= c->len || c->long_line) return nullptr;
  const char *s = c->text + c->pos;
  const char *nl = (const char *)memchr(s, '\n', c->len - c->pos);
  // The count includes the newline when there is one; the last line of the text may lack it.
  size_t n = nl ? (size_t)(nl - s) + 1 : c->len - c->pos;
  c->line++;
  // One byte of the buffer is for the terminator. With a buffer of 200 bytes, a line of 198
  // characters and its newline makes n = 199 and fits, while one more character is refused. The
  // check comes after variable replacement, so a long home directory counts too.
  if (num < 2 || n > (size_t)num - 1) {
    c->long_line = c->line;
    c->line_limit = num - 2;
    // Finds the key for the error message: the text before the first '=' or ':', trimmed of blanks
    // at both ends. The value is left out of the message, as it may be a credential.
    size_t k = 0;
    while (k < n && s[k] != '=' && s[k] != ':' && s[k] != '\n') ++k;
    size_t b = 0;
    while (b < k && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (k > b && (s[k - 1] == ' ' || s[k - 1] == '\t')) --k;
    pd_log_text(c->long_key, sizeof c->long_key, s + b, k - b);
    return nullptr;
  }
  memcpy(str, s, n);
  str[n] = '\0';
  c->pos += n;
  return str;
}

// getopt keeps its position in global variables, so a second parse in the same process would
// otherwise start where the first one ended. Clearing opterr stops getopt from printing its own
// messages, as pd_config_args builds them.
void getopt_reset() {
  optind = 0;  // glibc: a full re-initialisation
  opterr = 0;
}

void wipe(char *text) {
  // explicit_bzero is used because a plain memset of memory that is not read again may be removed
  // by the compiler.
  if (text) explicit_bzero(text, strlen(text));
}

// The first line of standard input, without its line end; null on failure or an empty line.
char *stdin_line() {
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, stdin);
  if (n < 0) {
    // getline may have allocated the buffer even when it fails, so it is freed on this path too.
    free(line);
    return nullptr;
  }
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  return line;
}

}  // namespace

// Accepts digits and nothing else: no sign, blank or trailing text. *out is written only on
// success, and callers depend on that to keep an earlier value or the unset 0.
bool pd_config_port_parse(const char *text, int32_t *out) {
  if (!text || !*text) return false;
  long v = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Checked after each digit, so v stays small and a long run of digits cannot overflow it.
    if (v > 65535) return false;
  }
  if (v < 1) return false;
  *out = (int32_t)v;
  return true;
}

// Callback of zvu_replace_words. The words come with their braces and must match the list in
// pd_config_text_parse; a new variable has to be added in both places. {config_file_dir} works
// because pd_config_file_load sets the directory before it parses.
const char *pd_config_var_expand(const char *word, void *op) {
  pd_env *env = (pd_env *)op;
  if (!strcmp(word, "{home}")) return getenv("HOME");
  if (!strcmp(word, "{cwd}")) return env->cwd;
  if (!strcmp(word, "{config_file_dir}")) return env->config_file_dir;
  if (!strcmp(word, "{program}")) return env->program;
  return nullptr;
}

// Splits one entry of the form user:password@host:port?params, where all but the host may be
// missing. "user:pw@host:3478?udp" has its '@' at index 7 and its '?' at 17, which gives the user
// "user", the password "pw", the parameters "udp", the port 3478 and the host "host". text needs
// no terminator, since n bounds each scan.
zvrc pd_config_list_parse(pd_env *env, int kind, const char *text, size_t n) {
  const size_t none = (size_t)-1;
  pd_list_entry *e = zvpool_new<pd_list_entry>(env->pool);
  if (!e) return ZV_ERROR_ALLOC;
  e->kind = kind;
  size_t at = none;
  // Takes the last '@', so a password may contain one. The bounds require at least one character
  // on each side of it; a leading or trailing '@' remains part of the text.
  for (size_t i = 1; i + 2 <= n; ++i)
    if (text[i] == '@') at = i;
  size_t host_start = 0;
  if (at != none) {
    // The first ':' before the '@' ends the user name, so further colons belong to the password.
    // "user:@host" has nothing after the colon and leaves the password null.
    const char *colon = (const char *)memchr(text, ':', at);
    size_t ulen = colon ? (size_t)(colon - text) : at;
    if (!(e->user = zvpool_strndup_simple(env->pool, text, ulen))) return ZV_ERROR_ALLOC;
    if (colon && ulen + 1 < at && !(e->password = zvpool_strndup_simple(env->pool, colon + 1, at - ulen - 1)))
      return ZV_ERROR_ALLOC;
    host_start = at + 1;
  }
  size_t q = none;
  for (size_t i = host_start; i + 2 <= n; ++i)
    if (text[i] == '?') q = i;
  size_t end = n;
  if (q != none) {
    if (!(e->params = zvpool_strndup_simple(env->pool, text + q + 1, n - q - 1))) return ZV_ERROR_ALLOC;
    end = q;
  }
  size_t host_end = end;
  size_t from = q != none ? q : (n >= 2 ? n - 1 : 0);  // scan positions below this one
  // Walks backwards to find the last ':' that is followed by a digit from 1 to 9. In a bracketed
  // IPv6 address with a port, this is the colon after the bracket and not one inside the address.
  for (size_t j = from; j-- > host_start;) {
    if (text[j] != ':' || j + 1 >= end || text[j + 1] < '1' || text[j + 1] > '9') continue;
    long port = 0;
    // Stops as soon as the value passes 65535, so it cannot overflow. Such a port is stored as 0,
    // as if none were given, while the host still ends at the colon.
    for (size_t k = j + 1; k < end && text[k] >= '0' && text[k] <= '9' && port <= 65535; ++k)
      port = port * 10 + (text[k] - '0');
    e->port = port > 0 && port <= 65535 ? (int32_t)port : 0;
    host_end = j;
    break;
  }
  if (!(e->host = zvpool_strndup_simple(env->pool, text + host_start, host_end - host_start))) return ZV_ERROR_ALLOC;
  // The entry is linked at the tail once it is complete. This keeps the order of the
  // configuration, and an allocation failure above leaves the list unchanged.
  pd_list_entry **tail = &env->servers;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return 0;
}

// Called by inih for each key. Returning 1 continues, and 0 marks the line as an error, which
// pd_config_text_parse turns into a failed load. Unknown sections, unknown keys and bad booleans
// are logged but return 1, so they do not stop the server from starting.
int pd_config_ini_handler(void *user, const char *section, const char *key, const char *value) {
  pd_config_parse *c = (pd_config_parse *)user;
  // Decides before anything is logged. router_options and access_token count as secret in whatever
  // section they appear, and so does each key of [servers].
  bool secret = !strcmp(key, "router_options") || !strcmp(key, "access_token") || !strcmp(section, "servers");
  if (!secret) {
    bool truncate = false;
    // Parses the boolean just to choose the log level, so that only a value that really turns
    // truncation on gives the warning. db_key stores the setting itself.
    bool warn = !strcmp(section, "db") && !strcmp(key, "truncate") && parse_bool(value, &truncate) && truncate;
    if (warn)
      ZVL_WARN(0, "%s:%s=%s: the database will be emptied when it is opened", section, key, value);
    else
      ZVL_INFO("%s:%s=%s", section, key, value);
  }
  for (const section_entry &s : k_sections) {
    if (strcmp(section, s.name)) continue;
    switch (s.fn(c, key, value)) {
      case KEY_OK: return 1;
      case KEY_UNKNOWN: ZVL_WARN(0, "Config: Unknown [%s] section property %s", section, key); return 1;
      case KEY_BAD_BOOL: ZVL_ERROR(0, "Config: Wrong [%s] section property %s value", section, key); return 1;
      case KEY_FAIL: ZVL_ERROR(ZV_ERROR_ALLOC, "Config: [%s] %s could not be stored", section, key); return 0;
    }
  }
  ZVL_WARN(0, "Config: Unknown section: %s", section);
  return 1;
}

zvrc pd_config_init(pd_env *env, int argc, char **argv) {
  env->pool = zvpool_create(512);
  env->router_options_buf = zvxstr_create();
  if (!env->pool || !env->router_options_buf) return ZV_ERROR_ALLOC;
  if (pthread_mutex_init(&env->mtx, nullptr)) return ZV_ERROR_THREADING;
  // Tells pd_config_env_dispose that the mutex exists, so that a failure before this point does
  // not lead to destroying an uninitialised one.
  env->mtx_ready = true;
  env->program = zvpool_strdup_simple(env->pool, argc > 0 && argv[0] ? argv[0] : "");
  char buf[4096];
  // An unknown executable path is tolerated and stored as an empty text, whereas an unreadable
  // working directory below ends the start with an error.
  if (zvp_exec_path(buf, sizeof buf)) buf[0] = '\0';
  env->exe_path = zvpool_strdup_simple(env->pool, buf);
  if (!getcwd(buf, sizeof buf)) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  env->cwd = zvpool_strdup_simple(env->pool, buf);
  if (!env->program || !env->exe_path || !env->cwd) return ZV_ERROR_ALLOC;
  // Set before the file is read, because a bool has no unset state that pd_config_defaults could
  // recognise. report_errors in [log] can still turn it off.
  env->log_report_errors = true;
  return 0;
}

// Has two results: the return code reports internal failures such as a lack of memory, while a
// wrong command line, -h and -v return 0 with the action in *st. Callers must look at both. Must
// run before the file is loaded, since main_key keeps a host or port already set here.
zvrc pd_config_args(pd_env *env, int argc, char **argv, pd_config_status *st) {
  *st = {PD_CONFIG_GO, nullptr};
  getopt_reset();
  int opt;
  bool admin_given = false;
  // The leading ':' makes getopt return ':' for a missing argument and '?' for an unknown option,
  // so each gets its own message below.
  while ((opt = getopt(argc, argv, ":l:p:c:n:d:a:thvs")) != -1) {
    char *dup = nullptr;
    switch (opt) {
      case 'c':
      case 'd':
      case 'n':
        if (!(dup = zvpool_strdup_simple(env->pool, optarg))) return ZV_ERROR_ALLOC;
        (opt == 'c' ? env->config_file : opt == 'd' ? env->data_dir : env->domain_name) = dup;
        break;
      case 'l':
        if (listen_host_set(env, optarg) || list_parse_words(env, PD_LIST_LISTEN, optarg)) return ZV_ERROR_ALLOC;
        // The given address is the media's too: the detected one is not added beside it.
        env->flags |= PD_FLAG_LISTEN_LIST;
        // Comparing the host as well catches "auto@outer", where listen_host_set has already cut
        // off the part after the '@'.
        if (!strcmp(optarg, "auto") || !strcmp(env->host, "auto")) env->flags |= PD_FLAG_DETECT_IP;
        break;
      case 'p':
        if (!pd_config_port_parse(optarg, &env->port)) {
          *st = {PD_CONFIG_USAGE, usage_message(env, "-p port", optarg, "a port is 1-65535")};
          return 0;
        }
        break;
      case 'a':
        // The option may be repeated; the earlier copy comes from strdup or getline and not from
        // the pool, so it has to be freed here.
        free(env->admin_password);
        env->admin_password = nullptr;
        if (!strcmp(optarg, "-")) {
          env->admin_password = stdin_line();
        } else {
          env->admin_password = strdup(optarg);
          // optarg points into the process's argument vector, so clearing it also removes the
          // password from process listings.
          wipe(optarg);
        }
        admin_given = true;
        // Covers three cases at once: end of input on standard input, an empty line there, and an
        // empty argument.
        if (!env->admin_password || !env->admin_password[0]) {
          *st = {PD_CONFIG_USAGE, "-a: the administrator password must not be empty"};
          return 0;
        }
        break;
      case 't':
        env->db_truncate = true;
        ZVL_WARN(0, "Option -t: the database will be emptied when it is opened");
        break;
      case 's': env->behind_proxy = true; break;
      case 'v': *st = {PD_CONFIG_VERSION, nullptr}; return 0;
      case 'h': *st = {PD_CONFIG_USAGE, nullptr}; return 0;
      case ':':
        *st = {PD_CONFIG_USAGE, zvpool_printf(env->pool, "Option -%c requires an argument", optopt)};
        return 0;
      default:
        *st = {PD_CONFIG_USAGE, zvpool_printf(env->pool, "Unknown option: -%c", optopt)};
        return 0;
    }
  }
  // glibc's getopt moves the operands behind the options, so anything left at optind is a stray
  // argument. It is escaped before it goes into the message.
  if (optind < argc) {
    char safe[PD_LOG_TEXT_SIZE];
    pd_log_text(safe, sizeof safe, argv[optind], strlen(argv[optind]));
    *st = {PD_CONFIG_USAGE, zvpool_printf(env->pool, "Unexpected argument: %s", safe)};
    return 0;
  }
  char *from_env = getenv("VELMO_ADMIN_PASSWORD");
  if (from_env) {
    // -a takes precedence over the environment variable, and an empty variable counts as not set.
    if (!admin_given && from_env[0]) {
      env->admin_password = strdup(from_env);
      if (!env->admin_password) return ZV_ERROR_ALLOC;
    }
    // Runs even when -a won. The value is cleared in place and the variable removed, so child
    // processes started later do not inherit it.
    wipe(from_env);
    unsetenv("VELMO_ADMIN_PASSWORD");
  }
  return 0;
}

zvrc pd_config_text_parse(pd_env *env, const char *text, size_t len, const char *file_name, pd_config_status *st) {
  *st = {PD_CONFIG_GO, nullptr};
  static const char *const words[] = {"{home}", "{cwd}", "{config_file_dir}", "{program}"};
  zvxstr *x = nullptr;
  // Variables are replaced in the whole text before inih sees it, so they work in any place,
  // including section names and keys.
  zvrc rc = zvu_replace_words(&x, text, (int64_t)len, words, 4, pd_config_var_expand, env);
  if (rc) return zvrc_report(rc);
  pd_config_parse c{};
  c.env = env;
  c.file_name = file_name;
  c.text = zvxstr_data(x);
  c.len = zvxstr_length(x);
  int res = ini_parse_stream(line_reader, &c, pd_config_ini_handler, &c);
  zvxstr_destroy(x);
  // Has to be tested before the result of inih: the reader simulated an end of input, so inih may
  // well report success for a file that was read only in part.
  if (c.long_line) {
    ZVL_ERROR(ZV_ERROR_OUT_OF_BOUNDS,
              "Failed to load configuration file: %s: line %d (key \"%s\") is longer than %d characters",
              file_name, c.long_line, c.long_key, c.line_limit);
    return ZV_ERROR_OUT_OF_BOUNDS;
  }
  // A wrong port takes precedence over a parse error. It is the user's to correct, so it comes
  // back as a usage status with code 0. The message lives in the pool and survives the parse
  // state.
  if (c.usage) {
    *st = {PD_CONFIG_USAGE, c.usage};
    return 0;
  }
  // inih returns the number of the first bad line, or a negative value for a failure that has no
  // line.
  if (res != 0) {
    ZVL_ERROR(0, "Failed to load configuration file: %s", file_name);
    if (res > 0) ZVL_ERROR(0, "Configuration file %s: error at line %d", file_name, res);
    return ZV_ERROR_FAIL;
  }
  return 0;
}

// Without -c the two default names are tried in the working directory, and having neither is no
// error. As in pd_config_args, a return of 0 does not mean that the start may go on: st->action
// has to be checked too.
zvrc pd_config_file_load(pd_env *env, pd_config_status *st) {
  *st = {PD_CONFIG_GO, nullptr};
  if (!env->data_dir && !(env->data_dir = zvpool_strdup_simple(env->pool, "."))) return ZV_ERROR_ALLOC;
  if (!env->config_file) {
    for (const char *name : {"velmo.ini", "pellidrome.ini"}) {
      // Opening the file tests that it is readable, not merely present; an unreadable first
      // candidate gives way to the second.
      FILE *f = fopen(name, "r");
      if (!f) continue;
      fclose(f);
      if (!(env->config_file = zvpool_strdup_simple(env->pool, name))) return ZV_ERROR_ALLOC;
      break;
    }
  }
  if (env->config_file) {
    // dirname may modify its argument and return a pointer into it, so it works on a copy and its
    // result is copied again.
    char *copy = zvpool_strdup_simple(env->pool, env->config_file);
    if (!copy || !(env->config_file_dir = zvpool_strdup_simple(env->pool, dirname(copy)))) return ZV_ERROR_ALLOC;
    char *text = zvu_file_read_all(env->config_file);
    if (!text) {
      // Saved first, since the logging call may change errno before the return statement reads it.
      int e = errno;
      ZVL_ERROR(zvrc_with_errno(ZV_ERROR_ERRNO, e), "Failed to load configuration file: %s", env->config_file);
      return zvrc_with_errno(ZV_ERROR_ERRNO, e);
    }
    zvrc rc = pd_config_text_parse(env, text, strlen(text), env->config_file, st);
    free(text);
    if (rc || st->action != PD_CONFIG_GO) return rc;
  }
  // Runs after the last line, when all pieces of router_options have been collected.
  return pd_config_router_options_check(env);
}

const char *pd_config_router_options_default() {
  return rct_router_options_default();
}

// Parses the collected text, has the router code check it, and stores a pretty-printed copy in
// env->router_options. When no options were collected it returns 0 and leaves that field null,
// which pd_config_defaults takes as the sign to use the default ones.
zvrc pd_config_router_options_check(pd_env *env) {
  zvrc rc = 0;
  if (env->router_options_seen && zvxstr_length(env->router_options_buf) > 0) {
    // The parsed tree is needed only for checking and printing, so it lives in a pool of its own
    // that is dropped on each path below.
    zvpool *tmp = zvpool_create(0);
    zvxstr *out = zvxstr_create();
    KUL_NODE *node = nullptr;
    if (!tmp || !out) {
      rc = ZV_ERROR_ALLOC;
    } else if ((rc = kul_node_from_json(zvxstr_data(env->router_options_buf), &node, tmp)) != 0 ||
               (node->type != KUL_TYPE_OBJECT && node->type != KUL_TYPE_ARRAY)) {
      ZVL_ERROR(rc, "Invalid JSON data for key: router_options: %s", zvxstr_data(env->router_options_buf));
      // Valid JSON of another type, such as a bare number, gets here with rc 0 and needs an error
      // code of its own.
      if (!rc) rc = ZV_ERROR_INVALID_VALUE;
    } else if ((rc = rct_router_options_check(zvxstr_data(env->router_options_buf))) != 0) {
      // Options no router can be made from (not an object, a payload type twice) stop here,
      // not at the first room.
      ZVL_ERROR(rc, "Invalid router options for key: router_options");
    } else if ((rc = kul_node_as_json(node, kul_xstr_printer, out, KUL_PRINT_PRETTY)) == 0) {
      if (!(env->router_options = zvpool_strdup_simple(env->pool, zvxstr_data(out)))) rc = ZV_ERROR_ALLOC;
    }
    zvxstr_destroy(out);
    zvpool_destroy(tmp);
  }
  // Cleared on success and failure alike, so the default options that pd_config_defaults may
  // append later do not end up behind this text.
  zvxstr_clear(env->router_options_buf);
  return rc;
}

// Fills each setting still unset after options and file, and derives the rest. The order matters:
// the detection flag is settled before the address is detected, the address before an "auto" host
// is replaced, and https before the port is chosen. A setting that cannot be used returns 0 with a
// usage status.
zvrc pd_config_defaults(pd_env *env, pd_config_status *st) {
  *st = {PD_CONFIG_GO, nullptr};
  zvpool *pool = env->pool;
  if (!env->data_dir && !(env->data_dir = zvpool_strdup_simple(pool, "."))) return ZV_ERROR_ALLOC;
  if (!env->worker_log_level && !(env->worker_log_level = zvpool_strdup_simple(pool, "warn"))) return ZV_ERROR_ALLOC;
  if (env->worker_program) {
    struct stat sb;
    // A directory or a missing file is refused at start rather than when the first worker is
    // launched.
    if (stat(env->worker_program, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ZVL_ERROR(0, "Config: Worker executable does't exist: %s", env->worker_program);
      *st = {PD_CONFIG_USAGE, nullptr};
      return 0;
    }
  }
  // Tests the flag and not the list, because env->servers also holds the ICE servers and may be
  // non-empty without a single listen entry.
  if (!(env->flags & PD_FLAG_LISTEN_LIST)) {
    if (pd_config_list_parse(env, PD_LIST_LISTEN, "auto", 4)) return ZV_ERROR_ALLOC;
    env->flags |= PD_FLAG_DETECT_IP;
  }
  // Behind a proxy the plain HTTP port is the proxy's to reach, on loopback, not the network's.
  if (!env->host && env->behind_proxy) {
    // Applies only when no host was given. An explicit "auto" has already set env->host, so it
    // keeps its meaning behind a proxy.
    env->host = "127.0.0.1";
  } else if (!env->host) {
    if (!(env->host = zvpool_strdup_simple(pool, "auto"))) return ZV_ERROR_ALLOC;
    env->flags |= PD_FLAG_DETECT_IP;
  }
  if (env->rtc_port_min <= 0) env->rtc_port_min = 10000;
  if (env->rtc_port_max <= 0) env->rtc_port_max = 59999;
  // Compared after the defaults are in, so it also catches one given bound that conflicts with the
  // default of the other, such as a lowest port of 60000 alone.
  if (env->rtc_port_min > env->rtc_port_max) {
    *st = {PD_CONFIG_USAGE, zvpool_printf(pool, "Invalid [rtc] ports: the lowest port %d is above the highest %d",
                                          env->rtc_port_min, env->rtc_port_max)};
    return 0;
  }
  if (const char *m = worker_settings_check(env)) {
    *st = {PD_CONFIG_USAGE, m};
    return 0;
  }
  if (env->worker_command_timeout_sec < 0) env->worker_command_timeout_sec = 30;
  if (env->room_idle_timeout_sec <= 0) env->room_idle_timeout_sec = 60;
  // Values out of range on either side are replaced by the default and not moved to the nearest
  // limit: 2000 becomes 16, not 1024.
  if (env->room_max_history_sessions < 1 || env->room_max_history_sessions > 1024) env->room_max_history_sessions = 16;
  if (env->room_max_history_rooms < 1 || env->room_max_history_rooms > 1024) env->room_max_history_rooms = 255;
  if (env->room_max_rooms_per_user <= 0) env->room_max_rooms_per_user = 10;
  if (env->whiteboard_max_user_bytes <= 0) env->whiteboard_max_user_bytes = (int64_t)64 << 20;
  if (env->whiteboard_max_total_bytes <= 0) env->whiteboard_max_total_bytes = (int64_t)256 << 20;
  if (env->worker_idle_timeout_sec <= 0) env->worker_idle_timeout_sec = 300;
  if (env->ws_idle_timeout_sec <= 0) env->ws_idle_timeout_sec = 60;
  if (env->ws_command_threads <= 0 || env->ws_command_threads > 1023) env->ws_command_threads = 16;
  if (env->periodic_check_timeout_sec <= 0) env->periodic_check_timeout_sec = 240;
  // The lifetimes here are in seconds: 86400 is one day, 2592000 is 30 days and 2678400 is 31
  // days.
  if (!env->expire_guest_session_timeout_sec) env->expire_guest_session_timeout_sec = 86400;
  if (!env->expire_session_timeout_sec) env->expire_session_timeout_sec = 2592000;
  if (!env->expire_ws_ticket_timeout_sec) env->expire_ws_ticket_timeout_sec = 300;
  if (!env->dispose_gauges_older_than_sec) env->dispose_gauges_older_than_sec = 2678400;
  // The database endpoint needs both a token and a port. With a token alone the port defaults
  // here; without a token it stays as it is and pd_config_db_opts leaves the endpoint off.
  if (env->db_access_token && env->db_access_port == 0) env->db_access_port = 9191;
  if (env->session_cookies_max_age == 0) env->session_cookies_max_age = 2592000;
  // Must come before the next line. A configured 0 arrives as -1, passes this test and then
  // becomes 0; in the other order it would turn into 256.
  if (env->conns_per_address_max == 0) env->conns_per_address_max = 256;
  if (env->conns_per_address_max < 0) env->conns_per_address_max = 0;  // "0" in the file: no cap
  if (env->signin_threads <= 0) {
    cpu_set_t cpus;
    // The affinity mask counts the processors this process may run on, which can be fewer than the
    // machine has. The core count is the fallback when the mask cannot be read.
    int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : zvp_num_cpu_cores();
    // One processor at least stays free for the requests.
    env->signin_threads = n <= 2 ? 1 : n <= 8 ? 2 : 4;
  }
  if (env->signin_queue <= 0) env->signin_queue = 64;
  if (env->alo_interval_ms <= 0) env->alo_interval_ms = 800;
  if (env->alo_max_entries <= 0) env->alo_max_entries = 16;
  if (env->alo_threshold == 0) env->alo_threshold = -55;
  if (env->aso_interval_ms <= 0) env->aso_interval_ms = 300;
  if (env->log_verbose) ZVL_INFO("worker:router_options=\n%s", env->router_options ? env->router_options : "");
  if (env->max_workers <= 0) env->max_workers = zvp_num_cpu_cores() <= 3 ? 1 : 2;
  if (!env->acme_endpoint) env->acme_endpoint = PD_ACME_DIRECTORY_DEFAULT;
  if (env->recording_max_processes <= 0) env->recording_max_processes = 32;
  if (!env->recording_ffmpeg) env->recording_ffmpeg = env->exe_path;
  if (!env->recording_dir && !(env->recording_dir = zvpool_printf(pool, "%s/recordings", env->data_dir)))
    return ZV_ERROR_ALLOC;
  if (!env->uploads_dir && !(env->uploads_dir = zvpool_printf(pool, "%s/uploads", env->data_dir)))
    return ZV_ERROR_ALLOC;
  // 50 MiB.
  if (env->uploads_max_size <= 0) env->uploads_max_size = 52428800;
  ZVL_INFO("Number of workers: %d", env->max_workers);
  if (env->flags & PD_FLAG_DETECT_IP) {
    char *ip = net_host_ip_detect();
    if (ip) {
      env->detected_ip = zvpool_strdup_simple(pool, ip);
      free(ip);
      if (!env->detected_ip) return ZV_ERROR_ALLOC;
      ZVL_INFO("Autodetected external IP address for velmo server: %s", env->detected_ip);
    } else {
      // Pointing at a literal is fine here, since pd_config_env_dispose does not free these texts
      // one by one.
      env->detected_ip = "127.0.0.1";
      ZVL_WARN(0, "Failed to detect network IP address of velmo server, fallback to: %s", env->detected_ip);
    }
  }
  // No options came from the file, so the built-in text takes the same path through check and
  // pretty-printing. The seen flag is raised for the call because the check does nothing without
  // it, and lowered again to show that the user gave none.
  if (!env->router_options) {
    zvxstr_clear(env->router_options_buf);
    if (zvxstr_cat_str(env->router_options_buf, rct_router_options_default())) return ZV_ERROR_ALLOC;
    env->router_options_seen = 1;
    zvrc rc = pd_config_router_options_check(env);
    env->router_options_seen = 0;
    if (rc) return rc;
    if (env->log_verbose) ZVL_INFO("Default router options: %s", env->router_options);
  }
  // By now an "auto" host has raised the detection flag on the paths above, so detected_ip
  // normally holds an address; loopback is the fallback.
  if (!strcmp(env->host, "auto")) env->host = env->detected_ip ? env->detected_ip : "127.0.0.1";
  // A non-empty domain name is enough, while certificate files count only as a pair. The redirect
  // port, the listening port and the final check below all follow from this.
  env->https = (env->domain_name && *env->domain_name) || (env->cert_file && env->cert_key_file);
  if (env->https && env->https_redirect_port == 0) env->https_redirect_port = 80;
  if (env->port <= 0) env->port = env->https ? 443 : 8080;
  // Plain HTTP is accepted only when the server was told that a proxy stands in front of it;
  // otherwise the start ends with the explanation in k_https_message.
  if (!env->https && !env->behind_proxy) {
    *st = {PD_CONFIG_USAGE, k_https_message};
    return 0;
  }
  return 0;
}

// An existing pellidrome.db in the data directory is used in preference; without one the path is
// velmo.db. Reads data_dir, db_truncate and the [db] settings, so it belongs after
// pd_config_defaults. The texts in *out point into env and last only as long as its pool.
zvrc pd_config_db_opts(pd_env *env, KELU_OPTS *out) {
  memset(out, 0, sizeof *out);
  char *path = zvpool_printf(env->pool, "%s/%s", env->data_dir, "pellidrome.db");
  if (!path) return ZV_ERROR_ALLOC;
  FILE *f = fopen(path, "r");
  if (f) {
    fclose(f);
  } else if (!(path = zvpool_printf(env->pool, "%s/%s", env->data_dir, "velmo.db"))) {
    return ZV_ERROR_ALLOC;
  }
  env->db_path = path;
  ZVL_INFO("Opening %s", path);
  if (env->db_truncate) ZVL_WARN(0, "Emptying the database %s (-t or [db] truncate)", path);
  out->kv.path = path;
  out->kv.open_flags = env->db_truncate ? ZVKV_OPEN_TRUNCATE : 0;
  out->kv.wal.enabled = true;
  out->kv.wal.savepoint_sec = 5;
  // 200 MiB.
  out->kv.wal.checkpoint_buffer_size = 209715200;
  out->no_wal = false;
  if (env->db_access_token && env->db_access_port) {
    // The endpoint refuses an empty token and an address other than loopback (it has no TLS here).
    out->http.enabled = true;
    out->http.port = env->db_access_port;
    out->http.bind = env->db_bind;
    out->http.access_token = env->db_access_token;
    ZVL_INFO("Database WS endpoint: ws://%s:%d", env->db_bind && *env->db_bind ? env->db_bind : "localhost",
             env->db_access_port);
  }
  return 0;
}

// Nearly every text of the configuration lives in the pool, so after this call pointers such as
// host or data_dir are dangling. The members released here are reset to null. The overlay map goes
// before the pool that holds its keys and values.
void pd_config_env_dispose(pd_env *env) {
  if (env->mtx_ready) {
    pthread_mutex_destroy(&env->mtx);
    env->mtx_ready = false;
  }
  zvhmap_destroy(env->public_overlays);
  env->public_overlays = nullptr;
  zvpool_destroy(env->pool);
  env->pool = nullptr;
  zvxstr_destroy(env->router_options_buf);
  env->router_options_buf = nullptr;
  // The password was allocated outside the pool so that it can be wiped and freed on its own; its
  // length is read by wipe, so the wipe has to come before the free.
  if (env->admin_password) {
    wipe(env->admin_password);
    free(env->admin_password);
    env->admin_password = nullptr;
  }
}
