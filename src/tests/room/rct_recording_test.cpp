// Producer exports and live room recording: the SDP, the recorder's command line and file
// names on their own; then against the real media worker, with FFmpeg sending VP8, H.264 and
// Opus into plain transports of a room built in the registry, and FFmpeg recorders writing
// files that ffprobe reads back.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <thread>

#include "core/pd_task_worker.h"
#include "media/rct/rct_producer_export.h"
#include "media/rct/rct_rtp.h"
#include "pd_proc.h"
#include "rec/recording_postproc.h"
#include "rec_media.h"
#include "rct_media_fixture.h"
#include "room/rct_room_int.h"
#include "room/rct_room_recording.h"
#include "utils/network.h"
#include "utils/pd_time.h"
#include "zvp.h"
#include "zvtp.h"
#include "zvu.h"
#include "zvulist.h"

namespace {

using namespace std::chrono_literals;
using rct_media_test::RctMediaFixture;

KUL_NODE *tree(const char *json, zvpool *pool) {
  KUL_NODE *n = nullptr;
  EXPECT_EQ(kul_node_from_json(json, &n, pool), 0u) << json;
  return n;
}

// --- Without a worker ------------------------------------------------------------------------

TEST(RctExportSdp, DescribesOneStreamOnLoopback) {
  // fmtp: the line expected before "a=sendonly", null for none.
  struct {
    int32_t kind;
    const char *codec;
    uint16_t port;
    zvrc rc;
    const char *media = nullptr, *rtpmap = nullptr, *fmtp = nullptr;
  } cases[] = {
      {RCT_KIND_AUDIO, R"({"mimeType":"audio/opus","payloadType":100,"clockRate":48000,"channels":2})", 40000, 0,
       "m=audio 40000 RTP/AVP 100", "a=rtpmap:100 opus/48000/2"},
      {RCT_KIND_AUDIO,
       R"({"mimeType":"audio/opus","payloadType":100,"clockRate":48000,"channels":2,"parameters":{"useinbandfec":1}})",
       40000, 0, "m=audio 40000 RTP/AVP 100", "a=rtpmap:100 opus/48000/2"},
      {RCT_KIND_AUDIO, R"({"mimeType":"audio/PCMU","payloadType":0,"clockRate":8000})", 5000, 0,
       "m=audio 5000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000/2"},
      {RCT_KIND_VIDEO, R"({"mimeType":"video/VP8","payloadType":101,"clockRate":90000,"channels":1})", 40002, 0,
       "m=video 40002 RTP/AVP 101", "a=rtpmap:101 VP8/90000\r\n"},
      {RCT_KIND_VIDEO,
       R"({"mimeType":"video/h264","payloadType":102,"clockRate":90000,"parameters":{"packetization-mode":1,)"
       R"("profile-level-id":"42e01f","sprop-parameter-sets":"Z0LADdoF+w/A==,aM4PyA=="}})",
       40004, 0, "m=video 40004 RTP/AVP 102", "a=rtpmap:102 h264/90000\r\n",
       "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=Z0LADdoF+w/A==,aM4PyA==\r\n"},
      // What could end the line or split a pair is left out, and so are other types.
      {RCT_KIND_VIDEO,
       R"({"mimeType":"video/H264","payloadType":102,"clockRate":90000,"parameters":{"packetization-mode":1,)"
       R"("x":"1\r\na=recvonly","y z":1,"w":"1;q=2","e":"","b":true,"f":1.5,"o":{},"level-asymmetry-allowed":1}})",
       40004, 0, "m=video 40004 RTP/AVP 102", "a=rtpmap:102 H264/90000\r\n",
       "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1\r\n"},
      {RCT_KIND_VIDEO, R"({"mimeType":"video/H264","payloadType":102,"clockRate":90000,"parameters":{"b":true}})",
       40004, 0, "m=video 40004 RTP/AVP 102", "a=rtpmap:102 H264/90000\r\n"},
      {RCT_KIND_VIDEO, R"({"mimeType":"video/","payloadType":101,"clockRate":90000})", 1, ZV_ERROR_INVALID_VALUE},
      {RCT_KIND_VIDEO, R"({"mimeType":"VP8","payloadType":101,"clockRate":90000})", 1, ZV_ERROR_INVALID_VALUE},
      {RCT_KIND_VIDEO, R"({"mimeType":"video/VP8","payloadType":"101","clockRate":90000})", 1, ZV_ERROR_INVALID_VALUE},
      {RCT_KIND_AUDIO, R"({"mimeType":"audio/opus","payloadType":100})", 1, ZV_ERROR_INVALID_VALUE},
  };
  zvlog_set_fn([](FILE *, locale_t, int, zvrc, int, int, const char *, int, uint64_t, void *, const char *, va_list,
                  bool) -> zvrc { return 0; },
               nullptr);
  for (const auto &c : cases) {
    zvpool *pool = zvpool_create(1024);
    char *sdp = nullptr;
    EXPECT_EQ(rct_producer_export_sdp(c.kind, tree(c.codec, pool), c.port, pool, &sdp), c.rc) << c.codec;
    if (!c.rc) {
      ASSERT_NE(sdp, nullptr);
      std::string s = sdp;
      std::string expect = std::string("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Velmo\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
                           c.media + "\r\n";
      EXPECT_EQ(s.substr(0, expect.size()), expect) << s;
      EXPECT_NE(s.find(std::string(c.rtpmap)), std::string::npos) << s;
      std::string tail = std::string(c.fmtp ? c.fmtp : "") + "a=sendonly\r\n";
      EXPECT_EQ(s.substr(s.size() - std::min(s.size(), tail.size())), tail) << s;
      EXPECT_EQ(s.find("a=fmtp") != std::string::npos, c.fmtp != nullptr) << s;
      EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), c.fmtp ? 9 : 8) << s;
    } else {
      EXPECT_EQ(sdp, nullptr);
    }
    zvpool_destroy(pool);
  }
  zvlog_set_fn(nullptr, nullptr);
}

TEST(RctRecorderArgs, DemuxerOptionsPrecedeTheInputAndErrorsStayVisible) {
  rct_recorder_args a;
  for (bool own : {true, false}) {
    for (int32_t kind : {RCT_KIND_AUDIO, RCT_KIND_VIDEO}) {
      rct_recorder_args_build(kind, own, false, "/r/1-2-a.webm", &a);
      std::vector<std::string> v(a.v, a.v + a.n);
      EXPECT_EQ(v.front(), own ? "f" : "-loglevel");
      auto at = [&](const std::string &s) { return std::find(v.begin(), v.end(), s) - v.begin(); };
      EXPECT_EQ(v[at("-loglevel") + 1], "error");
      EXPECT_LT(at("-fflags"), at("-i"));
      EXPECT_LT(at("-localaddr"), at("-i"));
      EXPECT_EQ(v[at("-localaddr") + 1], "127.0.0.1");
      EXPECT_EQ(v[at("-map") + 1], kind == RCT_KIND_AUDIO ? "0:a:0" : "0:v:0");
      EXPECT_EQ(at("-flags"), (long)v.size()) << "no codec flags with stream copy";
      EXPECT_EQ(v.back(), "/r/1-2-a.webm");
      EXPECT_EQ(a.v[a.n], nullptr);
    }
  }
  rct_recorder_args_build(RCT_KIND_VIDEO, false, true, "x", &a);
  EXPECT_STREQ(a.v[1], "debug");
}

