// Producers, consumers, data producers and consumers, and the audio observers: parameter and
// capability checks on their own, then against the real media worker with FFmpeg sending
// plain RTP on 127.0.0.1 and consumers forwarding it to loopback sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/pd_db_init.h"
#include "core/pd_gauges.h"
#include "kelu.h"
#include "media/rct/rct_consumer_data.h"
#include "media/rct/rct_producer_data.h"
#include "media/rct/rct_producer_export.h"
#include "media/rct/rct_rtp.h"
#include "rct_media_fixture.h"
#include "zvp.h"

namespace {

using namespace std::chrono_literals;
using rct_media_test::RctMediaFixture;
using rct_media_test::udp_sink;

// The log of the checks that run without the fixture.
std::string g_log;
// Matches the log callback that zvlog_set_fn installs and appends each message to g_log. There is
// no lock, so it suits code that logs on the test's own thread, as the validator call in the
// parameter table does.
zvrc capture(FILE *, locale_t, int, zvrc, int, int, const char *, int, uint64_t, void *, const char *fmt, va_list ap,
             bool plain) {
  // Messages longer than 1023 characters are cut here, so a fragment a test looks for has to fall
  // within that length.
  char buf[1024];
  // A plain message is finished text. Running it through vsnprintf would treat a percent sign in
  // it as a conversion and read arguments that were not passed.
  if (plain)
    snprintf(buf, sizeof buf, "%s", fmt);
  else
    vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += std::string(buf) + "\n";
  return 0;
}

// Goes through a temporary KUL because json_of takes one and not a tree node. A failed conversion
// gives an empty string, so a search for a fragment then fails in the caller's own assertion.
std::string tree_json(const KUL_NODE *n) {
  KUL *k = nullptr;
  if (kul_from_node(&k, n)) return "";
  std::string s = wrc_test::json_of(k);
  kul_destroy(&k);
  return s;
}

// --- Checks without a worker -----------------------------------------------------------------

struct params_case {
  int32_t kind;
  const char *json;
  // Also picks the branch of the loop: 0 compares expect with the normalised tree, anything else
  // with the captured log.
  zvrc rc;
  const char *expect;  // a fragment of the normalised parameters, or of the log on failure
};

// The accepted rows show the defaults being filled in: channels is dropped for video and becomes 1
// for audio when it is absent or not a number, a null codec parameter becomes an empty string, and
// an empty encodings array gains one entry with dtx false.
TEST(RctRtpParameters, ChecksAndNormalisesWhatABrowserOffers) {
  // Fragments are compared as raw text, so the key order and spacing of the normalised JSON
  // matter. The row with kind 3 has an empty fragment, which is found in any log, so that row
  // checks the error code alone.
  const params_case cases[] = {
      {RCT_KIND_VIDEO, R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"clockRate":90000,"channels":2}]})", 0,
       R"({"mimeType":"video/VP8","payloadType":96,"clockRate":90000,"parameters":{},"rtcpFeedback":[]})"},
      {RCT_KIND_AUDIO, R"({"codecs":[{"mimeType":"audio/opus","payloadType":111,"clockRate":48000}]})", 0,
       R"("channels":1)"},
      {RCT_KIND_AUDIO, R"({"codecs":[{"mimeType":"audio/opus","payloadType":111,"clockRate":48000,"channels":"x"}]})",
       0, R"("channels":1)"},
      {RCT_KIND_VIDEO, R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"clockRate":90000,"parameters":{"a":null}}]})",
       0, R"("parameters":{"a":""})"},
      {RCT_KIND_VIDEO, R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"clockRate":90000}],"encodings":[]})", 0,
       R"("encodings":[{"dtx":false}])"},
      {RCT_KIND_VIDEO, R"({"codecs":[],"rtcp":{}})", 0, R"("rtcp":{"reducedSize":true})"},
      {RCT_KIND_VIDEO, R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"clockRate":90000,"rtcpFeedback":[{"type":"nack","parameter":5}]}]})",
       0, R"({"type":"nack","parameter":""})"},
      {RCT_KIND_VIDEO, "[]", RCT_ERROR_INVALID_RTP_PARAMETERS, "params is not an object"},
      {RCT_KIND_VIDEO, R"({"mid":1,"codecs":[]})", RCT_ERROR_INVALID_RTP_PARAMETERS, "params.mid is not a string"},
      {RCT_KIND_VIDEO, "{}", RCT_ERROR_INVALID_RTP_PARAMETERS, "missing params.codecs"},
      {RCT_KIND_VIDEO, R"({"codecs":[{"mimeType":"text/x","payloadType":96,"clockRate":1}]})",
       RCT_ERROR_INVALID_RTP_PARAMETERS, "invalid codec.mimeType"},
      {RCT_KIND_VIDEO, R"({"codecs":[{"mimeType":"video/VP8","clockRate":1}]})", RCT_ERROR_INVALID_RTP_PARAMETERS,
       "missing codec.payloadType"},
      {RCT_KIND_VIDEO, R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"clockRate":90000,"parameters":{"x":true}}]})",
       RCT_ERROR_INVALID_RTP_PARAMETERS, "invalid codec parameter type: 2"},
      {RCT_KIND_VIDEO, R"({"codecs":[{"mimeType":"video/rtx","payloadType":97,"clockRate":90000,"parameters":{"apt":"96"}}]})",
       RCT_ERROR_INVALID_RTP_PARAMETERS, "invalid codec apt parameter"},
      {RCT_KIND_VIDEO, R"({"codecs":[],"headerExtensions":{}})", RCT_ERROR_INVALID_RTP_PARAMETERS,
       "params.headerExtensions is not an array"},
      {RCT_KIND_VIDEO, R"({"codecs":[],"headerExtensions":[{"uri":"u"}]})", RCT_ERROR_INVALID_RTP_PARAMETERS,
       "missing ext.id"},
      {RCT_KIND_VIDEO, R"({"codecs":[],"rtcp":{"cname":7}})", RCT_ERROR_INVALID_RTP_PARAMETERS, "invalid rtcp.cname"},
      {RCT_KIND_VIDEO, R"({"codecs":[],"encodings":[{"rtx":{"ssrc":"1"}}]})", RCT_ERROR_INVALID_RTP_PARAMETERS,
       "invalid encoding.rtx.ssrc"},
      {RCT_KIND_VIDEO, R"({"codecs":[],"encodings":[{"scalabilityMode":3}]})", RCT_ERROR_INVALID_RTP_PARAMETERS,
       "invalid encoding.scalabilityMode"},
      {3, R"({"codecs":[]})", ZV_ERROR_INVALID_ARGS, ""},
      // A codec of the other kind: an audio producer's stream would be pictures (and its
      // recording would write them into a sound file).
      {RCT_KIND_AUDIO,
       R"({"codecs":[{"mimeType":"audio/opus","payloadType":111,"clockRate":48000},{"mimeType":"video/VP8","payloadType":96,"clockRate":90000}]})",
       RCT_ERROR_INVALID_RTP_PARAMETERS, "codec.mimeType of another kind"},
      {RCT_KIND_VIDEO, R"({"codecs":[{"mimeType":"audio/opus","payloadType":111,"clockRate":48000}]})",
       RCT_ERROR_INVALID_RTP_PARAMETERS, "codec.mimeType of another kind"},
  };
  for (const auto &c : cases) {
    // Without this a message from an earlier row could satisfy the search made for a later one.
    g_log.clear();
    zvlog_set_fn(capture, nullptr);
    rct_producer_spec *spec = nullptr;
    zvrc rc = rct_rtp_parameters_validate_text(c.kind, c.json, &spec);
    // The sink comes off before the assertions, so g_log holds what the validator logged for this
    // row and nothing from the helpers below.
    zvlog_set_fn(nullptr, nullptr);
    EXPECT_EQ(rc, c.rc) << c.json;
    if (!rc) {
      ASSERT_NE(spec, nullptr);
      EXPECT_NE(tree_json(spec->rtp_parameters).find(c.expect), std::string::npos)
          << c.json << " -> " << tree_json(spec->rtp_parameters);
      // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
      EXPECT_EQ(strlen(spec->uuid), 36u);
    } else {
      // A refusal must leave the out pointer as it was, which is null here.
      EXPECT_EQ(spec, nullptr);
      EXPECT_NE(g_log.find(c.expect), std::string::npos) << c.json;
    }
    // Reached after refused rows too, where spec is null, so the loop relies on the destroy call
    // accepting null.
    rct_producer_spec_destroy(spec);
  }
}

