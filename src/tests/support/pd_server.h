// Black-box fixture: runs the real velmo executable (VELMO_EXE) in a temporary directory under
// /tmp with a free port on 127.0.0.1, captures its standard output and error in files, and
// speaks HTTP/1.1 to it over a raw socket. One server per PdServer; the directory is removed
// when the object goes (a still running server is killed first).
//
//   pd_test::PdServer s;
//   ASSERT_TRUE(s.start()) << s.log();            // -s -l 127.0.0.1 -p <port> -d <dir>/data
//   auto r = s.get("/");                          // r.status, r.header("content-type"), r.body
//   std::string sid = r.cookie("sessionid");
//   EXPECT_EQ(s.stop(), 0) << s.log();            // SIGTERM, exit status
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ftw.h>

#include "pd_wait.h"

extern char **environ;

namespace pd_test {

inline std::string temp_dir() {
  char tmpl[] = "/tmp/velmo-test-XXXXXX";
  const char *d = mkdtemp(tmpl);
  return d ? d : "";
}

inline void remove_tree(const std::string &dir) {
  if (dir.size() < 6 || dir.compare(0, 5, "/tmp/") != 0) return;
  nftw(
      dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

inline std::string file_read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void file_write(const std::string &path, const std::string &text, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

// A TCP port of 127.0.0.1 that was free a moment ago.
inline int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0) port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // A sanitized sign-in hashes for seconds; on two busy processors it took 17 s.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

struct Response {
  int status = 0;  // 0: no (complete) response
  std::string head;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string raw;

  // The first header of that (lower-case) name, or "".
  std::string header(const std::string &name) const {
    for (auto &h : headers)
      if (h.first == name) return h.second;
    return "";
  }
  // The value of the named cookie from the Set-Cookie headers (quotes removed), or "".
  std::string cookie(const std::string &name = "sessionid") const {
    for (auto &h : headers) {
      if (h.first != "set-cookie" || h.second.compare(0, name.size() + 1, name + "=") != 0) continue;
      std::string v = h.second.substr(name.size() + 1);
      v = v.substr(0, v.find(';'));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    return "";
  }
  // The whole Set-Cookie header of that cookie, or "".
  std::string set_cookie(const std::string &name = "sessionid") const {
    for (auto &h : headers)
      if (h.first == "set-cookie" && h.second.compare(0, name.size() + 1, name + "=") == 0) return h.second;
    return "";
  }
};

// Parses one response from the front of raw; false while incomplete.
inline bool response_parse(const std::string &raw, Response *r, bool at_eof) {
  size_t he = raw.find("\r\n\r\n");
  if (he == std::string::npos) return false;
  Response out;
  out.raw = raw;
  out.head = raw.substr(0, he);
  if (out.head.compare(0, 5, "HTTP/") != 0 || out.head.size() < 12) return false;
  out.status = atoi(out.head.c_str() + 9);
  size_t pos = out.head.find("\r\n");
  while (pos != std::string::npos && pos < out.head.size()) {
    size_t next = out.head.find("\r\n", pos + 2);
    std::string line = out.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t c = line.find(':');
    if (c != std::string::npos) {
      std::string n = line.substr(0, c);
      for (char &ch : n) ch = (char)tolower((unsigned char)ch);
      size_t v = c + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      out.headers.emplace_back(n, line.substr(v));
    }
    pos = next;
  }
  std::string rest = raw.substr(he + 4);
  std::string te = out.header("transfer-encoding");
  std::string cl = out.header("content-length");
  if (te.find("chunked") != std::string::npos) {
    size_t p = 0;
    for (;;) {
      size_t le = rest.find("\r\n", p);
      if (le == std::string::npos) return false;
      size_t n = strtoul(rest.c_str() + p, nullptr, 16);
      if (n == 0) break;
      if (rest.size() < le + 2 + n + 2) return false;
      out.body += rest.substr(le + 2, n);
      p = le + 2 + n + 2;
    }
  } else if (!cl.empty()) {
    size_t n = strtoul(cl.c_str(), nullptr, 10);
    if (rest.size() < n) return false;
    out.body = rest.substr(0, n);
  } else if (out.status == 204 || out.status == 304 || (out.status >= 100 && out.status < 200)) {
    out.body.clear();
  } else {
    if (!at_eof) return false;
    out.body = rest;
  }
  *r = std::move(out);
  return true;
}

// Sends the raw bytes on a new connection to 127.0.0.1:port and reads one response.
inline Response http_raw(int port, const std::string &bytes) {
  Response r;
  int fd = connect_local(port);
  if (fd < 0) return r;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += (size_t)n;
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      response_parse(raw, &r, true);
      break;
    }
    raw.append(buf, (size_t)n);
    if (response_parse(raw, &r, false)) break;
  }
  close(fd);
  if (!r.status) r.raw = raw;
  return r;
}

// Result of a run to the end: exit status (128 + signal when killed), stdout, stderr.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;                            // after the program name
  std::vector<std::pair<std::string, std::string>> env;     // added or replaced
  std::vector<std::string> env_unset;                       // removed
  std::string stdin_text;
  std::string cwd;  // "" : the current directory
  std::string exe;  // "" : VELMO_EXE
};

inline int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Starts VELMO_EXE; its output goes to out_path and err_path. -1 on failure.
inline pid_t spawn(const RunOptions &o, const std::string &out_path, const std::string &err_path) {
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    bool drop = k == "VELMO_ADMIN_PASSWORD";
    for (auto &u : o.env_unset) drop |= k == u;
    for (auto &p : o.env) drop |= k == p.first;
    if (!drop) envs.push_back(kv);
  }
  for (auto &p : o.env) envs.push_back(p.first + "=" + p.second);
  std::vector<char *> envp, argv;
  for (auto &s : envs) envp.push_back((char *)s.c_str());
  envp.push_back(nullptr);
  const char *exe = o.exe.empty() ? VELMO_EXE : o.exe.c_str();
  argv.push_back((char *)exe);
  for (auto &a : o.args) argv.push_back((char *)a.c_str());
  argv.push_back(nullptr);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  int ofd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int efd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    if ((!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) || dup2(in[0], 0) < 0 || dup2(ofd, 1) < 0 || dup2(efd, 2) < 0)
      _exit(126);
    execve(exe, argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(ofd);
  close(efd);
  if (pid > 0 && !o.stdin_text.empty()) {
    ssize_t n = write(in[1], o.stdin_text.data(), o.stdin_text.size());
    (void)n;
  }
  close(in[1]);
  return pid;
}

// Waits up to timeout_ms for pid; its status_of, or -1 on time-out (the child is left).
inline int wait_for(pid_t pid, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int ws;
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) return status_of(ws);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs the executable to its end (killed after timeout_ms).
inline RunResult run_velmo(const RunOptions &o, int timeout_ms = 20000) {
  RunResult r;
  std::string dir = temp_dir();
  pid_t pid = spawn(o, dir + "/out", dir + "/err");
  if (pid > 0) {
    r.status = wait_for(pid, timeout_ms);
    if (r.status < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  r.out = file_read(dir + "/out");
  r.err = file_read(dir + "/err");
  remove_tree(dir);
  return r;
}

struct ServerOptions {
  std::vector<std::string> args;  // after the defaults
  std::string config;             // when set: written to <dir>/velmo.ini and given with -c
  std::vector<std::pair<std::string, std::string>> env;
  std::string stdin_text;
  bool default_args = true;  // -s -l 127.0.0.1 -p <port> -d <dir>/data
  bool wait_ready = true;    // wait until the port accepts
  std::string exe;           // "" : VELMO_EXE (a copy, for tests that replace it)
};

class PdServer {
 public:
  PdServer() : dir_(temp_dir()), port_(free_tcp_port()) {}
  ~PdServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    remove_tree(dir_);
  }
  PdServer(const PdServer &) = delete;
  PdServer &operator=(const PdServer &) = delete;

  const std::string &dir() const { return dir_; }
  std::string data_dir() const { return dir_ + "/data"; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Starts the server; with wait_ready, true once its port accepts (false when it exits or
  // takes over 20 s). The same directory (and data) serves every start of this object.
  bool start(const ServerOptions &o = {}) {
    RunOptions ro;
    ro.cwd = dir_;
    ro.env = o.env;
    ro.stdin_text = o.stdin_text;
    ro.exe = o.exe;
    if (o.default_args) ro.args = {"-s", "-l", "127.0.0.1", "-p", std::to_string(port_), "-d", data_dir()};
    if (!o.config.empty()) {
      file_write(dir_ + "/velmo.ini", o.config);
      ro.args.push_back("-c");
      ro.args.push_back(dir_ + "/velmo.ini");
    }
    for (auto &a : o.args) ro.args.push_back(a);
    ++starts_;
    pid_ = spawn(ro, out_path(), err_path());
    if (pid_ <= 0) return false;
    if (!o.wait_ready) return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      int fd = connect_local(port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      int ws;
      if (waitpid(pid_, &ws, WNOHANG) == pid_) {
        exit_status_ = status_of(ws);
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

  // Waits for the exit (timeout_ms) and returns its status; -1 on time-out.
  int wait_exit(int timeout_ms = 20000) {
    if (pid_ <= 0) return exit_status_;
    int st = wait_for(pid_, timeout_ms);
    if (st >= 0) {
      exit_status_ = st;
      pid_ = -1;
    }
    return st;
  }

  // Sends sig (SIGTERM) and waits for the exit status.
  int stop(int sig = SIGTERM, int timeout_ms = 20000) {
    signal(sig);
    return wait_exit(timeout_ms);
  }

  // Standard error (the log) and standard output of the latest start.
  std::string log() const { return file_read(err_path()); }
  std::string out() const { return file_read(out_path()); }

  // Waits until the log holds text (timeout_ms); true when it does.
  bool wait_log(const std::string &text, int timeout_ms = 10000) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
  }

  Response raw(const std::string &bytes) const { return http_raw(port_, bytes); }

  // A request with "Host" and "Connection: close"; extra holds whole header lines with CRLF.
  Response request(const std::string &method, const std::string &path, const std::string &body = "",
                   const std::string &content_type = "", const std::string &extra = "") const {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\n" + extra;
    if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw(r + "\r\n" + body);
  }
  Response get(const std::string &path, const std::string &extra = "") const { return request("GET", path, "", "", extra); }
  Response post(const std::string &path, const std::string &body, const std::string &content_type,
                const std::string &extra = "") const {
    return request("POST", path, body, content_type, extra);
  }

  // "Cookie: sessionid=<sid>\r\n" for extra.
  static std::string cookie_header(const std::string &sid, const std::string &name = "sessionid") {
    return "Cookie: " + name + "=" + sid + "\r\n";
  }

 private:
  std::string out_path() const { return dir_ + "/stdout." + std::to_string(starts_); }
  std::string err_path() const { return dir_ + "/stderr." + std::to_string(starts_); }

  std::string dir_;
  int port_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int starts_ = 0;
};

// Percent-encoding of a form value (application/x-www-form-urlencoded).
inline std::string form_encode(const std::string &s) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back((char)c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace pd_test
