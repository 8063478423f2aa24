// Static files over real HTTP, from a tree on disk and from a compiled-in one: gzip forms for
// the clients that accept them, their validators, HEAD, versioned URLs kept for good, and
// the paths the handler refuses whatever the request asks for.
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "tessim/internal/static_variants.h"
#include "tessim/server.h"
#include "tessim/testing.h"
#include "testing/paths.h"
#include "testing/wait.h"

// Declares the compiled-in tree used when the suite runs with compiledIn true; it is passed to
// FileTree::FromTar below.
QD_DECLARE_EMBEDDED_TREE(tessim_test_pages);

namespace tessim {
namespace {

using testing::Client;
using testing::Reply;
namespace fs = std::filesystem;

// The script on which gzip and versioning are checked; the on-disk server copies it, and replies
// are compared with its bytes.
const std::string kScript = testing_paths::Source("src/tessim/testdata/pages/static/lib.js");

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of a gzip stream; "not gzip" when they are none.
std::string gunzip(std::string_view packed) {
  z_stream z{};
  // Window bits 15 + 16 make zlib expect a gzip wrapper, so raw deflate or zlib-wrapped bytes fail
  // here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "not gzip";
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // Only a complete stream that used up all the input counts; trailing bytes or a truncated stream
  // both give "not gzip".
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "not gzip";
}

// A server whose /static/ is the test pages' tree, compiled in or as files on disk, and whose
// pages print versioned links.
class StaticServer {
 public:
  explicit StaticServer(bool compiledIn) {
    qarn::logging::SetSink([](std::string_view) {});
    // The .hidden folder holds a copy of lib.js, so refusing dot folders can be told apart from a
    // missing file.
    fs::create_directories(dir_.path() + "/static/.hidden");
    fs::copy_file(kScript, dir_.path() + "/static/lib.js");
    std::ofstream(dir_.path() + "/static/app.css") << "body { color: red }\n";
    std::ofstream(dir_.path() + "/static/.hidden/lib.js") << readFile(kScript);
    // An image file, whose type is not compressible whatever its size.
    std::ofstream(dir_.path() + "/static/img.png", std::ios::binary) << std::string(2000, 'x');
    // A page whose template prints the versioned link, compared with StaticURL in
    // VersionedURLsAreKeptForGood.
    std::ofstream(dir_.path() + "/links.htm") << "$staticURL(\"/static/lib.js\")";
    auto s = NewWithConfig("127.0.0.1:0", qarn::FromString("templates\n"), qarn::FromString("user nobody"));
    server_ = s.value;
    server_->Root.Root = dir_.path();
    Handler statics, pages = server_->DynamicHandler(false);
    if (compiledIn) {
      // The compiled-in variant serves the embedded tree instead of the files just written,
      // through an FNode whose RootFs is that tree.
      auto tree = vantor::fn::FileTree::FromTar(QD_EMBEDDED_TREE(tessim_test_pages));
      vantor::fn::FNode root;
      root.RootFs = tree.value;
      statics = server_->StaticFileHandlerFn(false, root);
    } else {
      statics = server_->StaticFileHandler(false, false);
    }
    thread_ = std::thread([this, statics, pages] {
      // One handler splits by path: /static/ goes to the static handler under test, everything
      // else to the page handler.
      server_->Serve(false, 5, [=](HttpRequest& r, HttpResponse& w) {
        if (r.path.starts_with("/static/")) return statics(r, w);
        pages(r, w);
      }, "");
    });
    (void)testing_wait::Until([this] { return server_->Port() != 0; });
  }
  // Shutdown comes first so that Serve returns on thread_ and the join can finish.
  ~StaticServer() {
    server_->Shutdown();
    thread_.join();
    qarn::logging::SetSink({});
  }
  Server& server() { return *server_; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  testing::TempDir dir_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

class StaticFiles : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(CompiledInAndOnDisk, StaticFiles, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "compiledIn" : "onDisk"; });

TEST_P(StaticFiles, GzipFormForClientsThatAcceptIt) {
  StaticServer s(GetParam());
  Client c(s.server().Port());
  const std::string script = readFile(kScript);
  struct Case {
    const char* accept;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"gzip;q=0, *", false},
      {"gzip;q=0", false},
      {"*;q=0", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=nonsense", false},
  };
  std::string plainTag, gzipTag;
  // Each Accept-Encoding value is sent over one kept-alive connection. The expected choice follows
  // AcceptsGzip: for example, "gzip;q=0, *" is refused because an explicit gzip weight outweighs
  // the wildcard.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.accept);
    std::string headers = *k.accept ? std::string("Accept-Encoding: ") + k.accept + "\r\n" : "";
    auto r = c.Request("GET", "/static/lib.js", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r->header("Content-Encoding"), k.gzip ? "gzip" : "");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(k.gzip ? gunzip(r->body) : r->body, script);
    // The gzip form must be under half the plain size, so a form that barely shrinks would fail
    // here.
    if (k.gzip) EXPECT_LT(r->body.size(), script.size() / 2);
    std::string& tag = k.gzip ? gzipTag : plainTag;
    // The first reply of each form fixes its ETag; later ones must repeat it.
    if (tag.empty()) tag = r->header("ETag");
    EXPECT_EQ(r->header("ETag"), tag);  // one tag per form
    // HEAD says what GET would send.
    auto head = c.Request("HEAD", "/static/lib.js", headers);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Encoding"), k.gzip ? "gzip" : "");
    EXPECT_EQ(head->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(head->body, "");
  }
  // The plain and gzip forms carry different tags, so a cache never takes one for the other.
  EXPECT_NE(plainTag, gzipTag);
  // Too small to gain, or no text: as they are, and the same for every client.
  for (const char* path : {"/static/app.css", GetParam() ? nullptr : "/static/img.png"}) {
    if (!path) continue;
    SCOPED_TRACE(path);
    auto r = c.Request("GET", path, "Accept-Encoding: gzip\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Encoding"), "");
    EXPECT_EQ(r->header("Vary"), "");
  }
}

TEST_P(StaticFiles, ConditionalRequestsPerForm) {
  StaticServer s(GetParam());
  Client c(s.server().Port());
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  auto plain = c.Request("GET", "/static/lib.js");
  auto packed = c.Request("GET", "/static/lib.js", gzip);
  ASSERT_TRUE(plain && packed);
  // Tags of both forms and the shared Last-Modified, used to build the conditional cases below.
  const std::string plainTag = plain->header("ETag"), gzipTag = packed->header("ETag");
  const std::string modified = packed->header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(plain->header("Last-Modified"), modified);
  struct Case {
    const char* name;
    std::string headers;
    int status;
    const char* encoding;
  } cases[] = {
      {"gzip tag, gzip accepted", gzip + "If-None-Match: " + gzipTag + "\r\n", 304, "gzip"},
      {"plain tag, plain asked", "If-None-Match: " + plainTag + "\r\n", 304, ""},
      {"plain tag, gzip accepted", gzip + "If-None-Match: " + plainTag + "\r\n", 200, "gzip"},
      {"gzip tag, plain asked", "If-None-Match: " + gzipTag + "\r\n", 200, ""},
      {"any tag", gzip + "If-None-Match: *\r\n", 304, "gzip"},
      {"same date", gzip + "If-Modified-Since: " + modified + "\r\n", 304, "gzip"},
      {"older date", gzip + "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n", 200, "gzip"},
  };
  // A tag matches only the form that would be sent: a plain tag with gzip accepted still gets 200
  // with the gzip body.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Request("GET", "/static/lib.js", k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header("Content-Encoding"), k.encoding);
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding");
    // Even a 304 carries the tag of the form it stands for.
    EXPECT_EQ(r->header("ETag"), *k.encoding ? gzipTag : plainTag);
    if (k.status == 304) {
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(r->header("Content-Length"), "");
    } else {
      EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    }
  }
  // The connection still serves after replies without a body.
  EXPECT_EQ(gunzip(c.Request("GET", "/static/lib.js", gzip)->body), readFile(kScript));
}

TEST_P(StaticFiles, VersionedURLsAreKeptForGood) {
  StaticServer s(GetParam());
  Client c(s.server().Port());
  // The versioned URL adds ?v= with 16 lowercase hex digits, and asking twice gives the same URL.
  const std::string url = s.server().StaticURL("/static/lib.js");
  ASSERT_TRUE(std::regex_match(url, std::regex("/static/lib\\.js\\?v=[0-9a-f]{16}"))) << url;
  EXPECT_EQ(s.server().StaticURL("/static/lib.js"), url);
  // The page templates print the same link.
  auto page = c.Request("GET", "/links.htm");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, url);
  // Unversioned and wrongly versioned requests get a short max-age that differs by tree: 36000 for
  // the compiled-in one, 7200 on disk.
  const std::string revalidated = GetParam() ? "public, max-age=36000" : "public, max-age=7200";
  struct Case {
    std::string target;
    std::string cache;
  } cases[] = {
      {url, "public, max-age=31536000, immutable"},
      {"/static/lib.js", revalidated},
      {"/static/lib.js?v=0000000000000000", revalidated},
      {"/static/lib.js?v=", revalidated},
  };
  // Only the exact current version earns the year-long immutable caching, with or without gzip; a
  // wrong or empty version gets the short one.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    for (const char* accept : {"", "Accept-Encoding: gzip\r\n"}) {
      auto r = c.Request("GET", k.target, accept);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Cache-Control"), k.cache);
    }
  }
  // The compiled-in tree cannot change while running, so the change check runs only on disk.
  if (GetParam()) return;
  // A changed file on disk is a new URL; the old one names other bytes and is revalidated.
  std::ofstream(s.path("static/lib.js"), std::ios::app) << "function more() {}\n";
  // The modification time moves 5 seconds on, so the file's mtime differs from the one seen when
  // the first URL was made, even on a coarse file clock.
  fs::last_write_time(s.path("static/lib.js"), fs::last_write_time(s.path("static/lib.js")) + std::chrono::seconds(5));
  const std::string changed = s.server().StaticURL("/static/lib.js");
  EXPECT_NE(changed, url);
  // The old URL now names bytes that are no longer served, so it loses the immutable caching.
  EXPECT_EQ(c.Request("GET", url)->header("Cache-Control"), revalidated);
  EXPECT_EQ(c.Request("GET", changed)->header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(gunzip(c.Request("GET", changed, "Accept-Encoding: gzip\r\n")->body), readFile(s.path("static/lib.js")));
}

