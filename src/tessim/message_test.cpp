/*
 * Table tests for the message helpers: ParseQuery splitting, unescaping and counting bad pairs;
 * SetCookieHeader filtering and Max-Age rules; HttpResponse header, redirect and error building;
 * status phrases and content types; and request header and cookie lookup.
 */
#include <gtest/gtest.h>

#include "tessim/http.h"

namespace tessim {
namespace {

TEST(ParseQuery, Table) {
  struct Case {
    const char* query;
    const char* want;  // name=value pairs joined by "|", values in order
    int bad;
  } cases[] = {
      {.query = "", .want = "", .bad = 0},
      {"a=1&b=x+y&c=%41%2f", "a=1|b=x y|c=A/", 0},
      {"a=1&a=2&b", "a=1,2|b=", 0},
      {"&&a=&", "a=", 0},
      {"x=%zz&y=2", "y=2", 1},
      {"x=%4&y=%", "", 2},
      {"n%61me=v=w", "name=v=w", 0},
      {"f._qarn=a%0A++b", "f._qarn=a\n  b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FormValues v;
    // Called with only the query and the target, so the check covers the count of dropped pairs
    // and the decoded fields.
    EXPECT_EQ(ParseQuery(c.query, v), c.bad);
    std::string got;
    // Rebuilds the want format from Fields(), which keeps names in first-seen order and values in
    // arrival order.
    for (auto& [name, values] : v.Fields()) {
      if (!got.empty()) got += "|";
      got += name + "=";
      for (size_t i = 0; i < values.size(); ++i) got += (i ? "," : "") + values[i];
    }
    EXPECT_EQ(got, c.want);
  }
  FormValues v;
  // Get gives the first of repeated values; a missing name gives an empty string, and Has returns
  // false for it.
  ParseQuery("a=1&a=2", v);
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Get("nosuch"), "");
  EXPECT_FALSE(v.Has("nosuch"));
}

// The third case shows forbidden bytes being dropped rather than escaped, so the injected
// "Set-Cookie:" stays inside the value; the fourth shows ';' dropped from an attribute.
TEST(SetCookieHeader, Table) {
  struct Case {
    Cookie cookie;
    const char* want;
  } cases[] = {
      {.cookie = {"sessid", "abc-_", "/", "", 7776000, true, false, "Lax"},
       .want = "sessid=abc-_; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax"},
      {{"sessid", "", "/", "", -1, true, true, ""}, "sessid=; Path=/; Max-Age=0; HttpOnly; Secure"},
      {{"userid", "a b;c\"d\r\nSet-Cookie: x=1", "/", "", 0, false, false, ""},
       "userid=abcdSet-Cookie:x=1; Path=/"},
      {{"x", "1", "/a;b", "example.org", 0, false, false, ""}, "x=1; Path=/ab; Domain=example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SetCookieHeader(c.cookie), c.want);
  }
}

TEST(HttpResponse, HeadersRedirectsAndErrors) {
  HttpResponse r;
  r.SetHeader("X-A", "1\r\nInjected: yes");
  // CR and LF each become one space, so the value stays on a single header line.
  EXPECT_EQ(r.Header("x-a"), "1  Injected: yes");
  r.AddHeader("X-A", "2");
  r.SetHeader("x-a", "3");
  // SetHeader with a different case replaced both earlier X-A entries.
  EXPECT_EQ(r.headers().size(), 1u);
  r.AddHeader("Bad Name", "v");
  r.AddHeader("", "v");
  // A name containing a space and an empty name are both dropped.
  EXPECT_EQ(r.headers().size(), 1u);
  r.SetCookie({"bad name", "v"});
  EXPECT_TRUE(r.cookies().empty());

  r.Redirect("/login?redirect=/a b\r\n\"<x>");
  // Redirect without a code gives 302.
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/login?redirect=/a%20b%0D%0A%22%3Cx%3E");
  EXPECT_EQ(r.body, "<a href=\"/login?redirect=/a%20b%0D%0A%22%3Cx%3E\">Found</a>.\n");

  HttpResponse e;
  e.Error(429, "Number of open sessions exceeded");
  EXPECT_EQ(e.status, 429);
  EXPECT_EQ(e.body, "Number of open sessions exceeded\n");
  EXPECT_EQ(e.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(StatusAndTypes, Table) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(299), "");
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {
      {.ext = ".css", .type = "text/css; charset=utf-8"}, {".HTM", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},           {".woff2", "font/woff2"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".qarn", ""},                       {"", ""},
      {"css", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(ContentTypeByExtension(c.ext), c.type);
  }
}

TEST(HttpRequest, HeadersAndCookies) {
  HttpRequest r;
  // Two headers differ only in case; lookup returns the first one.
  r.headers = {{"Content-Type", "text/plain"}, {"X-Two", "a"}, {"x-two", "b"}};
  r.cookies = {{"sessid", "1"}, {"sessid", "2"}};
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  EXPECT_EQ(r.Header("X-TWO"), "a");
  EXPECT_EQ(r.Header("nosuch"), "");
  EXPECT_EQ(r.FirstCookie("sessid"), "1");
  EXPECT_FALSE(r.FirstCookie("userid").has_value());
}

}  // namespace
}  // namespace tessim
