// The media wing's key tables (see pd_media_conf.h). [worker] router_options lines are
// collected in the process record's buffer and checked after the file; [rtc] ports is a
// range "lowest..highest". The finish step refuses what would make every worker exit at
// start (an unknown log level, one DTLS file of the two, a missing program). Start-up only.
#include "top/pd_media_conf.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/pd_env.h"
#include "zvp.h"
#include "zvpool.h"
#include "zvxstr.h"

namespace {

wrc_config conf;

pd_settings_result log_tags_key(pd_settings_ctx *c, void *record, const char *, const char *value) {
  wrc_config *m = (wrc_config *)record;
  return (m->worker_log_tags = zvpool_split(c->pool, value, ",;", true)) ? PD_SETTINGS_OK : PD_SETTINGS_FAIL;
}

pd_settings_result router_options_key(pd_settings_ctx *c, void *, const char *, const char *value) {
  pd_env *env = c->env;
  env->router_options_seen = 1;
  if (zvxstr_cat_str(env->router_options_buf, value) || zvxstr_cat(env->router_options_buf, "\n", 1))
    return PD_SETTINGS_FAIL;
  return PD_SETTINGS_OK;
}

pd_settings_result max_workers_key(pd_settings_ctx *, void *record, const char *, const char *value) {
  int32_t v = pd_settings_int_parse(value);
  if (strcmp(value, "auto") && v > 0) ((wrc_config *)record)->max_workers = v;
  return PD_SETTINGS_OK;
}

// "lowest..highest": digits, any run of blanks and dots, digits; the first 31 characters count.
bool rtc_ports_parse(const char *value, int32_t *lo, int32_t *hi) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s", value);
  const char *p = buf;
  while (*p == ' ' || *p == '\t') ++p;
  int32_t *bounds[2] = {lo, hi};
  for (int i = 0; i < 2; ++i) {
    const char *s = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p > s) {
      char num[16];
      size_t n = (size_t)(p - s);
      if (n >= sizeof num) return false;
      memcpy(num, s, n);
      num[n] = '\0';
      if (!pd_settings_port_parse(num, bounds[i])) return false;
    }
    if (i == 0)
      while (*p == ' ' || *p == '\t' || *p == '.') ++p;
  }
  return true;
}

pd_settings_result rtc_ports_key(pd_settings_ctx *c, void *record, const char *, const char *value) {
  wrc_config *m = (wrc_config *)record;
  if (!rtc_ports_parse(value, &m->rtc_port_min, &m->rtc_port_max) && !c->usage)
    c->usage = pd_settings_usage_text(c->pool, "[rtc] ports", value, "lowest..highest, each 1-65535");
  return PD_SETTINGS_OK;
}

const pd_settings_key k_worker_keys[] = {
    PD_ROW(wrc_config, "program", TEXT, worker_program,
           .doc = "The media worker program; unset: the built-in one (mode \"w\")."),
    PD_ROW(wrc_config, "log_level", TEXT, worker_log_level, .def = "warn",
           .doc = "The workers' log level: debug, warn, error or none."),
    PD_ROW_FN("log_tags", log_tags_key, .type = "list (, or ;)", .doc = "The workers' log tags."),
    PD_ROW(wrc_config, "command_timeout_sec", INT, worker_command_timeout_sec, .def = "0",
           .doc = "Time a worker has to answer a request; a frozen worker is found and replaced within it; 0 or below: "
                  "30."),
    PD_ROW_FN("router_options", router_options_key, .def = "<built-in codecs>", .derived = true, .type = "JSON",
              .doc = "The routers' media codecs; indented lines continue the value."),
    PD_ROW(wrc_config, "memory_limit_mb", MIB, memory_limit, .min = 0, .def = "0",
           .doc = "Memory the workers' account is kept against; 0: the machine's or its cgroup limit, whichever is "
                  "smaller."),
    PD_ROW(wrc_config, "memory_reserve_mb", MIB, memory_reserve, .min = 0, .def = "256",
           .doc = "Memory of that left to the server and the rest of the machine."),
    PD_ROW(wrc_config, "idle_timeout_sec", INT, worker_idle_timeout_sec, .min = 1, .def = "300",
           .doc = "A worker without routers this long is stopped."),
    PD_ROW_FN("max_workers", max_workers_key, .def = "auto", .derived = true, .type = "integer or auto",
              .doc = "Worker processes at most; auto: 1 with up to 3 processors to run on (affinity, cgroup quota), "
                     "else 2."),
};
const pd_settings_key k_rtc_keys[] = {
    PD_ROW_FN("ports", rtc_ports_key, .def = "10000..59999", .type = "port range",
              .doc = "The ports media is sent and received on: lowest..highest."),
};
const pd_settings_key k_dtls_keys[] = {
    PD_ROW(wrc_config, "cert_file", TEXT, dtls_cert_file,
           .doc = "PEM certificate of the media's DTLS; unset: one made per worker."),
    PD_ROW(wrc_config, "cert_key_file", TEXT, dtls_cert_key_file,
           .doc = "PEM private key of cert_file (both or neither)."),
};

