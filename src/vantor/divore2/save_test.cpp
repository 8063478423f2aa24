/*
 * Tests of saving through Db, run against the store that testing::StoreTest sets up, checking both
 * the SQL rows (through Count and Text) and the records read back (through recordView). SaveTest
 * covers codes, revisions, merging, the tags column, text checks, tombstones, form posts, moves,
 * tree deletion and the method table. CompoundSaveTest makes one insert fail with a trigger
 * partway through an operation built from several saves. It then checks that the three tables are
 * exactly as before.
 */
#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::FieldNames;
using testing::LogCapture;
using testing::Record;

// Adds nothing to StoreTest; the tests use its helpers such as AddNode, Count, Text, recordView
// and db_.
class SaveTest : public testing::StoreTest {};

TEST_F(SaveTest, CodesCountFromTheFirstRevisionOfTheFile) {
  // Root and trash took the first two revisions of the new file.
  EXPECT_EQ(Count("select oid from id where id = '1'"), 100001);
  // The trash follows the root, so the next id row added gets rowid 100003.
  EXPECT_EQ(Count("select oid from id where id = '3'"), 100002);
  EXPECT_EQ(Text("select x0 from current where id = '1'"), "home");
  EXPECT_EQ(Text("select x0 from current where id = '3'"), "trash");

  Graph item = Record({{"x1", "Pump"}, {"y", "m"}});
  std::string id = AddNode(item);
  EXPECT_EQ(id.size(), 32u);
  // With no x0 given, save takes the rowid of the id row it just inserted (100003) as the code,
  // and the caller's graph holds it afterwards.
  EXPECT_EQ(item.Node("x0").String(), "100003");
  EXPECT_EQ(Text("select x0 from current where id = '" + id + "'"), "100003");
  // An empty code counts as missing; a given code is kept.
  Graph coded = Record({{"x0", ""}, {"x1", "Seal"}});
  AddNode(coded);
  // An empty x0 reads as an empty string, so it is treated like a missing code and gets the next
  // rowid, 100004.
  EXPECT_EQ(coded.Node("x0").String(), "100004");
  Graph named = Record({{"x0", "seal-7"}});
  AddNode(named);
  // A given code is kept, although this save still adds an id row of its own.
  EXPECT_EQ(named.Node("x0").String(), "seal-7");
}

TEST_F(SaveTest, TwoSavesOfOneNodeKeepBothRevisionsAndOneLiveRow) {
  Graph g = Record({{"x1", "first"}});
  std::string id = AddNode(g);
  std::string firstUid = g.Node("uid").String();
  // A second Add with an existing id takes neither the new-id branch nor the merge branch, so the
  // given record becomes the whole revision.
  Graph again = Record({{"id", id.c_str()}, {"x1", "second"}});
  AddNode(again);
  std::string secondUid = again.Node("uid").String();
  // Each save draws a fresh uid, so both revisions stay apart.
  EXPECT_NE(firstUid, secondUid);
  EXPECT_EQ(Count("select count(*) from id where id = '" + id + "'"), 2);
  EXPECT_EQ(Count("select count(*) from log where uid in ('" + firstUid + "','" + secondUid +
                  "')"),
            2);
  // The current table is written with replace into, so one live row per id remains.
  EXPECT_EQ(Count("select count(*) from current where id = '" + id + "'"), 1);
  EXPECT_EQ(Text("select uid from current where id = '" + id + "'"), secondUid);
  // The old revision stays readable by its uid, named by the text asked for.
  Graph old = recordView().GetId(firstUid);
  // Looked up by a revision uid, the record is named by that uid, not by the node's id.
  EXPECT_EQ(old.ThisString(), firstUid);
  EXPECT_EQ(old.Node("x1").String(), "first");
  EXPECT_EQ(recordView().GetId(id).Node("x1").String(), "second");
}

