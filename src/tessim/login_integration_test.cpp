// The login middleware over real HTTP, in front of the server's page handler over a page tree
// on disk, with the "sql" user source on a users table in memory.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "tessim/login.h"
#include "tessim/server.h"
#include "tessim/testing.h"
#include "testing/wait.h"
#include "tessim/user_cookie.h"
#include "tessim/users.h"

namespace tessim {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Reply;

// Passwords kept in plain text for the "sql" source; any other name, such as carol or nosuch, has
// no password and is therefore refused.
class Accounts : public UserTable {
 public:
  std::optional<std::string> Passwd(std::string_view user) override {
    if (user == "alice") return "alice-pw";
    if (user == "bob") return "bob-pw";
    return std::nullopt;
  }
};

// What a browser keeps: the cookies of the replies, in their order.
struct Jar {
  // Keyed by name, so header() sends the cookies in name order and a newer value replaces an older
  // one.
  std::map<std::string, std::string> cookies;

  // For "sessid=abc; Path=/", the name is "sessid" and the value "abc"; with no ';' the find
  // yields npos and substr keeps the rest of the string, while a cookie sent with Max-Age=0 is
  // dropped from the jar.
  void take(const Reply& r) {
    for (const std::string& c : r.all("Set-Cookie")) {
      size_t eq = c.find('=');
      std::string name = c.substr(0, eq);
      std::string value = c.substr(eq + 1, c.find(';') - eq - 1);
      if (c.find("Max-Age=0") != std::string::npos) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
  }
  // "Cookie: " is 8 characters, so the "; " separator goes only between pairs: {sessid=a,
  // userid=b} gives "Cookie: sessid=a; userid=b\r\n"; an empty jar adds no header line.
  std::string header() const {
    if (cookies.empty()) return {};
    std::string h = "Cookie: ";
    for (const auto& [name, value] : cookies) {
      if (h.size() > 8) h += "; ";
      h += name + "=" + value;
    }
    return h + "\r\n";
  }
};

// Counts the Set-Cookie headers for the name, deletions included, so 1 for userid after a refusal
// means the cookie was deleted.
int setCookies(const Reply& r, std::string_view name) {
  int n = 0;
  for (const std::string& c : r.all("Set-Cookie")) n += c.starts_with(std::string(name) + "=");
  return n;
}

class LoginTest : public ::testing::Test {
 protected:
  // Refused logins are logged; a sink that drops everything keeps the test output quiet.
  static void SetUpTestSuite() { qarn::logging::SetSink([](std::string_view) {}); }
  static void TearDownTestSuite() { qarn::logging::SetSink({}); }

