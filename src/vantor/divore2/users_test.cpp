#include <gtest/gtest.h>

#include <fstream>

#include "vantor/divore2/db.h"
#include "vantor/divore2/password.h"
#include "vantor/divore2/testing.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::Record;

TEST(Password, HashFormsAndPlainTexts) {
  std::string h = HashPassword("s3cret");
  ASSERT_EQ(h.substr(0, 7), "$2b$10$");
  EXPECT_NE(HashPassword("s3cret"), h);  // salted

  struct Case {
    std::string stored, given;
    bool match;
  } cases[] = {
      {h, "s3cret", true},
      {h, "s3cret ", false},
      {h, "", false},
      {"plain", "plain", true},   // a plain-text password of an older file
      {"plain", "plain2", false},
      {"plain", "Plain", false},
      {"$2b$10$broken", "$2b$10$broken", false},  // a hash form is never compared as text
      {"$2y$" + h.substr(4), "s3cret", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.given);
    EXPECT_EQ(PasswordMatches(c.stored, c.given), c.match);
  }
  EXPECT_EQ(HashPassword(std::string("a\0b", 3)), "");
}

class UsersTest : public testing::StoreTest {};

TEST_F(UsersTest, AddChangeAndRemoveAccounts) {
  db_->AddUser(Record({{"user", "ann"}, {"password", "pw1"}, {"name", "Ann"}, {"acl", "x admin"}}));
  EXPECT_EQ(Text("select substr(passwd, 1, 7) from users where user = 'ann'"), "$2b$10$");
  EXPECT_TRUE(db_->CheckPassword("ann", "pw1"));
  EXPECT_FALSE(db_->CheckPassword("ann", "pw2"));

  // An empty password keeps the stored one and changes the rest.
  db_->AddUser(Record({{"user", "ann"}, {"password", ""}, {"name", "Ann B"}, {"email", "a@x"}}));
  Graph ann = db_->GetUser("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann.ThisString(), "-");
  EXPECT_EQ(ann.Node("name").String(), "Ann B");
  EXPECT_EQ(ann.Node("email").String(), "a@x");
  EXPECT_EQ(ann.Node("acl").String(), "");
  EXPECT_TRUE(db_->CheckPassword("ann", "pw1"));

  // A new account without password cannot log in.
  db_->AddUser(Record({{"user", "bob"}, {"name", "Bob"}, {"acl", "administrator"}}));
  EXPECT_EQ(Text("select passwd from users where user = 'bob'"), "<null>");
  EXPECT_FALSE(db_->CheckPassword("bob", ""));
  db_->AddUser(Record({{"name", "nobody's"}}));  // no user: nothing

  Graph all = db_->Users();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const Graph& row : all.Out()) names.push_back(row.Node("user").String());
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "ann", "bob"}));

  struct Admin {
    const char* user;
    bool admin;
  } admins[] = {{"admin", true}, {"ann", false}, {"bob", false}, {"", false}, {"carl", false}};
  db_->AddUser(Record({{"user", "carl"}, {"acl", "read,admin"}}));
  admins[4].admin = true;
  for (const Admin& a : admins) {
    SCOPED_TRACE(a.user);
    EXPECT_EQ(db_->IsAdmin(a.user), a.admin);
  }

  db_->DelUser("bob");
  EXPECT_FALSE(db_->GetUser("bob"));
  EXPECT_FALSE(db_->GetUser("nobody"));
  EXPECT_FALSE(db_->CheckPassword("nobody", ""));
}

TEST_F(UsersTest, PlainTextPasswordsOfOlderFiles) {
  db_->AddUser(Record({{"user", "old"}}));
  db_->Query("update users set passwd = ?1 where user = ?2 returning user as id", {{"open sesame", "old"}});
  EXPECT_TRUE(db_->CheckPassword("old", "open sesame"));
  EXPECT_FALSE(db_->CheckPassword("old", "open"));
}

TEST(Users, TableIsCreatedWhenMissing) {
  testing::TempDir dir;
  auto db = Open(dir.path() + "/bare.db");
  ASSERT_TRUE(db.ok());
  Graph users = db.value->Users();
  ASSERT_TRUE(users);
  EXPECT_EQ(users.Len(), 0);
  db.value->AddUser(Record({{"user", "ann"}}));
  EXPECT_EQ(db.value->Users().Len(), 1);
}

TEST(CreateDb, NamesMessagesAndTheFirstAccount) {
  testing::TempDir dir;
  std::string data = dir.path() + "/home/data";  // made when missing

  std::string first = CreateDb(data, "initial pw");
  EXPECT_EQ(first, "Empty database " + data + "/empty.db created");
  auto db = Open(data + "/empty.db");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.value->GetId("1").Node("x1").String(), "Home");
  EXPECT_EQ(db.value->GetId("3").Node("x1").String(), "Trash");
  EXPECT_EQ(db.value->GetCode("home").ThisString(), "1");
  EXPECT_EQ(db.value->GetId("1").Node("u").String(), "sys");
  EXPECT_TRUE(db.value->CheckPassword("admin", "initial pw"));
  EXPECT_FALSE(db.value->CheckPassword("admin", ""));
  Graph admin = db.value->GetUser("admin");
  EXPECT_EQ(admin.Node("acl").String(), "admin");
  EXPECT_EQ(admin.Node("name").String(), "admin");
  db.value->Close();

  EXPECT_EQ(CreateDb(data, ""), "Empty database " + data + "/empty-2.db created");
  for (int i = 3; i <= 11; ++i) std::ofstream(data + "/empty-" + std::to_string(i) + ".db");
  EXPECT_EQ(CreateDb(data, ""), "Delete some empty-N.db files and then retry");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data),
                          std::filesystem::directory_iterator()),
            11);

  // A directory that cannot be made is a failure, not a success message.
  std::ofstream(dir.path() + "/plain-file");
  std::string failed = CreateDb(dir.path() + "/plain-file/data", "");
  EXPECT_EQ(failed.rfind("Cannot create the directory ", 0), 0u) << failed;
}

}  // namespace
}  // namespace divore2
