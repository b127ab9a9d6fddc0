// The per-key log limiter: a table of (kind, key) -> lines written and lines left out in the
// current minute. A pass that finds the table's last sweep a second old sweeps it: records whose
// minute ended are dropped, their summaries written after the mutex is let go.
#include "core/pd_log_limit.h"

#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/pd_time.h"
#include "zvlog.h"

namespace {

pd_log_limit_conf conf;

const pd_settings_key k_log_limit_keys[] = {
    PD_ROW(pd_log_limit_conf, "client_lines_per_minute", INT, lines_per_minute, .min = 1, .max = 100000, .def = "10",
           .doc = "Lines one session, address or user can make the server log a minute of each kind; the rest are "
                  "counted."),
};

constexpr int64_t k_window_ms = 60000;
constexpr int64_t k_sweep_ms = 1000;
// Records at most; past them new keys share one record of their kind.
constexpr size_t k_max_recs = 4096;
const char k_others[] = "(others)";

struct rec {
  const pd_log_limit *kind;
  std::string key;
  int64_t start;
  int32_t lines;
  int64_t left_out;
};

struct table {
  std::mutex mtx;
  std::unordered_map<std::string, rec> recs;
  int64_t last_sweep = 0;
};

table &g_table() {
  static table t;
  return t;
}

struct summary {
  const pd_log_limit *kind;
  std::string key;
  int64_t left_out;
};

// Takes the records whose minute ended; those with lines left out become summaries.
void sweep_lk(table &t, int64_t now, std::vector<summary> *out) {
  t.last_sweep = now;
  for (auto it = t.recs.begin(); it != t.recs.end();) {
    rec &r = it->second;
    if (now - r.start < k_window_ms) {
      ++it;
      continue;
    }
    if (r.left_out > 0) {
      try {
        out->push_back({r.kind, std::move(r.key), r.left_out});
      } catch (...) {
        // out of memory: this summary is lost, the record goes all the same
      }
    }
    it = t.recs.erase(it);
  }
}

void write(const std::vector<summary> &s) {
  for (const summary &x : s)
    zvlog(ZVLOG_WARN, 0, nullptr, 0, "\u2026 and %lld more %s %s in the last minute", (long long)x.left_out,
          x.kind->what, x.key.c_str());
}

}  // namespace

const pd_settings_section pd_log_limit_conf_section = pd_settings_section_of("log", k_log_limit_keys, &conf);

const pd_log_limit_conf *pd_log_limit_conf_get() { return &conf; }

bool pd_log_limit_pass(const pd_log_limit *kind, const char *key) {
  if (!kind) return true;
  if (!key) key = "";
  const int32_t allowed = conf.lines_per_minute > 0 ? conf.lines_per_minute : 10;
  table &t = g_table();
  std::vector<summary> done;
  bool pass = true;
  {
    std::lock_guard lk(t.mtx);
    const int64_t now = pd_now_ms();
    if (now - t.last_sweep >= k_sweep_ms) sweep_lk(t, now, &done);
    try {
      std::string id = std::to_string((uintptr_t)kind) + ":" + key;
      auto it = t.recs.find(id);
      if (it == t.recs.end() && t.recs.size() >= k_max_recs) {
        id = std::to_string((uintptr_t)kind) + ":" + k_others;
        it = t.recs.find(id);
        key = k_others;
      }
      if (it == t.recs.end()) {
        if (t.recs.size() < k_max_recs + 64) t.recs.emplace(id, rec{kind, key, now, 1, 0});
      } else if (it->second.lines < allowed) {
        ++it->second.lines;
      } else {
        ++it->second.left_out;
        pass = false;
      }
    } catch (...) {
      // Out of memory: the line is left out uncounted, as the log would be short of it anyway.
      pass = false;
    }
  }
  write(done);
  return pass;
}

void pd_log_limit_flush() {
  table &t = g_table();
  std::vector<summary> done;
  {
    std::lock_guard lk(t.mtx);
    sweep_lk(t, pd_now_ms(), &done);
  }
  write(done);
}

void pd_log_limit_reset() {
  table &t = g_table();
  std::lock_guard lk(t.mtx);
  t.recs.clear();
}
