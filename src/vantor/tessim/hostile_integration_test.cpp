// The assembled server attacked as an attacker would, over real HTTP on 127.0.0.1: a table
// of hostile requests and the statuses they must get, with what the reply must not hold.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "qarn/logging.h"
#include "tessim/user_cookie.h"
#include "vantor/tessim/tessim.h"
#include "vantor/tessim/testing.h"

namespace vantor::tessim {
namespace {

using namespace std::chrono_literals;
using ::tessim::testing::Client;
using ::tessim::testing::Multipart;
using ::tessim::testing::kSameOrigin;
using ::tessim::testing::TempDir;
namespace fs = std::filesystem;

// Form headers carrying the same-origin header text, for the POST cases that are meant to pass the
// origin check.
const std::string kForm = std::string(kSameOrigin) + "Content-Type: application/x-www-form-urlencoded\r\n";
const std::string kOwnMultipart = std::string(kSameOrigin) + std::string(::tessim::testing::kMultipartType);

// Builds a urlencoded body of n fields. For example, fields(3) is "f0=v&f1=v&f2=v", and
// fields(100001) is used for the field-count limit.
std::string fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "&f" : "f") + std::to_string(i) + "=v";
  return out;
}

class Hostile : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The script page in file/ is fetched by the uploaded-page case and by the header checks after
    // the table.
    testing::write(app_ + "/file/page.htm", "<script>alert(1)</script>");
    // A login page that is a template: its source must never reach a visitor.
    testing::write(app_ + "/login.htm", "<title>$title</title><form method=\"post\"><input name=\"User\"></form>");
    // The store's admin password "pw" is the one admin() logs in with. Start options switch the
    // user source to the SQL store.
    ASSERT_TRUE(testing::makeStore(home_.path() + "/data/qd.db", "pw"));
    StartOptions o;
    o.database = home_.path() + "/data/qd.db";
    o.userSource = "sql";
    ASSERT_TRUE(start(o));
  }
  void TearDown() override {
    AppFixture::TearDown();
    // Verbose logging is turned back off because two tests switch it on.
    qarn::logging::SetVerbose(false);
  }
  // Logs in by POST and turns the userid entry of Set-Cookie into a request header line, with the
  // attributes after ';' dropped. It returns an empty string if the login fails or no such cookie
  // comes back, and callers assert on that.
  std::string admin() {
    Client c = client();
    auto r = c.Request("POST", "/login", kForm, "Login=1&User=admin&Password=pw&redirect=/");
    EXPECT_TRUE(r && r->status == 302);
    for (const std::string& cookie : r ? r->all("Set-Cookie") : std::vector<std::string>{}) {
      if (cookie.starts_with("userid=")) return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    }
    return {};
  }
};

