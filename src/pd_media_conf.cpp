// The media wing's key tables (see pd_media_conf.h). [worker] router_options lines are
// collected in the process record's buffer and checked after the file; [rtc] ports is a
// range "lowest..highest". Start-up only.
#include "pd_media_conf.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "pd.h"
#include "zvpool.h"
#include "zvxstr.h"

// Maps the keys of three configuration sections, worker, rtc and dtls, onto one shared wrc_config.
// Plain text and integer keys are described by a field offset, while keys needing their own
// parsing name a handler function. Those handlers write into the record they are given, except the
// router options one, which writes to the process environment instead.
wrc_config g_media_cfg;

namespace {

pd_conf_result log_tags_key(pd_conf_ctx *c, void *record, const char *, const char *value) {
  wrc_config *m = (wrc_config *)record;
  return (m->worker_log_tags = zvpool_split(c->pool, value, ",;", true)) ? PD_CONF_OK : PD_CONF_FAIL;
}

// Each value is appended with a newline, so repeated keys add up in file order rather than replace
// one another.
pd_conf_result router_options_key(pd_conf_ctx *c, void *, const char *, const char *value) {
  pd_env *env = c->env;
  env->router_options_seen = 1;
  if (zvxstr_cat_str(env->router_options_buf, value) || zvxstr_cat(env->router_options_buf, "\n", 1))
    return PD_CONF_FAIL;
  return PD_CONF_OK;
}

pd_conf_result max_workers_key(pd_conf_ctx *, void *record, const char *, const char *value) {
  int32_t v = pd_conf_int_parse(value);
  // "auto", zero and negative numbers leave the field as it was, and still count as accepted.
  if (strcmp(value, "auto") && v > 0) ((wrc_config *)record)->max_workers = v;
  return PD_CONF_OK;
}

// "lowest..highest": digits, any run of blanks and dots, digits; the first 31 characters count.
bool rtc_ports_parse(const char *value, int32_t *lo, int32_t *hi) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s", value);
  const char *p = buf;
  while (*p == ' ' || *p == '\t') ++p;
  int32_t *bounds[2] = {lo, hi};
  // With "40000..49999" the first pass stores 40000 in lo and skips the dots, and the second
  // stores 49999 in hi. A side without digits keeps its earlier value.
  for (int i = 0; i < 2; ++i) {
    const char *s = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p > s) {
      char num[16];
      size_t n = (size_t)(p - s);
      // num holds 15 digits and the terminator, so a longer run is refused before the copy.
      if (n >= sizeof num) return false;
      memcpy(num, s, n);
      num[n] = '\0';
      if (!pd_conf_port_parse(num, bounds[i])) return false;
    }
    if (i == 0)
      while (*p == ' ' || *p == '\t' || *p == '.') ++p;
  }
  return true;
}

pd_conf_result rtc_ports_key(pd_conf_ctx *c, void *record, const char *, const char *value) {
  wrc_config *m = (wrc_config *)record;
  // A bad range is reported through c->usage, not the return value, and a message already there is
  // kept.
  if (!rtc_ports_parse(value, &m->rtc_port_min, &m->rtc_port_max) && !c->usage)
    c->usage = pd_conf_usage_text(c->pool, "[rtc] ports", value, "lowest..highest, each 1-65535");
  return PD_CONF_OK;
}

#define MEDIA_TEXT(key, field) {.name = key, .kind = PD_CONF_TEXT, .offset = offsetof(wrc_config, field)}
#define MEDIA_FN(key, f) {.name = key, .kind = PD_CONF_FN, .offset = 0, .fn = f}

const pd_conf_key k_worker_keys[] = {
    MEDIA_TEXT("program", worker_program),
    MEDIA_TEXT("log_level", worker_log_level),
    MEDIA_FN("log_tags", log_tags_key),
    {.name = "command_timeout_sec", .kind = PD_CONF_INT, .offset = offsetof(wrc_config, worker_command_timeout_sec)},
    MEDIA_FN("router_options", router_options_key),
    {.name = "idle_timeout_sec", .kind = PD_CONF_INT, .offset = offsetof(wrc_config, worker_idle_timeout_sec), .min = 1},
    MEDIA_FN("max_workers", max_workers_key),
};
const pd_conf_key k_rtc_keys[] = {
    MEDIA_FN("ports", rtc_ports_key),
};
const pd_conf_key k_dtls_keys[] = {
    MEDIA_TEXT("cert_file", dtls_cert_file),
    MEDIA_TEXT("cert_key_file", dtls_cert_key_file),
};

#undef MEDIA_TEXT
#undef MEDIA_FN

}  // namespace

// All sections point at the same record, so the offsets in every table must be taken from
// wrc_config.
const pd_conf_section pd_media_conf_sections[3] = {
    {.name = "worker", .keys = k_worker_keys, .nkeys = std::size(k_worker_keys), .record = &g_media_cfg,
     .record_size = sizeof g_media_cfg},
    {.name = "rtc", .keys = k_rtc_keys, .nkeys = std::size(k_rtc_keys), .record = &g_media_cfg,
     .record_size = sizeof g_media_cfg},
    {.name = "dtls", .keys = k_dtls_keys, .nkeys = std::size(k_dtls_keys), .record = &g_media_cfg,
     .record_size = sizeof g_media_cfg},
};
