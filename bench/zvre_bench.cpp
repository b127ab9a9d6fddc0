#include "bench_ratio.h"
VELMO_BENCH_MAIN()
