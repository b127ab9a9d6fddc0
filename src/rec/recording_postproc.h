// Composition of a closed room's recording: the handler of stored tasks of type 1 lists the
// room's recorded pieces ("<ms>-<user id>-<a|v>.<ext>" under <dir>/<cid 0..2>/<cid 2..4>/<cid>),
// probes them with libavformat, repairs broken ones with one FFmpeg copy run ([fix]), cuts the
// timeline into sequences of the same active pieces, lays each sequence out on a 1280 x 960
// canvas, mixes the audio to mono, and encodes everything with one FFmpeg run ([gen]) that
// reads its filter graph from stdin. The output goes to a temporary name and becomes
// "output.webm" only after FFmpeg exited 0 and the file probes with the expected duration; then
// the room document gets "recf" and the room's members are told.
// Threads: the run blocks "pdtw"; FFmpeg's output and exit callbacks run on the process layer's
// threads and only touch the run's own state under its mutex. The pure steps below (name
// matching, sweep, layout, graph text) take no lock and touch nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kul.h"
#include "zvlog.h"

// Posted on the worker event bus when a composition has finished (its data {"event", "cid",
// ...}); after the rooms' codes (37..44).
#define REC_EVT_RECORDING_PP 45

// recording_piece.flags
#define RECORDING_PIECE_VIDEO 0x1u
#define RECORDING_PIECE_AUDIO 0x2u
#define RECORDING_PIECE_REPAIR 0x4u
#define RECORDING_PIECE_TILE 0x8u

// The canvas of the composed video.
#define RECORDING_CANVAS_W 1280.0
#define RECORDING_CANVAS_H 960.0

// pan and amerge take at most this many channels: larger mixes go in stages.
#define RECORDING_MIX_MAX_CHANNELS 64

// One recorded file.
struct recording_piece {
  int64_t duration = 0;  // ms, from probing
  int64_t start = 0;     // ms since the epoch: ctime + the name's first number, or the file's own
  int64_t user_id = 0;
  int32_t input_index = 0;  // position among the [gen] inputs
  int32_t channels = 0;     // audio channels, from probing
  int32_t width = 0, height = 0;  // of a video piece's first picture, from probing (0: unknown)
  int32_t stream_index = -1;
  uint32_t flags = 0;
  std::string ext;   // "webm", "flv", "mkv" or "avi"
  std::string name;  // file name
  std::string path;  // directory + "/" + name (the repaired copy's once repaired)
};

// A tile of one sequence: the piece by input index and its cell on the canvas.
struct recording_tile {
  int32_t input;
  double x, y, w, h;
};

// A stretch of the timeline over which the same pieces are active (input indexes, in the order
// they began).
struct recording_seq {
  int32_t id;
  std::vector<int32_t> active;
  int64_t start, end;  // ms since the epoch
};

// One run's state.
struct recording_ctx {
  int64_t task_id = 0;
  int64_t ctime = 0;  // the room's "ctime"
  std::string room_name;
  std::string dir;  // the room's recording directory
  std::vector<recording_piece> pieces;
  bool verbose = false;
};

// The task handler (type 1): 1 when output.webm is ready and recorded in the room document
// (the members are told: WRC_EVT_ROOM_RECORDING_PP); PD_TASK_LATER when a failure that can pass
// stopped it: FFmpeg killed by a signal the server did not send or past its time (the task's
// "tries" counts them; again after [recording] compose_retry_pause_sec, doubled each time, up
// to compose_retries times), or a full disk however FFmpeg or the database told it (it waits for
// space: "wait" "space", looked at every [recording] space_check_sec and due at once when the
// database sees space return, for as long as the disk stays full; "space_need" keeps what a run
// that ran out had; the members are told: WRC_EVT_ROOM_RECORDING_WAIT with "wait" "space"); 0 to postpone for the server's shutdown (again at the next start); -1 when
// it failed for good: the task's "log" says why in a sentence of the server's own (the detail
// goes to the log) and the members are told (WRC_EVT_ROOM_RECORDING_FAILED with "reason"). A
// partial output is removed; the pieces always stay. Settings from the wing's [recording]
// record (rec_conf), the database and executable from pd_env. Runs on "pdtw".
int recording_postproc_run(int64_t task_id, const KUL *doc);

