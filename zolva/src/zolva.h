// Library initialisation and version of Zolva.
// zv_init runs once per process; every module that can be used on its own calls it again.
#pragma once

#include "zvlog.h"

// Initialises the library once per process: the generic explainer, the random generator's lock,
// the page size, the generator's seed (from the real-time clock), then the explainers of the
// file layers and of the key-value store. Returns the first failing step's zvrc. Later calls,
// and callers that lose the race, return 0 at once; a failed first call is not retried.
[[nodiscard]] zvrc zv_init();

// The library's version, "1.4.16", and its three parts.
const char *zv_version();
int zv_version_major();
int zv_version_minor();
int zv_version_patch();
