/*
 * Pins the SVG layout produced by QR and DatamatrixSvg and the published signatures of the symbol
 * and contact methods. The QR tests check the exact header, the number and order of module rects,
 * the absence of newlines and the symbol size for texts at and past capacity. The Data Matrix
 * tests parse the dark-module rects with a regex, then check their order, the finder pattern's
 * orientation and that the white background covers large symbols. A template test confirms that
 * rendering gives the same markup as a direct call.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/symbols.h"

namespace vantor::fa {
namespace {

// The search restarts one past each match, so overlapping occurrences are counted too.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// "1" fits a 21-module symbol, so the side is (21 + 8) * 16 = 464. The background plus 441 modules
// gives 442 rects. The first module lies at 4 * 16 = 64 and the last at (20 + 4) * 16 = 384.
TEST(QR, VersionOneLayout) {
  std::string svg = FA().QR("1");
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"464\" height=\"464\" style=\"\">"
      "<rect x=\"0\" y=\"0\" width=\"464\" height=\"464\" fill=\"#ffffff\"></rect>"
      // the finder pattern's corner, then the next module down the first column
      "<rect x=\"64\" y=\"64\" width=\"16\" height=\"16\" fill=\"#000000\"></rect>"
      "<rect x=\"64\" y=\"80\" width=\"16\" height=\"16\" fill=\"#000000\"></rect>";
  EXPECT_EQ(svg.substr(0, head.size()), head);
  EXPECT_EQ(count(svg, "<rect "), 442u);
  EXPECT_EQ(count(svg, "</rect>"), 442u);
  // White fills are the background plus every module that is not dark.
  EXPECT_EQ(count(svg, "fill=\"#ffffff\""), 1 + 441 - count(svg, "fill=\"#000000\""));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
  // the last module: column 20, row 20
  EXPECT_NE(svg.find("<rect x=\"384\" y=\"384\" width=\"16\" height=\"16\" fill=\"#"),
            std::string::npos);
}

// The expected size is (modules + 8) * 16. 1273 bytes still fit 177 modules, while one byte more
// gives the empty text. The zero-byte text goes through the encodeData path and still yields 21
// modules.
TEST(QR, Capacity) {
  struct Case {
    const char* name;
    std::string text;
    size_t size;  // width and height; 0 for the empty text
  };
  const Case kCases[] = {
      {.name = "empty", .text = "", .size = 0},
      {"id", "0123456789abcdef0123456789abcdef", (33 + 8) * 16},
      {"version 40 full", std::string(1273, 'q'), (177 + 8) * 16},
      {"one byte too long", std::string(1274, 'q'), 0},
      {"2000 letters", std::string(2000, 'a'), 0},
      {"zero byte inside", std::string("a\0b", 3), (21 + 8) * 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string svg = QRSvg(c.text);
    if (c.size == 0) {
      EXPECT_EQ(svg, "");
    } else {
      std::string s = std::to_string(c.size);
      EXPECT_NE(svg.find("width=\"" + s + "\" height=\"" + s + "\" style"), std::string::npos);
    }
  }
}

// "ab" gives a 10 by 10 symbol, so the viewBox is 10 * 16 + 2 * 16 = 192. The ending "\n\n</svg>"
// is the last rect's newline followed by the closing "\n</svg>".
TEST(Datamatrix, TenByTenLayout) {
  std::string svg = FA().Datamatrix("ab");
  const std::string head =
      "<svg width='30%' viewBox='-16 -16 192 192'>\n"
      "<rect x='-16' y='-16' width='192' height='192' fill='#ffffff' />\n";
  ASSERT_EQ(svg.substr(0, head.size()), head);
  EXPECT_EQ(svg.substr(svg.size() - 8), "\n\n</svg>");
  std::regex rect("<rect x='(\\d+)' y='(\\d+)' width='16' height='16' fill='#000000' />\n");
  std::set<std::pair<int, int>> dark;
  // The body drops the final 7 characters "\n</svg>", so it should hold nothing but the
  // dark-module lines.
  std::string body = svg.substr(head.size(), svg.size() - head.size() - 7);
  auto it = std::sregex_iterator(body.begin(), body.end(), rect);
  size_t covered = 0;
  std::pair<int, int> last{-1, -1};
  for (; it != std::sregex_iterator(); ++it) {
    std::pair<int, int> m{std::stoi((*it)[1]) / 16, std::stoi((*it)[2]) / 16};
    // Pairs compare column first and then row, so a strict increase proves column-by-column order
    // with rows going down.
    EXPECT_LT(last, m);  // column by column, rows downwards
    last = m;
    dark.insert(m);
    covered += it->length();
  }
  EXPECT_EQ(covered, body.size());  // nothing but dark module lines
  // The finder pattern: a solid left column and a solid bottom row (rows are not upside
  // down), alternating top row and right column.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(dark.count({0, i}));
    EXPECT_TRUE(dark.count({i, 9}));
    EXPECT_EQ(dark.count({i, 0}), i % 2 == 0 ? 1u : 0u);
    // The right column is dark on odd rows; row 9 is also dark because it is the corner of the
    // solid bottom row.
    EXPECT_EQ(dark.count({9, i}), i % 2 == 1 || i == 9 ? 1u : 0u);
  }
}

// 400 letters give a viewBox wider than 516, and the white rect must use the same width and
// height. The empty text and 5000 letters both fail to encode and give the empty text.
TEST(Datamatrix, BackgroundFitsLargeSymbols) {
  std::string svg = DatamatrixSvg(std::string(400, 'x'));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("viewBox='-16 -16 (\\d+) (\\d+)'")));
  EXPECT_GT(std::stoi(m[1]), 516);
  EXPECT_NE(svg.find("<rect x='-16' y='-16' width='" + m[1].str() + "' height='" + m[2].str() +
                     "' fill='#ffffff' />\n"),
            std::string::npos);
  EXPECT_EQ(DatamatrixSvg(""), "");
  EXPECT_EQ(DatamatrixSvg(std::string(5000, 'x')), "");
}

// Each name must be found in methods() with exactly these parameter and result kinds and this
// notFromDocuments flag.
TEST(SymbolsAndContacts, PublishedKinds) {
  using qarn::Kind;
  struct {
    const char* name;
    std::vector<Kind> params;
    Kind result;
    bool notFromDocuments;
  } cases[] = {
      {"QR", {Kind::Text}, Kind::Markup, false},
      {"Datamatrix", {Kind::Text}, Kind::Markup, false},
      {"LogTable", {Kind::Text}, Kind::Node, false},
      {"AddUser", {Kind::Text, Kind::Text, Kind::Text}, Kind::Bool, true},
      {"ListUsers", {}, Kind::Node, true},
      {"AddContact", {Kind::Node, Kind::Node}, Kind::Text, true},
  };
  FA fa;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qarn::Method* m = fa.methods().find(c.name);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->params, c.params);
    EXPECT_EQ(m->results, std::vector<Kind>{c.result});
    EXPECT_EQ(m->notFromDocuments, c.notFromDocuments);
  }
}

TEST(QR, FromATemplate) {
  qarn::Graph ctx = qarn::FromString("ritem\n  id 0123456789abcdef0123456789abcdef\n");
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
  EXPECT_EQ(qarn::testing::Render("$fa.QR(ritem.id)", ctx),
            QRSvg("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(qarn::testing::Render("$fa.Datamatrix(ritem.id)", ctx),
            DatamatrixSvg("0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace vantor::fa