TEST(RctRecordingFiles, SameUserKindAndMillisecondGetTheirOwnFiles) {
  char tmpl[] = "/tmp/rct_rec_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  zvpool *pool = zvpool_create(1024);
  std::regex pattern("^([0-9]+)-([0-9]+)-(a|v)\\.(webm|flv|mkv|avi)$");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    char *path = nullptr;
    ASSERT_EQ(rct_recording_file_claim(tmpl, 1500, 42, RCT_KIND_AUDIO, "webm", pool, &path), 0u);
    names.push_back(strrchr(path, '/') + 1);
  }
  char *v = nullptr;
  ASSERT_EQ(rct_recording_file_claim(tmpl, 1500, 42, RCT_KIND_VIDEO, "mkv", pool, &v), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"1500-42-a.webm", "1501-42-a.webm", "1502-42-a.webm"}));
  EXPECT_STREQ(strrchr(v, '/') + 1, "1500-42-v.mkv");
  for (auto &n : names) EXPECT_TRUE(std::regex_match(n, pattern)) << n;
  zvpool_destroy(pool);
  EXPECT_EQ(zvp_removedir(tmpl), 0u);
}

TEST(RctRecordingPorts, PairIsFreeOnLoopbackAndBadAddressesGiveNone) {
  for (int i = 0; i < 5; ++i) {
    int32_t p = net_udp_port_pair_unused("127.0.0.1");
    ASSERT_GT(p, 0);
    ASSERT_LT(p, 65535);
    for (int32_t port : {p, p + 1}) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons((uint16_t)port);
      EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0) << port;
      close(fd);
    }
  }
  EXPECT_EQ(net_udp_port_pair_unused("127.0.0"), 0);
  EXPECT_EQ(net_udp_port_pair_unused(nullptr), 0);
}

// --- Against the real worker -----------------------------------------------------------------

std::string ffprobe(const std::string &path, const char *entries) {
  std::string cmd = "/usr/bin/ffprobe -v error -show_entries " + std::string(entries) +
                    " -of default=noprint_wrappers=1:nokey=1 '" + path + "' 2>&1";
  std::string out;
  if (FILE *f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    // The process layer's waiter reaps every child, so the exit status is not ours to read:
    // an unreadable file shows as error text instead of the entry.
    (void)pclose(f);
  }
  return out;
}

