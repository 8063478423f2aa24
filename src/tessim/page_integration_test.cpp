// The server object with its page and static handlers, over real HTTP on 127.0.0.1 and a
// page tree on disk (and one compiled in).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "qarn/budget.h"
#include "qarn/calls.h"
#include "qarn/logging.h"
#include "qarn/text.h"
#include "qarn/work_budget.h"
#include "tessim/page.h"
#include "tessim/server.h"
#include "tessim/testing.h"
#include "testing/wait.h"
#include "tessim/user_cookie.h"

QD_DECLARE_EMBEDDED_TREE(tessim_test_pages);

namespace tessim {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Multipart;
using testing::Reply;
using testing::TempDir;
namespace fs = std::filesystem;

// Maps node kinds to templates; each template prints a tag and the part of the context it shows,
// so a reply's prefix tells which template rendered it. The `list` entry is used only when a
// request names it with t=list.
const char* kConfig = R"(templates
  dir "DIR:$path.data"
  data "DATA:$path.data"
  document "DOC:$path.content"
  readme "README:$path.content"
  list "LIST:$R.files"
)";

// Creates the missing parent folders first, so a file can be placed at any depth of the tree.
// Binary mode writes the text byte for byte.
void write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// "sessid=" is 7 characters, so the value starts at offset 7. Without a ';', find returns npos and
// the length npos - 7 takes the rest of the header. An empty result means the reply set no session
// cookie.
std::string sessidOf(const Reply& r) {
  for (const std::string& c : r.all("Set-Cookie")) {
    if (c.starts_with("sessid=")) return c.substr(7, c.find(';') - 7);
  }
  return {};
}

// The page tree on disk, the working directory set to it as the server expects.
class PageTest : public ::testing::Test {
 protected:
  // Discards the server's log lines for the whole suite; the size-cap test installs its own sink
  // for a while.
  static void SetUpTestSuite() { qarn::logging::SetSink([](std::string_view) {}); }
  static void TearDownTestSuite() { qarn::logging::SetSink({}); }

  void SetUp() override {
    const std::string& app = dir_.path();
    write(app + "/index.htm", "Hello $user at $R.url");
    write(app + "/count.htm", "$(n+=1)$n");
    write(app + "/form.htm", "a=$R.a|a2=$R.a._len|x=$R.obj.x|q=$R.g.k|q2=$R.g._len");
    write(app + "/item/_id/index.htm", "item $R.id base $R.urlbase");
    write(app + "/doc/readme.md", "# Read me\n\nfirst\n");
    write(app + "/doc/guide.md", "# Guide\n\nsteps\n");
    write(app + "/data.qarn", "a\n  1\n");
    write(app + "/dir/one.txt", "x");
    write(app + "/mime.htm", "$(mime=\"text/csv\")$(content=\"a,b\")ignored");
    write(app + "/tpl.xml", "<x>$user</x>");
    write(app + "/empty.htm", "");
    write(app + "/nothing.htm", "$if(R.a==\"x\")none$end");
    write(app + "/nothing.csv.htm", "$(mime=\"text/csv\")$(content=\"\")ignored");
    write(app + "/private/x.htm", "secret");
    write(app + "/private/open/y.htm", "open");
    write(app + "/upload.htm", "files:$R.files");
    write(app + "/slow.htm", "$slow(_this)");
    write(app + "/boom.htm", "$boom()");
    write(app + "/held.htm", "$(R.held=build(_this))$R.held.x");
    write(app + "/static/app.css", "body{}");
    write(app + "/static/zero.css", "");
    write(app + "/file/raw.htm", "$user");
  }

