// Short recorded pieces made with Debian's ffmpeg for the post-processing tests and benchmark:
// a VP8 test pattern or an Opus tone in WebM, as a room recorder would leave them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pd_test {

// A WebM video piece: seconds of the test pattern at size and fps. true when ffmpeg succeeded.
inline bool rec_video_make(const std::string &path, double seconds, const std::string &size = "320x240", int fps = 15) {
  std::string cmd = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + size +
                    ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(seconds) +
                    " -c:v libvpx -deadline realtime -cpu-used 8 -b:v 300k '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

// A WebM audio piece: seconds of a tone with the given channel count at 48 kHz (silence at 0 Hz).
inline bool rec_audio_make(const std::string &path, double seconds, int channels = 1, int hz = 440) {
  std::string cmd = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
                    ":sample_rate=48000:duration=" + std::to_string(seconds) + " -ac " + std::to_string(channels) +
                    " -c:a libopus '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

// The mean volume of path's sound in dB (from ffmpeg's volumedetect); 1 when it cannot be read.
inline double rec_mean_volume(const std::string &path) {
  std::string cmd = "/usr/bin/ffmpeg -nostdin -hide_banner -i '" + path +
                    "' -vn -af volumedetect -f null - 2>&1 | sed -n 's/.*mean_volume: \\(.*\\) dB/\\1/p'";
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return 1;
  double db = 1;
  if (fscanf(f, "%lf", &db) != 1) db = 1;
  pclose(f);
  return db;
}

// "width height duration_ms" of the first video stream and the file, from ffprobe; "" on failure.
inline std::string rec_probe(const std::string &path) {
  std::string cmd = "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                    "-show_entries format=duration -of default=nw=1:nk=1 '" + path + "' 2>/dev/null";
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return "";
  int w = 0, h = 0;
  double d = -1;
  int n = fscanf(f, "%d %d %lf", &w, &h, &d);
  pclose(f);
  if (n != 3) return "";
  return std::to_string(w) + " " + std::to_string(h) + " " + std::to_string((long)(d * 1000));
}

}  // namespace pd_test

// ---- Pieces as a room recorder leaves them, and what a composed file shows ----
// The recorders copy the RTP streams with wall-clock time stamps: their files start at the
// wall-clock time of their first packet (milliseconds since the epoch), which the composition
// reads. The pieces below do the same, small and short: a coloured picture with a square that
// moves (so that a frozen tile shows), a screen share of another size, a tone per member.

#include <cmath>
#include <vector>

namespace pd_test {

// A VP8 WebM piece of seconds at size, colour 0xRRGGBB with a white square of a sixth of the
// height crossing its top, starting at wall_ms (time stamps from there).
inline bool rec_video_piece(const std::string &path, int64_t wall_ms, double seconds, uint32_t rgb,
                            const std::string &size = "160x120") {
  int w = 160, h = 120;
  if (sscanf(size.c_str(), "%dx%d", &w, &h) != 2) return false;
  int sq = h / 4;
  char col[16];
  snprintf(col, sizeof col, "0x%06x", (unsigned)rgb);
  char ts[48];
  snprintf(ts, sizeof ts, "%.3f", (double)wall_ms / 1000.0);
  std::string d = std::to_string(seconds);
  std::string g = "color=c=" + std::string(col) + ":s=" + size + ":r=15:d=" + d + "[bg];color=white:s=" +
                  std::to_string(sq) + "x" + std::to_string(sq) + ":r=15:d=" + d +
                  "[fg];[bg][fg]overlay=x='mod(t*" + std::to_string(w * 5 / 4) + "\\," + std::to_string(w - sq) +
                  ")':y=2:eval=frame:shortest=1,format=yuv420p[out0]";
  std::string cmd = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i \"" + g +
                    "\" -c:v libvpx -deadline realtime -cpu-used 8 -threads 1 -b:v 150k -output_ts_offset " + ts +
                    " '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

// An Opus WebM piece of seconds of a tone of hz in stereo (as browsers send), from wall_ms.
inline bool rec_tone_piece(const std::string &path, int64_t wall_ms, double seconds, int hz) {
  char ts[48];
  snprintf(ts, sizeof ts, "%.3f", (double)wall_ms / 1000.0);
  std::string cmd = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
                    ":sample_rate=48000:duration=" + std::to_string(seconds) +
                    " -ac 2 -c:a libopus -threads 1 -output_ts_offset " + ts + " '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

// A piece of parts as a recorder that stamps each packet at its arrival leaves it: part k (a
// file from 0) begins at at[k] seconds after wall_ms, nothing arrives between the parts (a
// sender that stalled, DTX), and a part after a picture part may be of another size.
inline bool rec_joined_piece(const std::string &path, int64_t wall_ms, const std::vector<std::string> &parts,
                             const std::vector<double> &at) {
  if (parts.empty() || parts.size() != at.size() || at[0] != 0) return false;
  std::string list = path + ".parts";
  FILE *f = fopen(list.c_str(), "w");
  if (!f) return false;
  for (size_t k = 0; k < parts.size(); ++k) {
    fprintf(f, "file '%s'\n", parts[k].c_str());
    if (k + 1 < parts.size()) fprintf(f, "duration %.3f\n", at[k + 1] - at[k]);
  }
  fclose(f);
  char ts[48];
  snprintf(ts, sizeof ts, "%.3f", (double)wall_ms / 1000.0);
  std::string cmd = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f concat -safe 0 -i '" + list +
                    "' -c copy -output_ts_offset " + ts + " '" + path + "'";
  bool ok = std::system(cmd.c_str()) == 0;
  (void)remove(list.c_str());
  return ok;
}

// The time stamps of path's audio packets in ms, in file order.
inline std::vector<long> rec_audio_stamps(const std::string &path) {
  std::string cmd = "/usr/bin/ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 '" + path +
                    "' 2>/dev/null";
  std::vector<long> out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  long v;
  while (fscanf(f, "%ld%*[^\n]", &v) == 1) out.push_back(v);
  pclose(f);
  return out;
}

// The pictures path's video shows at fps per second from its start (a hole in the video shows
// its last picture before), scaled to w x h, as RGB24 frames.
inline std::vector<std::string> rec_frames(const std::string &path, int fps, int w, int h) {
  std::string cmd = "/usr/bin/ffmpeg -nostdin -loglevel error -i '" + path + "' -vf \"fps=" + std::to_string(fps) +
                    ":start_time=0:round=near,scale=" + std::to_string(w) + ":" + std::to_string(h) +
                    ":flags=area\" -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
  std::vector<std::string> out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  size_t n = (size_t)w * (size_t)h * 3;
  std::string buf(n, '\0');
  while (fread(buf.data(), 1, n, f) == n) out.push_back(buf);
  pclose(f);
  return out;
}

// The number of video packets (frames) in path; -1 when it cannot be read.
inline long rec_video_packets(const std::string &path) {
  std::string cmd = "/usr/bin/ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets "
                    "-of default=nw=1:nk=1 '" + path + "' 2>/dev/null";
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  long n = -1;
  if (fscanf(f, "%ld", &n) != 1) n = -1;
  pclose(f);
  return n;
}

// path's sound mixed to mono at rate, as floats.
inline std::vector<float> rec_samples(const std::string &path, int rate) {
  std::string cmd = "/usr/bin/ffmpeg -nostdin -loglevel error -i '" + path + "' -vn -ac 1 -ar " + std::to_string(rate) +
                    " -f f32le - 2>/dev/null";
  std::vector<float> out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  float b[4096];
  size_t n;
  while ((n = fread(b, sizeof(float), 4096, f)) > 0) out.insert(out.end(), b, b + n);
  pclose(f);
  return out;
}

// The share of the power of s[from, to) that lies at hz (Hann-windowed Goertzel): about 1 for a
// pure tone, 1/n for each of n tones of one level, near 0 for a tone that is absent.
inline double rec_tone_share(const std::vector<float> &s, size_t from, size_t to, int rate, double hz) {
  if (to > s.size()) to = s.size();
  if (to <= from + 16) return 0;
  size_t n = to - from;
  double w = 2.0 * M_PI * hz / rate, c = 2.0 * std::cos(w), s1 = 0, s2 = 0, energy = 0, wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    double win = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double)i / (double)(n - 1));
    double x = s[from + i] * win;
    double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
    wsum += win * win;
  }
  if (energy <= 0) return 0;
  double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  // A tone of amplitude a gives |X|^2 = (a * sum(win) / 2)^2 and energy a^2 * sum(win^2) / 2;
  // sum(win) = n / 2 and sum(win^2) = 3n / 8 for the Hann window.
  double tone = (re * re + im * im) * 4.0 / ((double)n * (double)n / 4.0) / 2.0 * wsum;
  return tone / energy;
}

}  // namespace pd_test
