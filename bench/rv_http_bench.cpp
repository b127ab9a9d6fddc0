// HTTP server benchmark against nginx, both driven by wrk on loopback in the same run, servers
// and wrk pinned to separate cores. Our server runs with the production settings (one pool
// thread per core it may run on, 32 events per wait), nginx with one worker per such core.
// Prints keep-alive and close req/s, 1 MiB throughput, p99 latency and requests per server
// CPU-second, with ratios (ours / nginx; latency: nginx / ours, so above 1 always means we do
// better) and the goal beside the ratios that have one. TLS handshakes are counted apart: full
// ones from a client that never offers a session, resumed ones from a client that offers the
// session of its first connection (both servers keep sessions by id, no tickets: ours has none).
// Then: 1100 concurrent TLS connections, and the CPU cost of 1000 idle keep-alive connections.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <atomic>

#include "bench_rivals.h"
#include "rv_http_server.h"
#include "rv_poller.h"

namespace {

using namespace velmo_bench;

const char HELLO[] = "Hello, world\n";  // 13 bytes
std::string g_big(1024 * 1024, 'b');

bool on_chunk(rv_http_request *req, bool *again) {
  if (req->user_slot++ == 0) return rv_http_response_chunk_write(req, "world\n", 6, on_chunk, again) == 0;
  return rv_http_response_chunk_end(req) == 0;
}

bool handler(rv_http_request *req) {
  if (rv_http_request_target_is(req, "/big", -1)) {
    return rv_http_response_write(req, 200, "application/octet-stream", g_big.data(), (int64_t)g_big.size());
  }
  if (rv_http_request_target_is(req, "/chunked", -1)) {
    req->user_slot = 0;
    return rv_http_response_chunk_write(req, "Hello, ", 7, on_chunk, nullptr) == 0;
  }
  return rv_http_response_write(req, 200, "text/plain", HELLO, 13);
}

rv_poller *g_poller = nullptr;

int serve(int plain_port, int tls_port, const std::string &dir) {
  if (rv_poller_create(0, 32, &g_poller)) return 1;
  std::string crt = dir + "/cert.pem", key = dir + "/key.pem";
  rv_http_server_spec spec{};
  spec.request_handler = handler;
  spec.poller = g_poller;
  spec.listen = "127.0.0.1";
  spec.listen_backlog = 4096;
  spec.port = plain_port;
  int fd;
  if (rv_http_server_create(&spec, &fd)) return 2;
  spec.port = tls_port;
  spec.ssl = rv_http_server_ssl_spec{crt.c_str(), key.c_str(), -1, -1, false, false};
  if (rv_http_server_create(&spec, &fd)) return 3;
  signal(SIGTERM, [](int) { rv_poller_shutdown_request(g_poller); });
  rv_poller_poll(g_poller);
  rv_poller_destroy(&g_poller);
  return 0;
}

// Opens n keep-alive connections that each made one request, then measures the server's CPU.
double idle_cpu_percent(pid_t server, int port, int n) {
  std::vector<int> fds;
  const std::string req = "GET /hello HTTP/1.1\r\nHost: b\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    int s = connect_to(port);
    if (s < 0) continue;
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
      char buf[512];
      (void)!recv(s, buf, sizeof(buf), 0);
    }
    fds.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long long t0 = cpu_ticks(server);
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long long t1 = cpu_ticks(server);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  for (int s : fds) close(s);
  if ((int)fds.size() != n) fprintf(stderr, "only %zu of %d idle connections opened\n", fds.size(), n);
  return 100.0 * ticks_to_s(t1 - t0) / wall;
}

struct hs_result {
  long long handshakes = 0;
  long long errors = 0;
  double cpu_s = 0;  // the server's
  double wall_s = 0;
};

