// Signalling channel benchmark against the real executable on 127.0.0.1 (a driver, not a
// Google Benchmark). 1) Holds PD_WS_BENCH_SESSIONS (2000) authenticated sessions at once, each
// sending {"cmd":"ping","hook":...} every 20 s at staggered offsets for PD_WS_BENCH_HOLD_SEC
// (45) seconds; prints the server's RSS per session and its CPU use while holding. 2) Runs
// rounds of 100 parallel connects (upgrade + ticket) and prints the latency from the connect
// to the "{}" answer, p50 and p99. The descriptor limit is raised for the driver and the server.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pd_server.h"
#include "pd_ws_client.h"

namespace {

// One signed-in session id supplies a separate ticket for each WebSocket connection. The first
// phase opens all sessions from a few threads, then a single thread sends their pings and drains
// replies while the server's memory and CPU time are sampled from /proc. Those clients are
// destroyed before the second phase, which releases batches of threads together and collects
// connect latencies. A failed opening in the first phase ends the program; in the second it is
// counted and makes the exit status 1.
const char *k_pw = "Bench-pass-0123456789";
using clk = std::chrono::steady_clock;

// Unset, non-numeric, zero and negative values all give the default, so the session count used as
// a divisor is at least 1.
int env_int(const char *name, int dflt) {
  const char *v = getenv(name);
  return v && atoi(v) > 0 ? atoi(v) : dflt;
}

long rss_kib(pid_t pid) {
  std::string st = pd_test::file_read("/proc/" + std::to_string(pid) + "/status");
  size_t p = st.find("VmRSS:");
  return p == std::string::npos ? -1 : atol(st.c_str() + p + 6);
}

// utime + stime of the process in seconds.
double cpu_sec(pid_t pid) {
  std::string st = pd_test::file_read("/proc/" + std::to_string(pid) + "/stat");
  // The process name sits in parentheses and may itself contain spaces or a closing parenthesis,
  // so fields are counted from the last one.
  size_t p = st.rfind(')');
  if (p == std::string::npos) return 0;
  unsigned long ut = 0, stt = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  const char *s = st.c_str() + p + 2;
  // The cursor starts at field 3 and moves eleven fields, which puts it on utime, with stime next.
  for (int field = 3; field < 14 && *s; ++field) s = strchr(s, ' ') + 1;
  sscanf(s, "%lu %lu", &ut, &stt);
  return (double)(ut + stt) / (double)sysconf(_SC_CLK_TCK);
}

std::vector<std::string> tickets(const pd_test::PdServer &s, const std::string &sid, int n) {
  std::vector<std::string> out((size_t)n);
  std::atomic<int> next{0};
  std::vector<std::thread> th;
  for (int i = 0; i < 8; ++i) {
    th.emplace_back([&] {
      // fetch_add hands each index to one thread. The vector already has its full size, so threads
      // write separate elements and need no lock.
      for (int k; (k = next.fetch_add(1)) < n;) out[(size_t)k] = pd_test::ticket_of(s, sid);
    });
  }
  for (auto &t : th) t.join();
  return out;
}

bool open_session(pd_test::WsClient &c, int port, const std::string &ticket) {
  // The order is fixed: upgrade, ticket as the first message, then the answer within 10 seconds.
  // The first failing step skips the rest.
  return c.open(port, "/ws/channel") == 101 && c.send_text(ticket) && c.read_text(10000) == "{}";
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // This rounds to the nearest index: for 1,000 samples, q = 0.99 gives 989.51 and so index 989.
  size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  const int n = env_int("PD_WS_BENCH_SESSIONS", 2000);
  const int hold = env_int("PD_WS_BENCH_HOLD_SEC", 45);
  const int parallel = 100, rounds = env_int("PD_WS_BENCH_ROUNDS", 10);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // A process may raise its soft limit to the hard one without privileges. This comes before the
  // server is started because a child inherits the limit. With 2,000 sessions the check below
  // requires at least 2,256 descriptors.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < (rlim_t)n + 256) {
    fprintf(stderr, "descriptor limit %lu too low for %d sessions\n", (unsigned long)rl.rlim_cur, n);
    return 1;
  }

  pd_test::PdServer s;
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  if (!s.start(o)) {
    fprintf(stderr, "server did not start:\n%s", s.log().c_str());
    return 1;
  }
  std::string sid = pd_test::sign_in(s, "admin", k_pw);
  if (sid.empty()) {
    fprintf(stderr, "sign-in failed:\n%s", s.log().c_str());
    return 1;
  }
  printf("pd_ws_bench: %d sessions, %d s hold, ping every 20 s; %d x %d parallel connects\n", n, hold, rounds,
         parallel);

