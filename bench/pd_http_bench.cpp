// The velmo server against nginx: a signed-in GET through the whole stack (cookie checked
// against the database, session values and the user document read for every request) of the
// signed-in page, which is the smallest signed-in answer until the web client's JSON routes
// exist, against nginx serving the same bytes as a static file; wrk on loopback, servers and
// wrk pinned to separate cores. Prints req/s and requests per server CPU-second with their
// ratios (velmo / nginx). Then sign-ins per second per core: sequential sign-ins measured in
// server CPU time, and the password hash alone on one thread.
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

#include "pd_db_init.h"

namespace {

const char *k_pw = "bench-password-0123";

std::string run(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// utime + stime in clock ticks of pid and its direct children.
long long cpu_ticks(pid_t root) {
  long long total = 0;
  DIR *d = opendir("/proc");
  if (!d) return 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t rp = s.rfind(')');
    if (rp == std::string::npos) continue;
    std::vector<std::string> fields;
    for (size_t pos = rp + 2; pos < s.size();) {
      size_t sp = s.find(' ', pos);
      if (sp == std::string::npos) sp = s.size();
      fields.push_back(s.substr(pos, sp - pos));
      pos = sp + 1;
    }
    if (fields.size() < 13) continue;
    pid_t pid = atoi(e->d_name), ppid = atoi(fields[1].c_str());
    if (pid == root || ppid == root) total += atoll(fields[11].c_str()) + atoll(fields[12].c_str());
  }
  closedir(d);
  return total;
}

double ticks_to_s(long long t) { return (double)t / (double)sysconf(_SC_CLK_TCK); }

std::string field_after(const std::string &out, const std::string &key) {
  size_t p = out.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  while (p < out.size() && out[p] == ' ') ++p;
  return out.substr(p, out.find_first_of(" \n", p) - p);
}

struct wrk_result {
  double rps = 0;
  long long requests = 0;
  long long errors = 0;
  double cpu_s = 0;
};

wrk_result wrk(const std::string &cpus, pid_t server, const std::string &url, const std::string &extra) {
  long long t0 = cpu_ticks(server);
  std::string out = run("taskset -c " + cpus + " wrk -t2 -c32 -d5s " + extra + " " + url + " 2>&1");
  long long t1 = cpu_ticks(server);
  wrk_result r;
  r.rps = atof(field_after(out, "Requests/sec:").c_str());
  size_t rq = out.find(" requests in ");
  if (rq != std::string::npos) {
    size_t b = out.rfind('\n', rq);
    r.requests = atoll(out.substr(b + 1, rq - b - 1).c_str());
  }
  size_t se = out.find("Socket errors:");
  if (se != std::string::npos) {
    std::string line = out.substr(se, out.find('\n', se) - se);
    for (const char *k : {"connect ", "read ", "write ", "timeout "}) r.errors += atoll(field_after(line, k).c_str());
  }
  r.errors += atoll(field_after(out, "Non-2xx or 3xx responses:").c_str());
  r.cpu_s = ticks_to_s(t1 - t0);
  return r;
}

int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&a, sizeof(a))) {
    close(s);
    return -1;
  }
  return s;
}

bool port_open(int port) {
  int s = connect_to(port);
  if (s >= 0) close(s);
  return s >= 0;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (sockaddr *)&a, sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(s, (sockaddr *)&a, &l);
  close(s);
  return ntohs(a.sin_port);
}

// One request on a new connection with "Connection: close"; the whole answer.
std::string http(int port, const std::string &req) {
  int s = connect_to(port);
  if (s < 0) return "";
  (void)!send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = recv(s, buf, sizeof(buf), 0)) > 0) out.append(buf, (size_t)n);
  close(s);
  return out;
}

std::string sign_in(int port) {
  std::string form = std::string("__username__=admin&__password__=") + k_pw;
  std::string r = http(port, "POST /login.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  size_t c = r.find("sessionid=\"");
  return c == std::string::npos ? "" : r.substr(c + 11, 32);
}

