// The HTTP layer over real sockets on 127.0.0.1.
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "qarn/logging.h"
#include "tessim/http.h"
#include "tessim/testing.h"
#include "testing/wait.h"

namespace tessim {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Multipart;
using testing::TempDir;
namespace fs = std::filesystem;

// The request as text, so tests can compare what the handler saw.
std::string describe(const HttpRequest& r) {
  // Builds "METHOD path", then " ?raw-query" when there is one, then " name=v1,v2" for each form
  // field, " cookie:n=v" for each cookie and " body:..." for a kept body. For example, the first
  // POST in FormsQueriesCookiesAndHead comes out as "POST /p ?a=q1&b=q%20b a=b1,b2,q1 c=x y b=q
  // b".
  std::string out = r.method + " " + r.path;
  if (!r.rawQuery.empty()) out += " ?" + r.rawQuery;
  for (auto& [name, values] : r.form.Fields()) {
    out += " " + name + "=";
    // Values of one name are joined by commas, with none before the first, so a field with one
    // empty value prints as "name=".
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  }
  for (auto& [n, v] : r.cookies) out += " cookie:" + n + "=" + v;
  if (!r.body.empty()) out += " body:" + r.body;
  return out;
}

// Each test gets a fresh server listening on an ephemeral loopback port, with Serve running on
// thread_ and a temporary directory for uploads; TearDown stops whatever is still running.
class HttpTest : public ::testing::Test {
 protected:
  // The server's log lines, including those for refusals the tests provoke on purpose, go to a
  // sink that drops them; the end of the suite sets an empty sink again.
  static void SetUpTestSuite() { qarn::logging::SetSink([](std::string_view) {}); }
  static void TearDownTestSuite() { qarn::logging::SetSink({}); }

  // Deadlines that a loaded machine does not reach; the tests of the deadlines set their own.
  ServerOptions options() const {
    ServerOptions o;
    o.threads = 2;
    o.headerTimeout = 10s;
    o.readTimeout = 10s;
    o.writeTimeout = 10s;
    o.idleTimeout = 10s;
    // The limit tests depend on these two numbers: a body of 1000 bytes passes and one of 1001 is
    // refused, and an upload declaring 200001 bytes is refused.
    o.maxBodyBytes = 1000;
    o.maxUploadBytes = 200000;
    // Uploads go under the test's own temporary directory, so the checks on its mode and on its
    // emptiness see only this test's files.
    o.uploadDir = dir_.path() + "/.tmp";
    return o;
  }

