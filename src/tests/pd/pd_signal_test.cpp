// Shutdown by signal from outside: the log lines in order, the exit status, the warning of a
// second signal, and the files the server leaves (mode 0600 through its umask).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "core/pd_env.h"
#include "pd_server.h"
#include "top/pd.h"

namespace {

// Positions of the lines in the log, in order; npos for a missing one (the rest then fail).
void expect_in_order(const std::string &log, const std::vector<std::string> &lines) {
  size_t pos = 0;
  for (auto &l : lines) {
    size_t p = log.find(l, pos);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << l << "\n" << log;
    pos = p + l.size();
  }
}

TEST(PdSignal, SigtermAndSigintShutDownCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    pd_test::PdServer s;
    ASSERT_TRUE(s.start()) << s.log();
    EXPECT_EQ(s.get("/").status != 0, true);
    EXPECT_EQ(s.stop(sig), 0) << s.log();
    expect_in_order(s.log(), {"INFO: Opening " + s.data_dir() + "/velmo.db",
                              "INFO: Server on: 127.0.0.1:" + std::to_string(s.port()),
                              "INFO: Waiting for child processes to be terminated...",
                              "INFO: All child processes terminated", "INFO: Goodbye!"});
    EXPECT_EQ(s.log().find("ERROR"), std::string::npos) << s.log();
  }
}

TEST(PdSignal, ASecondSignalWarnsThatTheNextOneKills) {
  pd_test::PdServer s;
  ASSERT_TRUE(s.start()) << s.log();
  // Two different signals, so that the kernel cannot merge them into one.
  ASSERT_TRUE(s.signal(SIGTERM));
  ASSERT_TRUE(s.signal(SIGINT));
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
  expect_in_order(s.log(), {"WARN", "Next SIGINT/SIGTERM will kill velmo by SIGKILL...", "INFO: Goodbye!"});
}

TEST(PdSignal, DataFilesAreOwnerOnly) {
  pd_test::PdServer s;
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
  struct stat st;
  ASSERT_EQ(stat(s.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char *f : {"/velmo.db", "/velmo.db-wal"}) {
    ASSERT_EQ(stat((s.data_dir() + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// In a child process, since the shutdown takes the process record down with it.
TEST(PdShutdownDeathTest, HooksRunLastFirstThreadsAreJoinedAndItRunsOnce) {
  EXPECT_EXIT(
      {
        static std::string order;
        pd_env *env = pd_env_get();
        if (pthread_mutex_init(&env->mtx, nullptr)) exit(2);
        env->mtx_ready = true;
        pd_shutdown_hook_add([](void *p) { order += (const char *)p; }, (void *)"a");
        pd_shutdown_hook_add([](void *p) { order += (const char *)p; }, (void *)"b");
        static std::atomic<bool> done{false};
        pthread_t t;
        pthread_create(
            &t, nullptr,
            [](void *) -> void * {
              usleep(100000);
              done = true;
              return nullptr;
            },
            nullptr);
        pthread_t other;
        pthread_create(&other, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
        if (pd_app_thread_register(t) || pd_app_thread_register(other)) exit(3);
        pd_app_thread_unregister(other);
        pthread_join(other, nullptr);
        if (pd_shutdown() != 0) exit(4);
        if (order != "ba" || !done) exit(5);
        if (pd_shutdown() != 0 || order != "ba") exit(6);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "Waiting for completion of app threads");
}

}  // namespace
