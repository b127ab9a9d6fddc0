// The media resource registry (lookups and their lock, references, closing, counts, ids,
// uuids) with records of its own, concurrent lookups under TSan; routers and transports
// against the real worker on 127.0.0.1; and a creation whose resource is closed while the
// (stand-in) worker delays its answer.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kul_json.h"
#include "media/rct/rct_router.h"
#include "media/rct/rct_rtp.h"
#include "media/rct/rct_transport.h"
#include "rct_fixture.h"

namespace {

using rct_test::RctFixture;
using wrc_test::json_of;
using namespace std::chrono_literals;

// Exercises resources through their ids, in three settings built on one fixture. The registry
// tests register bare records and check the rules that the rest leans on: a lookup takes the lock
// and a reference, a close gives up the registry's reference, and the last release removes the
// record. The real-worker tests create a router first and transports on it, then compare return
// codes, posted events, log text and the JSON data. The slow-worker test closes resources from a
// second thread during a pending creation. Calls ending in _lk, and the id counters, run with the
// lock held.
class RctRegistry : public RctFixture {};
// A suite name of its own lets a test filter pick the threaded test alone.
class RctRegistryConcurrency : public RctFixture {};

// A registered record of the given type with no worker; the registry holds one reference.
int32_t add_record(uint32_t type, const char *uuid = nullptr, rct_resource **out = nullptr) {
  // The reference is taken together with the lock, before the record becomes findable, so nobody
  // can see it with a count of zero. Returns 0 when the allocation fails. The pointer handed out
  // through out carries no extra reference: it stays usable only while the registry still holds
  // its own.
  rct_resource *r = nullptr;
  EXPECT_EQ(rct_resource_new(type, sizeof(rct_child), nullptr, 0, uuid, &r), 0u);
  if (!r) return 0;
  // Takes the lock and adds the registry's reference in one step; the id and the registration
  // below both need that lock, which is given up only once the id has been read back.
  rct_resource_lock_ref(r, 1);
  r->id = rct_resource_id_next();
  EXPECT_EQ(rct_resource_register(r), 0u);
  int32_t id = r->id;
  rct_unlock();
  if (out) *out = r;
  return id;
}

TEST_F(RctRegistry, LookupsHoldTheLockAlsoWhenNothingIsFound) {
  // Mask 0 accepts every type. The lookup returns with the lock held even on a miss, so the
  // release has to be called with the null result too; skipping it would leave the lock held for
  // the next lookup.
  rct_resource *r = rct_resource_acquire(12345, 0, "test");
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(rct_lock_held());
  rct_resource_release(r, "test");
  EXPECT_FALSE(rct_lock_held());

  // The try variant differs on a miss: it has let go of the lock already, so no release follows
  // here.
  EXPECT_EQ(rct_resource_try_acquire(12345, 0), nullptr);
  EXPECT_FALSE(rct_lock_held());  // try: released when nothing was found

  int32_t id = add_record(RCT_TYPE_ROOM);
  r = rct_resource_acquire(id, RCT_TYPE_TRANSPORT_ANY, "test");
  EXPECT_EQ(r, nullptr);  // the mask must share a bit with the type
  rct_resource_release(r, "test");
  r = rct_resource_acquire(id, RCT_TYPE_ROOM | RCT_TYPE_ROUTER, "test");
  ASSERT_NE(r, nullptr);
  // One reference belongs to the registry and one to this lookup; after the release below the
  // snapshot shows 1 again.
  EXPECT_EQ(r->refs, 2);
  rct_resource_release(r, "test");

  rct_resource info;
  // Fills a copy of the record, so its fields can be read without the lock and without keeping a
  // reference.
  ASSERT_EQ(rct_resource_info(id, &info), 0u);
  EXPECT_EQ(info.refs, 1);
  // A lookup by uuid compares the type for equality instead of testing shared bits. The refused
  // type is logged, and the lock still has to be released although the result is null.
  r = rct_resource_acquire_by_uuid(info.uuid, RCT_TYPE_ROUTER);
  EXPECT_EQ(r, nullptr);  // exact type by uuid
  rct_resource_release(r, "test");
  EXPECT_TRUE(log_has("doesn't much required type: 1"));
  EXPECT_EQ(rct_resource_id_by_uuid(info.uuid), id);
  EXPECT_EQ(rct_resource_id_by_uuid("not-registered"), 0);
  EXPECT_EQ(rct_resource_id_by_uuid(nullptr), 0);
  EXPECT_EQ(rct_resource_info(id + 1000, &info), (zvrc)ZV_ERROR_NOT_EXISTS);
  // A failed lookup also clears the caller's struct: the id left over from the successful call
  // above must not survive.
  EXPECT_EQ(info.id, 0);

  rct_resource_close(id);
  EXPECT_TRUE(gone(id));
  rct_resource_close(id);  // already gone: nothing
}

TEST_F(RctRegistry, TextsIdsCountsAndNames) {
  int32_t id = add_record(RCT_TYPE_ROOM_MEMBER);
  // A record starts without a text, which reads as null and not as an empty string.
  EXPECT_EQ(rct_resource_text_get(id), nullptr);
  ASSERT_EQ(rct_resource_text_set(id, "hello"), 0u);
  // The text comes back as a heap copy that the caller frees, so it stays valid after the lock is
  // released.
  char *t = rct_resource_text_get(id);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "hello");
  free(t);
  EXPECT_EQ(rct_resource_text_set(id + 1000, "x"), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);

