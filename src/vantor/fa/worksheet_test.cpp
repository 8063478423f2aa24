/*
 * Checks WorksheetRows and WorksheetCSV against a small store. It covers the style code on every
 * cell, the depth filter, column fills, CSV quoting, the empty results without a store or item,
 * risk cells and a call from a template. The fixture wraps the store in a "db" node, holder_,
 * which both methods take as the context where they find the store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "vantor/divore2/testing.h"
#include "vantor/fa/fa.h"
#include "vantor/risk/risk.h"
#include "vantor/risk/testing.h"

namespace vantor::fa {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A pump with a class component, an event with an effect and a cause, and actions.
class Worksheet : public divore2::testing::StoreTest {
 protected:
  // "∋" puts the class component seal under pump, "[" gives an item an event, "→" runs from cause
  // to effect and "*" attaches an action. Labels carry a comma, quotes, a newline and a leading
  // "#ff0000" or "**", so quoting is exercised and the tests show such text is never read as a
  // style code.
  void SetUp() override {
    StoreTest::SetUp();
    holder_ = qarn::Graph::New("db");
    holder_.Add(qarn::ObjectPtr(db_));
    pump_ = AddItemAs("pump", "pump", "m");
    std::string seal = AddItemAs("seal", "seal, lip", "m", {"class"});
    AddLink(pump_, "∋", seal);
    std::string leak = AddItemAs("leak", "leak", "e");
    std::string wet = AddItemAs("wet", "floor \"wet\"", "e");
    std::string wear = AddItemAs("wear", "wear\nof lip", "e");
    AddLink(pump_, "[", leak);
    AddLink(leak, "→", wet);
    AddLink(wear, "→", leak);
    AddLink(AddItemAs("dirt", "dirt", "e"), "→", wear);
    AddLink(leak, "*", AddItemAs("inspect", "inspect", "a", {"done"}));
    AddLink(pump_, "*", AddItemAs("manual", "#ff0000 manual", "a"));
    AddLink(seal, "[", AddItemAs("crack", "**crack", "e"));
  }
  qarn::Graph holder_;
  std::string pump_;
  FA fa_;
};

// Cells with their style codes: the item row's first cell bold, every other a grid cell.
TEST_F(Worksheet, RowsOfThePage) {
  // Going by the indents, leak and crack are at level 1, wet and wear at 2, and dirt at 3 (four
  // spaces). seal is an item at depth 1.
  Rows all = {{"_*pump", "__", "__", "__"},
              {"__", "__", "__#ff0000 manual", "__"},
              {"__", "__leak", "__", "__"},
              {"__", "__", "__inspect [done]", "__"},
              {"__", "__→ floor \"wet\"", "__", "__"},
              {"__", "__← wear\nof lip", "__", "__"},
              {"__", "__    ← dirt", "__", "__"},
              {"_*    seal, lip [type]", "__", "__", "__"},
              {"__", "__**crack", "__", "__"}};
  Rows own = all;
  // Depth "1" drops the three events that are not at level 1 (wet, wear, dirt) but keeps leak's
  // action inspect.
  own.erase(own.begin() + 4, own.begin() + 7);
  struct Case {
    const char* name;
    std::string depth;
    Rows want;
  } cases[] = {{.name = "every event", .depth = "", .want = all}, {"own events only", "1", own}, {"other depths", "2", all}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qarn::Table t = fa_.WorksheetRows(holder_, pump_, c.depth, "");
    // Three rows come before the items: the title, a blank row, and the headings with their
    // widths.
    ASSERT_EQ(t.rows.size(), c.want.size() + 3);
    EXPECT_EQ(t.rows[0], std::vector<std::string>{"*2*pump / FMEA"});
    EXPECT_TRUE(t.rows[1].empty());
    EXPECT_EQ(t.rows[2], (std::vector<std::string>{"%35_*Item", "%35_*Event", "%35_*Action", "%20_*Risk"}));
    EXPECT_EQ(Rows(t.rows.begin() + 3, t.rows.end()), c.want);
  }
}

TEST_F(Worksheet, ColouredColumns) {
  qarn::Table t = fa_.WorksheetRows(holder_, pump_, "", "true");
  ASSERT_GT(t.rows.size(), 4u);
  // With colours, each cell's code is its column's fill, the item row included, and the text
  // follows it directly.
  EXPECT_EQ(t.rows[3], (std::vector<std::string>{"#dbe9f6pump", "#fce4d6", "#e2efda", "#fff2cc"}));
  EXPECT_EQ(t.rows[4][2], "#e2efda#ff0000 manual");
}

TEST_F(Worksheet, CsvQuotesPerRfc4180) {
  std::string csv = fa_.WorksheetCSV(holder_, pump_, "");
  // Only fields with a comma, quote or newline are quoted, with inner quotes doubled; indented
  // text and "**" text pass bare.
  EXPECT_EQ(csv,
            "Item, Failure, Action, Risk\r\n"
            "pump,,,\r\n"
            ",,#ff0000 manual,\r\n"
            ",leak,,\r\n"
            ",,inspect [done],\r\n"
            ",\"→ floor \"\"wet\"\"\",,\r\n"
            ",\"← wear\nof lip\",,\r\n"
            ",    ← dirt,,\r\n"
            "\"    seal, lip [type]\",,,\r\n"
            ",**crack,,\r\n");
}

TEST_F(Worksheet, NoStoreOrNoItem) {
  qarn::Graph other = qarn::FromString("db text");
  struct Case {
    const char* name;
    qarn::Graph holder;
    std::string id;
  } cases[] = {{.name = "no store", .holder = other, .id = pump_}, {"null holder", qarn::Graph{}, pump_}, {"unknown id", holder_, "nosuch"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fa_.WorksheetCSV(c.holder, c.id, ""), "Item, Failure, Action, Risk\r\n");
    qarn::Table t = fa_.WorksheetRows(c.holder, c.id, "", "");
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0], std::vector<std::string>{"*2* / FMEA"});
  }
}

TEST_F(Worksheet, RiskTextsWithoutIcons) {
  ASSERT_TRUE(db_->Update(qarn::testing::Record({{"id", "leak"}, {"severity", "2/10"}, {"prob", "P2"}})).ok());
  risk::SetCtx(risk::testing::Build(risk::testing::kEventScale));
  std::string csv = fa_.WorksheetCSV(holder_, pump_, "1");
  // The risk context is cleared again before the checks, so no later test sees it.
  risk::SetCtx(nullptr);
  EXPECT_THAT(csv, ::testing::HasSubstr("\r\n,leak,,0.789 top\r\n"));
  EXPECT_THAT(csv, ::testing::Not(::testing::HasSubstr("<img")));
}

TEST_F(Worksheet, FromTemplates) {
  qarn::Graph ctx = qarn::Graph::New();
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
  ctx.Add("db").Add(qarn::ObjectPtr(db_));
  qarn::EvalOptions text;  // the CSV page renders for text
  text.textOutput = true;
  // The template result must equal the direct call byte for byte, so text output adds no escaping
  // to the CSV's quotes.
  EXPECT_EQ(qarn::Process(qarn::NewTemplate("$fa.WorksheetCSV(db,\"pump\",\"1\")"), ctx, text).value,
            fa_.WorksheetCSV(holder_, pump_, "1"));
}

}  // namespace
}  // namespace vantor::fa
