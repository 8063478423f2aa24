// Form posts: one transaction per post, the outcome the person is shown, values the readers
// cannot read, edits from a form whose revision is no longer current, and moves and
// deletions that would break the tree.
#include <gtest/gtest.h>

#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/plan.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::Record;

class FormPostTest : public testing::StoreTest {
 protected:
  void TearDown() override {
    for (const std::string& id : locked_) db_->Unlock(id, "ann");
    StoreTest::TearDown();
  }
  // Every row of the three tables, so any change shows.
  std::string State() {
    return Text("select group_concat(id || ':' || uid, ' ') from (select * from current order by id)") +
           "|" + Text("select count(*) from id") + "|" + Text("select count(*) from log");
  }
  // The add form's post of an object below `upper` with its link, and `extra` lines of obj.
  static Graph addPost(const std::string& upper, const std::string& extra = "") {
    return qarn::FromString("obj\n y m\n x1 Seal\n" + extra + "obj1\n y ∋\n in " + upper +
                            "\n out $obj.id\n");
  }
  // The post with one more field of object `object` holding `value` as it stands.
  static Graph with(Graph post, const char* object, const char* field, const std::string& value) {
    post.Node(object).Add(field).Add(value);
    return post;
  }
  Graph editPost(const std::string& id, const std::string& base, const std::string& fields) {
    return qarn::FromString("obj\n id " + id + "\n _base " + base + "\n" + fields);
  }
  void lockAsAnn(const std::string& id) {
    ASSERT_EQ(db_->Lock(id, "ann"), "");
    locked_.push_back(id);
  }
  std::vector<std::string> locked_;
};

TEST_F(FormPostTest, APostSavesItsObjectsAndLinksTogetherOrNothing) {
  std::string item = AddItemAs("item", "Pump");
  Graph post = addPost(item);
  Graph saved = db_->FormAdds(post, "bob");
  EXPECT_EQ(saved.Node("ok").String(), "true");
  EXPECT_EQ(saved.Node("message").String(), "Saved.");
  std::string id = post.Node("obj").Node("id").String();
  EXPECT_EQ(recordView().GetId(id).Node("u").String(), "bob");
  EXPECT_EQ(navigationView().Components(item).GetAt(0).Node("id").String(), id);

  // The link fails (as a full disk would fail it): the object is not saved either, and the
  // request holds the objects as they were posted, so the form can come back filled.
  ASSERT_TRUE(Exec("create trigger fail before insert on current when new.y = '∋' "
                   "begin select raise(abort, 'forced failure'); end;"));
  for (bool outcome : {true, false}) {
    SCOPED_TRACE(outcome ? "FormAdds" : "Adds");
    Graph again = addPost(item, " tags \"\"\n");
    const std::string posted = again.Text();
    const std::string before = State();
    if (outcome) {
      Graph failed = db_->FormAdds(again, "bob");
      EXPECT_EQ(failed.Node("ok").String(), "false");
      EXPECT_EQ(failed.Node("cause").String(), "refused");
      EXPECT_EQ(failed.Node("message").String(), "Not saved: forced failure.");
    } else {
      EXPECT_TRUE(db_->Adds(again, "bob").ok());  // the templates' call still reports success
    }
    EXPECT_EQ(State(), before);
    EXPECT_EQ(again.Text(), posted);
  }
  EXPECT_EQ(navigationView().Components(item).Len(), 1);
}