pid_t spawn(const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> av;
    for (const std::string &a : args) av.push_back((char *)a.c_str());
    av.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execvp(av[0], av.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  const long half = ncpu >= 2 ? ncpu / 2 : 1;
  const std::string server_cpus = "0-" + std::to_string(half - 1);
  const std::string wrk_cpus = ncpu >= 2 ? std::to_string(half) + "-" + std::to_string(ncpu - 1) : "0";
  char tmpl[] = "/tmp/pd-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const int vp = free_port(), np = free_port();

  setenv("VELMO_ADMIN_PASSWORD", k_pw, 1);
  pid_t velmo = spawn({"taskset", "-c", server_cpus, VELMO_EXE, "-s", "-l", "127.0.0.1", "-p", std::to_string(vp), "-d",
                       dir + "/data"});
  unsetenv("VELMO_ADMIN_PASSWORD");
  for (int i = 0; i < 200 && !port_open(vp); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::string sid = sign_in(vp);
  if (sid.size() != 32) {
    fprintf(stderr, "sign-in failed; is %s built?\n", VELMO_EXE);
    stop(velmo);
    return 1;
  }
  std::string cookie = "Cookie: sessionid=\"" + sid + "\"";
  std::string page = http(vp, "GET / HTTP/1.1\r\nHost: b\r\nConnection: close\r\n" + cookie + "\r\n\r\n");
  size_t body = page.find("\r\n\r\n");
  if (page.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
    fprintf(stderr, "signed-in GET / failed:\n%s\n", page.c_str());
    stop(velmo);
    return 1;
  }
  (void)system(("mkdir -p " + dir + "/www").c_str());
  std::ofstream(dir + "/www/home.html") << page.substr(body + 4);
  {
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off; worker_processes " << half << "; pid " << dir << "/nginx.pid; error_log " << dir
         << "/error.log;\nevents { worker_connections 4096; }\nhttp {\n access_log off; keepalive_requests 1000000;\n"
         << " client_body_temp_path " << dir << "; proxy_temp_path " << dir << "; fastcgi_temp_path " << dir
         << "; uwsgi_temp_path " << dir << "; scgi_temp_path " << dir << ";\n"
         << " server {\n  listen 127.0.0.1:" << np << ";\n  root " << dir << "/www;\n"
         << "  location = /home.html { default_type text/html; }\n }\n}\n";
  }
  pid_t nginx = spawn({"taskset", "-c", server_cpus, "nginx", "-c", dir + "/nginx.conf", "-p", dir});
  for (int i = 0; i < 100 && !port_open(np); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  printf("signed-in GET of the %zu-byte signed-in page (no JSON route exists yet), keep-alive, 32 connections\n",
         page.size() - body - 4);
  printf("servers on cpus %s, wrk on cpus %s; 5 s per run\n", server_cpus.c_str(), wrk_cpus.c_str());
  wrk_result v = wrk(wrk_cpus, velmo, "http://127.0.0.1:" + std::to_string(vp) + "/", "-H '" + cookie + "'");
  wrk_result n = wrk(wrk_cpus, nginx, "http://127.0.0.1:" + std::to_string(np) + "/home.html", "");
  double v_cpu = v.cpu_s > 0 ? v.requests / v.cpu_s : 0, n_cpu = n.cpu_s > 0 ? n.requests / n.cpu_s : 0;
  printf("%-30s %14s %14s %8s\n", "metric", "velmo", "nginx", "ratio");
  printf("%-30s %14.1f %14.1f %8.3f\n", "req/s", v.rps, n.rps, n.rps > 0 ? v.rps / n.rps : 0);
  printf("%-30s %14.1f %14.1f %8.3f\n", "requests per CPU-second", v_cpu, n_cpu, n_cpu > 0 ? v_cpu / n_cpu : 0);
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