  void start(Handler h) { start(std::move(h), options()); }
  void start(Handler h, ServerOptions o) {
    // Replacing server_ destroys any previous server, so a second start needs stop() first;
    // otherwise thread_ would still be running the old Serve when it is assigned again.
    server_ = std::make_unique<HttpServer>(std::move(h), std::move(o));
    // Port 0 lets the kernel choose a free port, which Port() then reads back from the bound
    // acceptor.
    auto err = server_->Listen("127.0.0.1:0");
    ASSERT_FALSE(err.has_value()) << err->text;
    port_ = server_->Port();
    // Serve blocks this thread until Shutdown lets it return.
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void stop() {
    // stop() may run more than once, as tests call it before TearDown does: a second Shutdown
    // finds the server already stopped, and a joined thread is no longer joinable.
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { stop(); }

  Client client() { return Client(port_); }

  // Requests sent as bytes, each on a connection of its own; a refused one is closed.
  struct RawCase {
    const char* name;
    std::string request;
    int status;
  };
  template <size_t N>
  void expectReplies(const RawCase (&cases)[N]) {
    // Every case opens its own connection, so a refused request cannot leave bytes behind for the
    // next case to read.
    for (const RawCase& c : cases) {
      SCOPED_TRACE(c.name);
      Client cl = client();
      cl.Send(c.request);
      auto r = cl.Read();
      // A missing reply ends the whole loop, not just this case.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      // A refusal must also close the connection, not merely answer it; a 200 is left open for
      // keep-alive.
      if (c.status != 200) {
        EXPECT_TRUE(cl.ClosedWithin());
      }
    }
  }

  TempDir dir_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

Handler echo() {
  // Replies with describe() of the request, so tests compare what the server parsed as a single
  // string.
  return [](HttpRequest& r, HttpResponse& w) {
    w.SetHeader("Content-Type", "text/plain");
    w.body = describe(r);
  };
}

TEST_F(HttpTest, KeepAliveServesManyRequestsOnOneConnection) {
  std::mutex mu;
  std::set<std::string> remotes;
  // remoteAddress holds the peer's "ip:port"; a single entry after five requests shows they all
  // came over one TCP connection.
  start([&](HttpRequest& r, HttpResponse& w) {
    std::lock_guard lock(mu);
    remotes.insert(r.remoteAddress);
    w.body = r.path;
  });
  Client c = client();
  for (int i = 0; i < 5; ++i) {
    auto reply = c.Request("GET", "/n" + std::to_string(i));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->reason, "OK");
    EXPECT_EQ(reply->body, "/n" + std::to_string(i));
  }
  EXPECT_EQ(remotes.size(), 1u);
  EXPECT_TRUE(remotes.begin()->starts_with("127.0.0.1:"));

  // Two requests in one write: two replies in order.
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read()->body, "/a");
  EXPECT_EQ(c.Read()->body, "/b");

  // The client asks to close; HTTP/1.0 closes unless asked to keep alive.
  auto last = c.Request("GET", "/last", "Connection: close\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin());
  Client old = client();
  // An HTTP/1.0 request with neither a Host header nor keep-alive is still served, then closed.
  ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.Read()->body, "/old");
  EXPECT_TRUE(old.ClosedWithin());
}

TEST_F(HttpTest, FormsQueriesCookiesAndHead) {
  start([](HttpRequest& r, HttpResponse& w) {
    w.SetHeader("Content-Type", "text/plain");
    // The aggregate's positional fields show in the expected headers: Max-Age 60, HttpOnly and
    // SameSite=Lax. The second cookie's negative age comes out as Max-Age=0, and its empty
    // SameSite is left out.
    w.SetCookie({"sessid", "abc", "/", "", 60, true, false, "Lax"});
    w.SetCookie({"userid", "", "/", "", -1, true, false, ""});
    w.body = describe(r);
  });
  Client c = client();
  // The body's values of a come before the query's (a=b1,b2,q1), and '+' and %20 both decode to a
  // space. The pair with the bad escape is dropped while the request still succeeds. No " body:"
  // shows, because a form body is consumed into fields.
  auto r = c.Request("POST", "/p?a=q1&b=q%20b", "Content-Type: application/x-www-form-urlencoded\r\n",
                     "a=b1&c=x+y&a=b2&bad=%zz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /p ?a=q1&b=q%20b a=b1,b2,q1 c=x y b=q b");
  EXPECT_EQ(r->all("Set-Cookie"),
            (std::vector<std::string>{"sessid=abc; Path=/; Max-Age=60; HttpOnly; SameSite=Lax",
                                      "userid=; Path=/; Max-Age=0; HttpOnly"}));

  // Cookies from two headers are kept in order, duplicates included (sessid twice). Quotes around
  // a value are removed, and a pair with no name is skipped.
  r = c.Request("GET", "/c", "Cookie: a=1; sessid=xyz\r\nCookie: b=\"q\"; =skip; sessid=second\r\n");
  EXPECT_EQ(r->body, "GET /c cookie:a=1 cookie:sessid=xyz cookie:b=q cookie:sessid=second");

  // A JSON body is not parsed as a form and stays in body exactly as sent.
  r = c.Request("POST", "/raw", "Content-Type: application/json\r\n", "{\"x\":1}");
  EXPECT_EQ(r->body, "POST /raw body:{\"x\":1}");

  // Chunked bodies are read like any other.
  ASSERT_TRUE(c.Send("POST /ch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                     "3\r\na=1\r\n4\r\n&b=2\r\n0\r\n\r\n"));
  // The chunks carry 3 and 4 bytes, "a=1" and "&b=2", followed by the zero-size last chunk;
  // joined, they parse as a form.
  EXPECT_EQ(c.Read()->body, "POST /ch a=1 b=2");

  r = c.Request("HEAD", "/h");
  ASSERT_TRUE(r);
  // HEAD gets the Content-Length the handler's body would have had ("HEAD /h" is 7 bytes) but no
  // body. The next request on the same connection shows that no body bytes were left in the
  // stream.
  EXPECT_EQ(r->header("Content-Length"), std::to_string(std::string("HEAD /h").size()));
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(c.Request("GET", "/after-head")->body, "GET /after-head");
}

TEST_F(HttpTest, HostilePathsAreNormalisedOrRefused) {
  start(echo());
  // Each target is requested on its own connection; seen is checked only for targets that are
  // served.
  struct Case {
    const char* target;
    int status;
    const char* seen;
  } cases[] = {
      {.target = "//file/x.htm", .status = 200, .seen = "GET /file/x.htm"},
      {"/a/./b//c/", 200, "GET /a/b/c/"},
      {"/%66ile/x", 200, "GET /file/x"},
      {"/x?p=../..", 200, "GET /x ?p=../.. p=../.."},
      {"http://host//file/y", 200, "GET /file/y"},
      {"/..", 400, ""},
      {"/a/../../etc/passwd", 400, ""},
      {"/%2e%2e/etc/passwd", 400, ""},
      {"/a/%2E%2e%2Fb", 400, ""},
      {"/a%2f..%2fb", 400, ""},
      {"/a%00b", 400, ""},
      {"/a%zz", 400, ""},
  };
  // Double slashes and dot segments are folded, %66 is decoded before the path is checked, the
  // query is left as sent, and an absolute-form target loses its scheme and host. Paths that climb
  // above the root, or whose escapes decode to dot segments, a slash or a NUL, are refused with
  // 400, as is a bad escape.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Client cl = client();
    auto r = cl.Request("GET", c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.seen);
    }
  }
  Client bad = client();
  // A request line that is not HTTP at all is answered with 400 and the connection is closed.
  ASSERT_TRUE(bad.Send("NOT HTTP AT ALL\r\n\r\n"));
  auto r = bad.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(bad.ClosedWithin());
}

TEST_F(HttpTest, BodyAndHeaderLimits) {
  // Counts handler runs: only the case within the limits may reach the handler, so the count must
  // end at 1.
  std::atomic<int> calls{0};
  start([&](HttpRequest&, HttpResponse& w) {
    ++calls;
    w.body = "ok";
  });
  // "3e9" is hexadecimal for 1001, one byte over the body limit, sent as a single chunk. The
  // upload case sends only headers, so its 413 comes from the declared 200001 bytes alone. The
  // 70000-byte header line draws 431.
  RawCase cases[] = {
      {.name = "declared too large",
       .request = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'), .status = 413},
      {"chunked too large",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'a') +
           "\r\n0\r\n\r\n",
       413},
      {"upload too large",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: "
       "200001\r\n\r\n",
       413},
      {"header too large", "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n", 431},
      {"at the limit", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'),
       200},
  };
  expectReplies(cases);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpTest, DefaultLimitsTakeBodiesOfSeveralMegabytes) {
  // Default-constructed, so every limit except threads and uploadDir is the server's own default.
  ServerOptions o;  // the limits as the server has them
  o.threads = 2;
  o.uploadDir = dir_.path() + "/.tmp";
  std::mutex mu;
  std::vector<int64_t> sizes;
  start([&](HttpRequest& r, HttpResponse& w) {
    std::lock_guard lock(mu);
    // Each request replaces the record: the body size first, then one size per stored file.
    sizes.clear();
    sizes.push_back(static_cast<int64_t>(r.body.size()));
    for (auto& f : r.files) sizes.push_back(f.size);
    w.body = "ok";
  }, o);
  // 2 << 20 is 2,097,152 bytes, two mebibytes.
  std::string twoMB(2 << 20, 'x');
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    std::vector<int64_t> sizes;
  } cases[] = {
      {.name = "raw body", .headers = "Content-Type: application/octet-stream\r\n", .body = twoMB,
       .status = 200, .sizes = {2 << 20}},
      {"upload", std::string(testing::kMultipartType), Multipart({{"f", "big.bin", twoMB}}), 200, {0, 2 << 20}},
      {"form", "Content-Type: application/x-www-form-urlencoded\r\n", "a=" + twoMB, 200, {0}},
  };
  // The raw body arrives whole ({2<<20}). The upload leaves an empty body and one 2 MiB file ({0,
  // 2<<20}). The form's big value is taken into fields, leaving an empty body ({0}).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client().Request("POST", "/x", c.headers, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    std::lock_guard lock(mu);
    EXPECT_EQ(sizes, c.sizes);
  }
  // Beyond the limit: refused on the declared length, before the body is sent.
  Client big = client();
  // Only the header is sent, with a length one over maxBodyBytes; the 413 arrives without any body
  // bytes, so the check is made on the declared length.
  big.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(o.maxBodyBytes + 1) + "\r\n\r\n");
  auto r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large\n");
}

