/*
 * These tests check ToExcel by writing workbooks into a private temporary directory and reading
 * them back in two ways. The divore2 xlsx reader gives sheet names and cell values. libzip and
 * expat open the raw parts, so readStyles can rebuild each cell's style as a Look from styles.xml.
 * Each test compares Looks, column widths, page setup or values with what is expected, and some
 * also check that no temporary file is left behind.
 */
#include "vantor/spreadsheet/spreadsheet.h"

#include <expat.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qarn/testing.h"
#include "vantor/divore2/xlsx.h"

namespace vantor::spreadsheet {
namespace {

namespace fs = std::filesystem;

// One part of the workbook's zip.
std::string part(const std::string& xlsx, const char* name) {
  zip_error_t err;
  zip_error_init(&err);
  // The last argument 0 keeps libzip from freeing the buffer, which stays owned by the caller's
  // string.
  zip_source_t* src = zip_source_buffer_create(xlsx.data(), xlsx.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  std::string out;
  if (!z) {
    // When opening fails, the source still belongs to the caller and is freed here; after a
    // successful open, zip_close frees it.
    if (src) zip_source_free(src);
    return out;
  }
  // A missing part leaves the result empty.
  if (zip_file_t* f = zip_fopen(z, name, 0)) {
    char buf[65536];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

using Attrs = std::map<std::string, std::string>;
struct Element {
  std::string name;
  Attrs attrs;
  std::vector<std::string> path;  // names of the enclosing elements
};

// Every element of an XML text with its attributes and enclosing elements.
std::vector<Element> elements(const std::string& xml) {
  struct State {
    std::vector<Element> all;
    std::vector<std::string> open;
  } st;
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* d, const XML_Char* name, const XML_Char** atts) {
        auto* s = static_cast<State*>(d);
        // path copies the stack of open elements before this one is pushed, so it holds only the
        // element's ancestors, innermost last.
        Element e{name, {}, s->open};
        // expat passes the attributes as alternating names and values, ending in a null pointer.
        for (int i = 0; atts[i]; i += 2) e.attrs[atts[i]] = atts[i + 1];
        s->all.push_back(std::move(e));
        s->open.push_back(name);
      },
      [](void* d, const XML_Char*) { static_cast<State*>(d)->open.pop_back(); });
  // The whole text is parsed in one final call; a parse error is ignored and leaves the elements
  // seen so far.
  XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1);
  XML_ParserFree(p);
  return st.all;
}

// What a cell's style amounts to, read from styles.xml.
struct Look {
  bool bold = false;
  // The size text as styles.xml gives it; it stays "11" unless a sz element sets it.
  std::string size = "11";
  std::string bottom, top;  // border styles
  std::string borderColor;
  std::string fill;  // fgColor rgb of a solid fill
  bool wrap = false, top_aligned = false;
  // Compared field by field; operator<< lets a failed comparison print both sides.
  bool operator==(const Look&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Look& l) {
  return o << "bold=" << l.bold << " size=" << l.size << " bottom=" << l.bottom << " top=" << l.top
           << " color=" << l.borderColor << " fill=" << l.fill << " wrap=" << l.wrap
           << " valign_top=" << l.top_aligned;
}

class Workbook {
 public:
  explicit Workbook(std::string bytes) : bytes_(std::move(bytes)) {
    auto wb = divore2::xlsx::Workbook::Open(bytes_);
    // An unreadable workbook leaves reader_ null; sheets and rows dereference it, so callers check
    // ok first.
    if (!wb.ok()) return;
    reader_ = std::move(wb.value);
    readStyles();
  }
  bool ok() const { return reader_ != nullptr; }
  std::vector<std::string> sheets() const { return reader_->sheets(); }
  divore2::xlsx::SheetRows rows(size_t i) { return reader_->rows(i).value; }

