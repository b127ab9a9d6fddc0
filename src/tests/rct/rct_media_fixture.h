// Fixture of the producer, consumer and observer tests against the real media worker: worker
// control's fixture with velmo's own "w" mode as the worker and the media layer started over
// it; helpers for routers, plain transports on 127.0.0.1, producers, consumers, loopback UDP
// sinks that count RTP packets, and FFmpeg children that send plain RTP to 127.0.0.1.
// Teardown stops the children, closes what a test left registered, checks that nothing stays.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../wrc/wrc_fixture.h"
#include "core/pd_env.h"
#include "core/pdh_ws.h"
#include "kul_json.h"
#include "media/rct/rct.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_int.h"
#include "media/rct/rct_observer.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_transport.h"
#include "pd_settings_set.h"
#include "pd_spawn.h"
#include "rct_fixture.h"
#include "room/rct_room.h"
#include "room/rct_room_recording.h"
#include "zvhmap.h"

namespace rct_media_test {

#define RCT_TEST_VP8 \
  "{\"codecs\":[{\"mimeType\":\"video/VP8\",\"payloadType\":96,\"clockRate\":90000}],\"encodings\":[{\"ssrc\":%u}]}"
#define RCT_TEST_OPUS                                                                                              \
  "{\"codecs\":[{\"mimeType\":\"audio/opus\",\"payloadType\":111,\"clockRate\":48000,\"channels\":2}],"          \
  "\"headerExtensions\":[{\"uri\":\"urn:ietf:params:rtp-hdrext:ssrc-audio-level\",\"id\":1}],"                    \
  "\"encodings\":[{\"ssrc\":%u}]}"

// A UDP socket on 127.0.0.1 counting what arrives, on its own thread; or relaying it.
struct udp_sink {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<int> packets{0};
  std::atomic<bool> stop{false};
  std::thread th;
  // When set, each packet is passed through fn and sent to 127.0.0.1:forward_port.
  uint16_t forward_port = 0;
  size_t (*fn)(uint8_t *buf, size_t len, size_t cap) = nullptr;

  bool open() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a)) return false;
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    return true;
  }
  void start() {
    th = std::thread([this] {
      uint8_t buf[2048];
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf - 64, 0);
        if (n <= 0) continue;
        packets++;
        if (forward_port) {
          size_t len = fn ? fn(buf, (size_t)n, sizeof buf) : (size_t)n;
          to.sin_port = htons(forward_port);
          (void)sendto(fd, buf, len, 0, (sockaddr *)&to, sizeof to);
        }
      }
    });
  }
  ~udp_sink() {
    stop = true;
    if (th.joinable()) th.join();
    if (fd >= 0) close(fd);
  }
};

// Adds the one-byte audio-level header extension (id 1, voice, -20 dBov) that the audio
// observers read, which FFmpeg does not send.
inline size_t add_audio_level(uint8_t *b, size_t len, size_t cap) {
  if (len < 12 || (b[0] & 0x10) || len + 8 > cap) return len;
  size_t head = 12 + 4 * (b[0] & 0x0f);
  if (head > len) return len;
  memmove(b + head + 8, b + head, len - head);
  const uint8_t ext[8] = {0xbe, 0xde, 0x00, 0x01, 0x10, 0x80 | 20, 0, 0};
  memcpy(b + head, ext, 8);
  b[0] |= 0x10;
  return len + 8;
}

class RctMediaFixture : public wrc_test::WrcFixture, protected rct_test::RctRegistryProbe {
 protected:
  void SetUp() override {
#ifndef VELMO_HAS_WORKER
    GTEST_SKIP() << "built without the media worker library";
#endif
    WrcFixture::SetUp();
    pd_env_get()->poller = poller_;  // the rooms' timers, for the tests that start them
    wrc_resource_id_resolver_set(nullptr);
    cfg_.worker_program = nullptr;  // this executable in mode "w"
    cfg_.exe_path = VELMO_EXE;
    cfg_.rtc_port_min = 43000;
    cfg_.rtc_port_max = 43999;
    cfg_.worker_command_timeout_sec = 30;  // the server's default: a busy machine's worker is slow to start
    cfg_.router_options = nullptr;
    cfg_.listen = nullptr;
    cfg_.detected_ip = nullptr;
    ASSERT_EQ(rct_init(), 0u);
    rct_ready_ = true;
    // As start-up: the rooms and their recording after the media layer.
    if (with_rooms_) {
      pd_test::conf_reset(pdh_ws_conf_section);  // the members' commands run on its threads
      ASSERT_EQ(rct_room_init(0), 0u);
      pd_test::conf_reset(rec_conf_section);
      pd_test::conf_reset(rct_room_recording_conf_section);
      ASSERT_EQ(rct_room_recording_init(rec_conf_get()), 0u);
      rooms_ready_ = true;
    }
  }

