// The assembly in this process: port search, configuration from disk and compiled in, the
// route table over real HTTP on 127.0.0.1, the import and export handlers, auto-login.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "qarn/logging.h"
#include "tessim/user_cookie.h"
#include "vantor/divore2/db.h"
#include "vantor/tessim/tessim.h"
#include "vantor/tessim/testing.h"

// The compiled-in test trees; the tests expect the title "Compiled in" from their configuration
// and the index page "compiled nobody Compiled in" from their pages, unlike the disk app's "QD
// test".
QD_DECLARE_EMBEDDED_TREE(vantor_tessim_test_statics);
QD_DECLARE_EMBEDDED_TREE(vantor_tessim_test_pages);

namespace vantor::tessim {
namespace {

using namespace std::chrono_literals;
using ::tessim::testing::Client;
using ::tessim::testing::Multipart;
using ::tessim::testing::kMultipartType;
using ::tessim::testing::kSameOrigin;
using ::tessim::testing::TempDir;
using testing::write;
namespace fs = std::filesystem;

// Gives NewTessim and start() the embedded files, so a test can tell compiled-in configuration and
// pages from the ones writeApp put on disk.
CompiledIn compiledIn() {
  CompiledIn files;
  files.statics = vantor::fn::FileTree::FromTar(QD_EMBEDDED_TREE(vantor_tessim_test_statics)).value;
  files.pages = vantor::fn::FileTree::FromTar(QD_EMBEDDED_TREE(vantor_tessim_test_pages)).value;
  return files;
}

// A whole header line, CRLF included, so it can be appended to kSameOrigin and kMultipartType in
// one header string; the tests rely on the server taking the encoded value as that user's login.
std::string cookieHeader(const std::string& user) {
  return "Cookie: userid=" + ::tessim::UserCookie()->Encode(user) + "\r\n";
}

// The server's folders below a home of the test's own.
using Assembly = testing::AppFixture;

// BusyPort listens on every interface, so the search starting at its port has to skip it and
// return a higher one.
TEST_F(Assembly, PortSearchTakesTheNextFreePort) {
  testing::BusyPort busy;
  std::optional<int> found = FindFreePort(busy.port());
  ASSERT_TRUE(found);
  EXPECT_GT(*found, busy.port());

  NewTessimResult made = newTessim("127.0.0.1:" + std::to_string(busy.port()), 80, false);
  ASSERT_TRUE(made.server);
  // The same port is found again after newTessim, which holds only while the new server has not
  // yet bound it; the log must name that final address.
  EXPECT_EQ(made.address, "127.0.0.1:" + std::to_string(*FindFreePort(busy.port())));
  EXPECT_NE(log().find("Host: " + made.address), std::string::npos);

  // Without a port in the host the argument is used; a port that is no number gives 80.
  EXPECT_EQ(newTessim("127.0.0.1", busy.port(), false).address, made.address);
  // "http" is no number, so the search starts at 80 instead of the argument; a second search is
  // used because 80 may itself be taken on the machine.
  EXPECT_EQ(newTessim("127.0.0.1:http", busy.port(), false).address,
            "127.0.0.1:" + std::to_string(*FindFreePort(80)));
  // 65536 is above the largest TCP port, so no server is made.
  EXPECT_FALSE(newTessim("127.0.0.1:65536", 80, false).server);
}

// The upload scratch folder paths_.tmp has to exist once the server is made, with owner-only
// access.
TEST_F(Assembly, MakesThePrivateUploadFolder) {
  ASSERT_TRUE(newTessim("127.0.0.1:" + std::to_string(testing::freePort()), 80, false).server);
  struct stat st {};
  // The mask 0777 drops the file-type bits of st_mode, leaving rwx for owner only, that is 0700.
  ASSERT_EQ(::stat(paths_.tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Assembly, ConfigurationFromDiskOrCompiledIn) {
  std::string host = "127.0.0.1:" + std::to_string(testing::freePort());
  NewTessimResult disk = newTessim(host, 80, false);
  ASSERT_TRUE(disk.server);
  EXPECT_EQ(disk.server->Context.Node("title").String(), "QD test");

  // With embedded set, .conf/context.qarn is read from the compiled-in tree, hence the other
  // title.
  NewTessimResult embedded = newTessim(host, 80, true, compiledIn());
  ASSERT_TRUE(embedded.server);
  EXPECT_EQ(embedded.server->Context.Node("title").String(), "Compiled in");
  // A default CompiledIn holds no trees, so embedded mode has nothing to read and no server is
  // made.
  EXPECT_FALSE(newTessim(host, 80, true).server);  // a program without compiled-in files

  // Without the disk configuration the disk mode refuses and logs which file it missed.
  fs::remove(app_ + "/.conf/context.qarn");
  EXPECT_FALSE(newTessim(host, 80, false).server);
  EXPECT_NE(log().find("missing .conf/context.qarn file"), std::string::npos);
}

TEST_F(Assembly, RoutesOverHttp) {
  // The store is created with the admin password "pw"; a database path ending in ".db" attaches it
  // as the context node "db".
  ASSERT_TRUE(testing::makeStore(home_.path() + "/data/qd.db", "pw"));
  StartOptions o;
  o.database = home_.path() + "/data/qd.db";
  ASSERT_TRUE(start(o));
  EXPECT_EQ(server_->MaxSessions, 1000);
  EXPECT_EQ(server_->Context.Node("user").String(), "nobody");
  EXPECT_TRUE(server_->Context.Node("db"));

  // Body is a substring to look for; an empty one always matches, since find("") returns 0.
  struct Case {
    const char* path;
    bool withUser;
    int status;
    const char* body;  // a part of the body
  } cases[] = {
      {.path = "/static/app.css", .withUser = false, .status = 200, .body = "body{}"},
      {"/static", false, 500, "Empty content"},  // the page handler: a folder, no template
      {"/file/note.txt", false, 401, "Need to log in to access this content"},
      {"/file/note.txt", true, 200, "uploaded note"},
      {"/export/item/1", false, 200, ""},
      {"/import", false, 401, "Need to log in"},
      {"/import/x", false, 401, "Need to log in"},
      {"/imports", false, 302, ""},
      {"/login", false, 200, "name=\"Password\""},
      // Allowed prefixes are whole segments; static routes send only the file named.
      {"/loginX", false, 302, ""},
      {"/favicon.icoX", false, 302, ""},
      {"/login/../index.htm", false, 400, ""},
      {"/favicon.ico", false, 404, "404 page not found"},
      {"/static/", false, 404, "404 page not found"},
      {"/static/nosuch.js", false, 404, "404 page not found"},
      {"/.well-known/x", false, 404, "404 page not found"},
      {"/index.htm?m=raw", true, 200, "$for(n,db.Query("},
      {"/", true, 200, "user=admin title=QD test children="},
  };
  // Each case gets a new Client. "/loginX" and "/favicon.icoX" redirect to the login because an
  // allowed prefix has to match a whole segment; "/login/../index.htm" is refused with 400 instead
  // of reaching the index; "/export/item/1" needs no user; "?m=raw" returns the template text
  // unexpanded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Client cl = client();
    auto r = cl.Request("GET", c.path, c.withUser ? cookieHeader("admin") : "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
  }
  Client cl = client();
  // An export without a user still answers with the gzip type, here with an empty body.
  auto exported = cl.Request("GET", "/export/x");
  EXPECT_EQ(exported->header("Content-Type"), "application/gzip");
  EXPECT_EQ(exported->body, "");
  // Without a cookie the home page redirects to the login, carrying the asked path as redirect.
  auto home = cl.Request("GET", "/");
  EXPECT_EQ(home->header("Location"), "/login?redirect=/");
}

TEST_F(Assembly, ImportNeedsAUserAndFeedsTheStore) {
  std::string file = home_.path() + "/data/qd.db";
  ASSERT_TRUE(testing::makeStore(file, "pw"));
  StartOptions o;
  o.database = file;
  ASSERT_TRUE(start(o));
  // Parts are (name, file name, content). The "noext" file is refused and logged, while the "more"
  // part, though not named "file", is imported, so the page later shows Valve and Pump.
  std::string post = Multipart({{"id", "", "1"},
                                {"link", "", "-"},
                                {"y", "", "m"},
                                {"file", "rows.csv", "title,code\nValve,V1\n"},
                                {"file", "noext", "title,code\nLost,L1\n"},
                                {"more", "more.csv", "title,code\nPump,P1\n"}});
  std::string headers = std::string(kSameOrigin) + std::string(kMultipartType);

  Client nobody = client();
  auto refused = nobody.Request("POST", "/import", headers, post);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // A cookie for "nobody", the context's default user, is still refused like no login at all.
  auto refusedToo = nobody.Request("POST", "/import", headers + cookieHeader("nobody"), post);
  EXPECT_EQ(refusedToo->status, 401);

  Client admin = client();
  // The trailing slash still reaches the import, which redirects to "/item/" plus the posted id.
  auto r = admin.Request("POST", "/import/", headers + cookieHeader("admin"), post);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/item/1");
  EXPECT_NE(log().find("ImportHandler.fileUpload: file has no extension"), std::string::npos);

  auto page = admin.Request("GET", "/", cookieHeader("admin"));
  // The index lists the titles of the root "1"'s children in the order they were imported.
  EXPECT_EQ(page->body, "user=admin title=QD test children=<b>Valve</b><b>Pump</b>");

  // Without an id the browser still goes to the item pages.
  auto noId = admin.Request("POST", "/import", headers + cookieHeader("admin"),
                            Multipart({{"file", "x.csv", "title\nA\n"}}));
  // Without an id the redirect ends at "/item/".
  EXPECT_EQ(noId->header("Location"), "/item/");

  // Megabytes, as a browser posts them.
  std::string big = "title,code\n";
  // Each row is 4 + 60000 + 1 = 60005 bytes, so 35 rows plus the 11-byte head give 2,100,186
  // bytes.
  for (int i = 0; i < 35; ++i) big += "Big," + std::string(60000, 'c') + "\n";  // 2 MB
  auto large = admin.Request("POST", "/import", headers + cookieHeader("admin"),
                             Multipart({{"id", "", "1"}, {"link", "", "-"}, {"file", "big.csv", big}}));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 302);
  EXPECT_NE(admin.Request("GET", "/", cookieHeader("admin"))->body.find("<b>Big</b>"), std::string::npos);
}

TEST_F(Assembly, ImportWithoutStoreStillRedirects) {
  StartOptions o;
  // Only a path ending in ".db" opens a store, so no "db" node is set and no "Database:" line is
  // logged.
  o.database = home_.path() + "/data/none.gb";  // not ".db": no store
  ASSERT_TRUE(start(o));
  EXPECT_FALSE(server_->Context.Node("db"));
  EXPECT_EQ(log().find("Database: "), std::string::npos);
  Client cl = client();
  // Here the id comes from the query string; without a store the import logs "No db for import"
  // and still redirects to "/item/7".
  auto r = cl.Request("POST", "/import?id=7", std::string(kSameOrigin) + std::string(kMultipartType) + cookieHeader("admin"),
                      Multipart({{"file", "x.csv", "title\nA\n"}}));
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/item/7");
  EXPECT_NE(log().find("No db for import"), std::string::npos);
}

TEST_F(Assembly, AutoLoginUserListensOnLoopbackOnly) {
  StartOptions o;
  o.autoLoginUser = "anna";
  // An empty host asks for every interface, yet with an auto-login user the server binds only
  // 127.0.0.1.
  ASSERT_TRUE(start(o, ""));  // asked for every interface
  EXPECT_EQ(server_->Host, "127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_EQ(server_->DefaultUser, "anna");
  Client cl = client();
  // No cookie is sent: the default user fills in, so the page shows anna and a file that needs a
  // login is served.
  auto page = cl.Request("GET", "/");
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("user=anna"), std::string::npos);
  EXPECT_EQ(cl.Request("GET", "/file/note.txt")->status, 200);
  EXPECT_NE(log().find("Auto-login user: anna"), std::string::npos);
  EXPECT_NE(log().find("Defaut user: anna"), std::string::npos);
}

TEST_F(Assembly, MultiHostModeChecksTheURLPath) {
  StartOptions o;
  o.multiHost = true;
  ASSERT_TRUE(start(o));
  Client cl = client();
  // The path check reads the URL path, not the host-prefixed one: the login page is no
  // redirect to itself, other pages still need a login.
  auto login = cl.Request("GET", "/login");
  ASSERT_TRUE(login);
  // The login page must answer itself and not redirect, while "/" still redirects.
  EXPECT_NE(login->status, 302) << login->header("Location");
  auto home = cl.Request("GET", "/");
  EXPECT_EQ(home->status, 302);
  EXPECT_EQ(home->header("Location"), "/login?redirect=/");
}

TEST_F(Assembly, CompiledInFiles) {
  StartOptions o;
  o.embedded = true;
  o.files = compiledIn();
  ASSERT_TRUE(start(o));
  Client cl = client();
  auto css = cl.Request("GET", "/static/app.css");
  EXPECT_EQ(css->status, 200);
  // Compiled-in static files carry a cache lifetime of 36000 seconds, that is 10 hours.
  EXPECT_EQ(css->header("Cache-Control"), "public, max-age=36000");
  // The page comes from the compiled-in tree, showing the context's user "nobody" as no cookie is
  // sent.
  EXPECT_EQ(cl.Request("GET", "/")->body, "compiled nobody Compiled in");
  // Uploads lie on disk whatever serves the pages.
  EXPECT_EQ(cl.Request("GET", "/file/note.txt", cookieHeader("admin"))->body, "uploaded note");
}

TEST_F(Assembly, SecureModeWithoutSecureServingDoesNotServe) {
  NewTessimResult made = newTessim("127.0.0.1:" + std::to_string(testing::freePort()), 80, false);
  ASSERT_TRUE(made.server);
  StartOptions o;
  o.paths = paths_;
  o.address = made.address;
  o.secure = true;
  // Secure mode makes StartTessim return an error at once instead of serving, so no thread is
  // needed here.
  auto err = StartTessim(*made.server, o);  // returns at once
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "secure serving is not available in this program");
  EXPECT_EQ(made.server->Port(), 0);
  // The port is read after the address's last colon; nothing may accept a connection there.
  EXPECT_FALSE(Client(static_cast<uint16_t>(std::stoi(made.address.substr(made.address.rfind(':') + 1)))).connected());
}

// Two servers in one process, each over its own home: the pages, the uploads and the uploaded
// files of one are never the other's, and the working directory is neither's.
TEST_F(Assembly, TwoServersInOneProcessKeepToTheirOwnFolders) {
  // Kept to show later that neither server changed the working directory.
  const fs::path cwd = fs::current_path();
  TempDir otherHome;
  const Paths other = PathsBelow(otherHome.path());
  testing::writeApp(other.app);
  write(other.app + "/.conf/context.qarn", "title \"Second\"\n");
  write(other.app + "/file/note.txt", "second note");
  // Both apps get the same upload page, which prints the names of the stored files.
  for (const std::string& app : {app_, other.app}) write(app + "/upload.htm", "files:$R.files");

  ASSERT_TRUE(start(StartOptions{}));
  // The second server is made directly over its own Paths, beside the fixture's first.
  NewTessimResult second = NewTessim("127.0.0.1:" + std::to_string(testing::freePort()), 80, false, {}, other);
  ASSERT_TRUE(second.server);
  StartOptions o;
  o.paths = other;
  o.address = second.address;
  std::thread serving([&] { (void)StartTessim(*second.server, o); });
  // The destructor shuts the server down and joins its thread even when an ASSERT returns early; a
  // std::thread still joinable at destruction would end the process.
  struct Stop {
    ::tessim::Server& server;
    std::thread& thread;
    ~Stop() {
      server.Shutdown();
      thread.join();
    }
  } stop{*second.server, serving};
  // Requests wait until the second server listens, that is until Port() is no longer 0.
  ASSERT_TRUE(testing_wait::Until([&] { return second.server->Port() != 0; }));

  const std::string admin = cookieHeader("admin");
  auto upload = [&](uint16_t port, const std::string& bytes) {
    return Client(port).Request("POST", "/upload.htm", std::string(kSameOrigin) + std::string(kMultipartType) + admin,
                                Multipart({{"UploadFiles", "", "1"}, {"f", "up.txt", bytes}}));
  };
  // Uploads are stored under the MD5 of their bytes with the upload's extension, as the body check
  // below shows.
  const std::string firstMd5 = "6cd3556deb0da54bca060b4c39479839";   // "Hello, world!"
  auto up1 = upload(server_->Port(), "Hello, world!");
  auto up2 = upload(second.server->Port(), "second upload");
  ASSERT_TRUE(up1 && up2);
  EXPECT_EQ(up1->status, 200);
  EXPECT_EQ(up2->status, 200);
  EXPECT_NE(up1->body.find("file/" + firstMd5 + ".txt"), std::string::npos) << up1->body;
  // 36 characters after "file/": 32 hex digits of the digest plus ".txt".
  std::string stored2 = up2->body.substr(up2->body.find("file/") + 5, 36);

  struct Case {
    std::string what;
    uint16_t port;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {.what = "first's page", .port = server_->Port(), .target = "/", .status = 200,
       .body = "title=QD test"},
      {"second's page", second.server->Port(), "/", 200, "title=Second"},
      {"first's file", server_->Port(), "/file/note.txt", 200, "uploaded note"},
      {"second's file", second.server->Port(), "/file/note.txt", 200, "second note"},
      {"first's upload from the first", server_->Port(), "/file/" + firstMd5 + ".txt", 200, "Hello, world!"},
      {"first's upload from the second", second.server->Port(), "/file/" + firstMd5 + ".txt", 404, ""},
      {"second's upload from the second", second.server->Port(), "/file/" + stored2, 200, "second upload"},
      {"second's upload from the first", server_->Port(), "/file/" + stored2, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Client(c.port).Request("GET", c.target, admin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
  }
  // On disk each upload lies only in its own home's files folder, and both scratch folders are
  // empty again.
  EXPECT_EQ(testing::read(paths_.files + "/" + firstMd5 + ".txt"), "Hello, world!");
  EXPECT_EQ(testing::read(other.files + "/" + stored2), "second upload");
  EXPECT_FALSE(fs::exists(other.files + "/" + firstMd5 + ".txt"));
  EXPECT_FALSE(fs::exists(paths_.files + "/" + stored2));
  EXPECT_TRUE(fs::is_empty(paths_.tmp));
  EXPECT_TRUE(fs::is_empty(other.tmp));
  EXPECT_EQ(fs::current_path(), cwd);
}

}  // namespace
}  // namespace vantor::tessim
