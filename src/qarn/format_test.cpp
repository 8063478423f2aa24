/*
 * Tests for the formatting helpers and for logging: the Sprintf verbs and padding, XML escaping at
 * every position across the sixteen-byte scan blocks, hex output, percent escaping and decoding,
 * trimming, and the shape of a log line along with turning logging off.
 */
#include <gtest/gtest.h>

#include "qarn/format.h"
#include "qarn/logging.h"

namespace qarn {
namespace {

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("Invalid number of arguments in function %s (is %d, soll %d)", "T", 1, 2),
            "Invalid number of arguments in function T (is 1, soll 2)");
  EXPECT_EQ(Sprintf("%v %v %v", 2.5, true, "x"), "2.5 true x");
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%c%c", 65, 0x20AC), "A€");
  EXPECT_EQ(Sprintf("%f|%.2f", 1.5, 2.0), "1.500000|2.00");
  // "%02d" of 7 gives "07". "%5s" puts three blanks before "ab". "%-3d" puts two blanks after "1".
  EXPECT_EQ(Sprintf("%02d:%5s|%-3d|", 7, "ab", 1), "07:   ab|1  |");
  EXPECT_EQ(Sprintf("%x %x", 255, "AB"), "ff 4142");
  // "%%" consumes no argument, and the later "%d" finds none.
  EXPECT_EQ(Sprintf("100%% %d"), "100% %!d(MISSING)");
}

TEST(EscapeXML, ReservedCharactersOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {.in = "", .out = ""},
      {"plain text, ümlaut", "plain text, ümlaut"},
      {"<a href='x'>\"q\" & r</a>", "&lt;a href=&#39;x&#39;&gt;&#34;q&#34; &amp; r&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},  // an entity is text too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeXML(c.in), c.out);
  }
  std::string out = "x:";
  AppendEscapedXML(out, "<");
  EXPECT_EQ(out, "x:&lt;");
  // Long texts are scanned in pieces: a reserved character at every place of them, alone
  // and beside another, is found.
  const struct {
    const char* in;
    const char* out;
  } reserved[] = {{"&", "&amp;"}, {"<", "&lt;"},    {">", "&gt;"},
                  {"\"", "&#34;"}, {"'", "&#39;"}, {"<>", "&lt;&gt;"}};
  // Each input is 41 or 42 bytes: two full sixteen-byte blocks and a tail. As at runs from 0 to
  // 39, the reserved byte falls in the first block, the second block or the scalar tail, including
  // right at block edges.
  for (size_t at = 0; at < 40; ++at) {
    for (const auto& r : reserved) {
      std::string in = std::string(at, 'x') + r.in + std::string(40 - at, 'y');
      SCOPED_TRACE(in);
      std::string got = "x:";
      AppendEscapedXML(got, in);
      EXPECT_EQ(got, "x:" + std::string(at, 'x') + r.out + std::string(40 - at, 'y'));
    }
  }
}

TEST(Hex, BytesAndOneByte) {
  struct Case {
    std::string_view in;
    const char* out;
  } cases[] = {
      {.in = "", .out = ""},
      {"AB", "4142"},
      {std::string_view("\0\x0f\xf0\xff", 4), "000ff0ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Hex(c.in), c.out);
  }
  std::string out;
  AppendHexByte(out, 0xab);
  AppendHexByte(out, 0xab, true);
  EXPECT_EQ(out, "abAB");
}

TEST(PercentEscape, ReservedControlAndHighBytes) {
  struct Case {
    const char* in;
    const char* reserved;
    const char* out;
  } cases[] = {
      {.in = "", .reserved = "&", .out = ""},
      {"/item/1?a=b", "", "/item/1?a=b"},
      {"/item/1?a=b&c", "&=?", "/item/1%3Fa%3Db%26c"},
      {"a b\tc\x7f\x01", "", "a%20b%09c%7F%01"},
      {"ü", "", "%C3%BC"},
      {"%41", "%", "%2541"},
      {"%41", "", "%41"},  // a percent not listed stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEscape(c.in, c.reserved), c.out);
  }
}

TEST(PercentDecode, EscapesAndWhatStays) {
  struct Case {
    const char* in;
    bool plusAsBlank;
    const char* out;
  } cases[] = {
      {.in = "", .plusAsBlank = false, .out = ""},
      {"/a%20b/%25%C3%A9", false, "/a b/%\xc3\xa9"},
      {"%4a%4A", false, "JJ"},
      {"%zz%4%", false, "%zz%4%"},  // no two hex digits: the text stays
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plusAsBlank), c.out);
  }
}

TEST(Trim, BothEnds) {
  struct Case {
    const char* in;
    std::string_view bytes;
    const char* out;
  } cases[] = {
      {.in = "", .bytes = kAsciiSpace, .out = ""},
      {" \t\r\n\v\f", kAsciiSpace, ""},
      {"  a b \r\n", kAsciiSpace, "a b"},
      {"\ta b\t", " \t", "a b"},
      {"\na\n", " \t", "\na\n"},  // only the bytes given
      {"\xc2\xa0" "a", kAsciiSpace, "\xc2\xa0" "a"},  // ASCII only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in, c.bytes), c.out);
  }
  // Without a second argument, the ASCII white space is trimmed.
  EXPECT_EQ(Trim("  x  "), "x");
}

TEST(Logging, LineFormatAndDisable) {
  std::vector<std::string> lines;
  // The sink captures `lines` by reference, so it is replaced at 609 before the vector leaves
  // scope.
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  QLOG("opened", 3, 2.5);
  QLOGF("n=%d", 4);
  logging::SetEnabled(false);
  QLOG("dropped");
  logging::SetEnabled(true);
  logging::SetSink({});
  ASSERT_EQ(lines.size(), 3u);
  // "15:04:05.123456 format_test.cpp:NN opened 3 2.5"
  EXPECT_EQ(lines[0].substr(15, 17), " format_test.cpp:");
  EXPECT_NE(lines[0].find(" opened 3 2.5\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" n=4\n"), std::string::npos);
  // Disabling logging is expected to produce one notice line in place of the dropped message.
  EXPECT_EQ(lines[2], "further logging disabled!\n");
}

}  // namespace
}  // namespace qarn