  // ---- Held sessions ----
  std::vector<std::string> t = tickets(s, sid, n);
  // The baseline is read after the tickets are issued, so memory the server takes for issuing them
  // is not charged to the sessions.
  long rss0 = rss_kib(s.pid());
  std::vector<std::unique_ptr<pd_test::WsClient>> cs((size_t)n);
  std::atomic<int> next{0}, failed{0};
  auto t_open = clk::now();
  {
    std::vector<std::thread> th;
    for (int i = 0; i < 16; ++i) {
      th.emplace_back([&] {
        for (int k; (k = next.fetch_add(1)) < n;) {
          cs[(size_t)k] = std::make_unique<pd_test::WsClient>();
          if (!open_session(*cs[(size_t)k], s.port(), t[(size_t)k])) failed.fetch_add(1);
        }
      });
    }
    for (auto &x : th) x.join();
  }
  double open_s = std::chrono::duration<double>(clk::now() - t_open).count();
  // The figures below divide by n, so they hold only if every session opened.
  if (failed.load()) {
    fprintf(stderr, "%d sessions failed to open\n%s", failed.load(), s.log().substr(0, 4000).c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = rss_kib(s.pid());
  printf("  opened %d sessions in %.2f s; server RSS %ld KiB -> %ld KiB: %.1f KiB per session\n", n, open_s, rss0, rss1,
         (double)(rss1 - rss0) / n);

  double cpu0 = cpu_sec(s.pid());
  auto h0 = clk::now();
  std::vector<clk::time_point> due((size_t)n);
  // Offsets spread the first pings over 20 s: 2,000 sessions are 10 ms apart, the last at 19,990
  // ms. The 64-bit product keeps large session counts from overflowing.
  for (int i = 0; i < n; ++i) due[(size_t)i] = h0 + std::chrono::milliseconds((int64_t)20000 * i / n);
  long sent = 0, replies = 0;
  std::vector<pollfd> pfds((size_t)n);
  while (clk::now() - h0 < std::chrono::seconds(hold)) {
    auto now = clk::now();
    for (int i = 0; i < n; ++i) {
      if (now >= due[(size_t)i]) {
        cs[(size_t)i]->send_text("{\"cmd\":\"ping\",\"hook\":\"b" + std::to_string(i) + "\"}");
        ++sent;
        // The next time is counted from the scheduled one, not from now, so delays do not
        // accumulate and the stagger holds. In 45 s, sessions with offsets under 5 s ping three
        // times and the others twice, about 4,500 pings in all.
        due[(size_t)i] += std::chrono::seconds(20);
      }
      pfds[(size_t)i] = pollfd{cs[(size_t)i]->fd(), POLLIN, 0};
    }
    // The 50 ms timeout brings the loop back to look for due pings even when no reply arrives.
    if (poll(pfds.data(), pfds.size(), 50) > 0) {
      for (int i = 0; i < n; ++i) {
        if (!(pfds[(size_t)i].revents & POLLIN)) continue;
        // Reading with no wait until no frame is left drains everything that has arrived; only
        // text frames, opcode 1, count as replies.
        for (pd_test::WsFrame f; (f = cs[(size_t)i]->read(0)).kind == pd_test::WsFrame::FRAME;) replies += f.opcode == 1;
      }
    }
  }
  double held = std::chrono::duration<double>(clk::now() - h0).count();
  double cpu = cpu_sec(s.pid()) - cpu0;
  printf("  held %.0f s: %ld pings, %ld replies; server CPU %.3f s = %.2f%% of one core (%.1f us per ping)\n", held, sent,
         replies, cpu, 100.0 * cpu / held, sent ? 1e6 * cpu / (double)sent : 0.0);
  // Memory is read while the sessions are still open; they are released just after the print.
  long rss2 = rss_kib(s.pid());
  printf("  server RSS after holding: %ld KiB (%.1f KiB per session over the start)\n", rss2, (double)(rss2 - rss0) / n);
  cs.clear();

  // ---- Parallel connects ----
  std::vector<double> lat;
  std::mutex lat_mtx;
  for (int r = 0; r < rounds; ++r) {
    // Tickets are fetched before the threads start, so the latency covers only the connection and
    // the ticket exchange.
    std::vector<std::string> rt = tickets(s, sid, parallel);
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    std::vector<std::thread> th;
    // Clients stay alive until the round ends, so sessions that finish early remain while the
    // others connect.
    std::vector<std::unique_ptr<pd_test::WsClient>> keep((size_t)parallel);
    for (int i = 0; i < parallel; ++i) {
      th.emplace_back([&, i] {
        {
          std::unique_lock lk(m);
          ++ready;
          cv.notify_all();
          // Each thread reports ready and waits here for go, which main sets once all have
          // arrived. Thread creation thus stays out of the latency and the connects begin
          // together.
          cv.wait(lk, [&] { return go; });
        }
        keep[(size_t)i] = std::make_unique<pd_test::WsClient>();
        auto a = clk::now();
        bool ok = open_session(*keep[(size_t)i], s.port(), rt[(size_t)i]);
        double ms = std::chrono::duration<double, std::milli>(clk::now() - a).count();
        // The lock is taken after the time has been measured, so waiting for other threads is not
        // counted.
        std::lock_guard lk(lat_mtx);
        if (ok) {
          lat.push_back(ms);
        } else {
          failed.fetch_add(1);
        }
      });
    }
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return ready == parallel; });
      go = true;
      // Workers and main wait on the same condition variable, so waking just one waiter could
      // leave the rest of the batch blocked.
      cv.notify_all();
    }
    for (auto &x : th) x.join();
  }
  // Failed connects are left out of the percentiles. The counter was zero when this phase began,
  // so it shows this phase's failures alone.
  printf("  connect + ticket to {} under %d parallel connects: p50 %.2f ms, p99 %.2f ms (%zu samples, %d failed)\n",
         parallel, pct(lat, 0.50), pct(lat, 0.99), lat.size(), failed.load());
  int st = s.stop();
  if (st != 0) {
    fprintf(stderr, "server exit status %d\n", st);
    return 1;
  }
  return failed.load() ? 1 : 0;
}