off_t file_size(const std::string &p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Packets of the file's first stream that a reader gets out of it.
int packets_in(const std::string &path) {
  std::string out = ffprobe(path, "stream=nb_read_packets -count_packets");
  return atoi(out.c_str());
}

// Whether something listens on the UDP port of 127.0.0.1.
bool udp_bound(uint16_t port) {
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  FILE *f = fopen("/proc/net/udp", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) found = strstr(line, want) != nullptr;
  fclose(f);
  return found;
}

// UDP sockets of the machine.
int udp_sockets() {
  int n = -1;  // the heading
  if (FILE *f = fopen("/proc/net/udp", "r")) {
    char line[512];
    while (fgets(line, sizeof line, f)) ++n;
    fclose(f);
  }
  return n;
}

// Test hooks of the fake rooms: what the room layer's own do for recording.
void room_close_hook(rct_resource *r) {
  auto *room = (rct_room *)r;
  g_room.routers.erase(room->router_id);
  KUL *k = nullptr;
  if (kul_create_object(&k)) return;
  if (kul_set_str(k, "room", r->uuid) || kul_set_str(k, "cid", room->cid) || kul_set_i64(k, "nrs", room->nrs) ||
      wrc_event_post(RCT_ROOM_EVT_CLOSED, r->id, k))
    kul_destroy(&k);
  while (rct_room_member *m = room->members) {
    room->members = m->next;
    m->next = nullptr;
    (void)rct_resource_close_lk(&m->hdr);
  }
}
void room_dispose_hook(rct_resource *r) {
  auto *room = (rct_room *)r;
  if (room->router) (void)rct_resource_refs_add_lk(&room->router->hdr, -1);
  room->router = nullptr;
}
void member_close_hook(rct_resource *r) {
  auto *m = (rct_room_member *)r;
  for (rct_room_member **pp = &m->room->members; *pp; pp = &(*pp)->next)
    if (*pp == m) {
      *pp = m->next;
      break;
    }
}
void member_dispose_hook(rct_resource *r) {
  auto *m = (rct_room_member *)r;
  for (size_t i = 0, n = zvulist_length(m->resources); i < n; ++i) {
    auto *e = (rct_member_res *)zvulist_get(m->resources, i);
    g_room.owners.erase(e->r->id);
    (void)rct_resource_refs_add_lk(e->r, -1);
  }
  zvulist_destroy(&m->resources);
  (void)rct_resource_refs_add_lk(&m->room->hdr, -1);
}

const rct_producer_export_hooks k_recorder_hooks = {rct_recorder_start, rct_recorder_stop, rct_recorder_restart,
                                                    rct_recorder_remove, nullptr, true};

class RctRecording : public RctMediaFixture {
 protected:
  void SetUp() override {
    with_rooms_ = true;
    RctMediaFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    signal(SIGPIPE, SIG_IGN);  // as the server: a recorder that died must not end the writer
    char tmpl[] = "/tmp/rct_rec_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pd_env_get()->exe_path = VELMO_EXE;
    pd_test::conf_set(rec_conf_section, "dir", dir_.c_str());
    pd_test::conf_set(rec_conf_section, "ffmpeg", VELMO_EXE);  // its "f" mode
    pd_test::conf_set(rec_conf_section, "verbose", getenv("REC_DEBUG") ? "true" : "false");
    pd_env_get()->log_verbose = cfg_.log_verbose = true;
    ASSERT_EQ(zvtp_start("pdtp-", 4, 1000, &tp_), 0u);
    pd_env_get()->tp = cfg_.tp = tp_;
  }

  void TearDown() override {
    if (tp_) {
      close_all();
      // A recorder that had written nothing at the stop ends by its read timeout, or by the
      // SIGINT 30 s later when a busy machine kept it probing: wait past that.
      EXPECT_TRUE(eventually([] { return registered() == 0 && rct_room_recording_processes() == 0; }, 40000))
          << "left: " << registered() << " recorders " << rct_room_recording_processes() << "\n" << log();
      EXPECT_EQ(zvtp_shutdown(&tp_, true), 0u);
      pd_env_get()->tp = cfg_.tp = nullptr;
      if (getenv("REC_DEBUG")) fprintf(stderr, "%s", log().c_str());
    }
    RctMediaFixture::TearDown();
    pd_env_get()->log_verbose = false;
    pd_test::conf_reset(rec_conf_section);
    pd_test::conf_reset(rct_room_recording_conf_section);
    if (!dir_.empty()) (void)zvp_removedir(dir_.c_str());
  }

  // A room of owner on its own router whose one member (user 42) owns the producers.
  int32_t room(int32_t router_id, const std::vector<int32_t> &producers, int64_t owner = 0) {
    rct_resource *r = nullptr, *mr = nullptr;
    EXPECT_EQ(rct_resource_new(RCT_TYPE_ROOM, sizeof(rct_room), nullptr, 1024, nullptr, &r), 0u);
    EXPECT_EQ(rct_resource_new(RCT_TYPE_ROOM_MEMBER, sizeof(rct_room_member), nullptr, 1024, nullptr, &mr), 0u);
    auto *rm = (rct_room *)r;
    auto *m = (rct_room_member *)mr;
    zvu_uuid4_fill(rm->cid);
    rm->ctime = pd_now_ms() - 5;
    rm->owner = owner;
    rm->router_id = router_id;
    r->close_hook = room_close_hook;
    r->dispose_hook = room_dispose_hook;
    mr->close_hook = member_close_hook;
    mr->dispose_hook = member_dispose_hook;
    m->user_id = 42;
    m->resources = zvulist_create(8, sizeof(rct_member_res));
    rct_lock();
    rm->router = (rct_router *)rct_resource_acquire_lk(router_id, RCT_TYPE_ROUTER);
    r->id = rct_resource_id_next();
    EXPECT_EQ(rct_resource_register(r), 0u);
    r->refs = 1;
    g_room.routers[router_id] = r->id;
    m->room = rm;
    r->refs++;
    mr->id = rct_resource_id_next();
    EXPECT_EQ(rct_resource_register(mr), 0u);
    mr->refs = 1;
    rm->members = m;
    for (int32_t p : producers) EXPECT_EQ(rct_room_member_resource_add_lk(m, rct_resource_find_lk(p, 0), 0), 0u);
    rct_unlock();
    return r->id;
  }

  static std::string cid_of(int32_t room_id) {
    rct_lock();
    auto *r = (rct_room *)rct_resource_find_lk(room_id, RCT_TYPE_ROOM);
    std::string cid = r ? r->cid : "";
    rct_unlock();
    return cid;
  }
  static int32_t nrs_of(int32_t room_id) {
    rct_lock();
    auto *r = (rct_room *)rct_resource_find_lk(room_id, RCT_TYPE_ROOM);
    int32_t n = r ? r->nrs : -1;
    rct_unlock();
    return n;
  }
  static int32_t export_of(int32_t producer_id) {
    rct_lock();
    auto *p = (rct_producer *)rct_resource_find_lk(producer_id, RCT_TYPE_PRODUCER);
    int32_t id = p && p->export_rec ? p->export_rec->id : 0;
    rct_unlock();
    return id;
  }

  std::string room_dir(const std::string &cid) { return dir_ + "/" + cid.substr(0, 2) + "/" + cid.substr(2, 2) + "/" + cid; }
  std::vector<std::string> files(const std::string &cid) {
    std::vector<std::string> out;
    if (DIR *d = opendir(room_dir(cid).c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Exactly n files in the room's folder, each past min_bytes.
  bool files_hold(const std::string &cid, size_t n, off_t min_bytes) {
    std::vector<std::string> fs = files(cid);
    if (fs.size() != n) return false;
    for (const std::string &f : fs)
      if (file_size(room_dir(cid) + "/" + f) <= min_bytes) return false;
    return true;
  }

  // A router with a plain input transport per kind, a producer on each, FFmpeg sending into it.
  int32_t router_with_media(const std::vector<int32_t> &kinds, std::vector<int32_t> *producers, bool send = true) {
    int32_t rid = router();
    unsigned ssrc = 7100;
    for (int32_t kind : kinds) {
      int32_t t = plain(rid, true), p = 0;
      EXPECT_EQ(produce(t, kind, fmt(kind == RCT_KIND_VIDEO ? RCT_TEST_VP8 : RCT_TEST_OPUS, ssrc), &p), 0u) << log();
      if (send) ffmpeg(kind == RCT_KIND_VIDEO, local_port(t), ssrc);
      producers->push_back(p);
      ++ssrc;
    }
    return rid;
  }

  // Two markers in a row: once the second is recorded, every handler is done with what came
  // before the first.
  void bus_drain() {
    for (int32_t marker : {-7001, -7002}) {
      if (wrc_event_post(RCT_ROOM_EVT_MEMBER_MSG, marker, nullptr)) continue;
      (void)wait_event(RCT_ROOM_EVT_MEMBER_MSG, marker, 2000);
    }
  }

  static int32_t port_of(int32_t export_id) {
    rct_lock();
    auto *ex = (rct_producer_ex *)rct_resource_find_lk(export_id, RCT_TYPE_PRODUCER_EX);
    int32_t port = ex ? ex->port : 0;
    rct_unlock();
    return port;
  }

  std::string dir_;
  zvtp *tp_ = nullptr;
};

TEST_F(RctRecording, RecordedStreamsGrowInTheirFilesAndStopFinishesThem) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO, RCT_KIND_VIDEO}, &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);  // records already: counted once
  EXPECT_EQ(nrs_of(room_id), 1);
  EXPECT_TRUE(wait_event(RCT_ROOM_EVT_RECORDING_ON, room_id));
  EXPECT_EQ(registered(RCT_TYPE_PRODUCER_EX), 2);
  EXPECT_EQ(rct_room_recording_processes_of(cid.c_str()), 2);
  std::regex pattern("^([0-9]+)-42-(a|v)\\.webm$");
  ASSERT_TRUE(eventually([&] { return files(cid).size() == 2; }, 30000));
  std::vector<std::string> names = files(cid);
  std::string kinds;
  for (auto &n : names) {
    EXPECT_TRUE(std::regex_match(n, pattern)) << n;
    kinds += n.substr(n.size() - 6, 1);
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, "av");
  EXPECT_EQ(count_events(RCT_ROOM_EVT_RECORDING_ON, room_id), 1u);
  bool audio_first = names[0].find("-a.") != std::string::npos;
  std::string a = room_dir(cid) + "/" + names[audio_first ? 0 : 1], v = room_dir(cid) + "/" + names[audio_first ? 1 : 0];
  ASSERT_TRUE(eventually([&] { return file_size(a) > 1000 && file_size(v) > 5000; }, 30000))
      << file_size(a) << " " << file_size(v) << "\n" << log();
  off_t a1 = file_size(a), v1 = file_size(v);
  EXPECT_TRUE(eventually([&] { return file_size(a) > a1 && file_size(v) > v1; }, 30000))
      << a1 << " -> " << file_size(a) << ", " << v1 << " -> " << file_size(v) << "\n" << log();

  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  EXPECT_TRUE(log_has("Recording stopped for room ")) << log();
  EXPECT_TRUE(wait_event(RCT_ROOM_EVT_RECORDING_OFF, room_id));
  ASSERT_TRUE(eventually([&] { return rct_room_recording_processes() == 0; }, 20000)) << log();
  EXPECT_TRUE(eventually([] { return registered(RCT_TYPE_PRODUCER_EX) == 0; }, 30000));
  EXPECT_EQ(ffprobe(a, "stream=codec_name"), "opus\n");
  EXPECT_EQ(ffprobe(v, "stream=codec_name"), "vp8\n");
  EXPECT_EQ(log().find("ended with"), std::string::npos) << "a stopped recorder is no failure\n" << log();
  // Not recording: nothing to stop, nothing posted.
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  bus_drain();
  EXPECT_EQ(count_events(RCT_ROOM_EVT_RECORDING_OFF, room_id), 1u);
}

// A recording stopped while its recorders still probe their input keeps what they were sent.
TEST_F(RctRecording, StopRightAfterTheStartKeepsWhatWasSent) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO, RCT_KIND_VIDEO}, &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return files(cid).size() == 2; }, 30000));
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return rct_room_recording_processes() == 0; }, 30000)) << log();
  for (const std::string &n : files(cid)) {
    std::string f = room_dir(cid) + "/" + n;
    EXPECT_GT(packets_in(f), 0) << n << "\n" << log();
  }
  EXPECT_EQ(log().find("ended with"), std::string::npos) << log();
}

// A recorder slow to start (held stopped here) has written nothing when the stop comes and its
// stream ends: what it read meanwhile is still written.
TEST_F(RctRecording, SlowRecorderStoppedBeforeItsFirstFrameKeepsTheSoundRead) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO}, &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return files(cid).size() == 1; }, 30000));
  std::string f = room_dir(cid) + "/" + files(cid)[0];
  int32_t export_id = export_of(ps[0]);
  rct_lock();
  auto *ex = (rct_producer_ex *)rct_resource_find_lk(export_id, RCT_TYPE_PRODUCER_EX);
  std::string sdp = ex && ex->sdp ? ex->sdp : "";
  rct_unlock();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sdp, m, std::regex("m=audio ([0-9]+) "))) << sdp;
  ASSERT_TRUE(eventually([&] { return udp_bound((uint16_t)std::stoi(m[1].str())); }, 30000)) << log();
  std::vector<pid_t> recs = pd_test::processes_naming(room_dir(cid));
  ASSERT_EQ(recs.size(), 1u) << log();
  pid_t rec = recs[0];
  ASSERT_EQ(kill(rec, SIGSTOP), 0);
  usleep(500 * 1000);  // packets wait in its socket
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  // The stop waits 10 s from the recorder's start for its first frame, then lets it go.
  ASSERT_TRUE(eventually([] { return registered(RCT_TYPE_PRODUCER_EX) == 0; }, 20000)) << log();
  ASSERT_EQ(kill(rec, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return rct_room_recording_processes() == 0; }, 45000)) << log();
  EXPECT_GT(packets_in(f), 0) << log();
}