  // Shutdown comes before join, since the serving thread only returns from Serve after a shutdown.
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  // The context gives every session `user nobody` and the functions slow, boom and build. `adjust`
  // runs before the handlers are made, so settings such as MaxSessions are in place for the first
  // request.
  void start(std::string config = kConfig, std::function<void(Server&)> adjust = {}) {
    qarn::Graph context = qarn::FromString("user nobody");
    context.Add("slow").Add(qarn::BindFunction("slow", [this](qarn::Graph ctx) {
      // The query value `who` names the session, so the counts are kept per session as well as in
      // total.
      std::string who = ctx.Get("R.who").String();
      {
        std::unique_lock lock(mu_);
        // `active_` counts this session's requests running now and `most_` the highest such count.
        // `total_` and `mostTotal_` do the same across all sessions.
        int now = ++active_[who];
        most_[who] = std::max(most_[who], now);
        mostTotal_ = std::max(mostTotal_, ++total_);
        company_.notify_all();
        // Waits for a request of another session to run beside it: it comes unless
        // sessions are served one after the other.
        company_.wait_for(lock, testing_wait::kPatience, [this] { return mostTotal_ >= 2; });
      }
      // Held a little, so that two requests of one session would overlap if they could.
      std::this_thread::sleep_for(20ms);
      // A new lock, because the scoped one was released before the sleep, so the other requests
      // were not blocked during it.
      std::lock_guard lock(mu_);
      --active_[who];
      --total_;
      return std::string("done");
    }));
    context.Add("boom").Add(qarn::BindFunction("boom", []() -> std::string { throw std::runtime_error("boom"); }));
    // What a view of the work budget builds: units taken for it, and a result.
    context.Add("build").Add(qarn::BindFunction("build", [this](qarn::Graph ctx) {
      // Takes one work unit, so this page counts as budgeted work and the SetWorkDone hook of the
      // R test runs for it.
      qarn::WorkUnits units(1);
      // Keeps the context the view was built in, so the work-done hook can look at R through it.
      builtIn_ = ctx;
      return qarn::FromString("x built");
    }));
    auto s = NewWithConfig("127.0.0.1:0", qarn::FromString(config), context);
    ASSERT_TRUE(s.ok());
    server_ = s.value;
    // The page tree and the app's folders both point at the temporary directory; uploads land in
    // its "file" folder.
    server_->Root.Root = dir_.path();
    server_->Paths = AppPaths(dir_.path());
    if (adjust) adjust(*server_);
    // Three handlers: pages, static files and the "/file/" handler. Going by the tests below,
    // "/file/" needs a user and sends private cache headers.
    Handler pages = server_->DynamicHandler(false);
    Handler statics = server_->StaticFileHandler(false, false);
    Handler files = server_->StaticFileHandler(false, true);
    thread_ = std::thread([this, pages, statics, files] {
      // The route goes by the raw path prefix; everything that is not "/static/" or "/file/" is a
      // page.
      server_->Serve(false, 5, [=](HttpRequest& r, HttpResponse& w) {
        if (r.path.starts_with("/static/")) return statics(r, w);
        if (r.path.starts_with("/file/")) return files(r, w);
        pages(r, w);
      }, "");
    });
    // Port 0 lets the system choose a port; the test waits until the server reports the one it
    // bound.
    ASSERT_TRUE(testing_wait::Until([this] { return server_->Port() != 0; }));
  }

  // Each call opens a new client connection; `headers` holds ready-made "Name: value\r\n" lines.
  std::optional<Reply> get(std::string_view target, std::string_view headers = {}) {
    return Client(server_->Port()).Request("GET", target, headers);
  }

  TempDir dir_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> active_, most_;
  int total_ = 0, mostTotal_ = 0;
  std::condition_variable company_;
  // Read from the hook that SetWorkDone installs while the page is being served.
  qarn::Graph builtIn_;  // the context of the last build
};

// count.htm adds one to `n` in the session's context, so the body shows how many requests that
// context has served.
TEST_F(PageTest, SessionsKeepTheirContext) {
  start();
  auto first = get("/count.htm");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "1");
  std::string id = sessidOf(*first);
  ASSERT_EQ(id.size(), 24u);
  // The cookie goes only on a session's first reply; the next one, below, sets none.
  EXPECT_EQ(first->header("Set-Cookie"), "sessid=" + id + "; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax");
  std::string cookie = "Cookie: sessid=" + id + "\r\n";
  auto second = get("/count.htm", cookie);
  EXPECT_EQ(second->body, "2");
  EXPECT_EQ(sessidOf(*second), "");
  EXPECT_EQ(get("/count.htm")->body, "1");  // another visitor, another context
  EXPECT_EQ(get("/count.htm", cookie)->body, "3");
}

