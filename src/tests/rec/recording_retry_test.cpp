// What becomes of a composition that does not succeed, through the real executable: a composer
// killed with SIGKILL (as the OOM killer would) is run again by the running server after its
// pause and the members are told when the file is ready; a composition that fails for good
// reaches the members at once over the signalling channel, with its reason, and the room's
// information says why; the pieces stay.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelu.h"
#include "kur_client.h"
#include "pd_proc.h"
#include "pd_server.h"
#include "pd_server_db.h"
#include "pd_ws_client.h"
#include "rec_media.h"
#include "rec_run.h"

namespace {

const char *k_pw = "Corr3ct-horse-battery";
const char *k_form = "application/x-www-form-urlencoded";
const std::string k_token = "Rec-T0ken-9e2a";
const char *k_cid = "8e3f4051-6273-4485-96a7-d8e9f0a1b2c3";
const char *k_uuid = "9f405162-7384-4596-a7b8-e9f0a1b2c3d4";

// A server with the user bob, a closed recorded session of his (pieces made by make_pieces in
// its folder) and, when with_task, its composition queued before the start.
class PdRecordingRetry : public ::testing::Test {
 protected:
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  std::string room_dir, bob_sid;
  int db_port = 0;

  template <class F>
  void prepare(F make_pieces, bool with_task, const std::string &config) {
    o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    ASSERT_TRUE(s.start(o)) << s.log();
    std::string admin = pd_test::sign_in(s, "admin", k_pw);
    pd_test::Response r = s.post("/admin/user/update", "name=bob&password=bob-pass-123&perms=user", k_form,
                                 s.cookie_header(admin));
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_EQ(s.stop(), 0) << s.log();
    room_dir = pd_test::recording_dir_make(s, k_cid);
    ASSERT_FALSE(room_dir.empty());
    make_pieces();
    pd_test::with_server_db(s, [&](KELU *db) {
      std::string b = std::to_string(pd_test::user_id(db, "bob"));
      pd_test::db_put(db, "rooms",
                      std::string("{\"uuid\":\"") + k_uuid + "\",\"cid\":\"" + k_cid +
                          "\",\"session\":false,\"name\":\"Retro\",\"flags\":1,\"owner\":" + b +
                          ",\"ctime\":1700000000000,\"recf\":null,\"events\":[[\"created\",1700000000000],"
                          "[\"joined\",1700000000100," + b + ",\"aaaaaaaa-0000-4000-8000-000000000001\",\"Bob\"],"
                          "[\"recstart\",1700000000200],[\"closed\",1700000009000]]}");
      pd_test::db_put(db, "joins", "{\"k\":\"" + b + ":" + k_cid + "\",\"u\":\"" + k_uuid + "\",\"t\":1700000000100,\"o\":true}");
      if (with_task) pd_test::db_put(db, "tasks", pd_test::composition_task(k_cid, k_uuid));
    });
    db_port = pd_test::free_tcp_port();
    o.config = config + pd_test::db_endpoint_config(db_port, k_token);
    ASSERT_TRUE(s.start(o)) << s.log();
    bob_sid = pd_test::sign_in(s, "bob", "bob-pass-123");
    ASSERT_EQ(bob_sid.size(), 32u);
  }
  // The first message naming event within ms, or "".
  std::string wait_for(pd_test::WsClient &ws, const std::string &event, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::string m = ws.read_text(300);
      if (m.find(event) != std::string::npos) return m;
    }
    return "";
  }
  std::string task_json() {
    kurtest::Ws w(db_port, "X-Access-Token: " + k_token + "\r\n");
    return w.ask("k query tasks /*");
  }
};

