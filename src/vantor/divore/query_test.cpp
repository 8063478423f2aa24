/*
 * Checks how NewSql reads statements into clause trees and how Db answers them. A fixture log
 * holds plain records with y, x0 and x1 fields, and link records with in and out fields. Query is
 * checked through the x1 values of the returned records, in result order. The pairs from sql are
 * checked too, along with the use of uid as a revision id and how deeply nested conditions are
 * handled.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantor/divore/db.h"
#include "qarn/testing.h"

namespace divore {
namespace {

using qarn::testing::Record;
using qarn::testing::TempDir;
using qarn::testing::Titles;

// The clauses of a statement tree with their arguments: "select(a,b) from(x) ...".
std::string clauses(const qarn::Graph& tree) {
  // Only one level of arguments is shown, so a where clause shows just its top operator.
  std::string s;
  for (const qarn::Graph& c : tree.Out()) {
    if (!s.empty()) s += " ";
    s += c.ThisString() + "(";
    bool first = true;
    for (const qarn::Graph& a : c.Out()) {
      if (!first) s += ",";
      first = false;
      s += a.ThisString();
    }
    s += ")";
  }
  return s;
}

// In "select where x==1", "where" is read as a field name, and "x==1" is no clause word, so
// reading stops there. After "select *", "order" is taken up by the from/where check, so the loop
// reads "x1", which ends the statement without an order clause. A second where also ends it. A
// bare "limit" keeps an empty list.
TEST(NewSql, ClausesInTheOrderRead) {
  struct Case {
    const char* statement;
    const char* want;
  } cases[] = {
      {.statement = "select * where y=='a'", .want = "select() where(==)"},
      {"select a, b,c from links.in where y=='x' && in==5 time now order x1, x0 group g "
       "limit 3 offset 1",
       "select(a,b,c) from(links.in) where(&&) time(now) order(x1,x0) group(g) limit(3) "
       "offset(1)"},
      {"  select\t*  from src", "select() from(src)"},
      {"select x-y,*z where a==1", "select(x-y,*z) where(==)"},
      {"select where x==1", "select(where)"},
      {"select * order x1 where y=='a'", "select()"},
      {"select * where y=='a' order x1 where z==1", "select() where(==) order(x1)"},
      {"select * where y=='a' limit", "select() where(==) limit()"},
      {"select", "select()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto tree = NewSql(c.statement);
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(tree.value.ThisString(), "!sql");
    EXPECT_EQ(clauses(tree.value), c.want);
  }
}

// The first word must be exactly "select": upper case, a longer word and an empty statement all
// fail.
TEST(NewSql, NoSelectIsABadStatement) {
  for (const char* s : {"SELECT * where y=='a'", "", "selects * where y=='a'", "* select",
                        "update x"}) {
    SCOPED_TRACE(s);
    auto tree = NewSql(s);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.errorText(), "bad sql");
  }
}

// The parenthesized "&&" becomes the left child of the outer one, and the quoted 'x1' becomes a
// "!string" node whose String() is "x1".
TEST(NewSql, TheConditionIsNestedByPrecedence) {
  auto tree = NewSql("select * where (y=='[' && y2=='failure') && in=='x1'");
  ASSERT_TRUE(tree.ok());
  qarn::Graph where = tree.value.Node("where");
  ASSERT_EQ(where.Len(), 1);
  qarn::Graph top = where.Out()[0];
  EXPECT_EQ(top.ThisString(), "&&");
  ASSERT_EQ(top.Len(), 2);
  EXPECT_EQ(top.Out()[0].ThisString(), "&&");
  EXPECT_EQ(top.Out()[1].ThisString(), "==");
  EXPECT_EQ(top.Out()[1].Out()[1].ThisString(), "!string");
  EXPECT_EQ(top.Out()[1].Out()[1].String(), "x1");
}

class QueryTest : public ::testing::Test {
 protected:
  // Records are added in this order, so their positions rise. l3 points its out field at "gone",
  // which has no record, and lp stores "!p" in its in field.
  void SetUp() override {
    auto opened = Open(dir_.file("q.log"));
    ASSERT_TRUE(opened.ok()) << opened.errorText();
    db_ = opened.value;
    qarn::Graph records[] = {
        Record({{"id", "s"}, {"y", "c"}, {"x1", "S"}}),
        Record({{"id", "k1"}, {"y", "c"}, {"x1", "K1"}}),
        Record({{"id", "k2"}, {"y", "c"}, {"x1", "K0"}}),
        Record({{"id", "t"}, {"y", "c"}, {"x1", "T"}}),
        Record({{"id", "a2"}, {"y", "a"}, {"x0", "a"}, {"x1", "B"}}),
        Record({{"id", "a1"}, {"y", "a"}, {"x0", "z"}, {"x1", "A"}, {"tags", "urgent done"}}),
        Record({{"id", "e1"}, {"y", "e"}, {"y2", "failure"}, {"x0", "5"}, {"x1", "C"}}),
        Record({{"id", "e2"}, {"y", "e"}, {"x1", "D"}}),
        Record({{"id", "l1"}, {"y", "∋"}, {"in", "s"}, {"out", "k1"}}),
        Record({{"id", "l2"}, {"y", "∋"}, {"in", "s"}, {"out", "k2"}}),
        Record({{"id", "l3"}, {"y", "∋"}, {"in", "s"}, {"out", "gone"}}),
        Record({{"id", "l4"}, {"y", "⊃"}, {"in", "t"}, {"out", "k1"}, {"st", "x"}}),
        Record({{"id", "lp"}, {"y", "l"}, {"in", "!p"}, {"x1", "P!"}}),
    };
    // Any Add that returns a true value fails the setup.
    for (const qarn::Graph& r : records) ASSERT_FALSE(db_->Add(r));
  }

  TempDir dir_;
  std::shared_ptr<Db> db_;
};

// "||" appends lists without removing repeats, so A shows twice. "<" and ">=" are looked up like
// "==". In "in==out" the right side is not a string, so its node's own text "!p" is the value,
// which matches lp. The link source drops the orphaned "gone" link, and limit and offset leave the
// order unchanged. Among the cases that give nothing: a lone "!=" is never a list at the root,
// "status" has no index and so becomes a filter, "||" only joins two equality lists, and "+" or
// two "!=" conditions are never combined.
TEST_F(QueryTest, StatementsAndTheirRecords) {
  struct Case {
    const char* statement;
    const char* want;
  } cases[] = {
      {.statement = "select * where y=='a'", .want = "B A"},
      {"select * where y=='a' order x1", "A B"},
      {"select * where y=='a' order x1, x0", "A B"},
      {"select * where y=='a' order x0", "B A"},
      {"select * where x1=='A' || x1=='B'", "A B"},
      {"select * where x1=='B' || x1=='A'", "B A"},
      {"select * where y=='a' || x1=='A'", "B A A"},
      {"select * where tags!='done' && y=='a'", "B"},
      {"select * where y=='a' && tags!='done'", "B"},
      {"select * where y=='a' && x1=='A' && tags=='urgent'", "A"},
      {"select * where (y=='e' && y2=='failure')", "C"},
      {"select * where y<'a'", "B A"},
      {"select * where y>='e'", "C D"},
      {"select * where x0==5", "C"},
      {"select * where in==out", "P!"},
      {"select * where y==\"a\" && x1==`B`", "B"},
      {"select * where y=='a' && y=='e'", ""},
      {"select * where y=='x'", ""},
      {"select * from links.out where y=='∋' && in=='s' order x1", "K0 K1"},
      {"select a, b from links.out where y=='∋' && in=='s' limit 1 offset 2", "K1 K0"},
      {"select * from links.in where y=='⊃' && out=='k1'", "T"},
      {"select * from elsewhere where y=='e'", "C D"},
      // Conditions the index cannot answer, and statements without one.
      {"select *", ""},
      {"select * where", ""},
      {"SELECT * where y=='a'", ""},
      {"select where y=='a'", ""},
      {"select * where y!='a'", ""},
      {"select * order x1 where y=='a'", ""},
      {"select * where status=='a'", ""},
      {"select * where status=='a' && y=='a'", ""},
      {"select * where y=='a' || tags!='done'", ""},
      {"select * where y=='a' + y=='e'", ""},
      {"select * where tags!='done' && tags!='urgent'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(Titles(db_->Query(c.statement)), c.want);
  }
}

// The link record l4 is attached as "_link" under the node t at its in end.
TEST_F(QueryTest, LinkSourcesHoldTheLink) {
  qarn::Graph r = db_->Query("select * from links.in where y=='⊃' && out=='k1'");
  ASSERT_EQ(r.Len(), 1);
  qarn::Graph link = r.Out()[0].Node("_link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link.Node("id").String(), "l4");
  EXPECT_EQ(link.Node("st").String(), "x");
  EXPECT_EQ(r.Out()[0].Node("id").String(), "t");
}

// The query on uid reaches the first revision through the uid entry, which Delete keeps. The query
// on id answers only the newest revision.
TEST_F(QueryTest, RevisionIdsAnswerUnderUid) {
  qarn::Graph first = db_->GetId("a1");
  std::string uid = first.Node("uid").String();
  ASSERT_FALSE(db_->Update(Record({{"id", "a1"}, {"x0", "z"}, {"x1", "A2"}})));
  EXPECT_EQ(Titles(db_->Query("select * where uid=='" + uid + "'")), "A");
  EXPECT_EQ(Titles(db_->Query("select * where id=='a1'")), "A2");
}

// A solved condition leaves "_ids" in the tree. A statement without a where clause gives an empty
// pair with no tree. An unindexed field leaves a "_filter" node holding the field, the value and
// the operator.
TEST_F(QueryTest, SqlGivesPositionsAndTheTree) {
  auto [ids, tree] = db_->sql("select * where y=='e'");
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(tree.ThisString(), "!sql");
  EXPECT_EQ(tree.Node("where").Out()[0].ThisString(), "_ids");
  auto [none, noTree] = db_->sql("select * order x1");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(noTree);
  auto [filtered, filterTree] = db_->sql("select * where status=='open'");
  EXPECT_TRUE(filtered.empty());
  qarn::Graph f = filterTree.Node("where").Out()[0];
  EXPECT_EQ(f.ThisString(), "_filter");
  ASSERT_EQ(f.Len(), 3);
  EXPECT_EQ(f.Out()[0].ThisString(), "status");
  EXPECT_EQ(f.Out()[1].ThisString(), "open");
  EXPECT_EQ(f.Out()[2].ThisString(), "==");
}

// solve walks the tree with its own stack. The deeper chain is checked only for returning a result
// named "_", whatever it holds.
TEST_F(QueryTest, LongConditionChainsEnd) {
  std::string chain = "select * where y=='a'";
  for (int i = 0; i < 2000; ++i) chain += " && y=='a'";
  EXPECT_EQ(Titles(db_->Query(chain)), "B A");
  std::string deep = "select * where y=='a'";
  for (int i = 0; i < 12000; ++i) deep += " && y=='a'";
  EXPECT_EQ(db_->Query(deep).ThisString(), "_");
}

}  // namespace
}  // namespace divore
