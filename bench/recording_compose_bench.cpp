// Composition of a recorded 4-tile room: four users, each a 320x240 15 fps VP8 video piece and
// an Opus audio piece of VELMO_REC_BENCH_SECONDS (600 by default), made once by Debian's ffmpeg
// into a cache folder outside the clone. The [gen] run uses the handler's own arguments and
// filter graph; its wall time is reported as a fraction of the recorded time (goal: at most 1.0
// on 2 cores) on cores 0-1 (taskset) and on all cores, with the encoder's peak RSS. Encoder
// variants that keep the output format are timed on 2 cores beside it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "pd.h"
#include "rec_media.h"
#include "recording_postproc.h"

namespace {

const char *k_cid = "be0c1d2e-3f40-4152-9364-a5b6c7d8e9f0";

struct outcome {
  bool ok = false;
  double wall_s = 0;
  long rss_mb = 0;
};

// Runs argv with text on stdin; wall time and the child's peak RSS (wait4).
outcome run(const std::vector<std::string> &argv, const std::string &text) {
  outcome o;
  int in[2];
  if (pipe(in) != 0) return o;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    std::vector<char *> a;
    for (auto &s : argv) a.push_back((char *)s.c_str());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  close(in[0]);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(in[1], text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  close(in[1]);
  int st = 0;
  struct rusage ru {};
  if (wait4(pid, &st, 0, &ru) != pid) return o;
  o.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.rss_mb = ru.ru_maxrss / 1024;
  o.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return o;
}

}  // namespace

int main() {
  const char *sec_env = getenv("VELMO_REC_BENCH_SECONDS");
  int seconds = sec_env ? atoi(sec_env) : 600;
  if (seconds <= 0) seconds = 600;
  const char *home = getenv("HOME");
  std::string cache = std::string(home ? home : "/tmp") + "/.cache/velmo/rec-bench-4x" + std::to_string(seconds);
  std::string room = recording_room_dir(cache.c_str(), k_cid);
  std::string done = room + "/.complete";
  if (access(done.c_str(), F_OK) != 0) {
    std::string mk = "mkdir -p '" + room + "'";
    if (std::system(mk.c_str()) != 0) return 1;
    printf("making %d s of 4 users' pieces in %s ...\n", seconds, room.c_str());
    fflush(stdout);
    // Users join 0.3 s apart, as they would; each leaves at the end.
    std::vector<std::thread> th;
    bool ok = true;
    for (int u = 0; u < 4; ++u) {
      th.emplace_back([&, u] {
        std::string at = std::to_string(u * 300) + "-" + std::to_string(u + 1);
        ok &= pd_test::rec_video_make(room + "/" + at + "-v.webm", seconds);
        ok &= pd_test::rec_audio_make(room + "/" + at + "-a.webm", seconds, 1, 300 + 100 * u);
      });
    }
    for (auto &t : th) t.join();
    if (!ok) {
      fprintf(stderr, "making the pieces failed\n");
      return 1;
    }
    FILE *f = fopen(done.c_str(), "w");
    if (f) fclose(f);
  }

  pd_env_get()->recording_dir = cache.c_str();
  recording_ctx ctx;
  ctx.ctime = 1700000000000;
  ctx.dir = room;
  DIR *d = opendir(room.c_str());
  if (!d) return 1;
  while (struct dirent *e = readdir(d)) {
    if (recording_postproc_files_list(&ctx, e->d_name) && recording_postproc_probe(&ctx, &ctx.pieces.back()))
      ctx.pieces.pop_back();
  }
  closedir(d);
  if (ctx.pieces.size() != 8) {
    fprintf(stderr, "expected 8 pieces, found %zu\n", ctx.pieces.size());
    return 1;
  }
  auto seqs = recording_postproc_sequences(&ctx.pieces);
  std::string graph = recording_postproc_graph(&ctx.pieces, seqs);
  double recorded = (double)recording_postproc_expected_ms(seqs) / 1000.0;
  std::string out = "/tmp/velmo-rec-bench-" + std::to_string(getpid()) + ".webm";

  struct variant {
    const char *name;
    std::vector<std::string> extra;  // encoder options added before the audio codec
    bool all_cores;
  } variants[] = {
      {"handler's settings, 2 cores", {}, false},
      {"handler's settings, all cores", {}, true},
      {"+ -row-mt 1, 2 cores", {"-row-mt", "1"}, false},
      {"+ -row-mt 1 -tile-columns 2 -threads 2, 2 cores", {"-row-mt", "1", "-tile-columns", "2", "-threads", "2"}, false},
  };
  printf("composition of %.0f s recorded, 4 tiles of 320x240 15 fps on 1280x960 (%u cores online)\n", recorded,
         std::thread::hardware_concurrency());
  int status = 0;
  for (const variant &v : variants) {
    std::vector<std::string> args = recording_postproc_gen_args(&ctx, false, out);
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-c:a") {
        args.insert(args.begin() + (long)i, v.extra.begin(), v.extra.end());
        break;
      }
    }
    std::vector<std::string> argv = {"/usr/bin/ffmpeg"};
    if (!v.all_cores) argv = {"/usr/bin/taskset", "-c", "0,1", "/usr/bin/ffmpeg"};
    argv.insert(argv.end(), args.begin(), args.end());
    outcome o = run(argv, graph);
    unlink(out.c_str());
    if (!o.ok) {
      printf("  %-48s FAILED\n", v.name);
      status = 1;
      continue;
    }
    printf("  %-48s %7.1f s  %.2fx real time  peak RSS %ld MB\n", v.name, o.wall_s, o.wall_s / recorded, o.rss_mb);
    fflush(stdout);
  }
  return status;
}
