// qdserver as a program: started in a home folder of its own with a free port, stopped by
// its pid.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "qarn/text.h"
#include "tessim/users.h"
#include "testing/wait.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/tessim/tessim.h"
#include "vantor/tessim/testing.h"
#include "vantor/tessim/testing_program.h"

namespace vantor::tessim {
namespace {

using namespace std::chrono_literals;
using ::tessim::testing::Client;
using ::tessim::testing::Multipart;
using ::tessim::testing::Reply;
using ::tessim::testing::TempDir;
using testing::Program;
using testing::read;
using testing::write;
namespace fs = std::filesystem;

// The login's table check against the store's users.
bool loginAccepts(const std::shared_ptr<divore2::Db>& db, std::string_view user,
                  std::string_view password) {
  // Looks the user up in the store's users table; a user with no entry gives false without
  // reaching TablePasswordMatches, so a missing admin fails the same way a wrong password does.
  std::optional<std::string> stored = StoreUsers(db)->Passwd(user);
  return stored && ::tessim::TablePasswordMatches(*stored, password);
}

// The cookies a browser keeps: set by replies, dropped when a reply deletes them.
class CookieJar {
 public:
  // For each Set-Cookie header only the name=value before the first ';' is kept, so Path and the
  // other attributes are dropped; an empty value erases the cookie, so "userid=; Max-Age=0"
  // removes userid as a browser would.
  void Take(const Reply& r) {
    for (const std::string& c : r.all("Set-Cookie")) {
      std::string pair = c.substr(0, c.find(';'));
      size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (value.empty()) {
        jar_.erase(name);
      } else {
        jar_[name] = value;
      }
    }
  }
  bool Has(const std::string& name) const { return jar_.count(name) > 0; }
  // The Cookie header of the next request.
  std::string Header() const {
    // The map keeps names sorted, so with sessid a and userid b the result is "Cookie: sessid=a;
    // userid=b\r\n"; an empty jar gives an empty string, so no bare Cookie header is sent.
    std::string out;
    for (const auto& [name, value] : jar_) out += (out.empty() ? "" : "; ") + name + "=" + value;
    return out.empty() ? "" : "Cookie: " + out + "\r\n";
  }

 private:
  std::map<std::string, std::string> jar_;
};

// Each test starts from a fresh temporary home holding the app folder, qd.ini and a store at
// data/qd.db whose admin logs in with "secret".
class QdServer : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    testing::writeApp(home_ + "/app");
    // The port written here is not the one served: the tests pass -H with port_ and connect their
    // clients to port_.
    write(home_ + "/qd.ini", "[server]\nport = 9999\n[database]\nfile = qd.db\n");
    ASSERT_TRUE(testing::makeStore(home_ + "/data/qd.db", "secret"));
    port_ = testing::freePort();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  TempDir dir_;
  std::string home_;
  uint16_t port_ = 0;
};

TEST_F(QdServer, LoginThroughTheUsersTableAndLogout) {
  {
    // The item is written and the store closed before the program starts, so the program opens a
    // store that already holds Pump.
    auto db = divore2::Open(home_ + "/data/qd.db");
    ASSERT_TRUE(db.ok());
    qarn::Graph item = qarn::FromString("x1 Pump\ny m\nin 1");
    ASSERT_TRUE(db.value->Add(item).ok());
    EXPECT_TRUE(db.value->Close().ok());
  }
  // The program runs qdserver in home_ with these flags; serving waits until this program itself
  // listens on port_, as ServingMeansThisProgramListens checks.
  Program run(home_, {"-H", host(), "-t", "5"});
  ASSERT_TRUE(run.serving(port_)) << run.log();
  Client c(port_);

  // Without cookies the front page redirects to the login page, carrying the asked-for path in
  // redirect.
  auto first = c.Request("GET", "/");
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->header("Location"), "/login?redirect=/");
  auto login = c.Request("GET", "/login");
  EXPECT_EQ(login->status, 200);
  EXPECT_NE(login->body.find("name=\"Login\""), std::string::npos);

  std::string form = std::string(::tessim::testing::kSameOrigin) + "Content-Type: application/x-www-form-urlencoded\r\n";
  // A wrong password sends the visitor back to the login page, and the redirect there names /login
  // rather than the form's redirect=/.
  auto wrong = c.Request("POST", "/login", form, "Login=1&User=admin&Password=nope&redirect=/");
  EXPECT_EQ(wrong->status, 302);
  EXPECT_EQ(wrong->header("Location"), "/login?redirect=/login");

