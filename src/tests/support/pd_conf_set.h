// Settings of one module for a unit test, set the way the file sets them: through the module's
// key table (pd_conf.h), so a test sees the same bounds and defaults the server does.
//
//   pd_test::conf_reset(rec_conf_section);               // every key at its default
//   pd_test::conf_set(rec_conf_section, "ffmpeg", fake);  // "[recording] ffmpeg = <fake>"
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "pd.h"
#include "pd_conf.h"
#include "zvpool.h"

namespace pd_test {

// Texts set by tests live until the binary ends.
inline zvpool *conf_pool() {
  static zvpool *pool = zvpool_create(512);
  return pool;
}

inline void conf_set(const pd_conf_section &s, const char *key, const char *value) {
  pd_conf_ctx c{pd_env_get(), conf_pool(), s.name, nullptr};
  EXPECT_EQ(pd_conf_apply(&s, &c, key, value), PD_CONF_OK) << "[" << s.name << "] " << key;
  EXPECT_EQ(c.usage, nullptr) << c.usage;
}

// The record zeroed, its defaults set and its finish step run over the process record.
inline void conf_reset(const pd_conf_section &s) {
  memset(s.record, 0, s.record_size);
  pd_conf_ctx c{pd_env_get(), conf_pool(), s.name, nullptr};
  EXPECT_EQ(pd_conf_reset(&s, &c), 0u);
  if (s.finish) EXPECT_EQ(s.finish(&c, s.record), 0u);
}

}  // namespace pd_test