  // Producers and consumers count for the media gauge; data producers do not.
  int32_t p = add_record(RCT_TYPE_PRODUCER), c = add_record(RCT_TYPE_CONSUMER), d = add_record(RCT_TYPE_PRODUCER_DATA);
  rct_lock();
  // The mask adds up the types it names: one producer and one consumer give 2. The data producer
  // and the room member are registered at this moment too but share no bit with it.
  EXPECT_EQ(rct_resource_count_lk(RCT_TYPE_PRODUCER | RCT_TYPE_CONSUMER), 2);
  EXPECT_EQ(rct_resource_count_lk(RCT_TYPE_ROOM_MEMBER), 1);
  rct_unlock();
  for (int32_t x : {p, c, d, id}) rct_resource_close(x);
  rct_lock();
  // With all bits set the mask matches any record, so 0 shows that the four closes left nothing
  // behind.
  EXPECT_EQ(rct_resource_count_lk(0xffffffffu), 0);
  // At the top of the range the counter wraps to 1. It must not overflow into negative ids, nor
  // hand out 0, which lookups use for "not found".
  g_rct.last_id = INT32_MAX;
  EXPECT_EQ(rct_resource_id_next(), 1);
  rct_unlock();

  // Names are padded to 20 characters so log columns line up: "TRANSPORT_PLAIN" has 15 and gets 5
  // spaces, while "RCT_TYPE_OBSERVER_AS" fills all 20. The value 3 sets two bits and names no
  // single type, so it yields question marks and a log line.
  EXPECT_STREQ(rct_resource_type_name(RCT_TYPE_TRANSPORT_PLAIN), "TRANSPORT_PLAIN     ");
  EXPECT_STREQ(rct_resource_type_name(RCT_TYPE_OBSERVER_AS), "RCT_TYPE_OBSERVER_AS");
  EXPECT_STREQ(rct_resource_type_name(3), "????????????????");
  EXPECT_TRUE(log_has("Unknown resource type: 3"));
}

TEST_F(RctRegistry, ClosedResourcesLeaveTheRegistryWhenTheirLastReferenceGoes) {
  rct_resource *r = nullptr;
  int32_t id = add_record(RCT_TYPE_OBSERVER_AL, nullptr, &r);
  // Now two references exist, the registry's and this one, and the lock is held, as the _lk close
  // below requires.
  rct_resource *held = rct_resource_acquire(id, 0, "test");
  ASSERT_EQ(held, r);
  // Closing drops the registry's reference only, so the count goes from 2 to 1. The record is
  // marked closed but stays in memory, and the returned pointer says it is still alive; the
  // release takes the count to 0 and removes it.
  EXPECT_EQ(rct_resource_close_lk(held), held);  // still referenced
  EXPECT_TRUE(held->closed);
  rct_resource_release(held, "test");
  EXPECT_TRUE(gone(id));
  rct_lock();
  EXPECT_EQ(rct_resource_count_lk(RCT_TYPE_OBSERVER_ANY), 0);
  rct_unlock();
}

TEST_F(RctRegistry, DoubleRegistrationIsLoggedAndTheNewerWins) {
  const char *uuid = "11111111-2222-4333-8444-555555555555";
  // Both records stay registered under their own ids; just the uuid lookup has to choose, and it
  // moves to the second one.
  int32_t a = add_record(RCT_TYPE_ROOM, uuid), b = add_record(RCT_TYPE_ROOM, uuid);
  EXPECT_TRUE(log_has("RCT Double registration of resource: 11111111-2222-4333-8444-555555555555 type: 0x800"));
  EXPECT_EQ(rct_resource_id_by_uuid(uuid), b);
  // Disposal may remove a uuid entry only if it still points to the record being disposed of.
  // Removing it by uuid alone would make the second record unfindable here.
  rct_resource_close(a);  // the older one's disposal leaves the newer one's uuid alone
  EXPECT_EQ(rct_resource_id_by_uuid(uuid), b);
  rct_resource_close(b);
  EXPECT_EQ(rct_resource_id_by_uuid(uuid), 0);
}

TEST_F(RctRegistry, ClosedEventClosesOnceAndAGoneConsumerIsIgnored) {
  int32_t id = add_record(RCT_TYPE_CONSUMER);
  // Two events for one consumer and one for an id that was never registered. The second event may
  // find the consumer closed already and the third finds nothing; neither may close anything
  // twice.
  ASSERT_EQ(wrc_event_post(WRC_EVT_CONSUMER_CLOSED, id, nullptr), 0u);
  ASSERT_EQ(wrc_event_post(WRC_EVT_CONSUMER_CLOSED, id, nullptr), 0u);
  ASSERT_EQ(wrc_event_post(WRC_EVT_CONSUMER_CLOSED, id + 100, nullptr), 0u);
  // The count covers all three posts, so the duplicate and the unknown id have passed over the bus
  // as well before the result is judged.
  ASSERT_TRUE(wait_events([&](auto &ev) { return std::count_if(ev.begin(), ev.end(), [](auto &e) {
                                                   return e.code == WRC_EVT_CONSUMER_CLOSED;
                                                 }) == 3; }));
  EXPECT_TRUE(eventually([&] { return gone(id); }, 10000));
  // An event type that the registry does not handle must be logged and otherwise ignored; the
  // resource id 5 is just a number to look for in the log.
  ASSERT_EQ(wrc_event_post(WRC_EVT_TRACE, 5, nullptr), 0u);
  EXPECT_TRUE(eventually([] { return log_has("RCT Unknown event: 3 resource_id: 5"); }, 10000));
}

