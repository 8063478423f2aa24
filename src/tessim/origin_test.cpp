#include "tessim/origin.h"

#include <gtest/gtest.h>

namespace tessim {
namespace {

TEST(OriginOf, SchemeHostAndPortOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {.url = "http://127.0.0.1:8080", .want = "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/item/1?f=add#x", "http://127.0.0.1:8080"},
      {"HTTP://Example.ORG", "http://example.org"},
      {"http://example.org:80/", "http://example.org"},
      {"https://example.org:443", "https://example.org"},
      {"https://example.org:80", "https://example.org:80"},
      {"http://example.org:443", "http://example.org:443"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://[::1]", "http://[::1]"},
      {"http://example.org?q", "http://example.org"},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"http://", std::nullopt},
      {"http:///x", std::nullopt},
      {"//example.org", std::nullopt},
      {"http://ours@theirs.example", std::nullopt},
      {"http://theirs.example\\@ours", std::nullopt},
      {"http://exa mple.org", std::nullopt},
      {"http://example.org:", std::nullopt},
      {"http://example.org:x", std::nullopt},
      {"http://example.org:65536", std::nullopt},
      {"http://example.org:123456", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"http://[]:80", std::nullopt},
      {"http://:80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OriginOf(c.url), c.want);
  }
}

HttpRequest request(std::string method, HeaderList headers, bool tls = false) {
  HttpRequest r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  r.tls = tls;
  return r;
}

TEST(SameOrigin, TheOriginOrRefererMustNameTheHostTheClientReached) {
  struct Case {
    const char* name;
    HeaderList headers;
    bool tls;
    bool want;
  } cases[] = {
      {.name = "same origin",
       .headers = {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, .tls = false,
       .want = true},
      {"case and default port", {{"host", "Example.org"}, {"origin", "http://example.ORG:80"}}, false, true},
      {"secure", {{"Host", "example.org"}, {"Origin", "https://example.org"}}, true, true},
      {"secure, other port", {{"Host", "example.org:8443"}, {"Origin", "https://example.org:8443"}}, true, true},
      {"referer without origin", {{"Host", "127.0.0.1:8080"}, {"Referer", "http://127.0.0.1:8080/item/1?x=1"}}, false, true},
      {"other port", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}}, false, false},
      {"port left out", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1"}}, false, false},
      {"other host", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}}, false, false},
      {"plain page to a secure server", {{"Host", "example.org"}, {"Origin", "http://example.org"}}, true, false},
      {"secure page to a plain server", {{"Host", "example.org"}, {"Origin", "https://example.org"}}, false, false},
      {"null", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false, false},
      {"empty origin", {{"Host", "127.0.0.1:8080"}, {"Origin", ""}}, false, false},
      {"origin with a path", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080/"}}, false, false},
      {"other origin, our referer",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}, {"Referer", "http://127.0.0.1:8080/"}},
       false, false},
      {"null origin, our referer",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}, {"Referer", "http://127.0.0.1:8080/"}}, false, false},
      {"referer of another port", {{"Host", "127.0.0.1:8080"}, {"Referer", "http://127.0.0.1:8081/x"}}, false, false},
      {"referer with user info", {{"Host", "127.0.0.1:8080"}, {"Referer", "http://127.0.0.1:8080@evil.example/"}}, false, false},
      {"neither header", {{"Host", "127.0.0.1:8080"}}, false, false},
      {"no host", {{"Origin", "http://127.0.0.1:8080"}}, false, false},
      {"host with a path", {{"Host", "127.0.0.1:8080/x"}, {"Origin", "http://127.0.0.1:8080"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameOrigin(request("POST", c.headers, c.tls)), c.want);
  }
}

TEST(SameOriginOnly, RefusesChangesFromElsewhereAndPassesTheRest) {
  struct Case {
    const char* name;
    std::string method;
    HeaderList headers;
    bool withFile;
    int status;  // 200: the handler ran
  } cases[] = {
      {.name = "a GET from anywhere", .method = "GET",
       .headers = {{"Host", "h"}, {"Origin", "http://evil.example"}}, .withFile = false,
       .status = 200},
      {"a GET without headers", "GET", {{"Host", "h"}}, false, 200},
      {"HEAD", "HEAD", {{"Host", "h"}}, false, 200},
      {"OPTIONS", "OPTIONS", {{"Host", "h"}}, false, 200},
      {"a GET with files", "GET", {{"Host", "h"}}, true, 403},
      {"a POST of ours", "POST", {{"Host", "h"}, {"Origin", "http://h"}}, false, 200},
      {"a POST from elsewhere", "POST", {{"Host", "h"}, {"Origin", "http://evil.example"}}, false, 403},
      {"a POST without headers", "POST", {{"Host", "h"}}, false, 403},
      {"PUT", "PUT", {{"Host", "h"}}, false, 403},
      {"DELETE", "DELETE", {{"Host", "h"}}, false, 403},
      {"PATCH of ours", "PATCH", {{"Host", "h"}, {"Referer", "http://h/x"}}, false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    Handler h = SameOriginOnly([&](HttpRequest&, HttpResponse&) { ran = true; });
    HttpRequest r = request(c.method, c.headers);
    if (c.withFile) r.files.push_back(UploadedFile{});
    HttpResponse w;
    h(r, w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(ran, c.status == 200);
  }
}

}  // namespace
}  // namespace tessim
