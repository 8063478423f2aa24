/*
 * Tests the FA methods against a log-file store from the older divore library held in a holder
 * graph, and checks that every other kind of holder gets fixed empty results. The fixture opens a
 * fresh store, wraps it with holderOf and saves items and relation records linked by symbols: ∋
 * for contains, * for actions, [ for events, → for effects, ⊃ for derived-from and ≺ for precedes.
 * Read tests compare titles, fields, strings or table rows. Save tests query the store directly to
 * see what FA wrote. The last tests drive FA through templates and check the published method
 * signatures.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qarn/logging.h"
#include "qarn/template.h"
#include "qarn/testing.h"
#include "qarn/testing_objects.h"
#include "qarn/text.h"
#include "vantor/divore/db.h"
#include "vantor/divore2/db.h"
#include "vantor/fa/fa.h"

namespace vantor::fa {
namespace {

using qarn::Graph;
using qarn::testing::Record;
using qarn::testing::TempDir;
using qarn::testing::Titles;

// FA methods find their store in the single child of a graph named "db", so every call here passes
// this holder and not the store itself.
Graph holderOf(qarn::ObjectPtr o) {
  Graph h = Graph::New("db");
  h.Add(std::move(o));
  return h;
}

// A system with two components (one with a component whose component is the system
// again), actions, events whose effects run in a circle, a type chain with actions and an
// effect, and element objects.
class OlderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture for each test, so every test starts from the same records in its
    // own log file.
    auto db = divore::Open(dir_.file("fa.log"));
    ASSERT_TRUE(db.ok()) << db.errorText();
    // The same store object is held by holder_ for FA and used directly by tests to check what FA
    // saved.
    store_ = db.value;
    holder_ = holderOf(store_);
    const std::vector<Graph> records = {
        Record({{"id", "s"}, {"y", "c"}, {"x1", "System"}}),
        Record({{"id", "k1"}, {"y", "c"}, {"x1", "Pump"}}),
        Record({{"id", "k2"}, {"y", "c"}, {"x1", "Motor"}}),
        Record({{"id", "k3"}, {"y", "c"}, {"x1", "Bearing"}}),
        Record({{"id", "a1"}, {"y", "a"}, {"x1", "Inspect"}}),
        Record({{"id", "a2"}, {"y", "a"}, {"x1", "Lubricate"}}),
        Record({{"id", "la"}, {"y", "a"}, {"x1", "Check seals here"}, {"status", "actual"}}),
        Record({{"id", "e1"}, {"y", "e"}, {"y2", "failure"}, {"x1", "Leak"}}),
        Record({{"id", "e2"}, {"y", "e"}, {"x1", "Overheat"}}),
        Record({{"id", "t"}, {"y", "c"}, {"x1", "PumpType"}}),
        Record({{"id", "u"}, {"y", "c"}, {"x1", "Machine"}}),
        Record({{"id", "ta"}, {"y", "a"}, {"x1", "Check seals"}}),
        Record({{"id", "ua"}, {"y", "a"}, {"x1", "Audit"}}),
        Record({{"id", "te"}, {"y", "e"}, {"x1", "Noise"}}),
        Record({{"id", "le"}, {"y", "e"}, {"x1", "Noise here"}}),
        Record({{"id", "m1"}, {"y", "m"}, {"in", "s"}, {"x1", "Housing"}}),
        Record({{"id", "m2"}, {"y", "m"}, {"in", "m1"}, {"x1", "Screw"}}),
        Record({{"id", "m6"}, {"y", "m"}, {"in", "m6"}, {"x1", "Self"}}),
        Record({{"id", "lone"}, {"y", "c"}, {"x1", "Lonely"}}),
    };
    // Add returns a falsy value on success, so the first failed save stops the set-up.
    for (const Graph& r : records) ASSERT_FALSE(store_->Add(r));
    // s ∋ k1 ∋ k3 ∋ s closes a circle, so the walks must stop at an item they have already seen.
    link("s", "∋", "k1");
    link("s", "∋", "k2");
    link("k1", "∋", "k3");
    link("k3", "∋", "s");
    // The * links give s, k1 and later the types their actions; k2 (Motor) gets none.
    link("s", "*", "a1");
    link("k1", "*", "a2");
    link("k1", "*", "la");
    // Failure events are linked as such.
    ASSERT_FALSE(store_->Add(Record({{"y", "["}, {"y2", "failure"}, {"in", "k1"}, {"out", "e1"}})));
    // Motor links Overheat through a plain [ link, while Pump's Leak link above also carries the
    // failure subtype.
    link("k2", "[", "e2");
    // Leak and Overheat cause each other, so both the cause walk and the effect walk come back to
    // their start.
    link("e1", "→", "e2");
    link("e2", "→", "e1");
    // Type chain: Machine (u) ⊃ PumpType (t) ⊃ Pump (k1).
    link("t", "⊃", "k1");
    link("u", "⊃", "t");
    link("t", "*", "ta");
    link("u", "*", "ua");
    // Action derivations Audit ⊃ Check seals ⊃ Check seals here, which ties the local action la to
    // the type action ta.
    link("ua", "⊃", "ta");
    link("ta", "⊃", "la");
    // The type effect Noise and the local effect "Noise here" of k1, with the local one derived
    // from the type one.
    link("t", "→", "te");
    link("k1", "→", "le");
    link("te", "⊃", "le");
  }

  // Relation records carry no id; y holds the relation symbol and in/out the ids at each end.
  void link(const char* in, const char* y, const char* out) {
    ASSERT_FALSE(store_->Add(Record({{"y", y}, {"in", in}, {"out", out}})));
  }

  // Declared first, so it is destroyed last, after holder_ and store_ have let go of the store.
  TempDir dir_{"fa"};
  std::shared_ptr<divore::Db> store_;
  Graph holder_;
  FA fa_;
};

// Depth 0 lists nothing, 1 lists direct components and -1 walks all levels.
TEST_F(OlderStoreTest, ComponentsByDepth) {
  struct Case {
    const char* id;
    int64_t depth;
    const char* want;
  } cases[] = {
      {.id = "s", .depth = 0, .want = ""},
      {"s", 1, "Motor Pump"},
      {"s", 2, "Motor Pump Bearing"},
      // The system below the bearing is listed again but not followed.
      {"s", -1, "Motor Pump Bearing System"},
      {"k3", -1, "System Motor Pump Bearing"},
      {"nosuch", -1, ""},
      {"x' || y=='c", -1, ""},
  };
  // Tracing s at -1: Motor and Pump at indent 1, then Bearing under Pump at 2, then System under
  // Bearing at 3, shown but not followed. The unknown id and the quoted id both give an empty
  // list, so an id with quotes finds no records.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.depth));
    EXPECT_EQ(Titles(fa_.Components(c.id, c.depth, holder_)), c.want);
  }
  // Each direct component row notes its indent and the id of the item it hangs under.
  Graph direct = fa_.Components("s", 1, holder_);
  for (const Graph& r : direct.Out()) {
    EXPECT_EQ(r.Node("_indent").Int64(), 1);
    EXPECT_EQ(r.Node("_upperId").String(), "s");
  }
  // The fourth row is System, reached by s→k1→k3→s, so it is flagged _repeated at indent 3.
  Graph all = fa_.Components("s", -1, holder_);
  ASSERT_EQ(all.Len(), 4);
  EXPECT_TRUE(all.Out()[3].Node("_repeated"));
  EXPECT_EQ(all.Out()[3].Node("_indent").Int64(), 3);
}

// Trace at -1: Inspect is s's own action; Check seals here and Lubricate come from component k1;
// Check seals comes from type t (indent 2) and Audit from type u (indent 3). Inspect appears once
// even though the walk reaches s again through k3.
TEST_F(OlderStoreTest, ActionsWalkEachItemOnce) {
  Graph r = fa_.Actions("s", -1, holder_);
  EXPECT_EQ(Titles(r), "Inspect Check seals here Lubricate Check seals Audit");
  struct Want {
    const char* upper;
    int64_t indent;
  } want[] = {{.upper = "", .indent = 0}, {"component", 1}, {"component", 1}, {"type", 2}, {"type", 3}};
  ASSERT_EQ(r.Len(), 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.Out()[i].Node("_upper").String(), want[i].upper);
    EXPECT_EQ(r.Out()[i].Node("_indent").Int64(), want[i].indent);
  }
  // The first row has no _indent field at all, yet the loop above expects 0 from it.
  EXPECT_FALSE(r.Out()[0].Node("_indent"));
  // Depth 0 keeps only s's own action and depth 1 adds k1's, with no type actions at either depth.
  EXPECT_EQ(Titles(fa_.Actions("s", 0, holder_)), "Inspect");
  EXPECT_EQ(Titles(fa_.Actions("s", 1, holder_)), "Inspect Check seals here Lubricate");
}

// Each id is listed once, components first and then actions and types, even though s and both
// events lie on circles.
TEST_F(OlderStoreTest, EventsListEachItemAndEventOnce) {
  Graph r = fa_.Events("s", holder_);
  std::vector<std::string> names;
  for (const Graph& e : r.Out()) names.push_back(e.ThisString());
  EXPECT_EQ(names, (std::vector<std::string>{"s", "k2", "k1", "k3", "la", "ta", "ua", "a2", "t", "u", "a1"}));
  // Rows are also reachable by id as child nodes of the result.
  Graph motor = r.Node("k2");
  EXPECT_EQ(motor.Node("_upper").String(), "component");
  EXPECT_EQ(motor.Node("_indent").Int64(), 1);
  Graph events = motor.Node("EVENTS");
  ASSERT_EQ(events.Len(), 1);
  Graph overheat = events.Out()[0];
  // Overheat's causes and effects are both Leak then Overheat because of the e1↔e2 circle; the
  // second effect is the start event met again, so it is flagged _repeated.
  EXPECT_EQ(Titles(overheat.Node("CAUSES")), "Leak Overheat");
  EXPECT_EQ(Titles(overheat.Node("EFFECTS")), "Leak Overheat");
  EXPECT_TRUE(overheat.Node("EFFECTS").Out()[1].Node("_repeated"));
  EXPECT_EQ(overheat.Node("EFFECTS").Out()[0].Node("_relType").String(), "effect");
  EXPECT_EQ(overheat.Node("CAUSES").Out()[0].Node("_relType").String(), "cause");
  EXPECT_TRUE(overheat.Node("ACTIONS"));
  // Pump's only event is Leak, from its failure link.
  EXPECT_EQ(Titles(r.Node("k1").Node("EVENTS")), "Leak");
  // A type met after its instance gets no ofId; one met before does (below).
  EXPECT_FALSE(r.Node("t").Node("ofId"));
  // An unknown id gives an empty result.
  EXPECT_EQ(fa_.Events("nosuch", holder_).Len(), 0);
}

TEST_F(OlderStoreTest, EventsNoteInstancesOfTypesListedBefore) {
  // Within i1, the type tt is linked before its instance i2, so it gets an ofId naming i2.
  for (const Graph& g : {Record({{"id", "i1"}, {"y", "c"}, {"x1", "Plant"}}),
                         Record({{"id", "tt"}, {"y", "c"}, {"x1", "A type"}}),
                         Record({{"id", "i2"}, {"y", "c"}, {"x1", "B item"}})})
    ASSERT_FALSE(store_->Add(g));
  link("i1", "∋", "tt");
  link("i1", "∋", "i2");
  link("tt", "⊃", "i2");
  Graph r = fa_.Events("i1", holder_);
  EXPECT_EQ(qarn::testing::Dump(r.Node("tt").Node("ofId")), "i2");
  // Three rows: i1, tt and i2.
  EXPECT_EQ(r.Len(), 3);
}

TEST_F(OlderStoreTest, EventsTableRows) {
  // The first three rows are fixed headers. Each item row then holds its event, followed by one
  // row per cause (<-) and one per effect (->).
  qarn::Table t = fa_.EventsTable("k2", holder_);
  std::vector<std::vector<std::string>> want = {
      {"**Title / FMEA", "", "", ""},
      {"", "", "", ""},
      {"%40_*Item", "%60_*Failure", "%60_*Action", "%20_*Risk"},
      {"--Motor", "__Overheat", "__", "__"},
      {"", "__ <- Leak", "__", "__"},
      {"", "__ <- Overheat", "__", "__"},
      {"", "__ -> Leak", "__", "__"},
      {"", "__ -> Overheat", "__", "__"},
  };
  EXPECT_EQ(t.rows, want);
  // An unknown id still gets the three header rows.
  EXPECT_EQ(fa_.EventsTable("nosuch", holder_).rows.size(), 3u);
}

TEST_F(OlderStoreTest, ChecklistOfTypeActions) {
  // Pump's types give Check seals (PumpType) and Audit (Machine). Audit ⊃ Check seals, so only
  // Check seals is kept, with PumpType as its origin and k1's derived la as its local action.
  Graph list = fa_.Check("k1", 0, holder_);
  // The audit is the type of the seal check: only the most derived action stays.
  ASSERT_EQ(list.Len(), 1);
  Graph e = list.Node("ta");
  EXPECT_EQ(e.Node("x1").String(), "Check seals");
  EXPECT_EQ(e.Node("check").String(), "2");
  EXPECT_EQ(e.Node("_upperId").String(), "t");
  EXPECT_EQ(e.Node("_upperX1").String(), "PumpType");
  EXPECT_EQ(Titles(e.Node("localActions")), "Check seals here");
  // The CSV state pending comes from la's status "actual". Motor has no type actions, so it gets
  // the fixed "emtpy list" text.
  EXPECT_EQ(fa_.CheckCSV("k1", 0, holder_), "Action,State,Origin\n\"Check seals\",pending,\"PumpType\",\n");
  EXPECT_EQ(fa_.CheckCSV("k2", 0, holder_), "emtpy list");

  // Type outputs work the same way: PumpType's effect Noise, with k1's derived "Noise here" as its
  // local output.
  Graph outputs = fa_.CheckOutputs("k1", 0, holder_);
  ASSERT_EQ(outputs.Len(), 1);
  EXPECT_EQ(outputs.Node("te").Node("check").String(), "1");
  EXPECT_EQ(Titles(outputs.Node("te").Node("localOutputs")), "Noise here");
}

TEST_F(OlderStoreTest, ChecklistStatesInTheText) {
  struct Case {
    const char* status;
    const char* want;
  } cases[] = {{.status = "actual", .want = "pending,"}, {"planned", "done,"}};
  // la's status decides the state: "actual" gives pending and "planned" gives done.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_FALSE(store_->Update(Record({{"id", "la"}, {"status", c.status}})));
    EXPECT_NE(fa_.CheckCSV("k1", 0, holder_).find(c.want), std::string::npos);
  }
  // With the local action gone, the state reads "missing task".
  ASSERT_FALSE(store_->Delete(store_->GetId("la")));
  EXPECT_EQ(fa_.CheckCSV("k1", 0, holder_), "Action,State,Origin\n\"Check seals\",missing task,\"PumpType\",\n");
}

TEST_F(OlderStoreTest, LocalCopiesOfTypeRecords) {
  // The call logs one line naming the target item.
  EXPECT_EQ(qarn::testing::LogLines([&] { fa_.AddLocalAction("ta", "k2", holder_); }),
            (std::vector<std::string>{"AddLocalAction to k2"}));
  // The copy is a new record with a new id, linked to k2 by *, with a ⊃ link from the type action
  // ta to it.
  Graph actions = store_->Query("select * from links.out where y=='*' && in=='k2'");
  ASSERT_EQ(actions.Len(), 1);
  Graph copy = actions.Out()[0];
  EXPECT_EQ(copy.Node("x1").String(), "Check seals");
  EXPECT_EQ(copy.Node("version").String(), "created from type action");
  EXPECT_NE(copy.Node("id").String(), "ta");
  EXPECT_EQ(Titles(store_->Query("select * from links.in where y=='⊃' && out=='" +
                                 copy.Node("id").String() + "'")),
            "Check seals");

  // The relation given here ([) is used to link the copied event Noise to k2, and the copy records
  // the user passed in its u field.
  fa_.AddLocalItem("te", "k2", "[", "bob", holder_);
  Graph events = store_->Query("select * from links.out where y=='[' && in=='k2' order x1");
  ASSERT_EQ(Titles(events), "Noise Overheat");
  EXPECT_EQ(events.Out()[0].Node("u").String(), "bob");
  EXPECT_EQ(events.Out()[0].Node("version").String(), "created from type");
  // A missing reference saves nothing.
  std::string before = qarn::testing::Titles(store_->Query("select * where y=='a'"));
  // An unknown source id saves no action and changes nothing in the store.
  fa_.AddLocalAction("nosuch", "k2", holder_);
  EXPECT_EQ(Titles(store_->Query("select * where y=='a'")), before);
}

TEST_F(OlderStoreTest, SequenceReplacesThePrecedenceLinks) {
  // Before the call, a2 ≺ a1 and la ≺ a1 exist.
  link("a2", "≺", "a1");
  link("la", "≺", "a1");
  // Afterwards the a2 ≺ a1 link is gone, la's link stays and a single a1 ≺ a2 link is added.
  fa_.AddSequence("a1", "a2", holder_);
  EXPECT_EQ(store_->Query("select * where y=='≺' && in=='a2'").Len(), 0);
  EXPECT_EQ(store_->Query("select * where y=='≺' && in=='la'").Len(), 1);
  Graph added = store_->Query("select * where y=='≺' && in=='a1'");
  ASSERT_EQ(added.Len(), 1);
  EXPECT_EQ(added.Out()[0].Node("out").String(), "a2");
  // A value that is no id deletes and saves nothing.
  fa_.AddSequence("a1", "la' || y=='a", holder_);
  EXPECT_EQ(store_->Query("select * where y=='≺' && in=='la'").Len(), 1);
  EXPECT_EQ(store_->Query("select * where y=='a'").Len(), 5);
  EXPECT_EQ(store_->Query("select * where y=='≺'").Len(), 2);
}

TEST_F(OlderStoreTest, ExportOfTheConnectedRecords) {
  // The qarn form starts with an "# ID" line and takes in the records connected to k2, such as the
  // system, events, types and elements, but not the unlinked Lonely.
  std::string out = fa_.Export(holder_, "k2", "qarn");
  EXPECT_EQ(out.substr(0, 8), "# ID k2\n");
  for (const char* t : {"Motor", "System", "Pump", "Overheat", "Leak", "PumpType", "Housing"}) {
    SCOPED_TRACE(t);
    EXPECT_NE(out.find(t), std::string::npos);
  }
  EXPECT_EQ(out.find("Lonely"), std::string::npos);
  // json gives an empty id block for these records and an unknown format gives nothing.
  EXPECT_EQ(fa_.Export(holder_, "k2", "json"), "id {\n}\n");
  EXPECT_EQ(fa_.Export(holder_, "k2", "xml"), "");
  // An unknown id leaves only the header line.
  EXPECT_EQ(fa_.Export(holder_, "nosuch", "qarn"), "# ID nosuch\n");
}

TEST_F(OlderStoreTest, CopyTreeCopiesTheRecordAndWhatHangsBelow) {
  size_t before = store_->Query("select * where y=='c'").Len();
  // Copies Pump and what it contains into s; the copy is the second Pump record the query returns.
  EXPECT_TRUE(fa_.CopyTree(holder_, "k1", "s"));
  Graph copies = store_->Query("select * where x1=='Pump'");
  ASSERT_EQ(copies.Len(), 2);
  std::string n = copies.Out()[1].Node("id").String();
  // The copy has a ⊃ link to the original k1 marked "tree copy", and it contains its own Bearing
  // copy.
  Graph origin = store_->Query("select * where y=='⊃' && in=='" + n + "'");
  ASSERT_EQ(origin.Len(), 1);
  EXPECT_EQ(origin.Out()[0].Node("out").String(), "k1");
  EXPECT_EQ(origin.Out()[0].Node("version").String(), "tree copy");
  EXPECT_EQ(Titles(store_->Query("select * from links.out where y=='∋' && in=='" + n + "'")), "Bearing");
  EXPECT_EQ(store_->Query("select * where x1=='Bearing'").Len(), 2);
  EXPECT_GT(store_->Query("select * where y=='c'").Len(), static_cast<int64_t>(before));
  // An unknown source id still returns true.
  EXPECT_TRUE(fa_.CopyTree(holder_, "nosuch", "s"));

  // Records whose in links run in a circle are copied once each.
  ASSERT_FALSE(store_->Add(Record({{"id", "x"}, {"in", "y"}, {"x1", "X"}})));
  ASSERT_FALSE(store_->Add(Record({{"id", "y"}, {"in", "x"}, {"x1", "Y"}})));
  // x and y name each other in their in fields; each is copied once, giving two records of each
  // title.
  EXPECT_TRUE(fa_.CopyTree(holder_, "x", "s"));
  EXPECT_EQ(store_->Query("select * where x1=='X'").Len(), 2);
  EXPECT_EQ(store_->Query("select * where x1=='Y'").Len(), 2);
}

TEST_F(OlderStoreTest, TypedLinks) {
  // Typed link: y is "l" and the subtype ref is in y2.
  ASSERT_FALSE(store_->Add(Record({{"y", "l"}, {"y2", "ref"}, {"in", "k1"}, {"out", "k2"}, {"x1", "L"}})));
  // LinksOut gives the out ends of ref links from k1 and LinksIn the in ends into k2. Other
  // subtypes and quoted values give nothing.
  EXPECT_EQ(Titles(fa_.LinksOut(holder_, "ref", "k1")), "Motor");
  EXPECT_EQ(Titles(fa_.LinksIn(holder_, "ref", "k2")), "Pump");
  EXPECT_EQ(fa_.LinksOut(holder_, "other", "k1").Len(), 0);
  EXPECT_EQ(fa_.LinksOut(holder_, "ref' || y=='c", "k1").Len(), 0);
  EXPECT_EQ(fa_.LinksIn(holder_, "ref", "k2' || y=='c").Len(), 0);
}

TEST_F(OlderStoreTest, ElementTree) {
  // The tree follows elements whose in field points at the parent: m1 sits in s and m2 in m1. An
  // item with children gets a caret and a nested list.
  EXPECT_EQ(fa_.ElementTree(holder_, "s"),
            "<ul class='nested active'>\n"
            "<li class='caret'><a href='/element/m1'>Housing</a>\n"
            "<ul class='nested active'>\n"
            "<li><a href='/element/m2'>Screw</a></li>\n"
            "</ul>\n"
            "</li>\n"
            "</ul>\n");
  // Motor has no elements, so the result is empty.
  EXPECT_EQ(fa_.ElementTree(holder_, "k2"), "");
  // An object inside itself is written once, as a leaf.
  EXPECT_EQ(fa_.ElementTree(holder_, "m6"),
            "<ul class='nested active'>\n<li><a href='/element/m6'>Self</a></li>\n</ul>\n");
}

TEST_F(OlderStoreTest, DbListShowsEveryRecordOfTheLog) {
  // _delete writes a deletion record to the log, which shows up as the last listed entry.
  ASSERT_FALSE(store_->_delete(store_->GetId("lone")));
  // One row per log record, in log order, so there are more than 30 rows.
  Graph list = fa_.DbList(holder_);
  ASSERT_GT(list.Len(), 30);
  Graph first = list.Out()[0];
  EXPECT_EQ(first.ThisString(), "-");
  EXPECT_EQ(qarn::testing::Dump(first),
            "id(s) uid(" + store_->GetId("s").Node("uid").String() + ") y(c) x1(System)");
  Graph last = list.Out()[list.Len() - 1];
  EXPECT_EQ(qarn::testing::Dump(last), "id(lone) x1(_DELETED)");
  ::unlink(store_->File().c_str());
  // Once the log file is gone, the list is empty.
  EXPECT_FALSE(fa_.DbList(holder_));
}

TEST_F(OlderStoreTest, DocCompare) {
  // r has the headings Scope, Risks and Causes; d has only Risks.
  ASSERT_FALSE(store_->Add(Record({{"id", "r"}, {"doc", "# Scope\n\n# Risks\n## Causes\n"}})));
  ASSERT_FALSE(store_->Add(Record({{"id", "d"}, {"doc", "# Risks\n"}})));
  EXPECT_EQ(fa_.DocCompare("r", "r", holder_), "ok");
  // Each heading of the first doc that is missing from the second is reported in lower case.
  // Unknown ids are reported HTML-escaped, and when both ids are unknown the second one is named.
  EXPECT_EQ(fa_.DocCompare("r", "d", holder_), "scope not found\ncauses not found\n");
  EXPECT_EQ(fa_.DocCompare("r", "<b>", holder_), "[error] id not found &lt;b&gt;");
  EXPECT_EQ(fa_.DocCompare("x", "y", holder_), "[error] id not found y");
}

TEST_F(OlderStoreTest, FaultTree) {
  // Depth 0 takes in the whole tree, including the containers and the types, which are marked [T].
  std::string all = fa_.FTree("k1", "", holder_, true, 0);
  for (const char* t : {"Pump failure", "Leak", "Overheat", "Bearing failure", "System failure",
                        "PumpType [T] failure", "Machine [T] failure"}) {
    SCOPED_TRACE(t);
    EXPECT_NE(all.find(t), std::string::npos);
  }
  // Depth 1 keeps Leak, Pump's own failure event, but not Overheat, which Leak causes.
  std::string one = fa_.FTree("k1", "", holder_, true, 1);
  EXPECT_NE(one.find("Leak"), std::string::npos);
  EXPECT_EQ(one.find("Overheat"), std::string::npos);
  EXPECT_EQ(fa_.FTree("nosuch", "", holder_, true, 0), "");
}

TEST_F(OlderStoreTest, Timeline) {
  // Timeline records are found by an in field equal to the number, here "77".
  ASSERT_FALSE(store_->Add(Record({{"id", "i7"}, {"y", "e"}, {"y2", "issue"}, {"in", "77"}, {"x1", "Crack"}})));
  // With an issue but no action yet, the result is empty.
  EXPECT_EQ(fa_.TimelineGap(holder_, 77), "");
  ASSERT_FALSE(store_->Add(Record({{"id", "a7"}, {"y", "a"}, {"in", "77"}, {"x1", "Weld"}})));
  // The dates are formatted from each record's time field times 1000.
  std::string day = Date(store_->GetId("i7").Node("time").Int64() * 1000);
  std::string dayA = Date(store_->GetId("a7").Node("time").Int64() * 1000);
  EXPECT_EQ(fa_.TimelineGap(holder_, 77),
            "<div class='tl-right'>" + day +
                "<br><span style='color:#999'>Issue</span></div><div class='tl-mid'><div "
                "class='tl-circle'></div></div>\n"
                "<div class='tl-right'><h3><a href='/event/i7'>Crack</a></h3></div>\n"
                "<div class='tl-right'>" + dayA +
                "<br><span style='color:#999'>Action</span></div><div class='tl-mid'><div "
                "class='tl-circle-a'></div></div>\n"
                "<div class='tl-right'><h3><a href='/action/a7'>Weld</a></h3></div>\n");
  // A number with no records gives an empty result.
  EXPECT_EQ(fa_.TimelineGap(holder_, 78), "");
}

TEST_F(OlderStoreTest, ThroughATemplate) {
  // The template reaches FA as fa and the store as db, and db._this passes the holder to the
  // methods.
  Graph ctx = Graph::New();
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
  ctx.Add("db").Add(qarn::ObjectPtr(store_));
  qarn::EvalOptions text;  // a CSV download
  text.textOutput = true;
  // With text output the CSV quotes are kept as they are, while the default output at the end of
  // the file escapes an apostrophe as &#39;.
  auto out = qarn::Process(
      qarn::NewTemplate("${fa.CheckCSV(\"k1\",0,db._this)}|$for(a,fa.Actions(\"s\",1,db._this))${a[0].x1};$end"),
      ctx, text);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value,
            "Action,State,Origin\n\"Check seals\",pending,\"PumpType\",\n|Inspect;Check seals "
            "here;Lubricate;");
}

// Any holder but the older store: the fixed empty results, and nothing saved.
TEST(OtherHolders, FixedEmptyResults) {
  // Each holder below lacks an older store: a store of the newer library, a null graph, a db with
  // no child, and a db whose child is text.
  TempDir dir{"fa"};
  std::string msg = divore2::CreateDb(dir.path(), "secret");
  // CreateDb has just made empty.db in the directory, so this store opens but holds nothing.
  auto live = divore2::Open(dir.path() + "/empty.db");
  ASSERT_TRUE(live.ok()) << live.errorText();
  Graph text = Graph::New("db");
  text.Add("a text");
  struct Case {
    const char* name;
    Graph holder;
  } cases[] = {
      {.name = "live store", .holder = holderOf(live.value)},
      {"null", Graph{}},
      {"no children", Graph::New("db")},
      {"a text", text},
  };
  FA fa;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(fa.Components("1", -1, c.holder));
    EXPECT_FALSE(fa.Actions("1", -1, c.holder));
    EXPECT_FALSE(fa.Events("1", c.holder));
    EXPECT_EQ(fa.EventsTable("1", c.holder).rows.size(), 3u);
    EXPECT_FALSE(fa.Check("1", 1, c.holder));
    EXPECT_FALSE(fa.CheckOutputs("1", 1, c.holder));
    EXPECT_EQ(fa.CheckCSV("1", 1, c.holder), "emtpy list");
    // The two copy methods still log their line when nothing is saved, while AddSequence logs
    // nothing.
    EXPECT_EQ(qarn::testing::LogLines([&] { fa.AddLocalAction("1", "2", c.holder); }),
              (std::vector<std::string>{"AddLocalAction to 2"}));
    EXPECT_EQ(qarn::testing::LogLines([&] { fa.AddLocalItem("1", "2", "∋", "bob", c.holder); }),
              (std::vector<std::string>{"AddLocalItem to 2"}));
    EXPECT_TRUE(qarn::testing::LogLines([&] { fa.AddSequence("1", "2", c.holder); }).empty());
    EXPECT_EQ(fa.Export(c.holder, "1", "qarn"), "");
    EXPECT_EQ(fa.Export(c.holder, "1", "json"), "");
    EXPECT_FALSE(fa.CopyTree(c.holder, "1", "3"));
    EXPECT_FALSE(fa.LinksOut(c.holder, "ref", "1"));
    EXPECT_FALSE(fa.LinksIn(c.holder, "ref", "1"));
    EXPECT_EQ(fa.ElementTree(c.holder, "1"), "");
    EXPECT_FALSE(fa.DbList(c.holder));
    // DocCompare is the one method that reports the missing store as a message.
    EXPECT_EQ(fa.DocCompare("1", "1", c.holder), "database not given (programmer's error)");
    EXPECT_EQ(fa.FTree("1", "", c.holder, true, 0), "");
    EXPECT_EQ(fa.TimelineGap(c.holder, 1), "");
  }
  // The shipped pages' calls through a template on the live store.
  Graph ctx = Graph::New();
  // Through a template, Export and CheckCSV give their fixed empty texts, and EventsTable is
  // rendered as its three header rows.
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
  ctx.Add("db").Add(qarn::ObjectPtr(live.value));
  auto out = qarn::Process(
      qarn::NewTemplate("[${fa.Export(db._this,\"1\",\"qarn\")}][${fa.Export(db._this,\"1\",\"json\")}]"
                        "$(fa.AddSequence(\"1\",\"3\",db._this))[${fa.CheckCSV(\"1\",1,db._this)}]"
                        "[${fa.DocCompare(\"1\",\"1\",db._this)}][${fa.EventsTable(\"1\",db._this)}]"),
      ctx);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value,
            "[][][emtpy list][database not given (programmer&#39;s error)]"
            "[[[**Title / FMEA   ] [   ] [%40_*Item %60_*Failure %60_*Action %20_*Risk]]]");
  // The newer store is closed explicitly and must close without error.
  EXPECT_TRUE(live.value->Close().ok());
}

// The read methods are published with these argument and result kinds.
TEST(OlderStoreMethods, Published) {
  using qarn::Kind;
  FA fa;
  qarn::testing::ExpectPublished(
      fa, {
              {"Components", {Kind::Text, Kind::Int64, Kind::Node}, Kind::Node},
              {"Actions", {Kind::Text, Kind::Int64, Kind::Node}, Kind::Node},
              {"Events", {Kind::Text, Kind::Node}, Kind::Node},
              {"EventsTable", {Kind::Text, Kind::Node}, Kind::Table},
              {"Check", {Kind::Text, Kind::Int64, Kind::Node}, Kind::Node},
              {"CheckOutputs", {Kind::Text, Kind::Int64, Kind::Node}, Kind::Node},
              {"CheckCSV", {Kind::Text, Kind::Int64, Kind::Node}, Kind::Text},
              {"Export", {Kind::Node, Kind::Text, Kind::Text}, Kind::Text},
              {"LinksOut", {Kind::Node, Kind::Text, Kind::Text}, Kind::Node},
              {"LinksIn", {Kind::Node, Kind::Text, Kind::Text}, Kind::Node},
              {"ElementTree", {Kind::Node, Kind::Text}, Kind::Markup},
              {"DbList", {Kind::Node}, Kind::Node},
              {"DocCompare", {Kind::Text, Kind::Text, Kind::Node}, Kind::Text},
              {"FTree", {Kind::Text, Kind::Text, Kind::Node, Kind::Bool, Kind::Int64}, Kind::Markup},
              {"TimelineGap", {Kind::Node, Kind::Int64}, Kind::Markup},
          });
  // The saves are not for documents.
  for (const char* name : {"AddLocalAction", "AddLocalItem", "AddSequence", "CopyTree"}) {
    SCOPED_TRACE(name);
    // The four save methods are flagged so that documents do not call them.
    const qarn::Method* m = fa.methods().find(name);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->notFromDocuments);
  }
}

}  // namespace
}  // namespace vantor::fa
