// Library initialisation and version of Zolva.
#pragma once

#include "zvlog.h"

// Initialises the library once per process (explainers, random generator, page size, seed).
// Later calls, and callers that lose the race, return 0 at once.
[[nodiscard]] zvrc zv_init();

const char *zv_version();
int zv_version_major();
int zv_version_minor();
int zv_version_patch();
