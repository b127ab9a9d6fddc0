// The velmo server against nginx: a signed-in GET through the whole stack (cookie checked
// against the database, session values and the user document read for every request) of the
// signed-in page, which is the smallest signed-in answer until the web client's JSON routes
// exist, against nginx serving the same bytes as a static file; wrk on loopback with four
// threads (two were the bottleneck), servers and wrk pinned to separate cores. Prints req/s and
// requests per server CPU-second with their ratios (velmo / nginx) and goals. Then sign-ins per
// second per core: sequential sign-ins measured in server CPU time, a flood of sign-ins from 32
// loops with the latency of a bystander's GET meanwhile, and the password hash alone on one
// thread.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rivals.h"
#include "core/pd_db_init.h"

namespace {

using namespace velmo_bench;

const char *k_pw = "bench-password-0123";

std::string sign_in(int port) {
  std::string form = std::string("__username__=admin&__password__=") + k_pw;
  std::string r = http_once(port, "POST /login.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                      "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                      "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  size_t c = r.find("sessionid=\"");
  return c == std::string::npos ? "" : r.substr(c + 11, 32);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// Milliseconds of one GET /robots.txt on a new connection, or -1 when it got no 200.
double robots_ms(int port) {
  auto t0 = std::chrono::steady_clock::now();
  std::string r = http_once(port, "GET /robots.txt HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return r.rfind("HTTP/1.1 200", 0) == 0 ? ms : -1;
}

// Sign-ins from 32 loops at once for 5 s (their hashing has a pool of its own, which answers
// 503 past its queue), and meanwhile the latency of a bystander's GET /robots.txt, against the
// same GET on the idle server.
void sign_in_flood(int port, pid_t server) {
  std::vector<double> idle;
  for (int i = 0; i < 200; ++i) {
    double ms = robots_ms(port);
    if (ms >= 0) idle.push_back(ms);
  }
  std::atomic<bool> done{false};
  std::atomic<long long> ok{0}, refused{0};
  std::vector<std::thread> loops;
  long long t0 = cpu_ticks(server);
  auto w0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i)
    loops.emplace_back([&] {
      while (!done.load()) (sign_in(port).size() == 32 ? ok : refused)++;
    });
  std::vector<double> busy;
  long long lost = 0;
  while (std::chrono::steady_clock::now() - w0 < std::chrono::seconds(5)) {
    double ms = robots_ms(port);
    if (ms >= 0) busy.push_back(ms);
    else ++lost;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  for (std::thread &t : loops) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  double cpu = ticks_to_s(cpu_ticks(server) - t0);
  printf("\nsign-in flood: 32 loops for %.1f s, a bystander's GET /robots.txt every 5 ms\n", wall);
  printf("%-30s %14.2f  (%lld refused or failed)\n", "sign-ins/s (flood)", (double)ok / wall, refused.load());
  printf("%-30s %14.2f\n", "sign-ins per CPU-second", cpu > 0 ? (double)ok / cpu : 0);
  printf("%-30s %14s %14s\n", "bystander GET ms", "idle", "during flood");
  for (double p : {0.5, 0.95, 0.99})
    printf("  p%-27.0f %14.2f %14.2f\n", p * 100, percentile(idle, p), percentile(busy, p));
  if (lost) printf("bystander GETs without an answer: %lld\n", lost);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const cpu_split cpus = cpu_split_halves();
  const std::string &server_cpus = cpus.server, &wrk_cpus = cpus.wrk;
  char tmpl[] = "/tmp/pd-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const int vp = free_port(), np = free_port();

  setenv("VELMO_ADMIN_PASSWORD", k_pw, 1);
  pid_t velmo = spawn({"taskset", "-c", server_cpus, VELMO_EXE, "-s", "-l", "127.0.0.1", "-p", std::to_string(vp), "-d",
                       dir + "/data"},
                      true);
  unsetenv("VELMO_ADMIN_PASSWORD");
  for (int i = 0; i < 200 && !port_open(vp); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::string sid = sign_in(vp);
  if (sid.size() != 32) {
    fprintf(stderr, "sign-in failed; is %s built?\n", VELMO_EXE);
    stop(velmo);
    return 1;
  }
  std::string cookie = "Cookie: sessionid=\"" + sid + "\"";
  std::string page = http_once(vp, "GET / HTTP/1.1\r\nHost: b\r\nConnection: close\r\n" + cookie + "\r\n\r\n");
  size_t body = page.find("\r\n\r\n");
  if (page.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
    fprintf(stderr, "signed-in GET / failed:\n%s\n", page.c_str());
    stop(velmo);
    return 1;
  }
  (void)system(("mkdir -p " + dir + "/www").c_str());
  std::ofstream(dir + "/www/home.html") << page.substr(body + 4);
  pid_t nginx = nginx_start(dir, cpus, 4096,
                            " server {\n  listen 127.0.0.1:" + std::to_string(np) + ";\n  root " + dir + "/www;\n"
                            "  location = /home.html { default_type text/html; }\n }\n",
                            true);
  for (int i = 0; i < 100 && !port_open(np); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  printf("signed-in GET of the %zu-byte signed-in page (no JSON route exists yet), keep-alive, 32 connections from 4 wrk threads\n",
         page.size() - body - 4);
  printf("servers on cpus %s, wrk on cpus %s; medians of %d runs of 5 s (BENCH_RUNS)\n", server_cpus.c_str(),
         wrk_cpus.c_str(), bench_runs());
  wrk_result v, n;
  wrk_turns([&] { return wrk(wrk_cpus, velmo, "http://127.0.0.1:" + std::to_string(vp) + "/", "-t4 -c32 -H '" + cookie + "'"); },
            [&] { return wrk(wrk_cpus, nginx, "http://127.0.0.1:" + std::to_string(np) + "/home.html", "-t4 -c32"); }, &v, &n);
  double v_cpu = v.per_cpu_s(), n_cpu = n.per_cpu_s();
  printf("%-30s %14s %14s %8s  %s\n", "metric", "velmo", "nginx", "ratio", "goal");
  printf("%-30s %14.1f %14.1f %8.3f  %s\n", "req/s", v.rps, n.rps, n.rps > 0 ? v.rps / n.rps : 0, ">= 1.0");
  printf("%-30s %14.1f %14.1f %8.3f  %s\n", "requests per CPU-second", v_cpu, n_cpu, n_cpu > 0 ? v_cpu / n_cpu : 0,
         ">= 1.0");
  if (v.errors || n.errors) printf("errors: velmo %lld, nginx %lld\n", v.errors, n.errors);
  stop(nginx);

  // Sign-ins, one after the other: each costs one password hash on one core.
  const int rounds = 20;
  long long t0 = cpu_ticks(velmo);
  auto w0 = std::chrono::steady_clock::now();
  int ok = 0;
  for (int i = 0; i < rounds; ++i) ok += sign_in(vp).size() == 32;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  double cpu = ticks_to_s(cpu_ticks(velmo) - t0);
  printf("\nsign-ins (%d iterations of PBKDF2-HMAC-SHA256): %d of %d succeeded\n", PD_PASSWORD_ITERATIONS, ok, rounds);
  printf("%-30s %14.2f\n", "sign-ins/s (sequential)", ok / wall);
  printf("%-30s %14.2f\n", "sign-ins per CPU-second", cpu > 0 ? ok / cpu : 0);
  sign_in_flood(vp, velmo);
  stop(velmo);
  char s[PD_SALT_TEXT_MAX], h[PD_PWH_TEXT_MAX];
  auto h0 = std::chrono::steady_clock::now();
  int hashes = 0;
  while (std::chrono::steady_clock::now() - h0 < std::chrono::seconds(2)) {
    if (pd_password_hash(k_pw, strlen(k_pw), nullptr, s, h) == 0) ++hashes;
  }
  double hs = hashes / std::chrono::duration<double>(std::chrono::steady_clock::now() - h0).count();
  printf("%-30s %14.2f\n", "password hashes/s, one core", hs);
  (void)system(("rm -rf " + dir).c_str());
  return 0;
}