  // The style of cell ref ("B3") of sheet n (from 1).
  Look look(int sheet, const std::string& ref) const {
    std::string xml = part(bytes_, ("xl/worksheets/sheet" + std::to_string(sheet) + ".xml").c_str());
    for (const Element& e : elements(xml)) {
      if (e.name != "c" || e.attrs.at("r") != ref) continue;
      auto s = e.attrs.find("s");
      // A cell without an s attribute uses cell format 0.
      return xfs_.at(s == e.attrs.end() ? 0 : std::stoul(s->second));
    }
    Look missing;
    // A cell missing from the sheet compares unequal to every expected Look and shows itself in
    // the failure message.
    missing.size = "missing cell";
    return missing;
  }
  // Column widths of sheet n: the "min" column number to its width.
  std::map<int, double> widths(int sheet) const {
    std::map<int, double> out;
    std::string xml = part(bytes_, ("xl/worksheets/sheet" + std::to_string(sheet) + ".xml").c_str());
    for (const Element& e : elements(xml))
      if (e.name == "col") out[std::stoi(e.attrs.at("min"))] = std::stod(e.attrs.at("width"));
    return out;
  }
  std::string sheetXml(int sheet) const {
    return part(bytes_, ("xl/worksheets/sheet" + std::to_string(sheet) + ".xml").c_str());
  }
  size_t styleCount() const { return xfs_.size(); }

 private:
  void readStyles() {
    // styles.xml lists fonts, fills and borders before cellXfs, so each xf finds the fontId,
    // fillId and borderId it names already read. Each list grows when its element opens, and the
    // element's children fill in the last entry.
    std::vector<Look> fonts, fills, borders;
    for (const Element& e : elements(part(bytes_, "xl/styles.xml"))) {
      const std::string parent = e.path.empty() ? "" : e.path.back();
      if (e.name == "font" && parent == "fonts") fonts.emplace_back();
      // Only font children directly under fonts count, so font elements elsewhere cannot change
      // the last listed font.
      if (parent == "font" && e.path.size() >= 2 && e.path[e.path.size() - 2] == "fonts") {
        if (e.name == "b") fonts.back().bold = true;
        if (e.name == "sz") fonts.back().size = e.attrs.at("val");
      }
      if (e.name == "fill") fills.emplace_back();
      if (e.name == "fgColor" && parent == "patternFill") fills.back().fill = e.attrs.at("rgb");
      if (e.name == "border" && parent == "borders") borders.emplace_back();
      if ((e.name == "bottom" || e.name == "top") && parent == "border") {
        auto st = e.attrs.find("style");
        if (st != e.attrs.end()) (e.name == "bottom" ? borders.back().bottom : borders.back().top) = st->second;
      }
      // One colour is kept per border, taken from whichever of its edges comes last.
      if (e.name == "color" && (parent == "bottom" || parent == "top"))
        borders.back().borderColor = e.attrs.at("rgb");
      // Only cellXfs entries are cell formats, and xf elements under cellStyleXfs are skipped, so
      // the indexes of xfs_ match the cells' s attributes.
      if (e.name == "xf" && parent == "cellXfs") {
        Look l;
        const Look& f = fonts.at(std::stoul(e.attrs.at("fontId")));
        l.bold = f.bold;
        l.size = f.size;
        const Look& b = borders.at(std::stoul(e.attrs.at("borderId")));
        l.bottom = b.bottom;
        l.top = b.top;
        l.borderColor = b.borderColor;
        l.fill = fills.at(std::stoul(e.attrs.at("fillId"))).fill;
        xfs_.push_back(l);
      }
      // An alignment follows its xf, so it applies to the format just added.
      if (e.name == "alignment" && parent == "xf" && e.path.size() >= 2 &&
          e.path[e.path.size() - 2] == "cellXfs") {
        xfs_.back().wrap = e.attrs.count("wrapText") && e.attrs.at("wrapText") == "1";
        xfs_.back().top_aligned = e.attrs.count("vertical") && e.attrs.at("vertical") == "top";
      }
    }
  }

