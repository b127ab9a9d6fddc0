// What the drivers that race a server of ours against nginx share: cores split between the
// servers and wrk, child processes, loopback connections, nginx started from a generated
// configuration, and wrk runs read back into numbers. Header-only; every address is 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velmo_bench {

// The processors this process may run on (its affinity, as `taskset` or a cgroup left it).
inline std::vector<int> cpus_allowed() {
  std::vector<int> out;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) out.push_back(c);
  if (out.empty()) out.push_back(0);
  return out;
}

// A taskset list ("0,2,5") of cpus[from, to).
inline std::string cpu_list(const std::vector<int> &cpus, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to && i < cpus.size(); ++i) s += (s.empty() ? "" : ",") + std::to_string(cpus[i]);
  return s;
}

// Parses taskset lists and ranges ("4-7", "0,2,5") into a set.
inline cpu_set_t cpus_of(const std::string &ranges) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t pos = 0;
  while (pos < ranges.size()) {
    size_t comma = ranges.find(',', pos);
    std::string part = ranges.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    int a = atoi(part.c_str()), b = a;
    size_t dash = part.find('-');
    if (dash != std::string::npos) b = atoi(part.c_str() + dash + 1);
    for (int c = a; c <= b && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return set;
}

// The first half of the processors this process was given for the servers, the other half for
// wrk (all on the one processor when given one). Within the caller's affinity, so a run beside
// other work (`taskset -c 4-7 make bench`) measures on the processors it was handed.
struct cpu_split {
  long half;           // the servers' processors, also nginx's worker count
  std::string server;  // taskset lists
  std::string wrk;
};

inline cpu_split cpu_split_halves() {
  const std::vector<int> cpus = cpus_allowed();
  const size_t n = cpus.size();
  cpu_split c;
  c.half = n >= 2 ? (long)(n / 2) : 1;
  c.server = cpu_list(cpus, 0, (size_t)c.half);
  c.wrk = n >= 2 ? cpu_list(cpus, (size_t)c.half, n) : c.server;
  return c;
}

// The standard output of a shell command.
inline std::string run(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Starts args[0] from PATH; quiet sends the child's standard error to /dev/null.
inline pid_t spawn(const std::vector<std::string> &args, bool quiet) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> av;
    for (const std::string &a : args) av.push_back((char *)a.c_str());
    av.push_back(nullptr);
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
    }
    execvp(av[0], av.data());
    _exit(127);
  }
  return pid;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// utime + stime in clock ticks of pid and its direct children.
inline long long cpu_ticks(pid_t root) {
  long long total = 0;
  DIR *d = opendir("/proc");
  if (!d) return 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process that ends meanwhile fails the read (the stream throws then): it is skipped.
    std::string s;
    try {
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      s.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {
      continue;
    }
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

inline double ticks_to_s(long long t) { return (double)t / (double)sysconf(_SC_CLK_TCK); }

// A connected loopback socket, or -1; rcvbuf (when set) before connecting.
inline int connect_to(int port, int rcvbuf = 0) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&a, sizeof a)) {
    close(s);
    return -1;
  }
  return s;
}

inline bool port_open(int port) {
  int s = connect_to(port);
  if (s >= 0) close(s);
  return s >= 0;
}

inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (sockaddr *)&a, sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, (sockaddr *)&a, &l);
  close(s);
  return ntohs(a.sin_port);
}

// One request on a new connection (the request says "Connection: close"); the whole answer.
inline std::string http_once(int port, const std::string &req) {
  int s = connect_to(port);
  if (s < 0) return "";
  (void)!send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, (size_t)n);
  close(s);
  return out;
}

// Writes dir/nginx.conf, its http block holding what every rival run needs and then body
// (server blocks), and starts nginx on the server cores with dir as its prefix.
inline pid_t nginx_start(const std::string &dir, const cpu_split &cpus, int worker_connections,
                         const std::string &body, bool quiet) {
  {
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off; worker_processes " << cpus.half << "; pid " << dir << "/nginx.pid; error_log " << dir
         << "/error.log;\nevents { worker_connections " << worker_connections
         << "; }\nhttp {\n access_log off; keepalive_requests 1000000;\n"
         << " client_body_temp_path " << dir << "; proxy_temp_path " << dir << "; fastcgi_temp_path " << dir
         << "; uwsgi_temp_path " << dir << "; scgi_temp_path " << dir << ";\n"
         << body << "}\n";
  }
  return spawn({"taskset", "-c", cpus.server, "nginx", "-c", dir + "/nginx.conf", "-p", dir}, quiet);
}