TEST_F(Hostile, RequestsAndTheirAnswers) {
  const std::string user = admin();
  ASSERT_FALSE(user.empty());
  // A userid cookie for admin encoded with a key made up here. The case using it expects a
  // redirect to login rather than content.
  const std::string forged = "Cookie: userid=" + ::tessim::UserCookieCodec(std::string(32, 'x')).Encode("admin") + "\r\n";
  // Each case gives the expected status and a text that must appear in no header value and not in
  // the body. An empty mustNotHold skips that check.
  struct Case {
    const char* name;
    std::string method, target, headers, body;
    int status;
    std::string mustNotHold;  // in the head or the body of the reply
  } cases[] = {
      // Traversal and hidden files.
      {.name = "dot-dot", .method = "GET", .target = "/../etc/passwd", .headers = "", .body = "",
       .status = 400, .mustNotHold = "root:"},
      {"encoded dot-dot", "GET", "/%2e%2e/%2e%2e/etc/passwd", "", "", 400, "root:"},
      {"dot-dot below static", "GET", "/static/../.conf/config.qarn", "", "", 400, "templates"},
      {"hidden folder", "GET", "/.conf/config.qarn", user, "", 404, "templates"},
      {"hidden folder through static", "GET", "/static/.conf", "", "", 404, "templates"},
      {"encoded slash", "GET", "/a%2f..%2f.conf", "", "", 400, ""},
      {"NUL in the path", "GET", "/index.htm%00.css", "", "", 400, ""},
      // Login before content.
      {"root", "GET", "/", "", "", 302, "children="},
      {"allowed prefix as part of a name", "GET", "/loginX", "", "", 302, "children="},
      {"favicon as part of a name", "GET", "/favicon.icoX", "", "", 302, "children="},
      {"missing favicon", "GET", "/favicon.ico", "", "", 404, "children="},
      {"static folder", "GET", "/static/", "", "", 404, "$for"},
      {"raw template without a login", "GET", "/login?m=raw", "", "", 200, "$title"},
      {"uploaded file without a login", "GET", "/file/note.txt", "", "", 401, "uploaded note"},
      {"import without a login", "POST", "/import", kOwnMultipart,
       Multipart({{"id", "", "1"}, {"file", "x.csv", "title\nEvil\n"}}), 401, ""},
      // Cookie forgery.
      {"userid of another key", "GET", "/", forged, "", 302, "children="},
      {"userid not Base64", "GET", "/", "Cookie: userid=admin\r\n", "", 302, "children="},
      {"session id guessed", "GET", "/", "Cookie: sessid=AAAAAAAAAAAAAAAAAAAAAAAA\r\n", "", 302, "children="},
      // Logins only by POST, redirects only local.
      {"login by GET", "GET", "/login?Login=1&User=admin&Password=pw", "", "", 405, "userid="},
      {"logout by GET", "GET", "/?Logout=1", user, "", 405, "userid=;"},
      {"redirect to another site", "POST", "/login", kForm,
       "Login=1&User=admin&Password=pw&redirect=%2F%2Fevil.example%2F", 200, "evil.example"},
      {"redirect by backslash", "POST", "/login", kForm,
       "Login=1&User=admin&Password=pw&redirect=%2F%5Cevil.example", 200, "evil.example"},
      // Changes only from this site's pages.
      {"login from another site", "POST", "/login", "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       "Login=1&User=admin&Password=pw&redirect=/", 403, "userid="},
      {"logout without an origin", "POST", "/", user + "Content-Type: application/x-www-form-urlencoded\r\n", "Logout=1", 403, "userid=;"},
      // Reflected values.
      {"script in the path", "GET", "/%3Cscript%3Ealert(1)%3C/script%3E", "", "", 302, "<script>"},
      {"script in the redirect", "GET", "/x%22%3E%3Cimg%20src=x%3E", "", "", 302, "<img"},
      // Uploaded pages run nothing in this origin.
      {"uploaded page", "GET", "/file/page.htm", user, "", 200, "public"},
      // Volume from visitors without a login.
      {"visitor body of 100 KB", "POST", "/login", kForm, "a=" + std::string(100000, 'x'), 413, ""},
      {"visitor upload", "POST", "/login", kOwnMultipart,
       Multipart({{"UploadFiles", "", "1"}, {"f", "x.bin", std::string(80000, 'x')}}), 413, ""},
      {"index of 100,000", "GET", "/login?f1[100000]=x", "", "", 413, ""},
      {"100,001 form fields", "POST", "/", user + kForm, fields(100001), 413, ""},
      // A user posts megabytes.
      {"user body of 2 MB", "POST", "/", user + kForm, "a=" + std::string(2 << 20, 'x'), 200, ""},
  };
  // A new client for each case, so a connection the server closes after a rejection cannot fail
  // the following case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = client();
    auto r = cl.Request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body.substr(0, 200);
    if (!c.mustNotHold.empty()) {
      // Header values are searched too, because a redirect's Location could carry a reflected
      // value.
      for (const auto& [name, value] : r->headers) {
        EXPECT_EQ(value.find(c.mustNotHold), std::string::npos) << name << ": " << value;
      }
      EXPECT_EQ(r->body.find(c.mustNotHold), std::string::npos) << r->body.substr(0, 200);
    }
    // Every reply, rejections included, must carry a Date header.
    EXPECT_FALSE(r->header("Date").empty());
  }
  // Passes if .tmp is absent or empty, meaning the rejected visitor uploads left no files behind.
  EXPECT_FALSE(fs::exists(app_ + "/.tmp") && !fs::is_empty(app_ + "/.tmp")) << "nothing of visitors on disk";
  // Fetched again with the login, because the table only checks for the absence of "public" and
  // not these two headers.
  auto page = client().Request("GET", "/file/page.htm", user);
  EXPECT_EQ(page->header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(page->header("X-Content-Type-Options"), "nosniff");
}

// Raw bytes are sent with Send so that malformed framing reaches the server unchanged. Each reply
// must carry the given status, and the connection must then be closed.
TEST_F(Hostile, MalformedMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {.name = "not HTTP", .bytes = "NOT HTTP AT ALL\r\n\r\n", .status = 400},
      {"broken chunk", "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"last coding not chunked", "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       400},
      {"length and chunked", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"huge header", "GET /login HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'h') + "\r\n\r\n", 431},
      {"declared body past every limit", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = client();
    cl.Send(c.bytes);
    auto r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(cl.ClosedWithin());
  }
}

// Three thousand requests without a cookie on one connection must each get 200. The session count
// must stay at 1001 or less, and the admin login must still work afterwards.
TEST_F(Hostile, AFloodOfVisitorsLocksNoOneOut) {
  Client flood = client();
  for (int i = 0; i < 3000; ++i) {
    auto r = flood.Request("GET", "/login");
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
  }
  EXPECT_LE(server_->Sessions->Len(), 1001);
  EXPECT_FALSE(admin().empty());
}

TEST_F(Hostile, RequestValuesCannotForgeLogLines) {
  qarn::logging::SetVerbose(true);
  // The encoded %0a becomes a newline in the path. The log must show it escaped as a backslash and
  // n, not as the start of a new line that looks like a real entry.
  auto r = client().Request("GET", "/login%0a12:00:00.000000%20main.cpp:1%20forged%20line");
  ASSERT_TRUE(r);
  std::string text = log();
  EXPECT_EQ(text.find("\n12:00:00.000000 main.cpp:1 forged line"), std::string::npos) << text;
  EXPECT_NE(text.find("\\n12:00:00.000000 main.cpp:1 forged line"), std::string::npos) << text;
  // The log is taken before the 5000-letter path, so only what that request adds is checked for a
  // run of 300 letters.
  std::string before = log();
  client().Request("GET", "/login/" + std::string(5000, 'a'));
  std::string added = log().substr(before.size());
  EXPECT_EQ(added.find(std::string(300, 'a')), std::string::npos) << "values are cut";
}

// Without verbose, a request writes no handler or session line. With verbose on, the handler line
// naming the path appears.
TEST_F(Hostile, PerRequestLinesOnlyWhenVerbose) {
  client().Request("GET", "/login");
  EXPECT_EQ(log().find("DynHandlerFn"), std::string::npos);
  EXPECT_EQ(log().find("Session added"), std::string::npos);
  qarn::logging::SetVerbose(true);
  client().Request("GET", "/login");
  EXPECT_NE(log().find("DynHandlerFn /login"), std::string::npos);
}

}  // namespace
}  // namespace vantor::tessim