  void SetUp() override {
    // $user is the session's user, while $R.user is the request's form field `user`, which Login
    // sets only on the login request, so later GETs show "R.user=".
    std::ofstream(dir_.file("index.htm")) << "user=$user R.user=$R.user url=$R.url";
    // Port 0 lets the system choose a free port; start() waits until Port() reports it.
    auto s = NewWithConfig("127.0.0.1:0", qarn::FromString("templates\n"),
                           qarn::FromString("user nobody"));
    ASSERT_TRUE(s.ok());
    server_ = s.value;
    server_->Root.Root = dir_.path();
    server_->Paths = AppPaths(dir_.path());
    server_->UserDb = std::make_shared<UserDb>();
    server_->UserDb->Set(std::make_shared<Accounts>());
  }
  void start(std::string_view method = "sql") {
    Handler pages = LoginAdapter(*server_, false, method)(server_->DynamicHandler(false));
    // Serve blocks, so it runs on its own thread; TearDown's Shutdown makes it return so that join
    // can finish.
    thread_ = std::thread([this, pages] { server_->Serve(false, 5, pages, ""); });
    ASSERT_TRUE(testing_wait::Until([this] { return server_->Port() != 0; }));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  Reply get(const std::string& target, Jar& jar) {
    // A new connection for every request, so only the jar's cookies link one request to the next.
    Client c(server_->Port());
    auto r = c.Request("GET", target, jar.header());
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    jar.take(*r);
    return *r;
  }
  Reply post(const std::string& target, const std::string& body, Jar& jar) {
    Client c(server_->Port());
    auto r = c.Request("POST", target,
                       jar.header() + std::string(testing::kSameOrigin) +
                           "Content-Type: application/x-www-form-urlencoded\r\n",
                       body);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    jar.take(*r);
    return *r;
  }
  // A jar logged in as alice.
  Jar alice() {
    // Fails the calling test through EXPECT_EQ when the login is not served as alice.
    Jar jar;
    EXPECT_EQ(post("/", "Login=1&User=alice&Password=alice-pw", jar).body,
              "user=alice R.user=alice url=/");
    return jar;
  }
  int64_t sessions() const { return server_->Sessions->Len(); }

  testing::TempDir dir_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(LoginTest, LoginWithoutSessionMakesOne) {
  start();
  Jar jar;
  // The posted user=mallory is replaced by the logged-in name, so the page shows alice in both
  // places.
  Reply r = post("/index.htm", "Login=1&User=alice&Password=alice-pw&user=mallory", jar);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "user=alice R.user=alice url=/index.htm");
  EXPECT_EQ(sessions(), 1);
  EXPECT_EQ(setCookies(r, "sessid"), 1);
  EXPECT_EQ(UserCookie()->Decode(jar.cookies["userid"]), "alice");

  EXPECT_EQ(get("/", jar).body, "user=alice R.user= url=/");
  EXPECT_EQ(sessions(), 1);
}

TEST_F(LoginTest, LoginGivesNewSessionId) {
  start();
  Jar jar;
  EXPECT_EQ(get("/", jar).body, "user=nobody R.user= url=/");
  std::string before = jar.cookies["sessid"];
  ASSERT_FALSE(before.empty());

  EXPECT_EQ(post("/", "Login=1&User=alice&Password=alice-pw", jar).body,
            "user=alice R.user=alice url=/");
  EXPECT_NE(jar.cookies["sessid"], before);
  EXPECT_EQ(sessions(), 1);

  // A jar holding only the id from before the login: the server no longer knows it and issues a
  // fresh session for nobody.
  Jar old;
  old.cookies["sessid"] = before;
  EXPECT_EQ(get("/", old).body, "user=nobody R.user= url=/") << "the old id is dead";
  EXPECT_NE(old.cookies["sessid"], before);
}

TEST_F(LoginTest, LoginReplacesAnotherUsersCookie) {
  start();
  Jar jar;
  jar.cookies["userid"] = UserCookie()->Encode("bob");
  EXPECT_EQ(get("/", jar).body, "user=bob R.user= url=/");
  EXPECT_EQ(post("/", "Login=1&User=alice&Password=alice-pw", jar).body,
            "user=alice R.user=alice url=/");
  EXPECT_EQ(get("/", jar).body, "user=alice R.user= url=/");
}

TEST_F(LoginTest, RefusedLoginEndsSessionAndCookie) {
  start();
  Jar jar = alice();
  // A wrong password removes alice's session and deletes both cookies, and the redirect keeps the
  // requested path.
  Reply r = post("/private/x", "Login=1&User=alice&Password=bob-pw", jar);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/login?redirect=/private/x");
  EXPECT_EQ(sessions(), 0);
  EXPECT_TRUE(jar.cookies.empty());
  EXPECT_EQ(get("/", jar).body, "user=nobody R.user= url=/");

  struct Case {
    std::string target;
    std::string form;
    std::string location;
  } cases[] = {
      {.target = "/", .form = "Login=1&User=carol&Password=", .location = "/login?redirect=/"},
      {"/", "Login=1&User=alice", "/login?redirect=/"},
      {"/a%20b%26c%2Bd", "Login=1&User=alice", "/login?redirect=/a%20b%26c%2Bd"},
      {"/x", "Login=1&User=alice&Password=alice-pw%00", "/login?redirect=/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.form);
    Jar none;
    Reply refused = post(c.target, c.form, none);
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.header("Location"), c.location);
    EXPECT_EQ(setCookies(refused, "userid"), 1);
    EXPECT_EQ(setCookies(refused, "sessid"), 0) << "a refused login makes no session";
  }
}

TEST_F(LoginTest, LogoutLogsOut) {
  start();
  Jar jar = alice();
  std::string before = jar.cookies["sessid"];
  // The logout's session is removed and the page handler makes a new one for nobody, so there is
  // still one session, but with a different id.
  Reply r = post("/", "Logout=1", jar);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "user=nobody R.user= url=/");
  EXPECT_EQ(jar.cookies.count("userid"), 0u);
  EXPECT_NE(jar.cookies["sessid"], before);
  EXPECT_EQ(sessions(), 1);
  EXPECT_EQ(get("/", jar).body, "user=nobody R.user= url=/");

  // Logout and Login together only log out.
  jar = alice();
  EXPECT_EQ(post("/", "Logout=1&Login=1&User=bob&Password=bob-pw", jar).body,
            "user=nobody R.user= url=/");
  EXPECT_EQ(get("/", jar).body, "user=nobody R.user= url=/");