TEST_F(HttpTest, BodyLimitsOfTheRequest) {
  ServerOptions o = options();
  // The header decides: a request marked "small" may post little and store no file.
  o.bodyLimits = [](const HttpRequest& r) {
    if (r.Header("X-Small").empty()) return BodyLimits{1000, 200000, true};
    return BodyLimits{100, 300, false};
  };
  std::mutex mu;
  std::vector<UploadedFile> files;
  start([&](HttpRequest& r, HttpResponse& w) {
    std::lock_guard lock(mu);
    files = r.files;
    w.body = "ok";
  }, o);
  std::string upload = Multipart({{"f", "a.txt", std::string(100, 'a')}});
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    bool stored;
  } cases[] = {
      {.name = "small upload, not stored",
       .headers = "X-Small: 1\r\n" + std::string(testing::kMultipartType), .body = upload,
       .status = 200, .stored = false},
      {"upload stored", std::string(testing::kMultipartType), upload, 200, true},
      {"small body too large", "X-Small: 1\r\n", std::string(101, 'b'), 413, false},
      {"small upload too large", "X-Small: 1\r\n" + std::string(testing::kMultipartType),
       Multipart({{"f", "a.txt", std::string(400, 'a')}}), 413, false},
      {"body", "", std::string(900, 'b'), 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // Cleared before each request, so a refused case cannot leave the previous case's files to
      // be checked.
      files.clear();
    }
    auto r = client().Request("POST", "/x", c.headers, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) continue;
    std::lock_guard lock(mu);
    // Only the two cases that send the 100-byte upload compare equal to upload.
    if (c.body == upload) {
      ASSERT_EQ(files.size(), 1u);
      // A stored file has a temporary path and no error; an unstored one has an error and no path.
      EXPECT_EQ(files[0].tempPath.empty(), !c.stored);
      EXPECT_EQ(files[0].error.empty(), c.stored) << files[0].error;
    }
    if (c.body == upload && !c.stored) {
      // This holds only because the unstored case runs first: the stored case that follows creates
      // uploadDir.
      EXPECT_FALSE(fs::exists(o.uploadDir)) << "nothing of theirs on disk";
    }
  }
}

