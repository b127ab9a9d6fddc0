// libFuzzer entry point for the query language parser, matcher, apply and projection.
#include "query_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qul_fuzz::query(data, size);
  return 0;
}
