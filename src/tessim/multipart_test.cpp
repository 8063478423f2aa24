/*
 * Tests MultipartParser and MultipartBoundary. A Recorder sink turns the parsed parts into a
 * string, and one body is fed split at every offset and then byte by byte. Malformed bodies must
 * fail either in Feed or in Finish.
 */
#include "tessim/internal/multipart.h"

#include <gtest/gtest.h>

namespace tessim::internal {
namespace {

// Writes what the parser hands over as "name[file](data)" per part.
struct Recorder : PartSink {
  // Begin, Data and End append to out in call order, so any split that shifted part boundaries
  // would change the string.
  std::string out;
  std::optional<qarn::Error> Begin(const PartHeader& h) override {
    out += h.name;
    if (h.fileName) out += "[" + *h.fileName + "|" + h.contentType + "]";
    out += "(";
    return std::nullopt;
  }
  std::optional<qarn::Error> Data(std::string_view b) override {
    out.append(b);
    return std::nullopt;
  }
  std::optional<qarn::Error> End() override {
    out += ")";
    return std::nullopt;
  }
};

const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n"
    "\r\n"
    "one\r\n"
    "--XyZ  \r\n"
    "content-disposition: form-data; name=\"up\"; filename=\"C:\\\\dir\\\\r\\\"x.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line 1\r\n--XyZnot a delimiter\r\n\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=empty\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";
const std::string kWant =
    "a(one)up[C:\\dir\\r\"x.txt|text/plain](line 1\r\n--XyZnot a delimiter\r\n)empty()";

TEST(MultipartParser, EverySplitOfTheBodyGivesTheSameParts) {
  // Splitting at every offset makes each state wait for more bytes, including delimiters cut
  // partway through.
  for (size_t split = 0; split <= kBody.size(); ++split) {
    SCOPED_TRACE(split);
    Recorder r;
    MultipartParser p("XyZ", r);
    ASSERT_FALSE(p.Feed(std::string_view(kBody).substr(0, split)).has_value());
    ASSERT_FALSE(p.Feed(std::string_view(kBody).substr(split)).has_value());
    ASSERT_FALSE(p.Finish().has_value());
    ASSERT_EQ(r.out, kWant);
  }
  Recorder bytes;
  MultipartParser p("XyZ", bytes);
  for (char c : kBody) ASSERT_FALSE(p.Feed(std::string_view(&c, 1)).has_value());
  EXPECT_FALSE(p.Finish().has_value());
  EXPECT_EQ(bytes.out, kWant);
}

TEST(MultipartParser, Refused) {
  struct Case {
    const char* name;
    std::string body;
    bool feedFails;
  } cases[] = {
      {.name = "no closing delimiter",
       .body = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx", .feedFails = false},
      {"nothing", "", false},
      {"junk after delimiter", "--b junk\r\n", true},
      {"not form-data", "--b\r\nContent-Disposition: attachment\r\n\r\nx\r\n--b--", true},
      {"header too large", "--b\r\nX: " + std::string(20000, 'h'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    MultipartParser p("b", r);
    auto fed = p.Feed(c.body);
    EXPECT_EQ(fed.has_value(), c.feedFails);
    // When Feed accepts a truncated body, Finish must still report it.
    if (!fed) {
      EXPECT_TRUE(p.Finish().has_value());
    }
  }
}

TEST(MultipartBoundary, Table) {
  struct Case {
    const char* type;
    const char* boundary;
  } cases[] = {
      {.type = "multipart/form-data; boundary=abc", .boundary = "abc"},
      {"Multipart/Form-Data; charset=x; boundary=\"a b\"", "a b"},
      {"multipart/form-data", ""},
      {"text/plain; boundary=abc", ""},
      {"multipart/mixed; boundary=abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(MultipartBoundary(c.type), c.boundary);
  }
  // 71 characters exceed the 70 allowed, so the result is an empty boundary.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}

}  // namespace
}  // namespace tessim::internal
