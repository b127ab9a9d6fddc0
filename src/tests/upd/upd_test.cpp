// Updates: builds served over HTTPS on 127.0.0.1 by openssl's file server, signed with an EC
// P-256 key made by openssl; a good signature on a build of velmo is applied with a backup;
// bad or missing signatures, a changed pending file, plain HTTP, a build over the size cap, a
// server without a key, and signed files that are no velmo for this machine or an older one
// are refused without touching the executable; the status says when updates cannot apply.
#include "core/upd/upd.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/pd_env.h"
#include "pd_proc.h"
#include "pd_server.h"

namespace {

class Upd : public ::testing::Test {
 protected:
  std::string dir, www, data, exe, db;
  int port = 0;
  pd_test::BgProc server;

  void SetUp() override {
    dir = pd_test::temp_dir();
    www = dir + "/www";
    data = dir + "/data";
    exe = dir + "/bin/velmo";
    db = data + "/velmo.db";
    ASSERT_EQ(pd_test::sh("mkdir -p " + www + " " + data + " " + dir + "/bin"), 0);
    pd_test::file_write(exe, "old build", 0751);
    pd_test::file_write(db, "database bytes");
    std::string q = "cd " + dir + " && ";
    ASSERT_EQ(pd_test::sh(q + "openssl ecparam -name prime256v1 -genkey -noout -out sign.pem 2>/dev/null && "
                              "openssl pkey -in sign.pem -pubout -out sign.pub 2>/dev/null && "
                              "openssl ecparam -name prime256v1 -genkey -noout -out other.pem 2>/dev/null && "
                              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tls.key "
                              "-out tls.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null"),
              0);
    port = pd_test::free_tcp_port();
    ASSERT_TRUE(server.start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                              dir + "/tls.pem", "-key", dir + "/tls.key", "-WWW"},
                             www, dir + "/server.log"));
    ASSERT_TRUE(pd_test::wait_port(port)) << server.log();
  }
  void TearDown() override {
    upd_dispose();
    server.stop();
    pd_test::remove_tree(dir);
  }

  // Publishes www/name with a signature by key ("sign.pem", "other.pem" or "" for none);
  // returns its digest.
  std::string publish(const std::string &name, const std::string &content, const std::string &key) {
    pd_test::file_write(www + "/" + name, content);
    if (!key.empty()) {
      EXPECT_EQ(pd_test::sh("cd " + dir + " && openssl dgst -sha256 -sign " + key + " -out www/" + name + ".sig www/" +
                            name),
                0);
    }
    return sha(www + "/" + name);
  }
  static std::string sha(const std::string &path) {
    char out[65];
    EXPECT_EQ(upd_self_sum(path.c_str(), out), 0u);
    return out;
  }
  zvrc init(bool with_key, int64_t max_size = 0) {
    upd_config c{};
    std::string key = dir + "/sign.pub", ca = dir + "/tls.pem";
    c.data_dir = data.c_str();
    c.exe_path = exe.c_str();
    c.db_path = db.c_str();
    c.public_key_file = with_key ? key.c_str() : nullptr;
    c.ca_file = ca.c_str();
    c.max_size = max_size;
    return upd_init(&c);
  }
  std::string url(const std::string &name) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + name; }
  // Downloads and waits for the thread; whether the build became ready.
  bool download(const std::string &name, const std::string &digest) {
    if (upd_download_start(url(name).c_str(), digest.c_str())) return false;
    for (int i = 0; i < 1000 && upd_download_running(); ++i) usleep(10000);
    upd_download_join();
    return upd_ready();
  }
  std::string backups() const { return pd_test::sh_out("ls " + data + "/backups 2>/dev/null"); }
  // Publishes a copy of this build with marker appended (it still runs), signed; its digest.
  std::string publish_build(const std::string &name, const std::string &marker) {
    EXPECT_EQ(pd_test::sh(std::string("cp ") + VELMO_EXE + " " + www + "/" + name + " && printf '%s' '" + marker +
                          "' >> " + www + "/" + name),
              0);
    return publish_file(name, "sign.pem");
  }
  // Signs www/name as it is; its digest.
  std::string publish_file(const std::string &name, const std::string &key) {
    EXPECT_EQ(pd_test::sh("cd " + dir + " && openssl dgst -sha256 -sign " + key + " -out www/" + name + ".sig www/" +
                          name),
              0);
    return sha(www + "/" + name);
  }
};

