// Set-ups of the recording tests. In the test process: a temporary database with pd_env's poller
// running and the recordings folder below it, for whole runs of the composition. For the real
// executable: a session's recordings folder in its data folder, the composition task as the
// server queues it, and the settings that open its database endpoint.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/pd_env.h"
#include "pd_settings_set.h"
#include "pd_server.h"
#include "pd_test_db.h"
#include "rec/rec_conf.h"
#include "rec/recording_postproc.h"
#include "rv_poller.h"
#include "zvp.h"

namespace pdtest {

// TempDb, a poller of poller_slots running on a thread of its own as pd_env's (the composer's
// children are watched there), and the recording settings at their defaults with the folder at
// rec_root and Debian's ffmpeg; the previous poller comes back at the end, the defaults after.
class RecordingDb : public TempDb {
 protected:
  explicit RecordingDb(int poller_slots = 4) : poller_slots_(poller_slots) {}

  std::string rec_root;

  void SetUp() override {
    TempDb::SetUp();
    ASSERT_EQ(rv_poller_create(2, poller_slots_, &poller_), 0u);
    // The loop ends with its last slot: this one keeps it running between the children.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, keep_), 0);
    rv_poller_slot t{keep_[0], nullptr, nullptr, nullptr, EPOLLIN, 0, 0, poller_};
    ASSERT_EQ(rv_poller_add(&t), 0u);
    ASSERT_EQ(rv_poller_poll_in_thread(poller_, &loop_), 0u);
    pd_env *env = pd_env_get();
    saved_poller_ = env->poller;
    env->poller = poller_;
    rec_root = dir + "/rec";
    pd_test::conf_reset(rec_conf_section);
    pd_test::conf_set(rec_conf_section, "dir", rec_root.c_str());
    pd_test::conf_set(rec_conf_section, "ffmpeg", "/usr/bin/ffmpeg");
  }
  void TearDown() override {
    pd_env *env = pd_env_get();
    env->poller = saved_poller_;
    pd_test::conf_reset(rec_conf_section);
    rv_poller_shutdown_request(poller_);
    pthread_join(loop_, nullptr);
    rv_poller_destroy(&poller_);
    close(keep_[1]);
    TempDb::TearDown();
  }

 private:
  int poller_slots_;
  rv_poller *poller_ = nullptr;
  pthread_t loop_{};
  int keep_[2] = {-1, -1};
  rv_poller *saved_poller_ = nullptr;
};

}  // namespace pdtest

namespace pd_test {

// The folder of session cid's pieces in s's data folder, made; "" when cid names none or it
// cannot be made.
inline std::string recording_dir_make(const PdServer &s, const char *cid) {
  std::string dir = recording_room_dir((s.data_dir() + "/recordings").c_str(), cid);
  if (dir.empty() || zvp_mkdirs(dir.c_str()) != 0) return "";
  return dir;
}

// The composition of session cid of room uuid, as a task document.
inline std::string composition_task(const std::string &cid, const std::string &uuid) {
  return "{\"ts\":1,\"status\":0,\"type\":1,\"hook\":\"" + cid + "\",\"spec\":{\"uuid\":\"" + uuid + "\"}}";
}

// velmo.ini lines that open the database endpoint on 127.0.0.1:port to token.
inline std::string db_endpoint_config(int port, const std::string &token) {
  return "[db]\naccess_token = " + token + "\naccess_port = " + std::to_string(port) + "\nbind = 127.0.0.1\n";
}

}  // namespace pd_test
