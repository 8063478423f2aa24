/*
 * Unit tests cover the password checks of the users table and of the password file, the filter
 * escape, and NewUserSource for each method. The sources are fed an in-memory table, SQLite users
 * files and htpasswd files that the tests write themselves. The fixture gives each test a fresh
 * temp folder and captures the log. Tests then count log lines to prove how often a file was
 * opened or read, and to check that no password was logged. Hashes that need a fresh salt are made
 * at run time by libxcrypt.
 */
#include "tessim/users.h"

#include <crypt.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qarn/logging.h"
#include "qarn/text.h"

namespace tessim {
namespace {

namespace fs = std::filesystem;

// A hash made by libxcrypt; bcrypt at its lowest cost, to keep the tests fast.
std::string cryptHash(const char* prefix, const std::string& password) {
  // Bcrypt prefixes have '2' at index 1 and get cost 4. A count of 0 lets libxcrypt use the
  // method's default. Passing no random bytes (nullptr, 0) lets libxcrypt draw the salt itself.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  unsigned long cost = prefix[1] == '2' ? 4 : 0;
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt), nullptr);
  // The work area is zero-initialized before crypt_rn uses it. On failure the test is marked
  // failed and an empty string is returned.
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  EXPECT_NE(hash, nullptr);
  return hash ? hash : "";
}

// Stored forms are SHA, apr1, MD5-crypt and the bcrypt variants 2a, 2b and 2y. Plain text and
// other crypt forms such as $5$ must never match, even with the same password. The NUL case shows
// that the password's full length counts, so a NUL does not cut it short. The cut apr1 case shows
// that a shortened hash fails.
TEST(HtpasswdMatches, Forms) {
  std::string bcrypt = cryptHash("$2b$", "open sesame");
  std::string md5 = cryptHash("$1$", "open sesame");
  struct Case {
    const char* name;
    std::string stored;
    std::string password;
    bool want;
  } cases[] = {
      {.name = "sha", .stored = "{SHA}W8r/fyL/UzygmbNAjq2HbA67qac=", .password = "open sesame",
       .want = true},
      {"sha wrong", "{SHA}W8r/fyL/UzygmbNAjq2HbA67qac=", "open sesame!", false},
      {"sha empty", "{SHA}", "", false},
      {"apr1", "$apr1$F0xpsK/N$tHVX09vkDqE8fQL0aWLzE.", "open sesame", true},
      {"apr1 wrong", "$apr1$F0xpsK/N$tHVX09vkDqE8fQL0aWLzE.", "open sesamE", false},
      {"apr1 utf-8", "$apr1$Zx9.ab/C$eW2BitugxoiWEbCuyzndq0", "pässwörd", true},
      {"apr1 short salt, empty password", "$apr1$q$qnoBAcGhblL0pIKbcxCkt0", "", true},
      {"apr1 long password", "$apr1$abcdefgh$9SObRHaeribBrOg13EMzO.",
       "a-password-longer-than-sixteen-bytes", true},
      {"apr1 cut", "$apr1$F0xpsK/N$tHVX09vkDqE8fQL0aWLzE", "open sesame", false},
      {"md5 crypt", md5, "open sesame", true},
      {"md5 crypt wrong", md5, "open", false},
      {"bcrypt 2b", bcrypt, "open sesame", true},
      {"bcrypt wrong", bcrypt, "open sesame ", false},
      {"bcrypt with NUL after the password", bcrypt, std::string("open sesame\0x", 13), false},
      {"bcrypt 2a", cryptHash("$2a$", "pw"), "pw", true},
      {"bcrypt 2y", cryptHash("$2y$", "pw"), "pw", true},
      {"plain text never matches", "open sesame", "open sesame", false},
      {"other crypt forms never match", cryptHash("$5$", "pw"), "pw", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HtpasswdMatches(c.stored, c.password), c.want);
  }
}

// A bcrypt value is checked as a hash, so giving the hash text itself fails. Any other stored
// value is compared byte for byte as plain text, even one shaped like a {SHA} hash. An empty
// stored value refuses even an empty password.
TEST(TablePasswordMatches, HashOrPlainText) {
  std::string bcrypt = cryptHash("$2b$", "s3cret");
  struct Case {
    const char* name;
    std::string stored;
    std::string password;
    bool want;
  } cases[] = {
      {.name = "bcrypt", .stored = bcrypt, .password = "s3cret", .want = true},
      {"bcrypt wrong", bcrypt, "s3cre", false},
      {"bcrypt text given as it stands", bcrypt, bcrypt, false},
      {"plain text", "s3cret", "s3cret", true},
      {"plain text wrong", "s3cret", "s3cret2", false},
      {"plain text is exact", "s3cret", "S3cret", false},
      {"other hash forms are plain text", "{SHA}W8r/fyL/UzygmbNAjq2HbA67qac=",
       "{SHA}W8r/fyL/UzygmbNAjq2HbA67qac=", true},
      {"no password", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TablePasswordMatches(c.stored, c.password), c.want);
  }
}

