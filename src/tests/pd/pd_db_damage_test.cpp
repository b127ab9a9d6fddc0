// A damaged database given to the real executable: a log with damage before valid records
// (kept as a copy beside it, an ERROR with the offset), an emptied data file beside records
// in its log (refused, named) or after a clean stop (a warning), and a room document with
// flipped bytes (the start-up scan names and skips it, its room info answers 404).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pd_server.h"
#include "pd_server_db.h"
#include "pd_ws_client.h"

namespace {

const char *k_pw = "damage-admin-pass-1";

std::vector<std::string> damaged_copies(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name).rfind("velmo.db-wal.damaged-", 0) == 0) out.push_back(dir + "/" + e->d_name);
  closedir(d);
  return out;
}

int64_t count_of(const pd_test::PdServer &s, const char *coll) {
  int64_t n = -1;
  pd_test::with_server_db(s, [&](KELU *db) { EXPECT_EQ(kelu_count_text(db, coll, "/*", &n, 0), 0u); });
  return n;
}

class PdDbDamage : public ::testing::Test {
 protected:
  pd_test::PdServer s;
  std::string db_path, wal_path;
  std::vector<uint64_t> segs;  // segment starts of the log the crash left

  void SetUp() override {
    db_path = s.data_dir() + "/velmo.db";
    wal_path = db_path + "-wal";
    pd_test::ServerOptions o;
    o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
    ASSERT_TRUE(s.start(o)) << s.log();
    ASSERT_EQ(s.stop(), 0) << s.log();
  }
  // Ten notes, each made durable on its own, then a crash: the log keeps them all.
  void crash_with_notes() {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KELU_OPTS o{};
      o.kv.path = db_path.c_str();
      KELU *db = nullptr;
      ZVKV *kv = nullptr;
      if (kelu_init() || kelu_open(&o, &db) || kelu_get_kv(db, &kv)) _exit(2);
      for (int i = 0; i < 10; ++i) {
        KUL *k = nullptr;
        std::string json = "{\"n\":" + std::to_string(i) + ",\"text\":\"" + std::string(500, (char)('a' + i)) + "\"}";
        if (kul_from_json(&k, json.c_str()) || kelu_put_new(db, "notes", k, nullptr) || zvkv_sync(kv, 0)) _exit(3);
        kul_destroy(&k);
      }
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string log = pd_test::file_read(wal_path);
    segs.clear();
    for (uint64_t p = 0; p + 12 <= log.size();) {
      segs.push_back(p);
      uint32_t len;
      memcpy(&len, log.data() + p + 8, 4);
      p += 12 + len;
    }
    ASSERT_GE(segs.size(), 10u);
  }
};

TEST_F(PdDbDamage, DamageBeforeValidRecordsIsKeptAndToldAsAnError) {
  crash_with_notes();
  std::string log = pd_test::file_read(wal_path);
  uint64_t flip = log.size() / 2, at = 0;
  for (uint64_t p : segs)
    if (p <= flip) at = p;  // the segment holding the flipped byte
  log[flip] ^= 0x08;
  pd_test::file_write(wal_path, log);
  ASSERT_TRUE(s.start()) << s.log();
  std::string says = "The log " + wal_path + " is damaged at offset " + std::to_string(at) +
                     ", with valid records after the damage";
  EXPECT_TRUE(s.wait_log(says)) << s.log();
  EXPECT_NE(s.log().find("ERROR"), std::string::npos);
  std::vector<std::string> kept = damaged_copies(s.data_dir());
  ASSERT_EQ(kept.size(), 1u) << s.log();
  EXPECT_TRUE(pd_test::file_read(kept[0]) == log);
  EXPECT_NE(s.log().find("the whole log is kept as " + kept[0]), std::string::npos) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
  int64_t notes = count_of(s, "notes");
  EXPECT_GE(notes, 1);
  EXPECT_LT(notes, 10);
}

TEST_F(PdDbDamage, EmptiedDataFileIsRefusedBesideRecordsAndWarnedAfterACleanStop) {
  crash_with_notes();
  std::string log = pd_test::file_read(wal_path);
  ASSERT_EQ(truncate(db_path.c_str(), 0), 0);
  pd_test::ServerOptions o;
  o.wait_ready = false;
  ASSERT_TRUE(s.start(o));
  EXPECT_NE(s.wait_exit(), 0) << s.log();
  EXPECT_NE(s.log().find("The data file " + db_path + " is empty but its log " + wal_path), std::string::npos)
      << s.log();
  EXPECT_TRUE(pd_test::file_read(wal_path) == log) << "the log is left as it was";
  EXPECT_EQ(pd_test::file_read(db_path).size(), 0u);

  // After a clean stop the log is empty and the data file alone holds the store.
  ASSERT_EQ(unlink(wal_path.c_str()), 0);
  ASSERT_EQ(unlink(db_path.c_str()), 0);
  ASSERT_TRUE(s.start()) << s.log();
  ASSERT_EQ(s.stop(), 0) << s.log();
  ASSERT_EQ(truncate(db_path.c_str(), 0), 0);
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_NE(s.log().find("WARN"), std::string::npos);
  EXPECT_NE(s.log().find("The data file " + db_path + " is empty: a new store is started in it"), std::string::npos)
      << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
}

