// The memory limit of the machine and of its cgroups, read once and kept.
#include "media/wrc/wrc_mem.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "media/wrc/wrc.h"
#include "zvlog.h"

namespace {

// The first number of the file (a limit in bytes); false when it is missing, "max" or empty.
bool file_bytes(const std::string &path, int64_t *out) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return false;
  char line[64] = {};
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!ok || line[0] < '0' || line[0] > '9') return false;
  char *end = nullptr;
  unsigned long long v = strtoull(line, &end, 10);
  // v1 says "no limit" with a page-rounded INT64_MAX.
  if (v >= (unsigned long long)INT64_MAX / 2) return false;
  *out = (int64_t)v;
  return true;
}

// The smallest limit of the file name in dir and in each of its parents up to base.
void walk_up(const std::string &base, std::string path, const char *name, int64_t *limit) {
  for (;;) {
    int64_t v = 0;
    if (file_bytes(base + path + "/" + name, &v) && v < *limit) *limit = v;
    if (path.empty() || path == "/") break;
    size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
  }
}

std::once_flag g_once;
int64_t g_detected = 0;

}  // namespace

zvrc wrc_mem_limit_read(const char *meminfo, const char *self_cgroup, const char *cgroup_root, int64_t *out) {
  *out = 0;
  FILE *f = fopen(meminfo, "r");
  if (!f) return ZV_ERROR_NOT_EXISTS;
  char line[256];
  int64_t limit = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (sscanf(line, "MemTotal: %llu kB", &kb) == 1) {
      limit = (int64_t)kb * 1024;
      break;
    }
  }
  fclose(f);
  if (limit <= 0) return ZV_ERROR_NOT_EXISTS;
  if ((f = fopen(self_cgroup, "r"))) {
    const std::string root = cgroup_root;
    while (fgets(line, sizeof line, f)) {
      // "<id>:<controllers>:<path>": v2 has id 0 and no controllers, v1 names "memory".
      char *c1 = strchr(line, ':');
      char *c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
      if (!c2) continue;
      std::string controllers(c1 + 1, c2), path(c2 + 1);
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      if (controllers.empty()) {
        walk_up(root, path, "memory.max", &limit);
      } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
        walk_up(root + "/memory", path, "memory.limit_in_bytes", &limit);
      }
    }
    fclose(f);
  }
  *out = limit;
  return 0;
}

int64_t wrc_mem_budget() {
  const wrc_config *cfg = wrc_config_get();
  int64_t limit = cfg->memory_limit;
  if (limit <= 0) {
    std::call_once(g_once, [] {
      zvrc rc = wrc_mem_limit_read("/proc/meminfo", "/proc/self/cgroup", "/sys/fs/cgroup", &g_detected);
      if (rc) ZVL_WARN(rc, "Memory of the machine not known: media workers are not bounded by it");
      else ZVL_INFO("Memory for the media workers: %" PRId64 " MiB less the reserve", g_detected >> 20);
    });
    if (g_detected <= 0) return INT64_MAX;
    limit = g_detected;
  }
  return limit - cfg->memory_reserve;
}