TEST_F(RctRecording, PauseFinishesTheFileAndResumeStartsANewOne) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_VIDEO}, &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return files_hold(cid, 1, 5000); }, 30000)) << log();
  std::string first = room_dir(cid) + "/" + files(cid)[0];
  ASSERT_EQ(rct_producer_pause(ps[0]), 0u);
  ASSERT_TRUE(eventually([&] { return rct_room_recording_processes() == 0 && export_of(ps[0]) == 0; }, 20000)) << log();
  EXPECT_EQ(ffprobe(first, "stream=codec_name"), "vp8\n");
  ASSERT_EQ(rct_producer_resume(ps[0]), 0u);
  ASSERT_TRUE(eventually([&] { return files(cid).size() == 2 && rct_room_recording_processes() == 1; }, 30000)) << log();
  EXPECT_NE(export_of(ps[0]), 0);
  EXPECT_EQ(nrs_of(room_id), 1);
}

TEST_F(RctRecording, ProcessLimitRefusesTheSecondRecorderAndKeepsItsExport) {
  pd_test::conf_set(rct_room_recording_conf_section, "max_processes", "1");
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO, RCT_KIND_AUDIO}, &ps, false);
  int32_t room_id = room(rid, ps);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  // The start or the producers' creation events, whichever comes first, export each once.
  const std::string cid = cid_of(room_id);
  EXPECT_TRUE(eventually(
      [&] {
        return registered(RCT_TYPE_PRODUCER_EX) == 2 && rct_room_recording_processes() == 1 && !files(cid).empty() &&
               log_has("WARN 0 Reached the maximum number of recorder processes 1");
      },
      10000))
      << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second recorder would have its file by now
  EXPECT_EQ(rct_room_recording_processes(), 1);
  std::vector<std::string> names = files(cid);
  EXPECT_EQ(names.size(), 1u) << (names.size() > 1 ? names[0] + " " + names[1] : "") << "\n" << log();
}

TEST_F(RctRecording, ExportReplacesAnOlderOneAndRefusesWhatItCannotCarry) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO}, &ps, false);
  rct_producer_export_hooks plain_hooks{};
  int32_t e1 = 0, e2 = 0, none = 0;
  ASSERT_EQ(rct_producer_export(ps[0], &plain_hooks, &e1), 0u) << log();
  ASSERT_EQ(rct_producer_export(ps[0], &plain_hooks, &e2), 0u) << log();
  EXPECT_TRUE(gone(e1));
  EXPECT_EQ(export_of(ps[0]), e2);
  rct_lock();
  auto *ex = (rct_producer_ex *)rct_resource_find_lk(e2, RCT_TYPE_PRODUCER_EX);
  std::string sdp = ex ? ex->sdp : "";
  uint16_t port = ex ? ex->port : 0;
  bool resumed = ex && ex->consumer && !ex->consumer->paused;
  rct_unlock();
  EXPECT_NE(sdp.find("m=audio " + std::to_string(port) + " RTP/AVP 100"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:100 opus/48000/2"), std::string::npos) << sdp;
  EXPECT_TRUE(resumed) << "without an on-exported hook the consumer runs at once";
  EXPECT_EQ(rct_producer_export(987654, &plain_hooks, &none), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  // Recorder hooks on a room that does not record: undone, as after "recording off".
  (void)room(rid, ps);
  int32_t transports = registered(RCT_TYPE_TRANSPORT_PLAIN);
  EXPECT_EQ(rct_producer_export(ps[0], &k_recorder_hooks, &none), (zvrc)ZV_ERROR_INVALID_STATE);
  EXPECT_EQ(export_of(ps[0]), 0);
  EXPECT_EQ(rct_room_recording_processes(), 0);
  EXPECT_TRUE(eventually([&] { return registered(RCT_TYPE_TRANSPORT_PLAIN) == transports; }, 30000))
      << "the undone export's transport is closed: " << registered(RCT_TYPE_TRANSPORT_PLAIN);
  // Only RTX to offer.
  rct_lock();
  auto *p = (rct_producer *)rct_resource_find_lk(ps[0], RCT_TYPE_PRODUCER);
  for (KUL_NODE *c = rct_node_member(p->spec->consumable, "codecs")->child; c; c = c->next) {
    KUL_NODE *mt = rct_node_member(c, "mimeType");
    mt->value.str = "audio/rtx";
    mt->vsize = 9;
  }
  rct_unlock();
  EXPECT_EQ(rct_producer_export(ps[0], &plain_hooks, &none), (zvrc)RCT_ERROR_UNSUPPORTED_CODEC);
  EXPECT_EQ(export_of(ps[0]), 0);
}

// As a browser sends it: SPS and PPS in-band before every key frame (the worker forwards
// H.264 from the first SPS on); the fmtp line from its parameters reaches FFmpeg too.
TEST_F(RctRecording, H264GoesIntoMatroska) {
  int32_t rid = router(), t = plain(rid, true), p = 0;
  const char *spec = R"({"codecs":[{"mimeType":"video/H264","payloadType":102,"clockRate":90000,"parameters":)"
                     R"({"packetization-mode":1,"profile-level-id":"42e01f","level-asymmetry-allowed":1}}],)"
                     R"("encodings":[{"ssrc":7300}]})";
  ASSERT_EQ(produce(t, RCT_KIND_VIDEO, spec, &p), 0u) << log();
  std::string url = "rtp://127.0.0.1:" + std::to_string(local_port(t)) + "?pkt_size=1200";
  // Baseline refuses testsrc's 4:4:4: without yuv420p the sender dies at once.
  pid_t pid = pd_test::spawn_quiet({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                    "testsrc=size=320x240:rate=30", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                    "-profile:v", "baseline", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
                                    "-payload_type", "102", "-ssrc", "7300", "-f", "rtp", url});
  ASSERT_GT(pid, 0);
  children_.push_back(pid);
  int32_t room_id = room(rid, {p});
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  int32_t export_id = export_of(p);
  rct_lock();
  auto *ex = (rct_producer_ex *)rct_resource_find_lk(export_id, RCT_TYPE_PRODUCER_EX);
  std::string sdp = ex && ex->sdp ? ex->sdp : "";
  rct_unlock();
  std::smatch fmtp;
  ASSERT_TRUE(std::regex_search(sdp, fmtp, std::regex("a=fmtp:[0-9]+ ([^\r]*)\r\n"))) << sdp;
  for (const char *kv : {"packetization-mode=1", "profile-level-id=42e01f", "level-asymmetry-allowed=1"})
    EXPECT_NE(fmtp[1].str().find(kv), std::string::npos) << sdp;
  ASSERT_TRUE(eventually([&] { return files(cid).size() == 1; }, 30000));
  std::string f = room_dir(cid) + "/" + files(cid)[0];
  EXPECT_EQ(f.substr(f.size() - 6), "-v.mkv");
  ASSERT_TRUE(eventually([&] { return file_size(f) > 5000 || log_has("ended with"); }, 30000)) << log();
  ASSERT_FALSE(log_has("ended with")) << log();
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return rct_room_recording_processes() == 0; }, 20000)) << log();
  EXPECT_EQ(ffprobe(f, "stream=codec_name,width,height"), "h264\n320\n240\n");
  EXPECT_EQ(log().find("ended with"), std::string::npos) << "a stopped recorder is no failure\n" << log();
}