TEST_F(RctRegistry, MidsAndSctpStreamIds) {
  // A bare transport on the stack, never registered: the two counters need only its fields and the
  // lock. The slots array is on the stack as well and is merely lent to it.
  rct_transport t{};
  uint8_t slots[4] = {};
  rct_lock();
  EXPECT_EQ(rct_transport_sctp_stream_id_next(&t), 0);  // no streams
  t.sctp_streams = 4;
  t.sctp_slots = slots;
  t.sctp_next = 1;
  // Slots 0 and 2 are taken, 1 and 3 free, and the search starts at 1. It gives 1, steps over 2 to
  // give 3, then finds nothing after a full turn and answers -1. Each id handed out is marked as
  // used, otherwise the third call would return 1 again.
  slots[0] = slots[2] = 1;
  EXPECT_EQ(rct_transport_sctp_stream_id_next(&t), 1);
  EXPECT_EQ(rct_transport_sctp_stream_id_next(&t), 3);
  EXPECT_EQ(rct_transport_sctp_stream_id_next(&t), -1);
  EXPECT_EQ(rct_transport_mid_next(&t), 0);
  EXPECT_EQ(rct_transport_mid_next(&t), 1);
  EXPECT_EQ(rct_transport_mid_next(&t), 2);
  // The mid counter hands out its value and then advances, giving 0, 1, 2. At the maximum it logs
  // and starts over at 0, so a mid stays below that limit.
  t.mid_next = RCT_TRANSPORT_MID_MAX;
  EXPECT_EQ(rct_transport_mid_next(&t), 0);
  rct_unlock();
  EXPECT_TRUE(log_has("RTC transport: reaching max MID value: 100000000"));
}

TEST_F(RctRegistryConcurrency, LookupsAndReleasesBalanceWhileResourcesClose) {
  constexpr int kRecords = 64;
  std::vector<int32_t> ids;
  // Odd positions hold producers, even ones rooms. The vector is complete before a thread starts
  // and is not changed afterwards, so the readers may index it without a lock.
  for (int i = 0; i < kRecords; ++i) ids.push_back(add_record(i % 2 ? RCT_TYPE_PRODUCER : RCT_TYPE_ROOM));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> found{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      unsigned n = (unsigned)t;
      ++started;
      while (!stop.load()) {
        // A cheap generator that needs no shared state. Multiplier and increment are odd, so the
        // parity of n flips each round and both lookup variants take turns. Reader 0 starts with n
        // = 12345, index 12345 % 64 = 57, which is odd and uses the blocking lookup.
        int32_t id = ids[(n = n * 1103515245u + 12345u) % kRecords];
        rct_resource *r = (n & 1) ? rct_resource_acquire(id, 0, "reader") : rct_resource_try_acquire(id, 0);
        if (r) {
          // A hit means this thread holds the lock and a reference, which is what allows the
          // fields to be read while the main thread is closing records.
          ++found;
          EXPECT_EQ(r->id, id);
          EXPECT_GT(r->refs, 0);
        }
        // Each lookup needs its matching release. The blocking one must be released even for null,
        // because it holds the lock then; the try release also gets the null of a miss, where
        // there is no lock to give back.
        if (n & 1)
          rct_resource_release(r, "reader");
        else
          rct_resource_try_release(r);
        // The text calls take an id and do their own locking, so they come after the release. A
        // closed record gives null, which free accepts, and the result of setting a text on it is
        // ignored.
        char *text = rct_resource_text_get(id);
        free(text);
        (void)rct_resource_text_set(id, "x");
      }
    });
  }
  // The closes race readers that are all under way.
  EXPECT_TRUE(eventually([&] { return started == 4 && found > 0; }, 10000));
  // Closes all records with a short pause after every eighth index from 0 on, so the readers meet
  // a mix of live and closed ids instead of one quick sweep.
  for (int i = 0; i < kRecords; ++i) {
    rct_resource_close(ids[(size_t)i]);
    if (i % 8 == 0) std::this_thread::sleep_for(2ms);
  }
  stop = true;
  // The threads refer to locals of this test, so they must be joined before it returns. Only after
  // that are the totals final: a reader could otherwise still hold the last reference to a closed
  // record.
  for (auto &th : readers) th.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(registered(), 0);
  for (int32_t id : ids) EXPECT_TRUE(gone(id));
}

// --- Against the real worker -----------------------------------------------------------------

class RctRealWorker : public RctFixture {
 protected:
  // The skip macro returns from this method, so without the worker library neither the base set-up
  // nor the configuration below runs.
  void SetUp() override {
#ifndef VELMO_HAS_WORKER
    GTEST_SKIP() << "built without the media worker library";
#endif
    RctFixture::SetUp();
    cfg_.worker_program = nullptr;  // this executable in mode "w"
    cfg_.exe_path = VELMO_EXE;
    cfg_.rtc_port_min = 41000;
    cfg_.rtc_port_max = 41999;
  }
  // GoogleTest calls this after a skipped set-up too. The base tear-down therefore runs only in
  // builds where the base set-up ran.
  void TearDown() override {
#ifdef VELMO_HAS_WORKER
    RctFixture::TearDown();
#endif
  }

