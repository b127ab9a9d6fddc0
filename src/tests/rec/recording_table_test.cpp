// The composition judged by what it shows: a table of recordings, each a set of pieces made as
// the recorders leave them (wall-clock stamped VP8 pictures of one colour per member with a
// moving square, a screen share of another shape, an Opus tone per member), composed by the
// task handler with Debian's FFmpeg. Every case must compose, and in the composed file every
// tile must show its member's colour in the cell the layout gives it, each member's tone must
// sound while its audio runs and no other, and no tile may stand still for a fifth of a second.
// Tile counts 1 to 16 together, 1 to 15 with a screen share (2 to 16 tiles), and recordings
// where members join and leave, turn their cameras off or only speak. The pieces of the
// counts are made once and shared; the cases run a few at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/pd_env.h"
#include "kelu.h"
#include "pd_settings_set.h"
#include "pd_server.h"
#include "pd_test_db.h"
#include "rec/rec_conf.h"
#include "rec/recording_postproc.h"
#include "rec_media.h"
#include "rec_run.h"

namespace {

const int64_t k_ctime = 1700000000000;
// Analysis frames: a quarter of the canvas, every fifth frame (a fifth of a second apart).
const int k_fw = 640, k_fh = 480;
const double k_frame_s = 0.2;
const int k_rate = 16000;

// One recorded stream: a member's camera (or screen share) or microphone, from..to seconds
// after the session's start.
struct stream {
  int member;
  char kind;  // 'v' camera, 's' screen share, 'a' microphone
  double from, to;
};

struct table_case {
  std::string name;
  std::vector<stream> streams;
};

// Colours far apart (hue steps, bright and dark in turn) and tones 140 Hz apart.
uint32_t colour_of(int member, bool share) {
  if (share) return 0xc8c8c8;  // a light grey slide
  int k = member;
  double hue = std::fmod((double)k * 360.0 / 18.0 * 7.0, 360.0), v = k % 2 ? 0.55 : 1.0;
  double c = v, x = c * (1 - std::fabs(std::fmod(hue / 60.0, 2) - 1));
  double r = 0, g = 0, b = 0;
  if (hue < 60) r = c, g = x;
  else if (hue < 120) r = x, g = c;
  else if (hue < 180) g = c, b = x;
  else if (hue < 240) g = x, b = c;
  else if (hue < 300) r = x, b = c;
  else r = c, b = x;
  return ((uint32_t)std::lround(r * 255) << 16) | ((uint32_t)std::lround(g * 255) << 8) | (uint32_t)std::lround(b * 255);
}
int tone_of(int member) { return 320 + 140 * member; }
const uint32_t k_placeholder = 0x003a58;

// Member k's camera and microphone from its start (members a frame apart, as recorders start
// a few milliseconds apart) to end.
table_case together(int n, double end, bool share) {
  table_case c;
  c.name = std::to_string(n) + " members" + (share ? " and a screen share" : "");
  for (int k = 0; k < n; ++k) {
    c.streams.push_back({k, 'v', 0.04 * k, end});
    c.streams.push_back({k, 'a', 0.04 * k + 0.01, end});
  }
  if (share) c.streams.push_back({0, 's', 0.04 * n + 0.05, end});
  return c;
}

std::vector<table_case> cases() {
  std::vector<table_case> out;
  // The counts: all present for the last second.
  for (int n = 1; n <= 16; ++n) out.push_back(together(n, 0.04 * 16 + 1.0, false));
  for (int n = 1; n <= 15; ++n) out.push_back(together(n, 0.04 * 16 + 1.0, true));
  {
    // One by one up to seven, then two leave: 1..7 tiles, then 5.
    table_case c{"seven join one by one and two leave", {}};
    for (int k = 0; k < 7; ++k) {
      double to = k == 1 || k == 4 ? 5.3 : 6.1;
      c.streams.push_back({k, 'v', 0.7 * k, to});
      c.streams.push_back({k, 'a', 0.7 * k + 0.02, to});
    }
    out.push_back(c);
  }
  {
    // The meetings that failed: five members of whom one leaves; four with a screen share.
    table_case c = together(5, 2.6, false);
    c.name = "five members, one leaves";
    for (auto &s : c.streams)
      if (s.member == 2) s.to = 1.5;
    out.push_back(c);
    table_case d = together(4, 2.8, false);
    d.name = "four members, a screen share comes and goes";
    d.streams.push_back({1, 's', 0.9, 1.9});
    out.push_back(d);
  }
  {
    // Ten, two join late, a share starts, three leave: 10, 11, 12, 13, 10 tiles.
    table_case c = together(10, 4.4, false);
    c.name = "ten, two join late, a share, three leave";
    for (int k = 10; k < 12; ++k) {
      c.streams.push_back({k, 'v', 0.9 + 0.6 * (k - 10), 4.4});
      c.streams.push_back({k, 'a', 0.92 + 0.6 * (k - 10), 4.4});
    }
    c.streams.push_back({3, 's', 2.3, 4.4});
    for (auto &s : c.streams)
      if ((s.member == 2 || s.member == 6 || s.member == 11) && s.kind != 's') s.to = 3.4;
    out.push_back(c);
  }
  {
    // A camera turned off while its member goes on speaking, and a member who only speaks:
    // their tiles are placeholders.
    table_case c = together(3, 2.8, false);
    c.name = "a camera off and a member without one";
    for (auto &s : c.streams)
      if (s.member == 1 && s.kind == 'v') s.to = 1.3;
    c.streams.push_back({3, 'a', 0.3, 2.8});
    out.push_back(c);
  }
  return out;
}

struct rgb {
  double r, g, b;
};
rgb rgb_of(uint32_t c) { return {(double)(c >> 16), (double)((c >> 8) & 255), (double)(c & 255)}; }
double dist(rgb a, rgb b) { return std::sqrt((a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b)); }

// The mean colour of a w x h patch centred on (cx, cy) of an analysis frame.
rgb patch(const std::string &f, double cx, double cy, int w, int h) {
  double r = 0, g = 0, b = 0;
  int n = 0;
  for (int y = (int)cy - h / 2; y < (int)cy + h / 2; ++y)
    for (int x = (int)cx - w / 2; x < (int)cx + w / 2; ++x) {
      if (x < 0 || y < 0 || x >= k_fw || y >= k_fh) continue;
      const unsigned char *p = (const unsigned char *)f.data() + ((size_t)y * k_fw + (size_t)x) * 3;
      r += p[0], g += p[1], b += p[2];
      ++n;
    }
  return n ? rgb{r / n, g / n, b / n} : rgb{0, 0, 0};
}

// The mean absolute difference of two analysis frames over a rectangle.
double change(const std::string &a, const std::string &b, double x0, double y0, double w, double h) {
  double sum = 0;
  int n = 0;
  for (int y = (int)y0 + 1; y < (int)(y0 + h) - 1; ++y)
    for (int x = (int)x0 + 1; x < (int)(x0 + w) - 1; ++x) {
      size_t o = ((size_t)y * k_fw + (size_t)x) * 3;
      for (int k = 0; k < 3; ++k) sum += std::abs((int)(unsigned char)a[o + k] - (int)(unsigned char)b[o + k]);
      n += 3;
    }
  return n ? sum / n : 0;
}

// What the case's layout shows at t seconds of the session: the tiles (a member's colour, or
// the placeholder, and whether it moves) in the handler's order and cells, from the schedule.
struct shown_tile {
  uint32_t colour;
  bool moves;
  double aspect;  // of its picture, fitted into the cell
  recording_tile cell;
};

std::vector<recording_piece> schedule_pieces(const table_case &c, std::vector<const stream *> *by_index) {
  std::vector<recording_piece> ps;
  for (const stream &s : c.streams) {
    recording_piece p;
    p.flags = s.kind == 'a' ? RECORDING_PIECE_AUDIO : RECORDING_PIECE_VIDEO;
    p.user_id = s.member + 1;
    p.start = k_ctime + (int64_t)std::lround(s.from * 1000);
    p.duration = (int64_t)std::lround((s.to - s.from) * 1000);
    p.channels = s.kind == 'a' ? 2 : 0;
    p.stream_index = 0;
    p.name = std::to_string(by_index->size());
    by_index->push_back(&s);
    ps.push_back(p);
  }
  return ps;
}

std::vector<shown_tile> shown_at(const table_case &c, double t) {
  std::vector<const stream *> streams;
  std::vector<recording_piece> ps = schedule_pieces(c, &streams);
  auto seqs = recording_postproc_sequences(&ps);
  int64_t at = k_ctime + (int64_t)std::lround(t * 1000);
  std::vector<shown_tile> out;
  for (const recording_seq &s : seqs) {
    if (at < s.start || at >= s.end) continue;
    for (const recording_tile &tile : recording_postproc_layout(&ps, s)) {
      const recording_piece &p = ps[(size_t)tile.input];
      const stream *st = streams[(size_t)std::stoi(p.name)];
      bool video = st->kind != 'a';
      out.push_back({video ? colour_of(st->member, st->kind == 's') : k_placeholder, video, st->kind == 's' ? 16.0 / 9 : 4.0 / 3,
                     tile});
    }
  }
  return out;
}

// Whether every event of the case is at least margin seconds away from t.
bool steady_at(const table_case &c, double t, double margin) {
  for (const stream &s : c.streams)
    if (std::fabs(s.from - t) < margin || std::fabs(s.to - t) < margin) return false;
  return true;
}

const char *k_cid_base = "3c4d5e6f-7a8b-4c9d-8e0f-";

// Runs the composition of one case in its own room and judges the file; the failures as text.
class RecordingTable : public pdtest::RecordingDb {
 protected:
  RecordingTable() : RecordingDb(8) {}