// The media worker exits at start on a log level it does not know or on only one of the two
// DTLS files (or one it cannot read): such settings are refused here with their reason
// instead of failing every room later. Null when the settings are usable.
const char *worker_settings_check(zvpool *pool, const wrc_config *m) {
  static const char *const levels[] = {"debug", "warn", "error", "none"};
  bool level_ok = false;
  for (const char *l : levels)
    if (m->worker_log_level && !strcasecmp(m->worker_log_level, l)) level_ok = true;
  if (!level_ok) return pd_settings_usage_text(pool, "[worker] log_level", m->worker_log_level, "debug, warn, error or none");
  const char *cert = m->dtls_cert_file, *key = m->dtls_cert_key_file;
  if (!cert != !key)
    return cert ? pd_settings_usage_text(pool, "[dtls] cert_file", cert, "cert_key_file must be set too")
                : pd_settings_usage_text(pool, "[dtls] cert_key_file", key, "cert_file must be set too");
  if (cert && access(cert, R_OK) != 0) return pd_settings_usage_text(pool, "[dtls] cert_file", cert, "not a readable file");
  if (key && access(key, R_OK) != 0) return pd_settings_usage_text(pool, "[dtls] cert_key_file", key, "not a readable file");
  return nullptr;
}

zvrc worker_finish(pd_settings_ctx *c, void *) {
  if (conf.worker_program) {
    struct stat sb;
    if (stat(conf.worker_program, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ZVL_ERROR(0, "Config: Worker executable does't exist: %s", conf.worker_program);
      c->usage = "";
      return 0;
    }
  }
  if (conf.rtc_port_min > conf.rtc_port_max) {
    c->usage = zvpool_printf(c->pool, "Invalid [rtc] ports: the lowest port %d is above the highest %d",
                             conf.rtc_port_min, conf.rtc_port_max);
    return c->usage ? 0 : (zvrc)ZV_ERROR_ALLOC;
  }
  if (const char *m = worker_settings_check(c->pool, &conf)) {
    c->usage = m;
    return 0;
  }
  if (conf.worker_command_timeout_sec < 0) conf.worker_command_timeout_sec = 30;
  if (conf.max_workers <= 0) conf.max_workers = zvp_usable_cpu_cores() <= 3 ? 1 : 2;
  ZVL_INFO("Number of workers: %d", conf.max_workers);
  return 0;
}

}  // namespace

wrc_config *pd_media_conf_record() {
  return &conf;
}

// One finish for the three sections: it runs with the last of them.
const pd_settings_section pd_media_conf_sections[3] = {
    pd_settings_section_of("worker", k_worker_keys, &conf),
    pd_settings_section_of("rtc", k_rtc_keys, &conf),
    pd_settings_section_of("dtls", k_dtls_keys, &conf, worker_finish),
};
