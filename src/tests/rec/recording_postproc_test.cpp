// Recording post-processing: the piece name pattern, the sequence sweep, the tile layout and the
// filter-graph text on small fixtures; then whole runs of the task handler over a temporary
// database with pieces made by Debian's ffmpeg (a composed 1280x960 file of the expected
// length, failures that leave no "recf" and keep the pieces, a shutdown that postpones).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/pd_env.h"
#include "core/pd_task_worker.h"
#include "kelu.h"
#include "pd_settings_set.h"
#include "pd_server.h"
#include "pd_test_db.h"
#include "rec/rec_conf.h"
#include "rec/recording_postproc.h"
#include "rec_media.h"
#include "rec_run.h"
#include "utils/pd_time.h"

namespace {

const int64_t k_ctime = 1700000000000;

recording_piece piece(uint32_t kind, int64_t uid, int64_t start_s, int64_t dur_s, int32_t channels = 1) {
  recording_piece p;
  p.flags = kind;
  p.user_id = uid;
  p.start = k_ctime + start_s * 1000;
  p.duration = dur_s * 1000;
  p.channels = kind == RECORDING_PIECE_AUDIO ? channels : 0;
  p.stream_index = 0;
  return p;
}
const uint32_t V = RECORDING_PIECE_VIDEO, A = RECORDING_PIECE_AUDIO;

TEST(RecordingNames, PatternAcceptsRecorderFilesOnly) {
  struct row {
    const char *name;
    bool ok = false;
    int64_t start = 0, uid = 0;
    uint32_t kind = 0;
    const char *ext = "";
  } rows[] = {
      {"1500-42-v.webm", true, 1500, 42, V, "webm"},
      {"0-0-a.webm", true, 0, 0, A, "webm"},
      {"7-3-a.mkv", true, 7, 3, A, "mkv"},
      {"7-3-v.flv", true, 7, 3, V, "flv"},
      {"7-3-v.avi", true, 7, 3, V, "avi"},
      {"output.webm"},
      {"output.webm.part"},
      {"1500-42-w.webm"},  // repaired copies
      {"1500-42-b.webm"},
      {"1500-42-V.webm"},
      {"1500-42-v.WEBM"},
      {"1500-42-v.webm.tmp"},
      {".."},
      {"../1-2-a.webm"},
      {"-1-2-a.webm"},
      {"1--2-a.webm"},
      {"1-2-av.webm"},
      {"1-2-a.mp4"},
      {"99999999999999999999-2-a.webm"},  // overflows
      {""},
  };
  for (const row &r : rows) {
    recording_ctx ctx;
    ctx.ctime = k_ctime;
    ctx.dir = "/rec/ab/cd/x";
    zvrc rc = 1;
    EXPECT_EQ(recording_postproc_files_list(&ctx, r.name, &rc), r.ok) << r.name;
    EXPECT_EQ(rc, 0u);
    if (!r.ok) {
      EXPECT_TRUE(ctx.pieces.empty()) << r.name;
      continue;
    }
    ASSERT_EQ(ctx.pieces.size(), 1u);
    const recording_piece &p = ctx.pieces[0];
    EXPECT_EQ(p.start, k_ctime + r.start) << r.name;
    EXPECT_EQ(p.user_id, r.uid) << r.name;
    EXPECT_EQ(p.flags, r.kind) << r.name;
    EXPECT_EQ(p.ext, r.ext) << r.name;
    EXPECT_EQ(p.path, std::string("/rec/ab/cd/x/") + r.name);
  }
}

TEST(RecordingNames, OnlyLowerCaseUuidsNameDirectories) {
  EXPECT_EQ(recording_room_dir("/r", "0a1b2c3d-4e5f-4a6b-8c7d-0123456789ab"),
            "/r/0a/1b/0a1b2c3d-4e5f-4a6b-8c7d-0123456789ab");
  for (const char *bad : {"0A1B2C3D-4E5F-4A6B-8C7D-0123456789AB", "../../../../etc/passwd/xxxxxxxxxxxxxxxx",
                          "0a1b2c3d-4e5f-4a6b-8c7d-0123456789a", "0a1b2c3d-4e5f-4a6b-8c7d-0123456789abc",
                          "0a1b2c3d+4e5f-4a6b-8c7d-0123456789ab", "zzzzzzzz-4e5f-4a6b-8c7d-0123456789ab", ""}) {
    EXPECT_EQ(recording_room_dir("/r", bad), "") << bad;
  }
  EXPECT_EQ(recording_postproc_fix_path([] {
              recording_piece p = piece(A, 1, 0, 1);
              p.path = "/r/aa/bb/aabbccdd/15-3-a.webm";
              return p;
            }()),
            "/r/aa/bb/aabbccdd/15-3-b.webm")
      << "the letter of the file name, not of a directory";
}

std::string seqs_text(const std::vector<recording_seq> &seqs) {
  std::string out;
  for (auto &s : seqs) {
    out += std::to_string(s.id) + ":" + std::to_string((s.start - k_ctime) / 1000) + "-" +
           std::to_string((s.end - k_ctime) / 1000) + "[";
    for (size_t i = 0; i < s.active.size(); ++i) out += (i ? "," : "") + std::to_string(s.active[i]);
    out += "] ";
  }
  return out;
}

std::string tiles_text(const std::vector<recording_tile> &tiles) {
  std::string out;
  char buf[96];
  for (auto &t : tiles) {
    snprintf(buf, sizeof buf, "%d@%.3f,%.3f,%.3fx%.3f ", t.input, t.x, t.y, t.w, t.h);
    out += buf;
  }
  return out;
}

TEST(RecordingSequences, SweepAndLayoutOfTheEdgeCases) {
  {
    // One user's video and audio, both 0-10 s: one full-canvas tile, and no empty sequence
    // after it.
    std::vector<recording_piece> ps = {piece(V, 5, 0, 10), piece(A, 5, 0, 10)};
    auto seqs = recording_postproc_sequences(&ps);
    EXPECT_EQ(seqs_text(seqs), "0:0-10[0,1] ");
    EXPECT_EQ(tiles_text(recording_postproc_layout(&ps, seqs[0])), "0@0.000,0.000,1280.000x960.000 ");
  }
  {
    // Video 0-10 s and another user's audio 5-15 s, listed out of time order.
    std::vector<recording_piece> ps = {piece(A, 2, 5, 10), piece(V, 1, 0, 10)};
    auto seqs = recording_postproc_sequences(&ps);
    ASSERT_EQ(ps[0].flags, V) << "renumbered by start";
    EXPECT_EQ(ps[1].input_index, 1);
    EXPECT_EQ(seqs_text(seqs), "0:0-5[0] 1:5-10[0,1] 2:10-15[1] ");
    EXPECT_EQ(tiles_text(recording_postproc_layout(&ps, seqs[0])), "0@0.000,0.000,1280.000x960.000 ");
    EXPECT_EQ(tiles_text(recording_postproc_layout(&ps, seqs[1])),
              "0@0.000,0.000,640.000x960.000 1@640.000,0.000,640.000x960.000 ");
    EXPECT_EQ(tiles_text(recording_postproc_layout(&ps, seqs[2])), "1@0.000,0.000,1280.000x960.000 ");
  }
  {
    // Five video tiles: three columns and the two rows they fill, the whole canvas high; the
    // last row's two tiles centred.
    std::vector<recording_piece> ps;
    for (int i = 0; i < 5; ++i) ps.push_back(piece(V, i, 0, 4));
    auto seqs = recording_postproc_sequences(&ps);
    EXPECT_EQ(tiles_text(recording_postproc_layout(&ps, seqs[0])),
              "0@0.000,0.000,426.667x480.000 1@426.667,0.000,426.667x480.000 2@853.333,0.000,426.667x480.000 "
              "3@213.333,480.000,426.667x480.000 4@640.000,480.000,426.667x480.000 ");
  }
  {
    // Audio of a user whose video shows is no tile; a negative user id is a tile only while no
    // video shows at all.
    std::vector<recording_piece> ps = {piece(V, 1, 0, 4), piece(A, 1, 0, 4), piece(A, -1, 0, 8)};
    auto seqs = recording_postproc_sequences(&ps);
    EXPECT_EQ(seqs_text(seqs), "0:0-4[0,1,2] 1:4-8[2] ");
    EXPECT_EQ(tiles_text(recording_postproc_layout(&ps, seqs[0])), "0@0.000,0.000,1280.000x960.000 ");
    EXPECT_EQ(tiles_text(recording_postproc_layout(&ps, seqs[1])), "2@0.000,0.000,1280.000x960.000 ");
    EXPECT_EQ(recording_postproc_expected_ms(seqs), 8000);
  }
}

TEST(RecordingSequences, ChangesFallOnFramesSoThatNoPartIsShorterThanOne) {
  // Recorders that start milliseconds apart: 0, 13, 36 and 71 ms, ending at 2000, 2010 and
  // 1987 ms. The changes move to the nearest 40 ms, and the last two end together; the sound
  // keeps its own start, a picture begins on its first frame.
  std::vector<recording_piece> ps = {piece(V, 1, 0, 2), piece(A, 1, 0, 2), piece(V, 2, 0, 2), piece(V, 3, 0, 2)};
  ps[1].start += 13;
  ps[1].duration += 10 - 13;
  ps[2].start += 36;
  ps[2].duration -= 36 - 10;
  ps[3].start += 71;
  ps[3].duration -= 71 + 13;
  auto seqs = recording_postproc_sequences(&ps);
  std::string got;
  for (auto &s : seqs)
    got += std::to_string(s.start - k_ctime) + "-" + std::to_string(s.end - k_ctime) + ":" + std::to_string(s.active.size()) + " ";
  EXPECT_EQ(got, "0-40:2 40-80:3 80-2000:4 ");
  std::string g = recording_postproc_graph(&ps, seqs);
  EXPECT_NE(g.find("[1:a]aresample=48000:async=1:first_pts=0,aformat=sample_fmts=fltp:channel_layouts=mono,"
                   "adelay=delays=13:all=1,apad[a1];"),
            std::string::npos)
      << g;
  EXPECT_NE(g.find("[2:v]setpts=PTS+round(0.036/TB),fps=25:start_time=0.040,"), std::string::npos) << g;
  EXPECT_EQ(recording_postproc_expected_ms(seqs), 2000);
}

TEST(RecordingGraph, TextOfVideoWithAnotherUsersAudio) {
  std::vector<recording_piece> ps = {piece(V, 1, 0, 10), piece(A, 2, 5, 10, 2)};
  ps[0].width = 320, ps[0].height = 240;
  auto seqs = recording_postproc_sequences(&ps);
  std::string g = recording_postproc_graph(&ps, seqs);
  // The picture read once at 25 fps, held, and split between its two sequences; each part
  // fitted and centred in its cell, the cells stacked side by side. The sound is one mix over
  // the whole file, the later piece delayed to its start, cut to the pictures' length.
  std::string want = std::string("[0:v]setpts=PTS+round(0.000/TB),fps=25:start_time=0.000,tpad=stop_mode=clone:stop=-1,split=2[v0_0][v0_1];") +
                     "[1:a]aresample=48000:async=1:first_pts=0,aformat=sample_fmts=fltp:channel_layouts=stereo,"
                     "adelay=delays=5000:all=1,apad[a1];" +
                     "[v0_0]trim=start=0.000:end=5.000,scale=1280:960[s0_0_v];[s0_0_v]setsar=1,setpts=PTS-STARTPTS[s0_v];" +
                     "[v0_1]trim=start=5.000:end=10.000,scale=640:480,pad=640:960:0:240[s1_0_v];" +
                     "color=c=#003a58:s=640x480:r=25:d=5.000,setpts=PTS+125,pad=640:960:0:240[s1_1_v];" +
                     "[s1_0_v][s1_1_v]xstack=inputs=2:layout=0_0|640_0:fill=black,pad=1280:960:0:0:black,setsar=1,"
                     "setpts=PTS-STARTPTS[s1_v];" +
                     "color=c=#003a58:s=1280x960:r=25:d=5.000,setpts=PTS+250[s2_1_v];[s2_1_v]setsar=1,setpts=PTS-STARTPTS[s2_v];" +
                     // A silent track beside each part gives it its length in the concat.
                     "anullsrc=r=8000:cl=mono,atrim=end_sample=40000[s0_len];"
                     "anullsrc=r=8000:cl=mono,atrim=end_sample=40000[s1_len];"
                     "anullsrc=r=8000:cl=mono,atrim=end_sample=40000[s2_len];" +
                     "[s0_v][s0_len][s1_v][s1_len][s2_v][s2_len]concat=n=3:v=1:a=1[vid][len];[len]anullsink;" +
                     "[a1]amerge=inputs=1,pan='1c|c0=0.5*c0+0.5*c1'[sum_a];"
                     "[sum_a]alimiter=level=false,atrim=end_sample=720000,asetpts=N/SR/TB[aud]";
  EXPECT_EQ(g, want);
}

// Counts non-overlapping occurrences of needle.
size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

TEST(RecordingGraph, GridCellsHaveEvenEdgesThatMeetWithoutGaps) {
  // Five tiles in cells of 426.667 x 480: edges rounded to even pixels, so the middle column of
  // the full row is wider by the two pixels the others lack; the stack is padded to the canvas.
  std::vector<recording_piece> ps;
  for (int i = 0; i < 5; ++i) ps.push_back(piece(V, i, 0, 4));
  auto seqs = recording_postproc_sequences(&ps);
  std::string g = recording_postproc_graph(&ps, seqs);
  EXPECT_NE(g.find("xstack=inputs=5:layout=0_0|426_0|854_0|214_480|640_480:fill=black,pad=1280:960:0:0:black,"),
            std::string::npos)
      << g;
  EXPECT_EQ(count_of(g, "pad=426:480:"), 4u) << g;
  EXPECT_EQ(count_of(g, "pad=428:480:"), 1u) << g;
}

TEST(RecordingSequences, EveryTileCountFillsTheCanvasWithCellsInsideIt) {
  // The grid of each count spans the canvas: its cells lie inside it, do not overlap, and the
  // first row and the first column reach both edges (xstack's frame is their extent).
  for (int n = 1; n <= 25; ++n) {
    std::vector<recording_piece> ps;
    for (int i = 0; i < n; ++i) ps.push_back(piece(V, i, 0, 4));
    auto seqs = recording_postproc_sequences(&ps);
    auto tiles = recording_postproc_layout(&ps, seqs[0]);
    ASSERT_EQ(tiles.size(), (size_t)n);
    double right = 0, bottom = 0;
    for (size_t a = 0; a < tiles.size(); ++a) {
      const recording_tile &t = tiles[a];
      EXPECT_GE(t.x, -1e-9) << n;
      EXPECT_GE(t.y, -1e-9) << n;
      EXPECT_LE(t.x + t.w, RECORDING_CANVAS_W + 1e-6) << n;
      EXPECT_LE(t.y + t.h, RECORDING_CANVAS_H + 1e-6) << n;
      right = std::max(right, t.x + t.w);
      bottom = std::max(bottom, t.y + t.h);
      for (size_t b = 0; b < a; ++b) {
        const recording_tile &u = tiles[b];
        bool apart = t.x + t.w <= u.x + 1e-6 || u.x + u.w <= t.x + 1e-6 || t.y + t.h <= u.y + 1e-6 || u.y + u.h <= t.y + 1e-6;
        EXPECT_TRUE(apart) << n << " tiles: " << a << " and " << b;
      }
    }
    EXPECT_NEAR(right, RECORDING_CANVAS_W, 1e-6) << n;
    EXPECT_NEAR(bottom, RECORDING_CANVAS_H, 1e-6) << n;
  }
}


TEST(RecordingGraph, MoreThanSixtyFourChannelsAreMixedInStages) {
  // 40 stereo pieces: 80 channels, over the 64 that one amerge or pan takes.
  std::vector<recording_piece> ps;
  for (int i = 0; i < 40; ++i) ps.push_back(piece(A, -1, 0, 3, 2));
  auto seqs = recording_postproc_sequences(&ps);
  std::string g = recording_postproc_graph(&ps, seqs);
  // Two groups (32 + 8 pieces) each folded to mono, then the two group outputs.
  EXPECT_EQ(count_of(g, "amerge=inputs=32,pan='1c|c0=0.5*c0+0.5*c1+"), 1u) << g;
  EXPECT_EQ(count_of(g, "amerge=inputs=8,pan='1c|c0=0.5*c0+0.5*c1+"), 1u) << g;
  EXPECT_NE(g.find("[mix0_0][mix0_1]amerge=inputs=2,pan='1c|c0=c0+c1'[sum_a];"), std::string::npos) << g;
  EXPECT_EQ(g.find("c64"), std::string::npos) << "no stage sees more than 64 channels";
  EXPECT_EQ(count_of(g, "amerge="), 3u) << g;
}

TEST(RecordingArgs, RepairOptionsReachEveryInputAndErrorsAreLogged) {
  recording_ctx ctx;
  ctx.pieces = {piece(A, 1, 0, 1), piece(V, 1, 0, 1), piece(V, 2, 0, 1)};
  ctx.pieces[0].path = "/d/0-1-a.webm";
  ctx.pieces[1].path = "/d/0-1-v.webm";
  ctx.pieces[2].path = "/d/0-2-v.webm";
  ctx.pieces[0].flags |= RECORDING_PIECE_REPAIR;
  ctx.pieces[2].flags |= RECORDING_PIECE_REPAIR;
  auto join = [](const std::vector<std::string> &a) {
    std::string s;
    for (auto &x : a) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  EXPECT_EQ(join(recording_postproc_fix_args(&ctx, true, {"/d/0-1-b.webm", "/d/0-2-w.webm"})),
            "f -y -loglevel error -fflags +genpts -err_detect ignore_err -i /d/0-1-a.webm "
            "-fflags +genpts -err_detect ignore_err -i /d/0-2-v.webm "
            "-map 0 -c copy /d/0-1-b.webm -map 1 -c copy /d/0-2-w.webm");
  std::string gen = join(recording_postproc_gen_args(&ctx, false, "/d/output.webm.part"));
  // Frames of another size or format go through the graph as it is: built again, it would start
  // its timeline over.
  EXPECT_EQ(gen.rfind("-y -loglevel error -reinit_filter 0 -i /d/0-1-a.webm -reinit_filter 0 -i /d/0-1-v.webm "
                      "-reinit_filter 0 -i /d/0-2-v.webm -filter_complex_script pipe:0 ",
                      0),
            0u)
      << gen;
  // The encoder on the processors the server may use: it takes one unless told.
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  std::string threads = std::to_string(std::clamp(CPU_COUNT(&cpus), 1, 8));
  EXPECT_NE(gen.find("-c:v libvpx-vp9 -threads " + threads + " -cpu-used 8 -deadline realtime -auto-alt-ref 0 -row-mt 1 -tile-columns 2 "
                     "-lag-in-frames 0 -c:a libopus -application voip "
                     "-map [vid] -map [aud] -f webm /d/output.webm.part"),
            std::string::npos)
      << gen;
}

// ---- Whole runs ----

const char *k_cid = "0a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";

// Pieces made once for the suite and copied into each test's room directory.
std::string g_media;

class RecordingRun : public pdtest::RecordingDb {
 protected:
  std::string room_dir;
  int64_t room_id = 0;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velmo-recmedia-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_media = tmpl;
    // Short: the composition encodes 1280x960 VP9, and the suite runs beside others.
    ASSERT_TRUE(pd_test::rec_video_make(g_media + "/v.webm", 1));
    ASSERT_TRUE(pd_test::rec_audio_make(g_media + "/a.webm", 1));
  }
  static void TearDownTestSuite() { (void)zvp_removedir(g_media.c_str()); }

  void SetUp() override {
    RecordingDb::SetUp();
    if (HasFatalFailure()) return;
    room_dir = recording_room_dir(rec_conf_get()->dir, k_cid);
    ASSERT_EQ(zvp_mkdirs(room_dir.c_str()), 0u);
    room_id = put("rooms", std::string("{\"uuid\":\"9f8e7d6c-5b4a-4392-8170-fedcba987654\",\"cid\":\"") + k_cid +
                               "\",\"name\":\"Daily\",\"ctime\":" + std::to_string(k_ctime) +
                               ",\"recf\":null,\"events\":[]}");
  }
  void piece_copy(const char *from, const std::string &name) {
    ASSERT_EQ(std::system(("cp " + g_media + "/" + from + " '" + room_dir + "/" + name + "'").c_str()), 0);
  }
  int64_t task(const std::string &hook = k_cid) {
    return put("tasks", pd_test::composition_task(hook, "9f8e7d6c-5b4a-4392-8170-fedcba987654"));
  }
  int run(int64_t id) {
    KUL *doc = nullptr;
    EXPECT_EQ(kelu_get(db, "tasks", id, &doc), 0u);
    int r = recording_postproc_run(id, doc);
    kul_destroy(&doc);
    return r;
  }
  std::string room_json() { return get_json("rooms", room_id); }
  bool exists(const std::string &name) { return access((room_dir + "/" + name).c_str(), F_OK) == 0; }
};

TEST_F(RecordingRun, ComposesTilesOfTheExpectedSizeAndLengthAndRecordsTheFile) {
  piece_copy("v.webm", "0-7-v.webm");
  piece_copy("a.webm", "0-7-a.webm");
  piece_copy("a.webm", "500-8-a.webm");  // another user's audio, half a second later: a placeholder
  piece_copy("v.webm", "0-7-w.webm");     // a repaired copy is no piece
  int64_t id = task();
  ASSERT_EQ(run(id), 1) << get_json("tasks", id);
  std::string probe = pd_test::rec_probe(room_dir + "/output.webm");
  ASSERT_FALSE(probe.empty());
  int w = 0, h = 0;
  long ms = 0;
  ASSERT_EQ(sscanf(probe.c_str(), "%d %d %ld", &w, &h, &ms), 3);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 960);
  EXPECT_NEAR(ms, 1500, 250) << "from 0 s to the end of the later audio piece";
  EXPECT_NE(room_json().find("\"recf\":\"output.webm\""), std::string::npos) << room_json();
  EXPECT_FALSE(exists("output.webm.part"));
  EXPECT_TRUE(exists("0-7-v.webm") && exists("0-7-a.webm") && exists("500-8-a.webm")) << "the pieces stay";
}

