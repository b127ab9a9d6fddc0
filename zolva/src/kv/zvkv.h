// The skip-list key-value store of Zolva.
#pragma once

#include "zvlog.h"

// Registers the store's error explainer once per process.
[[nodiscard]] zvrc zvkv_init();