// Works in three steps: many threads pick at once, half of the picks are released, then further
// picks must stay clear of both the held half and the released half.
TEST(RctExportPorts, NoTwoExportsShareAPortWhileOneHoldsItOrForAWhileAfter) {
  // Eight exports at a time pick their pairs: none overlaps another, nor one just released.
  std::vector<int32_t> picked(400);
  // Each of the 8 threads fills 50 of the 400 slots. The vector has its full size before they
  // start, so it does not reallocate under them.
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // Thread t writes slots t, t + 8, t + 16 and so on; thread 3 takes 3, 11, up to 395. No slot
      // has two writers, so the vector needs no lock.
      for (int i = t; i < (int)picked.size(); i += 8) picked[(size_t)i] = rct_export_port_pick();
    });
  for (auto &t : ts) t.join();
  // Sorting a copy keeps picked in its original order, which the release steps below index into.
  std::vector<int32_t> sorted = picked;
  std::sort(sorted.begin(), sorted.end());
  // The smallest pick comes first after sorting, so this one check covers all 400. It also has to
  // hold before the neighbour comparison means anything.
  ASSERT_GT(sorted[0], 0) << "every pick found a pair";
  // Each pick stands for two adjacent ports, so sorted neighbours must differ by at least 2. For
  // instance 40000 followed by 40002 passes, while 40000 followed by 40001 would share a port.
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_GT(sorted[i], sorted[i - 1] + 1) << "pairs overlap at " << sorted[i];
  // Released ones are kept back: their transports may still be sending.
  for (size_t i = 0; i < picked.size(); i += 2) rct_export_port_release(picked[i]);
  // Covers both halves: the odd slots were not released, and the even slots were released a moment
  // ago and must still be reported as held.
  for (int32_t p : picked) EXPECT_TRUE(rct_export_port_held(p)) << p;
  // Each new pair is released at once and may then be kept back as well, so the port range can
  // need room for up to 600 pairs in total: the 400 above and these 200.
  for (int i = 0; i < 200; ++i) {
    int32_t p = rct_export_port_pick();
    ASSERT_GT(p, 0);
    // The distance is checked in both directions, since a new pair could overlap a kept one from
    // below or from above.
    for (int32_t q : picked) EXPECT_GT(std::abs(p - q), 1) << "a pair next to one kept back";
    rct_export_port_release(p);
  }
  // The even slots are released here for a second time, so a repeated release has to be harmless.
  for (int32_t p : picked) rct_export_port_release(p);
}

// Builds three inputs, each one step over a single limit: the number of codecs, the number of
// encodings and the length of a rid.
TEST(RctRtpParameters, BrowserInputOverItsSizeLimitsIsRefused) {
  std::string many = R"({"codecs":[)";
  // The loop runs up to and including the limit, which gives one entry too many. The entry itself
  // is a codec that the parameter table above accepts, so the count is what gets it refused.
  for (int i = 0; i <= RCT_RTP_MAX_CODECS; ++i)
    many += std::string(i ? "," : "") + R"({"mimeType":"video/VP8","payloadType":96,"clockRate":90000})";
  many += "]}";
  std::string encs = R"({"codecs":[],"encodings":[)";
  for (int i = 0; i <= RCT_RTP_MAX_ENCODINGS; ++i) encs += std::string(i ? "," : "") + "{}";
  encs += "]}";
  std::string rid = R"({"codecs":[],"encodings":[{"rid":")" + std::string(RCT_RTP_MAX_ID_LEN + 1, 'r') + "\"}]}";
  for (const std::string &json : {many, encs, rid}) {
    rct_producer_spec *spec = nullptr;
    // Oversized input has its own error code, distinct from the RCT_ERROR_INVALID_RTP_PARAMETERS
    // that malformed input gets.
    EXPECT_EQ(rct_rtp_parameters_validate_text(RCT_KIND_VIDEO, json.c_str(), &spec), (zvrc)WRC_ERROR_INVALID_INPUT);
    EXPECT_EQ(spec, nullptr);
  }
}