TEST_F(RecordingRun, PiecesEndingTogetherComposeDespiteTheZeroLengthLastSequence) {
  piece_copy("v.webm", "0-7-v.webm");
  piece_copy("v.webm", "0-8-v.webm");
  int64_t id = task();
  ASSERT_EQ(run(id), 1) << get_json("tasks", id);
  std::string probe = pd_test::rec_probe(room_dir + "/output.webm");
  long ms = 0;
  ASSERT_EQ(sscanf(probe.c_str(), "%*d %*d %ld", &ms), 1) << probe;
  EXPECT_NEAR(ms, 1000, 250);
}

TEST_F(RecordingRun, AVoiceKeepsItsLevelAmongSilentMembers) {
  // Stereo, as browsers' Opus is: the speaker's two channels are averaged, the members summed.
  std::string voice = g_media + "/voice.webm", quiet = g_media + "/quiet.webm";
  ASSERT_TRUE(pd_test::rec_audio_make(voice, 1, 2, 500));
  ASSERT_TRUE(pd_test::rec_audio_make(quiet, 1, 2, 0));
  piece_copy("voice.webm", "0-7-a.webm");
  piece_copy("quiet.webm", "0-8-a.webm");
  piece_copy("quiet.webm", "0-9-a.webm");
  int64_t id = task();
  ASSERT_EQ(run(id), 1) << get_json("tasks", id);
  double alone = pd_test::rec_mean_volume(voice), mixed = pd_test::rec_mean_volume(room_dir + "/output.webm");
  ASSERT_LT(alone, 0);
  EXPECT_NEAR(mixed, alone, 1.5) << "the voice alone at " << alone << " dB";
}