TEST_F(HttpTest, FormFieldsAreCappedAndReadInLinearTime) {
  // fields(3, "f") gives "f0=v&f1=v&f2=v", that is, n distinct names.
  auto fields = [](int n, std::string_view prefix) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "&" : "") + std::string(prefix) + std::to_string(i) + "=v";
    return out;
  };
  // parts(n) makes n multipart fields, m0 to m(n-1), each with no file name and the value "v".
  auto parts = [](int n) {
    std::vector<std::array<std::string, 3>> out;
    for (int i = 0; i < n; ++i) out.push_back({"m" + std::to_string(i), "", "v"});
    return Multipart(out);
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    size_t cap;
    std::string query;
    std::string headers;
    std::string body;
    int status;
  } cases[] = {
      // 50,000 distinct names: a lookup through the earlier fields would take minutes.
      {.name = "at the cap", .cap = 50000, .query = "", .headers = form, .body = fields(50000, "f"),
       .status = 200},
      {"past the cap", 50000, "", form, fields(50001, "f"), 413},
      {"query and body together", 100, "?" + fields(10, "q"), form, fields(91, "f"), 413},
      {"query and body at the cap", 100, "?" + fields(10, "q"), form, fields(90, "f"), 200},
      {"query past the cap", 100, "?" + fields(101, "q"), "", "", 413},
      {"multipart at the cap", 100, "?" + fields(2, "q"), std::string(testing::kMultipartType), parts(98), 200},
      {"multipart past the cap", 100, "?" + fields(2, "q"), std::string(testing::kMultipartType), parts(99), 413},
  };
  // The cap counts query and body fields together. For forms, 10 + 90 = 100 passes and 10 + 91 =
  // 101 is refused; for multipart, 2 + 98 passes and 2 + 99 is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = options();
    // 50000 fields such as "f12345=v" run to hundreds of kilobytes, far over the fixture's
    // 1000-byte body limit, so the limit is raised to 4 MiB and only the field count decides.
    o.maxBodyBytes = 4 << 20;
    o.maxFormFields = c.cap;
    // Each case gets a server with its own cap; stop() at the end of the loop lets the next start
    // replace it.
    start(echo(), o);
    auto r = client().Request("POST", "/f" + c.query, c.headers, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(r->body, "too many form fields\n");
    }
    stop();
  }
}

