// Black-box tests of the file watcher: a signed-in channel hears {"cmd":"watcher"} after a
// watched file changes, also when it is saved by writing a new file and renaming it over the
// old one (twice, so the watch is known to survive), bursts are merged, other files of the
// same directory are ignored, and a path that cannot be watched is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>

#include "pd_server.h"
#include "pd_ws_client.h"

namespace {

const char *k_pw = "Corr3ct-horse-battery";
const char *k_event = R"({"cmd":"watcher"})";

void save_by_rename(const std::string &path, const std::string &text) {
  pd_test::file_write(path + ".tmp", text);
  ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
}

TEST(PdWatcher, WatchedFileSavedByRenameStillNotifies) {
  pd_test::PdServer s;
  std::string dir = s.dir() + "/w", file = dir + "/a.txt", missing = s.dir() + "/missing/x.txt";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  pd_test::file_write(file, "one");
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  o.config = "[private_overlays]\nwatch = " + missing + ", " + file + "\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  EXPECT_TRUE(s.wait_log("Failed to add file to the watch list: " + missing));
  EXPECT_TRUE(s.wait_log("\tWatching: " + file));
  std::string sid = pd_test::sign_in(s, "admin", k_pw);
  pd_test::WsClient c;
  ASSERT_EQ(c.open(s.port(), "/ws/channel"), 101);
  c.send_text(pd_test::ticket_of(s, sid));
  ASSERT_EQ(c.read_text(5000), "{}");

  for (int round = 0; round < 2; ++round) {
    save_by_rename(file, "saved " + std::to_string(round));
    EXPECT_EQ(c.read_text(5000), k_event) << "round " << round;
  }
  // A burst of writes is one message.
  for (int i = 0; i < 3; ++i) {
    pd_test::file_write(file, "burst " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(c.read_text(5000), k_event);
  EXPECT_EQ(c.read(1500).kind, pd_test::WsFrame::TIMEOUT) << "one message per burst";
  // Another file of the same directory is not watched.
  pd_test::file_write(dir + "/b.txt", "other");
  EXPECT_EQ(c.read(1500).kind, pd_test::WsFrame::TIMEOUT);
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