TEST_F(RecordingRun, SoundWithArrivalGapsAndAPictureThatShrinksStayInStep) {
  // Member 7 as a loaded browser sends: its sound stalls for 0.3 s and for 1 s (nothing arrives),
  // its camera drops from 320x240 to 160x120 after 2 s. Member 8 sends steadily. The file's
  // sound is read in order, as a WAV converter reads it.
  const int64_t wall = k_ctime + 200;
  std::vector<std::string> tone, pic;
  for (double len : {1.2, 0.9, 0.6}) {
    tone.push_back(g_media + "/tone" + std::to_string(tone.size()) + ".webm");
    ASSERT_TRUE(pd_test::rec_tone_piece(tone.back(), 0, len, 500));
  }
  for (const char *size : {"320x240", "160x120"}) {
    pic.push_back(g_media + "/pic" + size + ".webm");
    ASSERT_TRUE(pd_test::rec_video_piece(pic.back(), 0, 2.0, 0xff0000, size));
  }
  ASSERT_TRUE(pd_test::rec_joined_piece(room_dir + "/200-7-a.webm", wall, tone, {0, 1.5, 3.4}));
  ASSERT_TRUE(pd_test::rec_joined_piece(room_dir + "/200-7-v.webm", wall, pic, {0, 2.0}));
  ASSERT_TRUE(pd_test::rec_tone_piece(room_dir + "/200-8-a.webm", wall, 4.0, 900));
  ASSERT_TRUE(pd_test::rec_video_piece(room_dir + "/200-8-v.webm", wall, 4.0, 0x0000ff, "320x240"));
  int64_t id = task();
  ASSERT_EQ(run(id), 1) << get_json("tasks", id);
  std::string out = room_dir + "/output.webm";

  // Stamps that rise, and sound as long as the pictures.
  std::vector<long> stamps = pd_test::rec_audio_stamps(out);
  ASSERT_GT(stamps.size(), 100u);
  size_t back = 0;
  for (size_t i = 1; i < stamps.size(); ++i) back += stamps[i] <= stamps[i - 1];
  EXPECT_EQ(back, 0u) << "audio packets not after the one before";
  const int rate = 16000;
  std::vector<float> snd = pd_test::rec_samples(out, rate);
  long frames = pd_test::rec_video_packets(out);
  EXPECT_NEAR(frames, 100, 2) << "4 s at 25 fps";
  EXPECT_NEAR((double)snd.size() / rate, frames / 25.0, 0.05) << "sound and pictures of one length";

  // Each tone where its member spoke, silence where member 7's sound did not arrive.
  struct window {
    double from, to;
    bool speaks;
  } w7[] = {{0.1, 1.1, true}, {1.25, 1.45, false}, {1.6, 2.3, true}, {2.5, 3.3, false}, {3.5, 3.95, true}};
  for (const window &w : w7) {
    size_t a = (size_t)(w.from * rate), b = (size_t)(w.to * rate);
    double s7 = pd_test::rec_tone_share(snd, a, b, rate, 500), s8 = pd_test::rec_tone_share(snd, a, b, rate, 900);
    if (w.speaks) EXPECT_GT(s7, 0.2) << w.from << "-" << w.to << " s: member 7's tone";
    else EXPECT_LT(s7, 0.02) << w.from << "-" << w.to << " s: member 7 was silent";
    EXPECT_GT(s8, w.speaks ? 0.2 : 0.6) << w.from << "-" << w.to << " s: member 8's tone";
  }
  // Member 7's smaller pictures fill the box the first ones had (the left half, 4:3 in the
  // middle of it), red to its edges.
  std::vector<std::string> pics = pd_test::rec_frames(out, 5, 640, 480);
  ASSERT_GE(pics.size(), 18u);
  for (size_t i : {5u, 15u}) {
    for (int y : {128, 240, 352})
      for (int x : {8, 160, 312}) {
        const unsigned char *px = (const unsigned char *)pics[i].data() + ((size_t)y * 640 + (size_t)x) * 3;
        EXPECT_TRUE(px[0] > 200 && px[1] < 60 && px[2] < 60)
            << "at " << i / 5.0 << " s, " << x << "," << y << ": " << (int)px[0] << "," << (int)px[1] << "," << (int)px[2];
      }
  }
}