TEST_F(HttpTest, ProtocolPoints) {
  start(echo());
  // The last transfer coding must be chunked, and a chunked body may not also carry a
  // Content-Length; gzip before chunked is accepted.
  RawCase cases[] = {
      {.name = "broken chunk size",
       .request = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", .status = 400},
      {"chunk without its line end",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 400},
      {"last coding not chunked", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"chunked then gzip", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc", 400},
      {"chunked and a length",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400},
      {"gzip then chunked",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
  };
  expectReplies(cases);
  // Every reply carries its date.
  auto r = client().Request("GET", "/d");
  ASSERT_TRUE(r);
  std::string date = r->header("Date");
  // 29 characters is the fixed width of the "Day, DD Mon YYYY HH:MM:SS GMT" form, which strptime
  // then parses.
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_TRUE(date.ends_with(" GMT")) << date;
  struct tm tm {};
  EXPECT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << date;
}

TEST_F(HttpTest, ABodyMustKeepItsMinimumRate) {
  ServerOptions o = options();
  o.readTimeout = 300ms;
  o.minBodyRate = 200;
  start([](HttpRequest&, HttpResponse& w) { w.body = "ok"; }, o);
  // One byte every 20 ms never waits long, but falls behind the rate: closed after about
  // the read time-out however the bytes keep coming.
  Client slow = client();
  // Declares 100000 bytes but sends them one at a time; Until keeps sending until a send fails or
  // the server closes within 20 ms of a send.
  slow.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_TRUE(testing_wait::Until([&] { return !slow.Send("a") || slow.ClosedWithin(20ms); }));
  // A body at the rate goes through, however long it takes beyond the read time-out: the
  // client's pace (20 bytes every 15 ms) is its own, and the read time-out leaves a loaded
  // machine room to keep it.
  o.readTimeout = 2s;
  // Raised so that the 3000-byte body is not refused by the fixture's 1000-byte limit.
  o.maxBodyBytes = 10000;
  // The old server must stop before start replaces it; the new options apply only to the new
  // server.
  stop();
  start([](HttpRequest&, HttpResponse& w) { w.body = "ok"; }, o);
  Client steady = client();
  steady.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n");
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(steady.Send(std::string(20, 'b')));
    std::this_thread::sleep_for(15ms);
  }
  auto r = steady.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpTest, OpenConnectionsAreCapped) {
  ServerOptions o = options();
  // Four kept-alive connections fill the cap; the idle time-out keeps them open for the length of
  // the test.
  o.maxConnections = 4;
  o.idleTimeout = 5s;
  start([](HttpRequest&, HttpResponse& w) { w.body = "ok"; }, o);
  std::vector<Client> open;
  for (int i = 0; i < 4; ++i) {
    // Each connection is served once, so the server has counted it as open before the fifth
    // connects.
    open.push_back(client());
    ASSERT_EQ(open.back().Request("GET", "/")->body, "ok");
  }
  Client refused = client();
  // The fifth connection sends nothing: the 503 is written right after the accept.
  auto r = refused.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "too many connections\n");
  EXPECT_TRUE(refused.ClosedWithin());
  // Once one leaves, a new one is served.
  open.pop_back();
  EXPECT_TRUE(testing_wait::Until([&] {
    auto again = client().Request("GET", "/");
    return again && again->status == 200;
  }));
  // The three remaining connections are still served normally.
  for (Client& c : open) EXPECT_EQ(c.Request("GET", "/")->body, "ok");
}

TEST_F(HttpTest, DeadlinesCloseSlowAndIdleClientsWithoutHoldingOthers) {
  ServerOptions o = options();
  o.maxHandlerThreads = 1;  // slow clients must not need a handler thread
  // Header and read deadlines of 3 s are far beyond the fast request, so the slow clients are all
  // still open when it is served.
  o.headerTimeout = o.readTimeout = 3s;
  o.idleTimeout = 500ms;
  start([](HttpRequest&, HttpResponse& w) { w.body = "ok"; }, o);

  std::vector<Client> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(client());
    // 40 connections with an unfinished header, far more than the single handler thread allowed.
    slow.back().Send("GET /slow HTTP/1.1\r\nHost: x\r\n");  // the header never ends
  }
  Client stalledBody = client();
  // Declares 10 bytes and sends 3, leaving the body stalled.
  stalledBody.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // Opens a connection and sends nothing at all.
  Client idle = client();

  Client fast = client();
  auto r = fast.Request("GET", "/fast");
  auto replied = std::chrono::steady_clock::now();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Served while the slow ones still hold their connections (their deadlines come later).
  EXPECT_FALSE(slow.back().ClosedWithin(1ms));

  // A kept-alive connection closes after the idle time-out, not before.
  EXPECT_TRUE(fast.ClosedWithin());
  // The idle time-out is 500 ms; requiring more than 400 ms since the reply allows timing slack
  // while still showing that the connection was not closed at once.
  EXPECT_GT(std::chrono::steady_clock::now() - replied, 400ms);
  EXPECT_TRUE(idle.ClosedWithin());
  // These close only when their 3 s deadlines pass.
  for (Client& c : slow) EXPECT_TRUE(c.ClosedWithin());
  EXPECT_TRUE(stalledBody.ClosedWithin());
}

