// The whole path through the real executable: a closed room's recorded pieces (seeded in the
// database and the recordings folder), a post-processing task added while the server runs, the
// member's session told when the file is ready, and the download route: the member gets it with
// ranges, a stranger gets 403, a room never composed 404, an upper-case id matches no route.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kelu.h"
#include "kur_client.h"
#include "pd_server.h"
#include "pd_server_db.h"
#include "pd_ws_client.h"
#include "rec_media.h"
#include "rec_run.h"

namespace {

// Runs the server twice on the same data. The first run creates the users; with the server
// stopped, the test writes media files, room rows and join rows directly. The second run also
// opens a database endpoint, through which a composition task is added while a member listens on a
// web socket. The notice received there marks the moment from which the file is downloaded and the
// refusals are compared.
const char *k_pw = "Corr3ct-horse-battery";
const char *k_form = "application/x-www-form-urlencoded";
// Both the server's configuration and the header of the database connection use this token, so the
// two must agree.
const std::string k_token = "Rec-T0ken-4d1c";
const char *k_cid = "5b0c1d2e-3f40-4152-9364-a5b6c7d8e9f0";   // recorded and composed here
const char *k_cid2 = "6c1d2e3f-4051-4263-8475-b6c7d8e9f0a1";  // recorded, never composed
const char *k_uuid = "7d2e3f40-5162-4374-9586-c7d8e9f0a1b2";

// Builds one room row as JSON in which bob is both the owner and the one who joined, 100 ms after
// creation. The texts are inserted without escaping, so they must contain no quotes or
// backslashes.
std::string room_json(const char *uuid, const char *cid, int64_t bob) {
  std::string b = std::to_string(bob);
  return std::string("{\"uuid\":\"") + uuid + "\",\"cid\":\"" + cid +
         "\",\"session\":false,\"name\":\"Weekly\",\"flags\":1,\"owner\":" + b +
         ",\"ctime\":1700000000000,\"recf\":null,\"events\":[[\"created\",1700000000000],"
         "[\"joined\",1700000000100," + b + ",\"aaaaaaaa-0000-4000-8000-000000000001\",\"Bob\"]]}";
}

TEST(PdRecording, MemberIsToldAndDownloadsWithRangesOthersAreRefused) {
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  ASSERT_TRUE(s.start(o)) << s.log();
  std::string admin = pd_test::sign_in(s, "admin", k_pw);
  for (const char *u : {"bob", "carol"}) {
    pd_test::Response r = s.post("/admin/user/update", std::string("name=") + u + "&password=" + u + "-pass-123&perms=user",
                                 k_form, s.cookie_header(admin));
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  // The database is written directly below, so the server has to have ended first; exit code 0
  // shows an orderly stop.
  ASSERT_EQ(s.stop(), 0) << s.log();

  // The state a recorded room leaves behind when it closes.
  std::string room_dir = pd_test::recording_dir_make(s, k_cid);
  ASSERT_FALSE(room_dir.empty());
  ASSERT_TRUE(pd_test::rec_video_make(room_dir + "/0-2-v.webm", 1));
  ASSERT_TRUE(pd_test::rec_audio_make(room_dir + "/0-2-a.webm", 1));
  pd_test::with_server_db(s, [&](KELU *db) {
    int64_t bob = pd_test::user_id(db, "bob");
    ASSERT_GT(bob, 0);
    pd_test::db_put(db, "rooms", room_json(k_uuid, k_cid, bob));
    pd_test::db_put(db, "rooms", room_json(k_cid, k_cid2, bob));  // an archived session
    // Bob gets a join row for both sessions and carol for none. That way his 404 for the second
    // one is about the absent file, and her 403 is about membership.
    for (const char *cid : {k_cid, k_cid2})
      pd_test::db_put(db, "joins", "{\"k\":\"" + std::to_string(bob) + ":" + cid + "\",\"u\":\"" + k_uuid +
                                       "\",\"t\":1700000000100,\"o\":true}");
  });

  // The short check interval lets the periodic worker pick up the task well within the 20 seconds
  // allowed below.
  const int db_port = pd_test::free_tcp_port();
  o.config = "[periodic_worker]\ncheck_timeout_sec = 1\n" + pd_test::db_endpoint_config(db_port, k_token);
  ASSERT_TRUE(s.start(o)) << s.log();
  std::string bob = pd_test::sign_in(s, "bob", "bob-pass-123"), carol = pd_test::sign_in(s, "carol", "carol-pass-123");
  ASSERT_EQ(bob.size(), 32u);
  ASSERT_EQ(carol.size(), 32u);
  std::string rec = std::string("/rec/") + k_cid;
  // Asked before the task exists: bob passes the membership check and gets 404, not 403.
  EXPECT_EQ(s.get(rec, s.cookie_header(bob)).status, 404) << "not composed yet";

  // The member's socket is opened and confirmed before the task is added, otherwise the notice
  // could be sent with nobody listening.
  pd_test::WsClient ws;
  ASSERT_EQ(ws.open(s.port(), "/ws/channel"), 101);
  ASSERT_TRUE(ws.send_text(pd_test::ticket_of(s, bob)));
  ASSERT_EQ(ws.read_text(5000), "{}");
  kurtest::Ws w(db_port, "X-Access-Token: " + k_token + "\r\n");
  ASSERT_EQ(w.status, 101);
  // A search backwards from position 0 tests for a prefix: the answer must begin with the tag
  // given in the request.
  ASSERT_EQ(w.ask("k add tasks " + pd_test::composition_task(k_cid, k_uuid)).rfind("k\t", 0), 0u);
  std::string told;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Other messages may arrive first and are passed over. Each read waits at most 500 ms, so the
  // deadline is checked regularly even when the socket is silent.
  while (told.empty() && std::chrono::steady_clock::now() < end) {
    std::string m = ws.read_text(500);
    if (m.find("WRC_EVT_ROOM_RECORDING_PP") != std::string::npos) told = m;
  }
  EXPECT_EQ(told, std::string("{\"event\":\"WRC_EVT_ROOM_RECORDING_PP\",\"cid\":\"") + k_cid + "\",\"name\":\"Weekly\"}")
      << s.log();

  std::string file = pd_test::file_read(room_dir + "/output.webm");
  ASSERT_GT(file.size(), 1000u) << s.log();
  pd_test::Response r = s.get(rec, s.cookie_header(bob));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "video/webm");
  // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents of both
  // files.
  EXPECT_TRUE(r.body == file) << "the whole composed file";
  // Both ends of a byte range are inclusive, so 100-199 means 100 bytes, the same as the substring
  // from 100 with length 100.
  r = s.get(rec, s.cookie_header(bob) + "Range: bytes=100-199\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("content-range"), "bytes 100-199/" + std::to_string(file.size()));
  EXPECT_TRUE(r.body == file.substr(100, 100));

  EXPECT_EQ(s.get(rec, s.cookie_header(carol)).status, 403) << "never joined, though the file exists";
  EXPECT_EQ(s.get(std::string("/rec/") + k_cid2, s.cookie_header(bob)).status, 404) << "never composed";
  // Membership is decided before the file is looked for, so an unknown room gives the same 403 as
  // one that bob never joined.
  EXPECT_EQ(s.get("/rec/0f0f0f0f-0000-4000-8000-000000000000", s.cookie_header(bob)).status, 403) << "unknown room";
  std::string upper = rec;
  for (char &c : upper) c = (char)toupper((unsigned char)c);
  // The loop also turned the prefix into "/REC/"; its five characters are put back so that only
  // the id differs. The 404 then comes from the route, since an id that reached the membership
  // check without a join row would give 403.
  upper.replace(0, 5, "/rec/");
  EXPECT_EQ(s.get(upper, s.cookie_header(bob)).status, 404) << "an upper-case id matches no route";
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