  std::string bytes_;
  std::unique_ptr<divore2::xlsx::Workbook> reader_;
  std::vector<Look> xfs_;
};

Look look(bool bold, std::string size, std::string bottom, std::string top, std::string fill,
          bool wrapTop) {
  Look l;
  l.bold = bold;
  l.size = std::move(size);
  l.bottom = std::move(bottom);
  l.top = std::move(top);
  // The writer stores the colour with an FF alpha prefix, so "cccccc" reads back as "FFCCCCCC".
  if (!l.bottom.empty() || !l.top.empty()) l.borderColor = "FFCCCCCC";
  l.fill = std::move(fill);
  // The plain and border styles both wrap and align to the top; the bold styles do neither.
  l.wrap = l.top_aligned = wrapTop;
  return l;
}
const Look kPlain = look(false, "11", "", "", "", true);
const Look kBold = look(true, "11", "", "", "", false);

class ToExcelTest : public ::testing::Test {
 protected:
  std::string tmp() const { return dir_.file(".tmp"); }
  Workbook write(std::vector<SpreadSheet> sheets) {
    auto [bytes, err] = ToExcel(sheets, tmp());
    // The message is built only when the check fails, that is when err holds an error.
    EXPECT_FALSE(err) << err->text;
    return Workbook(bytes.data);
  }
  bool tempEmpty() const { return fs::is_empty(tmp()); }

  qarn::testing::TempDir dir_{"qd-xlsx"};
};

TEST_F(ToExcelTest, CellCodesSetStyleAndValue) {
  const Look ul = look(false, "11", "thin", "", "", true);
  const Look top = look(false, "11", "", "thin", "", true);
  const Look boldUl = look(true, "11", "thin", "", "", false);
  const Look large = look(true, "16", "", "", "", false);
  const Look red = look(false, "11", "", "", "FFFF0000", true);
  struct Case {
    std::string cell, value;
    Look look;
  } cases[] = {
      {.cell = "%40_*Item", .value = "Item", .look = boldUl},
      {"**Title / FMEA", "Title / FMEA", kBold},
      {"__ <- ", " <- ", ul},
      {"-- above", " above", top},
      {"*2*Large", "Large", large},
      {"#ff0000Red", "Red", red},
      {"%12#FF0000wide red", "wide red", red},
      {"#ff00", "#ff00", kPlain},             // too short for a colour
      {"#zzzzzzx", "x", kPlain},              // no colour: the plain style
      {"%1", "%1", kPlain},                   // too short for a width
      {"**", "", kBold},
      {"*", "*", kPlain},
      {"plain text", "plain text", kPlain},
      {"_-x", "_-x", kPlain},
  };
  SpreadSheet s{"s1", {}};
  // Each case is one row in column A, so case i lands in cell A(i+1).
  for (const Case& c : cases) s.Fields.push_back({c.cell});
  Workbook wb = write({s});
  ASSERT_TRUE(wb.ok());
  auto rows = wb.rows(0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].cell);
    std::string ref = "A" + std::to_string(i + 1);
    EXPECT_EQ(wb.look(1, ref), cases[i].look);
    // Rows without a non-empty cell are not rows for the reader.
    if (cases[i].value.empty()) continue;
    bool found = false;
    // Row indexes shift past the empty row that "**" leaves, so the value is searched for among
    // all rows.
    for (const auto& r : rows) found = found || (!r.empty() && r[0] == cases[i].value);
    EXPECT_TRUE(found);
  }
  // The last width part given for column A wins.
  auto widths = wb.widths(1);
  // The "%40" of the first case and the "%12" of the seventh both name column A, which leaves one
  // entry.
  ASSERT_EQ(widths.size(), 1u);
  EXPECT_NEAR(widths[1], 12, 1);
}

TEST_F(ToExcelTest, WidthPartOfOtherColumns) {
  struct Case {
    std::string cell;
    double width;
  } cases[] = {{.cell = "%40x", .width = 40}, {"%0512", 5}, {"%ab*", 0}, {"% 5", 0}};
  // One row with the cases in columns A to D, keyed 1 to 4 in widths.
  SpreadSheet s{"s1", {{}}};
  for (const Case& c : cases) s.Fields[0].push_back(c.cell);
  Workbook wb = write({s});
  auto widths = wb.widths(1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].cell);
    ASSERT_TRUE(widths.count(int(i) + 1));
    // The writer stores its own padding on top of the width asked for; 0 stays 0.
    EXPECT_NEAR(widths[int(i) + 1], cases[i].width, cases[i].width == 0 ? 0 : 1);
  }
  // "%0512" takes "05" as the width and leaves "12"; "%ab*" leaves "*", which matches no style
  // code; "% 5" leaves an empty value.
  EXPECT_EQ(wb.rows(0)[0], (std::vector<std::string>{"x", "12", "*", ""}));
}