TEST_P(StaticFiles, PathTricksStayRefused) {
  StaticServer s(GetParam());
  // The ?v= suffix of the current version, appended to each refused target to show it neither gets
  // the path served nor adds caching headers.
  const std::string version = s.server().StaticURL("/static/lib.js").substr(std::string("/static/lib.js").size());
  // Refused before the handler (".." steps) or by it (only the file named, no dot files).
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/static/../links.htm", 400},
      {"/static/%2e%2e/links.htm", 400},
      {"/static/.hidden/lib.js", 404},
      {"/static/", 404},
      {"/static/lib", 404},
      {"/static/nosuch.js", 404},
  };
  for (const Case& k : cases) {
    for (std::string query : {std::string(), version}) {
      SCOPED_TRACE(k.target + query);
      // A refused path may end the connection: each on its own.
      auto r = Client(s.server().Port()).Request("GET", k.target + query, "Accept-Encoding: gzip\r\n");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->header("Content-Encoding"), "");
      EXPECT_EQ(r->header("Cache-Control"), "");
    }
  }
  // Links are versioned only for files the handler sends.
  for (const char* path : {"/static/../links.htm", "/static/nosuch.js", "/static/", "/static/lib", "/links.htm",
                           "static/lib.js", "/static/.hidden/lib.js"}) {
    SCOPED_TRACE(path);
    // StaticURL returns unchanged any path it would not send, a relative one included.
    EXPECT_EQ(s.server().StaticURL(path), path);
  }
}

