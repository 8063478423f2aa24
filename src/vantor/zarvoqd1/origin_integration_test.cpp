// Every request that changes something, posted as a page of another origin would post it (the
// browser sends the logged-in user's cookies along, SameSite=Lax does not tell ports apart):
// refused with 403 and nothing changed; the same request from the site's own page passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1 {
namespace {

using ::tessim::testing::Client;
using ::tessim::testing::Multipart;
using ::tessim::testing::Reply;
using testing::logIn;
using testing::Site;
namespace fs = std::filesystem;

// Header lines end in CRLF, so the cookie header can be appended straight after them.
const std::string kUrlEncoded = "Content-Type: application/x-www-form-urlencoded\r\n";
// The multipart content type for the upload and import requests.
const std::string kMultipartForm(::tessim::testing::kMultipartType);

// A request that changes something, and how to see that it did.
struct ChangingRequest {
  std::string path, headers, body;  // headers: the content type and cookies, no origin
  // done reads the store or the reply to tell whether the change happened; the log-in case can
  // only tell from the reply's cookies.
  std::function<bool(const Reply&)> done;
};

class SameOrigin : public ::testing::Test {
 protected:
  // One site serves both tests of the suite, so its store keeps whatever earlier requests made;
  // unique titles keep the checks apart.
  static void SetUpTestSuite() { site_ = new Site(true); }
  static void TearDownTestSuite() { delete site_; }

  // The store is opened anew for every test and closed in TearDown.
  void SetUp() override {
    ASSERT_TRUE(site_->serving()) << site_->log();
    auto opened = divore2::Open(site_->home() + "/data/qd.db");
    ASSERT_TRUE(opened.ok());
    db_ = opened.value;
    admin_ = logIn(*site_);
    ASSERT_NE(admin_.find("userid="), std::string::npos);
  }
  void TearDown() override {
    // db_ is checked because SetUp may stop at an assertion before opening it.
    if (db_) EXPECT_TRUE(db_->Close().ok());
  }

  // made_ counts up within a test, so the first call with "Added" gives "Added 1".
  std::string unique(const std::string& what) { return what + " " + std::to_string(++made_); }
  // The new item goes below in, the root by default; its id is read from the graph after Add.
  std::string item(const std::string& title, const std::string& in = "1") {
    qarn::Graph g = qarn::FromString("y m\nin " + in + "\n_rel_y -");
    g.Set("x1", title);
    EXPECT_TRUE(db_->Add(g).ok());
    return g.Node("id").String();
  }
  // Lists the items related below upper by rel and looks for id among them.
  bool below(const std::string& upper, const std::string& rel, const std::string& id) {
    qarn::Graph list = divore2::NavigationView(*db_).RelatedDown(upper, rel, "", "");
    for (const qarn::Graph& g : list.Out()) {
      if (g.Node("id").String() == id) return true;
    }
    return false;
  }
  bool titled(const std::string& title) {
    // A row whose current title matches, passed as a bound parameter, means such an item exists.
    return divore2::RecordView(*db_).Query("select id from current where x1 = ?1", qarn::VarTexts{{title}}).Len() > 0;
  }
  int64_t revisions(const std::string& id) { return divore2::RecordView(*db_).Revisions(id).Len(); }
  // An item with two revisions.
  std::string revised() {
    std::string id = item(unique("Revised"));
    qarn::Graph g = qarn::FromString("id " + id + "\nx1 revised");
    // Updating by id with a new title makes the second revision that the clean requests must
    // remove.
    EXPECT_TRUE(db_->Update(g).ok());
    EXPECT_EQ(revisions(id), 2);
    return id;
  }
  // Every file in the upload directory is compared byte for byte with the sent text; a missing
  // directory sets ec and gives false instead of throwing.
  bool stored(const std::string& bytes) {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(site_->home() + "/app/file", ec)) {
      std::ifstream in(f.path(), std::ios::binary);
      if (std::string(std::istreambuf_iterator<char>(in), {}) == bytes) return true;
    }
    return false;
  }

