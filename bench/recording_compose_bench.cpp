// Composition of recorded rooms of 4 and 16 tiles: users each with a 320x240 15 fps VP8 video
// piece and an Opus audio piece, joining 0.3 s apart and leaving in the same order, made once by Debian's ffmpeg into a cache folder
// outside the clone. The [gen] run uses the handler's own arguments and filter graph; its wall
// and processor time are reported as fractions of the recorded time on two of the processors
// this program may use and on all of them, with the encoder's peak RSS, the output's bitrate and
// its SSIM and PSNR against the uncompressed composition; 16 users (31 sequences, the long one
// on the 4 x 4 grid) on two processors the same way. Goals on two processors: at most 0.15 of
// the recorded time for 4 tiles, 0.5 for 16.
// Lengths: 600 s, and 120 s beside it for the length-scaling ratio (the cost per recorded second
// of the long case over the short one's; 1.0 when the cost grows with the length).
// VELMO_REC_BENCH_SHORT=1 runs 120 s and 60 s instead; VELMO_REC_BENCH_SECONDS sets the long one.
#include <fcntl.h>
#include <sched.h>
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

#include "core/pd_env.h"
#include "rec/rec_conf.h"
#include "rec/recording_postproc.h"
#include "rec_media.h"
#include "zvpool.h"

namespace {

const char *k_cid = "be0c1d2e-3f40-4152-9364-a5b6c7d8e9f0";

struct outcome {
  bool ok = false;
  double wall_s = 0;
  double cpu_s = 0;  // user + system of the child
  long rss_mb = 0;
  std::string out;  // its standard error
};

// Runs argv on the processors of cpus with text on stdin; wall and processor time and the
// child's peak RSS (wait4); its standard error when keep_err.
outcome run(const std::vector<std::string> &argv, const std::string &text, const cpu_set_t &cpus, bool keep_err) {
  outcome o;
  int in[2], err[2];
  if (pipe(in) != 0) return o;
  if (pipe(err) != 0) return o;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
    dup2(in[0], 0);
    if (keep_err) dup2(err[1], 2);
    close(in[0]);
    close(in[1]);
    close(err[0]);
    close(err[1]);
    std::vector<char *> a;
    for (auto &s : argv) a.push_back((char *)s.c_str());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  // The graph is a few kB: it fits the pipe, so writing before reading cannot block.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(in[1], text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) o.out.append(buf, (size_t)n);
  close(err[0]);
  int st = 0;
  struct rusage ru {};
  if (wait4(pid, &st, 0, &ru) != pid) return o;
  o.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.cpu_s = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
            (double)ru.ru_stime.tv_usec / 1e6;
  o.rss_mb = ru.ru_maxrss / 1024;
  o.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return o;
}

// The recorded room of users of the given length, made once.
bool pieces_make(const std::string &room, int seconds, int users) {
  std::string done = room + "/.complete";
  if (access(done.c_str(), F_OK) == 0) return true;
  std::string mk = "mkdir -p '" + room + "'";
  if (std::system(mk.c_str()) != 0) return false;
  printf("making %d s of %d users' pieces in %s ...\n", seconds, users, room.c_str());
  fflush(stdout);
  // Users join 0.3 s apart, as they would; each leaves at the end. The test pattern is the same
  // for everyone: made once, copied.
  std::string first = room + "/0-1-v.webm";
  bool ok = pd_test::rec_video_make(first, seconds);
  std::vector<std::thread> th;
  for (int u = 0; u < users; ++u) {
    th.emplace_back([&, u] {
      std::string at = room + "/" + std::to_string(u * 300) + "-" + std::to_string(u + 1);
      bool one = pd_test::rec_audio_make(at + "-a.webm", seconds, 1, 300 + 100 * u);
      if (u > 0) one &= std::system(("cp '" + first + "' '" + at + "-v.webm'").c_str()) == 0;
      if (!one) ok = false;
    });
  }
  for (auto &t : th) t.join();
  if (!ok) return false;
  FILE *f = fopen(done.c_str(), "w");
  if (f) fclose(f);
  return true;
}

struct room_case {
  recording_ctx ctx;
  std::string graph;
  double recorded = 0;  // s
};

bool case_load(int seconds, int users, room_case *rc) {
  const char *home = getenv("HOME");
  static std::vector<std::string> caches;  // the recording dir points into it
  caches.push_back(std::string(home ? home : "/tmp") + "/.cache/velmo/rec-bench-" + std::to_string(users) + "x" + std::to_string(seconds));
  const std::string &cache = caches.back();
  std::string room = recording_room_dir(cache.c_str(), k_cid);
  if (!pieces_make(room, seconds, users)) {
    fprintf(stderr, "making the pieces failed\n");
    return false;
  }
  {
    static zvpool *pool = zvpool_create(512);
    pd_settings_ctx c{pd_env_get(), pool, "recording", nullptr};
    if (pd_settings_apply(&rec_conf_section, &c, "dir", cache.c_str()) != PD_SETTINGS_OK) return false;
  }
  rc->ctx.ctime = 1700000000000;
  rc->ctx.dir = room;
  DIR *d = opendir(room.c_str());
  if (!d) return false;
  while (struct dirent *e = readdir(d)) {
    if (recording_postproc_files_list(&rc->ctx, e->d_name) && recording_postproc_probe(&rc->ctx, &rc->ctx.pieces.back()))
      rc->ctx.pieces.pop_back();
  }
  closedir(d);
  if (rc->ctx.pieces.size() != 2 * (size_t)users) {
    fprintf(stderr, "expected %d pieces, found %zu\n", 2 * users, rc->ctx.pieces.size());
    return false;
  }
  auto seqs = recording_postproc_sequences(&rc->ctx.pieces);
  rc->graph = recording_postproc_graph(&rc->ctx.pieces, seqs);
  rc->recorded = (double)recording_postproc_expected_ms(seqs) / 1000.0;
  return true;
}

// The composition on cpus; out is kept for the quality measure. Its arguments are made on those
// processors, as a server confined to them makes them (the encoder's threads).
outcome compose(const room_case &rc, const cpu_set_t &cpus, const std::string &out) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg"};
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0 || sched_setaffinity(0, sizeof cpus, &cpus) != 0) return {};
  std::vector<std::string> args = recording_postproc_gen_args(&rc.ctx, false, out);
  if (sched_setaffinity(0, sizeof mine, &mine) != 0) return {};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, rc.graph, cpus, false);
}