// A browser's video: one key frame, sent once the recorder listens (here: while it probes),
// then only deltas; the sender ignores key-frame requests. The probed key frame must reach
// the file, and what follows with it. VP8 into WebM, H.264 (parameter sets in its one key
// frame) into Matroska.
TEST_F(RctRecording, KeyFrameReadWhileProbingIsRecorded) {
  struct row {
    const char *name, *codec, *ext;
    std::vector<std::string> sender;  // encoder arguments before the RTP output
  };
  const row rows[] = {
      {"vp8", R"({"mimeType":"video/VP8","payloadType":96,"clockRate":90000})", "-v.webm",
       {"-c:v", "libvpx", "-b:v", "800k", "-deadline", "realtime", "-cpu-used", "8", "-g", "1000000", "-payload_type",
        "96"}},
      {"h264",
       R"({"mimeType":"video/H264","payloadType":102,"clockRate":90000,"parameters":)"
       R"({"packetization-mode":1,"profile-level-id":"42e01f","level-asymmetry-allowed":1}})",
       "-v.mkv",
       {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-preset", "ultrafast", "-tune",
        "zerolatency", "-g", "1000000", "-payload_type", "102"}},
  };
  unsigned ssrc = 7400;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int32_t rid = router(), t = plain(rid, true), p = 0;
    std::string spec = std::string(R"({"codecs":[)") + r.codec + R"(],"encodings":[{"ssrc":)" + std::to_string(ssrc) + "}]}";
    ASSERT_EQ(produce(t, RCT_KIND_VIDEO, spec, &p), 0u) << log();
    int32_t room_id = room(rid, {p});
    std::string cid = cid_of(room_id);
    ASSERT_EQ(rct_room_recording_start(room_id), 0u);
    int32_t export_id = export_of(p);
    rct_lock();
    auto *ex = (rct_producer_ex *)rct_resource_find_lk(export_id, RCT_TYPE_PRODUCER_EX);
    std::string sdp = ex && ex->sdp ? ex->sdp : "";
    rct_unlock();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sdp, m, std::regex("m=video ([0-9]+) "))) << sdp;
    uint16_t port = (uint16_t)std::stoi(m[1].str());
    ASSERT_TRUE(eventually([&] { return udp_bound(port); }, 30000)) << log();
    std::vector<std::string> a = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=30"};
    a.insert(a.end(), r.sender.begin(), r.sender.end());
    a.insert(a.end(), {"-ssrc", std::to_string(ssrc), "-f", "rtp",
                       "rtp://127.0.0.1:" + std::to_string(local_port(t)) + "?pkt_size=1200"});
    pid_t sender = pd_test::spawn_quiet(a);
    ASSERT_GT(sender, 0);
    children_.push_back(sender);
    ASSERT_TRUE(eventually([&] { return files(cid).size() == 1; }, 30000));
    std::string f = room_dir(cid) + "/" + files(cid)[0];
    EXPECT_EQ(f.substr(f.size() - strlen(r.ext)), r.ext);
    // Frames after the first (before the mend: none at all, the file stayed a header).
    EXPECT_TRUE(eventually([&] { return file_size(f) > 60000; }, 30000)) << file_size(f) << "\n" << log();
    ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
    ASSERT_TRUE(eventually([&] { return rct_room_recording_processes() == 0; }, 20000)) << log();
    EXPECT_GT(packets_in(f), 15) << ffprobe(f, "stream=codec_name,nb_read_packets -count_packets");
    ASSERT_EQ(rct_router_close(rid), 0u);
    ++ssrc;
  }
}

// A recorder killed while it records is followed by a new one writing a new piece; one that
// keeps dying is given up, its export closed.
TEST_F(RctRecording, KilledRecorderIsReplacedByANewPiece) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO}, &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  // A recorder beside a browser test on two processors can take seconds to start writing.
  ASSERT_TRUE(eventually([&] { return files_hold(cid, 1, 2000); }, 30000)) << log();
  std::vector<pid_t> rec = pd_test::processes_naming(room_dir(cid));
  ASSERT_EQ(rec.size(), 1u) << log();
  ASSERT_EQ(kill(rec[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return files(cid).size() == 2; }, 30000)) << log();
  EXPECT_TRUE(log_has("died; a new one starts")) << log();
  std::string second = room_dir(cid) + "/" + files(cid)[1];
  if (std::stoll(files(cid)[1]) < std::stoll(files(cid)[0])) second = room_dir(cid) + "/" + files(cid)[0];
  ASSERT_TRUE(eventually([&] { return file_size(second) > 2000; }, 30000)) << log();
  EXPECT_NE(export_of(ps[0]), 0);
  // Killed again and again: a few new pieces, then no more recorder and the export closed.
  for (int round = 0; round < 6 && export_of(ps[0]) != 0; ++round) {
    std::vector<pid_t> now;
    ASSERT_TRUE(eventually([&] { return !(now = pd_test::processes_naming(room_dir(cid))).empty() || export_of(ps[0]) == 0; },
                           10000))
        << log();
    for (pid_t pid : now) (void)kill(pid, SIGKILL);
    (void)eventually([&] { return pd_test::processes_naming(room_dir(cid)).empty(); }, 5000);
  }
  EXPECT_TRUE(eventually([&] { return export_of(ps[0]) == 0; }, 15000)) << log();
  EXPECT_TRUE(log_has("is no longer recorded")) << log();
  EXPECT_LE(files(cid).size(), 5u) << "bounded attempts";
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return rct_room_recording_processes() == 0; }, 20000)) << log();
  EXPECT_EQ(ffprobe(second, "stream=codec_name"), "opus\n");
}

