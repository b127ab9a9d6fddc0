// The recording settings ([recording]): where recordings live, the FFmpeg program and the
// limits. Owned by the recording wing; live room recording is handed the record at its init.
// Written during start-up only, read-only afterwards.
#pragma once

#include <cstdint>

#include "pd_conf.h"

struct rec_conf {
  const char *dir;     // "<data>/recordings"
  const char *ffmpeg;  // this executable (mode "f")
  int32_t max_processes;  // 32: recorders at once
  bool verbose;
  bool nopostproc;
  bool nopostproc_wallts;
  // A composition killed (by a signal not the server's) or over its time is run again this
  // many times, after a pause that doubles from retry_pause_sec; timeout_sec 0: ten minutes
  // and twice the recording's length.
  int32_t compose_retries;          // 3
  int32_t compose_retry_pause_sec;  // 20
  int32_t compose_timeout_sec;      // 0
};
extern rec_conf g_rec_conf;
// The key table of [recording] over g_rec_conf.
extern const pd_conf_section rec_conf_section;