TEST_F(HttpTest, BlockingHandlersDoNotStallOtherConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  ServerOptions o = options();
  // With a single I/O thread, /fast is still served while twelve handlers block, which shows that
  // handlers run off that thread.
  o.threads = 1;
  o.readTimeout = o.headerTimeout = 5s;
  start([&](HttpRequest& r, HttpResponse& w) {
    if (r.path == "/block") {
      ++blocked;
      std::unique_lock lock(mu);
      // Each /block handler waits here until release is set under mu.
      cv.wait(lock, [&] { return release; });
    }
    w.body = r.path;
  }, o);

  std::vector<std::future<std::optional<testing::Reply>>> waiting;
  for (int i = 0; i < 12; ++i) {
    // Twelve requests run concurrently from their own threads, each of which blocks in the
    // handler.
    waiting.push_back(std::async(std::launch::async, [this] { return client().Request("GET", "/block"); }));
  }
  // All twelve must be inside the handler before /fast is sent.
  EXPECT_TRUE(testing_wait::Until([&] { return blocked == 12; }));
  EXPECT_EQ(client().Request("GET", "/fast")->body, "/fast");
  {
    // Set under the lock the waiters use, then notified, so no waiter misses the change.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The released handlers still answer their own requests.
  for (auto& f : waiting) EXPECT_EQ(f.get()->body, "/block");
}

TEST_F(HttpTest, FailingHandlerEndsOnlyItsRequest) {
  start([](HttpRequest& r, HttpResponse& w) {
    // Two ways a handler can fail: by throwing an exception, or by calling Abort.
    if (r.path == "/throw") throw std::runtime_error("boom");
    if (r.path == "/abort") return w.Abort();
    w.body = "fine";
  });
  for (const char* path : {"/throw", "/abort"}) {
    SCOPED_TRACE(path);
    Client c = client();
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Neither gets a reply; the connection is closed instead.
    EXPECT_FALSE(c.Read().has_value());
    EXPECT_TRUE(c.ClosedWithin());
  }
  // The server goes on serving new connections afterwards.
  EXPECT_EQ(client().Request("GET", "/ok")->body, "fine");
}

TEST_F(HttpTest, MultipartUploadsStreamToPrivateFiles) {
  struct Seen {
    std::string form;
    std::vector<UploadedFile> files;
    std::vector<std::string> contents;
    unsigned dirMode = 0;
  };
  std::mutex mu;
  Seen seen;
  start([&](HttpRequest& r, HttpResponse& w) {
    std::lock_guard lock(mu);
    // Copies everything while the request is live, because the temporary files may be removed once
    // it ends.
    seen = Seen{describe(r), r.files, {}, 0};
    for (auto& f : r.files) {
      std::ifstream in(f.tempPath, std::ios::binary);
      seen.contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    struct stat st;
    // Reads the upload directory's permission bits while the upload still exists.
    if (::stat(options().uploadDir.c_str(), &st) == 0) seen.dirMode = st.st_mode & 0777;
    w.body = "stored";
  });

  std::string big(150000, '\0');
  // A binary pattern that starts with NUL, so the parser cannot treat the content as text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  // The two fields without a file name become form fields. The file names are a Windows path and a
  // path climbing with "..". The second file's content holds the boundary followed by an extra
  // character, which must not end the part.
  std::string body = Multipart({{"UploadFiles", "", "1"},
                                {"f", "C:\\Users\\me\\report.pdf", big},
                                {"f", "../../notes.txt", "hello\r\n--BoUnDaRyX not the end"},
                                {"empty", "", ""}});
  Client c = client();
  // With Expect: 100-continue, the server first answers 100 and then sends the real reply on the
  // same connection.
  auto r = c.Request("POST", "/up?x=1",
                     "Content-Type: multipart/form-data; boundary=BoUnDaRy\r\nExpect: 100-continue\r\n", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 100);  // the interim answer, then the real one
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "stored");

  std::lock_guard lock(mu);
  // The query field x=1 joins the form after the multipart fields, and the empty field is kept as
  // "empty=".
  EXPECT_EQ(seen.form, "POST /up ?x=1 UploadFiles=1 empty= x=1");
  EXPECT_EQ(seen.dirMode, 0700u);
  ASSERT_EQ(seen.files.size(), 2u);
  // Only the last path component of each file name is kept, whether it is separated by backslashes
  // or by slashes.
  EXPECT_EQ(seen.files[0].fileName, "report.pdf");
  EXPECT_EQ(seen.files[0].field, "f");
  EXPECT_EQ(seen.files[0].size, 150000);
  EXPECT_EQ(seen.contents[0], big);
  EXPECT_EQ(seen.files[1].fileName, "notes.txt");
  EXPECT_EQ(seen.contents[1], "hello\r\n--BoUnDaRyX not the end");
  EXPECT_EQ(seen.files[1].md5, "284669c9974767a16562329a3de0e0e3");
  for (auto& f : seen.files) {
    EXPECT_TRUE(f.error.empty()) << f.error;
    // Each md5 is 32 characters, the hex width of an MD5 digest.
    EXPECT_EQ(f.md5.size(), 32u);
  }
  // Files the handler did not move away are removed once the request has ended.
  EXPECT_TRUE(testing_wait::Until([&] { return fs::is_empty(options().uploadDir); }));
}

TEST_F(HttpTest, BrokenUploadsAreRefusedOrReported) {
  std::mutex mu;
  std::vector<UploadedFile> files;
  std::atomic<int> calls{0};
  ServerOptions o = options();
  // A regular file sits where uploadDir's parent directory would have to be, so creating uploadDir
  // fails.
  std::ofstream(dir_.path() + "/plainfile") << "x";
  o.uploadDir = dir_.path() + "/plainfile/.tmp";  // cannot be made
  start([&](HttpRequest& r, HttpResponse& w) {
    ++calls;
    std::lock_guard lock(mu);
    files = r.files;
    w.body = "ok";
  }, o);

  Client c = client();
  auto r = c.Request("POST", "/up", "Content-Type: multipart/form-data; boundary=BoUnDaRy\r\n",
                     Multipart({{"f", "a.txt", "data"}}));
  ASSERT_TRUE(r);
  // The request still reaches the handler with a 200: the file is reported with an error and no
  // temporary path.
  EXPECT_EQ(r->status, 200);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].error.empty());
    EXPECT_TRUE(files[0].tempPath.empty());
  }

  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {.name = "no closing delimiter",
       .body = "--BoUnDaRy\r\nContent-Disposition: form-data; name=a\r\n\r\nx"},
      {"not form-data", "--BoUnDaRy\r\nContent-Disposition: inline\r\n\r\nx\r\n--BoUnDaRy--"},
  };
  // A body without the closing delimiter and a part whose disposition is not form-data are both
  // refused with 400 before any handler runs, so calls stays 1.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client b = client();
    auto bad = b.Request("POST", "/up", "Content-Type: multipart/form-data; boundary=BoUnDaRy\r\n", k.body);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpTest, ShutdownLetsRunningRequestsFinish) {
  std::promise<void> entered;
  std::atomic<bool> finished{false}, sawTheStop{false};
  start([&](HttpRequest& r, HttpResponse& w) {
    if (r.path == "/long") {
      // Lets the test thread call Shutdown only once the handler is running.
      entered.set_value();
      // Runs on until the server no longer accepts: the shutdown has begun and must wait.
      sawTheStop = testing_wait::Until([&] { return !client().connected(); });
      // Reached only after Until returns; Shutdown, which the test thread calls meanwhile, must
      // not return before this point.
      finished = true;
    }
    w.body = r.path;
  });
  Client idle = client();
  ASSERT_TRUE(idle.Request("GET", "/warm"));
  Client busy = client();
  busy.Send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();

  server_->Shutdown();  // waits for /long
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(sawTheStop.load());
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/long");
  // A request that finishes during shutdown is answered with Connection: close.
  EXPECT_EQ(r->header("Connection"), "close");
  // The shutdown closes the idle kept-alive connection.
  EXPECT_TRUE(idle.ClosedWithin());
  thread_.join();  // Serve has returned
  // Once Serve has returned nothing accepts connections, so a late request gets no reply.
  EXPECT_FALSE(client().Request("GET", "/late").has_value());
}