TEST_F(RecordingRun, FailuresLeaveNoRecordingAndKeepThePieces) {
  // A program that stands in for FFmpeg: it reads the graph, then fails or writes a broken file.
  std::string fake = dir + "/fake-ffmpeg";
  struct row {
    const char *what;
    const char *body;  // shell, $out is the last argument
    const char *log;   // the task's log: the server's own sentence, never FFmpeg's text or a path
  } rows[] = {
      {"non-zero exit", "echo 'Error initializing complex filters' >&2; exit 1",
       "\"log\":\"The composer could not put the recording together\""},
      {"exit 0 with a broken file", "echo junk > \"$out\"; exit 0", "\"log\":\"The composed recording came out incomplete\""},
      {"an output it may not write", "echo \"$out: Operation not permitted\" >&2; exit 1",
       "\"log\":\"The recordings folder on the server cannot be written\""},
  };
  piece_copy("v.webm", "0-7-v.webm");
  for (const row &r : rows) {
    pd_test::file_write(fake, std::string("#!/bin/sh\nfor a; do out=$a; done\n/bin/cat > /dev/null\n") + r.body + "\n",
                        0700);
    pd_test::conf_set(rec_conf_section, "ffmpeg", fake.c_str());
    int64_t id = task();
    EXPECT_EQ(run(id), -1) << r.what;
    std::string t = get_json("tasks", id);
    EXPECT_NE(t.find(r.log), std::string::npos) << r.what << ": " << t;
    EXPECT_EQ(t.find(room_dir), std::string::npos) << "no path: " << t;
    EXPECT_NE(room_json().find("\"recf\":null"), std::string::npos) << r.what;
    EXPECT_FALSE(exists("output.webm") || exists("output.webm.part")) << r.what;
    EXPECT_TRUE(exists("0-7-v.webm")) << r.what;
  }
}