TEST_F(SaveTest, AddReplacesTheWholeRecordUpdateMerges) {
  Graph g = Record({{"x1", "Pump"}, {"y", "m"}, {"doc", "text"}});
  std::string id = AddNode(g);

  // Update: the given fields move to the end, in their order, after the kept ones.
  Graph u = Record({{"id", id.c_str()}, {"x1", "Pump 2"}});
  ASSERT_TRUE(db_->Update(u).ok());
  Graph live = recordView().GetId(id);
  // Merge deletes every field of the stored record that the update names (id, x1, and the uid and
  // time set on u before merging), then appends u's fields in u's order. That leaves "y doc x0"
  // first.
  EXPECT_EQ(FieldNames(live), "y doc x0 id x1 uid time");
  EXPECT_EQ(live.Node("doc").String(), "text");
  EXPECT_EQ(live.Node("x1").String(), "Pump 2");
  EXPECT_EQ(Text("select x1 from current where id = '" + id + "'"), "Pump 2");

  // Add with an existing id: fields not in the record are no longer live.
  ASSERT_TRUE(db_->Add(Record({{"id", id.c_str()}, {"x1", "Bare"}})).ok());
  live = recordView().GetId(id);
  // Add does not merge, so doc and y are gone from the record, and the y column is written as an
  // empty string.
  EXPECT_FALSE(live.Node("doc"));
  EXPECT_FALSE(live.Node("y"));
  EXPECT_EQ(Text("select y from current where id = '" + id + "'"), "");
}

TEST_F(SaveTest, UpdateEdgeCases) {
  int64_t revisions = Count("select count(*) from id");
  // No live revision: nothing is written.
  auto e = db_->Update(Record({{"id", "0123456789abcdef0123456789abcdef"}, {"x1", "x"}}));
  ASSERT_FALSE(e.ok());
  // getId finds no live row, so save returns before inserting the id row, and the revision count
  // stays the same.
  EXPECT_EQ(e.errorText(), "empty object or missing fields");
  EXPECT_EQ(Count("select count(*) from id"), revisions);
  // Without an id: a new node.
  Graph fresh = Record({{"x1", "new"}});
  // Without an id, Update takes the new-id branch just as Add does.
  ASSERT_TRUE(db_->Update(fresh).ok());
  EXPECT_EQ(recordView().GetId(fresh.Node("id").String()).Node("x1").String(), "new");

  struct Case {
    const char* name;
    Graph record;
  } cases[] = {{.name = "null", .record = Graph{}}, {"no fields", Graph::New()}};
  // A null graph and a graph with no fields both fail save's first check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = db_->Add(c.record);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.errorText(), "empty object or missing fields");
  }
}

TEST_F(SaveTest, TagsColumnJoinsTheValues) {
  Graph g = Record({{"x1", "t"}});
  g.Add("tags").Add(" a");
  g.Node("tags").Add("b ");
  std::string id = AddNode(g);
  // The values " a" and "b " are joined as " a b ", and the outer trim gives "a b"; the inner
  // blank stays.
  EXPECT_EQ(Text("select tags from current where id = '" + id + "'"), "a b");
}

TEST_F(SaveTest, RecordsThatQarnTextCannotHoldAreRefused) {
  int64_t revisions = Count("select count(*) from id");
  auto e = db_->Add(Record({{"x1", "bell\x07"}}));
  ASSERT_FALSE(e.ok());
  EXPECT_FALSE(e.errorText().empty());
  // The id row was inserted before CheckedText refused the control character, but the transaction
  // is not committed, so nothing stays.
  EXPECT_EQ(Count("select count(*) from id"), revisions);
  // Backslashes, quotes and line ends read back exactly.
  const char* tricky = "a\\\\b\\ \"q\" 'x\r\n\ty\\";
  Graph g = Record({{"x1", tricky}, {"doc", "line 1\nline 2\n"}});
  std::string id = AddNode(g);
  Graph back = recordView().GetId(id);
  EXPECT_EQ(back.Node("x1").String(), tricky);
  EXPECT_EQ(back.Node("doc").String(), "line 1\nline 2\n");
  // The same text goes back whole in the revision and in the x1 column.
  EXPECT_EQ(Text("select x1 from current where id = '" + id + "'"), tricky);
}