  std::string media;
  std::mutex db_mtx;

  void SetUp() override {
    RecordingDb::SetUp();
    if (HasFatalFailure()) return;
    media = dir + "/media";
    ASSERT_EQ(zvp_mkdirs(media.c_str()), 0u);
  }

  // The piece file of a stream, made once (streams of the same member, kind and times share it).
  std::map<std::string, std::string> made;
  std::string piece_of(const stream &s) {
    char key[96];
    snprintf(key, sizeof key, "%d-%c-%.3f-%.3f", s.member, s.kind, s.from, s.to);
    return media + "/" + key + ".webm";
  }
  bool make(const stream &s, const std::string &path) {
    int64_t wall = k_ctime + (int64_t)std::lround(s.from * 1000);
    double secs = s.to - s.from;
    if (s.kind == 'a') return pd_test::rec_tone_piece(path, wall, secs, tone_of(s.member));
    return pd_test::rec_video_piece(path, wall, secs, colour_of(s.member, s.kind == 's'), s.kind == 's' ? "256x144" : "160x120");
  }

  std::string judge(const table_case &c, const std::string &room_dir) {
    std::string out;
    std::string file = room_dir + "/output.webm";
    std::string probe = pd_test::rec_probe(file);
    int w = 0, h = 0;
    long ms = 0;
    if (sscanf(probe.c_str(), "%d %d %ld", &w, &h, &ms) != 3) return "no composed file to probe";
    if (w != 1280 || h != 960) out += "size " + std::to_string(w) + "x" + std::to_string(h) + "; ";
    double first = 1e9, last = 0;
    for (auto &s : c.streams) first = std::min(first, s.from), last = std::max(last, s.to);
    // The audio pieces begin a few milliseconds before their stamps (the encoder's delay).
    if (std::fabs((double)ms / 1000.0 - (last - first)) > 0.15)
      out += "lasts " + std::to_string(ms) + " ms for " + std::to_string(last - first) + " s; ";
    // Every frame of the whole length (a part without pictures leaves a hole the player fills
    // with the last one), and what shows every fifth of a second.
    long packets = pd_test::rec_video_packets(file);
    long want_frames = std::lround((last - first) * 25);
    if (std::labs(packets - want_frames) > 2)
      out += std::to_string(packets) + " frames instead of " + std::to_string(want_frames) + "; ";
    std::vector<std::string> frames = pd_test::rec_frames(file, 5, k_fw, k_fh);
    if (frames.size() + 1 < (size_t)((last - first) / k_frame_s))
      out += std::to_string(frames.size()) + " analysis frames; ";
    const double sx = k_fw / RECORDING_CANVAS_W, sy = k_fh / RECORDING_CANVAS_H;
    int judged = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      double t = first + (double)i * k_frame_s;
      if (!steady_at(c, t, 0.1)) continue;
      std::vector<shown_tile> tiles = shown_at(c, t);
      bool next_same = i + 1 < frames.size() && steady_at(c, t + k_frame_s, 0.1) && [&] {
        for (const stream &s : c.streams)
          if (s.from > t && s.from < t + k_frame_s) return false;
        for (const stream &s : c.streams)
          if (s.to > t && s.to < t + k_frame_s) return false;
        return true;
      }();
      for (size_t k = 0; k < tiles.size(); ++k) {
        const shown_tile &st = tiles[k];
        double cx = (st.cell.x + st.cell.w / 2) * sx, cy = (st.cell.y + st.cell.h / 2) * sy;
        int pw = std::max(4, (int)(st.cell.w * sx / 6)), ph = std::max(4, (int)(st.cell.h * sy / 8));
        rgb got = patch(frames[i], cx, cy, pw, ph);
        // The nearest of the colours the case can show must be the tile's own.
        uint32_t best = 0;
        double bd = 1e9;
        std::vector<uint32_t> palette = {k_placeholder, 0};
        for (int m = 0; m < 16; ++m) palette.push_back(colour_of(m, false));
        palette.push_back(colour_of(0, true));
        for (uint32_t p : palette)
          if (dist(got, rgb_of(p)) < bd) bd = dist(got, rgb_of(p)), best = p;
        if (best != st.colour || bd > 60) {
          char b[160];
          snprintf(b, sizeof b, "at %.1f s tile %zu of %zu shows %02x%02x%02x instead of %06x; ", t, k, tiles.size(),
                   (unsigned)got.r, (unsigned)got.g, (unsigned)got.b, st.colour);
          out += b;
        }
        if (st.moves && next_same) {
          // Over the picture, centred in its cell.
          double pw2 = std::min(st.cell.w, st.cell.h * st.aspect), ph2 = pw2 / st.aspect;
          double d = change(frames[i], frames[i + 1], (st.cell.x + (st.cell.w - pw2) / 2) * sx,
                            (st.cell.y + (st.cell.h - ph2) / 2) * sy, pw2 * sx, ph2 * sy);
          if (d < 1.0) {
            char b[120];
            snprintf(b, sizeof b, "at %.1f s tile %zu of %zu stands still (%.2f); ", t, k, tiles.size(), d);
            out += b;
          }
        }
        ++judged;
      }
    }
    if (!judged) out += "no steady frame to judge; ";
    // Tones: every stretch between events of at least 0.5 s.
    std::vector<float> snd = pd_test::rec_samples(file, k_rate);
    std::vector<double> ev;
    for (auto &s : c.streams) ev.push_back(s.from), ev.push_back(s.to);
    std::sort(ev.begin(), ev.end());
    int stretches = 0;
    for (size_t i = 0; i + 1 < ev.size(); ++i) {
      double a = ev[i] + 0.12, b = ev[i + 1] - 0.12;
      if (b - a < 0.3) continue;
      ++stretches;
      std::vector<int> on, off;
      for (int m = 0; m < 17; ++m) {
        bool speaking = false;
        for (auto &s : c.streams) speaking |= s.member == m && s.kind == 'a' && s.from <= a && s.to >= b;
        (speaking ? on : off).push_back(m);
      }
      size_t from = (size_t)((a - first) * k_rate), to = (size_t)((b - first) * k_rate);
      for (int m : on) {
        double sh = pd_test::rec_tone_share(snd, from, to, k_rate, tone_of(m));
        if (sh < 0.3 / (double)on.size()) {
          char t[120];
          snprintf(t, sizeof t, "%.1f-%.1f s: tone of member %d at %.3f of the sound (%zu speak); ", a, b, m, sh, on.size());
          out += t;
        }
      }
      for (int m : off) {
        double sh = pd_test::rec_tone_share(snd, from, to, k_rate, tone_of(m));
        if (sh > 0.02) {
          char t[120];
          snprintf(t, sizeof t, "%.1f-%.1f s: tone of silent member %d at %.3f; ", a, b, m, sh);
          out += t;
        }
      }
    }
    if (!stretches) out += "no stretch to judge the sound in; ";
    return out;
  }
};

