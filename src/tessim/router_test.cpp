/*
 * Tests the router through small tables of named routes. `named` makes each route write its own
 * pattern as the body, and `serve` runs a request and returns that body. The tests cover which
 * path each pattern kind takes, first-match order, and the 404 reply.
 */
#include "tessim/router.h"

#include <gtest/gtest.h>

namespace tessim {
namespace {

// Each route answers with its own name, so the table shows which one took the path.
Router named(const std::vector<std::string>& patterns) {
  Router r;
  for (const std::string& p : patterns) {
    // `p` is captured by value, so each handler keeps its own pattern after the loop moves on.
    r.Handle(p, [p](HttpRequest&, HttpResponse& w) { w.body = p; });
  }
  return r;
}

std::string serve(const Router& r, std::string_view path, int* status = nullptr) {
  HttpRequest req;
  req.method = "POST";  // patterns ignore the method
  req.path = std::string(path);
  HttpResponse w;
  r.Serve(req, w);
  if (status) *status = w.status;
  return w.body;
}

TEST(Router, PatternKinds) {
  Router r = named({"/a", "/b/c/*filepath"});
  struct Case {
    const char* path;
    int route;
  } cases[] = {
      {.path = "/a", .route = 0},       {"/a/", -1},     {"/ab", -1},     {"/A", -1},
      {"/b/c/", 1},    {"/b/c/x/y", 1}, {"/b/c", -1},    {"/b/cx", -1},
      {"/b/", -1},     {"", -1},        {"b/c/x", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.Match(c.path), c.route);
  }
}

TEST(Router, FirstMatchWinsAndTheRestIsNotFound) {
  Router r = named({"/static/*filepath", "/*filepath"});
  EXPECT_EQ(serve(r, "/static/app.css"), "/static/*filepath");
  EXPECT_EQ(serve(r, "/static"), "/*filepath");
  EXPECT_EQ(serve(r, "/"), "/*filepath");

  int status = 0;
  EXPECT_EQ(serve(named({"/x"}), "/y", &status), "404 page not found\n");
  EXPECT_EQ(status, 404);
  // An empty router has no routes, so even "/" gets 404.
  EXPECT_EQ(serve(Router{}, "/", &status), "404 page not found\n");
}

}  // namespace
}  // namespace tessim