TEST_F(SaveTest, DeletionWritesATombstone) {
  std::string parent = AddNode(Record({{"x1", "parent"}}));
  std::string child = AddNode(Record({{"x1", "child"}}));
  Graph link = Record({{"y", "∋"}, {"in", parent.c_str()}, {"out", child.c_str()}});
  std::string linkId = AddNode(link);
  std::string liveUid = Text("select uid from current where id = '" + child + "'");
  int64_t revisions = Count("select count(*) from id");

  LogCapture log;
  // DeleteId goes through Delete, which in one transaction tombstones every live row whose out is
  // the child (here the link) and then the child itself.
  ASSERT_TRUE(db_->DeleteId(child).ok());
  // The node and its parent link, each by a tombstone with a code of its own.
  EXPECT_EQ(Count("select count(*) from current where id in ('" + child + "','" + linkId + "')"),
            0);
  // One id row for each tombstone: the link's and the child's.
  EXPECT_EQ(Count("select count(*) from id"), revisions + 2);
  Graph revs = recordView().Revisions(child);
  ASSERT_EQ(revs.Len(), 2);
  // The tombstone comes from deleteRecord with id and _DELETED; save adds uid and time, then x0
  // from the new rowid.
  EXPECT_EQ(FieldNames(revs.GetAt(0)), "id _DELETED uid time x0");
  EXPECT_FALSE(revs.GetAt(0).Node("x0").String().empty());
  // The child's live revision before deletion stays readable by its uid.
  EXPECT_EQ(recordView().GetUid(liveUid).Node("x1").String(), "child");
  EXPECT_TRUE(recordView().GetId(parent));

  EXPECT_FALSE(recordView().GetId(child));
  EXPECT_TRUE(log.contains("no rows in result set"));
  // Deleting what is gone deletes nothing and succeeds.
  EXPECT_TRUE(db_->DeleteId(child).ok());
  EXPECT_EQ(Count("select count(*) from id"), revisions + 2);
}

TEST_F(SaveTest, RootAndTrashCannotBeDeleted) {
  for (const char* id : {"1", "3"}) {
    SCOPED_TRACE(id);
    auto e = db_->DeleteId(id);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.errorText(), "the root and the trash cannot be deleted");
    // For "1", Switch refuses the root move; for "3", the empty destination leads to DeleteId,
    // which refuses the fixed node.
    e = db_->Switch(id, "", "", "ann");
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(recordView().GetId(id));
  }
  EXPECT_EQ(Count("select count(*) from current where id in ('1','3')"), 2);
}

TEST_F(SaveTest, AddWithRelationSavesANodeAndItsLink) {
  Graph g = Record({{"x1", "Seal"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "∋"}});
  ASSERT_TRUE(db_->Add(g).ok());
  std::string id = g.Node("id").String();
  Graph live = recordView().GetId(id);
  // Add strips _rel_y and in from the node before saving it; the place is kept only in the link
  // that follows.
  EXPECT_FALSE(live.Node("in"));
  EXPECT_FALSE(live.Node("_rel_y"));
  Graph links = recordView().Query("select id from current where \"in\" = ?1 and out = ?2", {{"1", id}});
  ASSERT_EQ(links.Len(), 1);
  EXPECT_EQ(links.GetAt(0).Node("y").String(), "∋");

  // A node that cannot be saved gets no link.
  int64_t revisions = Count("select count(*) from id");
  Graph bad = Record({{"x1", "bad\x01"}, {"in", "1"}, {"_rel_y", "∋"}});
  // The node's save fails on the control character, so Together rolls back and the link is never
  // written.
  EXPECT_FALSE(db_->Add(bad).ok());
  EXPECT_EQ(Count("select count(*) from id"), revisions);
}

