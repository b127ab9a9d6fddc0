// Tests of the reader-writer lock: exclusion under load, nested reads past a waiting writer,
// both preferences, and the errors. Suites named *Concurrency* also run under ThreadSanitizer.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zvrwl.h"

namespace {

using namespace std::chrono_literals;

struct Lock {
  zvrwl l;
  explicit Lock(bool prefer_writer) { EXPECT_EQ(zvrwl_init(&l, prefer_writer), 0); }
  ~Lock() { zvrwl_destroy(&l); }
};

// Until a writer waits: it holds new readers back, or (readers preferred) sleeps until none.
void until_writer_waits(zvrwl *l) {
  while (!l->w.load() && !l->wsleep.load()) std::this_thread::sleep_for(1ms);
}

TEST(ZvrwlConcurrency, WritersExcludeEveryoneAndReadersShare) {
  for (bool pw : {false, true}) {
    Lock k(pw);
    long a = 0, b = 0;  // plain data: writers keep them equal under the lock
    std::atomic<bool> bad{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&]() {
        for (int i = 0; i < 20000; ++i) {
          ASSERT_EQ(zvrwl_rdlock(&k.l), 0);
          if (a != b) bad = true;
          zvrwl_unlock(&k.l);
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      ts.emplace_back([&]() {
        for (int i = 0; i < 5000; ++i) {
          ASSERT_EQ(zvrwl_wrlock(&k.l), 0);
          ++a;
          ++b;
          zvrwl_unlock(&k.l);
        }
      });
    }
    for (auto &t : ts) t.join();
    EXPECT_FALSE(bad) << pw;
    EXPECT_EQ(a, 10000) << pw;

    // Two readers at once: the second gets in while the first still holds the lock.
    ASSERT_EQ(zvrwl_rdlock(&k.l), 0);
    auto second = std::async(std::launch::async, [&]() {
      EXPECT_EQ(zvrwl_rdlock(&k.l), 0);
      return zvrwl_unlock(&k.l);
    });
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(zvrwl_unlock(&k.l), 0);
  }
}

TEST(ZvrwlConcurrency, NestedReadPassesAWaitingWriterAndPreferenceDecidesNewReaders) {
  for (bool pw : {false, true}) {
    Lock k(pw);
    ASSERT_EQ(zvrwl_rdlock(&k.l), 0);
    std::atomic<bool> wrote{false};
    std::thread w([&]() {
      ASSERT_EQ(zvrwl_wrlock(&k.l), 0);
      wrote = true;
      zvrwl_unlock(&k.l);
    });
    until_writer_waits(&k.l);
    // The reader's own second read never waits: the writer waits for the first.
    EXPECT_EQ(zvrwl_rdlock(&k.l), 0);
    EXPECT_EQ(zvrwl_unlock(&k.l), 0);
    // Another thread's new read: let in past a waiting writer only when readers are preferred.
    std::atomic<bool> read{false};
    std::thread r([&]() {
      ASSERT_EQ(zvrwl_rdlock(&k.l), 0);
      read = true;
      EXPECT_FALSE(pw && !wrote) << "a new reader went past the waiting writer";
      zvrwl_unlock(&k.l);
    });
    if (!pw) {
      r.join();
      EXPECT_TRUE(read);
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(read);
    }
    EXPECT_FALSE(wrote);
    EXPECT_EQ(zvrwl_unlock(&k.l), 0);
    w.join();
    if (pw) r.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read);
  }
}

TEST(ZvrwlConcurrency, WriterPreferredIsNotStarvedByReaders) {
  Lock k(true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> rs;
  for (int t = 0; t < 4; ++t) {
    rs.emplace_back([&]() {
      while (!stop) {
        ASSERT_EQ(zvrwl_rdlock(&k.l), 0);
        zvrwl_unlock(&k.l);
      }
    });
  }
  auto w = std::async(std::launch::async, [&]() {
    for (int i = 0; i < 2000; ++i) {
      if (zvrwl_wrlock(&k.l)) return false;
      zvrwl_unlock(&k.l);
    }
    return true;
  });
  EXPECT_EQ(w.wait_for(60s), std::future_status::ready);
  stop = true;
  for (auto &t : rs) t.join();
  EXPECT_TRUE(w.get());
}

TEST(Zvrwl, Errors) {
  Lock k(true), k2(false);
  EXPECT_EQ(zvrwl_unlock(&k.l), EPERM);
  ASSERT_EQ(zvrwl_rdlock(&k.l), 0);
  EXPECT_EQ(zvrwl_wrlock(&k.l), EDEADLK);  // it would wait for its own read
  EXPECT_EQ(zvrwl_unlock(&k.l), 0);
  ASSERT_EQ(zvrwl_wrlock(&k.l), 0);
  EXPECT_EQ(zvrwl_wrlock(&k.l), EDEADLK);
  EXPECT_EQ(zvrwl_rdlock(&k.l), EDEADLK);
  EXPECT_EQ(zvrwl_unlock(&k.l), 0);
  EXPECT_EQ(zvrwl_unlock(&k.l), EPERM);
  // A lock held by another thread: this thread's unlock does not release it.
  ASSERT_EQ(zvrwl_rdlock(&k2.l), 0);
  std::thread([&]() { EXPECT_EQ(zvrwl_unlock(&k2.l), EPERM); }).join();
  EXPECT_EQ(zvrwl_unlock(&k2.l), 0);
  // One thread holds at most 16 of these for reading.
  std::vector<Lock *> many;
  for (int i = 0; i < 17; ++i) many.push_back(new Lock(false));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zvrwl_rdlock(&many[i]->l), 0);
  EXPECT_EQ(zvrwl_rdlock(&many[16]->l), EAGAIN);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zvrwl_unlock(&many[i]->l), 0);
  for (Lock *m : many) delete m;
}

}  // namespace
