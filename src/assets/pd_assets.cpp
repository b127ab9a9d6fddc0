// Lookup in the embedded asset table.
#include "pd_assets.h"

#include <cstring>

const pd_asset *pd_asset_find(const char *path) {
  if (!path) return nullptr;
  for (const pd_asset *a = pd_assets; a->path; ++a) {
    if (strcmp(a->path, path) == 0) return a;
  }
  return nullptr;
}
