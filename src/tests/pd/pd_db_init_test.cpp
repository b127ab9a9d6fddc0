// Database initialisation and passwords: a fresh database, a second start, -a restoring a
// removed administrator, the initial-data step, the hash forms (current, legacy, locked).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/pd_db_init.h"
#include "pd_test_db.h"

namespace {

class PdDbInit : public pdtest::TempDb {
 protected:
  void SetUp() override {
    TempDb::SetUp();
    pd_env_get()->initial_data = 0;
  }
  void TearDown() override {
    pd_env_get()->initial_data = 0;
    TempDb::TearDown();
  }
  // The stored fields of user name.
  bool user_fields(const char *name, std::string *salt, std::string *pwh, int64_t *legacy = nullptr) {
    KELU_LIST *l = nullptr;
    std::string q = std::string("/[name = \"") + name + "\"]";
    EXPECT_EQ(kelu_list_text(db, "users", q.c_str(), 1, &l), 0u);
    bool found = l && l->first;
    if (found) {
      const char *s = nullptr;
      if (!kul_object_get_str(l->first->raw, "salt", &s)) *salt = s;
      if (legacy) (void)kul_object_get_i64(l->first->raw, "salt", legacy);
      if (!kul_object_get_str(l->first->raw, "pwh", &s)) *pwh = s;
    }
    kelu_list_destroy(&l);
    return found;
  }
  bool opens(const char *name, const char *pw) {
    std::string salt, pwh;
    int64_t legacy = 0;
    if (!user_fields(name, &salt, &pwh, &legacy)) return false;
    return pd_password_verify(pw, strlen(pw), salt.empty() ? nullptr : salt.c_str(), legacy, pwh.c_str(), nullptr);
  }
};

TEST_F(PdDbInit, FreshDatabaseGetsMetaIndexesAndLockedAdministrator) {
  ASSERT_EQ(pd_db_init(), 0u);
  EXPECT_EQ(get_json("meta", 1), "{\"__initial__\":0}");
  std::string users = all("users");
  EXPECT_NE(users.find("\"name\":\"admin\""), std::string::npos) << users;
  EXPECT_NE(users.find("\"guest\":false"), std::string::npos);
  EXPECT_NE(users.find("\"perms\":\"admin,user\""), std::string::npos);
  EXPECT_NE(users.find("\"removed\":false"), std::string::npos);
  EXPECT_NE(users.find("\"keywords\":[\"admin\"]"), std::string::npos);
  std::string salt, pwh;
  ASSERT_TRUE(user_fields("admin", &salt, &pwh));
  EXPECT_EQ(salt.rfind("p2$210000$", 0), 0u) << salt;
  EXPECT_EQ(pwh[0], '!') << "no password opens a fresh administrator";
  for (const char *pw : {"", "admin", "password", "!"}) EXPECT_FALSE(opens("admin", pw)) << pw;
  // The unique indexes exist: a second "admin" is refused.
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_json(&k, "{\"name\":\"admin\"}"), 0u);
  EXPECT_EQ(kelu_put_new(db, "users", k, nullptr), KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED);
  kul_destroy(&k);
}

TEST_F(PdDbInit, SecondStartChangesNothing) {
  ASSERT_EQ(pd_db_init(), 0u);
  ASSERT_EQ(pd_user_password_set("admin", "first secret", nullptr, nullptr), 0u);
  std::string users = all("users"), meta = all("meta");
  close_db();
  open_db();
  ASSERT_EQ(pd_db_init(), 0u);
  EXPECT_EQ(all("users"), users);
  EXPECT_EQ(all("meta"), meta);
  EXPECT_TRUE(opens("admin", "first secret"));
}

// The start-up's password recovers the administrator: removed or demoted, "admin" is an
// administrator again, even when the password is the one it had.
TEST_F(PdDbInit, PasswordOnRemovedOrDemotedAdministratorRestoresIt) {
  struct Case {
    const char *change;
    const char *password;
  } cases[] = {
      {"{\"removed\":true}", "new secret"},
      {"{\"removed\":true}", "new secret"},  // the same password again
      {"{\"perms\":\"user\"}", "new secret"},
  };
  ASSERT_EQ(pd_db_init(), 0u);
  for (const Case &c : cases) {
    ASSERT_EQ(kelu_update_text(db, "users", (std::string("/[name = admin] | apply ") + c.change).c_str()), 0u);
    ASSERT_EQ(pd_user_password_set("admin", c.password, nullptr, nullptr), 0u) << c.change;
    std::string users = all("users");
    EXPECT_NE(users.find("\"removed\":false"), std::string::npos) << c.change << users;
    EXPECT_NE(users.find("\"perms\":\"admin,user\""), std::string::npos) << c.change << users;
    EXPECT_TRUE(opens("admin", c.password)) << c.change;
    EXPECT_EQ(users.find("\"name\":\"admin\""), users.rfind("\"name\":\"admin\"")) << "still one administrator";
  }
}

TEST_F(PdDbInit, PasswordSetCreatesMissingUserAndRefusesEmptyPassword) {
  ASSERT_EQ(pd_db_init(), 0u);
  ASSERT_EQ(pd_user_password_set("carol", "pw of carol", nullptr, nullptr), 0u);
  EXPECT_TRUE(opens("carol", "pw of carol"));
  EXPECT_FALSE(opens("carol", "pw of caro"));
  EXPECT_EQ(pd_user_password_set("carol", "", nullptr, nullptr), ZV_ERROR_INVALID_ARGS);
  EXPECT_TRUE(opens("carol", "pw of carol"));
}