// A stand-in for FFmpeg: reads the graph, then runs body (shell; $out is the last argument).
void fake_ffmpeg(const std::string &path, const std::string &body) {
  pd_test::file_write(path, "#!/bin/sh\nfor a; do out=$a; done\n/bin/cat > /dev/null\n" + body + "\n", 0700);
}

int64_t i64_of(const std::string &json, const std::string &key) {
  size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : atoll(json.c_str() + at + key.size() + 3);
}

TEST_F(RecordingRun, AKilledCompositionIsTriedAgainAfterGrowingPausesThenFailsWithItsReason) {
  std::string fake = dir + "/fake-ffmpeg";
  fake_ffmpeg(fake, "echo 'encoding' > \"$out\"; kill -KILL $$");
  pd_test::conf_set(rec_conf_section, "ffmpeg", fake.c_str());
  pd_test::conf_set(rec_conf_section, "compose_retries", "2");
  pd_test::conf_set(rec_conf_section, "compose_retry_pause_sec", "3");
  piece_copy("v.webm", "0-7-v.webm");
  piece_copy("a.webm", "0-7-a.webm");
  int64_t id = task();
  for (int64_t k = 1; k <= 2; ++k) {
    int64_t before = pd_now_ms();
    EXPECT_EQ(run(id), PD_TASK_LATER) << "try " << k;
    std::string t = get_json("tasks", id);
    EXPECT_EQ(i64_of(t, "status"), 0) << t;
    EXPECT_EQ(i64_of(t, "tries"), k) << t;
    int64_t pause = i64_of(t, "after") - before;
    EXPECT_GE(pause, 3000 * (k == 1 ? 1 : 2)) << "a pause that doubles: " << t;
    EXPECT_LE(pause, 3000 * (k == 1 ? 1 : 2) + 2000) << t;
    EXPECT_NE(t.find("FFmpeg was killed (signal 9)"), std::string::npos) << t;
    EXPECT_FALSE(exists("output.webm") || exists("output.webm.part"));
  }
  EXPECT_EQ(run(id), -1) << "bounded: the third kill ends it";
  std::string t = get_json("tasks", id);
  EXPECT_NE(t.find("\"log\":\"The composer was stopped before it finished, 3 times\""), std::string::npos) << t;
  EXPECT_NE(room_json().find("\"recf\":null"), std::string::npos);
  EXPECT_TRUE(exists("0-7-v.webm") && exists("0-7-a.webm")) << "the pieces stay";
  // Once FFmpeg is left alone, the same pieces compose.
  pd_test::conf_set(rec_conf_section, "ffmpeg", "/usr/bin/ffmpeg");
  int64_t again = task();
  EXPECT_EQ(run(again), 1) << get_json("tasks", again);
}

