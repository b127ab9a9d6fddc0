// File layers: initialisation.
#include "zvfs.h"

zvrc zvfs_init() {
  return 0;
}