  // Creates a router without a given uuid and without naming a worker. It returns 0 on failure;
  // EXPECT is used because ASSERT cannot leave a function that returns a value.
  int32_t router() {
    int32_t id = 0;
    EXPECT_EQ(rct_router_create(nullptr, 0, &id), 0u) << log();
    return id;
  }

  // The nodes live in the given pool, so they must be read, or copied into strings, before that
  // pool is destroyed.
  static KUL_NODE *tree(zvpool *pool, KUL *doc) {
    KUL_NODE *n = nullptr;
    EXPECT_EQ(kul_to_node(doc, &n, true, pool), 0u);
    return n;
  }
};

TEST_F(RctRealWorker, RouterIsCreatedWithItsCapabilitiesAndClosed) {
  int32_t id = router();
  ASSERT_GT(id, 0);
  EXPECT_TRUE(wait_event(WRC_EVT_ROUTER_CREATED, id));
  rct_resource info;
  ASSERT_EQ(rct_resource_info(id, &info), 0u);
  EXPECT_GT(info.worker_id, 0);  // counts toward its worker's load
  // The creation has dropped its own reference by the time it returns; only the registry's is
  // left.
  EXPECT_EQ(info.refs, 1);

  KUL *caps = nullptr;
  ASSERT_EQ(rct_router_rtp_capabilities_get(id, &caps), 0u);
  std::string text = json_of(caps);
  kul_destroy(&caps);
  EXPECT_NE(text.find("\"mimeType\":\"audio/opus\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"preferredPayloadType\":106"), std::string::npos) << text;

  KUL *dump = nullptr;
  // The dumps ask the worker itself. Finding the uuid in both the router's and the worker's dump
  // shows that the router exists there and not just as a record here.
  ASSERT_EQ(rct_router_dump(id, &dump), 0u) << log();
  EXPECT_NE(json_of(dump).find(info.uuid), std::string::npos) << json_of(dump);
  kul_destroy(&dump);
  KUL *wdump = nullptr;
  ASSERT_EQ(rct_worker_command(info.worker_id, &wdump), 0u);
  EXPECT_NE(json_of(wdump).find(info.uuid), std::string::npos) << json_of(wdump);
  kul_destroy(&wdump);

  ASSERT_EQ(rct_router_close(id), 0u) << log();
  EXPECT_TRUE(wait_event(WRC_EVT_ROUTER_CLOSED, id));
  // The closed event and the removal of the record are waited for separately, since the last
  // reference may go a little later than the event. From then on a second close reports that the
  // resource is not found.
  EXPECT_TRUE(eventually([&] { return gone(id); }, 10000));
  EXPECT_EQ(rct_router_close(id), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  // The uuid is checked before a router is made: a text of the wrong length is refused as an
  // invalid argument.
  EXPECT_EQ(rct_router_create("short", 0, &id), (zvrc)ZV_ERROR_INVALID_ARGS);
}

TEST_F(RctRealWorker, WebRtcTransportListensOnLoopbackConnectsAndCloses) {
  int32_t rid = router();
  struct {
    uint32_t flags;
    const char *listen;
    bool udp, tcp;
  } cases[] = {
      {0, nullptr, true, true},  // defaults; no configured addresses: 127.0.0.1
      {RCT_TRANSPORT_UDP, "127.0.0.1", true, false},
      {RCT_TRANSPORT_UDP, "auto", true, false},  // nothing detected: adds nothing
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.flags);
    rct_transport_webrtc_opts *opts = nullptr;
    ASSERT_EQ(rct_transport_webrtc_opts_create(c.flags, c.listen, nullptr, &opts), 0u);
    int32_t tid = 0;
    // The options go with this call and are not freed here, so each case builds new ones.
    ASSERT_EQ(rct_transport_webrtc_create(opts, rid, &tid), 0u) << log();
    EXPECT_TRUE(wait_event(WRC_EVT_TRANSPORT_CREATED, tid));
    KUL *data = nullptr;
    ASSERT_EQ(rct_transport_data_get(tid, &data), 0u);
    std::string text = json_of(data);
    EXPECT_NE(text.find("\"iceParameters\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ip\":\"127.0.0.1\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"protocol\":\"udp\"") != std::string::npos, c.udp) << text;
    EXPECT_EQ(text.find("\"protocol\":\"tcp\"") != std::string::npos, c.tcp) << text;

    // Builds a client spec whose fingerprint repeats one byte 32 times, the size of a SHA-256
    // digest: "AB" gives "AB:AB:...:AB" with 95 characters. The pool goes before the spec is used,
    // so the spec must keep its own copies of the texts. Each connect gets a fresh spec.
    auto dtls_spec = [](const char *byte) {
      zvpool *pool = zvpool_create(0);
      KUL_NODE *dtls = nullptr;
      std::string fp;
      for (int i = 0; i < 32; ++i) fp += std::string(i ? ":" : "") + byte;
      rct_transport_connect_spec *spec = nullptr;
      EXPECT_EQ(kul_node_from_json_printf(&dtls, pool,
                                          "{\"role\":\"client\",\"fingerprints\":[{\"algorithm\":\"sha-256\","
                                          "\"value\":\"%s\"}]}",
                                          fp.c_str()),
                0u);
      EXPECT_EQ(rct_transport_dtls_parameters_parse(dtls, &spec), 0u);
      zvpool_destroy(pool);
      return spec;
    };
    EXPECT_EQ(rct_transport_connect(tid, dtls_spec("AB")), 0u) << log();
    // A browser repeats its connect when its wait for the answer ran out: the same parameters
    // are answered as done; others still go to the worker, which has connected it already.
    EXPECT_EQ(rct_transport_connect(tid, dtls_spec("AB")), 0u) << log();
    EXPECT_EQ(rct_transport_connect(tid, dtls_spec("CD")), (zvrc)PD_ERROR_WORKER_ANSWER);
    // An ICE restart brings new credentials, and they become the transport's stored ones.
    KUL *reply = nullptr;
    EXPECT_EQ(rct_transport_webrtc_restart_ice(tid, &reply), 0u) << log();
    zvpool *tp = zvpool_create(0);
    // Joins user name and password into one string, which outlives the nodes it was read from. If
    // either is absent the result is empty, which the checks below tell apart from real
    // credentials.
    auto ice_of = [&](KUL_NODE *data) {
      KUL_NODE *ice = rct_node_member(data, "iceParameters");
      int ul = 0, pl = 0;
      const char *u = rct_node_str(ice, "usernameFragment", &ul), *pw = rct_node_str(ice, "password", &pl);
      return u && pw ? std::string(u, (size_t)ul) + " " + std::string(pw, (size_t)pl) : std::string();
    };
    // The stored data has iceParameters at its top level, while the worker's reply wraps them in
    // "data", hence the extra step for the second one.
    std::string first = ice_of(tree(tp, data)), fresh = ice_of(rct_node_member(tree(tp, reply), "data"));
    kul_destroy(&reply);
    EXPECT_FALSE(first.empty()) << text;
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(first, fresh);
    kul_destroy(&data);
    // Reads the data again, because the document fetched earlier is a snapshot from before the
    // restart and still has the old credentials.
    ASSERT_EQ(rct_transport_data_get(tid, &data), 0u);
    EXPECT_EQ(ice_of(tree(tp, data)), fresh);
    kul_destroy(&data);
    zvpool_destroy(tp);
    EXPECT_EQ(rct_transport_set_max_incoming_bitrate(tid, 1000000), 0u) << log();
    EXPECT_TRUE(wait_event(WRC_EVT_TRANSPORT_UPDATED, tid));
    EXPECT_EQ(rct_transport_enable_trace_event(tid, 3), 0u) << log();
    // Sending RTCP from here is reserved for direct transports; a WebRTC one must refuse it even
    // while it is connected.
    EXPECT_EQ(rct_transport_direct_send_rtcp(tid, "x", 1), (zvrc)RCT_ERROR_REQUIRED_DIRECT_TRANSPORT);

    ASSERT_EQ(rct_transport_close(tid), 0u) << log();
    EXPECT_TRUE(eventually([&] { return gone(tid); }, 10000));
  }
  EXPECT_TRUE(log_has("Failed to detect host IP address"));
  ASSERT_EQ(rct_router_close(rid), 0u);
}