  // Without a session only the cookie goes.
  Jar none;
  // With no session to remove, the reply still deletes userid.
  Reply bare = post("/", "Logout=x", none);
  EXPECT_EQ(bare.body, "user=nobody R.user= url=/");
  EXPECT_EQ(setCookies(bare, "userid"), 1);
}

TEST_F(LoginTest, LogoutEndsCopiesOfTheCookie) {
  start();
  Jar jar = alice();
  Jar copy = jar;
  EXPECT_EQ(post("/", "Logout=1", jar).status, 200);
  Jar thief;
  // The userid value copied before the logout was revoked, so it no longer names alice.
  thief.cookies["userid"] = copy.cookies["userid"];
  EXPECT_EQ(get("/", thief).body, "user=nobody R.user= url=/");
  EXPECT_EQ(get("/", copy).body, "user=nobody R.user= url=/") << "the old session is gone too";
  Jar again = alice();
  EXPECT_EQ(get("/", again).body, "user=alice R.user= url=/");
}

TEST_F(LoginTest, LogoutGivesTheDefaultUser) {
  server_->DefaultUser = "guest";
  start();
  Jar jar = alice();
  EXPECT_EQ(post("/", "Logout=1", jar).body, "user=guest R.user= url=/");
  EXPECT_EQ(get("/", jar).body, "user=guest R.user= url=/");
}

TEST_F(LoginTest, RedirectOnlyToLocalPaths) {
  start();
  struct Case {
    const char* redirect;  // as sent, URL-encoded
    const char* location;  // empty: no redirect, the page is served
  } cases[] = {
      {.redirect = "%2Fitem%2F42", .location = "/item/42"},
      {"/item/42%3Ft%3Draw", "/item/42?t=raw"},
      {"", ""},
      {"%2F%2Fevil.example%2F", ""},
      {"%2F%5Cevil.example", ""},
      {"https%3A%2F%2Fevil.example%2F", ""},
      {"javascript%3Aalert(1)", ""},
      {"%2F%09%2Fevil.example", ""},
      {"item", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    Jar jar;
    // Each login itself succeeds; only a redirect target that IsLocalRedirect accepts yields a
    // 302: "//" and "/\" fail on the second byte, the tab (%09) fails as a control byte, and
    // values not starting with "/" fail at once.
    Reply r = post("/", std::string("Login=1&User=bob&Password=bob-pw&redirect=") + c.redirect,
                   jar);
    if (*c.location) {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.header("Location"), c.location);
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "user=bob R.user=bob url=/");
    }
    EXPECT_EQ(UserCookie()->Decode(jar.cookies["userid"]), "bob");
    EXPECT_EQ(get("/", jar).body, "user=bob R.user= url=/");
  }
}

TEST_F(LoginTest, SessionLimit) {
  // With a negative limit no session can be opened, so ConvertRequest gives null and the login
  // ends in a 429 before SetUserCookie runs.
  server_->MaxSessions = -1;
  start();
  Jar jar;
  Reply r = post("/", "Login=1&User=alice&Password=alice-pw", jar);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Number of open sessions exceeded\n");
  EXPECT_EQ(jar.cookies.count("userid"), 0u);
}

TEST_F(LoginTest, OnlyByPost) {
  start();
  Jar jar = alice();
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {.method = "GET", .target = "/?Login=1&User=bob&Password=bob-pw"},
      {"HEAD", "/?Login=1&User=bob&Password=bob-pw"},
      {"GET", "/?Logout=1"},
      {"PUT", "/?Logout=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Client cl(server_->Port());
    // Login and Logout sent in the query by methods other than POST get 405, set no cookie and
    // leave the session alone.
    auto r = cl.Request(c.method, c.target, jar.header() + std::string(testing::kSameOrigin));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("Allow"), "POST");
    EXPECT_TRUE(r->all("Set-Cookie").empty());
    EXPECT_EQ(get("/", jar).body, "user=alice R.user= url=/") << "still alice";
  }
}

TEST_F(LoginTest, RepeatedFailuresMakeTheSourceWait) {
  start();
  for (int i = 0; i < 5; ++i) {
    Jar jar;
    EXPECT_EQ(post("/", "Login=1&User=alice&Password=guess" + std::to_string(i), jar).status, 302) << i;
  }
  Jar jar;
  // After five failures in a row the right password must also wait, first 1 second.
  Reply waiting = post("/", "Login=1&User=alice&Password=alice-pw", jar);
  EXPECT_EQ(waiting.status, 429);
  EXPECT_EQ(waiting.body, "Too many failed logins: try again later\n");
  EXPECT_EQ(waiting.header("Retry-After"), "1");
  EXPECT_EQ(jar.cookies.count("userid"), 0u);
  EXPECT_EQ(get("/", jar).status, 200) << "only logins wait";

  // Once the second has passed, the source may try again.
  EXPECT_TRUE(testing_wait::Until([&] { return post("/", "Login=1&User=alice&Password=alice-pw", jar).status == 200; }));
  Jar other;
  // The success reset the count, so one new failure is a plain refusal (302) and not a wait.
  EXPECT_EQ(post("/", "Login=1&User=alice&Password=wrong", other).status, 302) << "a success forgets the failures";
  EXPECT_EQ(post("/", "Login=1&User=alice&Password=alice-pw", other).status, 200);
}

