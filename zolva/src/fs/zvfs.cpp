// File layers: registration of the error explainers of the extensible and block files.
#include "zvfs.h"

#include "zvexfile.h"
#include "zvfsmfile.h"

zvrc zvfs_init() {
  zvrc rc = zvfile_init();
  zvrc rc2 = zvexfile_init();
  if (rc2) {
    if (rc) {
      ZVL_ERROR(rc2, "zvexfile_init");
    } else {
      rc = rc2;
    }
  }
  rc2 = zvfsmfile_init();
  if (rc2) {
    if (rc) {
      ZVL_ERROR(rc2, "zvfsmfile_init");
    } else {
      rc = rc2;
    }
  }
  return rc;
}