// The listen addresses of "-l 127.0.0.1" and "[rtc] listen_announced_ips = 127.0.0.1", and
// the same address given twice: each candidate address and protocol is offered once.
TEST_F(RctRealWorker, RepeatedListenAddressesGiveEachCandidateOnce) {
  int32_t rid = router();
  // Three entries chained from plain through again to announced, all for one address. With UDP and
  // TCP that could give six candidates; two are expected.
  wrc_listen announced{"127.0.0.1", "127.0.0.1", nullptr};
  wrc_listen again{"127.0.0.1", nullptr, &announced};
  wrc_listen plain{"127.0.0.1", nullptr, &again};
  cfg_.listen = &plain;
  rct_transport_webrtc_opts *opts = nullptr;
  ASSERT_EQ(rct_transport_webrtc_opts_create_flags(RCT_TRANSPORT_UDP | RCT_TRANSPORT_TCP, &opts), 0u);
  int32_t tid = 0;
  zvrc rc = rct_transport_webrtc_create(opts, rid, &tid);
  // The chain lives on this test's stack, so the configuration must let go of it before the
  // assertion below, which may leave the function early.
  cfg_.listen = nullptr;
  ASSERT_EQ(rc, 0u) << log();
  KUL *data = nullptr;
  ASSERT_EQ(rct_transport_data_get(tid, &data), 0u);
  zvpool *pool = zvpool_create(0);
  std::vector<std::string> seen;
  for (KUL_NODE *c = rct_node_member(tree(pool, data), "iceCandidates")->child; c; c = c->next)
    seen.push_back(std::string(rct_node_str(c, "ip", nullptr)) + "/" + rct_node_str(c, "protocol", nullptr));
  kul_destroy(&data);
  zvpool_destroy(pool);
  // Sorting makes the comparison independent of the order in which the candidates are listed,
  // while a duplicate would still show up as an extra element.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1/tcp", "127.0.0.1/udp"}));
  ASSERT_EQ(rct_router_close(rid), 0u);
}