  auto right = c.Request("POST", "/login", form, "Login=1&User=admin&Password=secret&redirect=/");
  EXPECT_EQ(right->status, 302);
  EXPECT_EQ(right->header("Location"), "/");
  CookieJar browser;
  // Only the successful login sets userid and sessid; the jar keeps them for the requests below.
  browser.Take(*right);
  ASSERT_TRUE(browser.Has("userid"));
  ASSERT_TRUE(browser.Has("sessid"));
  // The header is kept as a string, so it still carries the old cookies after the logout below and
  // can replay them later.
  std::string session = browser.Header();

  auto page = c.Request("GET", "/", session);
  EXPECT_EQ(page->status, 200);
  // The page renders the logged-in user and, as the root's only child, the Pump item added before
  // the start.
  EXPECT_EQ(page->body, "user=admin title=QD test children=<b>Pump</b>");

  // The multipart form names item 1, link "-" and y "m" as ImportUploads reads them; its CSV row
  // Valve is imported, and the reply redirects to /item/ followed by the id.
  auto imported = c.Request("POST", "/import",
                            std::string(::tessim::testing::kSameOrigin) + std::string(::tessim::testing::kMultipartType) + session,
                            Multipart({{"id", "", "1"}, {"link", "", "-"}, {"y", "", "m"},
                                       {"file", "rows.csv", "title,code\nValve,V1\n"}}));
  EXPECT_EQ(imported->header("Location"), "/item/1");
  // Valve now follows Pump, so the import went into the store of the running server.
  EXPECT_EQ(c.Request("GET", "/", session)->body, "user=admin title=QD test children=<b>Pump</b><b>Valve</b>");

  // Logout is a form POST to the page route with the session cookies.
  auto logout = c.Request("POST", "/", form + session, "Logout=1");
  EXPECT_EQ(logout->status, 302);  // served to nobody: the login page
  // The logout reply sets userid to an empty value, which Take turns into an erase.
  browser.Take(*logout);
  EXPECT_FALSE(browser.Has("userid"));
  auto after = c.Request("GET", "/", browser.Header());
  EXPECT_EQ(after->status, 302);
  EXPECT_EQ(after->header("Location"), "/login?redirect=/");

  // Each listed start-up and login line must appear in the log, while the password must not appear
  // anywhere in it.
  std::string log = run.log();
  for (const char* line : {"Home directory: ", "Defaut user: nobody", "Database:  ",
                           "qdserver starting, ", "starting non-SSL, host: 127.0.0.1:",
                           "validateUser admin sqlite"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_ + "/cookie.key"));
  // The risk context starts from the settings file: its rule listing is on standard output.
  EXPECT_NE(log.find("Risk scale: simple"), std::string::npos);

  // A copy of the cookies from before the logout logs nobody in, also after a restart.
  EXPECT_EQ(c.Request("GET", "/", session)->status, 302);
  // Killing and restarting on the same home and port shows that a fresh process refuses the
  // replayed cookies too, not only the process that saw the logout.
  run.kill();
  Program again(home_, {"-H", host(), "-t", "5"});
  ASSERT_TRUE(again.serving(port_)) << again.log();
  EXPECT_EQ(Client(port_).Request("GET", "/", session)->status, 302);
}

