// Test certificates made at test time with the openssl command line, in a temporary directory.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace rvtest {

inline std::string run_cmd(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int st = pclose(f);
  if (status) *status = st;
  return out;
}

// Runs a python3 script (the system's, which has the Debian modules) with args; its output
// and error output.
inline std::string run_python(const std::string &script, const std::string &args, int *status = nullptr) {
  char path[] = "/tmp/rv-test-XXXXXX.py";
  int fd = mkstemps(path, 3);
  if (fd < 0) return "mkstemps failed";
  bool ok = write(fd, script.data(), script.size()) == (ssize_t)script.size();
  close(fd);
  std::string out = ok ? run_cmd("timeout 20 /usr/bin/python3 " + std::string(path) + " " + args + " 2>&1", status)
                       : "write failed";
  unlink(path);
  return out;
}

inline std::string read_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_text(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

struct CertDir {
  std::string dir;
  CertDir() {
    char tmpl[] = "/tmp/rv-certs-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~CertDir() { run_cmd("rm -rf '" + dir + "'"); }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  // Makes <name>.key and <name>.crt (self-signed for localhost). kind: "ec" or "rsa".
  bool make(const std::string &name, const std::string &kind) const {
    std::string newkey = kind == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1" : "-newkey rsa:2048";
    int st = -1;
    run_cmd("openssl req -x509 " + newkey + " -nodes -days 2 -subj /CN=localhost -keyout '" + path(name + ".key") +
                "' -out '" + path(name + ".crt") + "' 2>/dev/null",
            &st);
    return st == 0;
  }
};

}  // namespace rvtest
