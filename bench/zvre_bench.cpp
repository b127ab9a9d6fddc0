// zvre_match of a route-like pattern against std::regex_search (ECMAScript), on a path that
// matches and on paths that fail early and late. Ratios printed by bench_ratio.h.
#include "bench_ratio.h"
#include "zvre.h"

#include <regex>

namespace {

const char *kRoute = "^/api/users/([0-9]+)/files/([a-z0-9_.-]+)$";

const char *kPaths[] = {
    "/api/users/1234567/files/annual-report_2024.v2.pdf",  // match
    "/api/users/1234567/files/Annual-Report.pdf",          // fails near the end
    "/static/app/main.3f9a2c.js",                          // fails at once
};

void BM_zvre(benchmark::State &st) {
  zvre *re = zvre_compile(kRoute);
  const char *path = kPaths[st.range(0)];
  const char *mp[64];
  for (auto _ : st) {
    int k = zvre_match(re, path, mp, 64);
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(mp);
  }
  zvre_destroy(re);
}

void BM_std(benchmark::State &st) {
  std::regex re(kRoute, std::regex::ECMAScript);
  const char *path = kPaths[st.range(0)];
  std::cmatch m;
  for (auto _ : st) {
    bool k = std::regex_search(path, m, re);
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(m);
  }
}

}  // namespace

BENCHMARK(BM_zvre)->Name("route_match:ours")->Arg(0);
BENCHMARK(BM_std)->Name("route_match:std")->Arg(0);
BENCHMARK(BM_zvre)->Name("route_late_miss:ours")->Arg(1);
BENCHMARK(BM_std)->Name("route_late_miss:std")->Arg(1);
BENCHMARK(BM_zvre)->Name("route_early_miss:ours")->Arg(2);
BENCHMARK(BM_std)->Name("route_early_miss:std")->Arg(2);

VELMO_BENCH_MAIN()
