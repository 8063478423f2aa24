// The worksheet downloads of an item as users open them: the spreadsheet read back by the
// store's XLSX reader and converted by LibreOffice (when installed), the CSV read by an
// RFC 4180 reader, both with the rows of the worksheet page.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/divore2/xlsx.h"
#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1 {
namespace {

using ::tessim::testing::Client;
using Rows = std::vector<std::vector<std::string>>;
using testing::Site;

// RFC 4180 records: fields between commas, quoted fields with doubled quotes, CR LF or LF
// between records.
Rows readCsv(const std::string& text) {
  // Parses leniently: a quote anywhere outside quotes opens quoting, and a lone CR not followed by
  // LF is kept in the field. Empty text gives no rows, and a bare "\n" gives one row holding one
  // empty field.
  Rows rows;
  std::vector<std::string> row;
  std::string field;
  // While quoted is set, commas and newlines are field text. The flag any records whether the
  // current record has seen an unquoted character since the last LF, and so whether it must be
  // flushed at the end.
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A doubled quote inside quotes is one literal quote and consumes both characters, so the
      // field "a""b" reads as a"b. The bound check keeps a closing quote at the very end from
      // reading past the text.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      continue;
    }
    any = true;
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field += c;
    }
  }
  // Flushes a last record that has no line break after it. Text ending in "\r\n" leaves any false,
  // so it adds no empty trailing row.
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Rows of four cells, without the rows that hold nothing.
Rows squared(Rows rows) {
  Rows out;
  for (auto& r : rows) {
    // Pads short rows with empty cells and cuts longer ones to four, so a record ",,," becomes
    // four empty cells and is dropped, and a five-cell row loses its fifth cell.
    r.resize(4);
    bool empty = true;
    for (const std::string& c : r) empty = empty && c.empty();
    if (!empty) out.push_back(std::move(r));
  }
  return out;
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each later step talks to the site or its store, so the fixture stops here if either is not
    // ready.
    ASSERT_TRUE(site_.serving()) << site_.log();
    ASSERT_TRUE(store_.ok());
    // The graph built here gives want() its rows: pump holds seal, pump and seal each have an
    // event, the leak event has an effect and an action, and pump has an action of its own.
    pump_ = add({{"x1", "pump"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}});
    std::string seal = add({{"x1", "seal, lip"}, {"y", "m"}, {"tags", "class"}});
    link(pump_, "∋", seal);
    std::string leak = add({{"x1", "leak"}, {"y", "e"}, {"severity", "3"}, {"prob", "HIGH"}});
    link(pump_, "[", leak);
    link(leak, "→", add({{"x1", "floor \"wet\""}, {"y", "e"}}));
    link(leak, "*", add({{"x1", "inspect"}, {"y", "a"}, {"tags", "done"}}));
    link(pump_, "*", add({{"x1", "#ff0000 manual"}, {"y", "a"}}));
    link(seal, "[", add({{"x1", "**crack"}, {"y", "e"}}));
    // The cookie jar from the login is sent by every get(); without the "userid=" cookie the item
    // pages redirect, as the visitor check in the first test shows.
    jar_ = testing::logIn(site_);
    ASSERT_NE(jar_.find("userid="), std::string::npos) << site_.log();
  }
  std::string add(std::initializer_list<std::pair<const char*, const char*>> fields) { return store_.add(fields); }
  void link(const std::string& in, const std::string& rel, const std::string& out) { store_.link(in, rel, out); }

  std::optional<::tessim::testing::Reply> get(const std::string& path) {
    // A new Client is made per request, and each one sends the fixture's jar.
    return Client(site_.port()).Request("GET", path, jar_);
  }

  // The rows of the worksheet as the page shows them (with the whole depth).
  Rows want() const {
    // The risk cell comes from risk_, which stays empty until a test copies it from the CSV. Each
    // test must set risk_ before it compares rows with want().
    return {{"pump / FMEA", "", "", ""},
            {"Item", "Event", "Action", "Risk"},
            {"pump", "", "", ""},
            {"", "", "#ff0000 manual", ""},
            {"", "leak", "", riskOfLeak()},
            {"", "", "inspect [done]", ""},
            {"", "→ floor \"wet\"", "", ""},
            {"    seal, lip [type]", "", "", ""},
            {"", "**crack", "", ""}};
  }
  // Severity 1 and probability 1e-2 on the basic method of the settings.
  std::string riskOfLeak() const { return risk_; }

  // Members are built in declaration order, so site_ exists before store_ is built on it.
  Site site_{true, {}, testing::kRiskSettings};
  testing::SiteStore store_{site_};
  std::string pump_, jar_, risk_;
};

