// File layers of Zolva: plain, extensible memory-mapped and block-allocated files.
#pragma once

#include "zvlog.h"

// Registers the file layers' error explainers once per process.
[[nodiscard]] zvrc zvfs_init();
