// Live room recording: while a room records, each audio and video producer of its members is
// exported (rct_producer_export) and written by its own FFmpeg child into its own file; when
// a recorded room closes, the composition task is queued once its recorders have finished.
// Files: <[recording] dir>/<cid[0:2]>/<cid[2:4]>/<cid>/<ms>-<user id>-<a|v>.<webm|mkv>, ms
// counted from the session's ctime to the recorder's start (bumped while the name is taken);
// H.264 goes into Matroska, everything else into WebM. A pause or restart starts a new file.
// Per producer: exported (entry, no recorder) -> recording (pid set) -> stopped by pause,
// stop or exit; a pause closes the export (close on pause), whose close removes the entry.
// Recorders count against [recording] max_processes; the room owner's share of it
// (max_processes_per_owner) binds only while another owner's rooms record or wait for a
// recorder, and recorders above an owner's share are then stopped for a waiting stream of an
// owner below its own. A start with none free is refused; a stream left without a recorder
// waits for one (its room's owner is told in the chat). Each recorder receives on a port pair
// of [recording] ports; one that finds its port taken goes on with a new export on another.
// Files: the recorders' life, shares, ports and restarts in rct_room_recording.cpp; a
// recorder's command line and file name in rct_room_recorder.cpp; the composition task and the
// start-up's recovery of cut sessions in rct_room_recording_doc.cpp.
// Locks: the registry lock, then the recordings lock (entries, pids, the recorder counts, the
// rooms' recording flags, which change only with both held); neither is held while spawning or signalling.
// Threads: start and stop on the command's thread of the channel's pool ("pdws-"); the event
// handler on "wrc_stw",
// which hands exports to "pdtp-"; on-close on "pdtp-"; process callbacks on the process
// layer's threads; key-frame requests on the poller's pool.
#pragma once

#include <cstdint>

#include "core/pd_settings.h"
#include "media/rct/rct.h"
#include "rec/rec_conf.h"

// The live recorders' keys of [recording], the room wing's beside the recording wing's
// (rec_conf): how many recorders run at once, one owner's share of them, and their ports.
struct rct_room_recording_conf {
  int32_t max_processes;            // recorders at once
  int32_t max_processes_per_owner;  // recorders of one owner's rooms while another records
  int32_t port_min, port_max;       // where recorders receive (RTP and RTCP pairs)
};
// Complete once the configuration has finished; read-only afterwards.
const rct_room_recording_conf *rct_room_recording_conf_get();
extern const pd_settings_section rct_room_recording_conf_section;

struct rct_producer_ex;

// Exports the room's unpaused producers and posts RCT_ROOM_EVT_RECORDING_ON, returning once
// its entry is in the room's document (at most 5 s). 0 and nothing done for an unknown room or
// one that records already; a failed export is logged (WARN) and told to the owner. An earlier
// stop's exports still closing do not keep a stream from its new recorder.
// ZV_ERROR_NOT_ALLOWED and nothing done when the room has streams to record and no recorder is
// free for its owner nor can be freed for it (the server's limit, or the owner's share of it
// while others record, [recording] max_processes_per_owner).
[[nodiscard]] zvrc rct_room_recording_start(int32_t room_id);
// Closes every export of the room (each stops its recorder) and posts
// RCT_ROOM_EVT_RECORDING_OFF; nothing for an unknown room or one that does not record.
[[nodiscard]] zvrc rct_room_recording_stop(int32_t room_id);

// Space is back on the disk: every unpaused producer of a recording room whose recorder died
// (a dead recorder closes its export) is exported again, so its recording goes on in a new file.
void rct_room_recording_on_space_returned();

// The export hooks of a recording (on exported, pause, resume, close).
[[nodiscard]] zvrc rct_recorder_start(rct_producer_ex *ex);
void rct_recorder_stop(rct_producer_ex *ex);
void rct_recorder_restart(rct_producer_ex *ex);
void rct_recorder_remove(rct_producer_ex *ex);
// Starts the export's recorder. 0 also when the server's limit or the room owner's share of it
// is reached (WARN, no process, the room's owner told in the chat once, and the stream waits);
// PD_ERROR_RESOURCE_NOT_FOUND no room for the producer or no entry for the export; 70009 a clock
// before the session's start; file system and spawn errors.
[[nodiscard]] zvrc rct_recorder_spawn(rct_producer_ex *ex);

// Creates (empty, mode 0600, exclusively) the recording file "<dir>/<ms>-<user>-<a|v>.<ext>"
// with the first ms from the given one whose name is free; the path in pool. 70001 with
// errno; 70018 after 1000 taken names.
[[nodiscard]] zvrc rct_recording_file_claim(const char *dir, int64_t ms, int64_t user_id, int32_t kind,
                                            const char *ext, zvpool *pool, char **out);

// Recorder processes running now, and those of a session (by cid) still running.
int32_t rct_room_recording_processes();
int32_t rct_room_recording_processes_of(const char *cid);

// The recorder's argument list after the program name, for kind (RCT_KIND_*); "f" first when
// program is the server's own executable. Texts are static or borrowed from output.
// (Separate for the tests of the command line.)
struct rct_recorder_args {
  const char *v[32];
  int n;
};
void rct_recorder_args_build(int32_t kind, bool own_executable, bool verbose, const char *output,
                             rct_recorder_args *out);

// At start-up, before the task worker: every session that recorded and has neither a composed
// file nor a task (the server was killed, or stopped while a closed room's recorders were
// finishing) is marked closed and its composition queued, once; one composed or queued but
// not marked closed (a full disk refused its closing entry) is marked closed. Errors are logged.
void rct_room_recording_recover();
// At shutdown, before the media workers stop: every recorder is asked to finish its file and
// waited for (bounded); no recorder starts afterwards.
void rct_room_recording_shutdown();

// Subscribe / unsubscribe the event handler (producers created or resumed, rooms closed).
// conf ([recording]) is borrowed until the process ends.
[[nodiscard]] zvrc rct_room_recording_init(const rec_conf *conf);
void rct_room_recording_dispose();
