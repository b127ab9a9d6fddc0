// A stand-in media worker for the channel tests that the real one cannot play: it hangs,
// answers late or byte by byte, sends an over-limit frame, ignores signals, closes its reply
// channel or exits at once. It speaks the worker's framing (32-bit little-endian length +
// bytes) on descriptors 3-6 and takes its behaviour from "--logTags=<mode>" arguments:
//   hang          never answers           delay=<ms>    answers after that long
//   refuse        answers with "error"    split         writes each reply byte by byte
//   big           sends a 1048577-byte frame on a request
//   exact         sends a 1048576-byte log frame before each reply
//   events=<n>    sends n "score" events for "uuid-1" before each reply
//   payload       sends a payload notification (JSON, then 3 bytes) before each reply
//   ignoresig     ignores SIGINT, SIGTERM and the end of its channel
//   closereply    closes fd 4 after "running"
//   exit=<code>   exits at once
// Replies carry "args" (its arguments), "env" (number of variables), "fds" (descriptors above
// 6 left open) and "payloads" (payload notifications received on fd 5, with "last" the length
// of the last payload).
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

bool write_all(int fd, const void *p, size_t n) {
  const char *c = (const char *)p;
  while (n) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= (size_t)w;
  }
  return true;
}

bool read_all(int fd, void *p, size_t n) {
  char *c = (char *)p;
  while (n) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= (size_t)r;
  }
  return true;
}

std::string frame(const std::string &body) {
  uint32_t n = (uint32_t)body.size();
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[(size_t)i] = (char)((n >> (8 * i)) & 0xff);
  return f + body;
}

bool read_frame(int fd, std::string *out) {
  unsigned char h[4];
  if (!read_all(fd, h, 4)) return false;
  uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | ((uint32_t)h[3] << 24);
  out->assign(n, '\0');
  return n == 0 || read_all(fd, out->data(), n);
}

// The integer after "id": in a request, 0 when absent.
long request_id(const std::string &req) {
  size_t p = req.find("\"id\":");
  return p == std::string::npos ? 0 : strtol(req.c_str() + p + 5, nullptr, 10);
}

int fds_above_6() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  int self = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 6 && fd != self) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> modes;
  std::string args_json = "[";
  for (int i = 1; i < argc; ++i) {
    if (!strncmp(argv[i], "--logTags=", 10)) modes.push_back(argv[i] + 10);
    args_json += (i > 1 ? ",\"" : "\"") + std::string(argv[i]) + "\"";
  }
  args_json += "]";
  auto has = [&](const char *m) {
    for (auto &x : modes)
      if (x == m) return true;
    return false;
  };
  auto value = [&](const char *m) -> long {
    size_t n = strlen(m);
    for (auto &x : modes)
      if (!x.compare(0, n, m) && x.size() > n && x[n] == '=') return atol(x.c_str() + n + 1);
    return -1;
  };
  if (value("exit") >= 0) return (int)value("exit");
  if (has("ignoresig")) {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
  }
  int envc = 0;
  for (char **e = environ; e && *e; ++e) ++envc;
  int fds = fds_above_6();

  std::string running = frame("{\"event\":\"running\",\"targetId\":" + std::to_string(getpid()) + "}");
  if (!write_all(4, running.data(), running.size())) return 2;
  if (has("closereply")) close(4);

  long payloads = 0, last = -1;
  for (;;) {
    struct pollfd p[2] = {{3, POLLIN, 0}, {5, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) {
      std::string head, body;
      if (!read_frame(5, &head) || !read_frame(5, &body)) return 0;
      ++payloads;
      last = (long)body.size();
    }
    if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
    std::string req;
    if (!read_frame(3, &req)) {  // the server went away
      while (has("ignoresig")) pause();
      return 0;
    }
    long id = request_id(req);
    if (has("hang")) continue;
    if (value("delay") > 0) usleep((useconds_t)value("delay") * 1000);
    if (has("big")) {
      std::string f = frame(std::string(1048577, 'D'));
      (void)write_all(4, f.data(), f.size());
      continue;
    }
    if (has("exact")) {
      std::string f = frame("D" + std::string(1048575, 'x'));
      (void)write_all(4, f.data(), f.size());
    }
    for (long i = 0; i < value("events"); ++i) {
      std::string f = frame("{\"targetId\":\"uuid-1\",\"event\":\"score\",\"data\":{\"n\":" + std::to_string(i) + "}}");
      (void)write_all(4, f.data(), f.size());
    }
    if (has("payload")) {
      std::string f = frame("{\"targetId\":\"uuid-1\",\"event\":\"message\",\"data\":{\"ppid\":51}}") + frame("abc");
      (void)write_all(6, f.data(), f.size());
    }
    std::string body;
    if (has("refuse"))
      body = "{\"id\":" + std::to_string(id) + ",\"error\":\"TypeError\",\"reason\":\"no such router\"}";
    else
      body = "{\"id\":" + std::to_string(id) + ",\"accepted\":true,\"data\":{\"args\":" + args_json +
             ",\"env\":" + std::to_string(envc) + ",\"fds\":" + std::to_string(fds) +
             ",\"payloads\":" + std::to_string(payloads) + ",\"last\":" + std::to_string(last) + "}}";
    std::string f = frame(body);
    if (has("split")) {
      for (char c : f) {
        (void)write_all(4, &c, 1);
        usleep(2000);
      }
    } else {
      (void)write_all(4, f.data(), f.size());
    }
  }
}