TEST_F(FormPostTest, RefusedPostsSayWhyAndChangeNothing) {
  std::string item = AddItemAs("item", "Pump");
  std::string action = AddItemAs("act", "Check", "a");
  const std::string base = recordView().GetId(action).Node("uid").String();
  lockAsAnn("item");
  struct Case {
    const char* name;
    Graph post;
    bool update;
    const char* cause, *field, *message;
  } cases[] = {
      {.name = "locked", .post = addPost("1", " id item\n"), .update = false, .cause = "locked", .field = "",
       .message = "Not saved: this item is being edited by ann at the moment."},
      {"control byte", with(addPost(item), "obj", "doc", "a\x01z"), false, "value", "obj.doc",
       "Not saved: Text (obj.doc) holds a control character (byte 0x01) that the store cannot keep."},
      {"control byte in a link", with(addPost(item), "obj1", "version", "\x02"), false, "value", "obj1.version",
       "Not saved: Version (obj1.version) holds a control character (byte 0x02) that the store cannot keep."},
      {"duration without unit", editPost(action, base, " td 20\n"), true, "value", "obj.td",
       "Not saved: Expected duration (obj.td) \"20\" is no duration: write a number followed by d "
       "(days) or h (hours), such as 2d or 36h."},
      {"negative duration", editPost(action, base, " td -2d\n"), true, "value", "obj.td", nullptr},
      {"start not a date", editPost(action, base, " t0 \"next monday\"\n"), true, "value", "obj.t0",
       "Not saved: Start (obj.t0) \"next monday\" is no date and time such as 2027-01-10 08:00."},
      {"end not in the calendar", editPost(action, base, " t1 2027-02-30T08:00\n"), true, "value", "obj.t1", nullptr},
      {"progress", editPost(action, base, " progress 150\n"), true, "value", "obj.progress",
       "Not saved: Completed % (obj.progress) \"150\" is no whole number from 0 to 100."},
      {"root marked deleted", qarn::FromString("obj\n id 1\n _DELETED\n"), true, "refused", "",
       "Not saved: the root and the trash cannot be deleted."},
      {"trash marked deleted", qarn::FromString("obj\n id 3\n _DELETED\n"), false, "refused", "", nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = State();
    const std::string posted = c.post.Text();
    Graph o = c.update ? db_->FormUpdates(c.post, "bob") : db_->FormAdds(c.post, "bob");
    EXPECT_EQ(o.Node("ok").String(), "false");
    EXPECT_EQ(o.Node("op").String(), c.update ? "upd" : "add");
    EXPECT_EQ(o.Node("cause").String(), c.cause);
    EXPECT_EQ(o.Node("field").String(), c.field);
    if (c.message) EXPECT_EQ(o.Node("message").String(), c.message);
    EXPECT_EQ(State(), before);
    EXPECT_EQ(c.post.Text(), posted);
  }
  EXPECT_EQ(recordView().GetId("1").Node("x1").String(), "Home");
  EXPECT_EQ(recordView().GetId("3").Node("x1").String(), "Trash");
  // Whatever the path: a plain update or add with the mark is refused too.
  EXPECT_FALSE(db_->Update(qarn::FromString("id 1\n_DELETED")).ok());
  EXPECT_FALSE(db_->Add(qarn::FromString("id 3\n_DELETED")).ok());

  // What the readers read is taken: the forms' date form and a duration with its unit.
  Graph fine = db_->FormUpdates(editPost(action, base, " td 2D\n t0 2027-01-10T08:00\n t1 \"2027-01-12 08:00:30\"\n progress 40\n"), "bob");
  EXPECT_EQ(fine.Node("ok").String(), "true") << fine.Text();
  EXPECT_EQ(internal::planTime("2027-01-10T08:00"), 1799568000);
  EXPECT_EQ(internal::planTime("2027-01-10 08:00"), 1799568000);
  EXPECT_EQ(internal::planTime("2027-01-10 08:00:00"), 1799568000);
}

TEST_F(FormPostTest, AnEditFromAnOlderFormIsAConflict) {
  std::string id = AddItemAs("ev", "Leak", "e");
  const std::string opened = recordView().GetId(id).Node("uid").String();
  // Ann saves first from her form; Bob's form was loaded before that.
  Graph first = db_->FormUpdates(editPost(id, opened, " x1 \"Leak at the seal\"\n"), "ann");
  ASSERT_EQ(first.Node("ok").String(), "true") << first.Text();
  const std::string before = State();
  Graph bobs = editPost(id, opened, " x1 \"Seal leaks\"\n doc \"Bob's text\"\n");
  Graph o = db_->FormUpdates(bobs, "bob");
  EXPECT_EQ(o.Node("ok").String(), "false");
  EXPECT_EQ(o.Node("cause").String(), "conflict");
  EXPECT_EQ(o.Node("message").String(),
            "Not saved: ann changed this item after you opened it; its current values stand beside "
            "yours, and saving again replaces them with yours.");
  EXPECT_EQ(o.Node("current").Node("x1").String(), "Leak at the seal");
  EXPECT_EQ(State(), before);
  // Bob's own values stay in the request, his base too.
  EXPECT_EQ(bobs.Node("obj").Node("x1").String(), "Seal leaks");
  EXPECT_EQ(bobs.Node("obj").Node("_base").String(), opened);
  // Saving again on the revision he was shown replaces Ann's.
  const std::string current = o.Node("current").Node("uid").String();
  Graph again = db_->FormUpdates(editPost(id, current, " x1 \"Seal leaks\"\n"), "bob");
  EXPECT_EQ(again.Node("ok").String(), "true");
  Graph live = recordView().GetId(id);
  EXPECT_EQ(live.Node("x1").String(), "Seal leaks");
  EXPECT_FALSE(live.Node("_base"));
  // The plain call refuses the stale form as well.
  ASSERT_TRUE(db_->Updates(editPost(id, opened, " x1 stale\n"), "carl").ok());
  EXPECT_EQ(recordView().GetId(id).Node("x1").String(), "Seal leaks");
}

TEST_F(FormPostTest, AStoreThatCannotBeWrittenIsNamed) {
  std::string item = AddItemAs("item", "Pump");
  int64_t pages = Count("pragma page_count");
  struct Case {
    const char *name, *fault, *cause, *message, *undo;
  } cases[] = {
      {.name = "read-only", .fault = "PRAGMA query_only = 1", .cause = "readonly",
       .message = "Not saved: the store is read-only.", .undo = "PRAGMA query_only = 0"},
      {"full", "PRAGMA max_page_count = ", "full", "Not saved: the disk of the store is full.", "PRAGMA max_page_count = 1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fault = c.fault;
    if (fault.ends_with("= ")) fault += std::to_string(pages);
    ASSERT_TRUE(testing::Writer::Exec(*db_, fault));
    const std::string before = State();
    Graph post = addPost(item, " doc \"a long text\"\n");
    // Enough to need a new page of the file.
    post.Node("obj").Node("doc").Out().front().SetThis(qarn::Value(std::string(20000, 'x')));
    Graph o = db_->FormAdds(post, "bob");
    EXPECT_EQ(o.Node("cause").String(), c.cause);
    EXPECT_EQ(o.Node("message").String(), c.message);
    EXPECT_EQ(State(), before);
    ASSERT_TRUE(testing::Writer::Exec(*db_, c.undo));
    // The same post, once the store can be written again.
    EXPECT_EQ(db_->FormAdds(post, "bob").Node("ok").String(), "true");
  }
  EXPECT_EQ(navigationView().Components(item).Len(), 2);
}

TEST_F(FormPostTest, MovesAndDeletionsThatWouldBreakTheTree) {
  std::string a = AddItemAs("a", "A");
  std::string b = AddItemAs("b", "B");
  std::string c = AddItemAs("c", "C");
  AddLink("1", "∋", a);
  AddLink(a, "∋", b);
  ASSERT_TRUE(db_->Update(Record({{"id", "c"}, {"in", "b"}})).ok());  // below b by its in field
  std::string t = AddItemAs("t", "Type");
  AddLink(c, "⊃", t);  // a type is not below its instance
  AddLink(c, "≺", a);  // nor what follows an action
  struct Case {
    const char *id, *to, *rel, *message;
  } refused[] = {
      {.id = "1", .to = "b", .rel = "∋", .message = "Not moved: the root cannot be moved."},
      {"1", "", "", "Not moved: the root cannot be moved."},
      {"a", "a", "∋", "Not moved: an item cannot be moved below itself or an item below it."},
      {"a", "b", "∋", nullptr},
      {"a", "c", "", nullptr},
      {"b", "c", "-", nullptr},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(std::string(k.id) + " to " + k.to);
    const std::string before = State();
    Graph o = db_->FormMove(k.id, k.to, k.rel, "bob");
    EXPECT_EQ(o.Node("ok").String(), "false");
    if (k.message) EXPECT_EQ(o.Node("message").String(), k.message);
    EXPECT_FALSE(db_->Switch(k.id, k.to, k.rel, "bob").ok());
    EXPECT_EQ(State(), before);
  }
  EXPECT_EQ(db_->FormMove("a", "t", "∋", "bob").Node("ok").String(), "true");
  EXPECT_EQ(db_->FormMove("c", "1", "∋", "bob").Node("message").String(), "Moved.");
  EXPECT_EQ(db_->FormDelete("1", "bob").Node("message").String(),
            "Not deleted: the root and the trash cannot be deleted.");
  EXPECT_EQ(db_->FormDelete("c", "bob").Node("message").String(), "Deleted.");
  EXPECT_FALSE(recordView().GetId("c"));
}

TEST_F(FormPostTest, AnotherUsersEditLockStopsEveryChange) {
  std::string item = AddItemAs("item", "Pump");
  std::string act = AddItemAs("act", "Check", "a");
  AddLink(item, "*", act);
  lockAsAnn(act);
  const std::string base = recordView().GetId(act).Node("uid").String();
  const std::string message = "this item is being edited by ann at the moment.";
  const std::string before = State();
  Graph upd = db_->FormUpdates(editPost(act, base, " x1 Bob\n"), "bob");
  Graph del = db_->FormDelete(act, "bob");
  Graph move = db_->FormMove(act, "1", "∋", "bob");
  Graph toTrash = db_->FormMove(act, "", "", "bob");
  EXPECT_EQ(upd.Node("message").String(), "Not saved: " + message);
  EXPECT_EQ(del.Node("message").String(), "Not deleted: " + message);
  EXPECT_EQ(move.Node("message").String(), "Not moved: " + message);
  EXPECT_EQ(toTrash.Node("message").String(), "Not moved: " + message);
  for (const Graph& o : {upd, del, move, toTrash}) {
    EXPECT_EQ(o.Node("cause").String(), "locked");
    EXPECT_EQ(o.Node("holder").String(), "ann");
  }
  EXPECT_EQ(State(), before);
  // The holder herself may.
  EXPECT_EQ(db_->FormDelete(act, "ann").Node("ok").String(), "true");
}

}  // namespace
}  // namespace divore2
