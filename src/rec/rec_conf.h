// The recording settings ([recording]): where recordings live, the FFmpeg program and the
// composition's limits. Owned by the recording wing: its key table holds every default, its
// finish step the derived ones; live room recording is handed the record at its init (the
// live recorders' own keys of the section are the room wing's, rct_room_recording.h). Written during start-up
// only, read-only afterwards.
#pragma once

#include <cstdint>

#include "core/pd_settings.h"

struct rec_conf {
  const char *dir;
  const char *ffmpeg;
  bool verbose;
  bool nopostproc;         // nothing reads it
  bool nopostproc_wallts;  // nothing reads it
  // A composition killed (by a signal not the server's) or over its time is run again
  // compose_retries times, after a pause that doubles from compose_retry_pause_sec.
  int32_t compose_retries;
  int32_t compose_retry_pause_sec;
  int32_t compose_timeout_sec;
  int32_t space_check_sec;  // between two looks at the free space while a composition waits for it
};
// The recording wing's record, complete once the configuration has finished.
const rec_conf *rec_conf_get();
// The key table of [recording] over the recording wing's record.
extern const pd_settings_section rec_conf_section;
