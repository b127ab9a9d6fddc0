// The machine's memory limit read from fixture files laid out as /proc and /sys/fs/cgroup are:
// meminfo alone, a cgroup v2 limit on the process's group or an ancestor, "max", a v1 limit and
// v1's "no limit", whichever is smallest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/wrc/wrc_mem.h"
#include "zvp.h"

namespace {

// Writes meminfo, cgroup membership and limit files into a throwaway directory for each case and
// compares the byte count from wrc_mem_limit_read with the expected one. The reader takes its
// paths as arguments, so the machine's own memory and cgroups do not affect the outcome. Each
// Fixture owns one directory from mkdtemp and removes it in its destructor, so no case sees the
// files of the one before. The files have to be put before the read.
struct Fixture {
  std::string dir;
  Fixture() {
    char tmpl[] = "/tmp/wrc-mem-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Fixture() { (void)zvp_removedir(dir.c_str()); }
  void put(const std::string &rel, const std::string &text) {
    const std::string path = dir + "/" + rel;
    (void)zvp_mkdirs(path.substr(0, path.rfind('/')).c_str());
    FILE *f = fopen(path.c_str(), "w");
    // ASSERT_NE returns from put only; the calling test carries on without the file, with the
    // failure already recorded.
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
  }
};

constexpr int64_t MiB = 1 << 20;

TEST(WrcMem, LimitIsTheSmallestOfMemoryAndCgroups) {
  // In the row with both versions, 3221225472 is 3072 MiB and 2684354560 is 2560 MiB, so the v2
  // value wins over both v1 and the 8192 MiB of memory.
  struct Case {
    const char *name;
    std::string self_cgroup;                                  // "" : no such file
    std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
    int64_t want;
  } cases[] = {
      {"no cgroup file", "", {}, 8192 * MiB},
      {"v2 limit on the group", "0::/system.slice/velmo.service\n",
       {{"system.slice/velmo.service/memory.max", "1610612736\n"}}, 1536 * MiB},
      {"v2 limit on an ancestor", "0::/system.slice/velmo.service\n",
       {{"system.slice/velmo.service/memory.max", "max\n"}, {"system.slice/memory.max", "2147483648\n"}}, 2048 * MiB},
      {"v2 max everywhere", "0::/user.slice\n", {{"user.slice/memory.max", "max\n"}}, 8192 * MiB},
      {"v2 above the memory", "0::/a\n", {{"a/memory.max", "17179869184\n"}}, 8192 * MiB},
      {"v1 limit", "12:cpu,cpuacct:/x\n11:memory:/docker/abc\n",
       {{"memory/docker/abc/memory.limit_in_bytes", "1073741824\n"}}, 1024 * MiB},
      {"v1 no limit", "11:memory:/docker/abc\n",
       {{"memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"}}, 8192 * MiB},
      {"v1 and v2 both", "11:memory:/v1\n0::/v2\n",
       {{"memory/v1/memory.limit_in_bytes", "3221225472\n"}, {"v2/memory.max", "2684354560\n"}}, 2560 * MiB},
  };
  for (const Case &c : cases) {
    Fixture f;
    // MemTotal is neither first nor last, so it must be found by name; 8388608 kB is 8192 MiB.
    f.put("proc/meminfo", "MemFree:  100 kB\nMemTotal:  8388608 kB\nSwapTotal: 0 kB\n");
    if (!c.self_cgroup.empty()) f.put("proc/self/cgroup", c.self_cgroup);
    for (auto &[rel, text] : c.files) f.put("cg/" + rel, text);
    int64_t got = 0;
    ASSERT_EQ(wrc_mem_limit_read((f.dir + "/proc/meminfo").c_str(), (f.dir + "/proc/self/cgroup").c_str(),
                                 (f.dir + "/cg").c_str(), &got),
              0u)
        << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  Fixture f;
  f.put("proc/meminfo", "MemFree: 100 kB\n");
  // Starts nonzero so that the last check proves the failed read stored 0.
  int64_t got = 1;
  EXPECT_EQ(wrc_mem_limit_read((f.dir + "/proc/meminfo").c_str(), "/nonexistent", "/nonexistent", &got),
            (zvrc)ZV_ERROR_NOT_EXISTS);
  EXPECT_EQ(got, 0);
}

}  // namespace
