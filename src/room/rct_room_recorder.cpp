// A recorder's command line (the FFmpeg mode of this executable or another FFmpeg, reading the
// export's SDP on standard input) and the file it writes, named by its start in the session.
// No state; any thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "media/rct/rct_producer.h"
#include "room/rct_room_recording.h"
#include "zvpool.h"

void rct_recorder_args_build(int32_t kind, bool own_executable, bool verbose, const char *output,
                             rct_recorder_args *out) {
  bool audio = kind != RCT_KIND_VIDEO;
  int n = 0;
  auto add = [&](const char *s) { out->v[n++] = s; };
  if (own_executable) add("f");
  // "error" still shows why a recorder fails; stderr is logged and kept for the exit warning.
  add("-loglevel");
  add(verbose ? "debug" : "error");
  add("-copyts");
  add("-use_wallclock_as_timestamps");
  add("1");
  add("-protocol_whitelist");
  add("pipe,udp,rtp");
  // Demuxer flags act only before the input; the RTP sockets listen on loopback only. No
  // "nobuffer": it drops the packets read while probing, and with them a browser's one key
  // frame.
  add("-fflags");
  add("discardcorrupt");
  add("-localaddr");
  add("127.0.0.1");
  add("-f");
  add("sdp");
  add("-i");
  add("pipe:0");
  // The progress report tells when the first frame is written (key frames are asked for until then).
  add("-progress");
  add("pipe:1");
  add("-map");
  add(audio ? "0:a:0" : "0:v:0");
  add(audio ? "-c:a" : "-c:v");
  add("copy");
  // Clusters of at most a second, each flushed to the disk: the file grows while the room
  // records, and a recorder that dies loses at most that much.
  add("-flush_packets");
  add("1");
  add("-cluster_time_limit");
  add("1000");
  add("-y");
  add(output);
  out->v[n] = nullptr;
  out->n = n;
}


// A taken name moves the start one millisecond on: two recorders never share a file.
zvrc rct_recording_file_claim(const char *dir, int64_t ms, int64_t user_id, int32_t kind, const char *ext, zvpool *pool,
                  char **out) {
  for (int i = 0; i < 1000; ++i, ++ms) {
    char *path = zvpool_printf(pool, "%s/%lld-%lld-%s.%s", dir, (long long)ms, (long long)user_id,
                               kind == RCT_KIND_VIDEO ? "v" : "a", ext);
    if (!path) return ZV_ERROR_ALLOC;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      *out = path;
      return 0;
    }
    if (errno != EEXIST) {
      zvrc rc = zvrc_with_errno(ZV_ERROR_ERRNO, errno);
      ZVL_ERROR(rc, "Recording file %s not created", path);
      return rc;
    }
  }
  return ZV_ERROR_OVERFLOW;
}

