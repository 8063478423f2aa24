// The item pages over HTTP: the fall-backs of unknown and fixed items, the code-path finder,
// the data pages, and the revisions clean-up that only an administrator may run.
#include <gtest/gtest.h>

#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1 {
namespace {

using ::tessim::testing::Client;
using testing::logIn;
using testing::Site;

using testing::kFormType;

// Saves a node with the given fields (Qarn text lines); its id.
std::string add(divore2::Db& db, const std::string& fields) {
  // The fields text is parsed into one graph before saving, so a single string of Qarn lines sets
  // every field of the node.
  qarn::Graph item = qarn::FromString(fields);
  EXPECT_TRUE(db.Add(item).ok()) << fields;
  // The id is read back from the same graph after Add, so the store must set it there; callers
  // link other nodes through it.
  return item.Node("id").String();
}

TEST(ItemPages, FallbacksPathsDataAndCleanId) {
  Site site(true);
  // The server's log is printed when the site fails to start, since nothing else would show why.
  ASSERT_TRUE(site.serving()) << site.log();
  // The test opens the site's own store file, so what it saves here is what the server reads, and
  // the revision counts checked later are the server's own.
  auto opened = divore2::Open(site.home() + "/data/qd.db");
  ASSERT_TRUE(opened.ok());
  divore2::Db& db = *opened.value;
  // Pump below the root and Motor below it, both by their own in fields (the code path).
  std::string pump = add(db, "x1 Pump\ny m\nx0 pump\nin 1");
  qarn::Graph doc = qarn::FromString("x1 Motor\ny m\nx0 motor\nin " + pump);
  doc.Set("doc", std::string("# Ratings\n\n## Power\n\nTwo kilowatts.\n"));
  ASSERT_TRUE(db.Add(doc).ok());
  std::string motor = doc.Node("id").String();
  // Updating the title after the add gives Motor two revisions, the count every case expects until
  // the administrator's clean; the old title then shows on the revisions page as ">Motor<".
  qarn::Graph changed = divore2::RecordView(db).GetId(motor);
  changed.Set("x1", std::string("Motor 2"));
  ASSERT_TRUE(db.Update(changed).ok());
  // Bob gets the engineer acl, so a logged-in user without administrator rights can try the clean.
  qarn::Graph bob = qarn::FromString("user bob\npassword bobs-secret\nacl engineer");
  ASSERT_TRUE(db.AddUser(bob, "admin").ok());

  // Each login returns that user's cookie header, which is sent as is with the requests below.
  std::string admin = logIn(site), engineer = logIn(site, "bob", "bobs-secret");
  ASSERT_NE(admin.find("userid="), std::string::npos);
  ASSERT_NE(engineer.find("userid="), std::string::npos);

  // Each case is a request, the texts its reply must and must not hold, and Motor's revision count
  // read from the store afterwards.
  struct Case {
    const char* name;
    std::string method, path, who, body;
    std::vector<std::string> shown, absent;
    size_t revisions;  // of Motor afterwards
  } cases[] = {
      {.name = "unknown item", .method = "GET", .path = "/item/0123456789abcdef", .who = admin,
       .body = "", .shown = {"/notfound?purl="}, .absent = {"itemTitle"}, .revisions = 2},
      {"root", "GET", "/item/1", admin, "", {"window.location.replace(\"/\")"}, {"itemTitle"}, 2},
      {"trash", "GET", "/item/3", admin, "", {"window.location.replace(\"/trash\")"}, {"itemTitle"}, 2},
      {"item", "GET", "/item/" + motor, admin, "", {"Motor 2", "Code: motor", "Two kilowatts."}, {"/notfound"}, 2},
      {"code path", "GET", "/item/s/pump/motor", admin, "", {"url=/item/" + motor + "\""}, {}, 2},
      {"code path of nothing", "GET", "/item/s/pump/nosuch", admin, "", {"url=/item/?\""}, {}, 2},
      {"data", "GET", "/item/data/" + motor, admin, "", {"ratings", "power"}, {"Two kilowatts"}, 2},
      {"data at a path", "GET", "/item/data/" + motor + "/ratings", admin, "", {"power"}, {"ratings"}, 2},
      {"data view", "GET", "/item/data/view/" + motor, admin, "", {"href='/item/data/view/" + motor + "/ratings'"}, {}, 2},
      {"revisions", "GET", "/item/" + motor + "/revs", admin, "", {"Motor 2. Revisions", "Motor 2", ">Motor<"}, {}, 2},
      {"no clean button", "GET", "/item/" + motor + "/revs", admin, "", {"<!-- <form"}, {"All revisions removed"}, 2},
      {"clean by a GET", "GET", "/item/" + motor + "/revs?f=cleanID", admin, "", {}, {"All revisions removed"}, 2},
      {"clean by an engineer", "POST", "/item/" + motor + "/revs", engineer, "f=cleanID", {}, {"All revisions removed"}, 2},
      {"clean by the administrator", "POST", "/item/" + motor + "/revs", admin, "f=cleanID",
       {"All revisions removed except the last one."}, {">Motor<"}, 1},
  };
  // The cases run in order against one store, and only the last one changes it; moved earlier, its
  // drop to one revision would break every later count of two.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // POST requests get the form content type in front of the cookie header, so both travel in one
    // header block.
    auto r = k.method == "GET" ? Client(site.port()).Request("GET", k.path, k.who)
                               : Client(site.port()).Request("POST", k.path, kFormType + k.who, k.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (const std::string& s : k.shown) EXPECT_NE(r->body.find(s), std::string::npos) << s << "\n" << r->body;
    for (const std::string& s : k.absent) EXPECT_EQ(r->body.find(s), std::string::npos) << s << "\n" << r->body;
    // Reading the count after every case shows that the clean by a GET and the clean by an
    // engineer left both revisions in place.
    EXPECT_EQ(static_cast<size_t>(divore2::RecordView(db).Revisions(motor).Len()), k.revisions);
  }
  EXPECT_TRUE(db.Close().ok());
}

}  // namespace
}  // namespace vantor::zarvoqd1
