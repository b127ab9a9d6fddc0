// Key-value store: initialisation.
#include "zvkv.h"

zvrc zvkv_init() {
  return 0;
}
