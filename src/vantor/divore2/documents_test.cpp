// What documents reach of the store: its read methods only. A new method of the store is
// callable from documents only once it is listed here; one that writes, manages users or
// runs SQL text is flagged kNotFromDocuments instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"
#include "vantor/document/document.h"

namespace divore2 {
namespace {

class DocumentsTest : public testing::StoreTest {};

TEST_F(DocumentsTest, ReachableMethods) {
  qarn::Graph context = qarn::FromString("user admin\nR\n  id 1");
  context.Add("db").Add(qarn::ObjectPtr(db_));
  std::vector<std::string> want = {
      "R",
      "db",
      "db.ActionList",
      "db.Actions",
      "db.AddTypes",
      "db.Breadcrumb",
      "db.CTree",
      "db.Checklist",
      "db.ChecklistAll",
      "db.Components",
      "db.Dashboard",
      "db.DocCompare",
      "db.EventList",
      "db.Events",
      "db.EventsOverlay",
      "db.EventsUp",
      "db.FT",
      "db.FTree",
      "db.Gantt",
      "db.GetCode",
      "db.GetByTag",
      "db.GetFirstByPath",
      "db.GetId",
      "db.GetIdAtTime",
      "db.GetTypes",
      "db.GetUid",
      "db.IdLocked",
      "db.Implements",
      "db.Instances",
      "db.IsInstanceOf",
      "db.ItemFA",
      "db.ItemFA1",
      "db.ItemFT",
      "db.ItemFTree",
      "db.ItemOff",
      "db.ItemStatus",
      "db.Outcomes",
      "db.Pack",
      "db.Path",
      "db.RecurseDown",
      "db.RelatedDown",
      "db.RelatedUp",
      "db.Revisions",
      "db.SidebarDocs",
      "db.SidebarItems",
      "db.Types",
      "user",
  };
  std::ranges::sort(want);
  EXPECT_EQ(vantor::document::Reachable(context), want);
}

// The refused methods print nothing and change nothing in a real store.
TEST_F(DocumentsTest, WritesAndUserManagementAreRefused) {
  qarn::Graph context = qarn::FromString("user admin\nR\n  id 1");
  context.Add("db").Add(qarn::ObjectPtr(db_));
  int64_t rows = Count("select count(*) from log");
  int64_t users = Count("select count(*) from users");
  const char* cases[] = {
      ".var db.Query(\"delete from users\")",
      ".var db.DeleteId(\"1\")",
      ".var db.Users()",
      ".var db.GetUser(\"admin\")",
      ".var db.IsAdmin(\"admin\")",
      ".var db.Lock(\"1\", \"admin\")",
      ".var db.Clean()",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    vantor::document::Document d = vantor::document::New(c);
    d.Context = context;
    EXPECT_EQ(vantor::document::Html(d), "");
  }
  EXPECT_EQ(Count("select count(*) from log"), rows);
  EXPECT_EQ(Count("select count(*) from users"), users);
  // Reads still answer.
  vantor::document::Document d = vantor::document::New(".var db.IdLocked(\"1\") == \"\"");
  d.Context = context;
  EXPECT_EQ(vantor::document::Html(d), "true");
}

}  // namespace
}  // namespace divore2
