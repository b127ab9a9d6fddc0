// A temporary database installed as pd_env's handle for unit tests of the server modules,
// with helpers to store and read documents as JSON text. The sessions', the front's and the
// channel's settings start at their defaults, as in a server without a file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/pd_env.h"
#include "core/pd_task_worker.h"
#include "core/pdh_basic.h"
#include "core/pdh_ws.h"
#include "kelu.h"
#include "pd_settings_set.h"
#include "zvp.h"
#include "zvxstr.h"

namespace pdtest {

class TempDb : public ::testing::Test {
 protected:
  std::string dir;
  KELU *db = nullptr;

  void SetUp() override {
    ASSERT_EQ(kelu_init(), 0u);
    char tmpl[] = "/tmp/velmo-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    pd_test::conf_reset(pd_periodic_conf_section);
    pd_test::conf_reset(pdh_conf_section);
    pd_test::conf_reset(pdh_ws_conf_section);
    open_db();
  }
  void TearDown() override {
    close_db();
    (void)zvp_removedir(dir.c_str());
  }
  void open_db() {
    std::string path = dir + "/velmo.db";
    KELU_OPTS o{};
    o.kv.path = path.c_str();
    o.sort_buffer_sz = 1;
    ASSERT_EQ(kelu_open(&o, &db), 0u);
    pd_env_get()->db = db;
  }
  void close_db() {
    if (db) {
      EXPECT_EQ(kelu_close(&db), 0u);
    }
    pd_env_get()->db = nullptr;
  }
  int64_t put(const char *coll, const std::string &json) {
    KUL *k = nullptr;
    EXPECT_EQ(kul_from_json(&k, json.c_str()), 0u) << json;
    int64_t id = 0;
    EXPECT_EQ(kelu_put_new(db, coll, k, &id), 0u);
    kul_destroy(&k);
    return id;
  }
  // "id:json" of each matching document, highest id first, joined by blanks.
  std::string all(const char *coll, const char *query = "/*") {
    KELU_LIST *l = nullptr;
    zvrc rc = kelu_list_text(db, coll, query, 0, &l);
    EXPECT_EQ(rc, 0u);
    std::string out;
    for (KELU_DOC *d = l ? l->first : nullptr; d; d = d->next) {
      zvxstr *x = zvxstr_create();
      EXPECT_EQ(kul_as_json(d->raw, kul_xstr_printer, x, 0), 0u);
      out += std::to_string(d->id) + ":" + zvxstr_data(x) + " ";
      zvxstr_destroy(x);
    }
    kelu_list_destroy(&l);
    return out;
  }
  std::string get_json(const char *coll, int64_t id) {
    KUL *k = nullptr;
    if (kelu_get(db, coll, id, &k)) return "";
    zvxstr *x = zvxstr_create();
    EXPECT_EQ(kul_as_json(k, kul_xstr_printer, x, 0), 0u);
    std::string s = zvxstr_data(x);
    zvxstr_destroy(x);
    kul_destroy(&k);
    return s;
  }
};

}  // namespace pdtest
