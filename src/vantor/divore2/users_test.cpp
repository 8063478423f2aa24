/*
 * Tests password hashing and matching, then the users table as Db handles it: adding, changing and
 * deleting accounts, and the administrator check. Each administration method is also called by
 * name, the way pages call it, to show that a refusal comes back as an error value and leaves the
 * store as it was. Further tests cover the announcement of new passwords and deletions, plain-text
 * passwords kept from older files, and the table's re-creation. The last test follows CreateDb's
 * file names and messages, its first records and account, and the file's permissions.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "vantor/divore2/db.h"
#include "vantor/divore2/password.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::Record;

// Each hash starts with the same prefix and differs between calls, since it is salted; stored
// plain text matches only the same text exactly, while anything in the hash form is only ever
// checked as a hash.
TEST(Password, HashFormsAndPlainTexts) {
  std::string h = HashPassword("s3cret");
  ASSERT_EQ(h.substr(0, 7), "$2b$10$");
  EXPECT_NE(HashPassword("s3cret"), h);  // salted

  struct Case {
    std::string stored, given;
    bool match;
  } cases[] = {
      {.stored = h, .given = "s3cret", .match = true},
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
  // A password holding a NUL byte gives an empty hash, the case in which AddUser refuses rather
  // than store the text.
  EXPECT_EQ(HashPassword(std::string("a\0b", 3)), "");
}

class UsersTest : public testing::StoreTest {
 protected:
  // The stored password of the account matches: a null passwd never does (the login's own
  // check also refuses an empty one).
  bool Matches(const std::string& user, const std::string& password) {
    Graph row = db_->GetUser(user);
    if (!row) return false;
    // The null check is done in SQL so that the row's field is not relied on to tell null from
    // empty; an empty stored passwd matches an empty given one.
    if (Text("select passwd is null from users where user = '" + user + "'") == "1") return false;
    return PasswordMatches(row.Node("passwd").String(), password);
  }
};

TEST_F(UsersTest, AddChangeAndRemoveAccounts) {
  ASSERT_TRUE(db_->AddUser(
      Record({{"user", "ann"}, {"password", "pw1"}, {"name", "Ann"}, {"acl", "x admin"}}), "admin").ok());
  EXPECT_EQ(Text("select substr(passwd, 1, 7) from users where user = 'ann'"), "$2b$10$");
  EXPECT_TRUE(Matches("ann", "pw1"));
  EXPECT_FALSE(Matches("ann", "pw2"));

  // An empty password keeps the stored one and changes the rest.
  ASSERT_TRUE(db_->AddUser(
      Record({{"user", "ann"}, {"password", ""}, {"name", "Ann B"}, {"email", "a@x"}}), "admin").ok());
  Graph ann = db_->GetUser("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann.ThisString(), "-");
  EXPECT_EQ(ann.Node("name").String(), "Ann B");
  EXPECT_EQ(ann.Node("email").String(), "a@x");
  // acl was "x admin" before: the update without a password writes every column except passwd, so
  // an absent field clears it.
  EXPECT_EQ(ann.Node("acl").String(), "");
  EXPECT_TRUE(Matches("ann", "pw1"));

  // A new account without password cannot log in.
  ASSERT_TRUE(db_->AddUser(Record({{"user", "bob"}, {"name", "Bob"}, {"acl", "administrator"}}),
                            "admin").ok());
  // A new account added without a password gets a null passwd, which Matches refuses even for an
  // empty password.
  EXPECT_EQ(Text("select passwd from users where user = 'bob'"), "<null>");
  EXPECT_FALSE(Matches("bob", ""));
  // A record without "user" succeeds without writing, so the list below still holds three
  // accounts.
  ASSERT_TRUE(db_->AddUser(Record({{"name", "nobody's"}}), "admin").ok());  // no user: nothing

  Graph all = db_->Users();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const Graph& row : all.Out()) names.push_back(row.Node("user").String());
  // The fixture's admin account is listed with the two added here.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "ann", "bob"}));

  struct Admin {
    const char* user;
    bool admin;
  } admins[] = {{.user = "admin", .admin = true}, {"ann", false}, {"bob", false}, {"", false}, {"carl", false}};
  // carl is only added now, so its expectation is set after the call; bob's "administrator" is not
  // the whole word.
  ASSERT_TRUE(db_->AddUser(Record({{"user", "carl"}, {"acl", "read,admin"}}), "admin").ok());
  admins[4].admin = true;
  for (const Admin& a : admins) {
    SCOPED_TRACE(a.user);
    EXPECT_EQ(db_->IsAdmin(a.user), a.admin);
  }

  // carl, an administrator through its acl, may delete.
  ASSERT_TRUE(db_->DelUser("bob", "carl").ok());
  EXPECT_FALSE(db_->GetUser("bob"));
  EXPECT_FALSE(db_->GetUser("nobody"));
  EXPECT_FALSE(Matches("nobody", ""));
}

TEST_F(UsersTest, AdministrationNeedsAnAdministrator) {
  std::string id = AddItem("Pump");
  ASSERT_TRUE(db_->Update(Record({{"id", id.c_str()}, {"x1", "Pump 2"}})).ok());
  ASSERT_TRUE(db_->AddUser(Record({{"user", "ann"}, {"acl", "x admin"}}), "admin").ok());
  ASSERT_TRUE(db_->AddUser(Record({{"user", "bob"}, {"acl", "administrator admins"}}), "admin").ok());
  // Snapshots taken before the refused calls, compared afterwards to show that nothing was
  // written.
  const int64_t revisions = Count("select count(*) from id");
  const std::string users = Text("select group_concat(user || ':' || ifnull(acl, ''), ' ') from users");

  // Each operation as the pages call it, by name, with the session user last.
  Graph newUser = Record({{"user", "eve"}, {"password", "pw"}, {"acl", "admin"}});
  struct Op {
    const char* method;
    std::vector<qarn::Value> args;
  } ops[] = {
      {.method = "AddUser", .args = {qarn::Value(newUser)}},
      {"AddUser", {qarn::Value(Record({{"user", "admin"}, {"password", "mine"}}))}},
      {"DelUser", {qarn::Value("ann")}},
      {"Clean", {}},
      {"CleanId", {qarn::Value(id)}},
  };
  // None of these may administer: no user; bob, whose acl words only start with "admin"; a user
  // without a row; "Admin", whose case differs from the literal account; and eve, whose own
  // creation is refused.
  for (const char* user : {"", "bob", "nobody", "Admin", "eve"}) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(op.method) + " by '" + user + "'");
      std::vector<qarn::Value> args = op.args;
      args.push_back(qarn::Value(user));
      auto got = qarn::CallMethod(*db_, *db_->methods().find(op.method), args);
      // The call itself succeeds; the refusal is the Error value it returns.
      ASSERT_TRUE(got.ok()) << got.errorText();
      ASSERT_TRUE(got.value.isError());
      EXPECT_EQ(got.value.get<qarn::Error>()->text, "only an administrator can do this");
    }
    // Called by name without the user, too.
    std::vector<qarn::Value> none;
    auto bare = qarn::CallMethod(*db_, *db_->methods().find("Clean"), none);
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare.value.isError());
  }
  EXPECT_EQ(Count("select count(*) from id"), revisions);
  EXPECT_EQ(Text("select group_concat(user || ':' || ifnull(acl, ''), ' ') from users"), users);
  // admin's passwd is still null, so the AddUser that tried to set it was not applied.
  EXPECT_EQ(Text("select passwd is null from users where user = 'admin'"), "1");

  // An account whose acl holds the word "admin" may.
  ASSERT_TRUE(db_->CleanId(id, "ann").ok());
  // The revision made by the Update above has been removed, leaving one.
  EXPECT_EQ(recordView().Revisions(id).Len(), 1);
  ASSERT_TRUE(db_->DelUser("bob", "ann").ok());
  EXPECT_FALSE(db_->GetUser("bob"));
  ASSERT_TRUE(db_->Clean("admin").ok());
}

TEST_F(UsersTest, NewPasswordsAndDeletionsAreAnnounced) {
  std::vector<std::string> changed;
  db_->SetUserChanged([&](std::string_view user, UserChange change) {
    changed.push_back(std::string(user) + (change == UserChange::kDeleted ? " deleted" : " password"));
  });
  ASSERT_TRUE(db_->AddUser(Record({{"user", "ann"}, {"password", "pw1"}}), "admin").ok());
  ASSERT_TRUE(db_->AddUser(Record({{"user", "ann"}, {"password", ""}, {"name", "Ann"}}), "admin").ok());  // kept
  ASSERT_TRUE(db_->AddUser(Record({{"user", "ann"}, {"password", "pw2"}}), "admin").ok());
  EXPECT_FALSE(db_->AddUser(Record({{"user", "ann"}, {"password", "pw3"}}), "ann").ok());  // refused
  EXPECT_FALSE(db_->DelUser("ann", "ann").ok());                                             // refused
  ASSERT_TRUE(db_->DelUser("ann", "admin").ok());
  ASSERT_TRUE(db_->DelUser("", "admin").ok());
  // The empty-password update, both refused calls and the empty-name deletion announce nothing.
  EXPECT_EQ(changed, (std::vector<std::string>{"ann password", "ann password", "ann deleted"}));
}

TEST_F(UsersTest, PlainTextPasswordsOfOlderFiles) {
  ASSERT_TRUE(db_->AddUser(Record({{"user", "old"}}), "admin").ok());
  // Written straight into the table, bypassing AddUser's hashing.
  ASSERT_TRUE(Exec("update users set passwd = 'open sesame' where user = 'old'"));
  EXPECT_TRUE(Matches("old", "open sesame"));
  EXPECT_FALSE(Matches("old", "open"));
}

TEST_F(UsersTest, TableIsCreatedWhenMissing) {
  ASSERT_TRUE(Exec("drop table users"));
  // Users creates the dropped table and returns an empty list, not an empty Graph.
  Graph users = db_->Users();
  ASSERT_TRUE(users);
  EXPECT_EQ(users.Len(), 0);
  ASSERT_TRUE(db_->AddUser(Record({{"user", "ann"}}), "admin").ok());
  EXPECT_EQ(db_->Users().Len(), 1);
}

TEST(CreateDb, NamesMessagesAndTheFirstAccount) {
  testing::TempDir dir;
  std::string data = dir.path() + "/home/data";  // made when missing

  // Missing directories in the path are made, and the result is a message, not a status.
  std::string first = CreateDb(data, "initial pw");
  EXPECT_EQ(first, "Empty database " + data + "/empty.db created");
  auto db = Open(data + "/empty.db");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(RecordView(*db.value).GetId("1").Node("x1").String(), "Home");
  EXPECT_EQ(RecordView(*db.value).GetId("3").Node("x1").String(), "Trash");
  EXPECT_EQ(RecordView(*db.value).GetCode("home").ThisString(), "1");
  EXPECT_EQ(RecordView(*db.value).GetId("1").Node("u").String(), "sys");
  Graph admin = db.value->GetUser("admin");
  EXPECT_TRUE(PasswordMatches(admin.Node("passwd").String(), "initial pw"));
  EXPECT_FALSE(PasswordMatches(admin.Node("passwd").String(), ""));
  EXPECT_EQ(admin.Node("acl").String(), "admin");
  EXPECT_EQ(admin.Node("name").String(), "admin");
  EXPECT_TRUE(db.value->Close().ok());

  // The file holds a password hash: only its owner may read it, whatever the umask.
  mode_t old = ::umask(0);
  // With umask 0 a default file mode would be world-readable; the file must still end up 0600.
  EXPECT_EQ(CreateDb(data, ""), "Empty database " + data + "/empty-2.db created");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/empty-2.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With empty.db and empty-2.db these fill the names up to empty-11.db, after which CreateDb
  // gives up without making a file, so the directory still holds 11.
  for (int i = 3; i <= 11; ++i) std::ofstream(data + "/empty-" + std::to_string(i) + ".db");
  EXPECT_EQ(CreateDb(data, ""), "Delete some empty-N.db files and then retry");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data),
                          std::filesystem::directory_iterator()),
            11);

  // A directory that cannot be made is a failure, not a success message.
  std::ofstream(dir.path() + "/plain-file");
  // A path through a plain file cannot become a directory.
  std::string failed = CreateDb(dir.path() + "/plain-file/data", "");
  EXPECT_EQ(failed.rfind("Cannot create the directory ", 0), 0u) << failed;
}

}  // namespace
}  // namespace divore2
