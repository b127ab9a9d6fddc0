// Library initialisation and version of Zolva.
// The once flag is set before the steps run and never cleared, so concurrent callers return
// at once (possibly before the winner is done) and a failed start is not retried.
#include "zolva.h"

#include <atomic>

#include "zvfs.h"
#include "zvkv.h"
#include "zvp.h"
#include "zvu.h"

namespace {

std::atomic<int> g_init_once{0};

}  // namespace

zvrc zv_init() {
  int expected = 0;
  if (!g_init_once.compare_exchange_strong(expected, 1)) return 0;
  zvrc rc = zvlog_init();
  if (rc) return rc;
  rc = zvu_init();
  if (rc) return rc;
  rc = zvp_init();
  if (rc) return rc;
  uint64_t ms = 0;
  rc = zvp_time_ms(&ms, false);
  if (rc) return rc;
  // The low 32 bits of the clock with their bytes reversed: the fast-changing byte goes high.
  zvu_rand_seed(__builtin_bswap32((uint32_t)ms));
  rc = zvfs_init();
  if (rc) return rc;
  return zvkv_init();
}

const char *zv_version() {
  return "1.4.16";
}

int zv_version_major() {
  return 1;
}

int zv_version_minor() {
  return 4;
}

int zv_version_patch() {
  return 16;
}
