// Benchmark main that prints, after the usual table, the ratio of every rival to ours.
// Register cases as "<case>:ours" and "<case>:<rival>" (arguments may follow after '/').
// Ratio = rival time / our time, so above 1 means we are faster.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace velmo_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      size_t colon = name.find(':');
      if (colon == std::string::npos) continue;
      size_t slash = name.find('/', colon);
      std::string impl = name.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
      std::string key = name.substr(0, colon) + (slash == std::string::npos ? "" : name.substr(slash));
      times_[key][impl] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %-16s %s\n", "case", "rival", "rival time / our time");
    for (auto &[key, impls] : times_) {
      auto ours = impls.find("ours");
      if (ours == impls.end() || ours->second <= 0) continue;
      for (auto &[impl, t] : impls)
        if (impl != "ours") std::printf("%-48s %-16s %.2f\n", key.c_str(), impl.c_str(), t / ours->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

inline int run_main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmo_bench

#define VELMO_BENCH_MAIN() \
  int main(int argc, char **argv) { return velmo_bench::run_main(argc, argv); }
