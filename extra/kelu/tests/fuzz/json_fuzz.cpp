// libFuzzer entry point for the JSON text parser and printer.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kelu_fuzz::json(data, size);
  return 0;
}