TEST_F(RecordingTable, EveryCaseShowsEachTileWhereTheLayoutPutsItAndSoundsEachTone) {
  std::vector<table_case> all = cases();
  if (getenv("REC_TABLE_VERBOSE")) pd_test::conf_set(rec_conf_section, "verbose", "true");
  // The pieces, each once, several at a time.
  std::vector<const stream *> todo;
  for (const table_case &c : all)
    for (const stream &s : c.streams)
      if (made.emplace(piece_of(s), "").second) todo.push_back(&s);
  unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  {
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < workers; ++i)
      ts.emplace_back([&] {
        for (size_t k; (k = next++) < todo.size();)
          if (!make(*todo[k], piece_of(*todo[k]))) failed++;
      });
    for (auto &t : ts) t.join();
    ASSERT_EQ(failed.load(), 0) << "pieces not made";
  }
  // The rooms and their tasks.
  struct run_state {
    std::string cid, room_dir, verdict;
    int64_t task = 0;
    int result = 0;
  };
  std::vector<run_state> runs(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    char cid[40];
    snprintf(cid, sizeof cid, "%s%012zx", k_cid_base, i);
    runs[i].cid = cid;
    runs[i].room_dir = recording_room_dir(rec_conf_get()->dir, cid);
    ASSERT_EQ(zvp_mkdirs(runs[i].room_dir.c_str()), 0u);
    for (const stream &s : all[i].streams) {
      // A member's camera and screen share may begin in the same millisecond: the recorder
      // takes the next free name.
      std::string name;
      for (int64_t ms = std::lround(s.from * 1000);; ++ms) {
        name = std::to_string(ms) + "-" + std::to_string(s.member + 1) + "-" + (s.kind == 'a' ? "a" : "v") + ".webm";
        if (access((runs[i].room_dir + "/" + name).c_str(), F_OK) != 0) break;
      }
      ASSERT_EQ(link(piece_of(s).c_str(), (runs[i].room_dir + "/" + name).c_str()), 0) << name;
    }
    put("rooms", std::string("{\"uuid\":\"9f8e7d6c-5b4a-4392-8170-") + std::string(cid).substr(24) + "\",\"cid\":\"" + cid +
                     "\",\"name\":\"" + all[i].name + "\",\"ctime\":" + std::to_string(k_ctime) + ",\"recf\":null,\"events\":[]}");
    runs[i].task = put("tasks", std::string("{\"ts\":1,\"status\":0,\"type\":1,\"hook\":\"") + cid +
                                    "\",\"spec\":{\"uuid\":\"x\"}}");
  }
  // The compositions (each encodes on several threads) and their verdicts, a few at a time.
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < std::max(2u, workers / 2); ++i)
      ts.emplace_back([&] {
        for (size_t k; (k = next++) < runs.size();) {
          KUL *doc = nullptr;
          if (kelu_get(db, "tasks", runs[k].task, &doc)) {
            runs[k].verdict = "task not read";
            continue;
          }
          runs[k].result = recording_postproc_run(runs[k].task, doc);
          kul_destroy(&doc);
          if (runs[k].result == 1) runs[k].verdict = judge(all[k], runs[k].room_dir);
          // To look at them: REC_TABLE_KEEP=dir keeps the composed files there.
          if (const char *keep_dir = getenv("REC_TABLE_KEEP"))
            (void)std::system(("cp -r '" + runs[k].room_dir + "' '" + keep_dir + "/" + std::to_string(k) + "'").c_str());
        }
      });
    for (auto &t : ts) t.join();
  }
  int bad = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (runs[i].result != 1) {
      ADD_FAILURE() << all[i].name << ": the composition failed: " << get_json("tasks", runs[i].task);
      ++bad;
    } else if (!runs[i].verdict.empty()) {
      ADD_FAILURE() << all[i].name << ": " << runs[i].verdict;
      ++bad;
    }
  }
  EXPECT_EQ(bad, 0) << "of " << all.size() << " cases";
}

}  // namespace