TEST_F(SaveTest, FormObjectsSaveInOrderAndReferToNewIds) {
  Graph r = qarn::FromString(
      "obj\n"
      " x1 Pump\n"
      " y m\n"
      " u mallory\n"
      " prob $risk.p\n"
      "obj1\n"
      " y ∋\n"
      " in 1\n"
      " out $obj.id\n"
      " x1 $obj01.id\n"
      "obj3\n"
      " x1 never\n");
  // Adds discards the result of saveForms, so this succeeds even when a form object is refused.
  ASSERT_TRUE(db_->Adds(r, "ann").ok());
  std::string id = r.Node("obj").Node("id").String();
  ASSERT_EQ(id.size(), 32u);
  Graph obj = recordView().GetId(id);
  EXPECT_EQ(obj.Node("u").String(), "ann");
  // "$risk.p" does not end in ".id", so referencedObject leaves it as written.
  EXPECT_EQ(obj.Node("prob").String(), "$risk.p");  // formulas are saved as written
  Graph link = recordView().GetId(r.Node("obj1").Node("id").String());
  // obj is saved first and its new id is set on the request's graph, so "$obj.id" in obj1 reads
  // that id.
  EXPECT_EQ(link.Node("out").String(), id);
  // Digits with a leading zero, like "01", are not a reference.
  EXPECT_EQ(link.Node("x1").String(), "$obj01.id");
  EXPECT_EQ(link.Node("u").String(), "ann");
  // The scan of objects stops at the first absent name, obj2, so obj3 is never read.
  EXPECT_FALSE(r.Node("obj3").Node("id"));
  EXPECT_EQ(Count("select count(*) from current where x1 = 'never'"), 0);

  // A refused object refuses the whole post: the other is not saved either.
  Graph u = qarn::FromString(
      "obj\n"
      " id 0123456789abcdef0123456789abcdef\n"
      " x1 missing\n"
      "obj1\n"
      " x1 \"Pump 2\"\n"
      " u mallory\n");
  u.Node("obj1").Add("id").Add(id);
  // obj's update finds no live row, and the error rolls back the whole post before obj1 is
  // reached; Updates still reports success.
  ASSERT_TRUE(db_->Updates(u, "bob").ok());
  obj = recordView().GetId(id);
  EXPECT_EQ(obj.Node("x1").String(), "Pump");
  EXPECT_EQ(obj.Node("u").String(), "ann");

  // Updates take the author from the caller too.
  Graph alone = qarn::FromString("obj\n x1 \"Pump 2\"\n u mallory\n");
  alone.Node("obj").Add("id").Add(id);
  ASSERT_TRUE(db_->Updates(alone, "bob").ok());
  obj = recordView().GetId(id);
  EXPECT_EQ(obj.Node("x1").String(), "Pump 2");
  EXPECT_EQ(obj.Node("u").String(), "bob");
  // Merge keeps the field the post did not send, while u is replaced by the caller's user.
  EXPECT_EQ(obj.Node("prob").String(), "$risk.p");
}

TEST_F(SaveTest, SwitchMovesByLinkOrByInField) {
  std::string a = AddNode(Record({{"x1", "A"}, {"y", "m"}}));
  std::string b = AddNode(Record({{"x1", "B"}, {"y", "m"}}));
  std::string n = AddNode(Record({{"x1", "N"}, {"in", a.c_str()}}));
  AddNode(Record({{"y", "∋"}, {"in", a.c_str()}, {"out", n.c_str()}}));

  // With a relation, the node's old parent links are tombstoned, the new link to b is added, and
  // the node is saved again without its in field.
  ASSERT_TRUE(db_->Switch(n, b, "∋", "ann").ok());
  Graph links = recordView().Query("select id from current where out = ?1", {{n}});
  ASSERT_EQ(links.Len(), 1);
  EXPECT_EQ(links.GetAt(0).Node("in").String(), b);
  Graph moved = recordView().GetId(n);
  EXPECT_FALSE(moved.Node("in"));
  EXPECT_EQ(moved.Node("u").String(), "ann");

  // Without a relation, Switch sets in and u and saves with update, merging into the stored
  // record.
  ASSERT_TRUE(db_->Switch(n, a, "", "bob").ok());
  EXPECT_EQ(recordView().GetId(n).Node("in").String(), a);
  EXPECT_EQ(recordView().GetId(n).Node("u").String(), "bob");
  EXPECT_EQ(Text("select \"in\" from current where id = '" + n + "'"), a);

  auto e = db_->Switch("", a, "", "ann");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.errorText(), "missing parameters");
  e = db_->Switch("0123456789abcdef0123456789abcdef", a, "∋", "ann");
  // isBelow finds nothing, and the missing node makes the transaction fail before any link is
  // added.
  ASSERT_FALSE(e.ok());  // a missing node gets no link
  EXPECT_EQ(Count("select count(*) from current where out = '0123456789abcdef0123456789abcdef'"),
            0);

  // An empty destination deletes the node.
  ASSERT_TRUE(db_->Switch(n, "", "", "ann").ok());
  EXPECT_FALSE(recordView().GetId(n));
}