  void TearDown() override {
#ifdef VELMO_HAS_WORKER
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      (void)waitpid(pid, nullptr, 0);
    }
    if (rct_ready_) {
      close_all();
      EXPECT_TRUE(eventually([] { return registered() == 0; }, 5000)) << "resources left: " << registered();
    }
    // Worker control's teardown, with the media layer disposed of before the module, as the
    // server does it.
    wrc_workers_kill();
    EXPECT_TRUE(eventually([] { return wrc_worker_count() == 0; }, 15000)) << "workers left: " << wrc_worker_count();
    loop_stop();
    rv_poller_destroy(&poller_);
    if (rooms_ready_) {
      rct_room_recording_dispose();
      rct_room_dispose();
      rooms_ready_ = false;
    }
    if (rct_ready_) rct_dispose();
    rct_ready_ = false;
    wrc_dispose();
    rv_proc_dispose();
    wrc_kill_delay_set(10000);
    pd_env_get()->poller = nullptr;
    cfg_.worker_log_tags = nullptr;
    cfg_.log_verbose = false;
    zvlog_set_fn(nullptr, nullptr);
#endif
  }

  int32_t router() {
    int32_t id = 0;
    EXPECT_EQ(rct_router_create(nullptr, 0, &id), 0u) << log();
    return id;
  }

  // A plain transport on 127.0.0.1; comedia learns its remote from the first packet.
  int32_t plain(int32_t router_id, bool comedia) {
    rct_transport_plain_opts *o = nullptr;
    EXPECT_EQ(rct_transport_plain_options_create("127.0.0.1", nullptr, &o), 0u);
    if (!o) return 0;
    o->comedia = comedia;
    int32_t id = 0;
    EXPECT_EQ(rct_transport_plain_create(o, router_id, &id), 0u) << log();
    return id;
  }

  static uint16_t local_port(int32_t transport_id) {
    KUL *d = nullptr;
    if (rct_transport_data_get(transport_id, &d)) return 0;
    KUL tuple{};
    int64_t port = 0;
    if (kul_object_get_kul(d, "tuple", &tuple) || kul_object_get_i64(&tuple, "localPort", &port)) port = 0;
    kul_destroy(&d);
    return (uint16_t)port;
  }

  static zvrc connect_to(int32_t transport_id, uint16_t port) {
    rct_transport_connect_spec *s = nullptr;
    zvrc rc = rct_transport_plain_connect_spec_create("127.0.0.1", nullptr, &s);
    if (rc) return rc;
    s->type = RCT_TYPE_TRANSPORT_PLAIN;
    s->port = port;
    return rct_transport_connect(transport_id, s);
  }

  static zvrc produce(int32_t transport_id, int32_t kind, const std::string &json, int32_t *out, bool paused = false) {
    rct_producer_spec *spec = nullptr;
    zvrc rc = rct_rtp_parameters_validate_text(kind, json.c_str(), &spec);
    if (rc) return rc;
    spec->paused = paused;
    return rct_producer_create(transport_id, spec, out);
  }

  // f is one of the test's parameter texts, with a single %u for the SSRC.
  static std::string fmt(const char *f, unsigned v) {
    std::string s = f;
    size_t at = s.find("%u");
    if (at != std::string::npos) s.replace(at, 2, std::to_string(v));
    return s;
  }

  static std::string router_caps(int32_t router_id) {
    KUL *caps = nullptr;
    if (rct_router_rtp_capabilities_get(router_id, &caps)) return "";
    std::string s = wrc_test::json_of(caps);
    kul_destroy(&caps);
    return s;
  }

  // FFmpeg sending a test pattern (video) or a tone (audio) as plain RTP to 127.0.0.1:port.
  // Its RTCP goes to a sink of its own: sent from another local port, it would be the first
  // packet a comedia transport latches onto.
  // gop: frames between key frames; a browser sends one key frame and then only on request.
  // hz: the tone's pitch; picture: a lavfi source instead of the test pattern.
  void ffmpeg(bool video, uint16_t port, unsigned ssrc, const char *gop = "30", int hz = 440,
              const char *picture = nullptr) {
    if (rtcp_sink_.fd < 0) {
      ASSERT_TRUE(rtcp_sink_.open());
    }
    std::string url = "rtp://127.0.0.1:" + std::to_string(port) + "?rtcpport=" + std::to_string(rtcp_sink_.port) +
                      "&pkt_size=1200";
    std::string ss = std::to_string(ssrc);
    std::vector<std::string> a = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i"};
    if (video) {
      a.push_back(picture ? picture : "testsrc=size=320x240:rate=30");
      for (const char *s : {"-c:v", "libvpx", "-b:v", "800k", "-deadline", "realtime",
                            "-cpu-used", "8", "-g", gop, "-payload_type", "96"})
        a.push_back(s);
    } else {
      a.push_back("sine=frequency=" + std::to_string(hz) + ":sample_rate=48000");
      for (const char *s : {"-ac", "2", "-c:a", "libopus", "-b:a", "64k",
                            "-payload_type", "111"})
        a.push_back(s);
    }
    a.insert(a.end(), {"-ssrc", ss, "-f", "rtp", url});
    pid_t pid = pd_test::spawn_quiet(std::move(a));
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
  }

  bool rct_ready_ = false;
  bool with_rooms_ = false;  // set before SetUp: the rooms wing starts too
  bool rooms_ready_ = false;
  std::vector<pid_t> children_;
  udp_sink rtcp_sink_;
};

}  // namespace rct_media_test
