// qdserver serving the shipped trees, compiled in and installed on disk: the static files
// with their types, the login for visitors, and the configuration that is never served.
#include <gtest/gtest.h>

#include <filesystem>

#include "qarn/text.h"
#include "testing/paths.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1 {
namespace {

using ::tessim::testing::Client;
using testing::logIn;
using testing::Site;

// Pages a user opens, with the texts each must show and must not.
struct PageCase {
  const char* name;
  std::string path;
  std::vector<std::string> shown, absent;
};

void expectPages(const Site& site, const std::string& jar, const std::vector<PageCase>& cases) {
  for (const PageCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Client(site.port()).Request("GET", k.path, jar);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (const std::string& s : k.shown) EXPECT_NE(r->body.find(s), std::string::npos) << s << "\n" << r->body;
    for (const std::string& s : k.absent) EXPECT_EQ(r->body.find(s), std::string::npos) << s;
  }
}

class Served : public ::testing::TestWithParam<bool> {};

TEST_P(Served, StaticFilesLoginAndNoConfiguration) {
  Site site(GetParam());
  ASSERT_TRUE(site.serving()) << site.log();
  Client c(site.port());

  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {.path = "/static/icons/risk/2B.svg", .status = 200, .type = "image/svg+xml"},
      {"/static/style.css", 200, "text/css; charset=utf-8"},
      {"/static/upload.js", 200, "text/javascript; charset=utf-8"},
      {"/static/mathjax/tex-svg.js", 200, "text/javascript; charset=utf-8"},
      {"/static/fonts/OpenSans/open-sans-latin-400-normal.woff2", 200, "font/woff2"},
      {"/favicon.ico", 200, nullptr},
      {"/static/nosuch.css", 404, nullptr},
      {"/static/icons", 404, nullptr},
      {"/static/.conf/config.qarn", 404, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = c.Request("GET", k.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.type) EXPECT_EQ(r->header("Content-Type"), k.type);
    if (k.status == 200) EXPECT_FALSE(r->header("ETag").empty());
  }

  // A visitor is sent to the login before any page, and gets the login page.
  auto item = c.Request("GET", "/item/abc?f=del&delId=1");
  EXPECT_EQ(item->status, 302);
  EXPECT_EQ(item->header("Location"), "/login?redirect=/item/abc");
  auto login = c.Request("GET", "/login");
  EXPECT_EQ(login->status, 200);
  EXPECT_NE(login->body.find("name=\"Password\""), std::string::npos);

  // The configuration is never served: not to a visitor, not to a user.
  std::string jar = logIn(site);
  ASSERT_NE(jar.find("userid="), std::string::npos) << site.log();
  for (const char* path : {"/.conf/config.qarn", "/.conf/context.qarn", "/.conf/", "/static/../.conf/config.qarn",
                           "/%2e%63onf/config.qarn"}) {
    SCOPED_TRACE(path);
    for (const std::string& who : {std::string(), jar}) {
      auto r = Client(site.port()).Request("GET", path, who);
      ASSERT_TRUE(r);
      EXPECT_NE(r->status, 200);
      EXPECT_EQ(r->body.find("templates"), std::string::npos);
      EXPECT_EQ(r->body.find("header"), std::string::npos);
    }
  }
}

// The upload answer is one line of document markup per stored file: an image reference, or a
// link to the file under its name.
TEST_P(Served, UploadAnswerIsWholeMarkup) {
  Site site(GetParam());
  ASSERT_TRUE(site.serving()) << site.log();
  std::string jar = logIn(site);
  ASSERT_NE(jar.find("userid="), std::string::npos) << site.log();
  const std::string md5 = "6cd3556deb0da54bca060b4c39479839";  // "Hello, world!"
  struct Case {
    const char* file;
    std::string answer;
  } cases[] = {
      {.file = "pwn1.txt", .answer = "[pwn1](/file/" + md5 + ".txt?fileName=pwn1)\n\n"},
      {"Plan.PDF", "[Plan](/file/" + md5 + ".PDF?fileName=Plan)\n\n"},
      {"pixel.png", "![pixel](/file/" + md5 + ".png width:50%)\n\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    auto r = Client(site.port()).Request(
        "POST", "/upload.htm",
        std::string(::tessim::testing::kSameOrigin) + std::string(::tessim::testing::kMultipartType) + jar,
        ::tessim::testing::Multipart({{"UploadFiles", "", "true"}, {"file", k.file, "Hello, world!"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.answer);
  }
}


// The form operation of the page head runs for a logged-in user's POST only, before the
// page body, and takes the author from the session.
TEST(FormOperations, OnlyALoggedInUsersPostRunsThem) {
  Site site(false, testing_paths::Source("src/vantor/zarvoqd1/testdata/pages"));
  ASSERT_TRUE(site.serving()) << site.log();
  auto db = divore2::Open(site.home() + "/data/qd.db");
  ASSERT_TRUE(db.ok());
  auto add = [&](const std::string& title) {
    qarn::Graph item = qarn::FromString("x1 " + title + "\ny m\nin 1\n_rel_y -");
    EXPECT_TRUE(db.value->Add(item).ok());
    return item.Node("id").String();
  };
  std::string a = add("Alpha"), b = add("Beta"), c = add("Gamma");

  std::string admin = logIn(site);
  ASSERT_NE(admin.find("userid="), std::string::npos);
  const std::string& kForm = testing::kFormType;

  struct Case {
    const char* name;
    std::string method, who, body;
    std::string id;         // the node to look at afterwards
    std::string title;      // its title then ("" : not live)
    std::string inPage;     // a text the page body shows
  } cases[] = {
      {.name = "added by a POST", .method = "POST", .who = admin,
       .body = "f=add&obj.x1=Delta&obj.y=m&obj.u=mallory&obj1.y=-&obj1.in=1&obj1.out=%24obj.id",
       .id = "", .title = "", .inPage = "Delta"},
      {"not added by a GET", "GET", admin, "f=add&obj.x1=Epsilon&obj.y=m&obj1.y=-&obj1.in=1&obj1.out=%24obj.id", "", "", ""},
      {"not deleted by a GET", "GET", admin, "f=del&delId=" + a, a, "Alpha", "Alpha"},
      {"not deleted by a visitor", "POST", "", "f=del&delId=" + a, a, "Alpha", ""},
      {"deleted by a POST", "POST", admin, "f=del&delId=" + a, a, "", ""},
      {"moved to the trash", "POST", admin, "f=move&srcId=" + b + "&destId=3&rel=-", b, "Beta", ""},
      {"updated and unlocked", "POST", admin, "f=upd&id=" + c + "&obj.id=" + c + "&obj.x1=Gamma2", c, "Gamma2", "Gamma2"},
      {"print is no operation", "POST", admin, "f=print&delId=" + c, c, "Gamma2", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string target = "/item/1";
    std::optional<::tessim::testing::Reply> r;
    if (k.method == "GET") {
      r = Client(site.port()).Request("GET", target + "?" + k.body, k.who);
    } else {
      r = Client(site.port()).Request("POST", target, kForm + k.who, k.body);
    }
    ASSERT_TRUE(r);
    if (k.who.empty()) {
      EXPECT_EQ(r->status, 302);
    } else {
      EXPECT_EQ(r->status, 200);
    }
    if (!k.inPage.empty()) EXPECT_NE(r->body.find(k.inPage), std::string::npos) << r->body;
    if (!k.id.empty()) EXPECT_EQ(divore2::RecordView(*db.value).GetId(k.id).Node("x1").String(), k.title);
  }
  // The saved object's author is the session's user, never a posted one.
  qarn::Graph added = divore2::RecordView(*db.value).Query("select id from current where x1 = ?1", {{"Delta"}});
  ASSERT_EQ(added.Len(), 1);
  EXPECT_EQ(added.Out()[0].Node("u").String(), "admin");
  EXPECT_EQ(divore2::RecordView(*db.value).Query("select id from current where x1 = ?1", {{"Epsilon"}}).Len(), 0);
  EXPECT_EQ(divore2::NavigationView(*db.value).RelatedDown("3", "-", "", "").Len(), 1);
  EXPECT_TRUE(db.value->Close().ok());
}

// The top-level pages of a logged-in user: search by title and by id with the text bound
// literally, the finder's text list, the trash's delete button, and request values escaped.
TEST(TopLevelPages, SearchTrashAndNotFound) {
  Site site(true);
  ASSERT_TRUE(site.serving()) << site.log();
  auto db = divore2::Open(site.home() + "/data/qd.db");
  ASSERT_TRUE(db.ok());
  auto add = [&](const std::string& title, const std::string& in, const std::string& y = "m") {
    qarn::Graph item = qarn::FromString("y " + y + "\nin " + in + "\n_rel_y -");
    item.Set("x1", title);
    EXPECT_TRUE(db.value->Add(item).ok());
    return item.Node("id").String();
  };
  std::string quoted = add("O'Brien's pump", "1"), other = add("Valve", "1"), trashed = add("Old seal", "3");
  std::string action = add("Call Brien", "1", "a");

  std::string jar = logIn(site);
  ASSERT_NE(jar.find("userid="), std::string::npos) << site.log();
  const std::string& kForm = testing::kFormType;

  expectPages(site, jar, {
      {"title with a quote", "/search?q=O%27Brien", {"/item/" + quoted + "\"", "O&#39;Brien&#39;s pump"}, {"/item/" + other + "\""}},
      {"SQL in the text is a text", "/search?q=%27%20or%20%271%27%3D%271", {"<h5>Titles</h5>"}, {"/item/" + other + "\""}},
      {"by id", "/search?q=" + other, {"/item/" + other + "\""}, {"/item/" + quoted + "\""}},
      {"finder list", "/search_csv.txt?q=brien", {action + "|---|Call Brien (a)\n" + quoted + "|---|O'Brien's pump (m)\n"}, {"Valve"}},
      {"finder list of one kind", "/search_csv.txt?q=brien&y=a", {action + "|---|Call Brien (a)"}, {"O'Brien"}},
      {"finder list without a match", "/search_csv.txt?q=nosuchtitle", {}, {"|---|", "Empty content"}},
      {"trash lists its children", "/trash", {"Old seal", "name=\"delId\" value=\"" + trashed + "\""}, {"Valve"}},
      {"search value escaped", "/search?q=%3Cscript%3Ex%3C%2Fscript%3E", {"&lt;script&gt;x&lt;/script&gt;"}, {"<script>x</script>"}},
      {"not found escaped", "/notfound?purl=%3Cscript%3Ex%3C%2Fscript%3E", {"Not found: &lt;script&gt;"}, {"<script>x</script>"}},
      {"unknown top-level name goes to not found", "/nosuchpage", {"/notfound?purl="}, {}},
  });
  EXPECT_EQ(divore2::RecordView(*db.value).GetId(quoted).Node("x1").String(), "O'Brien's pump");

  // The trash's delete button tombstones the node; a GET of the same form does not.
  ASSERT_TRUE(Client(site.port()).Request("GET", "/trash?f=del&delId=" + trashed, jar));
  EXPECT_EQ(divore2::RecordView(*db.value).GetId(trashed).Node("x1").String(), "Old seal");
  auto del = Client(site.port()).Request("POST", "/trash", kForm + jar, "f=del&delId=" + trashed);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(divore2::RecordView(*db.value).GetId(trashed).Node("x1").String(), "");
  EXPECT_EQ(del->body.find("Old seal"), std::string::npos);
  EXPECT_TRUE(db.value->Close().ok());
}

// The document views of a live node and of its revision: the revision is marked immutable and
// signed; the print views carry the title and the document; a section is found by its path.
TEST(DocumentViews, LiveRevisionPrintAndSection) {
  Site site(true);
  ASSERT_TRUE(site.serving()) << site.log();
  auto db = divore2::Open(site.home() + "/data/qd.db");
  ASSERT_TRUE(db.ok());
  qarn::Graph item = qarn::FromString("y i\nin 1\n_rel_y -");
  item.Set("x1", std::string("Pump manual"));
  item.Set("doc", std::string("# Intro\n\nThe pump moves water.\n\n# Service\n\nOil every week.\n"));
  ASSERT_TRUE(db.value->Add(item).ok());
  std::string id = item.Node("id").String();
  std::string uid = divore2::RecordView(*db.value).GetId(id).Node("uid").String();
  ASSERT_FALSE(uid.empty());
  ASSERT_NE(uid, id);

  std::string jar = logIn(site);
  ASSERT_NE(jar.find("userid="), std::string::npos) << site.log();

  expectPages(site, jar, {
      {"live view", "/doc/" + id, {"Pump manual", "The pump moves water.", "Oil every week.", "class=\"sidebar\""}, {"Immutable", "MD5 signature"}},
      {"revision view", "/doc/" + uid, {"Pump manual", "Immutable", "MD5 signature: ", "UID: " + uid, "/doc/" + uid + "/print"}, {"class=\"sidebar\""}},
      {"clean view", "/doc/" + id + "/clean", {"Pump manual", "The pump moves water."}, {"navbar"}},
      {"page box", "/doc/" + id + "/page", {"page-box", "Oil every week."}, {}},
      {"side links", "/doc/" + id + "/side", {"Component tree", "/item/" + id + "/ft", "Oil every week."}, {}},
      {"print", "/doc/" + id + "/print", {"paged.polyfill.js", "tex-svg.js", "Pump manual", "Oil every week."}, {"cdn", "https://"}},
      {"landscape print", "/doc/" + id + "/print/a4l", {"297mm 210mm", "/static/mathjax/tex-svg.js", ">Pump manual<", "Oil every week."}, {"cdn", "https://"}},
      {"section", "/doc/" + id + "/service", {"Oil every week.", "?f=print"}, {"The pump moves water."}},
      {"section printed", "/doc/" + id + "/service?f=print", {"Pump manual (partial)", "Oil every week.", "paged.polyfill.js"}, {"The pump moves water."}},
  });
  EXPECT_TRUE(db.value->Close().ok());
}

// The print heads name the operator's logo only once it is uploaded, and never to a visitor,
// who may not load uploads: a fresh site's prints ask for no missing file.
TEST(PrintHeads, NameTheUploadedLogoOnlyWhenThereIsOne) {
  Site site(true);
  ASSERT_TRUE(site.serving()) << site.log();
  std::string jar = logIn(site);
  ASSERT_NE(jar.find("userid="), std::string::npos) << site.log();
  const std::string logo = "url(/file/logo.png)";
  const std::vector<std::string> prints = {"/doc/1/print", "/item/1/events?f=print", "/info/faq.md?t=print"};
  for (const std::string& path : prints) {
    expectPages(site, jar, {{"no logo yet", path, {"@top-left"}, {logo}}});
  }
  std::filesystem::create_directories(site.home() + "/app/file");
  std::filesystem::copy_file(testing_paths::Source("src/vantor/zarvoqd1/testdata/pages/file/logo.png"),
                             site.home() + "/app/file/logo.png");
  for (const std::string& path : prints) expectPages(site, jar, {{"uploaded logo", path, {logo}, {}}});
  expectPages(site, "", {{"visitor", prints.back(), {"@top-left"}, {logo}}});
}

// Every help page opens, for a visitor as for a user, and every file it names exists.
TEST(HelpPages, OpenWithEveryFileTheyName) {
  Site site(true);
  ASSERT_TRUE(site.serving()) << site.log();
  const char* pages[] = {"/info",          "/info/es",          "/info/about.htm",   "/info/risk-old.htm",
                         "/info/start.md", "/info/manual/index.md", "/info/types.md", "/info/features.md",
                         "/info/md.md",    "/info/risk.md",     "/info/es/risk.md",  "/info/fmea.md",
                         "/info/checklists.md", "/info/es/checklists.md", "/info/iso9001.md", "/info/io.md",
                         "/info/faq.md",   "/info/issues.md"};
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    auto r = Client(site.port()).Request("GET", page);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_GT(r->body.size(), 200u);
    // Every local address in src or href answers.
    for (const char* attr : {"src=\"/", "href=\"/"}) {
      for (size_t at = r->body.find(attr); at != std::string::npos; at = r->body.find(attr, at + 1)) {
        size_t from = at + std::string(attr).size() - 1;
        std::string url = r->body.substr(from, r->body.find('"', from) - from);
        if (url.starts_with("/info") || url.starts_with("/static") || url == "/favicon.ico") {
          SCOPED_TRACE(url);
          auto f = Client(site.port()).Request("GET", url);
          ASSERT_TRUE(f);
          EXPECT_EQ(f->status, 200);
        }
      }
    }
  }
  EXPECT_NE(Client(site.port()).Request("GET", "/info/about.htm")->body.find("version 1.0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CompiledInAndOnDisk, Served, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CompiledIn" : "OnDisk"; });

}  // namespace
}  // namespace vantor::zarvoqd1
