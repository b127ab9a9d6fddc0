// The executable from outside: usage, version, modes, option errors, ports, the HTTPS
// refusal and the exit status of failed starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "core/pd_env.h"
#include "media/wrc/wrc.h"
#include "pd_proc.h"
#include "pd_server.h"

namespace {

using pd_test::RunOptions;
using pd_test::run_velmo;

// Builds the options for one run of the executable. The tests that look for files left behind pass
// a fresh temporary directory as cwd, so nothing from an earlier run can be mistaken for this
// one's.
RunOptions ro(std::vector<std::string> args, std::string cwd = "") {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = std::move(cwd);
  return o;
}

// The log's last line, without its line end.
std::string last_line(std::string log) {
  while (!log.empty() && log.back() == '\n') log.pop_back();
  // With no line break left, rfind gives npos, and npos + 1 wraps to 0, so a log of one line is
  // returned whole. For "a\nb\n" the result is "b".
  return log.substr(log.rfind('\n') + 1);
}

// Follows links and counts any failure of stat as absent, so a path under a missing directory is
// simply not there.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The usage as -h prints it: the other refusals end with the same text.
std::string usage_text() {
  // The executable runs once, on the first call; later calls in the same test process reuse the
  // text.
  static const std::string text = run_velmo(ro({"-h"})).out;
  return text;
}

TEST(PdCli, HelpPrintsTheUsageAndExitsOne) {
  auto r = run_velmo(ro({"-h"}));
  EXPECT_EQ(r.status, 1);
  const std::string &out = r.out;
  // rfind with position 0 can match only at the start, so this is a prefix test. The usage names
  // the program by the path it was run with.
  EXPECT_EQ(out.rfind(std::string("\nUsage\n\n\t ") + VELMO_EXE + " [options]\n\n", 0), 0u) << out;
  // Each option on a line of its own, with its argument where it takes one.
  const char *options[] = {"-c <cfg>", "-d <dir>", "-n <domain>",   "-l <ip>[@<pub ip>]", "-p <port>", "-a <password>",
                           "-a -",     "-s\t",    "-t\t",          "-v\t",              "-h\t"};
  // The leading "\n\t" ties the option to the start of a line. For those without an argument, the
  // tab right after the letter shows that none is announced.
  for (const char *o : options) EXPECT_NE(out.find(std::string("\n\t") + o), std::string::npos) << o;
  // -t says what it destroys, and the environment's way to set the password is named.
  size_t t = out.find("\n\t-t\t");
  ASSERT_NE(t, std::string::npos);
  // Both searches begin at the -t line, so the warning cannot be satisfied by text that stands
  // before it.
  EXPECT_NE(out.find("WARNING: erases every account but admin", t), std::string::npos) << out;
  EXPECT_NE(out.find("no undo", t), std::string::npos) << out;
  EXPECT_NE(out.find("VELMO_ADMIN_PASSWORD"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST(PdCli, VersionPrintsAndExitsZeroWithoutTouchingTheDataDirectory) {
  std::string dir = pd_test::temp_dir();
  // -v comes last, after options that would otherwise set up a server, and must still win. The
  // data directory and the working directory both lie in a new temporary directory, so the checks
  // at the end catch anything written.
  auto r = run_velmo(ro({"-d", dir + "/data", "-s", "-v"}, dir));
  EXPECT_EQ(r.status, 0);
  // The build's own version: this tree's description (a dirty mark may follow), before the
  // first release tag the project's version and the commits so far ahead of it.
  std::string described = pd_test::sh_out("git -C " VELMO_SOURCE_DIR " describe --always --tags 2>/dev/null");
  while (!described.empty() && described.back() == '\n') described.pop_back();
  // An empty description would be found in any output, so the test stops here when git gives
  // nothing.
  ASSERT_FALSE(described.empty());
  std::string count = pd_test::sh_out("git -C " VELMO_SOURCE_DIR " rev-list --count HEAD");
  while (!count.empty() && count.back() == '\n') count.pop_back();
  const std::regex release("^v?[0-9]+\\.[0-9]+\\.[0-9]+.*");
  // A description that starts like a release, such as v1.2.3-4-gabc1234, is expected as it stands.
  // Without a tag, git gives just the short hash: abc1234 with 42 commits becomes "-42-gabc1234",
  // the part that follows the project's version.
  std::string expected = std::regex_match(described, release) ? described : "-" + count + "-g" + described;
  EXPECT_EQ(r.out.rfind("Version: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  // "Version: " is 9 characters long and the line end is 1 more, hence size - 10. For "Version:
  // 1.2.3\n", 15 characters, this takes the 5 characters "1.2.3".
  EXPECT_TRUE(std::regex_match(r.out.substr(9, r.out.size() - 10), release)) << r.out;
  // The first line break is also the last character, so the output is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_FALSE(exists(dir + "/data"));
  EXPECT_FALSE(exists(dir + "/velmo.db"));
  pd_test::remove_tree(dir);
}

TEST(PdCli, OptionErrorsPrintTheUsageAndExitOne) {
  // message is a part of the output, not the whole. 0 and 65536 lie just outside the valid ports,
  // and 80x must not be read as 80. In "-p -1" the -1 is taken as the argument of -p, not as an
  // option. In the last row 8080 is accepted and the word after it is refused.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "Unknown option: -x"},
      {{"-s", "-p"}, "Option -p requires an argument"},
      {{"-s", "-c"}, "Option -c requires an argument"},
      {{"-s", "-p", "0"}, "-p port: 0"},
      {{"-s", "-p", "65536"}, "-p port: 65536"},
      {{"-s", "-p", "-1"}, "-p port: -1"},
      {{"-s", "-p", "80x"}, "-p port: 80x"},
      {{"-s", "-p", ""}, "-p port"},
      {{"-s", "-a", ""}, "-a: the administrator password must not be empty"},
      {{"-s", "stray"}, "Unexpected argument: stray"},
      {{"-s", "-p", "8080", "8081"}, "Unexpected argument: 8081"},
  };
  for (auto &c : cases) {
    std::string dir = pd_test::temp_dir();
    auto r = run_velmo(ro(c.args, dir));
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // The full usage must follow the message, exactly as -h prints it.
    EXPECT_NE(r.out.find(usage_text()), std::string::npos) << c.message;
    // The refusal comes before any database is created in the working directory.
    EXPECT_FALSE(exists(dir + "/velmo.db")) << c.message;
    pd_test::remove_tree(dir);
  }
}

TEST(PdCli, BadPortsInTheConfigurationAreUsageErrorsNamingTheKey) {
  // named is the key and the text as written in the file, or the reason where a range runs
  // backwards. A single value in [rtc] is the lowest port and meets a highest of 59999, so 60000
  // is refused. In [recording] a single value is refused as it stands.
  struct Case {
    std::string ini;
    std::string named;
  } cases[] = {
      {"[main]\nport = 70000\n", "[main] port: 70000"},
      {"[main]\nport = abc\n", "[main] port: abc"},
      {"[main]\nhttps_redirect_port = 0\n", "[main] https_redirect_port: 0"},
      {"[main]\nhttps_redirect_port = 100000\n", "[main] https_redirect_port: 100000"},
      {"[db]\naccess_port = 99999\n", "[db] access_port: 99999"},
      {"[rtc]\nports = 10000..70000\n", "[rtc] ports: 10000..70000"},
      {"[rtc]\nports = 20000..10000\n", "[rtc] ports: the lowest port 20000 is above the highest 10000"},
      {"[rtc]\nports = 60000\n", "[rtc] ports: the lowest port 60000 is above the highest 59999"},
      {"[recording]\nports = 62000..70000\n", "[recording] ports: 62000..70000"},
      {"[recording]\nports = 62010..62000\n", "[recording] ports: 62010..62000"},
      {"[recording]\nports = 62000\n", "[recording] ports: 62000"},
  };
  for (auto &c : cases) {
    std::string dir = pd_test::temp_dir();
    // No -c is passed below: the program finds velmo.ini in its working directory by itself.
    pd_test::file_write(dir + "/velmo.ini", c.ini);
    auto r = run_velmo(ro({"-s", "-d", dir + "/data"}, dir));
    EXPECT_EQ(r.status, 1) << c.ini;
    EXPECT_NE(r.out.find("Invalid " + c.named), std::string::npos) << r.out;
    // The ports are checked before the data directory is created, so a typing error leaves nothing
    // behind.
    EXPECT_FALSE(exists(dir + "/data")) << c.ini;
    pd_test::remove_tree(dir);
  }
}

TEST(PdCli, WithoutHttpsOrProxyItRefusesToStart) {
  std::string dir = pd_test::temp_dir();
  // Neither -n nor -s is given, so the server has no HTTPS of its own and no word of a proxy. An
  // address alone, even loopback, does not lift the refusal.
  auto r = run_velmo(ro({"-d", dir + "/data", "-l", "127.0.0.1"}, dir));
  EXPECT_EQ(r.status, 1);
  // Compared whole: the explanation comes first and the usage follows with nothing in between.
  EXPECT_EQ(r.out,
            "\nHTTPS support with real domain name must be enabled for your Velmo server.\n"
            " `-n <domain name>` command line option is the easiest way to do that.\n"
            " Behind an HTTPS proxy that ends TLS for it, start it with `-s` (see the README).\n" +
                usage_text());
  EXPECT_FALSE(exists(dir + "/data"));
  pd_test::remove_tree(dir);
}

TEST(PdCli, WorkerModeIsRefusedWithAClearError) {
  // The mode is chosen by the bare first word, before the options are read. The expected text
  // depends on whether this build has the worker; where it has, the run still fails because the
  // descriptors it needs are not set up.
  auto r = run_velmo(ro({"w", "--any"}));
  EXPECT_EQ(r.status, 1);
#ifdef VELMO_HAS_WORKER
  const char *expected = "the media worker runs only with its channel on descriptors 3-6";
#else
  const char *expected = "media worker mode is not available in this build";
#endif
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
  // The message goes to standard error alone, with no usage on standard output.
  EXPECT_EQ(r.out, "");
}

TEST(PdCli, FfmpegModeRunsTheInstalledToolWithItsStatus) {
  if (!exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is not installed";
  auto r = run_velmo(ro({"f", "-hide_banner", "-version"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ffmpeg version"), std::string::npos) << r.out;
  // A failing run must pass on its status and its error text too, not just the success above. The
  // status is not compared with a number because it is the tool's own.
  auto bad = run_velmo(ro({"f", "-hide_banner", "-i", "/nonexistent/input.webm"}));
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("/nonexistent/input.webm"), std::string::npos) << bad.err;
}

TEST(PdCli, FailedStartsExitOne) {
  std::string dir = pd_test::temp_dir();
  // Unreadable configuration files: the last line names the file and says why.
  for (std::string name : {dir + "/missing.ini", std::string("missing.ini"), dir}) {
    // The same check for an absolute path, a relative one and a directory. The name must come back
    // as it was given, so the relative one is not expanded. The directory exists, which is why its
    // reason differs from the other two.
    auto r = run_velmo(ro({"-s", "-d", dir + "/data", "-c", name}, dir));
    EXPECT_EQ(r.status, 1);
    std::string last = last_line(r.err);
    EXPECT_NE(last.find(" ERROR "), std::string::npos) << r.err;
    EXPECT_NE(last.find("Failed to read the configuration file " + name), std::string::npos) << r.err;
    EXPECT_NE(last.find(name == dir ? "Is a directory" : "No such file or directory"), std::string::npos) << r.err;
  }
  auto r = run_velmo(ro({"-s", "-d", dir + "/data", "-c", dir + "/missing.ini"}, dir));
  // A data directory that cannot be created: the start-up code would have low bits that are not 1.
  pd_test::file_write(dir + "/file", "x");
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever rights the test runs with. The port is a free one, so a failed bind cannot be the
  // cause.
  r = run_velmo(ro({"-s", "-l", "127.0.0.1", "-p", std::to_string(pd_test::free_tcp_port()), "-d",
                          dir + "/file/data"},
                 dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to create directory: " + dir + "/file/data"), std::string::npos) << r.err;
  EXPECT_NE(last_line(r.err).find("Start-up failed"), std::string::npos) << r.err;
  pd_test::remove_tree(dir);
}

// The port is named where the bind fails and again on the last line, after the shutdown's;
// readiness is never announced.
TEST(PdCli, APortInUseIsAFailedStart) {
  pd_test::PdServer first;
  ASSERT_TRUE(first.start()) << first.log();
  std::string dir = pd_test::temp_dir();
  std::string port = std::to_string(first.port());
  // The second run gets a data directory of its own. On the first server's it would wait for the
  // database and never come to the bind.
  auto r = run_velmo(ro({"-s", "-l", "127.0.0.1", "-p", port, "-d", dir + "/data"}, dir));
  EXPECT_EQ(r.status, 1);
  // The failed start goes through the normal shutdown, so its farewell is in the log before the
  // final error.
  EXPECT_NE(r.err.find("Goodbye!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Could not bind 127.0.0.1 port " + port), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Server on:"), std::string::npos) << r.err;
  std::string last = last_line(r.err);
  EXPECT_NE(last.find(" ERROR "), std::string::npos) << r.err;
  EXPECT_NE(last.find("Start-up failed: could not serve on 127.0.0.1 port " + port), std::string::npos) << r.err;
  EXPECT_NE(last.find("Address already in use"), std::string::npos) << r.err;
  // Counts the error lines: one from the bind and one at the end. A third would mean that the
  // shutdown after a failed start reports trouble of its own.
  size_t errors = 0;
  for (size_t p = r.err.find(" ERROR "); p != std::string::npos; p = r.err.find(" ERROR ", p + 1)) ++errors;
  EXPECT_EQ(errors, 2u) << r.err;
  EXPECT_EQ(first.stop(), 0);
  pd_test::remove_tree(dir);
}

TEST(PdCli, ASecondServerOnTheDataDirectorySaysItWaitsThenStarts) {
  pd_test::PdServer first, second;
  ASSERT_TRUE(first.start()) << first.log();
  pd_test::ServerOptions o;
  // The default arguments are off because the data directory must be the first server's. Waiting
  // for readiness is off too: the second server cannot become ready while the first one holds the
  // database.
  o.default_args = false;
  o.wait_ready = false;
  o.args = {"-s", "-l", "127.0.0.1", "-p", std::to_string(second.port()), "-d", first.data_dir()};
  ASSERT_TRUE(second.start(o));
  EXPECT_TRUE(second.wait_log("is in use by another process; waiting for it to end", 20000)) << second.log();
  // Stopping the first server frees the database. The second must go on from there without being
  // started again.
  EXPECT_EQ(first.stop(), 0) << first.log();
  EXPECT_TRUE(second.wait_log("Server on: 127.0.0.1:" + std::to_string(second.port()), 20000)) << second.log();
  // Waiting is not an error, so nothing in the second server's log may be marked as one.
  EXPECT_EQ(second.log().find("ERROR"), std::string::npos) << second.log();
  EXPECT_EQ(second.stop(), 0) << second.log();
}

// A signal while the second server waits for the database ends its start-up at once; the
// first one goes on serving.
TEST(PdCli, ASignalWhileWaitingForTheDatabaseStopsTheStartUp) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Each signal gets a new pair of servers, since both are stopped by the end of the round.
    pd_test::PdServer first, second;
    ASSERT_TRUE(first.start()) << first.log();
    pd_test::ServerOptions o;
    o.default_args = false;
    o.wait_ready = false;
    o.args = {"-s", "-l", "127.0.0.1", "-p", std::to_string(second.port()), "-d", first.data_dir()};
    ASSERT_TRUE(second.start(o));
    // The signal must arrive during the wait and not before it, so the test goes on only once the
    // log shows the wait has begun.
    ASSERT_TRUE(second.wait_log("is in use by another process; waiting for it to end", 20000)) << second.log();
    // A start-up ended on request exits with 0, unlike the failed starts above, which exit with 1.
    EXPECT_EQ(second.stop(sig, 20000), 0) << second.log();
    EXPECT_NE(second.log().find("Start-up stopped by a signal"), std::string::npos) << second.log();
    EXPECT_EQ(second.log().find("Server on:"), std::string::npos) << second.log();
    // Any HTTP status will do here: an answer is enough to show that the first server is alive.
    EXPECT_NE(first.get("/login.html").status, 0);
    EXPECT_EQ(first.stop(), 0) << first.log();
  }
}

// `velmo -s -p <port>` as the README shows it: the proxy's port answers on loopback.
TEST(PdCli, BehindAProxyItListensOnLoopbackByDefault) {
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  o.default_args = false;
  // There is no -l among the arguments, so the address in the log is the program's own default.
  o.args = {"-s", "-p", std::to_string(s.port()), "-d", s.data_dir()};
  ASSERT_TRUE(s.start(o)) << s.log();
  EXPECT_NE(s.log().find("Server on: 127.0.0.1:" + std::to_string(s.port())), std::string::npos) << s.log();
  EXPECT_EQ(s.get("/login.html").status, 200) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
}

TEST(PdErrors, EveryTextEndsWithItsName) {
  // The table is built from PD_ERROR_LIST itself: each entry becomes its code and its name as a
  // string. A new error is therefore checked without being added here.
  struct Entry {
    uint32_t code;
    const char *name;
  } entries[] = {
#define PD_X(code, name, text) {code, #name},
      PD_ERROR_LIST(PD_X)
#undef PD_X
  };
  // Pins the size of the list, so adding or removing an error has to be confirmed here as well.
  ASSERT_EQ(sizeof entries / sizeof entries[0], 16u);
  for (auto &e : entries) {
    const char *text = pd_ecode_explain(nullptr, e.code);
    ASSERT_NE(text, nullptr) << e.code;
    std::string t = text;
    // 170002's own text lacks its opening parenthesis; it is kept as the system has it.
    std::string tail = e.code == PD_ERROR_INVALID_JWT ? std::string(" ") + e.name + ")" : std::string("(") + e.name + ")";
    EXPECT_GE(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << t;
  }
  // A code without a text gives null, not a general message.
  EXPECT_EQ(pd_ecode_explain(nullptr, 170023), nullptr);
  // The worker's codes in this range are the media wing's: each code has one explainer.
  for (uint32_t c = 170000; c <= 170025; ++c)
    EXPECT_FALSE(pd_ecode_explain(nullptr, c) && wrc_ecode_explain(nullptr, c)) << c;
  // These seven codes have their texts in the media wing. Together with the loop above, this means
  // pd_ecode_explain has to return null for them.
  for (uint32_t c = 170006; c <= 170012; ++c) EXPECT_NE(wrc_ecode_explain(nullptr, c), nullptr) << c;
  EXPECT_EQ(pd_ecode_explain(nullptr, 170000), nullptr);
  EXPECT_EQ(pd_ecode_explain(nullptr, 170025), nullptr);
  EXPECT_STREQ(pd_ecode_explain(nullptr, 170024), "Media file processing error (PD_ERROR_MEDIA_PROCESSING)");
}

}  // namespace

namespace {

// A first start without a password says how to set one; with one it does not.
TEST(PdCli, ALockedAdministratorIsReportedAtStartUp) {
  // One server object is started three times: without a password, with one, and without again. The
  // last start finds the stored password, so the data must survive between runs. The checks that
  // the notice is absent need log() to cover the latest run alone.
  const std::string notice = "The administrator account \"admin\" has no password yet";
  pd_test::PdServer s;
  ASSERT_TRUE(s.start()) << s.log();
  // Stopped before the log is read, so the search covers the whole run.
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_NE(s.log().find(notice), std::string::npos) << s.log();
  EXPECT_NE(s.log().find("`-a -`"), std::string::npos) << s.log();
  EXPECT_NE(s.log().find("VELMO_ADMIN_PASSWORD"), std::string::npos) << s.log();
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", "Adm1n-Secret-Pass"}};
  ASSERT_TRUE(s.start(o)) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(s.log().find(notice), std::string::npos) << s.log();
  ASSERT_TRUE(s.start()) << s.log();  // the password stays set
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(s.log().find(notice), std::string::npos) << s.log();
}

// Once read, the password leaves the process's environment as the kernel shows it, name and
// value; the other variables stay.
TEST(PdCli, AdminPasswordLeavesTheEnvironment) {
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  o.env = {{"VELMO_ADMIN_PASSWORD", "Adm1n-Secret-Pass"}, {"VELMO_TEST_MARK", "kept"}};
  ASSERT_TRUE(s.start(o)) << s.log();
  // Linux shows here the memory that held the variables when the process started. Removing a
  // variable with unsetenv leaves its text there, so this passes only if that memory itself is
  // overwritten.
  std::string environ_text = pd_test::file_read("/proc/" + std::to_string(s.pid()) + "/environ");
  // The marker proves that the file was read and that the other variables were not wiped along
  // with the password.
  EXPECT_NE(environ_text.find("VELMO_TEST_MARK=kept"), std::string::npos);
  EXPECT_EQ(environ_text.find("Adm1n-Secret-Pass"), std::string::npos);
  EXPECT_EQ(environ_text.find("VELMO_ADMIN_PASSWORD"), std::string::npos);
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(s.log().find("has no password yet"), std::string::npos) << "the password was still used: " << s.log();
}

// The administrator password reaches the server from standard input or the environment,
// opens the account, and shows in no log line.
TEST(PdCli, AdminPasswordFromStdinOrEnvironmentSignsIn) {
  // Holds one way of passing the password and the options for it. Each case gets a new server, so
  // the account cannot have been opened by the case before.
  struct Case {
    const char *how;
    pd_test::ServerOptions opts;
  } cases[2];
  cases[0].how = "stdin";
  cases[0].opts.args = {"-a", "-"};
  // The line break ends the input and is not part of the password: the login below sends the text
  // without it.
  cases[0].opts.stdin_text = "Adm1n-Secret-Pass\n";
  cases[1].how = "environment";
  cases[1].opts.env = {{"VELMO_ADMIN_PASSWORD", "Adm1n-Secret-Pass"}};
  for (auto &c : cases) {
    pd_test::PdServer s;
    ASSERT_TRUE(s.start(c.opts)) << c.how << "\n" << s.log();
    // Both posts carry the server's own address as their origin, so the password is the one thing
    // that differs between them.
    std::string origin = "Origin: http://127.0.0.1:" + std::to_string(s.port()) + "\r\n";
    auto ok = s.post("/login.html", "__username__=admin&__password__=Adm1n-Secret-Pass",
                     "application/x-www-form-urlencoded", origin);
    EXPECT_EQ(ok.status, 302) << c.how << "\n" << ok.raw;
    EXPECT_FALSE(ok.cookie().empty()) << c.how;
    auto bad = s.post("/login.html", "__username__=admin&__password__=wrong", "application/x-www-form-urlencoded",
                      origin);
    // A refused login is told by the missing session cookie; its status is left open.
    EXPECT_TRUE(bad.cookie().empty()) << c.how << "\n" << bad.raw;
    EXPECT_EQ(s.stop(), 0) << s.log();
    // Read after the stop, so the lines from start-up, both logins and the shutdown are searched.
    EXPECT_EQ(s.log().find("Adm1n-Secret-Pass"), std::string::npos) << s.log();
  }
}

}  // namespace