// With MaxSessions 2, the six anonymous visitors keep evicting one another, and the test expects
// three sessions in the store afterwards. The session of visitor 5 keeps its count (2), while
// visitor 0's old session is gone and its cookie starts over at 1.
TEST_F(PageTest, SessionLimit) {
  start(kConfig, [](Server& s) { s.MaxSessions = 2; });
  // Sessions without a user give way to new visitors, the one idle longest first.
  std::vector<std::string> anonymous;
  for (int i = 0; i < 6; ++i) {
    auto r = get("/count.htm");
    ASSERT_EQ(r->status, 200) << i;
    anonymous.push_back("Cookie: sessid=" + sessidOf(*r) + "\r\n");
  }
  EXPECT_EQ(server_->Sessions->Len(), 3);
  EXPECT_EQ(get("/count.htm", anonymous[5])->body, "2");
  EXPECT_EQ(get("/count.htm", anonymous[0])->body, "1") << "evicted";

  // Sessions of logged-in users stay; once they alone fill the store, new ones are refused.
  std::string alice = "userid=" + UserCookie()->Encode("alice");
  // Each of alice's requests sends no sessid, so each makes a new session with a user. These
  // sessions push out the anonymous ones until only sessions with a user are left.
  std::vector<std::string> users;
  for (int i = 0; i < 3; ++i) {
    auto r = get("/count.htm", "Cookie: " + alice + "\r\n");
    ASSERT_EQ(r->status, 200) << i;
    users.push_back("Cookie: " + alice + "; sessid=" + sessidOf(*r) + "\r\n");
  }
  // This anonymous request has no session to evict, so it is refused with 429. The three sessions
  // with a user still count on from 1 to 2.
  auto refused = get("/");
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "Number of open sessions exceeded\n");
  for (const std::string& u : users) EXPECT_EQ(get("/count.htm", u)->body, "2");
}

TEST_F(PageTest, VisitorsSentToTheLoginLeaveNoSession) {
  start(std::string(kConfig) + "allowed\n  /login\n  /static\n");
  // 50 requests without a user, none of which may leave a cookie or a stored session. This holds
  // because a new session is only kept once its request is served.
  for (int i = 0; i < 50; ++i) {
    auto r = get("/index.htm");
    ASSERT_EQ(r->status, 302);
    EXPECT_EQ(sessidOf(*r), "");
  }
  EXPECT_EQ(server_->Sessions->Len(), 0);
}

// kMaxFormNodes is 50000. f1[100000] fills about 100001 nodes and is refused, and f1[49000] about
// 49001 is allowed. a[30000] plus b[30000] pass the cap only together (about 60002), so the count
// is per request and not per field.
TEST_F(PageTest, NodesOneRequestMayAdd) {
  start();
  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {.query = "f1[100000]=x", .status = 413},
      {"f1[49000]=x", 200},
      {"a[30000]=x&b[30000]=y", 413},
      {"a.b.c[10]=x", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/form.htm?" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // What a request posted is not kept in its session.
  auto first = get("/form.htm?f1[40000]=x");
  std::string cookie = "Cookie: sessid=" + sessidOf(*first) + "\r\n";
  {
    // A bare request that carries just the cookie, enough to look up the session directly in the
    // store.
    HttpRequest probe;
    probe.cookies.emplace_back("sessid", sessidOf(*first));
    session::SessionPtr found = server_->Sessions->Get(probe);
    ASSERT_TRUE(found);
    std::any ctx = found->Attr("context");
    qarn::Graph* g = std::any_cast<qarn::Graph>(&ctx);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->Node("R").Out().empty());
  }
  EXPECT_EQ(get("/form.htm?a=1", cookie)->body, "a=1|a2=1|x=|q=|q2=");
}

TEST_F(PageTest, UserOfTheCookieAndTheDefaultUser) {
  start();
  EXPECT_EQ(get("/")->body, "Hello nobody at /");
  std::string alice = "Cookie: userid=" + UserCookie()->Encode("alice") + "\r\n";
  EXPECT_EQ(get("/", alice)->body, "Hello alice at /");
  // An unreadable userid cookie gives no user, so the context's `user nobody` stays. Setting
  // DefaultUser replaces that fallback.
  EXPECT_EQ(get("/", "Cookie: userid=forged\r\n")->body, "Hello nobody at /");
  server_->DefaultUser = "auto";
  EXPECT_EQ(get("/")->body, "Hello auto at /");
}

TEST_F(PageTest, RequestNodeFromUrlAndForm) {
  start();
  // The repeated a=1&a=2 gives R.a two values ("1\n2", _len 2). The test expects the `_qarn`
  // field's decoded text "k\n  7" to become the node g with child k = 7.
  auto r = get("/form.htm?a=1&a=2&obj.x=3&g._qarn=k%0A%20%207");
  EXPECT_EQ(r->body, "a=1\n2|a2=2|x=3|q=7|q2=1");
  // The same fields in a POST body fill R the same way; a single value gives a._len 1.
  r = Client(server_->Port()).Request("POST", "/form.htm", std::string(testing::kSameOrigin) + "Content-Type: application/x-www-form-urlencoded\r\n",
                                      "a=posted&obj.x=9");
  EXPECT_EQ(r->body, "a=posted|a2=1|x=9|q=|q2=");
  // The `_id` folder matches any segment. Its value lands in R.id, and urlbase is the matched
  // folder path.
  EXPECT_EQ(get("/item/0123abc")->body, "item 0123abc base /item/_id/");
}