// SIGTERM while saves stream in: the program stops accepting, lets the running requests
// finish, writes the store's log into qd.db and ends with status 0; every save it
// acknowledged is in a copy of qd.db alone.
TEST_F(QdServer, SigtermStopsInOrderDuringSaves) {
  // No -t flag here; the savers keep connections coming until the signal.
  Program run(home_, {"-H", host()});
  ASSERT_TRUE(run.serving(port_)) << run.log();
  const std::string origin(::tessim::testing::kSameOrigin);  // the test client's Host
  Client c(port_);
  auto login = c.Request("POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n" + origin,
                         "Login=1&User=admin&Password=secret&redirect=/");
  ASSERT_TRUE(login);
  CookieJar browser;
  browser.Take(*login);
  ASSERT_TRUE(browser.Has("userid")) << run.log();
  // Built once after the login and only read by the saver threads.
  const std::string headers = std::string(::tessim::testing::kMultipartType) + origin + browser.Header();

  std::mutex mu;
  std::vector<std::string> acknowledged;
  // Each saver imports one row a request until the server no longer takes connections.
  auto saver = [&](int who) {
    // Each request opens its own connection; a refused connection or no reply within kPatience
    // ends this saver, which is how the savers notice the shutdown.
    for (int i = 0;; ++i) {
      std::string title = "Saved-" + std::to_string(who) + "-" + std::to_string(i);
      Client s(port_);
      if (!s.connected()) return;
      // The request is written by hand, so Content-Length is computed from the body built below
      // and sent together with the blank line that ends the headers.
      s.Send("POST /import HTTP/1.1\r\nHost: test\r\n" + headers);
      std::string body = Multipart({{"id", "", "1"}, {"link", "", "-"}, {"y", "", "m"},
                                    {"file", "rows.csv", "title,code\n" + title + ",C\n"}});
      s.Send("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      auto r = s.Read(testing_wait::kPatience);
      if (!r) return;
      // Only a 302 to /item/1 counts as an acknowledged save; any other reply is not recorded and
      // the saver goes on.
      if (r->status == 302 && r->header("Location") == "/item/1") {
        // acknowledged is shared by the three threads and by the wait below, so every access holds
        // mu.
        std::lock_guard lock(mu);
        acknowledged.push_back(title);
      }
    }
  };
  std::vector<std::thread> savers;
  for (int who = 0; who < 3; ++who) savers.emplace_back(saver, who);
  // Waiting for 30 acknowledged saves makes the signal land while saves are still streaming in.
  ASSERT_TRUE(testing_wait::Until([&] {
    std::lock_guard lock(mu);
    return acknowledged.size() >= 30;
  })) << run.log();
  run.signal(SIGTERM);
  // The savers are joined before wait, since they only stop once the server stops answering.
  for (std::thread& t : savers) t.join();
  EXPECT_EQ(run.wait(), 0) << run.log();
  EXPECT_NE(run.log().find("SIGTERM: stopping"), std::string::npos) << run.log();

  std::string copy = dir_.path() + "/copy.db";
  // Only the main file is copied, so a save kept only in a file beside qd.db would be missing from
  // the copy.
  fs::copy_file(home_ + "/data/qd.db", copy);
  std::set<std::string> titles;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Titles are read from the current view; a row whose x1 is null is skipped.
  ASSERT_EQ(sqlite3_prepare_v2(db, "select x1 from current", -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (const unsigned char* t = sqlite3_column_text(st, 0)) titles.insert(reinterpret_cast<const char*>(t));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  size_t missing = 0;
  // missing counts acknowledged titles absent from the copy; saves the server never acknowledged
  // may be present or absent without effect.
  for (const std::string& t : acknowledged) missing += titles.count(t) == 0;
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged saves";
}

// Every page object and template function, called by the names and argument orders of the
// shipped pages, from a page that qdserver serves.
TEST_F(QdServer, PagesReachEveryPageObject) {
  // Each value under the action tag becomes one option of fa.TagsOptions, which gives the conf
  // case below.
  write(home_ + "/app/.conf/config.qarn",
        "templates\nallowed\n  /login\n  /static\n  /favicon.ico\ntags\n  action\n    open\n    done\n");
  // header refers to $title, so $T(_this, header) expands to "<h1>QD test</h1>"; events feeds
  // svg.Timeline.
  write(home_ + "/app/.conf/context.qarn", "title \"QD test\"\nheader \"<h1>$title</h1>\"\n"
        "events\n  -\n    x1 Build\n    t0 \"01/02/2024 x\"\n    t1 \"03/04/2024 x\"\n");
  // Each line is "@name=" followed by one template call; the page output is parsed back by name
  // below.
  write(home_ + "/app/objects.htm",
        "@T=$T(_this, header)\n"
        "@DOC=$DOC(\"# Intro\")\n"
        "@DocLinksV=$DocLinksV(_this, \"# Intro\", \"/doc/1\")\n"
        "@docData=$docData(\"# Intro\")\n"
        "@fa=$fa.TypeTitle2(\"a\")\n"
        "@conf=$fa.TagsOptions(\"action\", nothing)\n"
        "@html=$html.Escape(\"<x>\")\n"
        "@strings=$strings.HasPrefix(\"abc\", \"a\")\n"
        "@reliability=$reliability.FitToMTTF(1000000000)\n"
        "@files=$for(f,files.List(\"file\"))$f[0].n $end\n"
        "@svg=$svg.Timeline(events)\n"
        "@sql=[$sql.Query(\"select 1\")]\n"
        "@db=$db.GetFirstByPath(\"/\")\n"
        "@options=$fa.OptionsList(\"severity\", \"S2\")\n"
        "@gantt=$fa.GanttXML(db, \"1\", \"\", 0)\n"
        "@xlsx=$toExcel(nothing)");
  // The risk-simple section gives the severity options S1 and S2 that fa.OptionsList lists, with
  // S2 marked selected because it is passed as the current value.
  write(home_ + "/qd.ini",
        "[server]\nport = 9999\n[database]\nfile = qd.db\n[risk]\nscale = simple\n"
        "[risk-simple]\nseverity\n  \"S1 minor\" 1\n  \"S2 major\" 2\n");
  Program run(home_, {"-H", host(), "-t", "5"});
  ASSERT_TRUE(run.serving(port_)) << run.log();
  Client c(port_);
  std::string form = std::string(::tessim::testing::kSameOrigin) + "Content-Type: application/x-www-form-urlencoded\r\n";
  auto login = c.Request("POST", "/login", form, "Login=1&User=admin&Password=secret&redirect=/");
  CookieJar browser;
  browser.Take(*login);
  ASSERT_TRUE(browser.Has("sessid"));
  auto page = c.Request("GET", "/objects", browser.Header());
  ASSERT_EQ(page->status, 200) << run.log();
  std::map<std::string, std::string> got;
  // Entries "@name=value", each ended by a line feed; values may hold line feeds.
  for (size_t at = page->body.find('@'); at != std::string::npos;) {
    size_t eq = page->body.find('=', at);
    size_t next = page->body.find("\n@", eq);
    size_t end = next == std::string::npos ? page->body.size() - 1 : next;
    got[page->body.substr(at + 1, eq - at - 1)] = page->body.substr(eq + 1, end - eq - 1);
    at = next == std::string::npos ? next : next + 1;
  }
  struct Case {
    std::string name, want;
  } cases[] = {
      {.name = "T", .want = "<h1>QD test</h1>"},
      {"fa", "action"},
      {"conf", "<option>open</option>\n<option>done</option>\n"},
      {"html", "&lt;x&gt;"},
      {"strings", "true"},
      {"reliability", "1"},
      {"files", "note.txt "},
      {"sql", "[]"},
      {"db", "1"},
      {"options", "<option value=''></option>\n<option value='S1'>S1 minor</option>\n"
                  "<option selected value='S2'>S2 major</option>\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(got[k.name], k.want) << page->body;
  }
  // These outputs are only checked to be non-empty.
  for (const char* name : {"DOC", "DocLinksV", "docData", "svg"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(got[name].empty()) << page->body;
  }
  EXPECT_TRUE(got["xlsx"].starts_with("PK"));
  EXPECT_NE(got["gantt"].find("http://schemas.microsoft.com/project"), std::string::npos);
}

TEST_F(QdServer, BackupAtStart) {
  // With -bu a backup is made at the start; the copy appears under data as qd-, eight digits, T,
  // six digits and .db.
  Program run(home_, {"-bu", "-H", host()});
  ASSERT_TRUE(run.serving(port_)) << run.log();
  std::regex name(R"(qd-\d{8}T\d{6}\.db)");
  std::string copy;
  // Both the log line and the file are awaited, since either may come first; if several names
  // match, the last one found is kept.
  ASSERT_TRUE(testing_wait::Until([&] {
    if (run.log().find("Cron job: db backed up: ") == std::string::npos) return false;
    for (const auto& e : fs::directory_iterator(home_ + "/data")) {
      if (std::regex_match(e.path().filename().string(), name)) copy = e.path().string();
    }
    return !copy.empty();
  })) << run.log();
  EXPECT_NE(run.log().find("Cron job: db backed up: " + copy), std::string::npos) << run.log();
  auto db = divore2::Open(copy);
  ASSERT_TRUE(db.ok());
  // The backup is a usable store: its users table still accepts admin with secret.
  EXPECT_TRUE(loginAccepts(db.value, "admin", "secret"));
}

// A port that answers is not yet this program serving: another server can hold the port.
TEST_F(QdServer, ServingMeansThisProgramListens) {
  // taken answers on its port, but other runs sleep with the argument 1 instead of qdserver, so
  // serving must report false.
  testing::BusyPort taken;
  Program other(home_, {"1"}, {}, "sleep");
  EXPECT_FALSE(other.serving(static_cast<uint16_t>(taken.port())));
  Program run(home_, {"-H", host()});
  EXPECT_TRUE(run.serving(port_)) << run.log();
}

TEST_F(QdServer, WithoutSettingsFileOrStore) {
  fs::remove(home_ + "/qd.ini");
  // Without qd.ini the store comes from -db and an empty -userdb; the login page is still served,
  // and no Database or Risk scale line appears.
  Program run(home_, {"-H", host(), "-db", "data/qd.gb", "-userdb="});
  ASSERT_TRUE(run.serving(port_)) << run.log();
  EXPECT_EQ(Client(port_).Request("GET", "/login")->status, 200);
  std::string log = run.log();
  EXPECT_NE(log.find("No qd.ini file: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Database: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Risk scale"), std::string::npos) << log;
}

TEST_F(QdServer, LoggingOffInTheSettings) {
  // logging sits at the top level, where SettingsFrom reads it with Node rather than a section
  // path.
  write(home_ + "/qd.ini", "logging = false\n");
  Program run(home_, {"-H", host()});
  ASSERT_TRUE(run.serving(port_));
  Client(port_).Request("GET", "/login");
  run.kill();
  std::string log = run.log();
  size_t off = log.find("further logging disabled!\n");
  ASSERT_NE(off, std::string::npos) << log;
  // Nothing may follow the message, not even for the request made after it.
  EXPECT_EQ(log.substr(off), "further logging disabled!\n");
}

TEST_F(QdServer, StartUpTellsTheTruth) {
  // Secure mode with a certificate authority that does not answer.
  write(home_ + "/qd.ini", "[server]\nport = 9999\n[database]\nfile = qd.db\n[acme]\ndirectory = https://" + host() +
                               "/dir\nhttp_port = " + std::to_string(testing::freePort()) +
                               "\nhttps_port = " + std::to_string(testing::freePort()) + "\n");
  // Each case must end with status 1 before any listen, leaving nothing to answer on port_.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      // An address of no interface here: the port is free, the listen fails.
      {.name = "cannot listen", .args = {"-H", "192.0.2.1:" + std::to_string(port_)},
       .text = "listen tcp 192.0.2.1:"},
      {"no certificate", {"-S", host()}, "obtaining a certificate for 127.0.0.1: GET https://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program run(home_, c.args);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.log().find(c.text), std::string::npos) << run.log();
    EXPECT_EQ(run.log().find("listening on"), std::string::npos) << run.log();
    EXPECT_FALSE(Client(port_).connected());
  }
  // A home without its app folder: the program must not serve the home instead.
  {
    TempDir bare;
    write(bare.path() + "/qd.ini", "[server]\nport = 9999\n");
    Program run(bare.path(), {"-H", host()});
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.log().find("cannot change the working directory to " + bare.path() + "/app:"),
              std::string::npos)
        << run.log();
    EXPECT_FALSE(Client(port_).connected());
  }
  // Serving: "listening on" once it listens; -log=false keeps the log empty.
  {
    Program run(home_, {"-H", host()});
    ASSERT_TRUE(run.serving(port_));
    // The line follows the listen: a client may connect before it is written.
    EXPECT_TRUE(testing_wait::Until([&] { return run.log().find("listening on " + host()) != std::string::npos; }))
        << run.log();
  }
  // With -log=false even the Home directory line, which the other runs print at start, is absent
  // after a request and a kill.
  Program quiet(home_, {"-H", host(), "-log=false"});
  ASSERT_TRUE(quiet.serving(port_));
  Client(port_).Request("GET", "/login");
  quiet.kill();
  EXPECT_EQ(quiet.log().find("Home directory"), std::string::npos) << quiet.log();
}

// A store that cannot be opened ends the start with status 1 and a message that names the
// file and the cause, before the server listens: without its store every login would fail
// without a reason.
TEST_F(QdServer, StoreThatCannotBeOpenedEndsTheStart) {
  // The good store is kept so each case can overwrite the file and the good bytes can be written
  // back before the mount case.
  const std::string file = home_ + "/data/qd.db";
  const std::string store = read(file);
  ASSERT_GT(store.size(), 8192u);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> args;
    const char* cause;  // how the cause begins
  } cases[] = {
      {.name = "cut short", .bytes = store.substr(0, store.size() / 2), .args = {},
       .cause = "damaged: "},
      {"zeroed", std::string(store.size(), '\0'), {}, "not a store file: file is not a database"},
      {"not a store", "user admin\npassword secret\n", {}, "not a store file: file is not a database"},
      {"logging off", "", {"-log=false"}, "not a store file: no such table: log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces qd.db in place, and its flags go after -H.
    write(file, c.bytes);
    std::vector<std::string> args = {"-H", host()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program run(home_, args);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.log().find("cannot open the store " + file + ": " + c.cause), std::string::npos) << run.log();
    EXPECT_EQ(run.log().find("listening on"), std::string::npos) << run.log();
    EXPECT_FALSE(Client(port_).connected());
  }

  // A store on a file system mounted read-only, in a mount namespace of the program's own.
  write(file, store);
  // unshare -m true probes whether a mount namespace can be made here; if not, the read-only case
  // is skipped.
  if (Program(home_, {"-m", "true"}, {}, "unshare").wait() != 0) GTEST_SKIP() << "no mount namespace here";
  // sh -c sets $0 to the first argument after the script, kProgram, so after bind-mounting data
  // over itself read-only the shell execs qdserver with -H.
  const std::string script = "mount --bind -o ro data data && exec \"$0\" -H " + host();
  // PATH is given so that sh finds mount.
  Program run(home_, {"-m", "sh", "-c", script, testing::kProgram}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
              "unshare");
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.log().find("cannot open the store " + file + ": read-only: the file system is mounted read-only"),
            std::string::npos)
      << run.log();
  EXPECT_FALSE(Client(port_).connected());
}

// Flag errors must exit with 2 and -h with 0, and every case prints the usage.
TEST_F(QdServer, FlagErrorsShowTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {.args = {"-nosuch"}, .status = 2, .text = "flag provided but not defined: -nosuch"},
      {{"-t", "ten"}, 2, "invalid value \"ten\" for flag -t"},
      {{"-t", "-1"}, 2, "invalid value -1 for flag -t"},
      {{"-ts", "0"}, 2, "invalid value 0 for flag -ts"},
      {{"-h"}, 0, "  -userdb string\n    \tuser db: sqlite | sql | htaccess (default \"sqlite\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Program run(home_, c.args);
    EXPECT_EQ(run.wait(), c.status);
    EXPECT_NE(run.log().find(c.text), std::string::npos) << run.log();
    EXPECT_NE(run.log().find("Usage of qdserver:"), std::string::npos);
  }
}

TEST_F(QdServer, CreateDb) {
  std::string file = home_ + "/data/new.db";
  {
    // createdb makes a new store and prints a generated admin password of 20 hex digits, which
    // must then open the store; item 1 must exist in it.
    Program run(home_, {"createdb", file});
    ASSERT_EQ(run.wait(), 0) << run.log();
    std::smatch m;
    std::string out = run.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("password ([0-9a-f]{20}) ")));
    auto db = divore2::Open(file);
    ASSERT_TRUE(db.ok());
    EXPECT_TRUE(loginAccepts(db.value, "admin", m[1].str()));
    EXPECT_TRUE(divore2::RecordView(*db.value).GetId("1"));
  }
  {
    // A second createdb on an existing file exits with 1.
    Program again(home_, {"createdb", file});
    EXPECT_EQ(again.wait(), 1);
    EXPECT_NE(again.log().find("exists already"), std::string::npos);
  }
  {
    std::string other = home_ + "/data/other.db";
    // QD_ADMIN_PASSWORD sets the admin password, which must then be kept out of the output.
    Program run(home_, {"createdb", other}, {"QD_ADMIN_PASSWORD=chosen"});
    ASSERT_EQ(run.wait(), 0) << run.log();
    EXPECT_EQ(run.out().find("chosen"), std::string::npos);
    EXPECT_TRUE(loginAccepts(divore2::Open(other).value, "admin", "chosen"));
  }
  // A file name like x.txt is refused with status 2.
  Program notDb(home_, {"createdb", home_ + "/data/x.txt"});
  EXPECT_EQ(notDb.wait(), 2);
  // Nothing but the three stores and the copy made for the test is left in the folder.
  int files = 0;
  // The regular files counted are qd.db, new.db and other.db, so the refused x.txt must not have
  // been created.
  for (const auto& e : fs::directory_iterator(home_ + "/data")) files += e.is_regular_file();
  EXPECT_EQ(files, 3);
}

}  // namespace
}  // namespace vantor::tessim
