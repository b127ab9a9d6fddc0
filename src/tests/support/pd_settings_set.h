// Settings of one module for a unit test, set the way the file sets them: through the module's
// key table (pd_settings.h), so a test sees the same bounds and defaults the server does.
//
//   pd_test::conf_reset(rec_conf_section);               // every key at its default
//   pd_test::conf_set(rec_conf_section, "ffmpeg", fake);  // "[recording] ffmpeg = <fake>"
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "core/pd_env.h"
#include "core/pd_settings.h"
#include "zvpool.h"

namespace pd_test {

// Texts set by tests live until the binary ends.
inline zvpool *conf_pool() {
  static zvpool *pool = zvpool_create(512);
  return pool;
}

inline void conf_set(const pd_settings_section &s, const char *key, const char *value) {
  pd_settings_ctx c{pd_env_get(), conf_pool(), s.name, nullptr};
  EXPECT_EQ(pd_settings_apply(&s, &c, key, value), PD_SETTINGS_OK) << "[" << s.name << "] " << key;
  EXPECT_EQ(c.usage, nullptr) << c.usage;
}

// The record zeroed, its defaults set and its finish step run over the process record.
inline void conf_reset(const pd_settings_section &s) {
  memset(s.record, 0, s.record_size);
  pd_settings_ctx c{pd_env_get(), conf_pool(), s.name, nullptr};
  EXPECT_EQ(pd_settings_reset(&s, &c), 0u);
  if (s.finish) {
    EXPECT_EQ(s.finish(&c, s.record), 0u);
  }
}

}  // namespace pd_test