// Each kind of node picks its template from kConfig: readme.md, another .md, a .qarn file, a
// folder. `t` picks another template, and t=nosuch leaves no content, which gives 500.
TEST_F(PageTest, NodesRenderThroughTheirTemplates) {
  start();
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* type;
  } cases[] = {
      {.target = "/doc/readme.md", .status = 200, .body = "README:", .type = "text/html"},
      {"/doc/guide", 200, "DOC:", "text/html"},
      {"/data", 200, "DATA:", "text/html"},
      {"/dir", 200, "DIR:", "text/html"},
      {"/mime.htm", 200, "a,b", "text/csv"},
      {"/tpl.xml", 200, "<x>nobody</x>", "text/xml; charset=utf-8"},
      // Template source only for those with a login.
      {"/tpl.xml?m=raw", 200, "<x>nobody</x>", "text/xml; charset=utf-8"},
      {"/data?m=raw&t=list", 200, "LIST:", "text/html"},
      {"/empty.htm", 500, "Empty content\n", "text/plain; charset=utf-8"},
      // A template that ran and wrote nothing is an empty page.
      {"/nothing.htm", 200, "", "text/html; charset=utf-8"},
      {"/nothing.csv.htm", 200, "", "text/csv"},
      {"/nosuch/deeper", 404, "Not Found\n", "text/plain; charset=utf-8"},
      {"/.conf/x", 404, "Not Found\n", "text/plain; charset=utf-8"},
      {"/dir?t=nosuch", 500, "Empty content\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.starts_with(c.body)) << r->body;
    if (!*c.body) EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Type"), c.type);
  }
  EXPECT_NE(get("/doc/readme.md")->body.find("first"), std::string::npos);
  std::string alice = "Cookie: userid=" + UserCookie()->Encode("alice") + "\r\n";
  EXPECT_EQ(get("/tpl.xml?m=raw", alice)->body, "<x>$user</x>");
  // The filename value is trimmed and gets the node's extension. The '"' in a"b becomes '_' so the
  // header's quoting stays intact.
  auto named = get("/tpl.xml?filename=%20report%20");
  EXPECT_EQ(named->header("Content-Disposition"), "inline; filename=\"report.xml\"");
  auto quoted = get("/tpl.xml?filename=a%22b");
  EXPECT_EQ(quoted->header("Content-Disposition"), "inline; filename=\"a_b.xml\"");
}