// A member's camera and first microphone recorders are killed while a second microphone records
// on, once and again soon after their restart: the new pieces keep their place on the timeline.
// In the composed file, each piece's tone and picture come at the time it recorded them, and
// each gap shows as silence and the member's placeholder.
TEST_F(RctRecording, KilledRecordersLeaveTheirGapsOnTheTimeline) {
  int32_t rid = router();
  std::vector<int32_t> ps;
  unsigned ssrc = 7300;
  for (int hz : {500, 900}) {
    int32_t t = plain(rid, true), p = 0;
    ASSERT_EQ(produce(t, RCT_KIND_AUDIO, fmt(RCT_TEST_OPUS, ssrc), &p), 0u) << log();
    ffmpeg(false, local_port(t), ssrc++, "30", hz);
    ps.push_back(p);
  }
  {
    // Its colour turns a full circle every 10 s.
    int32_t t = plain(rid, true), p = 0;
    ASSERT_EQ(produce(t, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, ssrc), &p), 0u) << log();
    ffmpeg(true, local_port(t), ssrc++, "30", 0, "color=c=red:s=320x240:r=30,hue=h=36*t");
    ps.push_back(p);
  }
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id), dir = room_dir(cid);
  const int rate = 16000;
  auto has_tone = [&](const std::string &path, double hz) {
    return pd_test::rec_tone_share(pd_test::rec_samples(path, rate), 0, rate, rate, hz) > 0.5;
  };
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  // Every stream's file has media (a recorder that failed to start has been replaced meanwhile).
  auto all_written = [&](size_t at_least) {
    std::vector<std::string> fs = files(cid);
    if (fs.size() < at_least) return false;
    for (const std::string &f : fs)
      if (file_size(dir + "/" + f) < 4000) return false;
    return true;
  };
  // Kills the recorders of the 500 Hz stream and of the camera.
  auto kill_two = [&] {
    std::vector<pid_t> victims;
    for (pid_t pid : pd_test::processes_naming(dir)) {
      std::string cmd = pd_test::file_read("/proc/" + std::to_string(pid) + "/cmdline");
      for (const std::string &f : files(cid))  // its last argument, the file it writes
        if (cmd.find(dir + "/" + f + '\0') != std::string::npos &&
            (f.find("-v.") != std::string::npos || has_tone(dir + "/" + f, 500)))
          victims.push_back(pid);
    }
    ASSERT_EQ(victims.size(), 2u) << files(cid).size() << " files\n" << log();
    for (pid_t v : victims) ASSERT_EQ(kill(v, SIGKILL), 0);
  };
  ASSERT_TRUE(eventually([&] { return all_written(3); }, 60000)) << log();
  size_t before = files(cid).size();
  std::this_thread::sleep_for(3s);
  ASSERT_NO_FATAL_FAILURE(kill_two());
  ASSERT_TRUE(eventually([&] { return all_written(before + 2); }, 60000)) << log();
  std::this_thread::sleep_for(2s);
  ASSERT_NO_FATAL_FAILURE(kill_two());
  ASSERT_TRUE(eventually([&] { return all_written(before + 4); }, 60000)) << log();
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return rct_room_recording_processes() == 0; }, 30000)) << log();

  // Composed as the handler composes them: the killed recorders' files are copied whole first.
  recording_ctx ctx;
  rct_lock();
  auto *r = (rct_room *)rct_resource_find_lk(room_id, RCT_TYPE_ROOM);
  ctx.ctime = r ? r->ctime : 0;
  rct_unlock();
  ctx.dir = dir;
  for (const std::string &f : files(cid)) {
    if (recording_postproc_files_list(&ctx, f.c_str())) {
      ASSERT_EQ(recording_postproc_probe(&ctx, &ctx.pieces.back()), 0u) << f;
    }
  }
  auto quoted = [&](const std::vector<std::string> &args, const std::string &graph) {
    std::string cmd = "/usr/bin/ffmpeg -nostdin";
    for (const std::string &a : args) cmd += " '" + (a == "pipe:0" ? graph : a) + "'";
    return cmd + " 2>/dev/null";
  };
  std::vector<std::string> fixed;
  for (auto &p : ctx.pieces)
    if (p.flags & RECORDING_PIECE_REPAIR) fixed.push_back(recording_postproc_fix_path(p));
  if (!fixed.empty()) {
    // The process layer reaps every child: what the runs leave tells how they went.
    (void)std::system(quoted(recording_postproc_fix_args(&ctx, false, fixed), "").c_str());
    size_t k = 0;
    for (auto &p : ctx.pieces)
      if (p.flags & RECORDING_PIECE_REPAIR) {
        p.path = fixed[k++];
        p.flags &= ~RECORDING_PIECE_REPAIR;
        ASSERT_EQ(recording_postproc_probe(&ctx, &p), 0u) << p.path;
      }
  }
  // Each stream's pieces in composed seconds, with what they recorded: the camera's pictures at
  // 5 a second, a microphone's sound.
  struct piece {
    double from, to;
    std::vector<std::string> pics;
    std::vector<float> snd;
  };
  std::vector<piece> cam, low, high;
  // Their times as recorded, counted from the first piece's start, where the composed file begins.
  std::vector<recording_piece> recorded = ctx.pieces;
  std::sort(recorded.begin(), recorded.end(),
            [](const recording_piece &a, const recording_piece &b) { return a.start < b.start; });
  const int64_t origin = recorded.front().start;
  std::string starts;
  for (auto &p : recorded) {
    piece c{(double)(p.start - origin) / 1000, (double)(p.start - origin + p.duration) / 1000, {}, {}};
    starts += p.name + " at " + std::to_string(c.from) + " to " + std::to_string(c.to) + "\n";
    if (p.flags & RECORDING_PIECE_VIDEO) {
      c.pics = pd_test::rec_frames(p.path, 5, 64, 48);
      cam.push_back(std::move(c));
    } else {
      c.snd = pd_test::rec_samples(p.path, rate);
      (has_tone(p.path, 500) ? low : high).push_back(std::move(c));
    }
  }

  auto seqs = recording_postproc_sequences(&ctx.pieces);
  std::string graph = dir_ + "/graph.txt", out = dir_ + "/composed.webm";
  pd_test::file_write(graph, recording_postproc_graph(&ctx.pieces, seqs), 0600);
  (void)std::system(quoted(recording_postproc_gen_args(&ctx, false, out), graph).c_str());
  ASSERT_EQ(cam.size(), 3u) << starts;
  ASSERT_EQ(low.size(), 3u) << starts;
  ASSERT_EQ(high.size(), 1u) << starts;
  for (auto *s : {&cam, &low})
    for (size_t i = 1; i < s->size(); ++i) ASSERT_GT((*s)[i].from - (*s)[i - 1].to, 1.5) << "a gap\n" << starts;
  // Where a stream's piece is, at least 0.3 s in; in a gap between two, at least 0.3 s off them.
  auto inside = [](const std::vector<piece> &s, double from, double to) -> const piece * {
    for (const piece &p : s)
      if (from >= p.from + 0.3 && to <= p.to - 0.3) return &p;
    return nullptr;
  };
  auto in_gap = [](const std::vector<piece> &s, double from, double to) {
    for (size_t i = 1; i < s.size(); ++i)
      if (from >= s[i - 1].to + 0.3 && to <= s[i].from - 0.3) return true;
    return false;
  };

  // Half-second windows: a tone sounds where its piece sounded it, and is silent in its gaps.
  std::vector<float> snd = pd_test::rec_samples(out, rate);
  double len = (double)snd.size() / rate;
  ASSERT_GT(len, 15.0) << "the whole recording\n" << starts;
  int sounded = 0, silent = 0;
  for (double t = 0; t + 0.5 <= len; t += 0.25) {
    size_t a = (size_t)(t * rate), b = (size_t)((t + 0.5) * rate);
    for (auto [s, hz] : {std::pair{&low, 500.0}, std::pair{&high, 900.0}}) {
      double share = pd_test::rec_tone_share(snd, a, b, rate, hz);
      if (const piece *p = inside(*s, t, t + 0.5)) {
        size_t pa = (size_t)((t - p->from) * rate), pb = pa + (b - a);
        if (pb > p->snd.size() || pd_test::rec_tone_share(p->snd, pa, pb, rate, hz) < 0.6) continue;  // not sent clean
        EXPECT_GT(share, 0.3) << hz << " Hz at " << t << " s\n" << starts;
        ++sounded;
      } else if (in_gap(*s, t, t + 0.5)) {
        EXPECT_LT(share, 0.02) << hz << " Hz in its gap at " << t << " s\n" << starts;
        ++silent;
      }
    }
  }
  EXPECT_GE(sounded, 40);
  EXPECT_GE(silent, 4);

  // The picture's hue at the middle of a frame (-1 where it is grey).
  auto hue = [](const std::string &pic) {
    const unsigned char *px = (const unsigned char *)pic.data() + (24 * 64 + 32) * 3;
    double r = px[0] / 255.0, g = px[1] / 255.0, b = px[2] / 255.0, mx = std::max({r, g, b}), mn = std::min({r, g, b});
    if (mx - mn < 0.2) return -1.0;
    if (mx == r) return 60 * std::fmod((g - b) / (mx - mn) + 6, 6.0);
    if (mx == g) return 60 * ((b - r) / (mx - mn) + 2);
    return 60 * ((r - g) / (mx - mn) + 4);
  };
  const double placeholder = 200;  // #003a58
  std::vector<std::string> pics = pd_test::rec_frames(out, 5, 64, 48);
  int compared = 0, held = 0, blurred = 0;
  for (size_t k = 0; k < pics.size(); ++k) {
    double t = (double)k / 5, now = hue(pics[k]);
    if (const piece *p = inside(cam, t, t)) {
      size_t i = (size_t)std::lround((t - p->from) * 5);
      if (i >= p->pics.size()) continue;
      double then = hue(p->pics[i]);
      if (then < 0) continue;
      double d = std::fabs(now - then);
      d = std::min(d, 360 - d);
      // 36 degrees a second: a gap cut out shifts every later picture by 90 or more, while a
      // sender or recorder that stalls on a loaded machine blurs a picture or two by less than 60.
      EXPECT_LT(d, 60) << "at " << t << " s the camera's picture of " << t - p->from << " s into its piece: " << now
                       << " against " << then << "\n" << starts;
      if (d >= 25) {
        ++blurred;
        std::cerr << "a picture off by " << d << " degrees at " << t << " s\n";
      }
      ++compared;
    } else if (in_gap(cam, t, t)) {
      EXPECT_NEAR(now, placeholder, 3) << "the placeholder in the camera's gap at " << t << " s\n" << starts;
      ++held;
    }
  }
  EXPECT_GE(compared, 40);
  EXPECT_LE(blurred, compared / 10) << starts;
  EXPECT_GE(held, 5);
}