// The validator rewrites the tree in place, so the accepted rows read the result from the same
// node they passed in. The second row shows the MIME type deciding the kind: "audio" is replaced
// by "video", channels is dropped, and the spelling "VIDEO/vp8" is kept.
TEST(RctRtpCapabilities, ChecksAndNormalisesReceiverCapabilities) {
  struct {
    const char *json;
    zvrc rc;
    const char *expect;
  } cases[] = {
      {R"({"headerExtensions":[{"uri":"u","preferredId":1}]})", 0, R"("direction":"sendrecv")"},
      {R"({"codecs":[{"mimeType":"VIDEO/vp8","kind":"audio","clockRate":90000,"channels":1}]})", 0,
       R"({"mimeType":"VIDEO/vp8","kind":"video","clockRate":90000,"parameters":{},"rtcpFeedback":[]})"},
      {R"({"headerExtensions":[{"uri":"u","preferredId":1,"preferredEncrypt":"yes"}]})",
       RCT_ERROR_INVALID_RTP_PARAMETERS, ""},
      {R"({"headerExtensions":[{"uri":"u","preferredId":1,"direction":1}]})", RCT_ERROR_INVALID_RTP_PARAMETERS, ""},
      {R"({"codecs":[{"mimeType":"video/VP8","clockRate":90000,"preferredPayloadType":"1"}]})",
       RCT_ERROR_INVALID_RTP_PARAMETERS, ""},
      {R"({"codecs":{}})", RCT_ERROR_INVALID_RTP_PARAMETERS, ""},
  };
  for (const auto &c : cases) {
    // The pool is handed to both the parser and the validator, so the tree and what normalising
    // adds to it share one lifetime. The result therefore has to be read before the pool is
    // destroyed.
    zvpool *pool = zvpool_create(0);
    KUL_NODE *caps = nullptr;
    ASSERT_EQ(kul_node_from_json(c.json, &caps, pool), 0u);
    EXPECT_EQ(rct_rtp_capabilities_validate(caps, pool), c.rc) << c.json;
    if (!c.rc) {
      EXPECT_NE(tree_json(caps).find(c.expect), std::string::npos) << tree_json(caps);
    }
    zvpool_destroy(pool);
  }
}

// SCTP stream identifiers are 16 bits wide, so 70000 is over the highest value, 65535. The label
// made of the bytes ff fe is not valid UTF-8 and is refused with the general input error, not the
// SCTP one.
TEST(RctProducerData, SpecChecksStreamParametersAndTexts) {
  struct {
    // Null means that no stream parameters are given, which is accepted; parameters that are given
    // but lack streamId are not.
    const char *sctp;
    const char *label;
    zvrc rc;
  } cases[] = {
      {R"({"streamId":3,"ordered":true})", "chat", 0},
      {nullptr, nullptr, 0},
      {R"({"ordered":true})", nullptr, RCT_ERROR_INVALID_SCTP_STREAM_PARAMETERS},
      {R"({"streamId":70000})", nullptr, RCT_ERROR_INVALID_SCTP_STREAM_PARAMETERS},
      {R"({"streamId":1,"maxRetransmits":"2"})", nullptr, RCT_ERROR_INVALID_SCTP_STREAM_PARAMETERS},
      {nullptr, "\xff\xfe", WRC_ERROR_INVALID_INPUT},
  };
  for (const auto &c : cases) {
    rct_producer_data_spec *spec = nullptr;
    EXPECT_EQ(rct_producer_data_spec_create(c.sctp, c.label, nullptr, &spec), c.rc) << (c.sctp ? c.sctp : "-");
    // The spec must exist exactly when the call succeeds, so a refused row leaves nothing to free.
    EXPECT_EQ(spec != nullptr, c.rc == 0);
    rct_producer_data_spec_destroy(spec);
  }
  // One character over the limit, with valid text otherwise, so the length alone causes the
  // refusal.
  std::string long_label(RCT_DATA_TEXT_MAX + 1, 'l');
  rct_producer_data_spec *spec = nullptr;
  EXPECT_EQ(rct_producer_data_spec_create(nullptr, long_label.c_str(), nullptr, &spec),
            (zvrc)WRC_ERROR_INVALID_INPUT);
}

// --- Against the real worker -----------------------------------------------------------------

// Stats and dumps of the given producers and consumers, for failure messages.
std::string debug_stats(std::initializer_list<int32_t> ids) {
  std::string s;
  for (int32_t id : ids) {
    KUL *r = nullptr;
    // The ids carry no kind, so the producer call is tried first and the consumer call runs if it
    // fails. An id that neither call accepts adds nothing to the text.
    if (!rct_producer_get_stats(id, &r) || !rct_consumer_get_stats(id, &r)) s += wrc_test::json_of(r) + "\n";
    // r is reused for the dump below, so the stats have to be freed first.
    kul_destroy(&r);
    if (!rct_producer_dump(id, &r) || !rct_consumer_dump(id, &r)) s += wrc_test::json_of(r) + "\n";
    kul_destroy(&r);
  }
  return s;
}

class RctMedia : public RctMediaFixture {};