TEST_F(PdRecordingRetry, AComposerKilledWithSigkillIsRunAgainByTheRunningServerAndTheMembersAreTold) {
  // Long enough pieces that the composer is caught at work; the maintenance pass (which would
  // also start a run) only every hour: what runs it again is the retry's own wake-up.
  prepare(
      [&] {
        ASSERT_TRUE(pd_test::rec_video_make(room_dir + "/0-2-v.webm", 6));
        ASSERT_TRUE(pd_test::rec_audio_make(room_dir + "/0-2-a.webm", 6));
      },
      true, "[periodic_worker]\ncheck_timeout_sec = 3600\n[recording]\ncompose_retry_pause_sec = 1\n");
  pd_test::WsClient ws;
  ASSERT_EQ(ws.open(s.port(), "/ws/channel"), 101);
  ASSERT_TRUE(ws.send_text(pd_test::ticket_of(s, bob_sid)));
  ASSERT_EQ(ws.read_text(5000), "{}");
  // The composer runs from the start-up's pass: killed as soon as it is seen.
  std::vector<pid_t> first;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((first = pd_test::processes_naming(room_dir + "/output.webm.part")).empty() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(first.empty()) << s.log();
  for (pid_t p : first) ASSERT_EQ(kill(p, SIGKILL), 0);
  std::string told = wait_for(ws, "WRC_EVT_ROOM_RECORDING_PP", 60000);
  EXPECT_EQ(told, std::string("{\"event\":\"WRC_EVT_ROOM_RECORDING_PP\",\"cid\":\"") + k_cid + "\",\"name\":\"Retro\"}")
      << s.log();
  EXPECT_NE(s.log().find("FFmpeg was killed (signal 9); tried again in 1 s"), std::string::npos) << s.log();
  EXPECT_GT(pd_test::file_read(room_dir + "/output.webm").size(), 1000u);
  std::string t = task_json();
  EXPECT_NE(t.find("\"status\":1"), std::string::npos) << t;
  EXPECT_NE(t.find("\"tries\":1"), std::string::npos) << t;
  EXPECT_EQ(s.get(std::string("/rec/") + k_cid, s.cookie_header(bob_sid)).status, 200);
  EXPECT_EQ(s.stop(), 0) << s.log();
}

TEST_F(PdRecordingRetry, AFailureForGoodReachesTheMembersAtOnceWithItsReasonAndTheRoomInformationSaysWhy) {
  // Every piece corrupt: nothing to compose, whatever is tried.
  prepare([&] { pd_test::file_write(room_dir + "/0-2-v.webm", std::string(4000, 'x')); }, false,
          "[periodic_worker]\ncheck_timeout_sec = 1\n");
  pd_test::WsClient ws;
  ASSERT_EQ(ws.open(s.port(), "/ws/channel"), 101);
  ASSERT_TRUE(ws.send_text(pd_test::ticket_of(s, bob_sid)));
  ASSERT_EQ(ws.read_text(5000), "{}");
  // The start-up's scan queues the closed session's composition itself, and it may have
  // failed already, before the member was there to be told: a second run, queued now, tells.
  std::string info = s.get(std::string("/room/info?ref=") + k_cid, s.cookie_header(bob_sid)).body;
  EXPECT_TRUE(info.find("\"status\":\"pending\"") != std::string::npos ||
              info.find("\"status\":\"failed\"") != std::string::npos)
      << info;
  {
    kurtest::Ws w(db_port, "X-Access-Token: " + k_token + "\r\n");
    ASSERT_EQ(w.ask("k add tasks " + pd_test::composition_task(k_cid, k_uuid)).rfind("k\t", 0), 0u);
  }
  std::string told = wait_for(ws, "WRC_EVT_ROOM_RECORDING_FAILED", 20000);
  EXPECT_EQ(told, std::string("{\"event\":\"WRC_EVT_ROOM_RECORDING_FAILED\",\"cid\":\"") + k_cid +
                      "\",\"name\":\"Retro\",\"reason\":\"No media was recorded in this meeting\"}")
      << s.log();
  info = s.get(std::string("/room/info?ref=") + k_cid, s.cookie_header(bob_sid)).body;
  EXPECT_NE(info.find("\"status\":\"failed\",\"reason\":\"No media was recorded in this meeting\""), std::string::npos) << info;
  EXPECT_EQ(pd_test::file_read(room_dir + "/0-2-v.webm").size(), 4000u) << "the pieces stay";
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