// At shutdown every recorder finishes its file (a duration in it) before the call returns.
TEST_F(RctRecording, ShutdownLetsRecordersFinishTheirFiles) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO, RCT_KIND_VIDEO}, &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return files_hold(cid, 2, 5000); }, 30000)) << log();
  rct_room_recording_shutdown();
  EXPECT_EQ(rct_room_recording_processes(), 0) << log();
  for (const std::string &f : files(cid)) {
    double d = atof(ffprobe(room_dir(cid) + "/" + f, "format=duration").c_str());
    EXPECT_GT(d, 0.5) << f << ": " << ffprobe(room_dir(cid) + "/" + f, "format=duration");
  }
  EXPECT_EQ(log().find("ended with"), std::string::npos) << log();
  // No recorder starts once stopping.
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  bus_drain();
  EXPECT_EQ(rct_room_recording_processes(), 0);
  ASSERT_EQ(rct_room_recording_init(rec_conf_get()), 0u);  // the next test records again
}

TEST_F(RctRecording, FailedRecorderIsReportedWithItsOutputAndClosesItsExport) {
  pd_test::conf_set(rec_conf_section, "ffmpeg", "/bin/sh");  // refuses FFmpeg's options at once
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO}, &ps, false);
  int32_t room_id = room(rid, ps);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  // Started again a few times with a pause between, then given up. Waits sized for two busy
  // processors under the sanitizers: a spawn, an exit and the export's close through the
  // worker each take their turn there.
  ASSERT_TRUE(eventually([&] { return log_has("ended with 2:") && export_of(ps[0]) == 0; }, 40000)) << log();
  // Its words are logged as they come, also when they arrive after its exit.
  EXPECT_TRUE(eventually([&] { return log_has("Illegal option"); }, 20000)) << log();
  EXPECT_TRUE(eventually([] { return registered(RCT_TYPE_PRODUCER_EX) == 0; }, 20000));
  std::string l = log();
  size_t ended = 0;
  for (size_t at = l.find("ended with 2:"); at != std::string::npos; at = l.find("ended with 2:", at + 1)) ++ended;
  EXPECT_EQ(ended, 4u) << l;
  EXPECT_TRUE(log_has("is no longer recorded")) << l;
}

TEST_F(RctRecording, ClosedRoomIsComposedOnlyAfterItsRecordersFinish) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO}, &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  EXPECT_EQ(nrs_of(room_id), 2);
  ASSERT_TRUE(eventually([&] { return files(cid).size() == 2; }, 30000));
  // The first run was stopped at once; the second has media before the room closes.
  std::string last;
  for (const std::string &f : files(cid))
    if (last.empty() || std::stoll(f) > std::stoll(last)) last = f;
  ASSERT_TRUE(eventually([&] { return file_size(room_dir(cid) + "/" + last) > 1000; }, 30000)) << log();
  ASSERT_EQ(rct_router_close(rid), 0u);
  ASSERT_TRUE(eventually([&] { return log_has("queued for composition"); }, 20000)) << log();
  std::string l = log();
  size_t queued = l.find("queued for composition");
  EXPECT_NE(l.find("session " + cid + ", queued for composition"), std::string::npos) << l;
  EXPECT_LT(l.rfind("terminated, exit code"), queued) << l;
  EXPECT_EQ(l.find("queued for composition", queued + 1), std::string::npos) << "one task";
  EXPECT_EQ(ffprobe(room_dir(cid) + "/" + last, "stream=codec_name"), "opus\n");
  // A room never recorded gets none.
  std::vector<int32_t> ps2;
  int32_t rid2 = router_with_media({RCT_KIND_AUDIO}, &ps2, false);
  int32_t room2 = room(rid2, ps2);
  std::string cid2 = cid_of(room2);
  ASSERT_EQ(rct_router_close(rid2), 0u);
  EXPECT_TRUE(wait_event(RCT_ROOM_EVT_CLOSED, room2));
  bus_drain();
  EXPECT_EQ(log().find(cid2 + ", queued"), std::string::npos);
}

// Stopped and started again at once, while the stop's recorders still finish (more of them
// than the pool has threads for their close): the new start records every stream.
TEST_F(RctRecording, RestartAtOnceRecordsEveryStream) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media(std::vector<int32_t>(6, RCT_KIND_AUDIO), &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  for (int32_t p : ps) EXPECT_NE(export_of(p), 0) << p << "\n" << log();
  ASSERT_TRUE(eventually([&] { return files(cid).size() == 12; }, 30000)) << files(cid).size() << "\n" << log();
  EXPECT_FALSE(log_has("is exported already")) << log();
  // The newest piece of each stream gets sound.
  std::vector<std::string> names = files(cid);
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) { return std::stoll(a) < std::stoll(b); });
  for (size_t i = 6; i < names.size(); ++i) {
    std::string f = room_dir(cid) + "/" + names[i];
    EXPECT_TRUE(eventually([&] { return file_size(f) > 1000; }, 30000)) << f << "\n" << log();
  }
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
}

// Members leave: their producers close, and their recorders finish at once instead of waiting
// for their input's read timeout, so a recorded room that empties is composed without delay.
TEST_F(RctRecording, ClosedProducersEndTheirRecordersAtOnce) {
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO, RCT_KIND_VIDEO}, &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return files_hold(cid, 2, 5000); }, 30000)) << log();
  for (pid_t pid : children_) kill(pid, SIGKILL);  // the senders go with their members
  for (int32_t p : ps) ASSERT_EQ(rct_producer_close(p), 0u);
  ASSERT_TRUE(eventually([] { return rct_room_recording_processes() == 0; }, 30000)) << log();
  // Not ended by the input's read timeout ("pipe:0: Connection timed out", 10 s on).
  EXPECT_FALSE(log_has("timed out")) << log();
  for (const std::string &f : files(cid)) EXPECT_GT(packets_in(room_dir(cid) + "/" + f), 0) << f;
  EXPECT_EQ(log().find("ended with"), std::string::npos) << log();
}