  // The changing requests, each made afresh by its function.
  std::vector<std::pair<const char*, std::function<ChangingRequest()>>> changes() {
    // The cookie header is copied into a local so that every lambda captures it by value.
    const std::string admin = admin_;
    return {
        {"add",
         [=, this] {
           std::string t = unique("Added");
           // obj1 is a link from item 1 whose out refers to the new object through $obj.id, with
           // the dollar sign percent-encoded as %24.
           return ChangingRequest{"/item/1", kUrlEncoded + admin,
                         "f=add&obj.x1=" + t + "&obj.y=m&obj1.y=-&obj1.in=1&obj1.out=%24obj.id",
                         [=, this](const Reply&) { return titled(t); }};
         }},
        {"edit",
         [=, this] {
           std::string id = item(unique("Edited")), t = unique("Changed");
           return ChangingRequest{"/item/" + id, kUrlEncoded + admin, "f=upd&id=" + id + "&obj.id=" + id + "&obj.x1=" + t,
                         [=, this](const Reply&) { return divore2::RecordView(*db_).GetId(id).Node("x1").String() == t; }};
         }},
        {"delete",
         [=, this] {
           std::string id = item(unique("Deleted"));
           // Deletion is seen as the item's title no longer being found.
           return ChangingRequest{"/trash", kUrlEncoded + admin, "f=del&delId=" + id,
                         [=, this](const Reply&) { return divore2::RecordView(*db_).GetId(id).Node("x1").String().empty(); }};
         }},
        {"move to the trash",
         [=, this] {
           std::string id = item(unique("Moved"));
           // Item 3 is the trash, so the move counts when the item shows up below 3 by "-".
           return ChangingRequest{"/item/1", kUrlEncoded + admin, "f=move&srcId=" + id + "&destId=3&rel=-",
                         [=, this](const Reply&) { return below("3", "-", id); }};
         }},
        {"copy a tree",
         [=, this] {
           std::string dest = item(unique("Destination")), src = item(unique("Source"));
           // The copy counts when dest gains any child by "*".
           return ChangingRequest{"/item/" + dest, kUrlEncoded + admin, "f=copyTree&dest=" + dest + "&src=" + src + "&link=*",
                         [=, this](const Reply&) { return divore2::NavigationView(*db_).RelatedDown(dest, "*", "", "").Len() > 0; }};
         }},
        {"add a user",
         [=, this] {
           std::string name = "user" + std::to_string(++made_);
           return ChangingRequest{"/admin/users", kUrlEncoded + admin,
                         "f=addUser&obj.user=" + name + "&obj.password=pw&obj.acl=admin",
                         [=, this](const Reply&) { return db_->GetUser(name).Node("user").String() == name; }};
         }},
        {"delete a user",
         [=, this] {
           std::string name = "user" + std::to_string(++made_);
           // The user is added straight into the store, so the request has someone to delete.
           EXPECT_TRUE(db_->AddUser(qarn::FromString("user " + name + "\npassword pw"), "admin").ok());
           return ChangingRequest{"/admin/users", kUrlEncoded + admin, "f=delUser&delId=" + name,
                         [=, this](const Reply&) { return db_->GetUser(name).Node("user").String().empty(); }};
         }},
        {"clean the database",
         [=, this] {
           // revised() leaves two revisions; both clean requests count only when they drop that to
           // one.
           std::string id = revised();
           return ChangingRequest{"/admin", kUrlEncoded + admin, "f=cleanDB",
                         [=, this](const Reply&) { return revisions(id) == 1; }};
         }},
        {"clean an item's revisions",
         [=, this] {
           std::string id = revised();
           return ChangingRequest{"/item/" + id + "/revs", kUrlEncoded + admin, "f=cleanID",
                         [=, this](const Reply&) { return revisions(id) == 1; }};
         }},
        {"upload",
         [=, this] {
           std::string bytes = unique("uploaded bytes");
           // The uploaded bytes are unique, so stored() can find them only if this request wrote
           // them.
           return ChangingRequest{"/upload.htm", kMultipartForm + admin,
                         Multipart({{"UploadFiles", "", "true"}, {"file", "note.txt", bytes}}),
                         [=, this](const Reply&) { return stored(bytes); }};
         }},
        {"import",
         [=, this] {
           std::string upper = item(unique("Import target")), t = unique("Imported");
           // The CSV has a title header and one row, imported below upper by "-" as objects.
           return ChangingRequest{"/import", kMultipartForm + admin,
                         Multipart({{"id", "", upper}, {"link", "", "-"}, {"y", "", "m"},
                                    {"file", "rows.csv", "title\n" + t + "\n"}}),
                         [=, this](const Reply&) { return titled(t); }};
         }},
        {"log out",
         [=, this] {
           // A separate session is logged in so that logging it out leaves admin_ usable; the
           // logout counts when a GET of / with that session gets a 302.
           std::string jar = logIn(*site_);
           EXPECT_NE(jar.find("userid="), std::string::npos);
           return ChangingRequest{"/", kUrlEncoded + jar, "Logout=1", [=, this](const Reply&) {
                           auto r = Client(site_->port()).Request("GET", "/", jar);
                           return r && r->status == 302;
                         }};
         }},
        {"log in",
         [] {
           // Logging in sends no cookies at all; it counts when the reply sets a userid cookie.
           return ChangingRequest{"/", kUrlEncoded, "User=admin&Password=" + testing::kAdminPassword + "&Login=Login",
                         [](const Reply& r) { return r.cookieHeader().find("userid=") != std::string::npos; }};
         }},
    };
  }

