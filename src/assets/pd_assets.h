// Files embedded at build time from src/assets (see embed.cmake): the login page shell, its
// placeholder script and styles, and the signed-in placeholder page. Read-only.
#pragma once

#include <cstddef>

struct pd_asset {
  const char *path;          // "/public.js"
  const char *content_type;
  const char *data;          // NUL-terminated after len bytes
  size_t len;
};

// Ends with an entry whose path is null.
extern const pd_asset pd_assets[];

// The asset at that request path, or null.
const pd_asset *pd_asset_find(const char *path);