// An emptied data file and log (or a deleted pair) in a folder that shows an installation are
// refused, naming the folder; -t still starts anew on purpose.
TEST_F(PdDbDamage, AnEmptiedDatabaseOfAnInstallationIsRefusedWithoutT) {
  ASSERT_EQ(mkdir((s.data_dir() + "/recordings").c_str(), 0700) == 0 || errno == EEXIST, true);
  pd_test::file_write(s.data_dir() + "/recordings/1700000000-1-a.webm", std::string(4096, 'r'));
  for (bool removed : {false, true}) {
    if (removed) {
      ASSERT_EQ(unlink(db_path.c_str()), 0);
    } else {
      ASSERT_EQ(truncate(db_path.c_str(), 0), 0);
    }
    pd_test::ServerOptions o;
    o.wait_ready = false;
    ASSERT_TRUE(s.start(o));
    EXPECT_NE(s.wait_exit(), 0) << s.log();
    std::string l = s.log();
    EXPECT_NE(l.find("the database " + db_path + " and its log are missing or empty, but " + s.data_dir() +
                     "/recordings/ show an installation"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("-t"), std::string::npos);
    EXPECT_EQ(l.find("a new store is started"), std::string::npos) << l;
  }
  pd_test::ServerOptions t;
  t.args = {"-t"};
  ASSERT_TRUE(s.start(t)) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
}

// A data file damaged past its header: the last line names the file, says it is damaged and
// points to the backups and the README's restore steps; the fault is logged once.
TEST_F(PdDbDamage, ADamagedDataFileIsNamedWithTheWayOut) {
  std::string data = pd_test::file_read(db_path);
  ASSERT_GT(data.size(), 8192u);
  for (size_t i = 4096; i < data.size(); ++i) data[i] = (char)(0xA5 ^ (i * 7));
  pd_test::file_write(db_path, data);
  pd_test::ServerOptions o;
  o.wait_ready = false;
  ASSERT_TRUE(s.start(o));
  EXPECT_NE(s.wait_exit(), 0) << s.log();
  std::string l = s.log();
  std::string last = l.substr(l.rfind('\n', l.size() - 2) + 1);
  EXPECT_NE(last.find("the database " + db_path), std::string::npos) << l;
  EXPECT_NE(last.find("is damaged"), std::string::npos) << last;
  EXPECT_NE(last.find(s.data_dir() + "/backups/"), std::string::npos) << last;
  EXPECT_NE(last.find("Backup and restore"), std::string::npos) << last;
}

TEST_F(PdDbDamage, AnUnreadableRoomIsSkippedByTheStartUpScanAndIsNotFound) {
  const std::string bad = "6d3c1a52-0f4e-4d7a-9b1e-2a3b4c5d6e7f", good = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
  const std::string marker = "room-whose-bytes-get-flipped";
  pd_test::with_server_db(s, [&](KELU *db) {
    pd_test::db_put(db, "rooms", "{\"uuid\":\"" + good + "\",\"cid\":\"" + good + "\",\"name\":\"kept\",\"events\":[]}");
    pd_test::db_put(db, "rooms", "{\"uuid\":\"" + bad + "\",\"cid\":\"" + bad + "\",\"name\":\"" + marker +
                                     "\",\"events\":[]}");
  });
  std::string data = pd_test::file_read(db_path);
  size_t hits = 0;
  for (size_t p = data.find(marker); p != std::string::npos; p = data.find(marker, p + 1), ++hits)
    for (size_t i = p - 16; i < p; ++i) data[i] = (char)(data[i] ^ 0xFF);
  ASSERT_GE(hits, 1u);
  pd_test::file_write(db_path, data);
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", k_pw}};
  ASSERT_TRUE(s.start(o)) << s.log();
  EXPECT_TRUE(s.wait_log("Document 2 of collection rooms cannot be read; it is skipped")) << s.log();
  EXPECT_EQ(s.log().find("not looked for"), std::string::npos) << s.log();
  std::string admin = pd_test::sign_in(s, "admin", k_pw);
  ASSERT_EQ(admin.size(), 32u) << s.log();
  EXPECT_EQ(s.get("/room/info?ref=" + good, s.cookie_header(admin)).status, 200);
  EXPECT_EQ(s.get("/room/info?ref=" + bad, s.cookie_header(admin)).status, 404);
  EXPECT_EQ(s.get("/room/info?ref=0a0b0c0d-1e1f-4a4b-8c8d-9e9f0a0b0c0d", s.cookie_header(admin)).status, 404);
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