TEST_F(RecordingRun, ACompositionPastItsTimeIsKilledAndTriedAgain) {
  std::string fake = dir + "/fake-ffmpeg";
  fake_ffmpeg(fake, "exec sleep 30");
  pd_test::conf_set(rec_conf_section, "ffmpeg", fake.c_str());
  pd_test::conf_set(rec_conf_section, "compose_timeout_sec", "1");
  piece_copy("v.webm", "0-7-v.webm");
  int64_t id = task();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(id), PD_TASK_LATER);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  std::string t = get_json("tasks", id);
  EXPECT_NE(t.find("it ran longer than 1 s"), std::string::npos) << t;
  EXPECT_EQ(i64_of(t, "tries"), 1) << t;
  EXPECT_FALSE(exists("output.webm.part"));
}

// However FFmpeg tells a full disk (a non-zero exit, or exit 0 after its trailer failed with a
// truncated file), the composition waits for space, as often as the disk stays full.
TEST_F(RecordingRun, AFullDiskWaitsForSpaceAndTheSamePiecesComposeOnceThereIsRoom) {
  std::string fake = dir + "/fake-ffmpeg";
  const char *bodies[] = {
      "echo 'av_interleaved_write_frame(): No space left on device' >&2; exit 1",
      "echo 'partial' > \"$out\"; echo \"[out#0] Error writing trailer of $out: No space left on device\" >&2; exit 0",
  };
  pd_test::conf_set(rec_conf_section, "ffmpeg", fake.c_str());
  pd_test::conf_set(rec_conf_section, "space_check_sec", "7");
  piece_copy("v.webm", "0-7-v.webm");
  piece_copy("a.webm", "0-7-a.webm");
  int64_t id = task();
  for (int k = 0; k < 12; ++k) {
    fake_ffmpeg(fake, bodies[k % 2]);
    int64_t before = pd_now_ms();
    ASSERT_EQ(run(id), PD_TASK_LATER) << "run " << k << ": " << get_json("tasks", id);
    std::string t = get_json("tasks", id);
    EXPECT_NE(t.find("\"wait\":\"space\""), std::string::npos) << t;
    EXPECT_NE(t.find("\"log\":\"Waiting for disk space\""), std::string::npos) << t;
    EXPECT_GE(i64_of(t, "after") - before, 7000) << t;
    EXPECT_GT(i64_of(t, "space_need"), 0) << "what the run had is kept: " << t;
    EXPECT_EQ(i64_of(t, "tries"), -1) << "no try counted: " << t;
    EXPECT_FALSE(exists("output.webm") || exists("output.webm.part"));
    // Due at once, as when the database sees space return, with the room it asked for.
    ASSERT_EQ(pd_task_later(id, 0, "space", nullptr, "space_need", 0), 0u);
  }
  EXPECT_TRUE(exists("0-7-v.webm") && exists("0-7-a.webm"));
  // The disk has room again (this one always had): the same task composes.
  pd_test::conf_set(rec_conf_section, "ffmpeg", "/usr/bin/ffmpeg");
  EXPECT_EQ(run(id), 1) << get_json("tasks", id);
  EXPECT_NE(room_json().find("\"recf\":\"output.webm\""), std::string::npos) << room_json();
}