// SSIM and PSNR of the composed file against the same graph's uncompressed output, and its
// bitrate, as one line.
std::string quality(const room_case &rc, const cpu_set_t &cpus, const std::string &out) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner"};
  std::vector<std::string> args = recording_postproc_gen_args(&rc.ctx, false, out);
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i") argv.insert(argv.end(), {"-i", args[i + 1]});
  size_t composed = rc.ctx.pieces.size();
  argv.insert(argv.end(), {"-i", out, "-filter_complex_script", "pipe:0", "-map", "[q1]", "-map", "[q2]", "-map",
                           "[aud]", "-f", "null", "-"});
  std::string g = rc.graph + ";[vid]split[r1][r2];[" + std::to_string(composed) +
                  ":v]split[e1][e2];[e1][r1]ssim[q1];[e2][r2]psnr[q2]";
  outcome o = run(argv, g, cpus, true);
  std::string ssim = "?", psnr = "?";
  size_t p = o.out.find("SSIM Y:");
  if (p != std::string::npos) {
    size_t a = o.out.find("All:", p);
    if (a != std::string::npos) ssim = o.out.substr(a + 4, o.out.find(' ', a) - a - 4);
  }
  p = o.out.find("PSNR y:");
  if (p != std::string::npos) {
    size_t a = o.out.find("average:", p);
    if (a != std::string::npos) psnr = o.out.substr(a + 8, o.out.find(' ', a) - a - 8);
  }
  struct stat st {};
  double kbps = stat(out.c_str(), &st) == 0 ? (double)st.st_size * 8 / 1000 / rc.recorded : 0;
  char line[160];
  snprintf(line, sizeof line, "SSIM %s  PSNR %s dB  %.0f kb/s", ssim.c_str(), psnr.c_str(), kbps);
  return line;
}