// Another process holds half the kernel's ephemeral ports and churns them as fast as it can,
// so a port freed for a moment is soon taken: the recorders' ports come from a range the
// kernel hands to nobody, and every stream is recorded.
TEST_F(RctRecording, RecordersKeepTheirPortsWhileAnotherProcessChurnsPorts) {
  pd_test::conf_reset(rec_conf_section);  // the default range
  pd_test::conf_reset(rct_room_recording_conf_section);
  pd_test::conf_set(rec_conf_section, "dir", dir_.c_str());
  pd_test::conf_set(rec_conf_section, "ffmpeg", VELMO_EXE);
  ASSERT_EQ(rct_room_recording_init(rec_conf_get()), 0u);
  const char *churn =
      "import socket, collections, resource\n"
      "resource.setrlimit(resource.RLIMIT_NOFILE, (15000, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
      "q = collections.deque()\n"
      "while True:\n"
      "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "    try:\n"
      "        s.bind(('127.0.0.1', 0))\n"
      "    except OSError:\n"
      "        s.close()\n"
      "        continue\n"
      "    q.append(s)\n"
      "    if len(q) > 14000:\n"
      "        q.popleft().close()\n";
  // The senders first, bound before the churn starts: their own sockets are not what this is
  // about (five worker transports, then each sender's pair; nothing else runs beside this).
  std::vector<int32_t> ps;
  int before = udp_sockets();
  int32_t rid = router_with_media({RCT_KIND_AUDIO, RCT_KIND_AUDIO, RCT_KIND_AUDIO, RCT_KIND_VIDEO, RCT_KIND_VIDEO}, &ps);
  int32_t room_id = room(rid, ps);
  ASSERT_TRUE(eventually([&] { return udp_sockets() >= before + 5 + 10; }, 30000)) << before << " " << udp_sockets();
  pid_t churner = pd_test::spawn_quiet({"/usr/bin/python3", "-c", churn});
  ASSERT_GT(churner, 0);
  children_.push_back(churner);
  ASSERT_TRUE(eventually([] { return udp_sockets() > 10000; }, 30000)) << udp_sockets();
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  for (int32_t p : ps) {
    int32_t port = port_of(export_of(p));
    EXPECT_TRUE(port >= 61000 && port < 61999) << port;
  }
  ASSERT_TRUE(eventually(
      [&] {
        auto fs = files(cid);
        if (fs.size() < 5) return false;
        for (auto &f : fs)
          if (file_size(room_dir(cid) + "/" + f) < 3000) return false;
        return true;
      },
      40000))
      << log();
  EXPECT_EQ(files(cid).size(), 5u) << log();
  EXPECT_FALSE(log_has("bind failed")) << log();
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
}

// A port taken by another process when a killed recorder is started again: the stream goes on
// in a new export on another pair of ports.
TEST_F(RctRecording, RestartOnATakenPortMovesToAnotherPair) {
  pd_test::conf_set(rct_room_recording_conf_section, "ports", "62100..62109");
  ASSERT_EQ(rct_room_recording_init(rec_conf_get()), 0u);
  std::vector<int32_t> ps;
  int32_t rid = router_with_media({RCT_KIND_AUDIO}, &ps);
  int32_t room_id = room(rid, ps);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  ASSERT_TRUE(eventually([&] { return files_hold(cid, 1, 2000); }, 30000)) << log();
  int32_t first = export_of(ps[0]), port = port_of(first);
  ASSERT_TRUE(port >= 62100 && port <= 62108) << port;
  std::vector<pid_t> rec = pd_test::processes_naming(room_dir(cid));
  ASSERT_EQ(rec.size(), 1u) << log();
  ASSERT_EQ(kill(rec[0], SIGKILL), 0);
  // Another process takes the port before the restart (2 s later).
  std::string take = "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                     "for i in range(500):\n"
                     "    try:\n"
                     "        s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
                     "        break\n"
                     "    except OSError:\n"
                     "        time.sleep(0.002)\n"
                     "time.sleep(600)\n";
  pid_t taker = pd_test::spawn_quiet({"/usr/bin/python3", "-c", take});
  ASSERT_GT(taker, 0);
  children_.push_back(taker);
  ASSERT_TRUE(eventually([&] { return export_of(ps[0]) != 0 && export_of(ps[0]) != first; }, 40000)) << log();
  int32_t port2 = port_of(export_of(ps[0]));
  EXPECT_NE(port2, port);
  EXPECT_TRUE(port2 >= 62100 && port2 <= 62108) << port2;
  EXPECT_TRUE(eventually([&] {
    for (const std::string &f : files(cid))
      if (file_size(room_dir(cid) + "/" + f) > 2000 && f != files(cid)[0]) return true;
    return false;
  }, 30000)) << log();
  EXPECT_FALSE(log_has("is no longer recorded")) << log();
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
}

// Owner 1 alone runs every recorder; owner 2's start gets its share from owner 1's, and once
// owner 2 stops, owner 1's streams that waited record again.
TEST_F(RctRecording, OwnerAloneRunsEveryRecorderAndYieldsToAnotherOwnersShare) {
  pd_test::conf_set(rct_room_recording_conf_section, "max_processes", "4");
  pd_test::conf_set(rct_room_recording_conf_section, "max_processes_per_owner", "2");
  // Ports no other test takes: a pair another test process picked at the same moment would
  // fail one bind and make a new piece.
  pd_test::conf_set(rct_room_recording_conf_section, "ports", "62000..62099");
  ASSERT_EQ(rct_room_recording_init(rec_conf_get()), 0u);
  std::vector<int32_t> pa, pb;
  int32_t ra = router_with_media(std::vector<int32_t>(4, RCT_KIND_AUDIO), &pa);
  int32_t rb = router_with_media(std::vector<int32_t>(2, RCT_KIND_AUDIO), &pb);
  int32_t room_a = room(ra, pa, 1), room_b = room(rb, pb, 2);
  std::string ca = cid_of(room_a), cb = cid_of(room_b);
  ASSERT_EQ(rct_room_recording_start(room_a), 0u);
  ASSERT_TRUE(eventually([&] { return rct_room_recording_processes_of(ca.c_str()) == 4; }, 20000))
      << rct_room_recording_processes_of(ca.c_str()) << "\n" << log();
  ASSERT_EQ(rct_room_recording_start(room_b), 0u);
  ASSERT_TRUE(eventually(
      [&] { return rct_room_recording_processes_of(ca.c_str()) == 2 && rct_room_recording_processes_of(cb.c_str()) == 2; },
      30000))
      << rct_room_recording_processes_of(ca.c_str()) << " " << rct_room_recording_processes_of(cb.c_str()) << "\n"
      << log();
  EXPECT_EQ(files(cb).size(), 2u);
  ASSERT_EQ(rct_room_recording_stop(room_b), 0u);
  ASSERT_TRUE(eventually([&] { return rct_room_recording_processes_of(ca.c_str()) == 4; }, 30000)) << log();
  // A port another process held at that moment moves its stream to a new piece on another pair.
  size_t moved = 0;
  const std::string text = log(), mark = "was taken; the stream goes to another";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++moved;
  EXPECT_EQ(files(ca).size(), 6u + moved) << "two new pieces\n" << text;
  EXPECT_LE(rct_room_recording_processes(), 4);
  ASSERT_EQ(rct_room_recording_stop(room_a), 0u);
}

// On the defaults one owner's meeting of 16 members with camera and microphone records whole.
TEST_F(RctRecording, DefaultsRecordASixteenMemberMeetingWhole) {
  pd_test::conf_reset(rec_conf_section);
  pd_test::conf_reset(rct_room_recording_conf_section);
  pd_test::conf_set(rec_conf_section, "dir", dir_.c_str());
  pd_test::conf_set(rec_conf_section, "ffmpeg", "/usr/bin/ffmpeg");  // lighter than 32 sanitized servers
  ASSERT_EQ(rct_room_recording_init(rec_conf_get()), 0u);
  std::vector<int32_t> kinds;
  for (int i = 0; i < 16; ++i) kinds.insert(kinds.end(), {RCT_KIND_AUDIO, RCT_KIND_VIDEO});
  std::vector<int32_t> ps;
  int32_t rid = router_with_media(kinds, &ps, false);
  int32_t room_id = room(rid, ps, 7);
  std::string cid = cid_of(room_id);
  ASSERT_EQ(rct_room_recording_start(room_id), 0u);
  EXPECT_TRUE(eventually([&] { return rct_room_recording_processes_of(cid.c_str()) == 32; }, 60000))
      << rct_room_recording_processes_of(cid.c_str()) << "\n" << log();
  EXPECT_FALSE(log_has("run their share")) << log();
  ASSERT_EQ(rct_room_recording_stop(room_id), 0u);
}

}  // namespace
