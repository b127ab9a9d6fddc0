// Benchmark main that prints, after the usual table, the ratio of every rival to ours.
// Register cases as "<case>:ours" and "<case>:<rival>" (arguments may follow after '/').
// Ratio = rival time / our time, so above 1 means we are faster. With repetitions, each side's
// time is the median of its runs. A case with a goal (ratio_goal) prints it and whether it is met.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace velmo_bench {

struct Goal {
  std::string key, rival;
  double at_least;
};
inline std::vector<Goal> &goals() {
  static std::vector<Goal> g;
  return g;
}
// Sets the goal of one case's ratio against one rival; returns 0 so it can start a static.
inline int ratio_goal(const char *key, const char *rival, double at_least) {
  goals().push_back({key, rival, at_least});
  return 0;
}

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
      times_[key][impl].push_back(r.GetAdjustedRealTime());
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %-16s %s\n", "case", "rival", "rival time / our time");
    for (auto &[key, impls] : times_) {
      auto ours = impls.find("ours");
      if (ours == impls.end()) continue;
      double mine = median(ours->second);
      if (mine <= 0) continue;
      for (auto &[impl, t] : impls) {
        if (impl == "ours") continue;
        double ratio = median(t) / mine;
        std::printf("%-48s %-16s %.2f", key.c_str(), impl.c_str(), ratio);
        for (const Goal &g : goals())
          if (g.key == key && g.rival == impl)
            std::printf("  goal >= %.1f: %s", g.at_least, ratio >= g.at_least ? "met" : "NOT met");
        std::printf("\n");
      }
    }
  }

 private:
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> times_;
};

// extra: default flags placed before the command line's (which may override them).
inline int run_main(int argc, char **argv, std::vector<const char *> extra = {}) {
  std::vector<char *> args{argv[0]};
  for (const char *e : extra) args.push_back(const_cast<char *>(e));
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  argc = (int)args.size();
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmo_bench

#define VELMO_BENCH_MAIN() \
  int main(int argc, char **argv) { return velmo_bench::run_main(argc, argv); }
// Each case repeated, the repetitions of all cases shuffled together, so that a busy moment of
// a shared machine falls on both sides alike; ratios from the medians.
#define VELMO_BENCH_MAIN_REPEATED(reps)                                                             \
  int main(int argc, char **argv) {                                                                \
    return velmo_bench::run_main(argc, argv,                                                       \
                                 {"--benchmark_repetitions=" #reps,                                \
                                  "--benchmark_enable_random_interleaving=true"});                \
  }
