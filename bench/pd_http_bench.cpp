// The velmo server against nginx: a signed-in GET through the whole stack (cookie checked
// against the database, session values and the user document read for every request) of the
// signed-in page, which is the smallest signed-in answer until the web client's JSON routes
// exist, against nginx serving the same bytes as a static file; wrk on loopback, servers and
// wrk pinned to separate cores. Prints req/s and requests per server CPU-second with their
// ratios (velmo / nginx) and goals. Then sign-ins per second per core: sequential sign-ins
// measured in server CPU time, and the password hash alone on one thread.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rivals.h"
#include "pd_db_init.h"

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

  printf("signed-in GET of the %zu-byte signed-in page (no JSON route exists yet), keep-alive, 32 connections\n",
         page.size() - body - 4);
  printf("servers on cpus %s, wrk on cpus %s; 5 s per run\n", server_cpus.c_str(), wrk_cpus.c_str());
  wrk_result v = wrk(wrk_cpus, velmo, "http://127.0.0.1:" + std::to_string(vp) + "/", "-t2 -c32 -H '" + cookie + "'");
  wrk_result n = wrk(wrk_cpus, nginx, "http://127.0.0.1:" + std::to_string(np) + "/home.html", "-t2 -c32");
  double v_cpu = v.cpu_s > 0 ? v.requests / v.cpu_s : 0, n_cpu = n.cpu_s > 0 ? n.requests / n.cpu_s : 0;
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
  stop(velmo);
  printf("\nsign-ins (%d iterations of PBKDF2-HMAC-SHA256): %d of %d succeeded\n", PD_PASSWORD_ITERATIONS, ok, rounds);
  printf("%-30s %14.2f\n", "sign-ins/s (sequential)", ok / wall);
  printf("%-30s %14.2f\n", "sign-ins per CPU-second", cpu > 0 ? ok / cpu : 0);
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