TEST_F(ToExcelTest, ColouredCellsGetTheirOwnFills) {
  SpreadSheet s{"s1", {{"#112233a", "#445566b", "#112233c"}}};
  Workbook wb = write({s});
  // A1 and C1 share one colour and B1 has another; each reads back with the FF alpha prefix.
  EXPECT_EQ(wb.look(1, "A1").fill, "FF112233");
  EXPECT_EQ(wb.look(1, "B1").fill, "FF445566");
  EXPECT_EQ(wb.look(1, "C1").fill, "FF112233");
  EXPECT_EQ(wb.rows(0)[0], (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ToExcelTest, SheetsAndTheDefaultSheet) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  } cases[] = {
      {.names = {}, .want = {"Sheet1"}},
      {{"s1"}, {"s1"}},
      {{"a", "b"}, {"a", "b"}},
      {{"a", "Sheet1"}, {"Sheet1", "a"}},
      {{"a", "a"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    std::vector<SpreadSheet> sheets;
    for (const std::string& n : c.names) sheets.push_back({n, {{n + " cell"}}});
    Workbook wb = write(sheets);
    ASSERT_TRUE(wb.ok());
    // In {"a", "Sheet1"}, "Sheet1" comes first because it is added before any named sheet; {"a",
    // "a"} writes both into one sheet.
    EXPECT_EQ(wb.sheets(), c.want);
  }
  // Rows of a sheet named twice go into the same sheet.
  Workbook wb = write({{"a", {{"1"}}}, {"a", {{}, {"2"}}}});
  // The first "a" writes "1" in A1; the second has an empty first row and writes "2" in A2 of the
  // same sheet.
  EXPECT_EQ(wb.rows(0), (divore2::xlsx::SheetRows{{"1"}, {"2"}}));
  // Both the workbook files and the writer's own temporary files are gone after every export in
  // this test.
  EXPECT_TRUE(tempEmpty());
}

TEST_F(ToExcelTest, EmptySheetIsValid) {
  // A sheet with no rows is still written and listed by name.
  Workbook wb = write({{"s1", {}}});
  ASSERT_TRUE(wb.ok());
  EXPECT_EQ(wb.sheets(), (std::vector<std::string>{"s1"}));
  EXPECT_TRUE(wb.rows(0).empty());
}

TEST_F(ToExcelTest, PageSetup) {
  Workbook wb = write({{"s1", {{"x"}}}});
  std::string xml = wb.sheetXml(1);
  EXPECT_THAT(xml, testing::HasSubstr(R"(<pageMargins left="0.5" right="0.5" top="0.5" bottom="0.5")"));
  EXPECT_THAT(xml, testing::HasSubstr(R"(paperSize="9")"));
  EXPECT_THAT(xml, testing::HasSubstr(R"(orientation="landscape")"));
  // The ampersands of the footer are escaped as "&amp;" in the sheet XML.
  EXPECT_THAT(xml, testing::HasSubstr("<oddFooter>&amp;C&amp;P</oddFooter>"));
}

TEST_F(ToExcelTest, CellsAfterColumnZAreWritten) {
  std::vector<std::string> row;
  for (int i = 0; i < 30; ++i) row.push_back("c" + std::to_string(i));
  // Index 27 is column AB, past Z; giving it a style code checks both the value and the style
  // beyond Z.
  row[27] = "**bold AB";
  Workbook wb = write({{"s1", {row}}});
  auto rows = wb.rows(0);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 30u);
  EXPECT_EQ(rows[0][26], "c26");
  EXPECT_EQ(rows[0][27], "bold AB");
  EXPECT_EQ(rows[0][29], "c29");
  EXPECT_TRUE(wb.look(1, "AB1").bold);
}

TEST_F(ToExcelTest, LongCellsAreCutWithAMark) {
  const std::string euro = "\xE2\x82\xAC";  // one character of three bytes
  struct Case {
    std::string name, text;
    std::string want;  // empty: the text itself
  } cases[] = {
      {.name = "at the limit", .text = std::string(kMaxCellChars, 'x'), .want = ""},
      {"one past", std::string(kMaxCellChars + 1, 'x'),
       std::string(kMaxCellChars - 3, 'x') + std::string(kCutMark)},
      {"far past, after a code", "**" + std::string(100000, 'y'),
       std::string(kMaxCellChars - 3, 'y') + std::string(kCutMark)},
  };
  std::string many;
  // kMaxCellChars + 10 euro signs are over the limit in characters, not only in bytes; the cut
  // keeps kMaxCellChars - 3 of them before the three-character mark.
  for (size_t i = 0; i < kMaxCellChars + 10; ++i) many += euro;
  std::string manyCut;
  for (size_t i = 0; i < kMaxCellChars - 3; ++i) manyCut += euro;
  SpreadSheet s{"s1", {}};
  // The "**" of the third case is taken off before the length is measured, so the 100,000 y are
  // cut to 32,764 plus the mark.
  for (const Case& c : cases) s.Fields.push_back({c.text});
  s.Fields.push_back({many});
  Workbook wb = write({s});
  auto rows = wb.rows(0);
  // One row per case plus the row of euro signs; none is dropped.
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows[i][0], cases[i].want.empty() ? cases[i].text : cases[i].want);
  }
  EXPECT_EQ(rows.back()[0], manyCut + std::string(kCutMark));
}