// A browser's DTLS close and the member's clean-up both close the transport at once: the
// worker hears one "transport.close" and has nothing to complain about.
TEST_F(RctRealWorker, ATransportWhoseDtlsClosesAsItIsClosedIsClosedOnce) {
  int32_t rid = router();
  // Several rounds give the event handler and the direct close a chance to win in turn; either
  // order is accepted.
  for (int round = 0; round < 4; ++round) {
    rct_transport_webrtc_opts *opts = nullptr;
    ASSERT_EQ(rct_transport_webrtc_opts_create(0, "127.0.0.1", nullptr, &opts), 0u);
    int32_t tid = 0;
    ASSERT_EQ(rct_transport_webrtc_create(opts, rid, &tid), 0u) << log();
    KUL *closed = nullptr;
    ASSERT_EQ(kul_from_json_printf(&closed, "{\"data\":{\"dtlsState\":\"closed\"}}"), 0u);
    ASSERT_EQ(wrc_event_post(WRC_EVT_TRANSPORT_DTLS_STATE_CHANGE, tid, closed), 0u);
    // Whichever comes first closes it; the other finds it closing (0) or gone already.
    zvrc rc = rct_transport_close(tid);
    EXPECT_TRUE(rc == 0 || rc == PD_ERROR_RESOURCE_NOT_FOUND) << rc << log();
    EXPECT_TRUE(eventually([&] { return gone(tid); }, 10000));
    // Once the record is gone the answer is no longer a matter of timing: a further close must not
    // find it.
    EXPECT_EQ(rct_transport_close(tid), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  }
  // Lets pending events be handled first, since a handler that is still running could add to the
  // log after it was searched.
  bus_drain();
  // The worker answers in order: once this reply is in, so is every earlier one.
  KUL *dump = nullptr;
  ASSERT_EQ(rct_router_dump(rid, &dump), 0u) << log();
  kul_destroy(&dump);
  EXPECT_FALSE(log_has("not found")) << log();
  ASSERT_EQ(rct_router_close(rid), 0u);
}

TEST_F(RctRealWorker, DtlsParametersFromABrowserAreChecked) {
  struct {
    const char *dtls;
    zvrc rc;
  } cases[] = {
      {R"({"role":"server","fingerprints":[{"algorithm":"sha-1","value":"AA:BB"}]})", 0},
      {R"({"role":7,"fingerprints":[]})", 0},  // a role that is no text is left out
      {R"({"role":"client"})", ZV_ERROR_NOT_IMPLEMENTED},
      {R"({"fingerprints":{}})", WRC_ERROR_INVALID_DATA_RECEIVED},
      {R"({"fingerprints":[{"algorithm":"SHA-1","value":"AA"}]})", WRC_ERROR_INVALID_DATA_RECEIVED},
      {R"({"fingerprints":[{"algorithm":"sha-1"}]})", WRC_ERROR_INVALID_DATA_RECEIVED},
      {R"({"fingerprints":["sha-1"]})", WRC_ERROR_INVALID_DATA_RECEIVED},
      {R"({"fingerprints":[{"algorithm":"sha-1","value":"A\u0001"}]})", WRC_ERROR_INVALID_DATA_RECEIVED},
      {R"({"role":"cl\u00e9ent","fingerprints":[]})", WRC_ERROR_INVALID_DATA_RECEIVED},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.dtls);
    zvpool *pool = zvpool_create(0);
    KUL_NODE *n = nullptr;
    ASSERT_EQ(kul_node_from_json(c.dtls, &n, pool), 0u);
    rct_transport_connect_spec *spec = nullptr;
    EXPECT_EQ(rct_transport_dtls_parameters_parse(n, &spec), c.rc);
    // A spec is handed out exactly when parsing succeeds. No connect takes it over in this test,
    // so it is destroyed here, and that call also gets null in the failing cases.
    EXPECT_EQ(spec != nullptr, c.rc == 0);
    rct_transport_connect_spec_destroy(spec);
    zvpool_destroy(pool);
  }
  std::string many = "{\"fingerprints\":[";
  // The loop includes the limit, so it writes one entry more than allowed. Each entry is valid by
  // itself, which leaves the number as the only reason to refuse.
  for (int i = 0; i <= RCT_RTP_MAX_FINGERPRINTS; ++i) many += std::string(i ? "," : "") + R"({"algorithm":"sha-1","value":"AA"})";
  many += "]}";
  zvpool *pool = zvpool_create(0);
  KUL_NODE *n = nullptr;
  ASSERT_EQ(kul_node_from_json(many.c_str(), &n, pool), 0u);
  rct_transport_connect_spec *spec = nullptr;
  EXPECT_EQ(rct_transport_dtls_parameters_parse(n, &spec), (zvrc)WRC_ERROR_INVALID_DATA_RECEIVED);
  zvpool_destroy(pool);
}