TEST_F(Upd, GoodSignatureIsAppliedAtExitWithBackup) {
  ASSERT_EQ(init(true), 0u);
  std::string digest = publish_build("velmo-new", "new build");
  ASSERT_TRUE(download("velmo-new", digest));
  EXPECT_EQ(pd_test::file_read(exe), "old build") << "nothing is replaced before the exit";
  ASSERT_EQ(upd_apply_pending(), 0u);
  EXPECT_EQ(sha(exe), digest);
  EXPECT_EQ(upd_refusal(), "");
  struct stat sb;
  ASSERT_EQ(stat(exe.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0751u) << "the executable keeps its mode";
  std::string b = backups();
  ASSERT_EQ(b.compare(0, 4, "upd_"), 0) << b;
  b.pop_back();
  EXPECT_EQ(pd_test::file_read(data + "/backups/" + b + "/velmo"), "old build");
  EXPECT_EQ(pd_test::file_read(data + "/backups/" + b + "/velmo.db"), "database bytes");
  EXPECT_EQ(pd_test::sh_out("ls -A " + dir + "/bin"), "velmo\n") << "no temporary file is left beside it";
  EXPECT_EQ(upd_apply_pending(), 0u) << "applied once";
}

TEST_F(Upd, BadMissingOrMismatchedSignaturesAreRefused) {
  ASSERT_EQ(init(true), 0u);
  struct Case {
    const char *name;
    const char *key;
    bool right_digest;
  } cases[] = {
      {"signed-by-other", "other.pem", true},
      {"unsigned", "", true},
      {"wrong-digest", "sign.pem", false},
  };
  for (const Case &c : cases) {
    std::string digest = publish(c.name, std::string("build ") + c.name, c.key);
    if (!c.right_digest) digest = std::string(64, 'a');
    EXPECT_FALSE(download(c.name, digest)) << c.name;
    EXPECT_EQ(upd_apply_pending(), 0u) << c.name;
    EXPECT_EQ(pd_test::file_read(exe), "old build") << c.name;
    EXPECT_EQ(pd_test::sh_out("ls " + data + "/updates"), c.right_digest ? "" : "downloading.tmp\n") << c.name;
    (void)pd_test::sh("rm -f " + data + "/updates/*");
  }
  EXPECT_EQ(backups(), "");
}

TEST_F(Upd, PendingFileChangedAfterVerificationIsNotApplied) {
  ASSERT_EQ(init(true), 0u);
  std::string digest = publish_build("velmo-new", "new build");
  ASSERT_TRUE(download("velmo-new", digest));
  pd_test::file_write(data + "/updates/pending", "tampered");
  EXPECT_EQ(upd_apply_pending() & 0xFFFFFFFFu, 170016u);
  EXPECT_NE(upd_refusal().find("the pending file changed since it was verified"), std::string::npos) << upd_refusal();
  std::string other = publish("other", "other build", "other.pem");
  ASSERT_EQ(pd_test::sh("cp " + www + "/velmo-new " + data + "/updates/pending && cp " + www + "/other.sig " + data +
                        "/updates/pending.sig"),
            0);
  EXPECT_EQ(upd_apply_pending() & 0xFFFFFFFFu, 170003u);
  EXPECT_EQ(pd_test::file_read(exe), "old build");
  EXPECT_EQ(backups(), "");
}

TEST_F(Upd, PlainHttpAndOversizedBuildsAreRefused) {
  ASSERT_EQ(init(true, 64), 0u);
  std::string digest = publish("big", std::string(65, 'x'), "sign.pem");
  EXPECT_EQ(upd_download_start(("http://127.0.0.1:" + std::to_string(port) + "/big").c_str(), digest.c_str()),
            (zvrc)ZV_ERROR_INVALID_ARGS);
  EXPECT_FALSE(download("big", digest));
  EXPECT_EQ(pd_test::sh_out("ls " + data + "/updates"), "");
  EXPECT_EQ(upd_apply_pending(), 0u);
  EXPECT_EQ(pd_test::file_read(exe), "old build");
}

TEST_F(Upd, WithoutKeyNothingIsDownloadedOrApplied) {
  ASSERT_EQ(init(false), 0u);
  EXPECT_FALSE(upd_enabled());
  std::string digest = publish("velmo-new", "new build", "sign.pem");
  EXPECT_EQ(upd_download_start(url("velmo-new").c_str(), digest.c_str()), (zvrc)ZV_ERROR_NOT_ALLOWED);
  // A verified-looking leftover from an earlier run is not applied either.
  ASSERT_EQ(pd_test::sh("mkdir -p " + data + "/updates && cp " + www + "/velmo-new " + data + "/updates/pending && cp " +
                        www + "/velmo-new.sig " + data + "/updates/pending.sig"),
            0);
  EXPECT_EQ(upd_apply_pending(), 0u);
  EXPECT_EQ(pd_test::file_read(exe), "old build");
}

TEST(UpdVersion, ReleasesThenCommitsOrderAndOtherFormsDoNot) {
  struct Case {
    const char *a, *b;
    int order;
    bool ordered;
  } cases[] = {
      {"0.1.0-717-g3cc24f1", "0.1.0-717-g3cc24f1-dirty", 0, true},
      {"0.1.0-716-gabc", "0.1.0-717-g3cc24f1", -1, true},
      {"0.0.9-999-gabc", "0.1.0-1-gdef", -1, true},
      {"v1.2.10", "v1.2.9-40-g0123abc", 1, true},
      {"1.2.3", "v1.2.3", 0, true},
      {"v2.0.0", "0.1.0-717-g3cc24f1", 1, true},
      {"3cc24f1", "0.1.0-717-g3cc24f1", 0, false},  // a bare commit
      {"0.1", "0.1.0", 0, false},
      {"0.1.0-x", "0.1.0", 0, false},
  };
  for (const Case &c : cases) {
    bool ordered = true;
    EXPECT_EQ(upd_version_compare(c.a, c.b, &ordered), c.order) << c.a << " " << c.b;
    EXPECT_EQ(ordered, c.ordered) << c.a << " " << c.b;
  }
}

// From outside: an administrator starts the download with the build's URL and digest and
// follows it; a refused build (a bad signature or digest, or no velmo for this machine that
// runs and is not older than this one) is reported with its reason and leaves the executable
// (a copy of velmo) as it is; a verified one replaces it when the server stops, and starts. A
// build refused at the stop says why on the last line.
TEST_F(Upd, AdministratorsStartADownloadThatTheNextStopApplies) {
  const std::string pw = "Upd4te-admin-pass", form = "application/x-www-form-urlencoded";
  std::string copy = dir + "/bin/velmo-copy";
  ASSERT_EQ(pd_test::sh(std::string("cp ") + VELMO_EXE + " " + copy), 0);
  std::string original = sha(copy);
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  o.exe = copy;
  o.env = {{"VELMO_ADMIN_PASSWORD", pw}};
  o.config = "[main]\nupdate_public_key = " + dir + "/sign.pub\nupdate_ca_file = " + dir + "/tls.pem\n";
  auto sign_in = [&] {
    pd_test::Response r = s.post("/login.html", "__username__=admin&__password__=" + pw, form);
    EXPECT_EQ(r.status, 302) << r.raw;
    return s.cookie_header(r.cookie());
  };
  auto start = [&](const std::string &cookie, const std::string &u, const std::string &digest) {
    return s.post("/admin/update/start", "url=" + pd_test::form_encode(u) + "&sha256=" + digest, form, cookie);
  };
  // The status once the download has ended.
  auto finished = [&](const std::string &cookie) {
    std::string body;
    for (int i = 0; i < 6000; ++i) {
      body = s.get("/admin/update/status", cookie).body;
      if (body.find("\"state\":\"downloading\"") == std::string::npos) break;
      usleep(10000);  // polling the status, as the console does
    }
    return body;
  };
  auto last_line = [&] {
    std::string log = s.log();
    while (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') + 1);
  };

  // Signed builds that are no velmo for this machine, or an older one.
  ASSERT_EQ(pd_test::sh("cp /bin/true " + www + "/true && cp /bin/false " + www + "/false"), 0);
  pd_test::file_write(www + "/script", "#!/bin/sh\necho 'Version: 9.9.9'\n", 0755);
  ASSERT_EQ(pd_test::sh(std::string("cp ") + VELMO_EXE + " " + www + "/s390 && printf '\\026\\000' | dd of=" + www +
                        "/s390 bs=1 seek=18 conv=notrunc 2>/dev/null"),
            0);
  // This version with its release digits zeroed: as long, and older unless it is 0.0.0.
  std::string older = pd_version();
  for (char &c : older) {
    if (c == '-') break;
    if (isdigit((unsigned char)c)) c = '0';
  }
  bool can_be_older = false;
  can_be_older = upd_version_compare(older.c_str(), pd_version(), &can_be_older) < 0 && can_be_older;
  ASSERT_EQ(pd_test::sh(std::string("cp ") + VELMO_EXE + " " + www + "/older && perl -pi -e 's/\\Q" + pd_version() +
                        "\\E/" + older + "/g' " + www + "/older"),
            0);
  struct Refused {
    const char *name, *key;
    bool right_digest;
    bool made;  // the file above, else a text published here
    std::string reported;
  } refused[] = {
      {"signed-by-other", "other.pem", true, false, "does not verify with the update key"},
      {"wrong-digest", "sign.pem", false, false, "SHA-256 is"},
      {"true", "sign.pem", true, true, "the build is not a velmo executable: it did not print its version"},
      {"false", "sign.pem", true, true, "the build does not run: it exited with status 1 when asked for its version"},
      {"script", "sign.pem", true, true, "the build is not an executable program"},
      {"s390", "sign.pem", true, true, "the build is for s390, this machine runs "},
      {"older", "sign.pem", true, true, std::string("the build is older than this one: version ") + older},
  };
  ASSERT_TRUE(s.start(o)) << s.log();
  std::string cookie = sign_in();
  EXPECT_NE(s.get("/admin/update/status").status, 200) << "administrators only";
  EXPECT_NE(s.get("/admin/update/status", cookie).body.find("\"enabled\":true,\"state\":\"idle\""),
            std::string::npos);
  std::string good = publish_build("velmo-new", "new build");
  EXPECT_EQ(start(cookie, "http://127.0.0.1/velmo-new", good).status, 400);
  EXPECT_EQ(start(cookie, url("velmo-new"), "abc").status, 400);
  for (const Refused &r : refused) {
    if (!strcmp(r.name, "older") && !can_be_older) continue;
    std::string digest = r.made ? publish_file(r.name, r.key) : publish(r.name, std::string("build ") + r.name, r.key);
    if (!r.right_digest) digest = std::string(64, 'a');
    pd_test::Response st = start(cookie, url(r.name), digest);
    EXPECT_EQ(st.status, 202) << st.raw;
    std::string body = finished(cookie);
    EXPECT_NE(body.find("\"state\":\"failed\""), std::string::npos) << r.name << " " << body;
    EXPECT_NE(body.find(r.reported), std::string::npos) << r.name << " " << body << s.log();
  }
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(sha(copy), original) << "a refused build is not applied";
  EXPECT_NE(last_line().find("Goodbye!"), std::string::npos) << last_line();

  ASSERT_TRUE(s.start(o)) << s.log();
  cookie = sign_in();
  EXPECT_EQ(start(cookie, url("velmo-new"), good).status, 202);
  std::string body = finished(cookie);
  EXPECT_NE(body.find("\"state\":\"verified\""), std::string::npos) << body << s.log();
  struct stat sb;
  ASSERT_EQ(stat((www + "/velmo-new").c_str(), &sb), 0);
  EXPECT_NE(body.find("\"received\":" + std::to_string(sb.st_size) + ","), std::string::npos) << body;
  EXPECT_EQ(sha(copy), original) << "nothing is replaced while it runs";
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(sha(copy), good) << s.log();
  EXPECT_NE(s.log().find("Update has been applied"), std::string::npos) << s.log();
  EXPECT_EQ(pd_test::sh_out("ls " + s.data_dir() + "/backups").compare(0, 4, "upd_"), 0);

  // The new executable starts; a build that changes after its check is refused at the stop,
  // which exits 1 and says why last.
  ASSERT_TRUE(s.start(o)) << s.log();
  cookie = sign_in();
  std::string newer = publish_build("velmo-newer", "newer build");
  EXPECT_EQ(start(cookie, url("velmo-newer"), newer).status, 202);
  EXPECT_NE(finished(cookie).find("\"state\":\"verified\""), std::string::npos) << s.log();
  pd_test::file_write(s.data_dir() + "/updates/pending", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(s.stop(), 1) << s.log();
  EXPECT_EQ(sha(copy), good);
  EXPECT_NE(last_line().find(" ERROR "), std::string::npos) << last_line();
  EXPECT_NE(last_line().find("Update: the update was not applied: the pending file changed since it was verified; " +
                             copy + " is unchanged"),
            std::string::npos)
      << last_line();
}

// With the executable's folder read-only the status says what a start would answer, and the
// start answers it. The folder is made read-only in a mount namespace of this test's own (as
// root, access() grants writing whatever the mode).
TEST_F(Upd, StatusSaysUpdatesAreOffWhenTheExecutablesFolderIsReadOnly) {
  std::string ro = dir + "/ro";
  ASSERT_EQ(pd_test::sh("mkdir -p " + ro + std::string(" && cp ") + VELMO_EXE + " " + ro + "/velmo"), 0);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace: " << strerror(errno);
  ASSERT_EQ(mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }  // before the fixture removes the folder
  } unmount{ro};
  const std::string pw = "Upd4te-admin-pass", form = "application/x-www-form-urlencoded";
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  o.exe = ro + "/velmo";
  o.env = {{"VELMO_ADMIN_PASSWORD", pw}};
  o.config = "[main]\nupdate_public_key = " + dir + "/sign.pub\nupdate_ca_file = " + dir + "/tls.pem\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  pd_test::Response r = s.post("/login.html", "__username__=admin&__password__=" + pw, form);
  ASSERT_EQ(r.status, 302) << r.raw;
  std::string cookie = s.cookie_header(r.cookie());
  const std::string why = "The server's user may not replace " + ro + "/velmo: its directory is not writable";
  std::string body = s.get("/admin/update/status", cookie).body;
  EXPECT_NE(body.find("\"enabled\":false,\"reason\":\"" + why + "\""), std::string::npos) << body;
  std::string digest = publish("velmo-new", "new build", "sign.pem");
  r = s.post("/admin/update/start", "url=" + pd_test::form_encode(url("velmo-new")) + "&sha256=" + digest, form, cookie);
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find(why), std::string::npos) << r.body;
  EXPECT_EQ(s.stop(), 0) << s.log();
}

TEST_F(Upd, KeyThatIsNotP256PublicKeyFailsStartUp) {
  pd_test::file_write(dir + "/sign.pub", pd_test::file_read(dir + "/sign.pem"));
  EXPECT_EQ(init(true) & 0xFFFFFFFFu, 170001u);
  EXPECT_FALSE(upd_enabled());
}

}  // namespace