// TLS 1.2 connections, each a handshake, one "Connection: close" request and its answer, from
// `threads` client threads on the given cores for `secs` seconds. With resume every connection
// after a thread's first offers that first connection's session (a handshake the server did not
// resume counts as an error).
hs_result tls_handshakes(const std::string &cpus, pid_t server, int port, bool resume, int threads, int secs) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::atomic<long long> ok{0}, bad{0};
  std::atomic<bool> done{false};
  const cpu_set_t set = cpus_of(cpus);
  const std::string req = "GET /hello HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  auto client = [&] {
    (void)sched_setaffinity(0, sizeof(set), &set);
    SSL_SESSION *sess = nullptr;
    while (!done.load()) {
      int s = connect_to(port);
      if (s < 0) {
        bad++;
        continue;
      }
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, s);
      if (resume && sess) SSL_set_session(ssl, sess);
      bool good = SSL_connect(ssl) == 1 && SSL_write(ssl, req.data(), (int)req.size()) == (int)req.size();
      char buf[1024];
      int n, got = 0;
      while (good && (n = SSL_read(ssl, buf, sizeof buf)) > 0) got += n;
      good = good && got > 0;
      if (good && resume && sess && !SSL_session_reused(ssl)) good = false;
      if (good && resume && !sess) sess = SSL_get1_session(ssl);
      (good ? ok : bad)++;
      SSL_shutdown(ssl);
      SSL_free(ssl);
      close(s);
    }
    if (sess) SSL_SESSION_free(sess);
  };
  long long t0 = cpu_ticks(server);
  auto w0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back(client);
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  done = true;
  for (auto &t : ts) t.join();
  hs_result r;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  r.cpu_s = ticks_to_s(cpu_ticks(server) - t0);
  r.handshakes = ok.load();
  r.errors = bad.load();
  SSL_CTX_free(ctx);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::string(argv[1]) == "serve") return serve(atoi(argv[2]), atoi(argv[3]), argv[4]);
  signal(SIGPIPE, SIG_IGN);
  const cpu_split cpus = cpu_split_halves();
  const std::string &server_cpus = cpus.server, &wrk_cpus = cpus.wrk;
  char tmpl[] = "/tmp/rv-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
  {
    std::ofstream(dir + "/hello") << HELLO;
    std::ofstream(dir + "/big") << g_big;
    std::ofstream(dir + "/chunked.html") << "Hello, <!--# echo var=\"ssi_world\" default=\"world\" -->\n";
  }
  const int rv_plain = free_port(), rv_tls = free_port(), ng_plain = free_port(), ng_tls = free_port();
  std::string ng_body;
  {
    std::ostringstream conf;
    conf << " ssl_protocols TLSv1.2; ssl_prefer_server_ciphers off; ssl_session_cache shared:SSL:16m;"
         << " ssl_session_tickets off;\n"
         << " ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384;\n"
         << " server {\n  listen 127.0.0.1:" << ng_plain << ";\n  listen 127.0.0.1:" << ng_tls << " ssl;\n"
         << "  ssl_certificate " << dir << "/cert.pem; ssl_certificate_key " << dir << "/key.pem;\n"
         << "  root " << dir << ";\n  location = /hello { default_type text/plain; }\n"
         << "  location = /big { default_type application/octet-stream; }\n"
         << "  location = /chunked { ssi on; default_type text/plain; alias " << dir << "/chunked.html; }\n }\n";
    ng_body = conf.str();
  }
  char self[4096];
  ssize_t sl = readlink("/proc/self/exe", self, sizeof(self) - 1);
  self[sl > 0 ? sl : 0] = 0;
  pid_t rv = spawn({"taskset", "-c", server_cpus, self, "serve", std::to_string(rv_plain), std::to_string(rv_tls), dir},
                   false);
  pid_t ng = nginx_start(dir, cpus, 8192, ng_body, false);
  for (int i = 0; i < 100 && !(port_open(rv_plain) && port_open(rv_tls) && port_open(ng_plain) && port_open(ng_tls)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  printf("servers on cpus %s, wrk on cpus %s; medians of %d runs of 5 s (BENCH_RUNS)\n", server_cpus.c_str(),
         wrk_cpus.c_str(), bench_runs());
  printf("%-28s %14s %14s %8s\n", "metric", "ours", "nginx", "ratio");
  auto line = [](const char *name, double ours, double theirs, bool lower_better, const char *goal = nullptr) {
    double ratio = lower_better ? (ours > 0 ? theirs / ours : 0) : (theirs > 0 ? ours / theirs : 0);
    printf("%-28s %14.1f %14.1f %8.2f%s%s\n", name, ours, theirs, ratio, goal ? "  goal " : "", goal ? goal : "");
  };
  struct scenario {
    const char *name;
    const char *path;
    bool tls;
    int conns;
    const char *extra;
    const char *rate_goal;  // of the req/s ratio, where the issue sets one
    const char *cpu_goal;   // of the requests per CPU-second ratio
  } scenarios[] = {
      {"keep-alive 13 B", "/hello", false, 64, "", nullptr, "keep (1.83)"},
      {"Connection: close 13 B", "/hello", false, 64, "-H 'Connection: close'", ">= 1.0", ">= 1.0"},
      {"TLS keep-alive 13 B", "/hello", true, 64, "", nullptr, nullptr},
      {"1 MiB body", "/big", false, 16, "", nullptr, nullptr},
      {"chunked answer", "/chunked", false, 64, "", ">= 1.0", ">= 1.0"},
  };
  for (const scenario &s : scenarios) {
    auto url = [&](int plain, int tls) {
      return std::string(s.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.tls ? tls : plain) + s.path;
    };
    const std::string flags = "-t4 -c" + std::to_string(s.conns) + " --latency " + s.extra;
    wrk_result a, b;
    wrk_turns([&] { return wrk(wrk_cpus, rv, url(rv_plain, rv_tls), flags); },
              [&] { return wrk(wrk_cpus, ng, url(ng_plain, ng_tls), flags); }, &a, &b);
    printf("-- %s%s\n", s.name, (a.errors || b.errors) ? " (errors: see below)" : "");
    if (std::string(s.path) == "/big") line("  MB/s", a.mbps, b.mbps, false);
    else line("  req/s", a.rps, b.rps, false, s.rate_goal);
    line("  p99 latency ms", a.p99_ms, b.p99_ms, true);
    line("  requests per CPU-second", a.per_cpu_s(), b.per_cpu_s(), false, s.cpu_goal);
    if (a.errors || b.errors) printf("  errors: ours %lld, nginx %lld\n", a.errors, b.errors);
  }
  // Handshakes: 16 client threads, which keep either server's cores busy.
  for (bool resume : {false, true}) {
    // Handshakes are counted as wrk counts requests, so the same medians serve.
    auto as_wrk = [](const hs_result &h) {
      wrk_result w;
      w.rps = h.wall_s > 0 ? h.handshakes / h.wall_s : 0;
      w.requests = h.handshakes;
      w.errors = h.errors;
      w.cpu_s = h.cpu_s;
      return w;
    };
    wrk_result a, b;
    wrk_turns([&] { return as_wrk(tls_handshakes(wrk_cpus, rv, rv_tls, resume, 16, 5)); },
              [&] { return as_wrk(tls_handshakes(wrk_cpus, ng, ng_tls, resume, 16, 5)); }, &a, &b);
    printf("-- TLS %s handshakes (one request each, close)%s\n", resume ? "resumed" : "full",
           (a.errors || b.errors) ? " (errors: see below)" : "");
    line("  handshakes/s", a.rps, b.rps, false);
    line("  handshakes per CPU-second", a.per_cpu_s(), b.per_cpu_s(), false, ">= 1.0");
    if (a.errors || b.errors) printf("  errors: ours %lld, nginx %lld\n", a.errors, b.errors);
  }
  wrk_result many =
      wrk(wrk_cpus, rv, "https://127.0.0.1:" + std::to_string(rv_tls) + "/hello", "-t4 -c1100 --latency --timeout 10s");
  printf("1100 concurrent TLS connections: %.0f req/s, %lld errors%s\n", many.rps, many.errors,
         many.errors ? "" : " (all served)");
  double idle = idle_cpu_percent(rv, rv_plain, 1000);
  printf("1000 idle keep-alive connections: %.2f%% of one CPU (goal < 1%%)\n", idle);
  kill(rv, SIGTERM);
  kill(ng, SIGTERM);
  waitpid(rv, nullptr, 0);
  waitpid(ng, nullptr, 0);
  run("rm -rf '" + dir + "'");
  return 0;
}