TEST_F(SaveTest, SwitchToAMissingDestinationChangesNothing) {
  std::string a = AddNode(Record({{"x1", "A"}, {"y", "m"}}));
  std::string n = AddNode(Record({{"x1", "N"}, {"in", a.c_str()}}));
  std::string link = AddLink(a, "∋", n);
  std::string oldUid = recordView().GetId(a).Node("uid").String();
  std::string gone = AddNode(Record({{"x1", "gone"}}));
  ASSERT_TRUE(db_->DeleteId(gone).ok());
  const int64_t revisions = Count("select count(*) from id");
  struct Case {
    const char* name;
    std::string to;
    const char* rel;
  } cases[] = {
      {.name = "no such node, by link", .to = "0123456789abcdef0123456789abcdef", .rel = "∋"},
      {"no such node, by in", "0123456789abcdef0123456789abcdef", ""},
      {"a deleted node", gone, "∋"},
      {"a revision uid", oldUid, "∋"},
      {"a revision uid, by in", oldUid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = db_->Switch(n, c.to, c.rel, "ann");
    ASSERT_FALSE(e.ok());
    // A revision uid is also found by GetId, but its id field differs from the destination asked
    // for; every case is refused before the transaction starts.
    EXPECT_EQ(e.errorText(), "the destination node does not exist");
  }
  EXPECT_EQ(Count("select count(*) from id"), revisions);
  EXPECT_EQ(recordView().GetId(n).Node("in").String(), a);
  Graph parents = recordView().Query("select id from current where out = ?1", {{n}});
  ASSERT_EQ(parents.Len(), 1);
  EXPECT_EQ(parents.GetAt(0).ThisString(), link);
}

TEST_F(SaveTest, PageSavesNeedTheSessionUser) {
  std::string a = AddNode(Record({{"x1", "A"}, {"y", "m"}}));
  std::string n = AddNode(Record({{"x1", "N"}, {"in", a.c_str()}, {"u", "ann"}}));
  ASSERT_EQ(db_->Lock(n, "ann"), "");
  const int64_t revisions = Count("select count(*) from id");
  auto request = [&] {
    Graph r = qarn::Graph::New();
    r.Add("obj").MutableOut() = Record({{"id", n.c_str()}, {"x1", "changed"}}).Out();
    return r;
  };
  // As the pages call them, by name, with the request alone or an empty user.
  struct Case {
    const char* method;
    std::vector<qarn::Value> args;
  } cases[] = {
      {.method = "Adds", .args = {qarn::Value(request())}},
      {"Adds", {qarn::Value(request()), qarn::Value("")}},
      {"Updates", {qarn::Value(request())}},
      {"Updates", {qarn::Value(request()), qarn::Value("")}},
      {"Switch", {qarn::Value(n), qarn::Value("1")}},
      {"Switch", {qarn::Value(n), qarn::Value("1"), qarn::Value("∋")}},
      {"Switch", {qarn::Value(n), qarn::Value(""), qarn::Value(""), qarn::Value("")}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.args.size()) + " arguments");
    // The call itself succeeds; the refusal comes back as an error value.
    auto got = qarn::CallMethod(*db_, *db_->methods().find(c.method), c.args);
    ASSERT_TRUE(got.ok()) << got.errorText();
    ASSERT_TRUE(got.value.isError());
    // The user check comes before the empty destination is handled, so the last case deletes
    // nothing.
    EXPECT_EQ(got.value.get<qarn::Error>()->text, "a save from a page needs the session user");
  }
  EXPECT_EQ(Count("select count(*) from id"), revisions);
  Graph live = recordView().GetId(n);
  EXPECT_EQ(live.Node("x1").String(), "N");
  EXPECT_EQ(live.Node("in").String(), a);
  // A refused save leaves the edit lock with its holder.
  EXPECT_EQ(db_->IdLocked(n), "ann");
  db_->Unlock(n, "ann");
}