TEST_F(PdDbInit, InitialDataDropsSessionsOnce) {
  ASSERT_EQ(pd_db_init(), 0u);
  put("sessions", "{\"__id__\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"__ts__\":1}");
  pd_env_get()->initial_data = 1;
  ASSERT_EQ(pd_db_init(), 0u);
  EXPECT_EQ(all("sessions"), "");
  EXPECT_EQ(get_json("meta", 1), "{\"__initial__\":3}");
  put("sessions", "{\"__id__\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\"__ts__\":1}");
  ASSERT_EQ(pd_db_init(), 0u);
  EXPECT_NE(all("sessions"), "");
  // The unique index came back with the collection.
  KUL *k = nullptr;
  ASSERT_EQ(kul_from_json(&k, "{\"__id__\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"}"), 0u);
  EXPECT_EQ(kelu_put_new(db, "sessions", k, nullptr), KELU_ERROR_UNIQUE_INDEX_CONSTRAINT_VIOLATED);
  kul_destroy(&k);
}

TEST_F(PdDbInit, InitialDataFailsOnMalformedMeta) {
  ASSERT_EQ(pd_db_init(), 0u);
  ASSERT_EQ(kelu_patch(db, "meta", "{\"__initial__\":\"x\"}", 1), 0u);
  pd_env_get()->initial_data = 1;
  EXPECT_NE(pd_db_init(), 0u);
}

TEST(PdPassword, Pbkdf2MatchesReferenceValues) {
  struct {
    const char *salt;
    const char *pwh;
  } cases[] = {
      {"p2$1$000102030405060708090a0b0c0d0e0f", "e1b08f92be8174d9f442d95d89aa4ccdc311231a4d70d0b854d1548de8fabdfd"},
      {"p2$2$000102030405060708090a0b0c0d0e0f", "a0ffd34292e4e7d519ee0f25124e0c5b9481d88be40f4662eb6cb4b9e43f9f41"},
      {"p2$1000$000102030405060708090a0b0c0d0e0f", "25eb86acc76e43018f18b9a8f90c2fed462d1c799e83d48ae3d7c69046a60b67"},
      {"p2$210000$000102030405060708090a0b0c0d0e0f", "977dc979c5faf502a1e0722f3961c7d9296d7b5dd9c8f440477d58a35ddceb07"},
  };
  for (auto &c : cases) {
    char s[PD_SALT_TEXT_MAX], h[PD_PWH_TEXT_MAX];
    ASSERT_EQ(pd_password_hash("password", 8, c.salt, s, h), 0u);
    EXPECT_STREQ(s, c.salt);
    EXPECT_STREQ(h, c.pwh);
    EXPECT_TRUE(pd_password_verify("password", 8, c.salt, 0, c.pwh, nullptr));
    EXPECT_FALSE(pd_password_verify("passwore", 8, c.salt, 0, c.pwh, nullptr));
  }
}

TEST(PdPassword, FreshSaltsDifferAndSameSaltRepeats) {
  char s1[PD_SALT_TEXT_MAX], h1[PD_PWH_TEXT_MAX], s2[PD_SALT_TEXT_MAX], h2[PD_PWH_TEXT_MAX];
  ASSERT_EQ(pd_password_hash("same", 4, nullptr, s1, h1), 0u);
  ASSERT_EQ(pd_password_hash("same", 4, nullptr, s2, h2), 0u);
  EXPECT_STRNE(s1, s2);
  EXPECT_STRNE(h1, h2);
  EXPECT_EQ(strlen(s1), 10u + 32u);
  ASSERT_EQ(pd_password_hash("same", 4, s1, s2, h2), 0u);
  EXPECT_STREQ(h1, h2);
  EXPECT_EQ(strlen(h1), 64u);
}

TEST(PdPassword, LegacyFormVerifiesAndAsksForRewrite) {
  const char *pwh = "8ada45fae5dcebbd878c9d6284f2aec78b851aa4e05122553f5bac044e290fcd";
  char h[65];
  pd_password_hash_legacy("secret", 6, 123456789, h);
  EXPECT_STREQ(h, pwh);
  bool legacy = false;
  EXPECT_TRUE(pd_password_verify("secret", 6, nullptr, 123456789, pwh, &legacy));
  EXPECT_TRUE(legacy);
  EXPECT_FALSE(pd_password_verify("secreT", 6, nullptr, 123456789, pwh, &legacy));
  EXPECT_FALSE(pd_password_verify("secret", 6, nullptr, 123456788, pwh, nullptr));
  EXPECT_FALSE(pd_password_verify("secret", 6, nullptr, 0, pwh, nullptr)) << "a zero salt opens nothing";
}

TEST(PdPassword, MalformedStoredFieldsOpenNothing) {
  const char *good = "977dc979c5faf502a1e0722f3961c7d9296d7b5dd9c8f440477d58a35ddceb07";
  struct {
    const char *salt;
    const char *pwh;
  } cases[] = {
      {"p2$210000$000102030405060708090a0b0c0d0e0f", nullptr},
      {"p2$210000$000102030405060708090a0b0c0d0e0f", ""},
      {"p2$210000$000102030405060708090a0b0c0d0e0f", "!977dc979c5faf502a1e0722f3961c7d9296d7b5dd9c8f440477d58a35ddceb0"},
      {"p2$210000$000102030405060708090a0b0c0d0e", good},
      {"p2$0$000102030405060708090a0b0c0d0e0f", good},
      {"p3$210000$000102030405060708090a0b0c0d0e0f", good},
      {"", good},
  };
  for (auto &c : cases) EXPECT_FALSE(pd_password_verify("password", 8, c.salt, 0, c.pwh, nullptr)) << c.salt;
}

}  // namespace
