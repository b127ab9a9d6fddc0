// Media forwarding on one worker: one VP8 producer (FFmpeg sending a test pattern at about
// 1 Mbit/s as plain RTP to a comedia transport) forwarded to 50, 200 and 400 plain consumers,
// each on its own transport towards a loopback UDP sink. Driven in-process through the media
// layer's C API, with velmo's own "w" mode as the worker; everything on 127.0.0.1.
// Per step: packets forwarded per worker CPU-second, consumers per worker core and the control
// plane's CPU (this process without the sink thread) against the worker's and against a core.
// Then create-to-ready latency (p50/p99) of routers, transports, producers and consumers.
// Ratios: above 1 means within the goal (at least 450 consumers per core, control plane under
// 10 % of a core).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/pd_db_init.h"
#include "core/pd_env.h"
#include "core/pd_gauges.h"
#include "kelu.h"
#include "kul_json.h"
#include "media/rct/rct.h"
#include "media/rct/rct_consumer.h"
#include "media/rct/rct_producer.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_transport.h"
#include "media/wrc/wrc.h"
#include "pd_spawn.h"
#include "rv_poller.h"
#include "rv_proc.h"
#include "zvp.h"
#include "zvstw.h"
#include "zvxstr.h"

namespace {

using clk = std::chrono::steady_clock;

// The %u is filled in by fmt_ssrc. Payload type 96 and the SSRC must match what ffmpeg() passes as
// -payload_type and -ssrc, since the producer is declared from this text while the packets come
// from FFmpeg.
const char *const k_vp8 =
    "{\"codecs\":[{\"mimeType\":\"video/VP8\",\"payloadType\":96,\"clockRate\":90000}],\"encodings\":[{\"ssrc\":%u}]}";

double ms_since(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

// Polls pred every 10 ms for up to ms milliseconds. The extra call after the deadline catches a
// condition that became true during the last sleep, so pred can run once more than the time limit
// suggests.
bool eventually(const std::function<bool()> &pred, int ms) {
  auto end = clk::now() + std::chrono::milliseconds(ms);
  while (clk::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// utime + stime of a process, in seconds.
double proc_cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name sits in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')' and not from the start of the line.
  size_t at = s.rfind(')');
  if (at == std::string::npos) return -1;
  // Fields after the name: state is field 3, utime 14, stime 15.
  const char *p = s.c_str() + at + 2;
  unsigned long long ut = 0, st = 0;
  // Starts on field 3 and skips one field per round: 11 rounds, for fields 3 to 13, leave p on
  // field 14, where utime and stime follow each other. Both are in clock ticks, hence the division
  // by _SC_CLK_TCK.
  for (int field = 3; field < 14; ++field) p = strchr(p, ' ') + 1;
  if (sscanf(p, "%llu %llu", &ut, &st) != 2) return -1;
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves out other processes, so
// neither the worker nor FFmpeg is in the figure; the sink thread is, and main takes it off again.
double self_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

double thread_cpu_s(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Binds to port 0, as the zeroed address says, so the kernel picks a free port, which getsockname
// then reads back. Returns -1 and leaves *port untouched on failure; otherwise the caller owns the
// descriptor.
int udp_open(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // Asks for 1 MiB so that bursts survive until the sink thread gets to the socket. The kernel may
  // grant less, and the result is ignored because a smaller buffer still works.
  int rcv = 1 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr *)&a, &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Loopback sinks drained by one epoll thread, counting packets and bytes.
struct sinks {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<int> fds;
  std::atomic<uint64_t> packets{0}, bytes{0};
  std::thread th;
  clockid_t cpu{};

  // May be called while the thread runs: epoll_ctl takes effect on a wait in progress, and fds is
  // touched by the calling thread alone. Returns 0, which is no usable port, when the socket could
  // not be opened.
  uint16_t add() {
    uint16_t port = 0;
    int fd = udp_open(&port);
    if (fd < 0) return 0;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
    return port;
  }
  // Call it once per object: assigning to a std::thread that is still joinable ends the program.
  void start() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = stop_fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &ev);
    th = std::thread([this] {
      // 25,600 bytes of receive buffers, kept off the thread's stack. The 1600 bytes per datagram
      // leave room above the 1200-byte packets FFmpeg is told to send, so msg_len gives whole
      // sizes.
      static thread_local uint8_t buf[16][1600];
      mmsghdr msgs[16];
      iovec iov[16];
      epoll_event evs[64];
      for (;;) {
        int n = epoll_wait(ep, evs, 64, 200);
        for (int i = 0; i < n; ++i) {
          // The eventfd is never read, so once written it stays readable and the level-triggered
          // wait reports it again even if a busy round delays this check.
          if (evs[i].data.fd == stop_fd) return;
          for (;;) {
            for (int k = 0; k < 16; ++k) {
              iov[k] = {buf[k], sizeof buf[k]};
              // Cleared for every batch because recvmmsg writes lengths and flags back into these
              // headers.
              msgs[k] = {};
              msgs[k].msg_hdr.msg_iov = &iov[k];
              msgs[k].msg_hdr.msg_iovlen = 1;
            }
            int got = recvmmsg(evs[i].data.fd, msgs, 16, MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            uint64_t b = 0;
            for (int k = 0; k < got; ++k) b += msgs[k].msg_len;
            packets += (uint64_t)got;
            bytes += b;
            // A batch that is not full means the queue was empty at that moment, so the extra call
            // that would only return EAGAIN is saved. Packets arriving later wake epoll_wait
            // again.
            if (got < 16) break;
          }
        }
      }
    });
    // The clock lets another thread read this one's processor time through thread_cpu_s. It is
    // usable only while the thread exists, so read it before the destructor joins.
    pthread_getcpuclockid(th.native_handle(), &cpu);
  }
  // The thread is joined before any descriptor is closed, since it may still be waiting on ep or
  // reading a sink. Without start() there is no thread to stop and only the descriptors go.
  ~sinks() {
    uint64_t one = 1;
    if (th.joinable()) {
      (void)!write(stop_fd, &one, sizeof one);
      th.join();
    }
    for (int fd : fds) close(fd);
    close(stop_fd);
    close(ep);
  }
};

struct latencies {
  std::vector<double> ms;
  void add(clk::time_point t) { ms.push_back(ms_since(t)); }
  // Nearest sample at rank p, or -1 without samples. With 50 samples p50 gives 0.5 * 49 + 0.5 =
  // 25, so ms[25], and p99 gives 49.01, cut to 49, the largest; with 400 samples p99 is ms[395].
  // Sorts in place, so the order of arrival is lost.
  double pct(double p) {
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    size_t i = std::min(ms.size() - 1, (size_t)(p * (double)(ms.size() - 1) + 0.5));
    return ms[i];
  }
};

std::string fmt_ssrc(unsigned ssrc) {
  char buf[256];
  snprintf(buf, sizeof buf, k_vp8, ssrc);
  return buf;
}

// With comedia the transport learns its remote address from the incoming packets, as the FFmpeg
// side needs. Without it the transport has to be given one through connect_to, as the consumer
// side does before it consumes.
zvrc plain(int32_t router_id, bool comedia, int32_t *out) {
  rct_transport_plain_opts *o = nullptr;
  zvrc rc = rct_transport_plain_options_create("127.0.0.1", nullptr, &o);
  if (rc) return rc;
  o->comedia = comedia;
  return rct_transport_plain_create(o, router_id, out);
}

// The UDP port the worker listens on for this transport, or 0 when it cannot be read. tuple is
// looked up inside d, so the port is taken out before d is destroyed.
uint16_t local_port(int32_t transport_id) {
  KUL *d = nullptr;
  if (rct_transport_data_get(transport_id, &d)) return 0;
  KUL tuple{};
  int64_t port = 0;
  if (kul_object_get_kul(d, "tuple", &tuple) || kul_object_get_i64(&tuple, "localPort", &port)) port = 0;
  kul_destroy(&d);
  return (uint16_t)port;
}

zvrc connect_to(int32_t transport_id, uint16_t port) {
  rct_transport_connect_spec *s = nullptr;
  zvrc rc = rct_transport_plain_connect_spec_create("127.0.0.1", nullptr, &s);
  if (rc) return rc;
  s->type = RCT_TYPE_TRANSPORT_PLAIN;
  s->port = port;
  return rct_transport_connect(transport_id, s);
}

zvrc produce(int32_t transport_id, unsigned ssrc, int32_t *out) {
  rct_producer_spec *spec = nullptr;
  // The temporary string from fmt_ssrc lives until the end of this full expression, long enough
  // for the call but not for a pointer kept past it.
  zvrc rc = rct_rtp_parameters_validate_text(RCT_KIND_VIDEO, fmt_ssrc(ssrc).c_str(), &spec);
  if (rc) return rc;
  return rct_producer_create(transport_id, spec, out);
}

// The router's capabilities as JSON text, which every consumer creation takes as input. An empty
// string means failure. The text is copied out before the buffer and the tree are released.
std::string router_caps(int32_t router_id) {
  KUL *caps = nullptr;
  if (rct_router_rtp_capabilities_get(router_id, &caps)) return "";
  zvxstr *x = zvxstr_create();
  std::string s;
  if (x && !kul_as_json(caps, kul_xstr_printer, x, 0)) s = zvxstr_data(x);
  zvxstr_destroy(x);
  kul_destroy(&caps);
  return s;
}

// FFmpeg: a 640x360 test pattern with grain, VP8 at 1 Mbit/s (constant), as plain RTP to
// 127.0.0.1:port; its RTCP to a port of its own so that the comedia transport latches onto RTP.
pid_t ffmpeg(uint16_t port, uint16_t rtcp_port, unsigned ssrc) {
  std::string url =
      "rtp://127.0.0.1:" + std::to_string(port) + "?rtcpport=" + std::to_string(rtcp_port) + "&pkt_size=1200";
  std::string ss = std::to_string(ssrc);
  // -re paces the generated pattern at its own 30 frames per second; without it FFmpeg would
  // encode and send as fast as it can, and the bit rate would mean nothing. Equal minrate and
  // maxrate hold the load steady between the measured windows.
  std::vector<std::string> a = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "testsrc2=size=640x360:rate=30", "-vf", "noise=alls=12:allf=t", "-threads", "1", "-c:v", "libvpx",
                                "-b:v", "1M", "-minrate", "1M", "-maxrate", "1M", "-bufsize", "1M", "-deadline",
                                "realtime", "-cpu-used", "8", "-payload_type", "96", "-ssrc", ss, "-f", "rtp", url};
  return pd_test::spawn_quiet(std::move(a));
}

// One measured window. The processor times are seconds spent within wall_s, so dividing by wall_s
// gives the share of a core; pps counts all sinks together, mbps_each is per consumer.
struct step {
  int consumers;
  double wall_s, worker_cpu_s, control_cpu_s, pps, mbps_each;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Each consumer has its own sink socket, so 400 descriptors go to the sinks alone. Only the soft
  // limit is raised, and only where the hard limit allows it.
  if (rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
    rl.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  // As in the server: a database for the gauge samples and the executor that stores them.
  char tmpl[] = "/tmp/velmo-media-bench-XXXXXX";
  // mkdtemp writes the final name into tmpl, which is why it is a writable array; the database
  // path and the removal at the end both use it.
  if (kelu_init() || !mkdtemp(tmpl)) return 1;
  std::string db_path = std::string(tmpl) + "/velmo.db";
  KELU_OPTS dbo{};
  dbo.kv.path = db_path.c_str();
  KELU *db = nullptr;
  if (kelu_open(&dbo, &db)) return 1;
  pd_env_get()->db = db;
  if (pd_db_init() || zvstw_start("pdstw", 10000, false, &pd_env_get()->stw)) return 1;

  // The poller (kept alive by an idle eventfd slot), worker control and the media layer.
  rv_poller *poller = nullptr;
  pthread_t loop{};
  if (rv_poller_create(4, 8, &poller)) return 1;
  int keep_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  rv_poller_slot keep{};
  keep.fd = keep_fd;
  keep.poller = poller;
  if (rv_poller_add(&keep) || rv_poller_poll_in_thread(poller, &loop)) return 1;
  static wrc_config cfg{};
  cfg.poller = poller;
  cfg.exe_path = VELMO_EXE;
  cfg.worker_program = nullptr;  // velmo's own "w" mode
  cfg.worker_log_level = "warn";
  cfg.worker_command_timeout_sec = 10;
  cfg.worker_idle_timeout_sec = 300;
  // A single worker keeps all routers, the producer and the consumers in one process, so the
  // processor time of one pid covers all the forwarding.
  cfg.max_workers = 1;
  cfg.rtc_port_min = 47000;
  cfg.rtc_port_max = 48999;
  cfg.gauge_set = pd_gauge_set;  // as the server: the gauges are part of what is measured
  if (wrc_init(&cfg) || rct_init()) {
    fprintf(stderr, "media layer did not start\n");
    return 1;
  }

  int rc = 0;
  latencies lat_router, lat_transport, lat_producer, lat_consumer;
  std::vector<step> steps;
  sinks sk;
  uint16_t rtcp_port = 0;
  // Gives FFmpeg's RTCP a bound port to go to. Nothing reads the socket; the kernel drops what no
  // longer fits its buffer.
  int rtcp_fd = udp_open(&rtcp_port);
  pid_t ff = -1;
  int32_t rid = 0, worker = 0;
  // Runs once; a break at this level skips to the shared shutdown below with rc set, so a failed
  // step still stops FFmpeg and the worker. A break inside the sampling loops only ends that loop,
  // leaving fewer samples.
  do {
    // Routers: the first starts the worker (not counted); the others are created and closed.
    if (rct_router_create(nullptr, 0, &rid)) {
      fprintf(stderr, "router creation failed\n");
      rc = 1;
      break;
    }
    rct_resource info;
    if (rct_resource_info(rid, &info) || !info.worker_id) {
      rc = 1;
      break;
    }
    // The worker id serves as its process id: proc_cpu_s looks it up under /proc.
    worker = info.worker_id;
    for (int i = 0; i < 50; ++i) {
      int32_t r = 0;
      auto t = clk::now();
      if (rct_router_create(nullptr, 0, &r)) break;
      lat_router.add(t);
      (void)rct_router_close(r);
    }
    // Producers: created on a transport of their own and closed again.
    int32_t ptr = 0;
    if (plain(rid, true, &ptr)) {
      rc = 1;
      break;
    }
    for (unsigned i = 0; i < 50; ++i) {
      int32_t p = 0;
      auto t = clk::now();
      if (produce(ptr, 5000 + i, &p)) break;
      lat_producer.add(t);
      (void)rct_producer_close(p);
    }
    (void)rct_transport_close(ptr);

    // The forwarded producer, fed by FFmpeg.
    int32_t tin = 0, prod = 0;
    if (plain(rid, true, &tin) || produce(tin, 4242, &prod)) {
      fprintf(stderr, "producer creation failed\n");
      rc = 1;
      break;
    }
    std::string caps = router_caps(rid);
    if ((ff = ffmpeg(local_port(tin), rtcp_port, 4242)) <= 0) {
      rc = 1;
      break;
    }
    sk.start();
    int have = 0;
    // The steps build on each other: have carries over, so 50 consumers are created first, then
    // 150 more, then 200 more. The transport and consumer latencies thus come from 400 creations
    // under growing load.
    for (int target : {50, 200, 400}) {
      for (; have < target; ++have) {
        uint16_t port = sk.add();
        int32_t t = 0, c = 0;
        // Taken after the sink is opened, so only the transport's creation is timed. The connect
        // falls between the two timed spans and counts in neither.
        auto t0 = clk::now();
        if (!port || plain(rid, false, &t)) break;
        lat_transport.add(t0);
        if (connect_to(t, port)) break;
        auto t1 = clk::now();
        if (rct_consumer_create_text(t, prod, caps.c_str(), false, nullptr, &c)) break;
        lat_consumer.add(t1);
      }
      // The inner break leaves before have is raised, so a shortfall here means some creation
      // failed, and the run ends instead of reporting a step with too few consumers.
      if (have < target) {
        fprintf(stderr, "only %d of %d consumers were created\n", have, target);
        rc = 1;
        break;
      }
      // Settle (first key frames, creation work done), then a measured window.
      uint64_t p0 = sk.packets.load();
      // Waits for an average of 20 new packets per sink, such as 8000 in all for 400 sinks. It is
      // a sum, so it does not prove that each sink receives.
      if (!eventually([&] { return sk.packets.load() > p0 + (uint64_t)target * 20; }, 8000)) {
        fprintf(stderr, "no media reaches the %d sinks\n", target);
        rc = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      auto w0 = clk::now();
      // Processor times and packet counts are read just before and just after the same 5 s sleep;
      // only the differences are used, so start-up and creation work stay out.
      double wc0 = proc_cpu_s(worker), sc0 = self_cpu_s(), kc0 = thread_cpu_s(sk.cpu);
      uint64_t pk0 = sk.packets.load(), b0 = sk.bytes.load();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      double wall = ms_since(w0) / 1000.0;
      double wc = proc_cpu_s(worker) - wc0, sc = self_cpu_s() - sc0, kc = thread_cpu_s(sk.cpu) - kc0;
      uint64_t pk = sk.packets.load() - pk0, b = sk.bytes.load() - b0;
      // The sink thread's time is subtracted because it stands in for remote receivers. The two
      // clocks are read at slightly different moments, so the difference is kept from going below
      // 0. For the rate, 250 MB in 5 s over 400 consumers is 1.0 Mbit/s each.
      steps.push_back({target, wall, wc, std::max(0.0, sc - kc), (double)pk / wall,
                       (double)b * 8 / wall / 1e6 / target});
    }
  } while (false);

  // The check matters beyond skipping work: ff starts at -1, and kill(-1) would signal every
  // process this user may signal. waitpid then reaps the child.
  if (ff > 0) {
    kill(ff, SIGKILL);
    (void)waitpid(ff, nullptr, 0);
  }
  if (rid) (void)rct_router_close(rid);
  // The workers are stopped and waited for while the poller thread still runs. Only then is the
  // loop asked to end and joined, and the poller is destroyed after the join, as its thread uses
  // it until then.
  wrc_workers_kill();
  (void)eventually([] { return wrc_worker_count() == 0; }, 15000);
  rv_poller_shutdown_request(poller);
  pthread_join(loop, nullptr);
  rv_poller_destroy(&poller);
  rct_dispose();
  wrc_dispose();
  rv_proc_dispose();
  if (rtcp_fd >= 0) close(rtcp_fd);
  close(keep_fd);
  (void)zvstw_shutdown(&pd_env_get()->stw, true);
  pd_env_get()->db = nullptr;
  (void)kelu_close(&db);
  (void)zvp_removedir(tmpl);
  if (rc) return rc;

  printf("rct_media_bench: one VP8 producer forwarded by one worker to plain consumers on loopback sinks\n");
  printf("%-10s %10s %12s %14s %12s %12s %14s %12s\n", "consumers", "Mbit/s ea", "packets/s", "pkts/worker-s",
         "worker core", "cons/core", "control/worker", "control core");
  for (const step &s : steps) {
    double worker_core = s.worker_cpu_s / s.wall_s, control_core = s.control_cpu_s / s.wall_s;
    printf("%-10d %10.2f %12.0f %14.0f %11.1f%% %12.0f %13.1f%% %11.1f%%\n", s.consumers, s.mbps_each, s.pps,
           s.worker_cpu_s > 0 ? s.pps * s.wall_s / s.worker_cpu_s : 0, 100 * worker_core,
           worker_core > 0 ? s.consumers / worker_core : 0, s.worker_cpu_s > 0 ? 100 * s.control_cpu_s / s.worker_cpu_s : 0,
           100 * control_core);
  }
  printf("\n%-40s %10s %10s %8s\n", "metric (400 consumers)", "ours", "goal", "ratio");
  // steps cannot be empty here: every way to miss a step sets rc, and the function has returned by
  // now if rc is set.
  const step &top = steps.back();
  double worker_core = top.worker_cpu_s / top.wall_s, control_core = top.control_cpu_s / top.wall_s;
  // For example, 1.0 s of worker time in a 5 s window is 0.2 of a core, so 400 consumers make 2000
  // per core and a ratio of 4.44.
  double per_core = worker_core > 0 ? top.consumers / worker_core : 0;
  printf("%-40s %10.0f %10.0f %8.2f\n", "consumers per worker core (>=)", per_core, 450.0, per_core / 450.0);
  // Less is better here, so the ratio is goal over result: 0.1 s in 5 s is 2 % of a core and gives
  // 5.00. A measured 0 prints 99 instead of dividing by zero.
  printf("%-40s %9.1f%% %9.1f%% %8.2f\n", "control plane, share of a core (<)", 100 * control_core, 10.0,
         control_core > 0 ? 0.10 / control_core : 99.0);
  printf("\n%-40s %10s %10s %8s\n", "create-to-ready latency (ms)", "p50", "p99", "samples");
  struct {
    const char *name;
    latencies *l;
  } rows[] = {{"router", &lat_router},
              {"plain transport", &lat_transport},
              {"producer (VP8)", &lat_producer},
              {"consumer", &lat_consumer}};
  // A row without samples prints -1.00 for both percentiles, next to a sample count of 0.
  for (auto &r : rows) printf("%-40s %10.2f %10.2f %8zu\n", r.name, r.l->pct(0.5), r.l->pct(0.99), r.l->ms.size());
  return 0;
}
