// Worker settings that would make every media worker exit at start are refused when the
// configuration is read, with a message naming the setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/pdh_basic.h"
#include "top/pd_config.h"

namespace {

// Runs each ini text through the start-up sequence of init, text parse, listen list and defaults,
// then compares the final action and message with the table. A row with a null message must end in
// PD_CONFIG_GO, any other in PD_CONFIG_USAGE.
TEST(WrcConfig, SettingsThatKillTheWorkerAreRefusedAtConfigurationTime) {
  // mkstemp replaces the XXXXXX in place, so this must be a writable array. The file stays empty,
  // so the accepted [dtls] row shows that this stage does not check for certificate contents.
  char cert[] = "/tmp/wrc-cert-XXXXXX";
  int fd = mkstemp(cert);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string c = cert;
  struct {
    std::string ini;
    const char *message;  // null: accepted
  } cases[] = {
      {"[worker]\nlog_level=debug\n", nullptr},
      {"[worker]\nlog_level=WARN\n", nullptr},
      {"[worker]\nlog_level=none\n", nullptr},
      {"[worker]\nlog_level=loud\n", "Invalid [worker] log_level: loud (debug, warn, error or none)"},
      {"[worker]\nlog_level=\n", "Invalid [worker] log_level:  (debug, warn, error or none)"},
      {"[dtls]\ncert_file=" + c + "\ncert_key_file=" + c + "\n", nullptr},
      {"[dtls]\ncert_file=" + c + "\n", "cert_key_file must be set too"},
      {"[dtls]\ncert_key_file=" + c + "\n", "cert_file must be set too"},
      {"[dtls]\ncert_file=/nonexistent/cert.pem\ncert_key_file=" + c + "\n", "not a readable file"},
      {"[rtc]\nports=40000..30000\n", "Invalid [rtc] ports"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.ini);
    pd_env *env = new pd_env();
    char prog[] = "velmo";
    char *argv[] = {prog, nullptr};
    ASSERT_EQ(pd_config_init(env, 1, argv), 0u);
    pdh_conf_behind_proxy_set(true);
    pd_config_status st{};
    // Bad values must still pass here: log_level=loud parses with PD_CONFIG_GO and is refused only
    // by pd_config_defaults below.
    ASSERT_EQ(pd_config_text_parse(env, k.ini.data(), k.ini.size(), "test.ini", &st), 0u);
    ASSERT_EQ(st.action, PD_CONFIG_GO);
    ASSERT_EQ(pd_config_list_parse(env, PD_LIST_LISTEN, "127.0.0.1", 9), 0u);
    env->flags |= PD_FLAG_LISTEN_LIST;
    env->host = "127.0.0.1";
    ASSERT_EQ(pd_config_defaults(env, &st), 0u);
    if (k.message) {
      EXPECT_EQ(st.action, PD_CONFIG_USAGE);
      // The expected text may be just part of the message. A null message becomes an empty string,
      // because building std::string from null is undefined.
      EXPECT_NE(std::string(st.message ? st.message : "").find(k.message), std::string::npos)
          << (st.message ? st.message : "(none)");
    } else {
      EXPECT_EQ(st.action, PD_CONFIG_GO) << (st.message ? st.message : "");
    }
    pd_config_env_dispose(env);
    delete env;
  }
  unlink(cert);
}

}  // namespace