TEST_F(ToExcelTest, ExportsAtOnceLeaveValidFilesAndNoTempFile) {
  constexpr int kExports = 8;
  std::vector<std::string> out(kExports);
  std::vector<std::thread> threads;
  for (int i = 0; i < kExports; ++i) {
    // Each thread writes only its own slot of out and makes its own workbook in the shared
    // directory, where mkstemp gives each export its own file.
    threads.emplace_back([&, i] {
      SpreadSheet s{"s1", {}};
      for (int r = 0; r < 500; ++r)
        s.Fields.push_back({"**" + std::to_string(i), "#00ff00" + std::to_string(r), "x"});
      out[i] = ToExcel({s}, tmp()).first.data;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kExports; ++i) {
    SCOPED_TRACE(i);
    Workbook wb(out[i]);
    ASSERT_TRUE(wb.ok());
    auto rows = wb.rows(0);
    ASSERT_EQ(rows.size(), 500u);
    EXPECT_EQ(rows[499], (std::vector<std::string>{std::to_string(i), "499", "x"}));
  }
  EXPECT_TRUE(tempEmpty());
}

TEST_F(ToExcelTest, TempDirThatCannotBeMadeFails) {
  struct Case {
    std::string name, dir;
  } cases[] = {
      {.name = "below a plain file", .dir = dir_.file("plain/.tmp")},
      {"a plain file", dir_.file("plain")},
  };
  { std::ofstream(dir_.file("plain")) << "x"; }
  // For "plain/.tmp", mkdir fails because the parent is a file; for "plain", mkdir reports EEXIST
  // and mkstemp then fails, so both messages begin with "ToExcel: cannot make".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [bytes, err] = ToExcel({{"s1", {{"x"}}}}, c.dir);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text, testing::HasSubstr("ToExcel: cannot make"));
    EXPECT_TRUE(bytes.data.empty());
  }
}

}  // namespace
}  // namespace vantor::spreadsheet