// --- wrk ---------------------------------------------------------------------------------------

struct wrk_result {
  double rps = 0;
  double mbps = 0;
  double p99_ms = 0;
  long long requests = 0;
  long long errors = 0;  // socket errors and non-2xx/3xx answers
  double cpu_s = 0;      // the server's CPU time during the run (with a server pid)
  double per_cpu_s() const { return cpu_s > 0 ? (double)requests / cpu_s : 0; }
};

inline std::string field_after(const std::string &out, const std::string &key) {
  size_t p = out.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  while (p < out.size() && out[p] == ' ') ++p;
  return out.substr(p, out.find_first_of(" \n", p) - p);
}

inline double ms_of(const std::string &v) {
  double x = atof(v.c_str());
  if (v.find("us") != std::string::npos) return x / 1000;
  if (v.find("ms") != std::string::npos) return x;
  if (v.find('s') != std::string::npos) return x * 1000;
  return x;
}

inline double mb_of(const std::string &v) {
  double x = atof(v.c_str());
  if (v.find("GB") != std::string::npos) return x * 1024;
  if (v.find("MB") != std::string::npos) return x;
  if (v.find("KB") != std::string::npos) return x / 1024;
  return x / (1024 * 1024);
}

// The numbers of wrk's report (p99 only where it ran with --latency).
inline wrk_result wrk_parse(const std::string &out) {
  wrk_result r;
  r.rps = atof(field_after(out, "Requests/sec:").c_str());
  r.mbps = mb_of(field_after(out, "Transfer/sec:"));
  r.p99_ms = ms_of(field_after(out, "99%"));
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
  return r;
}

// One 5-second wrk run on the given cores; flags are wrk's (threads, connections, headers).
// With a server pid (not 0) also the CPU time it and its children spent meanwhile.
inline wrk_result wrk(const std::string &cpus, pid_t server, const std::string &url, const std::string &flags) {
  long long t0 = server ? cpu_ticks(server) : 0;
  std::string out = run("taskset -c " + cpus + " wrk " + flags + " -d5s " + url + " 2>&1");
  long long t1 = server ? cpu_ticks(server) : 0;
  wrk_result r = wrk_parse(out);
  r.cpu_s = ticks_to_s(t1 - t0);
  return r;
}

// Runs of every comparison (BENCH_RUNS, default 3): one run of a shared machine says little.
inline int bench_runs() {
  const char *e = getenv("BENCH_RUNS");
  int n = e ? atoi(e) : 3;
  return n < 1 ? 1 : n;
}

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The median of each figure over runs, errors summed; requests and cpu_s are those of the run
// with the median requests per CPU-second, so that per_cpu_s() is that median.
inline wrk_result wrk_median(const std::vector<wrk_result> &rs) {
  wrk_result m;
  if (rs.empty()) return m;
  std::vector<double> rps, mbps, p99;
  std::vector<size_t> by_cpu;
  for (size_t i = 0; i < rs.size(); ++i) {
    rps.push_back(rs[i].rps);
    mbps.push_back(rs[i].mbps);
    p99.push_back(rs[i].p99_ms);
    m.errors += rs[i].errors;
    by_cpu.push_back(i);
  }
  std::sort(by_cpu.begin(), by_cpu.end(), [&](size_t a, size_t b) { return rs[a].per_cpu_s() < rs[b].per_cpu_s(); });
  m.rps = median_of(rps);
  m.mbps = median_of(mbps);
  m.p99_ms = median_of(p99);
  m.requests = rs[by_cpu[by_cpu.size() / 2]].requests;
  m.cpu_s = rs[by_cpu[by_cpu.size() / 2]].cpu_s;
  return m;
}

// Runs ours() and rival() bench_runs() times each, taking turns to go first, so that a busy
// spell falls on both; their medians go to *o and *r.
template <typename A, typename B>
void wrk_turns(A ours, B rival, wrk_result *o, wrk_result *r) {
  std::vector<wrk_result> os, rs;
  for (int i = 0; i < bench_runs(); ++i) {
    if (i % 2) rs.push_back(rival());
    os.push_back(ours());
    if (!(i % 2)) rs.push_back(rival());
  }
  *o = wrk_median(os);
  *r = wrk_median(rs);
}

}  // namespace velmo_bench