TEST_F(RecordingRun, ACompositionThatFailedOnAFullDiskBeforeRunsAgain) {
  piece_copy("v.webm", "0-7-v.webm");
  int64_t full = put("tasks", std::string("{\"ts\":1,\"status\":-1,\"type\":1,\"hook\":\"") + k_cid +
                                  "\",\"spec\":{\"uuid\":\"x\"},\"log\":\"Composition failed: "
                                  "av_interleaved_write_frame(): No space left on device\"}");
  int64_t other = put("tasks", std::string("{\"ts\":1,\"status\":-1,\"type\":1,\"hook\":\"") + k_cid +
                                   "\",\"spec\":{\"uuid\":\"x\"},\"log\":\"No valid media to process\"}");
  recording_postproc_reopen();
  std::string t = get_json("tasks", full);
  EXPECT_EQ(i64_of(t, "status"), 0) << t;
  EXPECT_NE(t.find("\"wait\":\"space\""), std::string::npos) << t;
  EXPECT_EQ(i64_of(get_json("tasks", other), "status"), -1) << "a failure that cannot pass stays";
  EXPECT_EQ(run(full), 1) << get_json("tasks", full);
  ASSERT_EQ(pd_task_status_set(full, 1, nullptr, 0), 0u);  // as the runner stores it
  recording_postproc_reopen();
  EXPECT_EQ(i64_of(get_json("tasks", full), "status"), 1) << "done once";
}