TEST_F(SaveTest, DeleteTreeKeepsNumberedNodesAndEndsOnCycles) {
  // 1 ∋ a ∋ b ∋ a (a cycle), 1 ∋ "5" ∋ "1" (a cycle through numbered ids), b has a plain
  // child c by its in field.
  std::string a = AddNode(Record({{"x1", "a"}}));
  std::string b = AddNode(Record({{"x1", "b"}}));
  std::string c = AddNode(Record({{"x1", "c"}, {"in", b.c_str()}}));
  AddNode(Record({{"id", "5"}, {"x1", "five"}}));
  auto link = [&](const std::string& up, const std::string& down) {
    AddNode(Record({{"y", "∋"}, {"in", up.c_str()}, {"out", down.c_str()}}));
  };
  link("1", a);
  link(a, b);
  link(b, a);
  link("1", "5");
  link("5", "1");

  // From "1", a is deleted on entry with its parent links, including b ∋ a. Then b is entered and
  // deleted, then c. "5" is entered but not deleted, and the link 5 ∋ 1 is deleted without
  // entering "1" again, because "1" was already visited.
  db_->DeleteTree("1");
  EXPECT_TRUE(recordView().GetId("1"));
  EXPECT_TRUE(recordView().GetId("3"));
  // Ids that parse as integers are walked through but never deleted on entry.
  EXPECT_TRUE(recordView().GetId("5"));
  for (const std::string& id : {a, b, c}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Count("select count(*) from current where id = '" + id + "'"), 0);
  }
  EXPECT_EQ(Count("select count(*) from current where y = '∋'"), 0);
  // Only the root, the trash and "5" remain.
  EXPECT_EQ(Count("select count(*) from current"), 3);
}

TEST_F(SaveTest, MethodsByName) {
  const qarn::MethodTable& t = db_->methods();
  struct Case {
    const char* name;
    bool published;
    bool notFromDocuments;
  } cases[] = {
      {.name = "GetId", .published = true, .notFromDocuments = false},     {"Revisions", true, false}, {"Query", true, true},
      {"Adds", true, true},       {"Updates", true, true},    {"AddUser", true, true},
      {"Users", true, true},      {"Clean", true, true},      {"DeleteId", true, true},
      {"Add", false, false},      {"DeleteTree", false, false}, {"Metadata", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qarn::Method* m = t.find(c.name);
    // A name absent from the table is not published.
    ASSERT_EQ(m != nullptr, c.published);
    if (m) {
      EXPECT_EQ(m->notFromDocuments, c.notFromDocuments);
    }
  }

  std::vector<qarn::Value> args{qarn::Value("1")};
  auto got = qarn::CallMethod(*db_, *t.find("GetId"), args);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Graph(*got.value.get<qarn::NodeRef>()).Node("x1").String(), "Home");

  // A save by name: the request node and the session user; success gives no value.
  Graph r = qarn::FromString("obj\n x1 By name\n");
  std::vector<qarn::Value> save{qarn::Value(r), qarn::Value("ann")};
  auto saved = qarn::CallMethod(*db_, *t.find("Adds"), save);
  ASSERT_TRUE(saved.ok());
  // A save called by name returns no value when it succeeds.
  EXPECT_TRUE(saved.value.isNone());
  EXPECT_EQ(recordView().GetId(r.Node("obj").Node("id").String()).Node("u").String(), "ann");

  // Query binds the further arguments, whatever they hold.
  std::vector<qarn::Value> q{qarn::Value("select id from current where x0 = ?"),
                             qarn::Value("home")};
  auto found = qarn::CallMethod(*db_, *t.find("Query"), q);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(Graph(*found.value.get<qarn::NodeRef>()).Len(), 1);
}

}  // namespace
}  // namespace divore2