// Unit checks of the parts behind the integration tests: which types get gzip, the size floor, the
// made-once cache and the refusal of bytes that do not shrink.
TEST(AcceptedCodings, SmallFilesAndOtherTypesAreNotCompressed) {
  struct Case {
    const char* type;
    bool compressible;
  } cases[] = {
      {"text/css; charset=utf-8", true}, {"text/javascript; charset=utf-8", true}, {"image/svg+xml", true},
      {"application/json", true},        {"image/png", false},                     {"font/woff2", false},
      {"application/gzip", false},       {"application/octet-stream", false},
  };
  for (const Case& k : cases) EXPECT_EQ(internal::Compressible(k.type), k.compressible) << k.type;
  internal::StaticVariants v;
  EXPECT_EQ(v.Gzipped("a", 1, std::string(internal::StaticVariants::kMinGzipBytes - 1, 'a')), nullptr);
  auto big = v.Gzipped("b", 1, std::string(4096, 'a'));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(gunzip(*big), std::string(4096, 'a'));
  // A second call with the same name, mtime and size returns the very pointer cached by the first.
  EXPECT_EQ(v.Gzipped("b", 1, std::string(4096, 'a')), big);  // made once
  // Bytes that do not shrink are sent as they are.
  std::string noise;
  // Each step of a fixed arithmetic recurrence adds its top byte, filling 4096 bytes that the test
  // expects gzip not to shrink.
  for (uint32_t x = 1; noise.size() < 4096;) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 24));
  }
  // Gzip output no smaller than the input yields nullptr, so the file is sent as it is.
  EXPECT_EQ(v.Gzipped("c", 1, noise), nullptr);
}

}  // namespace
}  // namespace tessim