// The receiving side is complete before anything is sent: sinks open, transports connected,
// consumers created. FFmpeg starts last, so the packet counts measure forwarding and not set-up.
TEST_F(RctMedia, FfmpegVideoAndAudioReachPlainConsumersOnLoopback) {
  int32_t rid = router();
  // Each incoming stream has a comedia transport of its own, because such a transport takes its
  // remote from the first packet and the two FFmpeg processes send from different ports. The
  // outgoing transports are not comedia, as they are connected to the sinks explicitly.
  int32_t vin = plain(rid, true), ain = plain(rid, true), out = plain(rid, false), out2 = plain(rid, false);
  ASSERT_TRUE(vin && ain && out && out2);
  int32_t vp = 0, ap = 0;
  // The SSRCs declared here, 1111 and 2222, must equal those passed to ffmpeg below, since the
  // parameters give nothing else that tells the sender's stream apart.
  ASSERT_EQ(produce(vin, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, 1111), &vp), 0u) << log();
  ASSERT_EQ(produce(ain, RCT_KIND_AUDIO, fmt(RCT_TEST_OPUS, 2222), &ap), 0u) << log();
  udp_sink vsink, asink;
  ASSERT_TRUE(vsink.open() && asink.open());
  vsink.start();
  asink.start();
  ASSERT_EQ(connect_to(out, vsink.port), 0u) << log();
  ASSERT_EQ(connect_to(out2, asink.port), 0u) << log();
  std::string caps = router_caps(rid);
  bool can = false;
  ASSERT_EQ(rct_producer_can_consume_text(vp, caps.c_str(), &can), 0u);
  EXPECT_TRUE(can);
  int32_t vc = 0, ac = 0;
  ASSERT_EQ(rct_consumer_create_text(out, vp, caps.c_str(), false, nullptr, &vc), 0u) << log();
  ASSERT_EQ(rct_consumer_create_text(out2, ap, caps.c_str(), false, nullptr, &ac), 0u) << log();
  EXPECT_TRUE(wait_event(WRC_EVT_CONSUMER_CREATED, vc) && wait_event(WRC_EVT_CONSUMER_CREATED, ac));
  ffmpeg(true, local_port(vin), 1111);
  ffmpeg(false, local_port(ain), 2222);
  // FFmpeg sends in real time, video at 30 frames a second, so more than 50 packets on each sink
  // takes a second or two. The rest of the 10 seconds is slack for a busy machine.
  EXPECT_TRUE(eventually([&] { return vsink.packets > 50 && asink.packets > 50; }, 10000))
      << "video " << vsink.packets << " audio " << asink.packets << "\n" << debug_stats({vp, ap, vc, ac});
  // The consumers' parameters went to the worker with their own SSRCs and a MID each.
  rct_lock();
  // The pointer is good while the registry lock is held, so the parameters are turned into text
  // before unlocking. If the consumer is missing, the empty string makes the checks below fail
  // without a crash.
  auto *c = (rct_consumer *)rct_resource_find_lk(vc, RCT_TYPE_CONSUMER);
  std::string params = c ? tree_json(c->rtp_parameters) : "";
  rct_unlock();
  EXPECT_NE(params.find("\"mid\":\"0\""), std::string::npos) << params;
  EXPECT_NE(params.find("\"mimeType\":\"video/VP8\""), std::string::npos) << params;
}

// The path is FFmpeg to relay to transport to producer, with both observers watching that
// producer. The relay is needed because the observers work from the audio-level header extension,
// which it adds to each packet.
TEST_F(RctMedia, AudioLevelsAndTheActiveSpeakerReachTheSubscriber) {
  int32_t rid = router();
  int32_t ain = plain(rid, true);
  int32_t ap = 0, al = 0, as = 0;
  ASSERT_EQ(produce(ain, RCT_KIND_AUDIO, fmt(RCT_TEST_OPUS, 3333), &ap), 0u) << log();
  ASSERT_EQ(rct_observer_al_create(rid, 0, 0, 300, &al), 0u) << log();
  ASSERT_EQ(rct_observer_as_create(rid, 0, &as), 0u) << log();
  EXPECT_TRUE(wait_event(WRC_EVT_OBSERVER_CREATED, al) && wait_event(WRC_EVT_OBSERVER_CREATED, as));
  ASSERT_EQ(rct_observer_producer_add(al, ap), 0u) << log();
  ASSERT_EQ(rct_observer_producer_add(as, ap), 0u) << log();
  // FFmpeg's Opus, with the audio-level extension added on its way in.
  udp_sink relay;
  ASSERT_TRUE(relay.open());
  // The relay's thread reads forward_port and fn without a lock, so both must be set before start.
  relay.forward_port = local_port(ain);
  relay.fn = rct_media_test::add_audio_level;
  relay.start();
  // FFmpeg is aimed at the relay's port, not at the transport's. The comedia transport then learns
  // the relay's socket as its remote.
  ffmpeg(false, relay.port, 3333);
  EXPECT_TRUE(wait_event(WRC_EVT_VOLUMES, al, 10000)) << log();
  EXPECT_TRUE(wait_event(WRC_EVT_ACTIVE_SPEAKER, as, 10000)) << log();
  for (auto &e : events())
    if (e.code == WRC_EVT_VOLUMES && e.rid == al) {
      // add_audio_level writes level 20 into each packet it extends, meaning -20 dBov, so the
      // reported volume is exactly -20 whatever the tone's real loudness. Checking the first
      // matching event is enough.
      EXPECT_NE(e.data.find("\"volume\":-20"), std::string::npos) << e.data;
      break;
    }
  rct_resource info{};
  // The speaker event names the producer by its UUID and not by its numeric id, so the UUID is
  // looked up first.
  ASSERT_EQ(rct_resource_info(ap, &info), 0u);
  for (auto &e : events())
    if (e.code == WRC_EVT_ACTIVE_SPEAKER && e.rid == as) {
      EXPECT_NE(e.data.find(info.uuid), std::string::npos) << e.data;
      break;
    }
  EXPECT_EQ(rct_observer_producer_remove(al, ap), 0u) << log();
}

