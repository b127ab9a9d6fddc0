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
