// The database of a black-box server, opened by the test while the server is stopped: to seed
// documents before a start or to read what the server stored. Apart from pd_server.h so that
// drivers using only the server need not link the database.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kelu.h"
#include "qul.h"
#include "pd_server.h"

namespace pd_test {

// Opens velmo.db in the data folder of s (made when missing), runs fn(KELU *) and closes it.
template <class F>
void with_server_db(const PdServer &s, F fn) {
  mkdir(s.data_dir().c_str(), 0700);
  ASSERT_EQ(kelu_init(), 0u);
  std::string path = s.data_dir() + "/velmo.db";
  KELU_OPTS o{};
  o.kv.path = path.c_str();
  KELU *db = nullptr;
  ASSERT_EQ(kelu_open(&o, &db), 0u);
  fn(db);
  ASSERT_EQ(kelu_close(&db), 0u);
}

// Stores json as a new document of coll.
inline void db_put(KELU *db, const char *coll, const std::string &json) {
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_json(&k, json.c_str()), 0u) << json;
  ASSERT_EQ(kelu_put_new(db, coll, k, nullptr), 0u);
  kul_destroy(&k);
}

// The id of the user document named name, 0 when there is none.
inline int64_t user_id(KELU *db, const char *name) {
  QUL *q = nullptr;
  KELU_LIST *l = nullptr;
  int64_t id = 0;
  EXPECT_EQ(qul_create(&q, "users", "/[name = :?]"), 0u);
  EXPECT_EQ(qul_set_str(q, nullptr, 0, name), 0u);
  EXPECT_EQ(kelu_list_query(db, q, 1, nullptr, &l), 0u);
  if (l && l->first) id = l->first->id;
  if (l) l->q = nullptr;
  kelu_list_destroy(&l);
  qul_destroy(&q);
  return id;
}

}  // namespace pd_test