TEST_F(RctMedia, ObserverPauseCloseAndUnknownProducers) {
  // The request's data, which is searched for below, reaches the log through this setting.
  // TearDown switches it off again.
  cfg_.log_verbose = true;
  int32_t rid = router(), al = 0;
  // Zeros ask for the defaults, and the logged request shows what they become: 1 entry, a
  // threshold of -80 and an interval of 1000.
  ASSERT_EQ(rct_observer_al_create(rid, 0, 0, 0, &al), 0u) << log();
  EXPECT_TRUE(log_has(R"("data":{"maxEntries":1,"threshold":-80,"interval":1000})")) << log();
  EXPECT_EQ(rct_observer_producer_add(al, 999999), (zvrc)ZV_ERROR_NOT_EXISTS);
  ASSERT_EQ(rct_observer_pause(al), 0u) << log();
  // Pausing twice is allowed and returns 0, but the second call must not produce another event;
  // the count below checks that.
  ASSERT_EQ(rct_observer_pause(al), 0u) << log();
  ASSERT_EQ(rct_observer_resume(al), 0u) << log();
  EXPECT_TRUE(wait_event(WRC_EVT_OBSERVER_RESUMED, al));
  // Counted after the resume event has arrived. Events come in order, so a second pause event
  // would already have been recorded.
  EXPECT_EQ(count_events(WRC_EVT_OBSERVER_PAUSED, al), 1u);
  ASSERT_EQ(rct_observer_close(al), 0u) << log();
  EXPECT_TRUE(gone(al));
  EXPECT_TRUE(wait_event(WRC_EVT_OBSERVER_CLOSED, al));
  // Once the observer has left the registry, a repeated close reports it as not found.
  EXPECT_EQ(rct_observer_close(al), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  int32_t none = 0;
  EXPECT_EQ(rct_observer_as_create(987654, 0, &none), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  // Covers both the closed observer and the creation refused for an unknown router.
  EXPECT_EQ(registered(RCT_TYPE_OBSERVER_ANY), 0);
  // An observer left on a router goes with it.
  int32_t as = 0;
  ASSERT_EQ(rct_observer_as_create(rid, 0, &as), 0u);
  ASSERT_EQ(rct_router_close(rid), 0u);
  EXPECT_TRUE(eventually([&] { return gone(as) && gone(rid); }, 10000));
}

// Follows one pause, resume and close from the producer to its consumer, checking the events on
// both ids as well as the consumer's own state.
TEST_F(RctMedia, ProducerPauseResumeAndCloseReachItsConsumer) {
  int32_t rid = router(), tin = plain(rid, true), tout = plain(rid, false);
  int32_t p = 0, c = 0;
  ASSERT_EQ(produce(tin, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, 4444), &p), 0u) << log();
  std::string caps = router_caps(rid);
  ASSERT_EQ(rct_consumer_create_text(tout, p, caps.c_str(), false, nullptr, &c), 0u) << log();
  // Starts as the opposite of the expected answer, so the call has to write the value for the
  // check to pass.
  bool paused = true;
  ASSERT_EQ(rct_consumer_is_paused(c, &paused), 0u);
  EXPECT_FALSE(paused);
  ASSERT_EQ(rct_producer_pause(p), 0u) << log();
  EXPECT_TRUE(wait_event(WRC_EVT_PRODUCER_PAUSE, p));
  EXPECT_TRUE(wait_event(WRC_EVT_CONSUMER_PRODUCER_PAUSE, c)) << log();
  EXPECT_TRUE(wait_event(WRC_EVT_CONSUMER_PAUSE, c));
  // is_paused reports the effective state: the consumer counts as paused although nobody paused it
  // directly.
  ASSERT_EQ(rct_consumer_is_paused(c, &paused), 0u);
  EXPECT_TRUE(paused);
  ASSERT_EQ(rct_producer_resume(p), 0u) << log();
  EXPECT_TRUE(wait_event(WRC_EVT_CONSUMER_PRODUCER_RESUME, c)) << log();
  EXPECT_TRUE(wait_event(WRC_EVT_CONSUMER_RESUME, c));
  // The consumer's own pause wins over its producer's resume.
  ASSERT_EQ(rct_consumer_pause(c), 0u);
  ASSERT_EQ(rct_consumer_is_paused(c, &paused), 0u);
  EXPECT_TRUE(paused);
  ASSERT_EQ(rct_producer_close(p), 0u) << log();
  // Gone from the close's reply on, before the worker's close event lets it go.
  EXPECT_TRUE(rct_producer_closing(p));
  // The closing mark is enough to refuse new commands; the producer need not have left the
  // registry yet.
  EXPECT_EQ(rct_producer_pause(p), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  // A second close sends nothing: 0 while the close event is on its way, not found once it came.
  zvrc again = rct_producer_close(p);
  EXPECT_TRUE(again == 0 || again == (zvrc)PD_ERROR_RESOURCE_NOT_FOUND) << again << ", closed once: " << log();
  EXPECT_TRUE(wait_event(WRC_EVT_PRODUCER_CLOSED, p));
  EXPECT_TRUE(wait_event(WRC_EVT_CONSUMER_CLOSED, c)) << log();
  EXPECT_TRUE(eventually([&] { return gone(p) && gone(c); }, 10000));
  EXPECT_EQ(rct_producer_pause(p), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
}

// No media is sent here. The test checks what is stored and whether the worker accepts each
// request.
TEST_F(RctMedia, LayersAndPriorityAreMappedToWhatTheWorkerTakes) {
  int32_t rid = router(), tin = plain(rid, true), tout = plain(rid, false);
  int32_t sim = 0, simple = 0, c = 0, cs = 0;
  ASSERT_EQ(produce(tin, RCT_KIND_VIDEO,
                    R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"clockRate":90000}],)"
                    R"("encodings":[{"ssrc":5001,"scalabilityMode":"L1T3"},{"ssrc":5002},{"ssrc":5003}]})",
                    &sim),
            0u)
      << log();
  ASSERT_EQ(produce(tin, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, 5555), &simple), 0u) << log();
  std::string caps = router_caps(rid);
  ASSERT_EQ(rct_consumer_create_text(tout, sim, caps.c_str(), true, nullptr, &c), 0u) << log();
  ASSERT_EQ(rct_consumer_create_text(tout, simple, caps.c_str(), true, nullptr, &cs), 0u) << log();
  rct_lock();
  auto *cr = (rct_consumer *)rct_resource_find_lk(c, RCT_TYPE_CONSUMER);
  ASSERT_NE(cr, nullptr);
  EXPECT_STREQ(cr->producer->type_text, "simulcast");
  std::string params = tree_json(cr->rtp_parameters);
  rct_unlock();
  // S3T3 combines both sources: three encodings give 3 spatial layers, and the first encoding's
  // L1T3 gives 3 temporal ones.
  EXPECT_NE(params.find("\"scalabilityMode\":\"S3T3\""), std::string::npos) << params;
  // No spatial preference: the highest layer for simulcast, nothing to send for a simple one.
  EXPECT_EQ(rct_consumer_set_preferred_layers(c, RCT_LAYERS_NONE), 0u) << log();
  EXPECT_EQ(rct_consumer_set_preferred_layers(cs, RCT_LAYERS_NONE), 0u) << log();
  EXPECT_EQ(rct_consumer_set_preferred_layers(c, RCT_LAYERS(1, -1)), 0u) << log();
  struct {
    // Priorities are clamped to 1 through 255: 0 and -5 are stored as 1, 300 as 255, and 7 stays
    // 7.
    int64_t given;
    uint32_t stored;
  } prios[] = {{0, 1}, {-5, 1}, {300, 255}, {7, 7}};
  for (auto &pc : prios) {
    EXPECT_EQ(rct_consumer_set_priority(c, pc.given), 0u) << pc.given << log();
    rct_lock();
    // Looked up again on each round, because the pointer from an earlier lock may no longer be
    // valid once that lock was released.
    cr = (rct_consumer *)rct_resource_find_lk(c, RCT_TYPE_CONSUMER);
    EXPECT_EQ(cr ? cr->priority : 0u, pc.stored) << pc.given;
    rct_unlock();
  }
  EXPECT_EQ(rct_consumer_unset_priority(c), 0u);
  EXPECT_EQ(rct_consumer_request_key_frame(c), 0u);
  KUL *stats = nullptr;
  EXPECT_EQ(rct_consumer_get_stats(c, &stats), 0u);
  kul_destroy(&stats);
  EXPECT_EQ(rct_producer_get_stats(sim, &stats), 0u);
  kul_destroy(&stats);
  // The two failures differ: an id that is not registered gives ZV_ERROR_NOT_EXISTS, while an id
  // of another type, here the router's, gives PD_ERROR_RESOURCE_NOT_FOUND.
  EXPECT_EQ(rct_producer_get_stats(999999, &stats), (zvrc)ZV_ERROR_NOT_EXISTS);
  EXPECT_EQ(rct_producer_get_stats(rid, &stats), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(rct_producer_enable_trace_event(sim, 1 | 2), 0u) << log();
  EXPECT_EQ(rct_consumer_enable_trace_event(c, 16), 0u) << log();
}