// Only *, (, ), backslash and NUL are replaced, each by a backslash and two lowercase hex digits;
// for example, * becomes \2a. Every other byte passes through unchanged, UTF-8 included, and an
// empty value stays empty.
TEST(EscapeFilterValue, Rfc4515) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {.in = "alice", .want = "alice"},
      {"*", "\\2a"},
      {"a(b)c", "a\\28b\\29c"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
      {"jörg", "jörg"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeFilterValue(c.in), c.want);
  }
}

// A users table in memory, counting its reads.
class MemoryTable : public UserTable {
 public:
  // A row holding nullopt stands for a null passwd. A missing row and a null one both return none,
  // just as the interface requires of a real table.
  std::optional<std::string> Passwd(std::string_view user) override {
    auto it = rows.find(std::string(user));
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::optional<std::string>> rows;
};

// Every source made within one test shares userDb_, as a server's users connection would be
// shared. TearDown resets the log sink before removing the folder.
class UserSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("users_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    qarn::logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    qarn::logging::SetSink({});
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Counts occurrences of the text in the log. Each search restarts one byte past the previous
  // hit.
  size_t count(const std::string& text) {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  UserSourceSettings settings() {
    UserSourceSettings s;
    s.userDb = userDb_;
    s.usersFile = path("users.db");
    s.htpasswdFile = path("htpasswd");
    return s;
  }
  // Creates users.db with a users table. Each passwd is spliced into the SQL as it stands, so
  // callers pass a quoted string or the word null.
  void makeUsersFile(const std::vector<std::pair<std::string, std::string>>& rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("users.db").c_str(), &db), SQLITE_OK);
    std::string sql = "create table users(user text primary key, passwd text, name text);";
    for (const auto& [user, passwd] : rows) {
      sql += "insert into users(user, passwd) values ('" + user + "', " + passwd + ");";
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  fs::path dir_;
  std::shared_ptr<UserDb> userDb_ = std::make_shared<UserDb>();
  std::mutex mu_;
  std::string log_;
};

// One in-memory table is set before any source exists, so "sql" and "sqlite" both use it and
// nothing is opened. Each method logs one validateUser line per admin check: two cases, so two
// lines per method. The admin password never appears, and no users file is created.
TEST_F(UserSourceTest, TableCheck) {
  auto table = std::make_shared<MemoryTable>();
  table->rows = {{"admin", cryptHash("$2b$", "adm1n")},
                 {"old", "plain"},
                 {"none", std::nullopt},
                 {"empty", ""}};
  userDb_->Set(table);
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {.user = "admin", .password = "adm1n", .ok = true},   {"admin", "admin", false}, {"old", "plain", true},
      {"old", "plain ", false},   {"none", "", false},       {"none", "x", false},
      {"empty", "", false},       {"nobody", "", false},     {"nobody", "adm1n", false},
  };
  for (const char* method : {"sql", "sqlite"}) {
    auto source = NewUserSource(method, settings());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.user + " " + c.password);
      auto err = source->Check(c.user, c.password);
      EXPECT_EQ(!err.has_value(), c.ok) << (err ? err->text : "");
    }
  }
  EXPECT_EQ(count("validateUser admin sql\n"), 2u);
  EXPECT_EQ(count("validateUser admin sqlite\n"), 2u);
  EXPECT_EQ(count("adm1n"), 0u);
  EXPECT_EQ(count("opening"), 0u) << "a store's table is used as it is";
  EXPECT_FALSE(fs::exists(path("users.db")));
}

// With no table set, "sql" refuses with a fixed error and leaves UserDb empty. "sqlite" then opens
// users.db once and keeps it in the shared UserDb. After that, the same "sql" source logs in
// through that connection.
TEST_F(UserSourceTest, WithoutStore) {
  makeUsersFile({{"bob", "'" + cryptHash("$2b$", "b0b") + "'"}});
  auto sql = NewUserSource("sql", settings());
  auto err = sql->Check("bob", "b0b");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "srv.UserDb is nil");
  EXPECT_EQ(userDb_->Get(), nullptr);

  auto sqlite = NewUserSource("sqlite", settings());
  EXPECT_EQ(sqlite->Check("bob", "b0b"), std::nullopt);
  EXPECT_TRUE(sqlite->Check("bob", "bob").has_value());
  EXPECT_NE(userDb_->Get(), nullptr);
  EXPECT_EQ(count("opening " + path("users.db") + "\n"), 1u);
  // Once opened, "sql" uses the same connection.
  EXPECT_EQ(sql->Check("bob", "b0b"), std::nullopt);
}

