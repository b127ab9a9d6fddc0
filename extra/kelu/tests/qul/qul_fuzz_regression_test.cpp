// Replays every input under tests/fuzz/regressions/query/ through the query fuzz target body.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "query_fuzz_target.h"

namespace {

// The outcome of a query is not examined: an input fails by crashing or by tripping a sanitizer.
TEST(QulFuzzRegression, QueryInputs) {
  std::string dir = KELU_FUZZ_DIR "/regressions/query";
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int n = 0;
  for (dirent *e; (e = readdir(d));) {
    // Skips the two directory entries and hidden files.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    qul_fuzz::query((const uint8_t *)s.data(), s.size());
    n++;
  }
  closedir(d);
  // An empty directory would otherwise pass without testing anything.
  EXPECT_GT(n, 0);
}

}  // namespace
