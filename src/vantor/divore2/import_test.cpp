/*
 * Tests of PackageView::Import for CSV text and XLSX workbooks. XLSX input is built either with
 * libxlsxwriter or, for layouts that library would never produce, by zipping hand-written XML
 * parts with libzip. The ImportTest fixture adds an item, and below() lists what was linked under
 * it as dumps without per-save fields. Each test compares those dumps with expected nodes, or
 * counts rows in the store's current and id tables, and checks the log or captured stdout for the
 * failure text.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <map>

#include "qarn/testing.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::FileBytes;
using testing::LogCapture;
using testing::Record;

// Rows of a sheet; a null cell is left empty.
using Rows = std::vector<std::vector<const char*>>;

// An XLSX file written by libxlsxwriter: shared strings by default, inline strings in its
// constant-memory mode.
std::string xlsx(const std::string& dir, const std::vector<std::pair<const char*, Rows>>& sheets,
                 bool inlineStrings = false) {
  // The same path is reused, so each call overwrites the previous book in dir.
  std::string path = dir + "/book.xlsx";
  lxw_workbook_options options{};
  options.constant_memory = inlineStrings ? LXW_TRUE : LXW_FALSE;
  // Keeps libxlsxwriter's temporary files inside the test directory; the const_cast is only there
  // because the options field is a non-const char*.
  options.tmpdir = const_cast<char*>(dir.c_str());
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  for (const auto& [name, rows] : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, name);
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t c = 0; c < rows[r].size(); ++c) {
        const char* cell = rows[r][c];
        // A null cell is not written at all, so the sheet XML has no element for it.
        if (!cell) continue;
        auto row = static_cast<lxw_row_t>(r);
        auto col = static_cast<lxw_col_t>(c);
        // "=n" writes the number n.
        if (cell[0] == '=') {
          // Writes a number cell rather than text, for example "=42" as 42 and "=2.5" as 2.5.
          worksheet_write_number(ws, row, col, atof(cell + 1), nullptr);
        } else {
          worksheet_write_string(ws, row, col, cell, nullptr);
        }
      }
  }
  // EXPECT rather than ASSERT, so the bytes are still returned and read.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return FileBytes(path);
}

// A zip of the given parts, for workbooks libxlsxwriter would never write.
std::string zipOf(const std::string& dir, const std::map<std::string, std::string>& parts) {
  std::string path = dir + "/parts.zip";
  int err = 0;
  // ZIP_TRUNCATE lets repeated calls in one test start from an empty archive at the same path.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_TRUE(z);
  for (const auto& [name, data] : parts) {
    // With freep 0, libzip neither copies nor frees the buffer, so data must live until zip_close
    // reads it; parts, held by the caller, outlives that call.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return FileBytes(path);
}

constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The parts of a one-sheet workbook around a sheetData and shared strings.
std::map<std::string, std::string> workbookParts(const std::string& sheetData,
                                                 const std::string& sharedStrings) {
  // The sheet's relationship is rId7, its target is absolute and the shared strings use a
  // non-default name, so the reader must follow the relationships rather than fixed paths. No
  // [Content_Types].xml part is given, and the good case in
  // XlsxFailuresArePrintedAndImportNothingMore still imports.
  std::string rel = kRelNs;
  return {
      {"_rels/.rels", "<?xml version=\"1.0\"?><Relationships><Relationship Id=\"rId1\" Type=\"" +
                          rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns:r=\"" + rel +
                              "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId7\"/>"
                              "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId7\" Type=\"" + rel +
           "/worksheet\" Target=\"/xl/worksheets/s.xml\"/><Relationship Id=\"rId8\" Type=\"" + rel +
           "/sharedStrings\" Target=\"strings.xml\"/></Relationships>"},
      {"xl/strings.xml", "<sst>" + sharedStrings + "</sst>"},
      {"xl/worksheets/s.xml", "<worksheet><sheetData>" + sheetData + "</sheetData></worksheet>"},
  };
}

class ImportTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Every test starts with one item of kind "i" titled Item, whose id below() then looks up.
    item_ = AddNode(Record({{"x1", "Item"}, {"y", "i"}}));
  }

  // The nodes linked below the item by rel, in the order of saving, each shown without
  // the fields every save adds (and without a default code).
  std::vector<std::string> below(const char* rel) {
    // ?1 is the item and ?2 the link type. For example, below("∋") returns the nodes a CSV import
    // linked with rel "∋".
    Graph list = recordView().Query("select out as id from current where \"in\" = ?1 and y = ?2",
                            {{item_, rel}});
    std::vector<std::string> out;
    for (const Graph& r : list.Out()) {
      // These differ from run to run, so they are removed before comparing.
      for (const char* f : {"id", "uid", "time"}) r.Delete(qarn::Value(f));
      // A code given in the CSV, such as "P-1", is kept, while an integer x0 is removed.
      if (qarn::isInteger(r.Node("x0").String())) r.Delete(qarn::Value("x0"));
      out.push_back(qarn::testing::Dump(r));
    }
    return out;
  }

  std::string item_;
};

TEST_F(ImportTest, CsvRowsBecomeNodesLinkedBelowTheItem) {
  struct Case {
    const char* what;
    const char* csv;
    const char* y;
    std::vector<std::string> nodes;
  };
  // In the first case the Seal row's blank class is absent, so Seal keeps kind m. The class cell
  // itself is also stored under data as class(m). In the "every column" case the y column "zz" is
  // dropped and the quoted note keeps its comma. In the title case "# a comment" is skipped by the
  // CSV reader and ",Bob" has no title.
  const Case cases[] = {
      {.what = "a class carries over to the rows after it", .csv = "title,class\nPump,m\nSeal,\n", .y = "e",
       .nodes = {"y(m) data(class(m)) x1(Pump)", "y(m) x1(Seal)"}},
      {"no class: the form's kind", "title\nPump\n", "e", {"y(e) x1(Pump)"}},
      {"no class and no kind: a document", "title\nPump\nSeal\n", "", {"y(i) x1(Pump)", "y(i) x1(Seal)"}},
      {"other columns go below data", "title,owner,class\nPump,Bob,m\n", "",
       {"y(m) data(class(m) owner(Bob)) x1(Pump)"}},
      {"every column of the layout",
       "code,text,tags,version,y,title,note\nP-1,Some text,safety,2,zz,Pump,\"a, b\"\n", "m",
       {"y(m) x0(P-1) data(note(\"a, b\")) tags(safety) doc(\"Some text\") x1(Pump) version(2)"}},
      {"rows without a title are skipped", "# a comment\ntitle,owner\n,Bob\nPump,Al\n", "e",
       {"y(e) data(owner(Al)) x1(Pump)"}},
      {"only a header", "title,class\n", "e", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new item per case, so below() sees only this case's nodes.
    item_ = AddNode(Record({{"x1", "Item"}, {"y", "i"}}));
    EXPECT_TRUE(PackageView(*db_).Import(item_, ".csv", "∋", c.y, c.csv));
    EXPECT_EQ(below("∋"), c.nodes);
  }
}

TEST_F(ImportTest, CsvTypeCodesLinkTheNewNodeToItsTypes) {
  // The quoted cell "A, B" holds two codes for one row of class m.
  PackageView(*db_).Import(item_, ".csv", "∋", "", "title,type,class\nPump,\"A, B\",m\n");
  // The shared "types" node that SetTypesFromCodes creates: titled Types, of kind "i".
  Graph types = recordView().GetCode("types");
  ASSERT_TRUE(types);
  EXPECT_EQ(types.Node("x1").String(), "Types");
  EXPECT_EQ(types.Node("y").String(), "i");
  // Only one link leaves the item here, so row 0 is Pump's link.
  std::string pump = recordView().Query("select out as id from current where \"in\" = ?1", {{item_}})
                         .GetAt(0)
                         .Node("id")
                         .String();
  // Each code gets a node of the row's kind m, titled by its code. It is linked below Types with a
  // '-' link and linked to Pump with a '⊃' link.
  for (const char* code : {"A", "B"}) {
    SCOPED_TRACE(code);
    Graph t = recordView().GetCode(code);
    ASSERT_TRUE(t);
    EXPECT_EQ(t.Node("y").String(), "m");
    EXPECT_EQ(t.Node("x1").String(), code);
    std::string id = t.Node("id").String();
    EXPECT_EQ(Count("select count(*) from current where y = '-' and \"in\" = '" +
                    types.Node("id").String() + "' and out = '" + id + "'"),
              1);
    EXPECT_EQ(Count("select count(*) from current where y = '⊃' and \"in\" = '" + id +
                    "' and out = '" + pump + "'"),
              1);
  }
  // The Types node itself hangs below node '1' with a '-' link.
  EXPECT_EQ(Count("select count(*) from current where y = '-' and \"in\" = '1' and out = '" +
                  types.Node("id").String() + "'"),
            1);
  // Known codes are reused.
  PackageView(*db_).Import(item_, ".csv", "∋", "", "title,type\nSeal,B\n");
  // Reusing B makes no new type node and no second Types node. That leaves three '⊃' links: A to
  // Pump, B to Pump and B to Seal.
  EXPECT_EQ(Count("select count(*) from current where x0 = 'B'"), 1);
  EXPECT_EQ(Count("select count(*) from current where x0 = 'types'"), 1);
  EXPECT_EQ(Count("select count(*) from current where y = '⊃'"), 3);
}

TEST_F(ImportTest, OtherExtensionsAndUnreadableCsvImportNothing) {
  LogCapture log;
  // Links are stored as records too, so an unchanged count means no node and no link was saved.
  int64_t before = Count("select count(*) from id");
  EXPECT_TRUE(PackageView(*db_).Import(item_, ".txt", "∋", "", "title\nPump\n"));
  // The extension match is case-sensitive, so this imports nothing just like ".txt" and "".
  EXPECT_TRUE(PackageView(*db_).Import(item_, ".CSV", "∋", "", "title\nPump\n"));
  EXPECT_TRUE(PackageView(*db_).Import(item_, "", "∋", "", "title\nPump\n"));
  // The three other calls never log, so the "Import:" line must come from ReadString rejecting
  // this 70000-character cell.
  EXPECT_TRUE(PackageView(*db_).Import(item_, ".csv", "∋", "", "title\n" + std::string(70000, 'x') + "\n"));
  EXPECT_EQ(Count("select count(*) from id"), before);
  EXPECT_TRUE(log.contains("Import:"));
}

TEST_F(ImportTest, XlsxRowsBecomeEventsWithTheirDocument) {
  const Rows rows = {{"title", "doc.Cause", "data.owner"},
                     {"Leak", "Worn seal", "Bob"},
                     {"Noise", "Loose bolt", "Al"}};
  // Both string storages must give the same nodes.
  for (bool inlineStrings : {false, true}) {
    SCOPED_TRACE(inlineStrings ? "inline strings" : "shared strings");
    item_ = AddNode(Record({{"x1", "Item"}, {"y", "i"}}));
    std::string book = xlsx(dir_.path(), {{"Sheet1", rows}}, inlineStrings);
    // The shared-strings part is missing exactly when the book uses inline strings.
    EXPECT_EQ(book.find("xl/sharedStrings.xml") == std::string::npos, inlineStrings);
    // rel and y are empty because the XLSX import ignores them and always links with "[".
    EXPECT_TRUE(PackageView(*db_).Import(item_, ".xlsx", "", "", book));
    // Trace for Leak: "# Cause\n\nWorn seal\n\n", then the separating "\n", then "   owner =
    // Bob\n".
    EXPECT_EQ(below("["),
              (std::vector<std::string>{
                  R"(y(e) x1(Leak) doc("# Cause\n\nWorn seal\n\n\n   owner = Bob\n"))",
                  R"(y(e) x1(Noise) doc("# Cause\n\nLoose bolt\n\n\n   owner = Al\n"))"}));
  }
}

TEST_F(ImportTest, XlsxEmptyCellsSeveralSheetsAndColumnRules) {
  // Three sheets: Events, Empty with no rows (skipped), and More. Events has a null header at
  // column 3, so that column has an empty name and adds nothing. Its empty row is not written and
  // yields no node. Heat's "=42" falls under data.later, and its sixth cell lies past the header
  // and is dropped.
  std::string book = xlsx(
      dir_.path(),
      {{"Events",
        {{"title", "doc.Cause", "data.owner", nullptr, "data.later"},
         {"Leak", nullptr, "Bob"},
         {"Noise", "Loose bolt"},
         {},
         {"Heat", nullptr, nullptr, nullptr, "=42", "beyond the columns"}}},
       {"Empty", {}},
       {"More", {{"x1", "title", "data.n"}, {"first", "second", "=2.5"}}}});
  PackageView(*db_).Import(item_, ".xlsx", "", "", book);
  EXPECT_EQ(below("["),
            (std::vector<std::string>{
                // A cell missing before the row's last one is empty text.
                R"(y(e) x1(Leak) doc("# Cause\n\n\n\n\n   owner = Bob\n"))",
                // Cells after the row's last one add nothing.
                R"(y(e) x1(Noise) doc("# Cause\n\nLoose bolt\n\n\n"))",
                R"(y(e) x1(Heat) doc("# Cause\n\n\n\n\n   owner = \n   later = 42\n"))",
                // A later title column wins.
                R"(y(e) x1(second) doc("\n   n = 2.5\n"))"}));
}

// Shared strings are 0 "title", 1 "Le"+"ak" = "Leak" and 2 "data.f". The inline cell "data.ok" has
// no reference and becomes column B. Row 4 is the first data row although rows 2 and 3 are absent.
// B4's boolean 1 reads as TRUE, and C4 yields its cached result "calc".
TEST_F(ImportTest, XlsxPartsWrittenByOtherTools) {
  // Rich text runs joined, phonetic runs left out; booleans, formula results, cells without
  // a reference, an absolute relationship target.
  std::string book = zipOf(
      dir_.path(),
      workbookParts("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>"
                    "data.ok</t></is></c><c r=\"C1\" t=\"s\"><v>2</v></c></row>"
                    "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>1</v></c><c r=\"B4\" t=\"b\"><v>1</v>"
                    "</c><c r=\"C4\" t=\"str\"><f>A4</f><v>calc</v></c></row>",
                    "<si><t>title</t></si><si><r><t>Le</t></r><r><rPr/><t>ak</t></r>"
                    "<rPh><t>ignored</t></rPh></si><si><t>data.f</t></si>"));
  ::testing::internal::CaptureStdout();
  PackageView(*db_).Import(item_, ".xlsx", "", "", book);
  // Nothing printed means no part was treated as a failure.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(below("["), (std::vector<std::string>{
                            R"(y(e) x1(Leak) doc("\n   ok = TRUE\n   f = calc\n"))"}));
}

TEST_F(ImportTest, XlsxFailuresArePrintedAndImportNothingMore) {
  // Cells without references, whose shared strings give the header title and the row Leak.
  const std::string sheet = "<row><c t=\"s\"><v>0</v></c></row><row><c t=\"s\"><v>1</v></c></row>";
  const std::string strings = "<si><t>title</t></si><si><t>Leak</t></si>";
  auto with = [&](std::map<std::string, std::string> parts, const std::string& name,
                  std::string data) {
    // Takes parts by value, so only this copy gets the replaced part.
    parts[name] = std::move(data);
    return zipOf(dir_.path(), parts);
  };
  const std::string good = zipOf(dir_.path(), workbookParts(sheet, strings));
  struct Case {
    const char* what;
    std::string data;
    const char* printed;
  };
  // "cut off" checks only the "xlsx: " prefix. "XFE1" lies one column past XFD, the last column of
  // a sheet. Shared string 9 does not exist among the two given. 65 << 20 spaces deflate to little
  // but inflate beyond the reader's limit for a part.
  const Case cases[] = {
      {.what = "not a zip", .data = "title\nLeak\n", .printed = "xlsx: Not a zip archive"},
      {"cut off", good.substr(0, good.size() / 2), "xlsx: "},
      {"no workbook", zipOf(dir_.path(), {{"a.txt", "a"}}), "xlsx: xl/workbook.xml is missing"},
      {"document type",
       with(workbookParts(sheet, strings), "xl/worksheets/s.xml",
            "<!DOCTYPE w [<!ENTITY a \"aaaa\">]><worksheet><sheetData>" + sheet +
                "</sheetData></worksheet>"),
       "document type declarations are not allowed"},
      {"malformed", zipOf(dir_.path(), workbookParts(sheet + "<row>", strings)), "mismatched tag"},
      {"cell outside the sheet",
       zipOf(dir_.path(), workbookParts("<row><c r=\"XFE1\" t=\"s\"><v>0</v></c></row>", strings)),
       "cell outside the sheet"},
      {"missing shared string",
       zipOf(dir_.path(), workbookParts("<row><c t=\"s\"><v>9</v></c></row>", strings)),
       "shared string 9 is missing"},
      {"inflated part too large",
       with(workbookParts(sheet, strings), "xl/strings.xml",
            "<sst>" + std::string(65 << 20, ' ') + "</sst>"),
       "xl/strings.xml is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t before = Count("select count(*) from id");
    ::testing::internal::CaptureStdout();
    // Import reports true even when the workbook is rejected.
    EXPECT_TRUE(PackageView(*db_).Import(item_, ".xlsx", "", "", c.data));
    std::string out = ::testing::internal::GetCapturedStdout();
    // The failure text goes to stdout, not the log, and earlier output is cleared by the capture.
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    // No row of the faulty workbook was saved.
    EXPECT_EQ(Count("select count(*) from id"), before);
  }
  // The same workbook without the fault imports its row.
  PackageView(*db_).Import(item_, ".xlsx", "", "", good);
  // With no doc.* or data.* columns, the document is the separating "\n" alone.
  EXPECT_EQ(below("["), (std::vector<std::string>{R"(y(e) x1(Leak) doc("\n"))"}));
}

}  // namespace
}  // namespace divore2
