// The database endpoint: GET of one document by id under wrk against nginx serving the same
// JSON as a static file (req/s and p99 latency, with their ratios endpoint / nginx), then a
// 100,000-document streamed query read at 100 KB/s by a slow client: documents per second and
// the endpoint process's memory (peak anonymous RSS while streaming against the size of the
// answer). The endpoint runs in a child process pinned to half the processors it was given; wrk and nginx as in
// pd_http_bench. Everything on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rivals.h"
#include "kelu.h"
#include "kur.h"

namespace {

using namespace velmo_bench;

const char k_token[] = "bench-token-5c1d";
constexpr int k_docs = 100000;

void pin(const std::string &cpus) {
  const cpu_set_t set = cpus_of(cpus);
  (void)sched_setaffinity(0, sizeof set, &set);  // a bench on fewer processors still runs
}

// The endpoint process: fills the database, says "ready" on the pipe, serves until SIGTERM.
[[noreturn]] void endpoint_main(const std::string &dir, int port, const std::string &cpus, int ready_fd) {
  pin(cpus);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the endpoint's threads inherit the mask
  std::string path = dir + "/bench.db";
  KELU_OPTS o{};
  o.kv.path = path.c_str();
  o.http.enabled = true;
  o.http.port = port;
  o.http.bind = "127.0.0.1";
  o.http.access_token = k_token;
  KELU *db = nullptr;
  KUR *kur = nullptr;
  if (kelu_open(&o, &db) || kur_start(db, &kelu_opts(db)->http, &kur)) _exit(2);
  for (int i = 1; i <= k_docs; ++i) {
    KUL *k = nullptr;
    char json[128];
    snprintf(json, sizeof json, "{\"i\":%d,\"name\":\"user-%06d\",\"room\":%d,\"on\":true}", i, i, i % 97);
    if (kul_from_json(&k, json) || kelu_put(db, "c", k, i)) _exit(3);
    kul_destroy(&k);
  }
  (void)!write(ready_fd, "r", 1);
  int sig = 0;
  sigwait(&set, &sig);
  kur_shutdown(kur);
  (void)kelu_close(&db);
  _exit(0);
}

long status_kb(pid_t pid, const char *key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  }
  return -1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const cpu_split cpus = cpu_split_halves();
  const std::string &server_cpus = cpus.server, &wrk_cpus = cpus.wrk;
  char tmpl[] = "/tmp/kur-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const int kp = free_port(), np = free_port();

  int pfd[2];
  if (pipe(pfd)) return 1;
  pid_t ep = fork();
  if (ep == 0) endpoint_main(dir, kp, server_cpus, pfd[1]);
  close(pfd[1]);
  char c;
  if (read(pfd[0], &c, 1) != 1) {
    fprintf(stderr, "the endpoint did not start\n");
    stop(ep);
    return 1;
  }
  const std::string auth = std::string("X-Access-Token: ") + k_token;
  std::string r = http_once(kp, "GET /c/4242 HTTP/1.1\r\nHost: b\r\nConnection: close\r\n" + auth + "\r\n\r\n");
  size_t body = r.find("\r\n\r\n");
  if (r.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
    fprintf(stderr, "GET /c/4242 failed:\n%s\n", r.c_str());
    stop(ep);
    return 1;
  }
  const std::string json = r.substr(body + 4);
  (void)system(("mkdir -p " + dir + "/www/c").c_str());
  std::ofstream(dir + "/www/c/4242") << json;
  pid_t nginx = nginx_start(dir, cpus, 4096,
                            " server {\n  listen 127.0.0.1:" + std::to_string(np) + ";\n  root " + dir + "/www;\n"
                            "  location /c/ { default_type application/json; }\n }\n",
                            true);
  for (int i = 0; i < 100 && !port_open(np); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  printf("GET of one %zu-byte document by id, keep-alive, 32 connections; servers on cpus %s, wrk on cpus %s; 5 s\n",
         json.size(), server_cpus.c_str(), wrk_cpus.c_str());
  wrk_result k = wrk(wrk_cpus, 0, "http://127.0.0.1:" + std::to_string(kp) + "/c/4242",
                     "--latency -t2 -c32 -H '" + auth + "'");
  wrk_result n = wrk(wrk_cpus, 0, "http://127.0.0.1:" + std::to_string(np) + "/c/4242", "--latency -t2 -c32");
  stop(nginx);
  printf("%-22s %12s %12s %8s\n", "metric", "endpoint", "nginx", "ratio");
  printf("%-22s %12.1f %12.1f %8.3f\n", "req/s", k.rps, n.rps, n.rps > 0 ? k.rps / n.rps : 0);
  printf("%-22s %12.3f %12.3f %8.3f\n", "p99 latency (ms)", k.p99_ms, n.p99_ms, n.p99_ms > 0 ? k.p99_ms / n.p99_ms : 0);
  if (k.errors || n.errors) printf("errors: endpoint %lld, nginx %lld\n", k.errors, n.errors);

  // The streamed query, read at 100 KB/s: 10 KB every 100 ms through a small receive window.
  const long anon_before = status_kb(ep, "RssAnon:");
  int s = connect_to(kp, 16384);
  std::string req = "POST / HTTP/1.1\r\nHost: b\r\nConnection: close\r\n" + auth +
                    "\r\nContent-Length: 4\r\n\r\n@c/*";
  (void)!send(s, req.data(), req.size(), MSG_NOSIGNAL);
  auto t0 = std::chrono::steady_clock::now();
  long long bytes = 0, docs = 0;
  long anon_peak = anon_before;
  char buf[10240];
  for (;;) {
    auto tick = std::chrono::steady_clock::now();
    size_t got = 0;
    bool done = false;
    while (got < sizeof buf) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) {
        done = true;
        break;
      }
      ssize_t m = recv(s, buf + got, sizeof buf - got, 0);
      if (m <= 0) {
        done = true;
        break;
      }
      docs += std::count(buf + got, buf + got + m, '\t');
      got += (size_t)m;
    }
    bytes += (long long)got;
    anon_peak = std::max(anon_peak, status_kb(ep, "RssAnon:"));
    if (done) break;
    std::this_thread::sleep_until(tick + std::chrono::milliseconds(100));
  }
  close(s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("\nstreamed query of %d documents read at 100 KB/s\n", k_docs);
  printf("%-34s %lld\n", "documents received", docs);
  printf("%-34s %.1f\n", "documents per second", docs / secs);
  printf("%-34s %.1f KB/s over %.1f s\n", "read rate", bytes / 1024.0 / secs, secs);
  printf("%-34s %.1f MB\n", "answer size", bytes / 1048576.0);
  printf("%-34s %ld KB before, %ld KB peak (+%ld KB); kept for a reader: up to 32768 KB\n", "endpoint anonymous RSS",
         anon_before, anon_peak, anon_peak - anon_before);
  printf("%-34s %ld KB\n", "endpoint peak RSS (VmHWM)", status_kb(ep, "VmHWM:"));
  stop(ep);
  (void)system(("rm -rf " + dir).c_str());
  return docs == k_docs ? 0 : 1;
}
