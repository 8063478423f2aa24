// qdserver serving the shipped trees, compiled in and installed on disk: the static files
// with their types, the login for visitors, and the configuration that is never served.
#include <gtest/gtest.h>

#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1 {
namespace {

using ::tessim::testing::Client;
using testing::Site;

// The cookies a reply sets, as the Cookie header of the next request.
std::string cookies(const ::tessim::testing::Reply& r) {
  std::string out;
  for (const std::string& c : r.all("Set-Cookie")) {
    std::string pair = c.substr(0, c.find(';'));
    if (pair.back() == '=') continue;
    out += (out.empty() ? "Cookie: " : "; ") + pair;
  }
  return out.empty() ? "" : out + "\r\n";
}

class Served : public ::testing::TestWithParam<bool> {};

TEST_P(Served, StaticFilesLoginAndNoConfiguration) {
  Site site(GetParam());
  ASSERT_TRUE(site.serving()) << site.log();
  Client c(site.port());

  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/static/icons/risk/2B.svg", 200, "image/svg+xml"},
      {"/static/style.css", 200, "text/css; charset=utf-8"},
      {"/static/upload.js", 200, "text/javascript; charset=utf-8"},
      {"/static/mathjax/tex-svg.js", 200, "text/javascript; charset=utf-8"},
      {"/static/fonts/OpenSans/open-sans-latin-400-normal.woff2", 200, "font/woff2"},
      {"/favicon.ico", 200, nullptr},
      {"/static/nosuch.css", 404, nullptr},
      {"/static/icons", 404, nullptr},
      {"/static/.conf/config.qarn", 404, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = c.Request("GET", k.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.type) EXPECT_EQ(r->header("Content-Type"), k.type);
    if (k.status == 200) EXPECT_FALSE(r->header("ETag").empty());
  }

  // A visitor is sent to the login before any page, and gets the login page.
  auto item = c.Request("GET", "/item/abc?f=del&delId=1");
  EXPECT_EQ(item->status, 302);
  EXPECT_EQ(item->header("Location"), "/login?redirect=/item/abc");
  auto login = c.Request("GET", "/login");
  EXPECT_EQ(login->status, 200);
  EXPECT_NE(login->body.find("name=\"Password\""), std::string::npos);

  // The configuration is never served: not to a visitor, not to a user.
  std::string form = "User=admin&Password=" + testing::kAdminPassword + "&Login=Login";
  auto in = Client(site.port()).Request("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n", form);
  ASSERT_TRUE(in);
  std::string jar = cookies(*in);
  ASSERT_NE(jar.find("userid="), std::string::npos) << in->status << in->body;
  for (const char* path : {"/.conf/config.qarn", "/.conf/context.qarn", "/.conf/", "/static/../.conf/config.qarn",
                           "/%2e%63onf/config.qarn"}) {
    SCOPED_TRACE(path);
    for (const std::string& who : {std::string(), jar}) {
      auto r = Client(site.port()).Request("GET", path, who);
      ASSERT_TRUE(r);
      EXPECT_NE(r->status, 200);
      EXPECT_EQ(r->body.find("templates"), std::string::npos);
      EXPECT_EQ(r->body.find("header"), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CompiledInAndOnDisk, Served, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CompiledIn" : "OnDisk"; });

}  // namespace
}  // namespace vantor::zarvoqd1
