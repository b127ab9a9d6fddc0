// Command line and .ini configuration. Order: every module's record reset to its rows'
// defaults, options, then the file (variables replaced in its text, parsed line by line by inih
// through our own line reader, which refuses lines longer than inih's fixed buffer instead of
// letting them split), then the router options, then the process record's own derived
// settings and each module's finish step. A key is applied by the first table of its section
// that names it: the process record's own, then the modules' (pd_settings.h). Texts are copied
// into the configuration pool. Every key is logged at INFO except those carrying credentials (router_options,
// access_token, the [servers] entries); ports are validated strictly (1..65535).
#include "top/pd_config.h"

#include <getopt.h>
#include <ini.h>
#include <libgen.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/acme/acme.h"
#include "core/assets/pd_assets.h"
#include "core/pd_db_init.h"
#include "core/pd_log_limit.h"
#include "core/pd_task_worker.h"
#include "core/pdh_basic.h"
#include "core/pdh_uploads.h"
#include "core/pdh_ws.h"
#include "core/upd/upd.h"
#include "kelu.h"
#include "kul_json.h"
#include "media/rct/rct_router.h"
#include "rec/rec_conf.h"
#include "room/rct_room.h"
#include "room/rct_room_recording.h"
#include "top/pd_media_conf.h"
#include "utils/network.h"
#include "utils/pd_log.h"
#include "wb/wb.h"
#include "zvhmap.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvu.h"
#include "zvxstr.h"

// The state of one file parse; inih's user data.
struct pd_config_parse {
  pd_env *env;
  const char *file_name;
  const char *usage;  // the first usage error met
  // Line reader over the text.
  const char *text;
  size_t len;
  size_t pos;
  int line;
  int long_line;  // first line over the limit, 0 when none
  int line_limit;
  char long_key[PD_LOG_TEXT_SIZE];
};

