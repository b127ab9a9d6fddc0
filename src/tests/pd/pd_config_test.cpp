// Configuration: list entries, ports, every kind of key with its bounds, precedence between
// the command line and the file, variables, secrets kept out of the log, long lines, the
// log-escaping helper; and from outside, a config file with variables and a bad value.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/acme/acme.h"
#include "core/assets/pd_assets.h"
#include "core/pd_db_init.h"
#include "core/pd_log_limit.h"
#include "core/pd_task_worker.h"
#include "core/pdh_basic.h"
#include "core/pdh_uploads.h"
#include "core/pdh_ws.h"
#include "core/upd/upd.h"
#include "kelu.h"
#include "pd_server.h"
#include "rec/rec_conf.h"
#include "room/rct_room.h"
#include "room/rct_room_recording.h"
#include "top/pd_config.h"
#include "top/pd_media_conf.h"
#include "utils/pd_log.h"
#include "wb/wb.h"
#include "zvhmap.h"
#include "zvxstr.h"

namespace {

// A fresh record with its log captured.
class Cfg : public ::testing::Test {
 protected:
  // The log goes to memory before pd_config_init runs, so whatever a test triggers later can be
  // searched as text through log(). The stream has to exist before zvlog is pointed at opts_,
  // since opts_.out is where the default log function writes.
  void SetUp() override {
    // open_memstream owns the growth of the buffer and brings log_buf_ and log_len_ up to date
    // only on fflush or fclose; the memory itself is ours to free once the stream is closed.
    log_ = open_memstream(&log_buf_, &log_len_);
    opts_.out = log_;
    zvlog_set_fn(zvlog_default_fn, &opts_);
    env = new pd_env();
    char prog[] = "velmo";
    // A writable array, not a literal, because argv is char ** as in main, with a null after the
    // last argument.
    char *argv[] = {prog, nullptr};
    ASSERT_EQ(pd_config_init(env, 1, argv), 0u);
  }
  // The order matters: the record is disposed of while the logger still has a stream, the logger
  // is detached before that stream closes, and the buffer is freed last because fclose may still
  // write to it.
  void TearDown() override {
    pd_config_env_dispose(env);
    delete env;
    zvlog_set_fn(nullptr, nullptr);
    fclose(log_);
    free(log_buf_);
  }
  // Without the flush the pointer and length may lag behind what was logged. The copy holds
  // everything since SetUp: reset() does not clear it, so in a table test the messages of earlier
  // cases are still there.
  std::string log() {
    fflush(log_);
    return std::string(log_buf_, log_len_);
  }
  // Runs the command line parser as if "velmo" had been started with these arguments. The action
  // in the returned status tells whether the start goes on (PD_CONFIG_GO).
  pd_config_status args(std::vector<std::string> a) {
    std::vector<std::string> all = {"velmo"};
    all.insert(all.end(), a.begin(), a.end());
    std::vector<char *> argv;
    for (auto &s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    pd_config_status st;
    EXPECT_EQ(pd_config_args(env, (int)all.size(), argv.data(), &st), 0u);
    // Keeps the strings alive as long as the fixture, so pointers into argv stay usable after this
    // call. Moving the vector hands over its storage, so the strings do not move and the addresses
    // taken above remain right.
    held_.push_back(std::move(all));
    return st;
  }
  // Parses the text, then checks the router options as a whole, which can only be done once every
  // line is read. The check runs only after a parse without error, so a nonzero result may come
  // from either step; the log message tells which. Repeated calls add to the same record.
  zvrc parse(const std::string &text, pd_config_status *st = nullptr) {
    pd_config_status s;
    zvrc rc = pd_config_text_parse(env, text.data(), text.size(), "test.ini", st ? st : &s);
    if (!rc) rc = pd_config_router_options_check(env);
    return rc;
  }
  // A fresh record for the next case of a table.
  void reset() {
    // Same steps as TearDown and SetUp take for the record, but the log stream stays open. An
    // ASSERT that fails here leaves only this function, not the test that called it.
    pd_config_env_dispose(env);
    delete env;
    env = new pd_env();
    char prog[] = "velmo";
    char *argv[] = {prog, nullptr};
    ASSERT_EQ(pd_config_init(env, 1, argv), 0u);
  }
  // Fills in what neither the command line nor the file has set, so tests call it after args() and
  // parse(). Without it a record shows only what was read: the HTTP port, for one, is still 0.
  pd_config_status defaults() {
    pd_config_status st;
    EXPECT_EQ(pd_config_defaults(env, &st), 0u);
    return st;
  }

  pd_env *env = nullptr;

 private:
  FILE *log_ = nullptr;
  char *log_buf_ = nullptr;
  size_t log_len_ = 0;
  zvlog_default_opts opts_{};
  // Argument strings of each args() call, one vector per call.
  std::vector<std::vector<std::string>> held_;
};

// Lets a null C string be compared and printed. Null becomes "(none)" and so differs from an empty
// string, which matters where the parser must leave a part unset.
std::string s(const char *t) {
  return t ? t : "(none)";
}

TEST_F(Cfg, ListEntriesSplitIntoUserPasswordHostPortAndParameters) {
  struct Case {
    const char *text, *user, *password, *host;
    int port;
    const char *params;
  } cases[] = {
      {"alice:s3cret@turn.example.org:3478?transport=udp", "alice", "s3cret", "turn.example.org", 3478, "transport=udp"},
      {"alice:s3cret@turn.example.org?transport=udp", "alice", "s3cret", "turn.example.org", 0, "transport=udp"},
      {"stun.example.org:19302", nullptr, nullptr, "stun.example.org", 19302, nullptr},
      {"10.0.0.1@203.0.113.5", "10.0.0.1", nullptr, "203.0.113.5", 0, nullptr},
      {"bob@host", "bob", nullptr, "host", 0, nullptr},
      {"bob:@host:99", "bob", nullptr, "host", 99, nullptr},
      {"host:0", nullptr, nullptr, "host:0", 0, nullptr},
      {"auto", nullptr, nullptr, "auto", 0, nullptr},
  };
  for (auto &c : cases) {
    // Dropping the head makes the entry just parsed the one that is looked at below, not one left
    // by an earlier case.
    env->servers = nullptr;
    ASSERT_EQ(pd_config_list_parse(env, PD_LIST_ICE_SERVER, c.text, strlen(c.text)), 0u);
    const pd_list_entry *e = env->servers;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, PD_LIST_ICE_SERVER);
    EXPECT_EQ(s(e->user), s(c.user)) << c.text;
    EXPECT_EQ(s(e->password), s(c.password)) << c.text;
    EXPECT_EQ(s(e->host), s(c.host)) << c.text;
    EXPECT_EQ(e->port, c.port) << c.text;
    EXPECT_EQ(s(e->params), s(c.params)) << c.text;
  }
}

// The whole text must be digits: a sign, a leading space, a trailing letter or an empty string is
// refused, and so is a number far too long for 32 bits, which must not wrap round into the valid
// range.
TEST(PdConfigPort, OnlyDecimalOneTo65535) {
  struct Case {
    const char *text;
    bool ok;
    int32_t value;
  } cases[] = {{"1", true, 1},      {"65535", true, 65535}, {"8080", true, 8080}, {"0", false, 0},
               {"65536", false, 0}, {"-1", false, 0},       {"+80", false, 0},    {"80x", false, 0},
               {"", false, 0},      {" 80", false, 0},      {"99999999999999999999", false, 0}};
  for (auto &c : cases) {
    int32_t v = 0;
    EXPECT_EQ(pd_config_port_parse(c.text, &v), c.ok) << c.text;
    // The output is compared only on success; what it holds after a refusal is not part of the
    // contract tested here.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST_F(Cfg, KeysKeepTheirBoundsAndDefaults) {
  // Mixes values in and out of bounds, so each line either sticks or falls back. Threshold -200,
  // max_entries 0 and interval_ms 100 under [alo] end as -55, 16 and 800, while 250 under [aso] is
  // kept. Spaces around "..", ";" and "," must not matter, and YES and on both count as true. A
  // value out of bounds is no parse error, hence the 0.
  ASSERT_EQ(parse("[alo]\nthreshold = -200\nmax_entries = 0\ninterval_ms = 100\n"
                  "[aso]\ninterval_ms = 250\ndisabled = YES\n"
                  "[uploads]\nmax_size = 10\n"
                  "[rtc]\nports = 30000 .. 40000\n"
                  "[recording]\nports = 62000..62099\n"
                  "[room]\nmax_history_sessions = 2000\nmax_history_rooms = 7\n"
                  "[worker]\nmax_workers = auto\nidle_timeout_sec = -5\ncommand_timeout_sec = -1\n"
                  "log_tags = info; ice ,dtls\n"
                  "[whiteboard]\nroom_data_ttl_sec = 3600\npublic_available = on\n"
                  "[periodic_worker]\ncheck_timeout_sec = 60\n"
                  "[private_overlays]\nroots = a , b ,c\n"),
            0u);
  // Here the file is read before the arguments; defaults() comes last in either order, as it must
  // see what both have set.
  ASSERT_EQ(args({"-s"}).action, PD_CONFIG_GO);
  ASSERT_EQ(defaults().action, PD_CONFIG_GO);
  EXPECT_EQ(rct_room_conf_get()->alo_threshold, -55);
  EXPECT_EQ(rct_room_conf_get()->alo_max_entries, 16);
  EXPECT_EQ(rct_room_conf_get()->alo_interval_ms, 800);
  EXPECT_EQ(rct_room_conf_get()->aso_interval_ms, 250);
  EXPECT_TRUE(rct_room_conf_get()->aso_disabled);
  // The file gives MiB and the record holds bytes: 10 * 1048576 = 10485760.
  EXPECT_EQ(pdh_uploads_conf_get()->max_size, 10485760);
  EXPECT_EQ(pd_media_conf_record()->rtc_port_min, 30000);
  EXPECT_EQ(pd_media_conf_record()->rtc_port_max, 40000);
  EXPECT_EQ(rct_room_recording_conf_get()->port_min, 62000);
  EXPECT_EQ(rct_room_recording_conf_get()->port_max, 62099);
  // 2000 is over the limit and falls back to 16, while the 7 below is in range and stays.
  EXPECT_EQ(rct_room_conf_get()->max_history_sessions, 16);
  EXPECT_EQ(rct_room_conf_get()->max_history_rooms, 7);
  EXPECT_EQ(pd_media_conf_record()->worker_idle_timeout_sec, 300);
  EXPECT_EQ(pd_media_conf_record()->worker_command_timeout_sec, 30);
  // "auto" depends on the machine, so only the lower bound can be checked.
  EXPECT_GE(pd_media_conf_record()->max_workers, 1);
  // The tags become an array ended by a null pointer. "info; ice ,dtls" gives three trimmed
  // entries, with both separators accepted in one list.
  ASSERT_NE(pd_media_conf_record()->worker_log_tags, nullptr);
  EXPECT_STREQ(pd_media_conf_record()->worker_log_tags[0], "info");
  EXPECT_STREQ(pd_media_conf_record()->worker_log_tags[1], "ice");
  EXPECT_STREQ(pd_media_conf_record()->worker_log_tags[2], "dtls");
  EXPECT_EQ(pd_media_conf_record()->worker_log_tags[3], nullptr);
  EXPECT_EQ(wb_conf_get()->room_data_ttl_sec, 3600);
  EXPECT_TRUE(wb_conf_get()->public_available);
  EXPECT_EQ(pd_periodic_conf_get()->check_timeout_sec, 60);
  EXPECT_STREQ(pd_assets_conf_get()->private_roots[0], "a");
  EXPECT_STREQ(pd_assets_conf_get()->private_roots[2], "c");
  // Defaults of what was not configured.
  EXPECT_STREQ(pd_media_conf_record()->worker_log_level, "warn");
  EXPECT_EQ(rct_room_conf_get()->idle_timeout_sec, 60);
  EXPECT_EQ(pdh_ws_conf_get()->idle_timeout_sec, 60);
  // Thirty days in seconds (30 * 86400); the guest sessions below get one day and the gauges 31
  // days.
  EXPECT_EQ(pd_periodic_conf_get()->expire_session_timeout_sec, 2592000);
  EXPECT_EQ(pd_periodic_conf_get()->expire_guest_session_timeout_sec, 86400);
  EXPECT_EQ(pd_periodic_conf_get()->expire_ws_ticket_timeout_sec, 300);
  EXPECT_EQ(pd_periodic_conf_get()->dispose_gauges_older_than_sec, 2678400);
  EXPECT_EQ(pdh_conf_get()->session_cookies_max_age, 2592000);
  EXPECT_EQ(rct_room_recording_conf_get()->max_processes, 32);
  EXPECT_EQ(rct_room_recording_conf_get()->max_processes_per_owner, 16);
  EXPECT_STREQ(rec_conf_get()->dir, "./recordings");
  EXPECT_STREQ(pdh_uploads_conf_get()->dir, "./uploads");
  EXPECT_STREQ(acme_conf_get()->endpoint, PD_ACME_DIRECTORY_DEFAULT);
  // With no ffmpeg configured the path is that of the running executable itself.
  EXPECT_STREQ(rec_conf_get()->ffmpeg, env->exe_path);
  EXPECT_TRUE(env->log_report_errors);
  // These three belong together: with -s the server speaks plain HTTP on 8080 and has no redirect
  // port. Without -s the defaults are 443 and 80, as HttpsDefaultsPortsAndRedirect shows.
  EXPECT_EQ(pdh_conf_get()->port, 8080);
  EXPECT_FALSE(pdh_conf_get()->https);
  EXPECT_EQ(pdh_conf_get()->https_redirect_port, 0);
  ASSERT_NE(pd_media_conf_record()->router_options, nullptr);
  // The router options get a default too, kept as JSON text. The search is for the exact spelling,
  // quotes and space included, so a change in formatting fails here as well.
  EXPECT_NE(std::string(pd_media_conf_record()->router_options).find("\"profile-level-id\": \"42e01f\""), std::string::npos)
      << pd_media_conf_record()->router_options;
}

TEST_F(Cfg, OutsideFacingKeysAndTheirDefaults) {
  ASSERT_EQ(args({"-s"}).action, PD_CONFIG_GO);
  ASSERT_EQ(defaults().action, PD_CONFIG_GO);
  EXPECT_EQ(pdh_conf_get()->trusted_proxies, nullptr) << "loopback";
  EXPECT_EQ(pdh_conf_get()->public_domain, nullptr);
  EXPECT_EQ(pdh_conf_get()->conns_per_address_max, 256);
  // No fixed number is expected for the default, only a count from 1 to 4.
  EXPECT_GE(pdh_conf_get()->signin_threads, 1);
  EXPECT_LE(pdh_conf_get()->signin_threads, 4);
  EXPECT_EQ(pdh_conf_get()->signin_queue, 64);

  struct {
    const char *text;
    // A threads value of -1 means that no exact count is expected, just at least one thread.
    int32_t conns, threads, queue;
  } cases[] = {
      {"connections_per_address = 12\nsignin_threads = 3\nsignin_queue = 9\n", 12, 3, 9},
      {"connections_per_address = 0\n", 0, -1, 64},  // no cap
      {"connections_per_address = -4\nsignin_threads = 0\nsignin_queue = -1\n", 256, -1, 64},
      {"signin_threads = 65\nsignin_queue = 100001\n", 256, -1, 64},
  };
  // Zero is a real setting for connections_per_address, while -4 is out of range and gives 256.
  // For signin_threads both 0 and 65 are refused, and for signin_queue -1 and 100001 are, which
  // leaves 64.
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    pd_config_env_dispose(env);
    delete env;
    env = new pd_env();
    char prog[] = "velmo";
    char *argv[] = {prog, nullptr};
    ASSERT_EQ(pd_config_init(env, 1, argv), 0u);
    ASSERT_EQ(parse(std::string("[main]\ntrusted_proxies = 10.0.0.0/8, ::1\ndomain = meet.example.org\n") + c.text), 0u);
    ASSERT_EQ(args({"-s"}).action, PD_CONFIG_GO);
    ASSERT_EQ(defaults().action, PD_CONFIG_GO);
    // The proxy list is kept as the text given, comma and space included; it is not split at this
    // stage.
    EXPECT_STREQ(pdh_conf_get()->trusted_proxies, "10.0.0.0/8, ::1");
    EXPECT_STREQ(pdh_conf_get()->public_domain, "meet.example.org");
    EXPECT_EQ(pdh_conf_get()->conns_per_address_max, c.conns);
    if (c.threads > 0) EXPECT_EQ(pdh_conf_get()->signin_threads, c.threads);
    else EXPECT_GE(pdh_conf_get()->signin_threads, 1);
    EXPECT_EQ(pdh_conf_get()->signin_queue, c.queue);
  }
}

// The signalling channel's command threads: a bounded count, 16 when unset or out of bounds.
TEST_F(Cfg, WsCommandThreadsAreBounded) {
  // 1023 and 1024 stand on either side of the upper bound, 0 just under the lower one. The empty
  // text is the unset case.
  struct {
    const char *ini;
    int32_t threads;
  } cases[] = {{"", 16}, {"[ws]\ncommand_threads = 4\n", 4}, {"[ws]\ncommand_threads = 1023\n", 1023},
               {"[ws]\ncommand_threads = 0\n", 16}, {"[ws]\ncommand_threads = -3\n", 16},
               {"[ws]\ncommand_threads = 1024\n", 16}};
  for (auto &c : cases) {
    reset();
    ASSERT_EQ(parse(c.ini), 0u) << c.ini;
    ASSERT_EQ(args({"-s"}).action, PD_CONFIG_GO);
    ASSERT_EQ(defaults().action, PD_CONFIG_GO) << c.ini;
    EXPECT_EQ(pdh_ws_conf_get()->command_threads, c.threads) << c.ini;
  }
}

// The two sources do not rank the same for every key: -p beats the port in the file, but the
// file's data and domain_name beat -d and -n. The arguments are read first here, so the file has
// to leave the port alone when it finds one already set.
TEST_F(Cfg, CommandLineAndFileTakePrecedenceAsDocumented) {
  ASSERT_EQ(args({"-p", "9000", "-d", "/from/args", "-n", "args.example.org"}).action, PD_CONFIG_GO);
  ASSERT_EQ(parse("[main]\nport = 8000\ndata = /from/file\ndomain_name = file.example.org\n"
                  "https_redirect_port = none\n"),
            0u);
  ASSERT_EQ(defaults().action, PD_CONFIG_GO);
  EXPECT_EQ(pdh_conf_get()->port, 9000);
  EXPECT_STREQ(env->data_dir, "/from/file");
  EXPECT_STREQ(pdh_conf_get()->domain_name, "file.example.org");
  EXPECT_TRUE(pdh_conf_get()->https);
  // "none" is stored as -1 to keep it apart from 0, which means unset and would let defaults()
  // choose a redirect port.
  EXPECT_EQ(pdh_conf_get()->https_redirect_port, -1);
}

// Behind a proxy the HTTP port listens on loopback unless told otherwise; an -l address is
// the media's whole listen list ("auto" in a list stands for the detected address).
TEST_F(Cfg, ListenAddressesBehindAProxyAndWithL) {
  struct Case {
    std::vector<std::string> args;
    std::string ini;
    std::string host;    // "detected": the detected address
    std::string listen;  // the media listen entries, [listen@]host, space separated
  } cases[] = {
      {{"-s"}, "", "127.0.0.1", "auto"},
      {{"-s", "-p", "8081"}, "", "127.0.0.1", "auto"},
      {{"-s", "-l", "10.1.2.3"}, "", "10.1.2.3", "10.1.2.3"},
      {{"-s", "-l", "10.1.2.3@203.0.113.5"}, "", "10.1.2.3", "10.1.2.3@203.0.113.5"},
      {{"-s", "-l", "auto"}, "", "detected", "auto"},
      {{"-s"}, "[main]\nhost = auto\n", "detected", "auto"},
      {{"-s"}, "[main]\nhost = 10.9.9.9\n", "10.9.9.9", "auto"},
      {{"-s", "-l", "10.1.2.3"}, "[rtc]\nlisten_announced_ips = 10.4.4.4@198.51.100.7\n", "10.1.2.3",
       "10.1.2.3 10.4.4.4@198.51.100.7"},
      {{"-n", "velmo.test"}, "", "detected", "auto"},
      {{"-s"}, "[rtc]\nlisten_announced_ips = 127.0.0.1,10.250.77.1@203.0.113.9 , 10.4.4.4\n", "127.0.0.1",
       "127.0.0.1 10.250.77.1@203.0.113.9 10.4.4.4"},
  };
  for (auto &c : cases) {
    reset();
    // Names the case in each failure message, since the loop has no other label.
    std::string what = ::testing::PrintToString(c.args) + " " + c.ini;
    ASSERT_EQ(args(c.args).action, PD_CONFIG_GO) << what;
    if (!c.ini.empty()) {
      ASSERT_EQ(parse(c.ini), 0u) << what;
    }
    ASSERT_EQ(defaults().action, PD_CONFIG_GO) << what;
    // The detected address differs from machine to machine, so the expected value is read back
    // from the record.
    std::string host = c.host == "detected" ? s(env->detected_ip) : c.host;
    EXPECT_EQ(s(env->host), host) << what;
    std::string listen;
    // Writes the listen entries back as text in list order, so one comparison covers number, order
    // and content. The same list also holds servers of other kinds, which are passed over.
    for (const pd_list_entry *e = env->servers; e; e = e->next) {
      if (e->kind != PD_LIST_LISTEN) continue;
      if (!listen.empty()) listen += " ";
      listen += e->user ? std::string(e->user) + "@" + s(e->host) : s(e->host);
    }
    EXPECT_EQ(listen, c.listen) << what;
  }
}

// No arguments are parsed: without -s, HTTPS is what defaults() chooses, with 443 for the port and
// 80 for the redirect.
TEST_F(Cfg, HttpsDefaultsPortsAndRedirect) {
  ASSERT_EQ(parse("[main]\ncert_file = /c.pem\ncert_key_file = /k.pem\n"), 0u);
  ASSERT_EQ(defaults().action, PD_CONFIG_GO);
  EXPECT_TRUE(pdh_conf_get()->https);
  EXPECT_EQ(pdh_conf_get()->port, 443);
  EXPECT_EQ(pdh_conf_get()->https_redirect_port, 80);
}

TEST_F(Cfg, RouterOptionsOverSeveralLinesFormOneDocument) {
  ASSERT_EQ(parse("[worker]\nrouter_options = {\"codecs\": [\n  {\"kind\": \"audio\"}\n  ]}\n"), 0u);
  ASSERT_NE(pd_media_conf_record()->router_options, nullptr);
  // The value goes on over the following lines until the JSON is complete, and the line breaks
  // between them are not kept.
  EXPECT_EQ(std::string(pd_media_conf_record()->router_options).find("\n  ]}"), std::string::npos);
  EXPECT_NE(std::string(pd_media_conf_record()->router_options).find("\"kind\": \"audio\""), std::string::npos) << pd_media_conf_record()->router_options;
  // A new record is needed so that the broken value below does not meet the good one from above.
  pd_config_env_dispose(env);
  delete env;
  env = new pd_env();
  char prog[] = "velmo";
  char *argv[] = {prog, nullptr};
  ASSERT_EQ(pd_config_init(env, 1, argv), 0u);
  // The array is never closed, so the text ends inside the value. That is an error and not a
  // skipped key, and the message names the key.
  EXPECT_NE(parse("[worker]\nrouter_options = {\"codecs\": [\n"), 0u);
  EXPECT_NE(log().find("Invalid JSON data for key: router_options"), std::string::npos) << log();
}

TEST_F(Cfg, RouterOptionsNoRouterCanBeMadeFromAreRefused) {
  // Both values are well-formed JSON, so it is their meaning that fails: the first has an array
  // where an object is needed, the second asks for payload type 9 for PCMA, the static RTP number
  // of G722, which is listed next to it.
  const char *cases[] = {
      "[worker]\nrouter_options = [{\"codecs\": []}]\n",
      "[worker]\nrouter_options = {\"codecs\": [{\"kind\": \"audio\", \"mimeType\": \"audio/PCMA\", "
      "\"clockRate\": 8000, \"preferredPayloadType\": 9}, {\"kind\": \"audio\", \"mimeType\": \"audio/G722\", "
      "\"clockRate\": 8000}]}\n",
  };
  for (const char *text : cases) {
    SCOPED_TRACE(text);
    pd_config_env_dispose(env);
    delete env;
    env = new pd_env();
    char prog[] = "velmo";
    char *argv[] = {prog, nullptr};
    ASSERT_EQ(pd_config_init(env, 1, argv), 0u);
    // parse() includes the router options check, so a refusal by that check shows in this result
    // too.
    EXPECT_NE(parse(text), 0u);
    EXPECT_NE(log().find("Invalid router options"), std::string::npos) << log();
  }
}

TEST_F(Cfg, HeadersSectionsAndValuesThatAreSkipped) {
  // Either quote may enclose a header's name or value, but it must be closed by the same one: the
  // X-C line is dropped. Section names are case-sensitive, so port = 1 under [Main] has no effect.
  // All of this is only warned of and the parse still returns 0.
  ASSERT_EQ(parse("[main]\nhttp_header = \"X-A\" 'one'\nhttp_header = 'X-B' \"two\"\nhttp_header = \"X-C\" 'x\n"
                  "[public_overlays]\n/a.js = /one.js\n/a.js = /two.js\n"
                  "[Main]\nport = 1\n[nosuch]\nk = v\n[log]\nverbose = maybe\nnokey = 1\n"),
            0u);
  ASSERT_NE(pdh_conf_get()->http_headers, nullptr);
  // New headers are put at the head of the list, so the order is the reverse of the file's.
  EXPECT_STREQ(pdh_conf_get()->http_headers->name, "X-B");
  EXPECT_STREQ(pdh_conf_get()->http_headers->value, "two");
  ASSERT_NE(pdh_conf_get()->http_headers->next, nullptr);
  EXPECT_STREQ(pdh_conf_get()->http_headers->next->name, "X-A");
  EXPECT_EQ(pdh_conf_get()->http_headers->next->next, nullptr);
  // A repeated key replaces the earlier value.
  EXPECT_STREQ((const char *)zvhmap_get(pd_assets_conf_get()->public_overlays, "/a.js"), "/two.js");
  // Still 0 as defaults() has not run, which proves the line under [Main] was not taken.
  EXPECT_EQ(pdh_conf_get()->port, 0);
  EXPECT_FALSE(env->log_verbose);
  std::string l = log();
  EXPECT_NE(l.find("WARN"), std::string::npos);
  EXPECT_NE(l.find("Config: Unknown section: Main"), std::string::npos) << l;
  EXPECT_NE(l.find("Config: Unknown section: nosuch"), std::string::npos) << l;
  EXPECT_NE(l.find("Config: Wrong [log] section property verbose value"), std::string::npos) << l;
  EXPECT_NE(l.find("Config: Unknown [log] section property nokey"), std::string::npos) << l;
  // An accepted line is logged as section:key=value, with the value as written.
  EXPECT_NE(l.find("INFO: main:http_header=\"X-A\" 'one'"), std::string::npos) << l;
}

// [main] is shared by the process record, the HTTP front and the updates: each key reaches its
// owner's record, a key none of them knows is still unknown, and a fresh configuration starts
// every record at its defaults again.
TEST_F(Cfg, SharedSectionKeysReachTheirOwnersAndAFreshStartGoesBackToTheDefaults) {
  ASSERT_EQ(parse("[main]\nhost = 127.0.0.1\nport = 8443\nupdate_public_key = /k.pem\nsignin_queue = 9\n"
                  "nokey = 1\n[recording]\nmax_processes = 3\n"),
            0u);
  EXPECT_STREQ(env->host, "127.0.0.1");
  EXPECT_EQ(pdh_conf_get()->port, 8443);
  EXPECT_EQ(pdh_conf_get()->signin_queue, 9);
  EXPECT_STREQ(upd_config_get()->public_key_file, "/k.pem");
  EXPECT_EQ(rct_room_recording_conf_get()->max_processes, 3);
  EXPECT_NE(log().find("Config: Unknown [main] section property nokey"), std::string::npos) << log();
  // The module records are reached through their own getters and not through env, so a new pd_env
  // alone would not clear them; pd_config_init has to. The port goes back to 0 and not 8080,
  // because that value is only filled in by defaults().
  reset();
  EXPECT_EQ(pdh_conf_get()->port, 0);
  EXPECT_EQ(pdh_conf_get()->signin_queue, 64);
  EXPECT_EQ(upd_config_get()->public_key_file, nullptr);
  EXPECT_EQ(rct_room_recording_conf_get()->max_processes, 32);
}

// Passwords in server entries, the database token and the content of router_options must not show
// up in the log, though each is stored in full for use.
TEST_F(Cfg, SecretsAreNotLogged) {
  ASSERT_EQ(parse("[servers]\nturn_servers = alice:Pa55word@turn.example.org:3478\n"
                  "[db]\naccess_token = T0ken-value\nbind = 127.0.0.1\n"
                  "[worker]\nrouter_options = {\"codecs\": [], \"secretish\": 1}\n"),
            0u);
  std::string l = log();
  EXPECT_EQ(l.find("Pa55word"), std::string::npos) << l;
  EXPECT_EQ(l.find("T0ken-value"), std::string::npos) << l;
  EXPECT_EQ(l.find("secretish"), std::string::npos) << l;
  // The counter-check: an ordinary key of the same section is logged, so the values above are
  // missing because they are held back and not because nothing was logged.
  EXPECT_NE(l.find("db:bind=127.0.0.1"), std::string::npos) << l;
  ASSERT_NE(env->servers, nullptr);
  EXPECT_STREQ(env->servers->password, "Pa55word");
  EXPECT_STREQ(pd_db_conf_get()->access_token, "T0ken-value");
}

// A host whose interfaces have none of the names detection scores (here: loopback only, in a
// network of its own) is told which setting to give.
TEST_F(Cfg, AnUndetectedAddressNamesTheSettingToSet) {
  // A new network namespace cannot be left again without trouble for the tests that follow, so it
  // is entered in a child. The child reports by exit status alone: 0 both messages found, 1 not
  // found, 2 no namespace to be had, 3 configuration stopped.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The first form needs privileges; the second gets them through a user namespace of its own,
    // where the system allows that.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(2);
    if (args({"-s"}).action != PD_CONFIG_GO || defaults().action != PD_CONFIG_GO) _exit(3);
    std::string l = log();
    // _exit and not exit: the child shares the parent's copied stdio buffers and exit handlers,
    // and must neither flush nor run them a second time.
    _exit(l.find("fallback to: 127.0.0.1") != std::string::npos &&
                  l.find("set [rtc] listen_announced_ips") != std::string::npos
              ? 0
              : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  // Being unable to make a namespace says nothing about the configuration, so that is a skip and
  // not a failure.
  if (WEXITSTATUS(st) == 2) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(Cfg, AShortDatabaseTokenIsWarnedOf) {
  // Lengths 1, 15 and 16: the warning stops at 16 characters.
  for (auto [token, warned] : std::vector<std::pair<std::string, bool>>{
           {"x", true}, {"0123456789abcde", true}, {"0123456789abcdef", false}}) {
    reset();
    ASSERT_EQ(parse("[db]\naccess_token = " + token + "\nbind = 127.0.0.1\n"), 0u);
    ASSERT_EQ(args({"-s"}).action, PD_CONFIG_GO);
    ASSERT_EQ(defaults().action, PD_CONFIG_GO);
    std::string l = log();
    // The message carries the length, and that keeps the cases apart in a log that is not cleared
    // between them: the last case looks for "only 16 characters", which the warnings for 1 and 15
    // do not match.
    EXPECT_EQ(l.find("access_token has only " + std::to_string(token.size()) + " characters") != std::string::npos, warned)
        << token << "\n" << l;
  }
}

// The file and the option each give a warning of their own, so the log shows where the request
// came from, even when both ask for the same thing.
TEST_F(Cfg, TruncationIsLoggedAtWarn) {
  ASSERT_EQ(parse("[db]\ntruncate = true\n"), 0u);
  ASSERT_EQ(args({"-t"}).action, PD_CONFIG_GO);
  std::string l = log();
  EXPECT_NE(l.find("WARN"), std::string::npos);
  EXPECT_NE(l.find("db:truncate=true: the database will be emptied"), std::string::npos) << l;
  EXPECT_NE(l.find("Option -t: the database will be emptied"), std::string::npos) << l;
  EXPECT_TRUE(pd_db_conf_get()->truncate);
}

TEST_F(Cfg, VariablesAreReplacedAndAMissingHomeStays) {
  const char *home = getenv("HOME");
  // A copy, because the pointer from getenv need not stay valid once the environment is changed.
  std::string saved = home ? home : "";
  unsetenv("HOME");
  // Set by hand, as text parsed from memory has no file whose directory could be used.
  env->config_file_dir = "/etc/velmo";
  ASSERT_EQ(parse("[recording]\ndir = {home}/rec\n[uploads]\ndir = {cwd}/up\n[main]\ndata = {config_file_dir}/d\n"
                  "forced_user = {program}\n"),
            0u);
  // Put back before the checks, and only if it was set at all, so later tests see the environment
  // they started with.
  if (home) setenv("HOME", saved.c_str(), 1);
  // A variable without a value stays in the text as written instead of becoming empty, which would
  // have turned this into "/rec".
  EXPECT_STREQ(rec_conf_get()->dir, "{home}/rec");
  EXPECT_EQ(std::string(pdh_uploads_conf_get()->dir), std::string(env->cwd) + "/up");
  EXPECT_STREQ(env->data_dir, "/etc/velmo/d");
  EXPECT_STREQ(env->forced_user, "velmo");
}

// A long line is refused as a whole and not cut, since a shortened value would be taken for the
// real one. The first text, with 150 characters of value, is still within the limit.
TEST_F(Cfg, ALineLongerThanTheReaderTakesIsRefusedWithLineAndKey) {
  std::string fits(190, 'a');
  ASSERT_EQ(parse("[main]\nforced_user = " + fits.substr(0, 150) + "\n"), 0u);
  EXPECT_EQ(env->forced_user, fits.substr(0, 150));
  zvrc rc = parse("[main]\n; comment\nforced_user = " + std::string(300, 'b') + "\nport = 1\n");
  EXPECT_NE(rc, 0u);
  std::string l = log();
  EXPECT_NE(l.find("test.ini: line 3 (key \"forced_user\") is longer than"), std::string::npos) << l;
  // Reading stops at the long line: port = 1 after it was not applied.
  EXPECT_EQ(pdh_conf_get()->port, 0);
}

TEST_F(Cfg, DatabaseFileIsTheLegacyOneWhenItExists) {
  std::string dir = pd_test::temp_dir();
  env->data_dir = dir.c_str();
  // -t is what later shows up as ZVKV_OPEN_TRUNCATE in the open flags.
  ASSERT_EQ(args({"-t"}).action, PD_CONFIG_GO);
  KELU_OPTS o;
  // With neither file in the directory the name is velmo.db.
  ASSERT_EQ(pd_config_db_opts(env, &o), 0u);
  EXPECT_EQ(std::string(o.kv.path), dir + "/velmo.db");
  EXPECT_EQ(o.kv.open_flags, ZVKV_OPEN_TRUNCATE);
  EXPECT_TRUE(o.kv.wal.enabled);
  EXPECT_FALSE(o.no_wal);
  EXPECT_EQ(o.kv.wal.savepoint_sec, 5u);
  // 200 MiB: 200 * 1048576.
  EXPECT_EQ(o.kv.wal.checkpoint_buffer_size, 209715200u);
  EXPECT_FALSE(o.http.enabled);
  // An empty file is enough, because only its existence decides. The second call looks again and
  // does not reuse the path of the first.
  pd_test::file_write(dir + "/pellidrome.db", "");
  ASSERT_EQ(pd_config_db_opts(env, &o), 0u);
  EXPECT_EQ(std::string(o.kv.path), dir + "/pellidrome.db");
  // The path is also kept in the record, and it must follow the change.
  EXPECT_STREQ(env->db_path, o.kv.path);
  pd_test::remove_tree(dir);
}

TEST_F(Cfg, AdminPasswordFromStdinOrEnvironmentNeverStaysInArgvOrEnv) {
  // Built here and not through args(), because the test has to look at argv[2] after the call.
  std::vector<std::string> a = {"velmo", "-a", "Argv-Pass"};
  std::vector<char *> argv;
  for (auto &x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  setenv("VELMO_ADMIN_PASSWORD", "Env-Pass", 1);
  pd_config_status st;
  ASSERT_EQ(pd_config_args(env, 3, argv.data(), &st), 0u);
  EXPECT_STREQ(env->admin_password, "Argv-Pass");  // -a wins
  // Arguments of a running process can be read by others on the machine, so the parser wipes the
  // password once it has its own copy.
  EXPECT_EQ(std::string(argv[2]).find("Argv"), std::string::npos);
  // The variable is removed even when -a wins and its value is not used.
  EXPECT_EQ(getenv("VELMO_ADMIN_PASSWORD"), nullptr);
  // The record's copy is on the heap. It is freed and set to null so that the next call finds no
  // password and turns to the environment.
  free(env->admin_password);
  env->admin_password = nullptr;
  // Set again, since the first call removed it.
  setenv("VELMO_ADMIN_PASSWORD", "Env-Pass", 1);
  ASSERT_EQ(args({"-s"}).action, PD_CONFIG_GO);
  EXPECT_STREQ(env->admin_password, "Env-Pass");
  EXPECT_EQ(getenv("VELMO_ADMIN_PASSWORD"), nullptr);
}

// Control characters become \x and two hex digits, quote and backslash get a backslash, and valid
// UTF-8 passes unchanged. In "bad\xc3(" the lead byte lacks its continuation, so that byte alone
// is escaped and the "(" is kept. With 127 z and a newline the four characters of the escape no
// longer fit, so it is left out whole and "..." follows.
TEST(PdLogText, EscapesAndCutsClientText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"alice", "alice"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"line\r\nnext\tx\x7f", "line\\x0d\\x0anext\\x09x\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xc3(", "bad\\xc3("},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate is no UTF-8
      {std::string("nul\0x", 5), "nul\\x00x"},
      {std::string(200, 'z'), std::string(PD_LOG_TEXT_MAX, 'z') + "..."},
      {std::string(127, 'z') + "\n", std::string(127, 'z') + "..."},  // no half escape
  };
  for (auto &c : cases) {
    char buf[PD_LOG_TEXT_SIZE];
    EXPECT_EQ(std::string(pd_log_text(buf, sizeof buf, c.in.data(), c.in.size())), c.out) << c.in;
  }
  char small[8];
  // Eight bytes hold four characters, three dots and the terminating null.
  EXPECT_STREQ(pd_log_text(small, sizeof small, "abcdefghij", 10), "abcd...");
  // A null text gives an empty string whatever the length says.
  EXPECT_STREQ(pd_log_text(small, sizeof small, nullptr, 3), "");
}

// From outside: a file with variables and a wrong boolean starts; an over-long line does not.
TEST(PdConfigFile, VariablesAndABadBooleanStillStart) {
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  // Each variable stands in a different section, and the wrong boolean comes last; it must cost no
  // more than a warning.
  o.config = "[main]\ndata = {config_file_dir}/data2\n[uploads]\ndir = {cwd}/up\n[log]\nverbose = perhaps\n";
  ASSERT_TRUE(s.start(o)) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
  std::string l = s.log();
  // The log shows the value after replacement, so this also tells what {cwd} was in the real
  // process.
  EXPECT_NE(l.find("INFO: uploads:dir=" + s.dir() + "/up"), std::string::npos) << l;
  EXPECT_NE(l.find("Config: Wrong [log] section property verbose value"), std::string::npos) << l;
  // The data directory named by the variable does not come from the test; the log line and the
  // file below show that the server really works in it.
  EXPECT_NE(l.find("Opening " + s.dir() + "/data2/velmo.db"), std::string::npos) << l;
  EXPECT_EQ(access((s.dir() + "/data2/velmo.db").c_str(), F_OK), 0);
}

TEST(PdConfigFile, AnOverLongLineIsRefused) {
  pd_test::PdServer s;
  pd_test::ServerOptions o;
  o.config = "[main]\nforced_user = " + std::string(400, 'x') + "\n";
  // The configuration error ends the process with status 1 before it is up, which start() reports
  // as false.
  EXPECT_FALSE(s.start(o));
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_NE(s.log().find("velmo.ini: line 2 (key \"forced_user\") is longer than"), std::string::npos) << s.log();
}


// ---- The operators' reference and the tables it comes from ----

// Every key table of the configuration: the configuration's own list.
std::vector<const pd_settings_section *> module_sections() {
  size_t n = 0;
  const pd_settings_section *const *all = pd_config_sections(&n);
  // The two pointers are not of the element type, so the braces pick the range constructor and
  // copy the n table pointers.
  return {all, all + n};
}

// Each table a module declares (a call of pd_settings_section_of or _free in src/, outside the
// tests) is in that list, named by the file it is in: a table left out of it would be neither
// read nor printed in the reference.
TEST(Settings, EveryDeclaredTableIsInTheList) {
  // Multisets, so that a table declared once but listed twice, or the reverse, counts as a
  // difference.
  std::multiset<std::string> declared, listed;
  // The second group is the section's name. White space, line breaks included, may stand between
  // the parenthesis and the quote. The re delimiter is needed because the pattern itself contains
  // )" and would otherwise end there.
  const std::regex call(R"re(pd_settings_section_(of|free)\(\s*"([a-z_]+)")re");
  const std::filesystem::path src = std::filesystem::path(VELMO_SOURCE_DIR) / "src";
  for (const auto &e : std::filesystem::recursive_directory_iterator(src)) {
    std::string rel = std::filesystem::relative(e.path(), src).string();
    // rfind with position 0 asks whether the path starts with "tests/"; the paths are relative to
    // src, and so must be the file each table names.
    if (!e.is_regular_file() || e.path().extension() != ".cpp" || rel.rfind("tests/", 0) == 0) continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m)
      declared.insert((*m)[2].str() + " in " + rel);
  }
  for (const pd_settings_section *s : module_sections()) listed.insert(std::string(s->name) + " in " + s->file);
  EXPECT_EQ(declared, listed);
  EXPECT_GE(declared.size(), 20u);  // the scan found the tables at all
}

// docs/settings.md is printed from the tables; VELMO_WRITE_SETTINGS_DOC=1 (make settings-doc)
// writes it instead of comparing.
TEST(Settings, ReferenceMatchesTheKeyTables) {
  zvxstr *out = zvxstr_create();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(pd_config_reference(out), 0u);
  // Copied with its length before the buffer is destroyed.
  std::string generated(zvxstr_data(out), zvxstr_length(out));
  zvxstr_destroy(out);
  std::string path = std::string(VELMO_SOURCE_DIR) + "/docs/settings.md";
  const char *write = getenv("VELMO_WRITE_SETTINGS_DOC");
  // Only the exact value 1 writes; the early return then skips the comparison and the check of the
  // rows.
  if (write && !strcmp(write, "1")) {
    pd_test::file_write(path, generated, 0644);
    return;
  }
  std::string file;
  // A file that cannot be opened leaves the text empty, so it is reported below as a difference.
  if (FILE *f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
    fclose(f);
  }
  // A plain comparison, so that a failure prints this hint and not both documents in full.
  EXPECT_TRUE(file == generated) << path << " differs from the key tables; regenerate it with `make settings-doc`";
  // Every row says what it is for.
  for (const pd_settings_section *s : module_sections())
    for (size_t i = 0; i < s->nkeys; ++i) EXPECT_STRNE(s->keys[i].doc, "") << "[" << s->name << "] " << s->keys[i].name;
}

// A freshly reset record holds what each row shows as its default (derived ones aside), and the
// default itself is inside the row's range.
TEST_F(Cfg, EveryRowsDefaultIsWhatAFreshRecordHolds) {
  for (const pd_settings_section *s : module_sections()) {
    if (!s->record) continue;  // the process record's rows: their defaults come at the start
    for (size_t i = 0; i < s->nkeys; ++i) {
      const pd_settings_key &k = s->keys[i];
      SCOPED_TRACE(std::string("[") + s->name + "] " + k.name);
      // Each row names its field by the offset in the record, and its kind decides the type to
      // read there. A row whose kind does not match the field's type would be read wrongly here.
      const char *field = (const char *)s->record + k.offset;
      if (!k.def || k.derived) {
        // A text row with no default must be null in a fresh record. Derived rows say nothing yet,
        // as their value comes from defaults().
        if (k.kind == PD_SETTINGS_TEXT && !k.derived) EXPECT_EQ(*(const char *const *)field, nullptr);
        continue;
      }
      switch (k.kind) {
        case PD_SETTINGS_TEXT: EXPECT_STREQ(*(const char *const *)field, k.def); break;
        case PD_SETTINGS_BOOL: {
          bool b = false;
          ASSERT_TRUE(pd_settings_bool_parse(k.def, &b));
          EXPECT_EQ(*(const bool *)field, b);
          break;
        }
        case PD_SETTINGS_INT:
        case PD_SETTINGS_MIB: {
          // For a MiB row the default and its range are in MiB but the field holds bytes in 64
          // bits: a default of 64 has to be found as 67108864.
          int32_t v = pd_settings_int_parse(k.def);
          EXPECT_GE(v, k.min);
          EXPECT_LE(v, k.max);
          if (k.kind == PD_SETTINGS_INT) EXPECT_EQ(*(const int32_t *)field, v);
          else EXPECT_EQ(*(const int64_t *)field, (int64_t)v << 20);
          break;
        }
        case PD_SETTINGS_PORT: EXPECT_EQ(*(const int32_t *)field, pd_settings_int_parse(k.def)); break;
        case PD_SETTINGS_FN: break;  // below
      }
    }
  }
  // Rows read by a function of their own have no single field to compare, so the port ranges are
  // checked by name.
  EXPECT_EQ(pd_media_conf_record()->rtc_port_min, 10000);
  EXPECT_EQ(pd_media_conf_record()->rtc_port_max, 59999);
  EXPECT_EQ(pdh_conf_get()->conns_per_address_max, 256);
  EXPECT_EQ(rct_room_recording_conf_get()->max_processes, 32);
  EXPECT_EQ(rct_room_recording_conf_get()->port_min, 61000);
  EXPECT_EQ(rct_room_recording_conf_get()->port_max, 61999);
}

// Values outside a row's range leave the default, whatever the row's kind; the derived ones are
// computed after the file.
TEST_F(Cfg, OutOfRangeValuesLeaveTheDefaultAndDerivedOnesAreComputed) {
  // One value just past the lower bound, or well past it, for rows of many modules;
  // command_threads = 1024 is the one past an upper bound.
  ASSERT_EQ(parse("[recording]\nmax_processes = 0\ncompose_retries = -2\ncompose_timeout_sec = -1\n"
                  "[room]\nidle_timeout_sec = -5\nmax_history_sessions = 0\nmax_rooms_per_user = 0\n"
                  "[ws]\nidle_timeout_sec = 0\ncommand_threads = 1024\n"
                  "[periodic_worker]\nexpire_session_timeout_sec = 0\n"
                  "[whiteboard]\nroom_data_ttl_sec = -1\nmax_user_mb = 0\n"
                  "[uploads]\nmax_user_size = -3\n"
                  "[acme]\nrenew_margin_sec = -1\n"),
            0u);
  ASSERT_EQ(args({"-s"}).action, PD_CONFIG_GO);
  ASSERT_EQ(defaults().action, PD_CONFIG_GO);
  EXPECT_EQ(rct_room_recording_conf_get()->max_processes, 32);
  EXPECT_EQ(rct_room_recording_conf_get()->max_processes_per_owner, 16) << "half of max_processes";
  EXPECT_EQ(rec_conf_get()->compose_retries, 3);
  // For this key, as for room_data_ttl_sec and renew_margin_sec, the default is 0 itself, so -1
  // ends as 0.
  EXPECT_EQ(rec_conf_get()->compose_timeout_sec, 0);
  EXPECT_EQ(rct_room_conf_get()->idle_timeout_sec, 60);
  EXPECT_EQ(rct_room_conf_get()->max_history_sessions, 16);
  EXPECT_EQ(rct_room_conf_get()->max_rooms_per_user, 10);
  EXPECT_EQ(pdh_ws_conf_get()->idle_timeout_sec, 60);
  EXPECT_EQ(pdh_ws_conf_get()->command_threads, 16);
  EXPECT_EQ(pd_periodic_conf_get()->expire_session_timeout_sec, 2592000);
  EXPECT_EQ(wb_conf_get()->room_data_ttl_sec, 0);
  // The default is 64 MiB, held in bytes; the cast comes before the shift so that it is done in 64
  // bits.
  EXPECT_EQ(wb_conf_get()->max_user_bytes, (int64_t)64 << 20);
  EXPECT_EQ(pdh_uploads_conf_get()->max_user_size, (int64_t)1024 << 20);
  EXPECT_EQ(acme_conf_get()->renew_margin_sec, 0);
  // An owners' share set in the file stays, even above the server's limit (the reader caps it).
  reset();
  // 9 is above the 5 processes of the whole server and is kept as given: the derived value only
  // fills in when the key is not set.
  ASSERT_EQ(parse("[recording]\nmax_processes = 5\nmax_processes_per_owner = 9\n[db]\naccess_token = t\n"), 0u);
  ASSERT_EQ(args({"-s"}).action, PD_CONFIG_GO);
  ASSERT_EQ(defaults().action, PD_CONFIG_GO);
  EXPECT_EQ(rct_room_recording_conf_get()->max_processes_per_owner, 9);
  EXPECT_EQ(pd_db_conf_get()->access_port, 9191) << "with a token";
}

}  // namespace