TEST_F(Downloads, SpreadsheetHoldsTheWorksheetRows) {
  auto csv = get("/item/" + pump_ + "/fa-csv.csv");
  ASSERT_TRUE(csv);
  Rows fromCsv = readCsv(csv->body);
  ASSERT_GE(fromCsv.size(), 5u) << csv->body;
  // CSV row 3 is the leak row: header, pump, manual, leak. Column 3 is its risk, which want() then
  // reports.
  risk_ = fromCsv[3][3];
  // The risk must read as three decimals after "0." and a lower-case word, such as "0.123 low".
  EXPECT_TRUE(std::regex_match(risk_, std::regex(R"(0\.[0-9]{3} [a-z]+)"))) << risk_;

  auto r = get("/item/" + pump_ + "/fax.xlsx?filename=report");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(r->header("Content-Disposition"), "inline; filename=\"report.xlsx\"");
  auto book = divore2::xlsx::Workbook::Open(r->body);
  ASSERT_TRUE(book.ok()) << book.errorText();
  // The workbook must hold exactly one sheet, named s1.
  ASSERT_EQ(book.value->sheets(), std::vector<std::string>{"s1"});
  auto rows = book.value->rows(0);
  ASSERT_TRUE(rows.ok()) << rows.errorText();
  // squared() evens out row widths and drops blank rows, so only cell text is compared.
  EXPECT_EQ(squared(rows.value), want());

  // Colours and the own events only: the same cells, the effect left out.
  auto own = get("/item/" + pump_ + "/fax.xlsx?filename=own&depth=1&color=true");
  ASSERT_TRUE(own);
  auto ownBook = divore2::xlsx::Workbook::Open(own->body);
  ASSERT_TRUE(ownBook.ok());
  Rows wantOwn = want();
  // Index 6 is the "→ floor \"wet\"" effect row, which depth=1 leaves out.
  wantOwn.erase(wantOwn.begin() + 6);
  EXPECT_EQ(squared(ownBook.value->rows(0).value), wantOwn);
  EXPECT_NE(own->body, r->body);

  // A visitor gets the login, not the worksheet.
  auto visitor = Client(site_.port()).Request("GET", "/item/" + pump_ + "/fax.xlsx");
  ASSERT_TRUE(visitor);
  EXPECT_EQ(visitor->status, 302);

  // LibreOffice reads what we wrote.
  if (std::system("command -v libreoffice >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "libreoffice is not installed (Debian package libreoffice-calc-nogui): "
                    "the conversion check is skipped";
  }
  namespace fs = std::filesystem;
  // HOME and the profile both point into the site's home directory, so the conversion runs with a
  // profile made for this test.
  std::string dir = site_.home() + "/lo";
  fs::create_directories(dir);
  std::ofstream(dir + "/report.xlsx", std::ios::binary) << r->body;
  std::string cmd = "cd '" + dir + "' && HOME='" + dir +
                    "' libreoffice -env:UserInstallation=file://" + dir +
                    "/profile --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1' "
                    "--outdir '" + dir + "' report.xlsx >/dev/null 2>&1";
  // The output file takes the input's base name in the --outdir directory, so report.xlsx becomes
  // report.csv there.
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status; the conversion passes only on a normal exit with code 0,
  // and a signal fails it.
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  std::ifstream in(dir + "/report.csv", std::ios::binary);
  // Reads the whole converted file into one string; an empty istreambuf_iterator marks the end.
  std::string converted((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(squared(readCsv(converted)), want()) << converted;
}

TEST_F(Downloads, CsvHasTheHeaderAndTheRows) {
  // The filename query sets the download name, and the server adds the .csv extension in
  // Content-Disposition.
  auto r = get("/item/" + pump_ + "/fa-csv.csv?filename=" + pump_ + "-fa");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r->header("Content-Disposition"), "inline; filename=\"" + pump_ + "-fa.csv\"");
  // The CSV header reads "Failure" where the worksheet's header row reads "Event", so the header
  // is checked on its own here.
  EXPECT_EQ(r->body.substr(0, r->body.find("\r\n")), "Item, Failure, Action, Risk");
  Rows rows = readCsv(r->body);
  ASSERT_GE(rows.size(), 5u);
  risk_ = rows[3][3];
  Rows w = want();
  // Drops the title and header rows of want(). The rest is compared without squared(), so each CSV
  // record must have exactly four fields.
  w.erase(w.begin(), w.begin() + 2);
  EXPECT_EQ(Rows(rows.begin() + 1, rows.end()), w) << r->body;
  // Quoted as RFC 4180 asks: the field with a comma, the one with quotes.
  EXPECT_NE(r->body.find("\r\n\"    seal, lip [type]\",,,\r\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(",\"→ floor \"\"wet\"\"\",,"), std::string::npos) << r->body;

  auto unknown = get("/item/nosuch/fa-csv.csv");
  ASSERT_TRUE(unknown);
  // An unknown item still gets the header line with its CR LF and no rows; the status is not
  // checked.
  EXPECT_EQ(unknown->body, "Item, Failure, Action, Risk\r\n");
}

// A title that a spreadsheet would run as a formula: every CSV cell that begins with "=", "+",
// "-", "@", TAB or CR starts with "'" (the worksheet CSV and the finder list alike), and the
// spreadsheet download holds it as text, as it was typed.
TEST_F(Downloads, FormulaTitlesStayText) {
  const std::string formula = "=HYPERLINK(\"http://evil.example/\",\"click\")";
  std::string item = add({{"x1", formula.c_str()}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}});
  struct {
    const char* title;
    const char* link;
  } rows[] = {{"+1+cmd", "["}, {"-2+3", "*"}, {"@SUM(A1)", "["}, {"\t=1", "*"}, {"\r=2", "["}};
  for (const auto& r : rows) {
    // Titles linked by "*" are added with kind "a", the others with kind "e", which mirrors the
    // fixture's actions and events.
    link(item, r.link, add({{"x1", r.title}, {"y", r.link == std::string("*") ? "a" : "e"}}));
  }
  auto csv = get("/item/" + item + "/fa-csv.csv");
  ASSERT_TRUE(csv);
  std::set<std::string> cells;
  for (const auto& row : readCsv(csv->body))
    for (const std::string& cell : row) cells.insert(cell);
  // Each dangerous title must appear exactly once, with a single quote put in front.
  for (const std::string& want : {"'" + formula, std::string("'+1+cmd"), std::string("'-2+3"),
                                  std::string("'@SUM(A1)"), std::string("'\t=1"), std::string("'\r=2")}) {
    EXPECT_EQ(cells.count(want), 1u) << want << " in\n" << csv->body;
  }
  // Checks every cell, header and title cells included, not only the ones added above.
  for (const std::string& cell : cells) {
    EXPECT_TRUE(cell.empty() || std::string_view("=+-@\t\r").find(cell[0]) == std::string_view::npos)
        << cell;
  }

  auto found = get("/search_csv.txt?q=HYPERLINK");
  ASSERT_TRUE(found);
  // The search list must be exactly one line: the id, "|---|", the prefixed title and the kind in
  // parentheses.
  EXPECT_EQ(found->body, item + "|---|'" + formula + " (m)\n");

  auto r = get("/item/" + item + "/fax.xlsx");
  ASSERT_TRUE(r);
  auto book = divore2::xlsx::Workbook::Open(r->body);
  ASSERT_TRUE(book.ok()) << book.errorText();
  Rows sheet = squared(book.value->rows(0).value);
  ASSERT_GE(sheet.size(), 3u);
  // Row 2 is the item's own row, after the title and header rows. The spreadsheet keeps the text
  // as typed, with no quote in front.
  EXPECT_EQ(sheet[2][0], formula);
  EXPECT_EQ(sheet[0][0], formula + " / FMEA");
}

// The page shows the rows the downloads write, one table row each, and links them.
TEST_F(Downloads, WorksheetPageShowsTheSameRows) {
  auto csv = get("/item/" + pump_ + "/fa-csv.csv");
  ASSERT_TRUE(csv);
  Rows rows = readCsv(csv->body);
  // Drops the CSV header, because the page rows are matched from the first data row.
  rows.erase(rows.begin());
  struct Case {
    const char* name;
    std::string query;
    size_t skipped;  // rows of effects and causes left out
  } cases[] = {{.name = "whole depth", .query = "", .skipped = 0}, {"depth 1", "?depth=1", 1}, {"coloured", "?color=true", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto page = get("/item/" + pump_ + "/fa" + k.query);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const std::string& b = page->body;
    std::vector<std::string> trs;
    // Each match runs from its own <tr to the next </tr>, so trs[t] is the markup of a single
    // table row.
    for (size_t at = b.find("<tr class=\"fa-row"); at != std::string::npos; at = b.find("<tr class=\"fa-row", at + 1))
      trs.push_back(b.substr(at, b.find("</tr>", at) - at));
    ASSERT_EQ(trs.size(), rows.size() - k.skipped) << b;
    size_t t = 0;
    for (const auto& row : rows) {
      // Only the effect row is skipped here, because it is the one that depth=1 drops.
      if (k.skipped && row[1].starts_with("→")) continue;
      for (const std::string& cell : row) {
        // Reduces a cell to the text the page shows. The tag suffix goes first, so "    seal, lip
        // [type]" becomes "seal, lip" once the leading spaces are stripped, and "→ floor \"wet\""
        // loses its arrow.
        std::string text = cell.substr(0, cell.find(" ["));
        for (std::string_view mark : {"→ ", "← "})
          if (text.starts_with(mark)) text = text.substr(mark.size());
        while (text.starts_with(" ")) text.erase(0, 1);
        if (text.empty()) continue;
        // Removes tags, turns both quote entities back into quotes and collapses runs of spaces,
        // so the page text matches the CSV cell text.
        std::string shown = std::regex_replace(trs[t], std::regex("<[^>]*>"), "");
        shown = std::regex_replace(shown, std::regex("&quot;|&#34;"), "\"");
        shown = std::regex_replace(shown, std::regex(" +"), " ");
        EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << trs[t];
      }
      ++t;
    }
    // All three colour markers must appear together on the coloured page and be missing from the
    // others.
    EXPECT_EQ(b.find("fa-color") != std::string::npos && b.find("id=\"faTable\"") != std::string::npos &&
                  b.find("fa-table fa-color") != std::string::npos,
              k.query == "?color=true");
    EXPECT_NE(b.find("/item/" + pump_ + "/fax.xlsx?filename=" + pump_ + "-fa"), std::string::npos);
    EXPECT_NE(b.find("href=\"/item/" + pump_ + "/fa_print\""), std::string::npos);
    EXPECT_NE(b.find("href=\"/item/" + pump_ + "/fa_print?color=true\""), std::string::npos);
    EXPECT_EQ(b.find("<s id=\"depth1\">") != std::string::npos, k.query == "?depth=1");
  }
}

TEST_F(Downloads, PrintFormTakesItsLogoFromTheStaticTree) {
  auto page = get("/item/" + pump_ + "/fa_print?color=true");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  qarn::Graph item = divore2::RecordView(store_.db()).GetId(pump_);
  std::smatch m;
  // Takes the first url(...) under /static/ in the print form's style.
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"(url\((/static/[^)]+)\))"))) << page->body;
  // The logo is fetched without the cookie jar, so it must be served to a request with no session.
  auto logo = Client(site_.port()).Request("GET", m[1].str());
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->status, 200) << m[1].str();
  // The running header is built from the stored record: "QD #", its x0 value, " @" and the first
  // seven characters of its uid.
  for (const std::string& s : {std::string("size: 295mm 210mm"), std::string("margin: 1.5cm"),
                               std::string("content: \"FMEA\""), std::string("background-size: 6% auto"),
                               "QD #" + item.Node("x0").String() + " @" + item.Node("uid").String().substr(0, 7),
                               std::string("repeat-headers.js"), std::string("<thead>"),
                               std::string("fa-table fa-color"), std::string("seal, lip [type]")}) {
    EXPECT_NE(page->body.find(s), std::string::npos) << s;
  }
  EXPECT_EQ(page->body.find("/file/logo.png"), std::string::npos);
}

}  // namespace
}  // namespace vantor::zarvoqd1