namespace {

// Appends every entry of value with the kind: entries are separated by white space, listen
// entries by commas too (an address holds none; a server's parameters may).
zvrc list_parse_words(pd_env *env, int kind, const char *value) {
  auto sep = [kind](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || (ch == ',' && kind == PD_LIST_LISTEN);
  };
  const char *p = value;
  while (*p) {
    while (sep(*p)) ++p;
    const char *s = p;
    while (*p && !sep(*p)) ++p;
    if (p > s) {
      zvrc rc = pd_config_list_parse(env, kind, s, (size_t)(p - s));
      if (rc) return rc;
    }
  }
  return 0;
}

bool has_auto_listen(const pd_env *env) {
  for (const pd_list_entry *e = env->servers; e; e = e->next)
    if (e->kind == PD_LIST_LISTEN && ((e->host && !strcmp(e->host, "auto")) || (e->user && !strcmp(e->user, "auto"))))
      return true;
  return false;
}

// The listen value of -l and [main] host: the listen host is the text before '@'.
zvrc listen_host_set(pd_env *env, const char *value) {
  const char *at = strchr(value, '@');
  char *h = at ? zvpool_strndup_simple(env->pool, value, (size_t)(at - value)) : zvpool_strdup_simple(env->pool, value);
  if (!h) return ZV_ERROR_ALLOC;
  env->host = h;
  return 0;
}

// [main] host and ip: the listen host, and with '@' the listen list unless one was given.
pd_settings_result host_key(pd_settings_ctx *c, void *record, const char *, const char *value) {
  pd_env *env = (pd_env *)record;
  if (env->host) return PD_SETTINGS_OK;
  if (!strcmp(value, "auto")) {
    env->host = "auto";  // named: even behind a proxy
    env->flags |= PD_FLAG_DETECT_IP;
  } else {
    if (listen_host_set(env, value)) return PD_SETTINGS_FAIL;
    if (strchr(value, '@') && !(env->flags & PD_FLAG_LISTEN_LIST)) {
      if (list_parse_words(c->env, PD_LIST_LISTEN, value)) return PD_SETTINGS_FAIL;
      env->flags |= PD_FLAG_LISTEN_LIST;
    }
  }
  return PD_SETTINGS_OK;
}

pd_settings_result servers_key(pd_settings_ctx *c, void *, const char *, const char *value) {
  return list_parse_words(c->env, PD_LIST_ICE_SERVER, value) ? PD_SETTINGS_FAIL : PD_SETTINGS_OK;
}

pd_settings_result listen_key(pd_settings_ctx *c, void *, const char *, const char *value) {
  pd_env *env = c->env;
  if (list_parse_words(env, PD_LIST_LISTEN, value)) return PD_SETTINGS_FAIL;
  env->flags |= PD_FLAG_LISTEN_LIST;
  if (has_auto_listen(env)) env->flags |= PD_FLAG_DETECT_IP;
  return PD_SETTINGS_OK;
}

// The process record's own keys: where it listens, its data, its mode. Their defaults are the
// start-up's (pd_config_defaults); the rows show them.
const pd_settings_key k_main_keys[] = {
    PD_ROW_FN("host", host_key, .def = "auto", .derived = true, .type = "address[@announced]",
              .doc = "The listen address; auto: the detected one. -l wins over it."),
    PD_ROW_FN("ip", host_key, .def = "auto", .derived = true, .type = "address[@announced]",
              .doc = "The same as host."),
    PD_ROW(pd_env, "data", TEXT, data_dir, .def = ".", .derived = true,
           .doc = "The data directory (database, recordings, uploads); wins over -d."),
    PD_ROW(pd_env, "forced_user", TEXT, forced_user, .doc = "Accepted and ignored."),
    PD_ROW(pd_env, "initial_data", INT, initial_data, .def = "0", .derived = true,
           .doc = "Above 0: once per database (older than its current layout), every HTTP session is dropped at start."),
};
const pd_settings_key k_servers_keys[] = {
    PD_ROW_FN("ice_servers", servers_key, .type = "entries",
              .doc = "[user[:password]@]host[:port][?parameters], given to the clients."),
    PD_ROW_FN("turn_servers", servers_key, .type = "entries", .doc = "The same as ice_servers."),
    PD_ROW_FN("stun_servers", servers_key, .type = "entries", .doc = "The same as ice_servers."),
};
const pd_settings_key k_rtc_keys[] = {
    PD_ROW_FN("listen_announced_ips", listen_key, .def = "auto", .derived = true, .type = "entries",
              .doc = "Media addresses, each listen[@announced], separated by white space or commas; auto: the detected "
                     "one."),
};
const pd_settings_key k_log_keys[] = {
    PD_ROW(pd_env, "verbose", BOOL, log_verbose, .def = "false", .derived = true, .doc = "Logs more of what happens."),
    PD_ROW(pd_env, "report_errors", BOOL, log_report_errors, .def = "true", .derived = true,
           .doc = "Accepted and ignored."),
};

// The process record's own tables (record null: the record being configured); their defaults
// are pd_config_defaults', so they are neither reset nor finished.
const pd_settings_section k_process_sections[] = {
    pd_settings_section_of("main", k_main_keys, (pd_env *)nullptr),
    pd_settings_section_of("servers", k_servers_keys, (pd_env *)nullptr),
    pd_settings_section_of("rtc", k_rtc_keys, (pd_env *)nullptr),
    pd_settings_section_of("log", k_log_keys, (pd_env *)nullptr),
};

// Every table of the configuration, the one list of them: a section may have several, and a
// key goes to the first that names it. The reference prints the sections in the order they
// first come here; the finish steps run in this order: the media's refusals come first, the
// front's (no HTTPS) last.
const pd_settings_section *const k_sections[] = {
    &k_process_sections[0],      &k_process_sections[1],      &k_process_sections[2],
    &k_process_sections[3],
    &pd_media_conf_sections[0],  &pd_media_conf_sections[1],  &pd_media_conf_sections[2],
    &upd_conf_section,           &pdh_ws_conf_section,        &pd_periodic_conf_section,
    &pd_db_conf_section,         &pdh_uploads_conf_section,   &pd_assets_conf_sections[0],
    &pd_assets_conf_sections[1], &acme_conf_section,          &rct_room_conf_sections[0],
    &rct_room_conf_sections[1],  &rct_room_conf_sections[2],  &rec_conf_section,           &rct_room_recording_conf_section,
    &wb_conf_section,            &pd_log_limit_conf_section,  &pdh_conf_section,
};

// Applies the key with the first table of the section that knows it.
int key_dispatch(pd_config_parse *c, const char *section, const char *key, const char *value) {
  pd_settings_ctx ctx{c->env, c->env->pool, section, c->usage};
  bool section_known = false;
  pd_settings_result r = PD_SETTINGS_UNKNOWN;
  auto try_section = [&](const pd_settings_section &s) {
    if (r != PD_SETTINGS_UNKNOWN || strcmp(section, s.name)) return;
    section_known = true;
    r = pd_settings_apply(&s, &ctx, key, value);
  };
  for (const pd_settings_section *s : k_sections) try_section(*s);
  c->usage = ctx.usage;
  if (!section_known) {
    ZVL_WARN(0, "Config: Unknown section: %s", section);
    return 1;
  }
  switch (r) {
    case PD_SETTINGS_OK: return 1;
    case PD_SETTINGS_UNKNOWN: ZVL_WARN(0, "Config: Unknown [%s] section property %s", section, key); return 1;
    case PD_SETTINGS_BAD_BOOL: ZVL_ERROR(0, "Config: Wrong [%s] section property %s value", section, key); return 1;
    case PD_SETTINGS_FAIL: break;
  }
  ZVL_ERROR(ZV_ERROR_ALLOC, "Config: [%s] %s could not be stored", section, key);
  return 0;
}

// Every module's record back to its defaults, for a fresh configuration (records shared by
// several sections are zeroed before any of their defaults is set).
zvrc modules_reset(pd_env *env) {
  for (const pd_settings_section *s : k_sections)
    if (s->record) memset(s->record, 0, s->record_size);
  zvrc rc = 0;
  for (const pd_settings_section *s : k_sections) {
    if (!s->record) continue;
    pd_settings_ctx c{env, env->pool, s->name, nullptr};
    if ((rc = pd_settings_reset(s, &c))) break;
  }
  return rc;
}

// fgets over the text for inih. A line that does not fit inih's buffer (num - 1 bytes with its
// newline) ends the input and is reported by the caller, so a value is never split.
char *line_reader(char *str, int num, void *stream) {
  pd_config_parse *c = (pd_config_parse *)stream;
  if (c->pos >= c->len || c->long_line) return nullptr;
  const char *s = c->text + c->pos;
  const char *nl = (const char *)memchr(s, '\n', c->len - c->pos);
  size_t n = nl ? (size_t)(nl - s) + 1 : c->len - c->pos;
  c->line++;
  if (num < 2 || n > (size_t)num - 1) {
    c->long_line = c->line;
    c->line_limit = num - 2;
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

void getopt_reset() {
  optind = 0;  // glibc: a full re-initialisation
  opterr = 0;
}

void wipe(char *text) {
  if (text) explicit_bzero(text, strlen(text));
}

// Takes VELMO_ADMIN_PASSWORD out of the environment: the entries leave environ, then their
// bytes, name and value, are cleared where the kernel shows them (/proc/PID/environ keeps only
// the block's size). -a wins over it.
zvrc admin_password_from_environment(pd_env *env, bool admin_given) {
  static const char k_name[] = "VELMO_ADMIN_PASSWORD=";
  std::vector<char *> found;
  for (char **e = environ; e && *e; ++e)
    if (!strncmp(*e, k_name, sizeof k_name - 1)) found.push_back(*e);
  if (found.empty()) return 0;
  const char *value = found.front() + sizeof k_name - 1;  // the one getenv would give
  zvrc rc = 0;
  if (!admin_given && value[0] && !(env->admin_password = strdup(value))) rc = ZV_ERROR_ALLOC;
  unsetenv("VELMO_ADMIN_PASSWORD");
  for (char *entry : found) wipe(entry);
  return rc;
}

// The first line of standard input, without its line end; null on failure or an empty line.
char *stdin_line() {
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, stdin);
  if (n < 0) {
    free(line);
    return nullptr;
  }
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  return line;
}

}  // namespace

bool pd_config_port_parse(const char *text, int32_t *out) {
  return pd_settings_port_parse(text, out);
}

const char *pd_config_var_expand(const char *word, void *op) {
  pd_env *env = (pd_env *)op;
  if (!strcmp(word, "{home}")) return getenv("HOME");
  if (!strcmp(word, "{cwd}")) return env->cwd;
  if (!strcmp(word, "{config_file_dir}")) return env->config_file_dir;
  if (!strcmp(word, "{program}")) return env->program;
  return nullptr;
}

zvrc pd_config_list_parse(pd_env *env, int kind, const char *text, size_t n) {
  const size_t none = (size_t)-1;
  pd_list_entry *e = zvpool_new<pd_list_entry>(env->pool);
  if (!e) return ZV_ERROR_ALLOC;
  e->kind = kind;
  size_t at = none;
  for (size_t i = 1; i + 2 <= n; ++i)
    if (text[i] == '@') at = i;
  size_t host_start = 0;
  if (at != none) {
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
  for (size_t j = from; j-- > host_start;) {
    if (text[j] != ':' || j + 1 >= end || text[j + 1] < '1' || text[j + 1] > '9') continue;
    long port = 0;
    for (size_t k = j + 1; k < end && text[k] >= '0' && text[k] <= '9' && port <= 65535; ++k)
      port = port * 10 + (text[k] - '0');
    e->port = port > 0 && port <= 65535 ? (int32_t)port : 0;
    host_end = j;
    break;
  }
  if (!(e->host = zvpool_strndup_simple(env->pool, text + host_start, host_end - host_start))) return ZV_ERROR_ALLOC;
  pd_list_entry **tail = &env->servers;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return 0;
}

int pd_config_ini_handler(void *user, const char *section, const char *key, const char *value) {
  pd_config_parse *c = (pd_config_parse *)user;
  bool secret = !strcmp(key, "router_options") || !strcmp(key, "access_token") || !strcmp(section, "servers");
  if (!secret) {
    bool truncate = false;
    bool warn = !strcmp(section, "db") && !strcmp(key, "truncate") && pd_settings_bool_parse(value, &truncate) && truncate;
    if (warn)
      ZVL_WARN(0, "%s:%s=%s: the database will be emptied when it is opened", section, key, value);
    else
      ZVL_INFO("%s:%s=%s", section, key, value);
  }
  return key_dispatch(c, section, key, value);
}

zvrc pd_config_init(pd_env *env, int argc, char **argv) {
  env->pool = zvpool_create(512);
  env->router_options_buf = zvxstr_create();
  if (!env->pool || !env->router_options_buf) return ZV_ERROR_ALLOC;
  if (pthread_mutex_init(&env->mtx, nullptr)) return ZV_ERROR_THREADING;
  env->mtx_ready = true;
  env->program = zvpool_strdup_simple(env->pool, argc > 0 && argv[0] ? argv[0] : "");
  char buf[4096];
  if (zvp_exec_path(buf, sizeof buf)) buf[0] = '\0';
  env->exe_path = zvpool_strdup_simple(env->pool, buf);
  if (!getcwd(buf, sizeof buf)) return zvrc_with_errno(ZV_ERROR_ERRNO, errno);
  env->cwd = zvpool_strdup_simple(env->pool, buf);
  if (!env->program || !env->exe_path || !env->cwd) return ZV_ERROR_ALLOC;
  env->log_report_errors = true;
  return modules_reset(env);
}

zvrc pd_config_args(pd_env *env, int argc, char **argv, pd_config_status *st) {
  *st = {PD_CONFIG_GO, nullptr};
  getopt_reset();
  int opt;
  bool admin_given = false;
  while ((opt = getopt(argc, argv, ":l:p:c:n:d:a:thvs")) != -1) {
    char *dup = nullptr;
    switch (opt) {
      case 'c':
      case 'd':
      case 'n':
        if (opt == 'n') {
          if (pdh_conf_domain_set(env->pool, optarg)) return ZV_ERROR_ALLOC;
          break;
        }
        if (!(dup = zvpool_strdup_simple(env->pool, optarg))) return ZV_ERROR_ALLOC;
        (opt == 'c' ? env->config_file : env->data_dir) = dup;
        break;
      case 'l':
        if (listen_host_set(env, optarg) || list_parse_words(env, PD_LIST_LISTEN, optarg)) return ZV_ERROR_ALLOC;
        // The given address is the media's too: the detected one is not added beside it.
        env->flags |= PD_FLAG_LISTEN_LIST;
        if (!strcmp(optarg, "auto") || !strcmp(env->host, "auto")) env->flags |= PD_FLAG_DETECT_IP;
        break;
      case 'p': {
        int32_t port = 0;
        if (!pd_settings_port_parse(optarg, &port)) {
          *st = {PD_CONFIG_USAGE, pd_settings_usage_text(env->pool, "-p port", optarg, "a port is 1-65535")};
          return 0;
        }
        pdh_conf_port_set(port);
        break;
      }
      case 'a':
        free(env->admin_password);
        env->admin_password = nullptr;
        if (!strcmp(optarg, "-")) {
          env->admin_password = stdin_line();
        } else {
          env->admin_password = strdup(optarg);
          wipe(optarg);
        }
        admin_given = true;
        if (!env->admin_password || !env->admin_password[0]) {
          *st = {PD_CONFIG_USAGE, "-a: the administrator password must not be empty"};
          return 0;
        }
        break;
      case 't': {
        pd_settings_ctx c{env, env->pool, "db", nullptr};
        if (pd_settings_apply(&pd_db_conf_section, &c, "truncate", "true") != PD_SETTINGS_OK) return ZV_ERROR_FAIL;
        ZVL_WARN(0, "Option -t: the database will be emptied when it is opened");
        break;
      }
      case 's': pdh_conf_behind_proxy_set(true); break;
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
  if (optind < argc) {
    char safe[PD_LOG_TEXT_SIZE];
    pd_log_text(safe, sizeof safe, argv[optind], strlen(argv[optind]));
    *st = {PD_CONFIG_USAGE, zvpool_printf(env->pool, "Unexpected argument: %s", safe)};
    return 0;
  }
  return admin_password_from_environment(env, admin_given);
}

zvrc pd_config_text_parse(pd_env *env, const char *text, size_t len, const char *file_name, pd_config_status *st) {
  *st = {PD_CONFIG_GO, nullptr};
  static const char *const words[] = {"{home}", "{cwd}", "{config_file_dir}", "{program}"};
  zvxstr *x = nullptr;
  zvrc rc = zvu_replace_words(&x, text, (int64_t)len, words, 4, pd_config_var_expand, env);
  if (rc) return zvrc_report(rc);
  pd_config_parse c{};
  c.env = env;
  c.file_name = file_name;
  c.text = zvxstr_data(x);
  c.len = zvxstr_length(x);
  int res = ini_parse_stream(line_reader, &c, pd_config_ini_handler, &c);
  zvxstr_destroy(x);
  if (c.long_line) {
    ZVL_ERROR(ZV_ERROR_OUT_OF_BOUNDS,
              "Failed to load configuration file: %s: line %d (key \"%s\") is longer than %d characters",
              file_name, c.long_line, c.long_key, c.line_limit);
    return ZV_ERROR_OUT_OF_BOUNDS;
  }
  if (c.usage) {
    *st = {PD_CONFIG_USAGE, c.usage};
    return 0;
  }
  if (res != 0) {
    ZVL_ERROR(0, "Failed to load configuration file: %s", file_name);
    if (res > 0) ZVL_ERROR(0, "Configuration file %s: error at line %d", file_name, res);
    return ZV_ERROR_FAIL;
  }
  return 0;
}

zvrc pd_config_file_load(pd_env *env, pd_config_status *st) {
  *st = {PD_CONFIG_GO, nullptr};
  if (!env->data_dir && !(env->data_dir = zvpool_strdup_simple(env->pool, "."))) return ZV_ERROR_ALLOC;
  if (!env->config_file) {
    for (const char *name : {"velmo.ini", "pellidrome.ini"}) {
      FILE *f = fopen(name, "r");
      if (!f) continue;
      fclose(f);
      if (!(env->config_file = zvpool_strdup_simple(env->pool, name))) return ZV_ERROR_ALLOC;
      break;
    }
  }
  if (env->config_file) {
    char *copy = zvpool_strdup_simple(env->pool, env->config_file);
    if (!copy || !(env->config_file_dir = zvpool_strdup_simple(env->pool, dirname(copy)))) return ZV_ERROR_ALLOC;
    char *text = zvu_file_read_all(env->config_file);
    if (!text) {
      int e = errno;
      ZVL_ERROR(zvrc_with_errno(ZV_ERROR_ERRNO, e), "Failed to load configuration file: %s", env->config_file);
      return zvrc_with_errno(ZV_ERROR_ERRNO, e);
    }
    zvrc rc = pd_config_text_parse(env, text, strlen(text), env->config_file, st);
    free(text);
    if (rc || st->action != PD_CONFIG_GO) return rc;
  }
  return pd_config_router_options_check(env);
}

const char *pd_config_router_options_default() {
  return rct_router_options_default();
}

zvrc pd_config_router_options_check(pd_env *env) {
  zvrc rc = 0;
  if (env->router_options_seen && zvxstr_length(env->router_options_buf) > 0) {
    zvpool *tmp = zvpool_create(0);
    zvxstr *out = zvxstr_create();
    KUL_NODE *node = nullptr;
    if (!tmp || !out) {
      rc = ZV_ERROR_ALLOC;
    } else if ((rc = kul_node_from_json(zvxstr_data(env->router_options_buf), &node, tmp)) != 0 ||
               (node->type != KUL_TYPE_OBJECT && node->type != KUL_TYPE_ARRAY)) {
      ZVL_ERROR(rc, "Invalid JSON data for key: router_options: %s", zvxstr_data(env->router_options_buf));
      if (!rc) rc = ZV_ERROR_INVALID_VALUE;
    } else if ((rc = rct_router_options_check(zvxstr_data(env->router_options_buf))) != 0) {
      // Options no router can be made from (not an object, a payload type twice) stop here,
      // not at the first room.
      ZVL_ERROR(rc, "Invalid router options for key: router_options");
    } else if ((rc = kul_node_as_json(node, kul_xstr_printer, out, KUL_PRINT_PRETTY)) == 0) {
      if (!(pd_media_conf_record()->router_options = zvpool_strdup_simple(env->pool, zvxstr_data(out)))) rc = ZV_ERROR_ALLOC;
    }
    zvxstr_destroy(out);
    zvpool_destroy(tmp);
  }
  zvxstr_clear(env->router_options_buf);
  return rc;
}

zvrc pd_config_defaults(pd_env *env, pd_config_status *st) {
  *st = {PD_CONFIG_GO, nullptr};
  zvpool *pool = env->pool;
  wrc_config *media = pd_media_conf_record();
  if (!env->data_dir && !(env->data_dir = zvpool_strdup_simple(pool, "."))) return ZV_ERROR_ALLOC;
  if (!(env->flags & PD_FLAG_LISTEN_LIST)) {
    if (pd_config_list_parse(env, PD_LIST_LISTEN, "auto", 4)) return ZV_ERROR_ALLOC;
    env->flags |= PD_FLAG_DETECT_IP;
  }
  // Behind a proxy the plain HTTP port is the proxy's to reach, on loopback, not the network's.
  if (!env->host && pdh_conf_get()->behind_proxy) {
    env->host = "127.0.0.1";
  } else if (!env->host) {
    if (!(env->host = zvpool_strdup_simple(pool, "auto"))) return ZV_ERROR_ALLOC;
    env->flags |= PD_FLAG_DETECT_IP;
  }
  // Each module derives and checks its own; the first refusal stops the start.
  const char *usage = nullptr;
  for (const pd_settings_section *s : k_sections) {
    if (!s->finish) continue;
    pd_settings_ctx c{env, pool, s->name, usage};
    if (zvrc rc = s->finish(&c, s->record)) return rc;
    usage = c.usage;
  }
  if (usage) {
    *st = {PD_CONFIG_USAGE, *usage ? usage : nullptr};
    return 0;
  }
  if (env->log_verbose) ZVL_INFO("worker:router_options=\n%s", media->router_options ? media->router_options : "");
  if (env->flags & PD_FLAG_DETECT_IP) {
    char *ip = net_host_ip_detect();
    if (ip) {
      env->detected_ip = zvpool_strdup_simple(pool, ip);
      free(ip);
      if (!env->detected_ip) return ZV_ERROR_ALLOC;
      ZVL_INFO("Autodetected external IP address for velmo server: %s", env->detected_ip);
    } else {
      env->detected_ip = "127.0.0.1";
      ZVL_WARN(0,
               "Failed to detect network IP address of velmo server (only interfaces named eth*, en* or wl* count), "
               "fallback to: %s, which only this machine reaches: set [rtc] listen_announced_ips to the server's "
               "address (listen[@announced], e.g. 0.0.0.0@203.0.113.5)",
               env->detected_ip);
    }
  }
  if (!media->router_options) {
    zvxstr_clear(env->router_options_buf);
    if (zvxstr_cat_str(env->router_options_buf, rct_router_options_default())) return ZV_ERROR_ALLOC;
    env->router_options_seen = 1;
    zvrc rc = pd_config_router_options_check(env);
    env->router_options_seen = 0;
    if (rc) return rc;
    if (env->log_verbose) ZVL_INFO("Default router options: %s", media->router_options);
  }
  if (!strcmp(env->host, "auto")) env->host = env->detected_ip ? env->detected_ip : "127.0.0.1";
  return 0;
}

const pd_settings_section *const *pd_config_sections(size_t *n) {
  *n = std::size(k_sections);
  return k_sections;
}

zvrc pd_config_reference(zvxstr *out) {
  zvrc rc = zvxstr_cat_str(out,
                           "# Settings\n\n"
                           "Every section and key of the configuration file (`velmo.ini`), generated from the "
                           "modules' key tables: run `make settings-doc` after changing one. Each section names "
                           "the file that reads it (under `src/`), each table of it where several modules share "
                           "it. A default in angle brackets is computed at start-up. A number outside its range "
                           "is ignored (the default stays); a port that is not 1..65535 stops the start with the "
                           "usage. Sizes in MiB are stored as bytes. A key *accepted and ignored* is one that "
                           "older configuration files set: it is read, so that such a file still starts, and "
                           "changes nothing.\n");
  const char *const header = "| key | type | default | range | meaning |\n|---|---|---|---|---|\n";
  std::vector<const char *> names;
  for (const pd_settings_section *s : k_sections) {
    bool seen = false;
    for (const char *n : names) seen = seen || !strcmp(n, s->name);
    if (!seen) names.push_back(s->name);
  }
  for (const char *name : names) {
    std::vector<const pd_settings_section *> tables;
    for (const pd_settings_section *s : k_sections)
      if (!strcmp(s->name, name)) tables.push_back(s);
    if (!rc) rc = zvxstr_printf(out, "\n## [%s]\n\n", name);
    if (!rc && tables.size() == 1) rc = zvxstr_printf(out, "Read by `%s`.\n\n%s", tables[0]->file, header);
    for (const pd_settings_section *s : tables) {
      if (!rc && tables.size() > 1) rc = zvxstr_printf(out, "Read by `%s`:\n\n%s", s->file, header);
      if (!rc) rc = pd_settings_reference(s, out);
      if (!rc && tables.size() > 1 && s != tables.back()) rc = zvxstr_cat_str(out, "\n");
    }
  }
  return rc;
}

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
  const pd_db_conf *db = pd_db_conf_get();
  ZVL_INFO("Opening %s", path);
  if (db->truncate) ZVL_WARN(0, "Emptying the database %s (-t or [db] truncate)", path);
  out->kv.path = path;
  out->kv.open_flags = db->truncate ? ZVKV_OPEN_TRUNCATE : 0;
  out->kv.wal.enabled = true;
  out->kv.wal.savepoint_sec = 5;
  out->kv.wal.checkpoint_buffer_size = 209715200;
  out->no_wal = false;
  if (db->access_token && db->access_port) {
    // The endpoint refuses an empty token and an address other than loopback (it has no TLS here).
    out->http.enabled = true;
    out->http.port = db->access_port;
    out->http.bind = db->bind;
    out->http.access_token = db->access_token;
    out->http.reader_buffer_size = (size_t)db->access_reader_buffer;
    out->http.reader_hold_ms = db->access_reader_hold_ms;
    ZVL_INFO("Database WS endpoint: ws://%s:%d", db->bind && *db->bind ? db->bind : "localhost", db->access_port);
  }
  return 0;
}

void pd_config_env_dispose(pd_env *env) {
  if (env->mtx_ready) {
    pthread_mutex_destroy(&env->mtx);
    env->mtx_ready = false;
  }
  pd_assets_conf_dispose();
  zvpool_destroy(env->pool);
  env->pool = nullptr;
  zvxstr_destroy(env->router_options_buf);
  env->router_options_buf = nullptr;
  if (env->admin_password) {
    wipe(env->admin_password);
    free(env->admin_password);
    env->admin_password = nullptr;
  }
}