TEST_F(RctRealWorker, PlainTransportConnectsToALoopbackSocketAndGoesWithItsRouter) {
  int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sink, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so the kernel picks a free one; getsockname reads it back for the
  // connect further down.
  ASSERT_EQ(bind(sink, (sockaddr *)&a, sizeof a), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(getsockname(sink, (sockaddr *)&a, &alen), 0);
  int port = ntohs(a.sin_port);

  int32_t rid = router();
  rct_transport_plain_opts *opts = nullptr;
  EXPECT_EQ(rct_transport_plain_options_create(nullptr, nullptr, &opts), (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_TRUE(log_has("listen_ip is not set"));
  ASSERT_EQ(rct_transport_plain_options_create("127.0.0.1", nullptr, &opts), 0u);
  // Set on the options before creation: it makes the transport offer a crypto suite, which is
  // looked for in its data below.
  opts->enable_srtp = true;
  int32_t tid = 0;
  ASSERT_EQ(rct_transport_plain_create(opts, rid, &tid), 0u) << log();
  KUL *data = nullptr;
  ASSERT_EQ(rct_transport_data_get(tid, &data), 0u);
  std::string text = json_of(data);
  kul_destroy(&data);
  EXPECT_NE(text.find("\"localIp\":\"127.0.0.1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"cryptoSuite\":\"AES_CM_128_HMAC_SHA1_80\""), std::string::npos) << text;

  // A WebRTC connect request does not fit a plain transport.
  zvpool *pool = zvpool_create(0);
  KUL_NODE *dtls = nullptr;
  ASSERT_EQ(kul_node_from_json(R"({"fingerprints":[]})", &dtls, pool), 0u);
  rct_transport_connect_spec *wrong = nullptr;
  ASSERT_EQ(rct_transport_dtls_parameters_parse(dtls, &wrong), 0u);
  zvpool_destroy(pool);
  // The parse itself succeeds, so the refusal comes from matching the kind of spec against the
  // kind of transport. The transport remains usable, as the proper connect below shows.
  EXPECT_EQ(rct_transport_connect(tid, wrong), (zvrc)ZV_ERROR_INVALID_ARGS);

  rct_transport_connect_spec *spec = nullptr;
  ASSERT_EQ(rct_transport_plain_connect_spec_create("127.0.0.1", "ZnCQRqrUNb3TiZUXvtW1u3CuDmm/aYWaXbqyjUlQ", &spec),
            0u);
  // The creating call takes only address and key, so the port is filled in before the spec is
  // handed over.
  spec->port = port;
  ASSERT_EQ(rct_transport_connect(tid, spec), 0u) << log();
  ASSERT_EQ(rct_transport_data_get(tid, &data), 0u);
  text = json_of(data);
  kul_destroy(&data);
  EXPECT_NE(text.find("\"remotePort\":" + std::to_string(port)), std::string::npos) << text;
  // The transport's own SRTP parameters, as the connect answered them.
  EXPECT_NE(text.find("\"srtpParameters\":{\"cryptoSuite\":\"AES_CM_128_HMAC_SHA1_80\",\"keyBase64\":"),
            std::string::npos)
      << text;

  // The checks between lookup and release are EXPECT, so a failure does not leave the test with
  // the lock held.
  rct_resource *r = rct_resource_acquire(tid, RCT_TYPE_TRANSPORT_ANY, "test");
  EXPECT_NE(r, nullptr);  // the transport mask finds a plain transport
  rct_resource_release(r, "test");
  r = rct_resource_acquire(rid, RCT_TYPE_TRANSPORT_ANY, "test");
  EXPECT_EQ(r, nullptr);  // but not a router
  rct_resource_release(r, "test");

  ASSERT_EQ(rct_router_close(rid), 0u) << log();
  // The transport is never closed by itself; it has to disappear together with its router.
  EXPECT_TRUE(eventually([&] { return gone(tid) && gone(rid); }, 10000));
  close(sink);
}

TEST_F(RctRealWorker, DirectTransportAndDtlsClosedOrFailedEvents) {
  int32_t rid = router();
  int32_t did = 0;
  ASSERT_EQ(rct_transport_direct_create(rid, 0, &did), 0u) << log();
  // The length is passed explicitly because the packet contains zero bytes, at which a string
  // length would stop.
  EXPECT_EQ(rct_transport_direct_send_rtcp(did, "\x80\xc8\x00\x00", 4), 0u);

  rct_transport_webrtc_opts *opts = nullptr;
  ASSERT_EQ(rct_transport_webrtc_opts_create(0, "127.0.0.1", nullptr, &opts), 0u);
  int32_t tid = 0;
  ASSERT_EQ(rct_transport_webrtc_create(opts, rid, &tid), 0u) << log();
  KUL *ev = nullptr;
  // "connected" must leave the transport alone and "closed" must end it. The variable is reused
  // straight after posting, as each document goes with its event.
  ASSERT_EQ(kul_from_json(&ev, R"({"event":"dtlsstatechange","data":{"dtlsState":"connected"}})"), 0u);
  ASSERT_EQ(wrc_event_post(WRC_EVT_TRANSPORT_DTLS_STATE_CHANGE, tid, ev), 0u);
  ASSERT_EQ(kul_from_json(&ev, R"({"event":"dtlsstatechange","data":{"dtlsState":"closed"}})"), 0u);
  ASSERT_EQ(wrc_event_post(WRC_EVT_TRANSPORT_DTLS_STATE_CHANGE, tid, ev), 0u);
  EXPECT_TRUE(wait_event(WRC_EVT_TRANSPORT_CLOSED, tid));
  EXPECT_TRUE(eventually([&] { return gone(tid); }, 10000));
  // The transport is gone by now, so the count is settled: one closed event in spite of two state
  // changes.
  EXPECT_EQ(count_events(WRC_EVT_TRANSPORT_CLOSED, tid), 1u);
  // The direct transport shares the router but was not named in the event, so it has to stay.
  EXPECT_FALSE(gone(did));
  // A failed handshake never starts again: that transport goes too.
  ASSERT_EQ(rct_transport_webrtc_opts_create(0, "127.0.0.1", nullptr, &opts), 0u);
  int32_t failed = 0;
  ASSERT_EQ(rct_transport_webrtc_create(opts, rid, &failed), 0u) << log();
  ASSERT_EQ(kul_from_json(&ev, R"({"event":"dtlsstatechange","data":{"dtlsState":"failed"}})"), 0u);
  ASSERT_EQ(wrc_event_post(WRC_EVT_TRANSPORT_DTLS_STATE_CHANGE, failed, ev), 0u);
  EXPECT_TRUE(wait_event(WRC_EVT_TRANSPORT_CLOSED, failed));
  EXPECT_TRUE(eventually([&] { return gone(failed); }, 10000));
  EXPECT_EQ(rct_transport_webrtc_create(nullptr, rid, &tid), (zvrc)ZV_ERROR_INVALID_ARGS);
  ASSERT_EQ(rct_transport_webrtc_opts_create(0, "127.0.0.1", nullptr, &opts), 0u);
  EXPECT_EQ(rct_transport_webrtc_create(opts, rid + 1000, &tid), (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
}

TEST_F(RctRealWorker, AKilledWorkerClosesItsRoutersOnly) {
  int32_t a = router(), b = router();
  rct_resource ia, ib;
  ASSERT_EQ(rct_resource_info(a, &ia), 0u);
  ASSERT_EQ(rct_resource_info(b, &ib), 0u);
  ASSERT_NE(ia.worker_id, ib.worker_id);  // the first worker is busy: a second one starts
  rct_transport_plain_opts *opts = nullptr;
  ASSERT_EQ(rct_transport_plain_options_create("127.0.0.1", nullptr, &opts), 0u);
  int32_t tid = 0;
  ASSERT_EQ(rct_transport_plain_create(opts, a, &tid), 0u) << log();
  // The worker id is its process id, so it can be killed directly. SIGKILL cannot be caught, which
  // means the worker has no chance to report its routers closed; the events must come from this
  // side.
  ASSERT_EQ(kill(ia.worker_id, SIGKILL), 0);
  EXPECT_TRUE(wait_event(WRC_EVT_ROUTER_CLOSED, a, 10000)) << log();
  // The transport on the dead worker goes as well. The other router is checked after this wait,
  // when the clean-up for the first has finished.
  EXPECT_TRUE(eventually([&] { return gone(a) && gone(tid); }, 10000));
  EXPECT_FALSE(has_event(WRC_EVT_ROUTER_CLOSED, b));
  EXPECT_FALSE(gone(b));
}

// --- A creation that waits while its resource is closed ----------------------------------------

class RctSlowWorker : public RctFixture {};

TEST_F(RctSlowWorker, ResourceClosedWhileItsCreationWaitsIsNotReportedAsCreated) {
  int32_t pid = worker({"delay=1500"});
  ASSERT_GT(pid, 0);
  // Start values that no expected outcome leaves in place: the creation has to overwrite both, the
  // code with "not found" and the id with 0.
  zvrc rc = 1;
  int32_t id = -1;
  std::thread creator([&] { rc = rct_router_create(nullptr, pid, &id); });
  // The record is registered before the worker answers, so it can be seen during the wait. The
  // limit of 1000 ms is below the delay of 1500 ms, which puts the close ahead of the answer.
  ASSERT_TRUE(eventually([] { return registered() == 1; }, 1000));
  close_all();  // as the registry's handler would on a close event
  // The creator thread writes rc and id, so they may be read only after the join.
  creator.join();
  EXPECT_EQ(rc, (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(registered(), 0);
  EXPECT_TRUE(log_has("was closed while being created")) << log();
  // Leaves time for a late event to arrive; checking at once could miss a wrongly posted one.
  std::this_thread::sleep_for(100ms);
  for (auto &e : events()) EXPECT_NE(e.code, (uint32_t)WRC_EVT_ROUTER_CREATED);

  // A transport on a router that closes meanwhile is no transport either.
  int32_t rid = 0;
  // Nothing interferes this time, so the router is created after the full delay and can carry the
  // transport.
  ASSERT_EQ(rct_router_create(nullptr, pid, &rid), 0u);
  std::thread tcreator([&] {
    rct_transport_plain_opts *opts = nullptr;
    rc = rct_transport_plain_options_create("127.0.0.1", nullptr, &opts);
    if (!rc) rc = rct_transport_plain_create(opts, rid, &id);
  });
  // Two records are the finished router and the transport still waiting for its answer. Closing
  // just the router must take the waiting transport along.
  ASSERT_TRUE(eventually([] { return registered() == 2; }, 1000));
  rct_resource_close(rid);
  tcreator.join();
  EXPECT_EQ(rc, (zvrc)PD_ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(registered(), 0);
  for (auto &e : events()) EXPECT_NE(e.code, (uint32_t)WRC_EVT_TRANSPORT_CREATED);
}

}  // namespace
