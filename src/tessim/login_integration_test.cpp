// The login middleware over real HTTP, in front of a page handler that finds or makes the
// session and its user as the page handler of the server does.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "qarn/logging.h"
#include "session/session.h"
#include "tessim/http.h"
#include "tessim/login.h"
#include "tessim/testing.h"
#include "tessim/user_cookie.h"

namespace tessim {
namespace {

using testing::Client;
using testing::Reply;

class Accounts : public UserSource {
 public:
  std::optional<qarn::Error> Check(std::string_view user, std::string_view password) override {
    if ((user == "alice" && password == "alice-pw") || (user == "bob" && password == "bob-pw")) {
      return std::nullopt;
    }
    return qarn::Error{"wrong password"};
  }
};

// What a browser keeps: the cookies of the replies, in their order.
struct Jar {
  std::map<std::string, std::string> cookies;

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

int setCookies(const Reply& r, std::string_view name) {
  int n = 0;
  for (const std::string& c : r.all("Set-Cookie")) n += c.starts_with(std::string(name) + "=");
  return n;
}

class LoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qarn::logging::SetSink([](std::string_view) {}); }
  static void TearDownTestSuite() { qarn::logging::SetSink({}); }

  void SetUp() override {
    store_ = session::NewInMemStoreOptions({.Logger = [](std::string_view) {}});
    manager_ = std::make_shared<session::CookieManager>(store_, "sessid", false, 7776000, "/");
    LoginSettings settings;
    settings.sessions = manager_;
    settings.users = std::make_shared<Accounts>();
    settings.convertRequest = [this](Request& q, Response& r) { return convert(q, r); };
    Handler page = [this](Request& q, Response& r) {
      SessionContext s = convert(q, r);
      if (!s.session) {
        r.Error(429, "Number of open sessions exceeded");
        return;
      }
      r.body = "user=" + s.context.Node("user").String() + " R.user=" + q.FormValue("user") +
               " path=" + q.path;
    };
    ServerOptions o;
    o.threads = 2;
    server_ = std::make_unique<HttpServer>(LoginAdapter(settings, page), o);
    ASSERT_FALSE(server_->Listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Shutdown();
    thread_.join();
    store_->Close();
  }

  // The page handler's look-up: the session of the cookie or a new one (with the session
  // limit), and the user of the `userid` cookie.
  SessionContext convert(Request& q, Response& r) {
    session::SessionPtr s = manager_->Get(q);
    if (!s) {
      if (manager_->Len() >= limit_) return {};
      s = session::NewSessionOptions(session::WithRequestLock({}));
      s->SetAttr("context", qarn::Graph::New());
      manager_->Add(s, r);
      ++made_;
    }
    qarn::Graph context = std::any_cast<qarn::Graph>(s->Attr("context"));
    std::string cookieUser = UserCookieValue(q);
    if (!cookieUser.empty() && cookieUser != "-") context.NodeSet("user", cookieUser);
    if (context.Node("user").String().empty()) context.NodeSet("user", "nobody");
    return {s, context};
  }

  Reply get(const std::string& target, Jar& jar) {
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
                       jar.header() + "Content-Type: application/x-www-form-urlencoded\r\n", body);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    jar.take(*r);
    return *r;
  }
  // A jar logged in as alice.
  Jar alice() {
    Jar jar;
    EXPECT_EQ(post("/", "Login=1&User=alice&Password=alice-pw", jar).body,
              "user=alice R.user=alice path=/");
    return jar;
  }

  std::shared_ptr<session::Store> store_;
  std::shared_ptr<session::CookieManager> manager_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::atomic<int> made_{0};
  int64_t limit_ = 1000;
};

TEST_F(LoginTest, LoginWithoutSessionMakesOne) {
  Jar jar;
  Reply r = post("/item/7", "Login=1&User=alice&Password=alice-pw&user=mallory", jar);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "user=alice R.user=alice path=/item/7");
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(store_->Len(), 1);
  EXPECT_EQ(setCookies(r, "sessid"), 1);
  EXPECT_EQ(UserCookie()->Decode(jar.cookies["userid"]), "alice");

  EXPECT_EQ(get("/item/8", jar).body, "user=alice R.user= path=/item/8");
  EXPECT_EQ(made_, 1);
}