// Each case starts its own server with the extra config, then shuts it down and resets it, so that
// the next start() uses a fresh server.
TEST_F(PageTest, LoginBeforeProtectedContent) {
  struct Case {
    const char* config;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {.config = "protected\n  /private", .target = "/private/x.htm", .status = 302,
       .location = "/login?redirect=/private/x.htm"},
      {"protected\n  /private", "/index.htm", 200, ""},
      {"protected\n  /private\nallowed\n  /private/open", "/private/open/y.htm", 200, ""},
      {"protected\n  /private\nallowed\n  /private/open", "/private/x.htm?a=1", 302, "/login?redirect=/private/x.htm"},
      // Only the allowed prefixes without a login.
      {"allowed\n  /login\n  /info", "/index.htm", 302, "/login?redirect=/index.htm"},
      {"allowed\n  /login\n  /index.htm", "/index.htm", 200, ""},
      // Whole segments: "/index" allows neither "/index.htm" nor "/indexes".
      {"allowed\n  /login\n  /index", "/index.htm", 302, "/login?redirect=/index.htm"},
      {"allowed\n  /login", "/loginX", 302, "/login?redirect=/loginX"},
      {"allowed\n  /login", "/a&b#c", 302, "/login?redirect=/a%26b%23c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " " + c.target);
    start(std::string(kConfig) + c.config);
    auto r = get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Location"), c.location);
    std::string alice = "Cookie: userid=" + UserCookie()->Encode("alice") + "\r\n";
    // Alice is never sent to the login, whatever the prefixes say.
    EXPECT_NE(get(c.target, alice)->status, 302);
    server_->Shutdown();
    thread_.join();
    server_.reset();
  }
}

TEST_F(PageTest, UploadsNeedAUserAndLandUnderTheirDigest) {
  start();
  std::string alice = "Cookie: userid=" + UserCookie()->Encode("alice") + "\r\n";
  // The UploadFiles field goes with three files. The backslash path "dir\report.txt" keeps only
  // "report.txt", and "noext" is skipped for lacking an extension.
  std::string body = Multipart({{"UploadFiles", "", "1"},
                                {"f", "dir\\report.txt", "report"},
                                {"f", "noext", "skipped"},
                                {"g", "same.txt", "report"}});
  auto post = [&](std::string_view headers) {
    return Client(server_->Port()).Request("POST", "/upload.htm", std::string(headers) + std::string(testing::kSameOrigin) + std::string(testing::kMultipartType), body);
  };
  auto r = post(alice);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Both parts hold the same bytes: one stored file, two entries.
  const std::string md5 = "e98d2f001da5678b39482efbdf5770dc";
  // Both entries name the same stored path because the file name comes from the content's digest.
  // `name` is the fullname without its extension.
  EXPECT_EQ(r->body, "files:-\n  path\n    file/" + md5 + ".txt\n  name\n    report\n  fullname\n    report.txt\n"
                     "-\n  path\n    file/" + md5 + ".txt\n  name\n    same\n  fullname\n    same.txt");
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir_.file("file"))) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // 36 characters: 32 hex digits of the MD5 digest plus ".txt".
  ASSERT_EQ(files.size(), 2u);  // raw.htm and the one stored copy
  EXPECT_EQ(files[1], "raw.htm");
  EXPECT_TRUE(files[0].ends_with(".txt"));
  EXPECT_EQ(files[0].size(), 36u);
  EXPECT_EQ(files[0], md5 + ".txt");
  std::ifstream in(dir_.file("file/" + files[0]));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "report");

  // Without a user nothing is stored, not even below ".tmp"; more than a login form is refused.
  fs::remove(dir_.file("file/" + files[0]));
  fs::remove_all(dir_.file(".tmp"));
  // The same upload without a user stores nothing and lists nothing. The 70000-byte upload below
  // is refused with 413 before anything is written, so no ".tmp" folder appears.
  r = post("");
  EXPECT_EQ(r->body, "files:");
  EXPECT_FALSE(fs::exists(dir_.file("file/" + files[0])));
  auto big = Client(server_->Port()).Request("POST", "/upload.htm", std::string(testing::kSameOrigin) + std::string(testing::kMultipartType),
                                             Multipart({{"UploadFiles", "", "1"}, {"f", "big.txt", std::string(70000, 'b')}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_FALSE(fs::exists(dir_.file(".tmp")));

  // A user uploads megabytes.
  std::string large(3 << 20, 'L');
  auto stored = Client(server_->Port()).Request("POST", "/upload.htm", alice + std::string(testing::kSameOrigin) + std::string(testing::kMultipartType),
                                                Multipart({{"UploadFiles", "", "1"}, {"f", "large.bin", large}}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_NE(stored->body.find("large.bin"), std::string::npos) << stored->body;
}

// "/static/" is public and "/file/" private, each cached for 7200 seconds. A zero-length file
// gives 500, and "/file/" without a user gives 401.
TEST_F(PageTest, StaticFiles) {
  start();
  std::string alice = "Cookie: userid=" + UserCookie()->Encode("alice") + "\r\n";
  struct Case {
    const char* target;
    const char* headers;
    int status;
    const char* body;
    const char* cache;
  } cases[] = {
      {.target = "/static/app.css", .headers = "", .status = 200, .body = "body{}",
       .cache = "public, max-age=7200"},
      {"/static/zero.css", "", 500, "Zero length file\n", ""},
      {"/static/nosuch/x", "", 404, "404 page not found\n", ""},
      // Only the file named: not a directory, not the index page put in a missing name's place.
      {"/static/", "", 404, "404 page not found\n", ""},
      {"/static/app", "", 404, "404 page not found\n", ""},
      {"/static/nosuch.css", "", 404, "404 page not found\n", ""},
      {"/file/nosuch.txt", alice.c_str(), 404, "404 page not found\n", ""},
      {"/file/raw.htm", "", 401, "Need to log in to access this content\n", ""},
      {"/file/raw.htm", alice.c_str(), 200, "$user", "private, max-age=7200"},
      {"//file/raw.htm", alice.c_str(), 200, "$user", "private, max-age=7200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Cache-Control"), c.cache);
  }
  EXPECT_EQ(get("/static/app.css")->header("Content-Type"), "text/css; charset=utf-8");
  // An uploaded page runs no script in this origin; unknown types are bytes.
  write(dir_.file("file/blob.weird"), "?");
  struct Upload {
    const char* path;
    const char* type;
  } uploads[] = {{.path = "/file/raw.htm", .type = "text/html; charset=utf-8"}, {"/file/blob.weird", "application/octet-stream"}};
  for (const Upload& u : uploads) {
    SCOPED_TRACE(u.path);
    auto r = get(u.path, alice);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Type"), u.type);
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r->header("Cache-Control"), "private, max-age=7200");
  }
  write(dir_.file("static/blob.weird"), "?");
  EXPECT_EQ(get("/static/blob.weird")->header("Content-Type"), "application/octet-stream");
  // A default user counts as a login for "/file/".
  server_->DefaultUser = "auto";
  EXPECT_EQ(get("/file/raw.htm")->status, 200);
}

// Three sessions each get four overlapping requests, 12 in all. The most per session must stay 1
// because a Request holds its session's lock. A total of at least 2 shows that different sessions
// do run side by side.
TEST_F(PageTest, OneSessionAtATimeOthersAlongside) {
  start();
  std::vector<std::string> cookies;
  for (int i = 0; i < 3; ++i) cookies.push_back("Cookie: sessid=" + sessidOf(*get("/")) + "\r\n");
  std::vector<std::future<bool>> requests;
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < cookies.size(); ++i) {
      requests.push_back(std::async(std::launch::async, [this, &cookies, i] {
        auto r = get("/slow.htm?who=s" + std::to_string(i), cookies[i]);
        return r && r->body == "done";
      }));
    }
  }
  for (auto& f : requests) EXPECT_TRUE(f.get());
  std::lock_guard lock(mu_);
  ASSERT_EQ(most_.size(), 3u);
  for (auto& [who, most] : most_) EXPECT_EQ(most, 1) << who;
  EXPECT_GE(mostTotal_, 2);
}