TEST_F(RctMedia, RefusedCreationsLeaveNothingRegistered) {
  int32_t rid = router(), tin = plain(rid, true), tout = plain(rid, false);
  // Taken with the router and both transports registered, so the final count can be stated
  // relative to it.
  int32_t before = registered(), id = 0;
  struct {
    const char *json;
    int32_t kind;
    zvrc rc;
  } producers[] = {
      {R"({"codecs":[{"mimeType":"video/AV1","payloadType":96,"clockRate":90000}]})", RCT_KIND_VIDEO,
       RCT_ERROR_UNSUPPORTED_CODEC},
      {R"({"codecs":[{"mimeType":"video/VP8","payloadType":96,"clockRate":90000},)"
       R"({"mimeType":"video/rtx","payloadType":97,"clockRate":90000,"parameters":{"apt":95}}]})",
       RCT_KIND_VIDEO, RCT_ERROR_NO_RTX_ASSOCIATED_CODEC},
  };
  // In the second row the RTX codec's apt names payload type 95, but the list has 96 and no 95, so
  // there is no codec for it to belong to.
  for (auto &pc : producers) EXPECT_EQ(produce(tin, pc.kind, pc.json, &id), pc.rc) << pc.json;
  EXPECT_EQ(produce(987654, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, 1), &id), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  // The worker refuses a second producer with the same SSRC; its reason is logged.
  int32_t p = 0;
  ASSERT_EQ(produce(tin, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, 6666), &p), 0u) << log();
  EXPECT_EQ(produce(tin, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, 6666), &id), (zvrc)PD_ERROR_WORKER_ANSWER);
  EXPECT_TRUE(log_has("transport.produce refused: ")) << log();
  // Capabilities with only RTX in common, or none at all.
  const char *rtx_only = R"({"codecs":[{"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":102,"parameters":{"apt":101}}]})";
  bool can = true;
  // Having nothing in common is an answer and not an error here: the call returns 0 and sets can
  // to false. Creating a consumer with the same capabilities does fail.
  EXPECT_EQ(rct_producer_can_consume_text(p, rtx_only, &can), 0u);
  EXPECT_FALSE(can);
  EXPECT_EQ(rct_consumer_create_text(tout, p, rtx_only, false, nullptr, &id), (zvrc)RCT_ERROR_INVALID_RTP_PARAMETERS);
  EXPECT_TRUE(log_has("no compatible media codecs"));
  EXPECT_EQ(rct_consumer_create_text(tout, p, "{\"codecs\":5}", false, nullptr, &id),
            (zvrc)RCT_ERROR_INVALID_RTP_PARAMETERS);
  EXPECT_EQ(rct_consumer_create_text(987654, p, router_caps(rid).c_str(), false, nullptr, &id),
            (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  // The one extra resource is producer p, the single creation that was accepted; each refused one
  // must have been taken back.
  EXPECT_EQ(registered(), before + 1);
  EXPECT_EQ(rct_producer_direct_send_rtp_packet(p, "x", 1), (zvrc)RCT_ERROR_REQUIRED_DIRECT_TRANSPORT);
}

TEST_F(RctMedia, ClosingATransportClosesItsProducersAndTheirConsumers) {
  int32_t rid = router(), tin = plain(rid, true), tout = plain(rid, false);
  int32_t p1 = 0, p2 = 0, c1 = 0, c2 = 0;
  ASSERT_EQ(produce(tin, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, 7001), &p1), 0u) << log();
  ASSERT_EQ(produce(tin, RCT_KIND_AUDIO, fmt(RCT_TEST_OPUS, 7002), &p2), 0u) << log();
  std::string caps = router_caps(rid);
  ASSERT_EQ(rct_consumer_create_text(tout, p1, caps.c_str(), false, nullptr, &c1), 0u) << log();
  ASSERT_EQ(rct_consumer_create_text(tout, p2, caps.c_str(), false, nullptr, &c2), 0u) << log();
  rct_lock();
  // The transport and both producers are read under one lock, so the links between them are seen
  // in a single consistent state.
  auto *t = (rct_transport *)rct_resource_find_lk(tin, RCT_TYPE_TRANSPORT_ANY);
  auto *pr1 = (rct_producer *)rct_resource_find_lk(p1, RCT_TYPE_PRODUCER);
  auto *pr2 = (rct_producer *)rct_resource_find_lk(p2, RCT_TYPE_PRODUCER);
  // The first producer's CNAME (generated) became the transport's; the second has none of its own.
  std::string cname = t && t->producers_cname ? t->producers_cname : "";
  std::string params2 = pr2 ? tree_json(pr2->spec->rtp_parameters) : "";
  std::string cons2 = pr2 ? tree_json(pr2->spec->consumable) : "";
  // New producers go to the head of the transport's list, so the head is the second producer and
  // its next is the first.
  bool linked = pr1 && t->producers == &pr2->hdr && pr2->next == &pr1->hdr;
  rct_unlock();
  EXPECT_EQ(cname.size(), 36u);
  EXPECT_TRUE(linked);
  // The second producer's own parameters stay without a CNAME; the transport's goes into the
  // consumable parameters, from which its consumers are served.
  EXPECT_EQ(params2.find("cname"), std::string::npos) << params2;
  EXPECT_NE(cons2.find("\"cname\":\"" + cname + "\""), std::string::npos) << cons2;
  ASSERT_EQ(rct_transport_close(tin), 0u) << log();
  // The consumers sit on tout, which stays open, so they go because their producers went and not
  // because of their own transport.
  EXPECT_TRUE(eventually([&] { return gone(tin) && gone(p1) && gone(p2) && gone(c1) && gone(c2); }, 10000));
  EXPECT_FALSE(gone(tout));
}

