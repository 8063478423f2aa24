/*
 * Checks the route table by giving each handler a body that holds its own name and serving paths
 * through it. It then checks the port search and the browser URL built from a listen address.
 */
#include <gtest/gtest.h>

#include "vantor/tessim/tessim.h"

namespace vantor::tessim {
namespace {

::tessim::Handler named(std::string name) {
  // Each handler writes its name, so the body shows which route served the path.
  return [name](::tessim::HttpRequest&, ::tessim::HttpResponse& w) { w.body = name; };
}

TEST(Routes, PathsToHandlers) {
  ::tessim::Router r = Routes({named("static"), named("file"), named("import"), named("export"),
                               named("page")});
  struct Case {
    const char* path;
    const char* handler;
  } cases[] = {
      {.path = "/favicon.ico", .handler = "static"},
      {"/favicon.ico/", "page"},
      {"/favicon.icon", "page"},
      {"/.well-known/acme-challenge/x", "static"},
      {"/.well-known", "page"},
      {"/static/", "static"},
      {"/static/css/app.css", "static"},
      {"/static", "page"},
      {"/statics/x", "page"},
      {"/file/0123.png", "file"},
      {"/file", "page"},
      {"/import", "import"},
      {"/import/", "import"},
      {"/import/x/y", "import"},
      {"/imports", "page"},
      {"/importer/x", "page"},
      {"/export/item/1", "export"},
      {"/export", "page"},
      {"/", "page"},
      {"/item/1", "page"},
      {"/login", "page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::tessim::HttpRequest req;
    req.path = c.path;
    ::tessim::HttpResponse w;
    r.Serve(req, w);
    EXPECT_EQ(w.body, c.handler);
  }
}

TEST(PortSearch, NextPort) {
  EXPECT_EQ(NextPort(80), 81);
  EXPECT_EQ(NextPort(89), 90);
  // After 90 the search goes on at 1025, not 91.
  EXPECT_EQ(NextPort(90), 1025);
  EXPECT_EQ(NextPort(1025), 1026);
  // -1 and 65536 lie outside TCP's port range, so neither can be listened on nor used to start a
  // search.
  EXPECT_FALSE(CanListen(-1));
  EXPECT_FALSE(CanListen(65536));
  EXPECT_FALSE(FindFreePort(65536));
}

TEST(Browser, URLOfTheListenAddress) {
  EXPECT_EQ(BrowserURL(":8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(BrowserURL("example.org:81"), "http://127.0.0.1:81");
  EXPECT_EQ(BrowserURL("example.org:"), "http://127.0.0.1");
  EXPECT_EQ(BrowserURL("example.org"), "http://127.0.0.1");
}

}  // namespace
}  // namespace vantor::tessim