  static Site* site_;
  std::shared_ptr<divore2::Db> db_;
  std::string admin_;
  // made_ starts at zero in each test, since each test gets a new fixture.
  int made_ = 0;
};

Site* SameOrigin::site_ = nullptr;

// The client reaches the site as "http://test" (its Host header).
TEST_F(SameOrigin, ChangesFromAnotherOriginAreRefused) {
  const std::pair<const char*, std::string> refused[] = {
      {"another port", "Origin: http://test:8081\r\n"},
      {"another host", "Origin: http://evil.example\r\n"},
      {"another scheme", "Origin: https://test\r\n"},
      {"an opaque origin", "Origin: null\r\n"},
      {"a referer of another port", "Referer: http://test:8081/item/1\r\n"},
      {"another origin with our referer", "Origin: http://test:8081\r\nReferer: http://test/item/1\r\n"},
      {"neither header", ""},
  };
  const std::pair<const char*, std::string> passed[] = {
      {"our origin", "Origin: http://test\r\n"},
      {"our referer", "Referer: http://test/item/1\r\n"},
  };
  for (const auto& [name, make] : changes()) {
    SCOPED_TRACE(name);
    // One request serves every refused header, since a refused send must change nothing and done
    // must stay false each time.
    ChangingRequest c = make();
    for (const auto& [from, header] : refused) {
      SCOPED_TRACE(from);
      auto r = Client(site_->port()).Request("POST", c.path, header + c.headers, c.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403) << r->body.substr(0, 200);
      // No cookie may be set on refusal, which matters for the log-in and log-out cases.
      EXPECT_TRUE(r->all("Set-Cookie").empty());
      EXPECT_FALSE(c.done(*r));
    }
    for (const auto& [from, header] : passed) {
      SCOPED_TRACE(from);
      // A new request is made for each passed header, because the first pass has already made its
      // change, for example deleted the item.
      ChangingRequest again = make();
      auto r = Client(site_->port()).Request("POST", again.path, header + again.headers, again.body);
      ASSERT_TRUE(r);
      EXPECT_NE(r->status, 403);
      EXPECT_TRUE(again.done(*r)) << r->status << " " << r->body.substr(0, 200);
    }
  }
  // Nothing of the refused uploads stayed on disk.
  std::error_code ec;
  // Refused multipart posts must leave no temporary files behind; a missing directory also passes.
  EXPECT_TRUE(!fs::exists(site_->home() + "/app/.tmp") || fs::is_empty(site_->home() + "/app/.tmp", ec));
  // The server logs each refusal with its method and path.
  EXPECT_NE(site_->log().find("refused a request from another origin: POST /item/1"), std::string::npos);
}

// Reading pages needs no origin: links, bookmarks and typed addresses send none.
TEST_F(SameOrigin, ReadsComeFromAnywhere) {
  std::string id = item(unique("Read"));
  // A GET with no Origin and one with a foreign Origin must both get the page.
  for (const std::string& header : {std::string(), std::string("Origin: http://evil.example\r\n")}) {
    SCOPED_TRACE(header);
    auto r = Client(site_->port()).Request("GET", "/item/" + id, header + admin_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace vantor::zarvoqd1