// A temporary database that takes the gauge samples: without the server's executor each set
// is stored at once by the thread that reports it.
struct gauge_db {
  std::string dir;
  KELU *db = nullptr;
  // The executor that was set before open, put back by the destructor so that later tests find the
  // environment unchanged.
  zvstw *stw_was = nullptr;
  bool open() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array. dir is set
    // after that succeeds, which keeps the destructor from removing a directory that was not
    // created.
    char tmpl[] = "/tmp/velmo-gauges-XXXXXX";
    if (kelu_init() || !mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::string path = dir + "/velmo.db";
    KELU_OPTS o{};
    o.kv.path = path.c_str();
    if (kelu_open(&o, &db)) return false;
    pd_env_get()->db = db;
    stw_was = pd_env_get()->stw;
    // Must be null before the first sample is reported, otherwise a sample could still be queued
    // when the test reads the database.
    pd_env_get()->stw = nullptr;
    return pd_db_init() == 0;
  }
  // The values of a gauge's samples, newest first.
  std::vector<int64_t> values(int32_t gauge) {
    std::vector<int64_t> out;
    KELU_LIST *l = nullptr;
    std::string q = "/[g = " + std::to_string(gauge) + "]";
    if (kelu_list_text(db, "gauges", q.c_str(), 0, &l)) return out;
    for (KELU_DOC *d = l->first; d; d = d->next) {
      int64_t v = -1;
      (void)kul_object_get_i64(d->raw, "l", &v);
      out.push_back(v);
    }
    kelu_list_destroy(&l);
    return out;
  }
  // -1 stands for no samples at all, which keeps that case apart from a stored 0.
  int64_t latest(int32_t gauge) {
    auto v = values(gauge);
    return v.empty() ? -1 : v[0];
  }
  // The environment lets go of the database before it is closed, and the directory is removed
  // last, once the files in it are no longer open.
  ~gauge_db() {
    pd_env_get()->db = nullptr;
    pd_env_get()->stw = stw_was;
    if (db) (void)kelu_close(&db);
    if (!dir.empty()) (void)zvp_removedir(dir.c_str());
  }
};

// Workers count toward gauge 4, producers and consumers toward gauge 8; routers, transports
// and data producers toward none. Every change is stored, in the order it happened.
TEST_F(RctMedia, GaugesFollowWorkersProducersAndConsumers) {
  // Destroyed when the test body ends, before TearDown runs, so the test takes down the router and
  // the worker itself while the database is still open.
  gauge_db g;
  ASSERT_TRUE(g.open());
  // Set before the first router is created, because that starts the worker whose count is checked
  // next.
  cfg_.gauge_set = pd_gauge_set;  // as the server wires the media wing to its gauges
  int32_t rid = router();
  ASSERT_TRUE(rid);
  EXPECT_EQ(g.latest(PD_GAUGE_WORKERS), 1);
  int32_t tin = plain(rid, true), tout = plain(rid, false);
  ASSERT_TRUE(tin && tout);
  EXPECT_TRUE(g.values(PD_GAUGE_STREAMS).empty());
  int32_t p = 0, c = 0;
  ASSERT_EQ(produce(tin, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, 8101), &p), 0u) << log();
  // No waiting is needed: the creating thread stores the sample itself before the call returns.
  EXPECT_EQ(g.latest(PD_GAUGE_STREAMS), 1);
  std::string caps = router_caps(rid);
  ASSERT_EQ(rct_consumer_create_text(tout, p, caps.c_str(), false, nullptr, &c), 0u) << log();
  EXPECT_EQ(g.latest(PD_GAUGE_STREAMS), 2);
  // Closing the consumer's transport takes the consumer; the producer's takes the producer.
  ASSERT_EQ(rct_transport_close(tout), 0u) << log();
  // Reported by whichever thread disposed of it, just after it let go of the registry.
  EXPECT_TRUE(eventually([&] { return gone(c) && g.latest(PD_GAUGE_STREAMS) == 1; }, 10000));
  ASSERT_EQ(rct_transport_close(tin), 0u) << log();
  EXPECT_TRUE(eventually([&] { return gone(p) && g.latest(PD_GAUGE_STREAMS) == 0; }, 10000));
  // Newest first, so it reads backwards: 1 for the producer, 2 with the consumer, 1 after tout
  // closed, 0 after tin closed. An exact match also rules out repeated samples.
  EXPECT_EQ(g.values(PD_GAUGE_STREAMS), (std::vector<int64_t>{0, 1, 2, 1}));
  EXPECT_EQ(g.values(PD_GAUGE_WORKERS), (std::vector<int64_t>{1}));
  // The worker going away brings gauge 4 back to 0; nothing reports after that.
  rct_resource info;
  // The worker's id is read while the router is still registered, since the lookup fails once it
  // is closed.
  ASSERT_EQ(rct_resource_info(rid, &info), 0u);
  int32_t worker = info.worker_id;
  rct_resource_close(rid);
  wrc_worker_shutdown(worker);
  EXPECT_TRUE(eventually([&] { return wrc_worker_count() == 0; }, 15000));
  EXPECT_TRUE(eventually([&] { return g.latest(PD_GAUGE_WORKERS) == 0; }, 10000));
  EXPECT_EQ(g.values(PD_GAUGE_WORKERS), (std::vector<int64_t>{0, 1}));
}