// Registers recording_postproc_run for tasks of type 1 (before the task worker starts), then
// recording_postproc_reopen.
[[nodiscard]] zvrc recording_postproc_init();
// Compositions that an earlier version failed for good on a full disk (their log names "No space
// left on device", a file that did not probe, or a wait that gave up) wait for space again and
// run once there is room.
void recording_postproc_reopen();

// Whether text is a UUID in lower-case hexadecimal (8-4-4-4-12): the only cid that may name a
// recording directory.
bool recording_cid_valid(const char *text);

// "<dir>/<cid 0..2>/<cid 2..4>/<cid>" of a valid cid; "" for any other.
std::string recording_room_dir(const char *dir, const char *cid);

// Matches one directory entry name against "^([0-9]+)-([0-9]+)-(a|v)\.(webm|flv|mkv|avi)$"
// and, on a match, appends the piece (start ctx->ctime + the first number). false for names
// that do not match or whose numbers overflow. 70000 in *out_rc when the pattern cannot be
// compiled (may be null).
bool recording_postproc_files_list(recording_ctx *ctx, const char *name, zvrc *out_rc = nullptr);

// Probes the piece with libavformat: duration, start (a wall-clock start in the file not before
// ctx->ctime replaces the one from the name), stream index, channels or picture size; sets the
// repair flag where the file needs it. 0 when usable, 170024 (logged at WARN) otherwise.
[[nodiscard]] zvrc recording_postproc_probe(const recording_ctx *ctx, recording_piece *p);

// Orders pieces by start (stable), sets their input indexes 0, 1, ... and sweeps their begin
// and end events into sequences. Events fall on the composed file's frames (40 ms, counted from
// the first start, to the nearest): every sequence lasts whole frames, none is empty, and a
// piece shorter than half a frame takes part in none.
std::vector<recording_seq> recording_postproc_sequences(std::vector<recording_piece> *pieces);

// The tiles of one sequence in list order: every video piece, and audio pieces as placeholders
// where their user shows no video (a negative user id: where no video shows at all). 1 to 3
// tiles side by side; more on ceil(sqrt(n)) columns and as many rows as they fill, row by row,
// the cells spanning the whole canvas and a last row that is not full centred. Marks the
// pieces' tile flag for this sequence.
std::vector<recording_tile> recording_postproc_layout(std::vector<recording_piece> *pieces, const recording_seq &seq);

// The whole [gen] filter graph ending in [vid][aud] for the sequences of pieces (indexed by
// input index, as recording_postproc_sequences leaves them). Each video piece is read once onto
// the composed file's timeline (at its frame rate, the last picture held) and split among the
// sequences it shows in; each sequence stacks its tiles, and the sequences are joined. The
// sound is one mix of every audio piece at its place, gaps filled with silence, as long as the
// pictures and stamped by its sample count.
std::string recording_postproc_graph(std::vector<recording_piece> *pieces, const std::vector<recording_seq> &seqs);

// The sum of the sequences' durations in ms: what the composed file must last.
int64_t recording_postproc_expected_ms(const std::vector<recording_seq> &seqs);

// The [gen] arguments (after the program) for the pieces, writing to out_path as WebM;
// with_f puts "f" first (the server's own executable runs FFmpeg in that mode).
std::vector<std::string> recording_postproc_gen_args(const recording_ctx *ctx, bool with_f, const std::string &out_path);
// The [fix] arguments for the pieces that need repair, in list order, with their output paths.
std::vector<std::string> recording_postproc_fix_args(const recording_ctx *ctx, bool with_f,
                                                     const std::vector<std::string> &outs);
// The repaired copy's path: the kind letter of the file name ("a" of an audio piece, "v" of a
// video piece) replaced by "b" or "w".
std::string recording_postproc_fix_path(const recording_piece &p);