void report(const char *name, const room_case &rc, const outcome &o) {
  if (!o.ok) {
    printf("  %-34s FAILED\n", name);
    return;
  }
  printf("  %-34s %7.1f s  %.2fx real time  processor %.2fx  peak RSS %ld MB\n", name, o.wall_s,
         o.wall_s / rc.recorded, o.cpu_s / rc.recorded, o.rss_mb);
  fflush(stdout);
}

}  // namespace

int main() {
  const char *short_env = getenv("VELMO_REC_BENCH_SHORT");
  bool short_only = short_env && *short_env && *short_env != '0';
  const char *sec_env = getenv("VELMO_REC_BENCH_SECONDS");
  int seconds = sec_env ? atoi(sec_env) : 0;
  if (seconds <= 0) seconds = short_only ? 120 : 600;
  int short_seconds = seconds >= 240 ? 120 : seconds / 2 > 0 ? seconds / 2 : 1;

  cpu_set_t all, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return 1;
  int n_all = CPU_COUNT(&all);
  for (int c = 0, k = 0; c < CPU_SETSIZE && k < 2; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &two);
      ++k;
    }
  }

  std::string out = "/tmp/velmo-rec-bench-" + std::to_string(getpid()) + ".webm";
  int status = 0;
  // 4 tiles: two processors, all of them, and the length scaling; 16 tiles on two processors.
  room_case lng, shrt, big;
  if (!case_load(seconds, 4, &lng) || !case_load(short_seconds, 4, &shrt) || !case_load(seconds, 16, &big)) return 1;
  printf("composition of %.0f s recorded (and %.0f s for the scaling), 4 tiles of 320x240 15 fps on 1280x960\n",
         lng.recorded, shrt.recorded);
  outcome o2 = compose(lng, two, out);
  report("2 processors", lng, o2);
  if (o2.ok) printf("  %-34s %s\n", "quality against the uncompressed", quality(lng, all, out).c_str());
  unlink(out.c_str());
  std::string all_name = std::to_string(n_all) + " processors (all given)";
  outcome oa = compose(lng, all, out);
  report(all_name.c_str(), lng, oa);
  unlink(out.c_str());
  std::string short_name = std::to_string((long)(shrt.recorded + 0.5)) + " s, 2 processors";
  outcome os = compose(shrt, two, out);
  report(short_name.c_str(), shrt, os);
  unlink(out.c_str());
  if (!o2.ok || !oa.ok || !os.ok) {
    status = 1;
  } else {
    printf("  length scaling (cost per recorded second, %.0f s over %.0f s): wall %.2f  processor %.2f\n",
           lng.recorded, shrt.recorded, (o2.wall_s / lng.recorded) / (os.wall_s / shrt.recorded),
           (o2.cpu_s / lng.recorded) / (os.cpu_s / shrt.recorded));
  }
  printf("composition of %.0f s recorded, 16 tiles of 320x240 15 fps on 1280x960, joining and leaving 0.3 s apart\n",
         big.recorded);
  outcome o16 = compose(big, two, out);
  report("2 processors", big, o16);
  if (o16.ok) printf("  %-34s %s\n", "quality against the uncompressed", quality(big, all, out).c_str());
  unlink(out.c_str());
  if (!o16.ok) status = 1;
  auto goal = [](const char *name, const outcome &o, const room_case &rc, double at_most) {
    if (!o.ok) return;
    double r = o.wall_s / rc.recorded;
    printf("  goal: %s at most %.2fx real time on 2 processors: %.2fx, %s\n", name, at_most, r, r <= at_most ? "met" : "NOT met");
  };
  goal("4 tiles", o2, lng, 0.15);
  goal("16 tiles", o16, big, 0.5);
  fflush(stdout);
  return status;
}
