// Replays every input checked in under tests/fuzz/regressions/<target>/ through the fuzz
// target bodies: a crasher once found stays a plain test.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fuzz_targets.h"

namespace {

int replay(const std::string &dir, void (*target)(const uint8_t *, size_t)) {
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  for (dirent *e; (e = readdir(d));) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    target((const uint8_t *)s.data(), s.size());
    n++;
  }
  closedir(d);
  return n;
}

TEST(KulFuzzRegression, JsonInputs) {
  EXPECT_GT(replay(KELU_FUZZ_DIR "/regressions/json", kelu_fuzz::json), 0);
}

TEST(KulFuzzRegression, BinnInputs) {
  EXPECT_GT(replay(KELU_FUZZ_DIR "/regressions/binn", kelu_fuzz::binn_bytes), 0);
}

}  // namespace