// The whole process on one processor while it lives: threads made meanwhile inherit it.
class OneProcessor {
 public:
  // Pins to the lowest-numbered processor in the current set; if reading the set fails, nothing
  // changes and set_ stays false.
  OneProcessor() {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &before_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    // set_ records success, so the destructor restores before_ only when something was changed.
    set_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (set_) ::sched_setaffinity(0, sizeof before_, &before_);
  }

 private:
  // The affinity in force before, which the destructor restores.
  cpu_set_t before_{};
  bool set_ = false;
};

// The server is destroyed as soon as Serve returns, while handler threads may still be
// dropping the last reference to a connection: nothing of a connection may outlive it.
// On one processor, a handler thread that gives way to every other thread once its handler
// has run is overtaken right when the end of its request wakes the server's threads.
TEST(HttpServer, StopsInOrderWhileRequestsRun) {
  // This test is not an HttpTest, so it silences and restores the log sink itself.
  qarn::logging::SetSink([](std::string_view) {});
  OneProcessor one;
  constexpr int kRounds = 20;
  constexpr int kRequests = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool release = false;
    ServerOptions o;
    // Apart from two threads, every option keeps its default.
    o.threads = 2;
    auto server = std::make_unique<HttpServer>(
        [&](HttpRequest& r, HttpResponse& w) {
          {
            std::unique_lock lock(mu);
            ++entered;
            cv.notify_all();
            // Each handler counts itself in and then waits for release; kPatience bounds the wait.
            cv.wait_for(lock, testing_wait::kPatience, [&] { return release; });
          }
          w.body = r.path;
          // After the body is set, SCHED_IDLE lowers this handler thread as far as it goes, so the
          // server's own threads run ahead of whatever the thread still has to do.
          sched_param idle{};
          ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
        },
        o);
    ASSERT_FALSE(server->Listen("127.0.0.1:0").has_value());
    uint16_t port = server->Port();
    std::thread serving([&] { server->Serve(); });

    std::vector<std::future<std::optional<testing::Reply>>> replies;
    for (int i = 0; i < kRequests; ++i) {
      replies.push_back(std::async(std::launch::async, [port, i]() -> std::optional<testing::Reply> {
        Client c(port);
        if (!c.Send("GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n")) return std::nullopt;
        return c.Read(testing_wait::kPatience);
      }));
    }
    {
      std::unique_lock lock(mu);
      // Shutdown starts only once all eight requests are inside the handler.
      EXPECT_TRUE(cv.wait_for(lock, testing_wait::kPatience, [&] { return entered == kRequests; }));
    }
    // Stopped while every request runs; they are released as the stop begins.
    std::thread stopping([&] { server->Shutdown(); });
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    stopping.join();
    serving.join();
    // The server is destroyed right after Serve returns, so every handler thread must be done with
    // its connection by then.
    server.reset();
    for (int i = 0; i < kRequests; ++i) {
      auto r = replies[static_cast<size_t>(i)].get();
      ASSERT_TRUE(r);
      // Each client gets its own path back.
      EXPECT_EQ(r->body, "/r" + std::to_string(i));
    }
  }
  qarn::logging::SetSink({});
}

TEST(HttpServer, ListenAndShutdownEdges) {
  HttpServer early([](HttpRequest&, HttpResponse&) {});
  ASSERT_FALSE(early.Listen("127.0.0.1:0").has_value());
  // Shutdown before Serve: Serve finds shutdown set and returns without running.
  early.Shutdown();
  early.Serve();  // returns at once

  HttpServer first([](HttpRequest&, HttpResponse&) {});
  ASSERT_FALSE(first.Listen("127.0.0.1:0").has_value());
  HttpServer second([](HttpRequest&, HttpResponse&) {});
  // The second server tries the port the first one holds; the error text starts with "listen tcp"
  // and the address.
  auto inUse = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_TRUE(inUse.has_value());
  EXPECT_TRUE(inUse->text.starts_with("listen tcp 127.0.0.1:")) << inUse->text;
  // An address with no colon, a port over 65535 and an address that does not parse all fail.
  for (const char* bad : {"nocolon", ":99999", "256.1.1.1:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(second.Listen(bad).has_value());
  }
  HttpServer never([](HttpRequest&, HttpResponse&) {});
  // Without Listen the acceptor is closed, so Serve returns at once.
  never.Serve();  // not listening
}

}  // namespace
}  // namespace tessim