TEST_F(RctMedia, DirectDataProducerFeedsItsDataConsumer) {
  int32_t rid = router(), dt = 0, dp = 0, dc = 0;
  ASSERT_EQ(rct_transport_direct_create(rid, 0, &dt), 0u) << log();
  rct_producer_data_spec *spec = nullptr;
  // The stream parameters are valid but have no use on a direct transport, so creation succeeds
  // and logs that they are ignored.
  ASSERT_EQ(rct_producer_data_spec_create(R"({"streamId":1})", "chat", "text", &spec), 0u);
  ASSERT_EQ(rct_producer_data_create(dt, spec, &dp), 0u) << log();
  EXPECT_TRUE(log_has("sctpStreamParameters are ignored when producing data on a DirectTransport"));
  ASSERT_EQ(rct_consumer_data_create(dt, dp, 0, 0, 0, &dc), 0u) << log();
  rct_lock();
  auto *c = (rct_consumer_data *)rct_resource_find_lk(dc, RCT_TYPE_CONSUMER_DATA);
  // The consumer was created without a label, so "chat" must have come from the data producer.
  std::string label = c ? c->label : "";
  rct_unlock();
  EXPECT_EQ(label, "chat");
  EXPECT_EQ(rct_producer_data_send(dp, "hello", 5, false, 0), 0u);
  // An empty message must be accepted and counted as well, which is why the stats below are
  // expected to reach 2.
  EXPECT_EQ(rct_producer_data_send(dp, "", 0, true, 0), 0u);
  KUL *stats = nullptr;
  EXPECT_TRUE(eventually(
      [&] {
        // Each round fetches a fresh stats object, so the one from the round before is freed
        // first. The last one stays for the failure message.
        kul_destroy(&stats);
        return !rct_producer_get_stats(dp, &stats) && wrc_test::json_of(stats).find("\"messagesReceived\":2") !=
                                                          std::string::npos;
      },
      3000))
      << wrc_test::json_of(stats);
  kul_destroy(&stats);
  // The general consumer dump takes data consumers too, just as the producer stats call above took
  // a data producer.
  EXPECT_EQ(rct_consumer_dump(dc, &stats), 0u);
  kul_destroy(&stats);
  ASSERT_EQ(rct_producer_data_close(dp), 0u) << log();
  EXPECT_TRUE(eventually([&] { return gone(dp) && gone(dc); }, 10000));
}

// Consumers created on several threads while their producer closes: each creation either
// succeeds or fails cleanly, and nothing stays behind.
TEST_F(RctMedia, ConsumersCreatedWhileTheProducerClosesConcurrency) {
  // All the threads share the one outgoing transport and the one producer, so their creations
  // compete with each other as well as with the close.
  int32_t rid = router(), tin = plain(rid, true), tout = plain(rid, false);
  int32_t p = 0;
  ASSERT_EQ(produce(tin, RCT_KIND_VIDEO, fmt(RCT_TEST_VP8, 8888), &p), 0u) << log();
  std::string caps = router_caps(rid);
  std::atomic<int> made{0}, refused{0}, other{0};
  std::vector<std::thread> th;
  for (int i = 0; i < 4; ++i)
    th.emplace_back([&] {
      for (int k = 0; k < 8; ++k) {
        int32_t id = 0;
        zvrc rc = rct_consumer_create_text(tout, p, caps.c_str(), k & 1, nullptr, &id);
        // Two refusals are fair: the registry already treats the producer as gone, or the worker
        // turned the request down. Any other code lands in other and fails the test.
        if (!rc)
          made++;
        else if (rc == PD_ERROR_RESOURCE_NOT_FOUND || rc == PD_ERROR_WORKER_ANSWER)
          refused++;
        else
          other++;
      }
    });
  // Gives some creations time to get under way before the close. The split between made and
  // refused depends on timing, so it is not asserted.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rct_producer_close(p), 0u);
  for (auto &t : th) t.join();
  EXPECT_EQ(other.load(), 0);
  // 4 threads with 8 attempts each make 32, so every attempt ended in one of the two accepted
  // ways.
  EXPECT_EQ(made + refused, 32);
  // Consumers that were made must go with their producer, and refused ones must not linger. The
  // router and its transports are left for TearDown to close.
  EXPECT_TRUE(eventually([&] { return registered(RCT_TYPE_PRODUCER | RCT_TYPE_CONSUMER) == 0; }, 10000))
      << registered(RCT_TYPE_PRODUCER | RCT_TYPE_CONSUMER);
}

}  // namespace