namespace divore2 {
namespace {

// Saves made of several saves, each failed half way by a trigger (as a full disk or a
// broken file would fail it): nothing of them stays.
class CompoundSaveTest : public testing::StoreTest {
 protected:
  // Every row of the three tables, so any change shows.
  std::string State() {
    // Every live id with its uid, the count and highest rowid of the id table, and the count of
    // the log. A rolled-back save leaves all three unchanged.
    return Text("select group_concat(id || ':' || uid, ' ') from (select * from current order by id)") +
           "|" + Text("select count(*) || ' ' || max(oid) from id") + "|" +
           Text("select count(*) from log");
  }
  // Turns a status into its error text, or "succeeded".
  static std::string text(const Status& s) { return !s.ok() ? s.errorText() : "succeeded"; }
  // Only one trigger exists at a time; it aborts the insert with 'forced failure' when the
  // condition holds for the new row.
  void Trigger(const std::string& table, const std::string& when) {
    ASSERT_TRUE(Exec("drop trigger if exists fail; create trigger fail before insert on " + table +
                     " when " + when + " begin select raise(abort, 'forced failure'); end;"));
  }
};

TEST_F(CompoundSaveTest, NothingHalfSaved) {
  std::string a = AddItemAs("a", "A");
  std::string b = AddItemAs("b", "B");
  std::string n = AddItemAs("n", "N");
  std::string link = AddLink(a, "∋", n);
  // The package is taken before the update, so it still holds x1 "N".
  const std::string package = PackageView(*db_).Pack(a).data;
  ASSERT_FALSE(package.empty());
  // AddItemAs gives fixed ids, so the triggers can match on 'n'.
  ASSERT_TRUE(db_->Update(Record({{"id", "n"}, {"x1", "N 2"}})).ok());  // the package holds "N"

  struct Case {
    const char* name;
    std::string table, when;
    // The failure the operation reports, or nullopt for those that only log it.
    std::function<std::optional<std::string>()> run;
  } cases[] = {
      {.name = "Add with a link: the link fails", .table = "current", .when = "new.y = '∋'",
       .run = [&] { return text(db_->Add(Record({{"x1", "Seal"}, {"in", "a"}, {"_rel_y", "∋"}}))); }},
      {"Switch: the new link fails", "current", "new.y = '∋'",
       [&] { return text(db_->Switch(n, b, "∋", "ann")); }},
      {"Switch: the node's revision fails", "current", "new.id = 'n'",
       [&] { return text(db_->Switch(n, b, "∋", "ann")); }},
      {"Delete: the node's tombstone fails", "id", "new.id = 'n'",
       [&] { return text(db_->DeleteId(n)); }},
      {"Import: the row's link fails", "current", "new.y = '∋'",
       [&] {
         // Import and Unpack return nothing, so these cases look for the failure in the log
         // instead.
         PackageView(*db_).Import(a, ".csv", "∋", "m", "title\nRow A\nRow B\n");
         return std::optional<std::string>();
       }},
      {"Unpack: a later record fails", "current", "new.id = 'n'",
       [&] {
         PackageView(*db_).Unpack(package);
         return std::optional<std::string>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trigger(c.table, c.when);
    const std::string before = State();
    LogCapture log;
    std::optional<std::string> failure = c.run();
    // Earlier saves in each operation did succeed, so an equal state shows they were rolled back
    // together.
    EXPECT_EQ(State(), before);
    if (failure) {
      EXPECT_EQ(*failure, "forced failure");
    } else {
      EXPECT_TRUE(log.contains("forced failure"));
    }
    ASSERT_TRUE(Exec("drop trigger fail"));
  }
  // Without the trigger each goes through.
  ASSERT_TRUE(db_->Switch(n, b, "∋", "ann").ok());
  EXPECT_EQ(recordView().Query("select id from current where out = ?1", {{n}}).GetAt(0).Node("in").String(),
            b);
  // Once the trigger is gone, Switch tombstones the old link.
  EXPECT_EQ(Count("select count(*) from current where id = '" + link + "'"), 0);
  PackageView(*db_).Unpack(package);
  // Unpacking writes the packaged "N" back over the update.
  EXPECT_EQ(recordView().GetId("n").Node("x1").String(), "N");
}

}  // namespace
}  // namespace divore2
