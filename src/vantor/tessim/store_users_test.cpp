// The login's table check against the users table of a real store.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tessim/users.h"
#include "vantor/divore2/db.h"
#include "vantor/tessim/tessim.h"

namespace vantor::tessim {
namespace {

namespace fs = std::filesystem;
using ::tessim::NewUserSource;
using ::tessim::UserDb;
using ::tessim::UserSourceSettings;

class StoreUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("store_users_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  UserSourceSettings settings() {
    UserSourceSettings s;
    s.userDb = userDb_;
    s.usersFile = path("users.db");
    return s;
  }

  fs::path dir_;
  std::shared_ptr<UserDb> userDb_ = std::make_shared<UserDb>();
};

TEST_F(StoreUsersTest, TableCheck) {
  // CreateDb makes empty.db in the folder, with the account admin whose password is the second
  // argument.
  divore2::CreateDb(dir_.string(), "first-admin-pw");
  std::string file = path("empty.db");
  ASSERT_TRUE(fs::exists(file));
  {
    // Rows as older files hold them: plain text, null, empty.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    // Written through sqlite itself, around the store, so the passwords stay exactly as given
    // here.
    ASSERT_EQ(sqlite3_exec(raw,
                           "insert into users(user, passwd) values ('old', 'plain'), "
                           "('none', null), ('empty', '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto db = divore2::Open(file);
  ASSERT_TRUE(db.ok()) << db.errorText();
  // The "sql" source made next checks passwords against this table through StoreTable::Passwd.
  userDb_->Set(StoreUsers(db.value));
  auto source = NewUserSource("sql", settings());
  // Cases: the right and a one-letter-short admin password, a plain-text row matched case by case,
  // null and empty passwords that never log in even with an empty password, an unknown user, and a
  // quoted name that must not match admin.
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {.user = "admin", .password = "first-admin-pw", .ok = true}, {"admin", "first-admin-p", false},
      {"old", "plain", true},            {"old", "Plain", false},
      {"none", "", false},               {"empty", "", false},
      {"missing", "", false},            {"admin' or '1'='1", "first-admin-pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.password);
    auto err = source->Check(c.user, c.password);
    // Check gives no error on success, so its absence must equal ok; the error text shows on a
    // mismatch.
    EXPECT_EQ(!err.has_value(), c.ok) << (err ? err->text : "");
  }
  // The store is closed here so the test checks that Close succeeds after the logins.
  EXPECT_TRUE(db.value->Close().ok());
}

}  // namespace
}  // namespace vantor::tessim