TEST_F(RecordingRun, NoUsablePieceIsNoValidMedia) {
  pd_test::file_write(room_dir + "/0-7-v.webm", std::string(4000, 'x'));
  pd_test::file_write(room_dir + "/output.webm", "not a piece");
  piece_copy("a.webm", "0-7-b.webm");
  int64_t id = task();
  EXPECT_EQ(run(id), -1);
  EXPECT_NE(get_json("tasks", id).find("No media was recorded"), std::string::npos) << get_json("tasks", id);
  EXPECT_NE(room_json().find("\"recf\":null"), std::string::npos);
  // Recording switched on and off while nobody sent media leaves no folder at all.
  std::filesystem::remove_all(room_dir);
  id = task();
  EXPECT_EQ(run(id), -1);
  EXPECT_NE(get_json("tasks", id).find("No media was recorded"), std::string::npos) << get_json("tasks", id);
}

TEST_F(RecordingRun, HookThatIsNoLowerCaseCidIsRefused) {
  for (const char *hook : {"0A1B2C3D-4E5F-4A6B-8C7D-0123456789AB", "../../0a1b2c3d-4e5f-4a6b-8c7d-01234567"}) {
    int64_t id = task(hook);
    EXPECT_EQ(run(id), -1) << hook;
    EXPECT_NE(get_json("tasks", id).find("Invalid recording id"), std::string::npos) << hook;
  }
}

TEST_F(RecordingRun, ShutdownDuringCompositionPostponesAndRemovesThePartialFile) {
  piece_copy("v.webm", "0-7-v.webm");
  piece_copy("a.webm", "0-7-a.webm");
  int64_t id = task();
  pd_env_get()->shutdown.store(1);
  int r = run(id);
  pd_env_get()->shutdown.store(0);
  EXPECT_EQ(r, 0) << "postponed: the task runs again at the next start";
  EXPECT_NE(get_json("tasks", id).find("\"status\":0"), std::string::npos) << get_json("tasks", id);
  EXPECT_NE(room_json().find("\"recf\":null"), std::string::npos);
  EXPECT_FALSE(exists("output.webm") || exists("output.webm.part"));
}

}  // namespace