// A page that keeps a view's result in R has let go of it by the time the view's units
// are given back: the next heavy page builds where it was, not beside it.
TEST_F(PageTest, WhatAPageKeptInRGoesBeforeItsUnits) {
  start();
  std::atomic<int> done{0}, held{0};
  // The hook runs when the page's work units are given back. At that moment R.held must already be
  // gone from the context, because R is emptied before the units are returned.
  qarn::SetWorkDone([&] {
    if (builtIn_.Node("R").Node("held")) ++held;
    ++done;
  });
  auto page = get("/held.htm");
  qarn::SetWorkDone({});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "built");
  EXPECT_EQ(done, 1);
  EXPECT_EQ(held, 0);
}

TEST_F(PageTest, AFailingPageEndsOnlyItsRequest) {
  start();
  // A raw client, so the test can see that the connection closes without any reply after boom
  // throws.
  Client c(server_->Port());
  c.Send("GET /boom.htm HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(c.Read().has_value());
  EXPECT_TRUE(c.ClosedWithin());
  // A new connection is served normally, so the exception ended only that one request.
  EXPECT_EQ(get("/")->status, 200);
}

// A page and a document that double a text line by line end at the size cap: the error
// stands in place of their output and in the log, the page's reply is an error, and the
// session's next page is whole.
TEST_F(PageTest, DoublingPagesEndAtTheSizeCap) {
  // The limits are process-wide, so the old ones are saved and put back after the requests.
  qarn::RenderLimits saved = qarn::CurrentRenderLimits();
  qarn::RenderLimits small = saved;
  small.valueBytes = 4096;
  qarn::SetRenderLimits(small);
  std::string page = "$(s=\"ab\")", doc = ".var s=\"ab\"\n";
  // "ab" is 2 bytes and each line doubles it. After the 12th doubling it is 8192 bytes, past the
  // 4096 cap, long before the 30th.
  for (int i = 0; i < 30; ++i) {
    page += "$(s=s+s)\n";
    doc += ".var s=s+s\n";
  }
  write(dir_.path() + "/doubling.htm", "<p>" + page + "$s</p>");
  write(dir_.path() + "/doubling.md", doc);
  std::mutex logMu;
  std::string log;
  qarn::logging::SetSink([&](std::string_view line) {
    std::lock_guard l(logMu);
    log += std::string(line) + "\n";
  });
  start();
  const std::string why = "render stopped: a text of more than 4096 bytes";
  std::string cookie = "Cookie: sessid=" + sessidOf(*get("/")) + "\r\n";
  auto p = get("/doubling.htm", cookie);
  auto d = get("/doubling.md", cookie);
  auto next = get("/", cookie);
  // Shutdown and join come before the log is read, so no serving thread still appends to it. The
  // no-op sink then replaces the lambda that refers to the local log and mutex.
  qarn::SetRenderLimits(saved);
  server_->Shutdown();
  thread_.join();
  qarn::logging::SetSink([](std::string_view) {});
  ASSERT_TRUE(p && d && next);
  EXPECT_EQ(p->status, 500);
  // For the page, the error text is the whole reply, with status 500. For the document, it takes
  // the place of its content inside the DOC: template.
  EXPECT_EQ(p->body, why);
  EXPECT_EQ(d->body, "DOC:" + why);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "Hello nobody at /");
  EXPECT_NE(log.find("doubling.htm: " + why), std::string::npos) << log;
  EXPECT_NE(log.find("document: " + why), std::string::npos) << log;
}