// Guesses for one name, known or not, hold back that name only: the others behind the same
// address log in.
TEST_F(LoginTest, FailuresForOneNameLockOutNoOtherUser) {
  start();
  for (int i = 0; i < 5; ++i) {
    Jar jar;
    EXPECT_EQ(post("/", "Login=1&User=nosuch&Password=guess" + std::to_string(i), jar).status, 302) << i;
  }
  struct Case {
    const char* form;
    int status;
  } cases[] = {
      {.form = "Login=1&User=nosuch&Password=guess", .status = 429},
      {"Login=1&User=alice&Password=alice-pw", 200},
      {"Login=1&User=bob&Password=wrong", 302},
      {"Login=1&User=bob&Password=bob-pw", 200},
      {"Login=1&User=nosuch&Password=guess", 429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Jar jar;
    EXPECT_EQ(post("/", c.form, jar).status, c.status);
  }
}

TEST_F(LoginTest, TheMethodIsPartOfR) {
  std::ofstream(dir_.file("method.htm")) << "method=$R.method";
  start();
  Jar jar;
  // A form field named method does not replace R.method, which is the HTTP method of the request.
  EXPECT_EQ(get("/method.htm?method=POST", jar).body, "method=GET");
  EXPECT_EQ(post("/method.htm", "method=GET", jar).body, "method=POST");
}

TEST_F(LoginTest, AnonymousRequestsDoNotLockOutLogins) {
  server_->MaxSessions = 1000;
  start();
  Jar bob;
  EXPECT_EQ(post("/", "Login=1&User=bob&Password=bob-pw", bob).status, 200);
  // One connection without cookies, so each GET may make a new anonymous session; with the limit
  // at 1000 the count stays at most 1001, and bob's logged-in session survives without a new
  // sessid.
  Client flood(server_->Port());
  for (int i = 0; i < 10000; ++i) {
    auto r = flood.Request("GET", "/");
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
  }
  EXPECT_LE(sessions(), 1001);
  Jar jar = alice();
  EXPECT_EQ(get("/", jar).body, "user=alice R.user= url=/");
  Reply again = get("/", bob);
  EXPECT_EQ(again.body, "user=bob R.user= url=/");
  EXPECT_EQ(setCookies(again, "sessid"), 0) << "a logged-in session is never evicted";
}

TEST_F(LoginTest, OtherRequestsPassUnchanged) {
  start();
  Jar jar = alice();
  // Empty Login or Logout values do not trigger the middleware: the page is served, alice stays
  // logged in, and no cookie is set.
  for (const char* form : {"user=x", "Login=&User=bob&Password=bob-pw", "Logout="}) {
    SCOPED_TRACE(form);
    Reply r = post("/", form, jar);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(0, 11), "user=alice ");
    EXPECT_EQ(r.all("Set-Cookie").size(), 0u);
  }
}

TEST_F(LoginTest, UnknownMethodRefusesEveryLogin) {
  // No password file is written in the tree's home here, so even alice's correct password is
  // refused.
  Handler pages = LoginAdapter(*server_, false, "htpasswd")(server_->DynamicHandler(false));
  thread_ = std::thread([this, pages] { server_->Serve(false, 5, pages, ""); });
  ASSERT_TRUE(testing_wait::Until([this] { return server_->Port() != 0; }));
  Jar jar;
  EXPECT_EQ(post("/", "Login=1&User=alice&Password=alice-pw", jar).status, 302);
}

// The password file is the one in the server's home, whatever the working directory is.
TEST_F(LoginTest, PasswordFileOfTheServersHome) {
  testing::TempDir home;
  // The file's hash is for the password carol-pw, according to its comment.
  std::ofstream(home.file("htpasswd")) << "carol:{SHA}hsAaMBat8aKiQgxhKhAqvbXOPbw=\n";  // carol-pw
  // The password file is looked up in the server's home, so its presence in this separate
  // directory decides the logins below.
  server_->Paths = PathsBelow(home.path());
  start("htaccess");
  struct Case {
    const char* form;
    int status;  // 200: logged in and shown the page; 302: back to the login
  } cases[] = {
      {.form = "Login=1&User=carol&Password=carol-pw", .status = 200},
      {"Login=1&User=carol&Password=wrong", 302},
      {"Login=1&User=alice&Password=alice-pw", 302},  // only in the users table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Jar jar;
    EXPECT_EQ(post("/", c.form, jar).status, c.status);
  }
}

}  // namespace
}  // namespace tessim
