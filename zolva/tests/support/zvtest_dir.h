// Test fixture helper: a fresh directory under /tmp per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class ZvTmpDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  std::string dir_;
};
