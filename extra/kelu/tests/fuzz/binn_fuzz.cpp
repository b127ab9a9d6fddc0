// libFuzzer entry point for the binn reader behind kul_from_buf.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kelu_fuzz::binn_bytes(data, size);
  return 0;
}