TEST_F(LoginTest, LoginGivesNewSessionId) {
  Jar jar;
  EXPECT_EQ(get("/", jar).body, "user=nobody R.user= path=/");
  std::string before = jar.cookies["sessid"];
  ASSERT_FALSE(before.empty());

  EXPECT_EQ(get("/?Login=1&User=alice&Password=alice-pw", jar).body,
            "user=alice R.user=alice path=/");
  EXPECT_NE(jar.cookies["sessid"], before);
  EXPECT_EQ(store_->Len(), 1);

  Jar old;
  old.cookies["sessid"] = before;
  EXPECT_EQ(get("/", old).body, "user=nobody R.user= path=/") << "the old id is dead";
  EXPECT_NE(old.cookies["sessid"], before);
}

TEST_F(LoginTest, LoginReplacesAnotherUsersCookie) {
  Jar jar;
  jar.cookies["userid"] = UserCookie()->Encode("bob");
  EXPECT_EQ(get("/", jar).body, "user=bob R.user= path=/");
  EXPECT_EQ(get("/?Login=1&User=alice&Password=alice-pw", jar).body,
            "user=alice R.user=alice path=/");
  EXPECT_EQ(get("/", jar).body, "user=alice R.user= path=/");
}

TEST_F(LoginTest, RefusedLoginEndsSessionAndCookie) {
  Jar jar = alice();
  Reply r = post("/private/x", "Login=1&User=alice&Password=bob-pw", jar);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/login?redirect=/private/x");
  EXPECT_EQ(store_->Len(), 0);
  EXPECT_TRUE(jar.cookies.empty());
  EXPECT_EQ(get("/", jar).body, "user=nobody R.user= path=/");

  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/?Login=1&User=carol&Password=", "/login?redirect=/"},
      {"/a%20b%26c%2Bd?Login=1&User=alice", "/login?redirect=/a%20b%26c%2Bd"},
      {"/x?Login=1&User=alice&Password=alice-pw%00", "/login?redirect=/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Jar none;
    Reply refused = get(c.target, none);
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.header("Location"), c.location);
    EXPECT_EQ(setCookies(refused, "userid"), 1);
  }
  EXPECT_EQ(made_, 2) << "a refused login makes no session";
}

TEST_F(LoginTest, LogoutLogsOut) {
  Jar jar = alice();
  std::string before = jar.cookies["sessid"];
  Reply r = get("/?Logout=1", jar);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "user=nobody R.user= path=/");
  EXPECT_EQ(jar.cookies.count("userid"), 0u);
  EXPECT_NE(jar.cookies["sessid"], before);
  EXPECT_EQ(store_->Len(), 1);
  EXPECT_EQ(get("/", jar).body, "user=nobody R.user= path=/");

  // Logout and Login together only log out.
  jar = alice();
  EXPECT_EQ(post("/", "Logout=1&Login=1&User=bob&Password=bob-pw", jar).body,
            "user=nobody R.user= path=/");
  EXPECT_EQ(get("/", jar).body, "user=nobody R.user= path=/");

  // Without a session only the cookie goes.
  Jar none;
  Reply bare = get("/?Logout=x", none);
  EXPECT_EQ(bare.body, "user=nobody R.user= path=/");
  EXPECT_EQ(setCookies(bare, "userid"), 1);
}

TEST_F(LoginTest, RedirectOnlyToLocalPaths) {
  struct Case {
    const char* redirect;  // as sent, URL-encoded
    const char* location;  // empty: no redirect, the page is served
  } cases[] = {
      {"%2Fitem%2F42", "/item/42"},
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
    Reply r = post("/page", std::string("Login=1&User=bob&Password=bob-pw&redirect=") + c.redirect,
                   jar);
    if (*c.location) {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.header("Location"), c.location);
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "user=bob R.user=bob path=/page");
    }
    EXPECT_EQ(UserCookie()->Decode(jar.cookies["userid"]), "bob");
    EXPECT_EQ(get("/", jar).body, "user=bob R.user= path=/");
  }
}

TEST_F(LoginTest, SessionLimit) {
  limit_ = 0;
  Jar jar;
  Reply r = get("/?Login=1&User=alice&Password=alice-pw", jar);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Number of open sessions exceeded\n");
  EXPECT_EQ(jar.cookies.count("userid"), 0u);
}

TEST_F(LoginTest, OtherRequestsPassUnchanged) {
  Jar jar = alice();
  for (const char* target : {"/?user=x", "/?Login=&User=bob&Password=bob-pw", "/?Logout="}) {
    SCOPED_TRACE(target);
    Reply r = get(target, jar);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(0, 11), "user=alice ");
    EXPECT_EQ(r.all("Set-Cookie").size(), 0u);
  }
}

}  // namespace
}  // namespace tessim