// Sixteen threads are released together by the latch and race for the first opening, which must
// happen only once. By i % 3, six threads log in as u1 with bcrypt and five as u2 with plain text,
// all accepted. The remaining five use u3, whose null passwd refuses, so 6 + 5 = 11 are accepted
// and 5 refused.
TEST_F(UserSourceTest, UsersFileOpenedOnceUnderConcurrentLogins) {
  std::string hash = cryptHash("$2b$", "pw");
  makeUsersFile({{"u1", "'" + hash + "'"}, {"u2", "'plain'"}, {"u3", "null"}});
  auto source = NewUserSource("sqlite", settings());
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0}, refused{0};
  std::latch ready(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      const char* user = i % 3 == 0 ? "u1" : i % 3 == 1 ? "u2" : "u3";
      const char* password = i % 3 == 0 ? "pw" : i % 3 == 1 ? "plain" : "";
      (source->Check(user, password) ? refused : accepted)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 11);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(count("opening "), 1u);
}

// A failed open names the path and creates no file, and it is not kept. After the file is made,
// the next login opens it, so opening is logged twice.
TEST_F(UserSourceTest, MissingUsersFileIsTriedAgain) {
  auto source = NewUserSource("sqlite", settings());
  auto err = source->Check("bob", "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find(path("users.db")), std::string::npos) << err->text;
  EXPECT_FALSE(fs::exists(path("users.db"))) << "no empty users file is made";

  makeUsersFile({{"bob", "'x'"}});
  EXPECT_EQ(source->Check("bob", "x"), std::nullopt);
  EXPECT_EQ(count("opening "), 2u);
}

// The file mixes a comment line, a blank line, leading blanks in both fields of bob's line and a
// CRLF ending. Carol's plain text never matches, and "#dave" is a comment rather than a user.
TEST_F(UserSourceTest, HtpasswdFile) {
  std::ofstream(path("htpasswd"), std::ios::binary)
      << "# accounts\n"
      << "alice:$apr1$F0xpsK/N$tHVX09vkDqE8fQL0aWLzE.\n"
      << "\n"
      << "  bob:  " << cryptHash("$2y$", "b0b") << "\r\n"
      << "carol:plain\n"
      << "#dave:{SHA}W8r/fyL/UzygmbNAjq2HbA67qac=\n"
      << "erin:{SHA}W8r/fyL/UzygmbNAjq2HbA67qac=\n"
      << "alice:{SHA}W8r/fyL/UzygmbNAjq2HbA67qac=\n";
  auto source = NewUserSource("htaccess", settings());
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {.user = "alice", .password = "open sesame", .ok = true}, {"alice", "wrong", false}, {"bob", "b0b", true},
      {"bob", "", false},             {"carol", "plain", false}, {"dave", "open sesame", false},
      {"erin", "open sesame", true},  {"frank", "", false},      {"#dave", "open sesame", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.password);
    auto err = source->Check(c.user, c.password);
    EXPECT_EQ(!err.has_value(), c.ok) << (err ? err->text : "");
  }
  // One load is logged per check, so the file is read again for every login.
  EXPECT_EQ(count("htpasswd loaded\n"), std::size(cases));

  // Read anew at every login.
  std::ofstream(path("htpasswd"), std::ios::binary) << "frank:{SHA}W8r/fyL/UzygmbNAjq2HbA67qac=\n";
  EXPECT_EQ(source->Check("frank", "open sesame"), std::nullopt);
  EXPECT_TRUE(source->Check("alice", "open sesame").has_value());
}

// A missing file, and a second line without ":", each refuse with a message naming the path. Alice
// on the first line is valid yet still refused, so the whole file is parsed before any lookup. A
// failed read is never logged as loaded.
TEST_F(UserSourceTest, HtpasswdFileErrors) {
  auto source = NewUserSource("htaccess", settings());
  auto err = source->Check("alice", "open sesame");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "htpasswd: cannot read " + path("htpasswd"));

  std::ofstream(path("htpasswd"), std::ios::binary)
      << "alice:$apr1$F0xpsK/N$tHVX09vkDqE8fQL0aWLzE.\nbroken line\n";
  err = source->Check("alice", "open sesame");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "htpasswd: " + path("htpasswd") + " line 2: no \":\"");
  EXPECT_EQ(count("htpasswd loaded"), 0u);
}

// With an empty password, the ldap source refuses without contacting the configured server.
// Without an ldap node, it reports that the server is missing. Method names must match exactly, so
// an empty name, "htpasswd", upper-case "SQL" and "none" are all unknown.
TEST_F(UserSourceTest, LdapAndUnknownMethods) {
  qarn::Graph config = qarn::FromString("ldap\n  server 127.0.0.1:1\n  basedn dc=x\n");
  UserSourceSettings s = settings();
  s.config = config;
  auto ldap = NewUserSource("ldap", s);
  auto err = ldap->Check("alice", "");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "ldap: empty password for user alice");

  err = NewUserSource("ldap", settings())->Check("alice", "pw");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "ldap: no server in the configuration");

  for (const char* method : {"", "htpasswd", "SQL", "none"}) {
    SCOPED_TRACE(method);
    err = NewUserSource(method, settings())->Check("admin", "admin");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text, std::string("unknown login method ") + method);
  }
}

}  // namespace
}  // namespace tessim