TEST(CompiledInPages, ServedFromTheLinkedTree) {
  qarn::logging::SetSink([](std::string_view) {});
  // The page tree comes from a tar linked into the binary. The handlers are given its root node
  // instead of a folder on disk.
  auto tree = vantor::fn::FileTree::FromTar(QD_EMBEDDED_TREE(tessim_test_pages));
  ASSERT_TRUE(tree.ok());
  vantor::fn::FNode root;
  root.RootFs = tree.value;
  auto s = NewWithConfig("127.0.0.1:0", qarn::FromString(kConfig), qarn::FromString("user nobody"));
  ASSERT_TRUE(s.ok());
  Server& server = *s.value;
  Handler pages = server.DynamicHandlerFn(false, root);
  Handler statics = server.StaticFileHandlerFn(false, root);
  std::thread serving([&] {
    server.Serve(false, 5, [&](HttpRequest& r, HttpResponse& w) {
      if (r.path.starts_with("/static/")) return statics(r, w);
      pages(r, w);
    }, "");
  });
  EXPECT_TRUE(testing_wait::Until([&] { return server.Port() != 0; }));
  Client c(server.Port());
  auto r = c.Request("GET", "/");
  EXPECT_EQ(r->body, "compiled nobody at /\n");
  r = c.Request("GET", "/static/app.css");
  // Files from the linked tree are public for 36000 seconds, not the 7200 of files on disk.
  EXPECT_EQ(r->header("Cache-Control"), "public, max-age=36000");
  EXPECT_EQ(r->body, "body { color: red }\n");
  // "/page?x=1" renders with R.x set, yet the template's output leaves the value out, giving "item
  // \n".
  EXPECT_EQ(c.Request("GET", "/page?x=1")->body, "item \n");

  // Browsers revalidate: the file's time and size are its validators.
  auto first = c.Request("GET", "/static/app.css");
  std::string tag = first->header("ETag");
  std::string modified = first->header("Last-Modified");
  ASSERT_FALSE(tag.empty());
  ASSERT_FALSE(modified.empty());
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {.name = "same tag", .headers = "If-None-Match: " + tag + "\r\n", .status = 304},
      {"one of several tags", "If-None-Match: \"x\", " + tag + "\r\n", 304},
      {"any tag", "If-None-Match: *\r\n", 304},
      {"other tag", "If-None-Match: \"0-0\"\r\n", 200},
      {"other tag wins over the date", "If-None-Match: \"0-0\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
      {"same date", "If-Modified-Since: " + modified + "\r\n", 304},
      {"older date", "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n", 200},
      {"no date", "If-Modified-Since: yesterday\r\n", 200},
      {"no validators", "", 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Request("GET", "/static/app.css", k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header("ETag"), tag);
    EXPECT_EQ(r->body, k.status == 200 ? "body { color: red }\n" : "");
    // A 304 has no body and no Content-Length.
    if (k.status == 304) EXPECT_EQ(r->header("Content-Length"), "");
  }
  auto head = c.Request("HEAD", "/static/app.css");
  // HEAD reports the full length, "body { color: red }\n", which is 20 bytes, but sends no body.
  EXPECT_EQ(head->header("Content-Length"), "20");
  EXPECT_EQ(head->body, "");
  // The connection still serves after a reply without a body.
  EXPECT_EQ(c.Request("GET", "/static/app.css")->body, "body { color: red }\n");

  // The folder itself, dot-names at any depth and missing files all give 404.
  for (const char* path : {"/static/", "/static/.app.css", "/static/.hidden/app.css", "/static/nosuch.css"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(c.Request("GET", path)->status, 404);
  }

  // The reply points into the linked tree: nothing is copied per request.
  HttpRequest direct;
  direct.method = "GET";
  direct.path = "/static/app.css";
  HttpResponse reply;
  statics(direct, reply);
  // The reply's sharedBody has the same address as the tree's bytes, and body stays empty.
  EXPECT_EQ(reply.sharedBody.data(), tree.value->Find("static/app.css")->data.data());
  EXPECT_TRUE(reply.body.empty());
  server.Shutdown();
  serving.join();
  qarn::logging::SetSink({});
}

TEST_F(PageTest, StaticFilesOnDiskCarryValidators) {
  start();
  auto first = get("/static/app.css");
  ASSERT_EQ(first->status, 200);
  std::string tag = first->header("ETag");
  EXPECT_FALSE(tag.empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/static/app.css").c_str(), &st), 0);
  // Last-Modified, read back, equals the file's mtime in whole seconds.
  EXPECT_EQ(ParseHttpDate(first->header("Last-Modified")), static_cast<int64_t>(st.st_mtime));
  auto again = get("/static/app.css", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");
  // A changed file is a new representation.
  write(dir_.path() + "/static/app.css", "body{color:blue}");
  auto changed = get("/static/app.css", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "body{color:blue}");
}

TEST(HttpDates, WrittenAndRead) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {.text = "Thu, 01 Jan 1970 00:00:00 GMT", .seconds = 0},
      {"Tue, 15 Dec 2026 10:03:14 GMT", 1797328994},
      {"Tue, 15 Dec 2026 10:03:14", std::nullopt},
      {"Tue, 15 Dec 2026 10:03:14 GMT x", std::nullopt},
      {"15 Dec 2026", std::nullopt},
      {"", std::nullopt},
  };
  // Only the full form with "GMT" and nothing after it parses. Each date that parses must be
  // written back as the same text.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(ParseHttpDate(k.text), k.seconds);
    if (k.seconds) EXPECT_EQ(HttpDate(*k.seconds), k.text);
  }
}

TEST(ServerObject, ConfigurationAndShutdown) {
  qarn::logging::SetSink([](std::string_view) {});
  // The template name "a" appears twice and counts once, giving 2 templates. The address becomes
  // the only host, and the session defaults are checked.
  auto s = NewWithConfig("h:1", qarn::FromString("templates\n  a \"A\"\n  a \"B\"\n  b \"x\""), qarn::Graph::New());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value->Templates.size(), 2u);
  EXPECT_EQ(s.value->Hosts, std::vector<std::string>{"h:1"});
  EXPECT_EQ(s.value->MaxSessions, 10000);
  EXPECT_EQ(s.value->Sessions->SessIDCookieName(), "sessid");
  EXPECT_FALSE(s.value->Sessions->CookieSecure());

  // Each entry under qarnrf becomes a node of the server's context, named like the entry.
  auto rf = NewWithConfig("", qarn::FromString("qarnrf\n  one\n    host 127.0.0.1:1\n  two\n    host 127.0.0.1:2\n    protocol 1"),
                          qarn::Graph::New());
  EXPECT_FALSE(rf.value->Context.Node("one").isNull());
  EXPECT_FALSE(rf.value->Context.Node("two").isNull());

  TempDir dir;
  // The config file is checked first, then the context file, each with its own error.
  auto missing = New(":0", dir.path());
  EXPECT_EQ(missing.errorText(), "missing .conf/config.qarn file");
  fs::create_directories(dir.file(".conf"));
  std::ofstream(dir.file(".conf/config.qarn")) << "templates\n";
  EXPECT_EQ(New(":0", dir.path()).errorText(), "missing .conf/context.qarn file");
  std::ofstream(dir.file(".conf/context.qarn")) << "user nobody\n";
  auto ok = New("127.0.0.1:0", dir.path());
  ASSERT_TRUE(ok.ok());
  // The server has the folders of its page tree.
  EXPECT_EQ(ok.value->Paths.app, dir.path());
  EXPECT_EQ(ok.value->Paths.tmp, dir.path() + "/.tmp");
  EXPECT_EQ(ok.value->Paths.files, dir.path() + "/file");

  // Shutdown before serving: Serve returns at once.
  ok.value->Shutdown();
  ok.value->Serve(false, 0, [](HttpRequest&, HttpResponse&) {}, "");
  qarn::logging::SetSink({});
}

}  // namespace
}  // namespace tessim
