// The application in a real browser: Debian's Chromium driven by playwright-core
// (testdata/browser_driver.js), one browser for every case, against qdserver serving the
// compiled-in trees in a home of its own. Each case checks that its pages met no console
// error, no failed request and no missing file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "qarn/format.h"
#include "qarn/text.h"
#include "vantor/divore2/views.h"
#include "vantor/zarvoqd1/testing_browser.h"

namespace vantor::zarvoqd1 {
namespace {

using nlohmann::json;
using testing::addItem;
using testing::InBrowser;
using testing::Site;

// A visitor without a login asks for pages that carry delete or move operations, and each request
// must land on the login page. Afterwards the store is read back to show that none of these
// operations ran.
TEST_F(InBrowser, AVisitorIsSentToTheLoginAndNoOperationRuns) {
  ASSERT_FALSE(pump_.empty());
  std::string del = "/item/" + pump_ + "?f=del&delId=" + pump_;
  // The redirect keeps only the path and drops the query: "/item/<id>?f=del..." lands on
  // "/login?redirect=/item/<id>". The login page itself answers with its query untouched.
  struct Case {
    std::string path;
    std::string landed;
  } cases[] = {
      {.path = del, .landed = "/login?redirect=/item/" + pump_},
      {"/?f=del&delId=" + pump_, "/login?redirect=/"},
      {"/trash?f=move&srcId=" + pump_ + "&destId=3&rel=-", "/login?redirect=/trash"},
      {"/login?f=del&delId=" + pump_, "/login?f=del&delId=" + pump_},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    json v = run("visitorSentToLogin", {{"path", k.path}});
    EXPECT_EQ(v.value("url", ""), k.landed);
    EXPECT_EQ(v.value("form", 0), 1);
  }
  auto db = divore2::Open(site_->home() + "/data/qd.db");
  ASSERT_TRUE(db.ok());
  // pump_ still titled "Pump" and nothing related under "3" with "-" show that neither the delete
  // nor the move took effect.
  EXPECT_EQ(divore2::RecordView(*db.value).GetId(pump_).Node("x1").String(), "Pump");
  EXPECT_EQ(divore2::NavigationView(*db.value).RelatedDown("3", "-", "", "").Len(), 0);
  EXPECT_TRUE(db.value->Close().ok());
}

// A page that submits the add form as it loads: from another origin (another port of the same
// host) the browser sends the user's login along and the site refuses the post, saving
// nothing; from the site's own origin it saves the item.
TEST_F(InBrowser, OnlyTheSitesOwnPagesChangeIt) {
  // One port above the site's gives another origin on the same host, so the same post runs once
  // cross-origin and once same-origin.
  struct Case {
    const char* name;
    int port;
    int status;
  } cases[] = {
      {.name = "another port", .port = site_->port() + 1, .status = 403},
      {"the site's own origin", site_->port(), 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string title = std::string("Posted from ") + k.name;
    json fields = {{"f", "add"}, {"obj.x1", title}, {"obj.y", "m"}, {"obj1.y", "-"}, {"obj1.in", "1"}, {"obj1.out", "$obj.id"}};
    json answer = browser_->Run("postFromAPage", site_->url(""),
                                {{"user", "admin"}, {"password", testing::kAdminPassword}, {"port", k.port},
                                 {"path", "/item/1"}, {"fields", fields}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.value("error", "");
    json v = answer.value("values", json::object());
    EXPECT_EQ(v.value("status", 0), k.status);
    EXPECT_EQ(v.value("origin", ""), "http://127.0.0.1:" + std::to_string(k.port));
    EXPECT_TRUE(v.value("login", false)) << "the browser sent the login along";
    json problems = json::array();
    // For the refused post, the driver is expected to report exactly the 403 status and its
    // console message. The accepted post must report no problems at all.
    if (k.status == 403) {
      problems = {"status 403: " + site_->url("/item/1"),
                  "console: Failed to load resource: the server responded with a status of 403 (Forbidden)"};
    }
    EXPECT_EQ(answer.value("problems", json::array()), problems);
    auto db = divore2::Open(site_->home() + "/data/qd.db");
    ASSERT_TRUE(db.ok());
    // The title names the case, so exactly one row exists when the post was accepted and none when
    // it was refused.
    EXPECT_EQ(divore2::RecordView(*db.value).Query("select id from current where x1 = ?1", qarn::VarTexts{{title}}).Len(),
              k.status == 200 ? 1 : 0);
    EXPECT_TRUE(db.value->Close().ok());
  }
}

// Logs in from each path and then out again. Logging in from "/login" lands on "/", and another
// page keeps its path. After logout the cookies are empty and the page goes to the login, with a
// redirect for non-login paths.
TEST_F(InBrowser, LogInLandOnTheAskedPageAndLogOut) {
  struct Case {
    const char* path;
    const char* landed;
    const char* afterLogout;
  } cases[] = {
      {.path = "/login", .landed = "/", .afterLogout = "/login"},
      {"/notfound?purl=x", "/notfound", "/login?redirect=/notfound"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    json v = run("loginAndLogout", {{"path", k.path}});
    EXPECT_EQ(v.value("landed", ""), k.landed);
    EXPECT_NE(v.value("cookiesIn", "").find("userid"), std::string::npos);
    // The default "x" makes a missing key fail instead of passing as empty.
    EXPECT_EQ(v.value("cookiesOut", "x"), "");
    EXPECT_EQ(v.value("afterLogout", ""), k.afterLogout);
  }
}

TEST_F(InBrowser, ReflectedRequestValuesStayText) {
  // If pasted raw into a page, this value would close an attribute, run a script and add an
  // element. Each case checks that it shows up only as literal text.
  const std::string probe = "\"><script>window.__probe=1</script><b id=probe>x</b>";
  // These characters are percent-escaped so the whole probe travels as one query value.
  const std::string sent = qarn::PercentEscape(probe, "\"<>/=&?#%+");
  struct Case {
    const char* values;
    std::string path;
    bool login;
    std::vector<std::string> fields, shown;
  } cases[] = {
      {.values = "message, redirect", .path = "/login?redirect=" + sent + "&message=" + sent, .login = false,
       .fields = {"#loginMessage", "#loginForm input[name=redirect]"}, .shown = {probe, probe}},
      {"purl", "/notfound?purl=" + sent, true, {"body"}, {"Not found: " + probe}},
      {"q", "/search?q=" + sent, true, {"form[action='/search'] input[name=q]"}, {probe}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.values);
    json v = run("reflectedValues", {{"path", k.path}, {"login", k.login}, {"fields", k.fields}});
    // The defaults are the failing values, so a missing key cannot pass: true for ran and -1 for
    // injected.
    EXPECT_FALSE(v.value("ran", true));
    EXPECT_EQ(v.value("injected", -1), 0);
    EXPECT_EQ(v.value("fields", json::array()), json(k.shown));
  }
}

TEST_F(InBrowser, TheSearchBoxFindsATitleWithAQuoteAndAnId) {
  std::string quoted = addItem(*site_, "O'Brien's pump"), other = addItem(*site_, "Gate valve");
  ASSERT_FALSE(quoted.empty());
  ASSERT_FALSE(other.empty());
  // The first query finds the apostrophe title. The second, quote-laden text, must match nothing
  // rather than everything. The third, an item id, finds that item by its id and no title.
  struct Case {
    std::string q;
    json titles, ids;
  } cases[] = {
      {.q = "O'Brien", .titles = {"O'Brien's pump"}, .ids = json::array()},
      {"' or '1'='1", json::array(), json::array()},
      {other, json::array(), {other}},
  };
  json queries = json::array();
  for (const Case& k : cases) queries.push_back(k.q);
  json results = run("search", {{"queries", queries}}).value("results", json::array());
  // Results come back in query order, so results[i] belongs to cases[i].
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(cases[i].q);
    EXPECT_EQ(results[i].value("url", ""), "/search");
    EXPECT_EQ(results[i].value("box", ""), cases[i].q);
    EXPECT_EQ(results[i]["titles"], cases[i].titles);
    EXPECT_EQ(results[i]["ids"], cases[i].ids);
  }
  auto db = divore2::Open(site_->home() + "/data/qd.db");
  ASSERT_TRUE(db.ok());
  // Both titles read back unchanged after the searches.
  EXPECT_EQ(divore2::RecordView(*db.value).GetId(quoted).Node("x1").String(), "O'Brien's pump");
  EXPECT_EQ(divore2::RecordView(*db.value).GetId(other).Node("x1").String(), "Gate valve");
  EXPECT_TRUE(db.value->Close().ok());
}

TEST_F(InBrowser, AnUnknownTopLevelNameLandsOnNotFound) {
  // The second path carries markup that must appear only as text on the not-found page.
  for (const char* path : {"/nosuchpage", "/no'such\"><img src=x onerror=window.__probe=1><b id=probe>x"}) {
    SCOPED_TRACE(path);
    json v = run("notFound", {{"path", path}});
    std::string asked = v.value("asked", "");
    // The expected text is built from the path the driver reports as asked, so however the browser
    // encoded the path, the two are compared alike.
    EXPECT_EQ(v.value("text", ""), "Not found: " + asked);
    EXPECT_TRUE(v.value("url", "").starts_with("/notfound?purl=")) << v.dump();
    EXPECT_FALSE(v.value("ran", true));
    EXPECT_EQ(v.value("injected", -1), 0);
  }
}

// Headers, a table and formulas in the live view, and the two print views laid out in pages.
TEST_F(InBrowser, ADocumentRendersAndPrints) {
  // Two top-level headings and one second-level heading, numbered "1.", "1.1." and "2.", plus two
  // formulas, one of them inside the table.
  const std::string doc =
      ".nh\n# Pump\n\nThe flow is $Q = \\frac{V}{t}$.\n\n## Head\n\n| Q | H |\n|---|---|\n| 1 | $h^2$ |\n\n"
      "# Service\n\nOil every week.\n";
  std::string id = addItem(*site_, "Pump manual", "1", doc);
  ASSERT_FALSE(id.empty());
  json v = run("documentView", {{"path", "/doc/" + id}});
  EXPECT_EQ(v["headers"], json({"1. Pump", "1.1. Head", "2. Service"}));
  // The cell holding $h^2$ adds no text to this list; it is counted under tableMath instead.
  EXPECT_EQ(v.value("cells", json::array()), json({"Q", "H", "1"}));
  EXPECT_EQ(v.value("math", 0), 2);
  EXPECT_EQ(v.value("tableMath", 0), 1);
  EXPECT_FALSE(v.value("tex", true));
  // Both print paths must lay out at least one page, with both formulas and the item title.
  for (const std::string& path : {"/doc/" + id + "/print", "/doc/" + id + "/print/a4l"}) {
    SCOPED_TRACE(path);
    json p = run("printView", {{"path", path}});
    EXPECT_GE(p.value("pages", 0), 1);
    EXPECT_EQ(p.value("math", 0), 2);
    EXPECT_EQ(p.value("title", ""), "Pump manual");
  }
}

// Two items are put under "3". Deleting one through the trash page's button must post to /trash
// and leave the other in place.
TEST_F(InBrowser, TheTrashDeletesAnItemThroughItsButton) {
  std::string seal = addItem(*site_, "Old seal", "3"), gasket = addItem(*site_, "Old gasket", "3");
  ASSERT_FALSE(seal.empty());
  ASSERT_FALSE(gasket.empty());
  json v = run("trashDelete", {{"id", seal}});
  EXPECT_EQ(v.value("before", 0), 1);
  EXPECT_EQ(v.value("method", ""), "post");
  EXPECT_EQ(v.value("url", ""), "/trash");
  EXPECT_EQ(v.value("after", -1), 0);
  EXPECT_EQ(v["titles"], json({"Old gasket"}));
  auto db = divore2::Open(site_->home() + "/data/qd.db");
  ASSERT_TRUE(db.ok());
  // A deleted id reads back with an empty title.
  EXPECT_EQ(divore2::RecordView(*db.value).GetId(seal).Node("x1").String(), "");
  EXPECT_EQ(divore2::RecordView(*db.value).GetId(gasket).Node("x1").String(), "Old gasket");
  // The other cases find the trash as they left it.
  EXPECT_TRUE(db.value->DeleteId(gasket).ok());
  EXPECT_TRUE(db.value->Close().ok());
}

// A visitor follows every link of the help index below /info: each page answers itself (no
// refresh to the login) and every image and file it loads is there.
TEST_F(InBrowser, EveryHelpPageOpensWithItsFiles) {
  // The list of pages is the driver's walk of the help index, each with its status, the URL it
  // landed on and its broken loads.
  json pages = run("helpPages").value("pages", json::array());
  std::set<std::string> reached;
  for (const json& p : pages) {
    std::string path = p.value("path", "");
    SCOPED_TRACE(path);
    reached.insert(path);
    EXPECT_EQ(p.value("status", 0), 200);
    // A landed URL equal to the asked path means no redirect, in particular none to the login.
    EXPECT_EQ(p.value("landed", ""), path);
    EXPECT_EQ(p.value("broken", json::array()), json::array());
  }
  // Each listed page must be among those reached. Any further pages are checked above but are not
  // required.
  for (const char* path : {"/info/start.md", "/info/manual/index.md", "/info/types.md", "/info/features.md",
                           "/info/md.md", "/info/risk.md", "/info/es/risk.md", "/info/fmea.md",
                           "/info/checklists.md", "/info/es/checklists.md", "/info/iso9001.md", "/info/io.md",
                           "/info/faq.md", "/info/issues.md", "/info/risk-old.htm", "/info/about.htm"}) {
    EXPECT_TRUE(reached.count(path)) << path;
  }
}

// A wrong password, an empty password and an unknown user must each stay on the login page with no
// cookies set.
TEST_F(InBrowser, AWrongPasswordKeepsTheVisitorOut) {
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{.user = "admin", .password = "wrong"}, {"admin", ""}, {"nosuch", "secret"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.user) + "/" + k.password);
    json answer = browser_->Run("wrongPassword", site_->url(""), {{"user", k.user}, {"password", k.password}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.value("error", "");
    json v = answer.value("values", json::object());
    EXPECT_TRUE(v.value("url", "").starts_with("/login")) << v.dump();
    EXPECT_EQ(v.value("cookies", "x"), "");
  }
}

TEST_F(InBrowser, TheThemeAskedForHoldsForTheSession) {
  // The themes must be in the order the driver reports them along its visits. The computed font
  // must include the shipped family.
  json v = run("themeHolds", {{"item", "/item/" + valve_}}, pages_);
  EXPECT_EQ(v.value("themes", json::array()), json({"light", "dark", "dark", "dark", "light", "light"}));
  EXPECT_NE(v.value("font", "").find("Open Sans"), std::string::npos);
}

// MathJax's two megabytes are loaded by the pages that show TeX (in a document or a field),
// and there typeset; every other page asks for none of its files.
TEST_F(InBrowser, MathJaxOnlyOnPagesWithMath) {
  // Formulas appear in "$...$", in "\(...\)" and in a title. "$5" in plain text is money and must
  // not count as math.
  std::string formulas = addItem(*site_, "Formulas");
  std::string dollars = addItem(*site_, "Flow", formulas, "The flow $q = v A$ of the pipe.\n");
  std::string parens = addItem(*site_, "Head", formulas, "The head \\(h = p / \\rho g\\) of the pump.\n");
  std::string title = addItem(*site_, "Flow $q_1$", formulas);
  std::string plain = addItem(*site_, "Seal", pump_, "Prices of $5 go up.\n");
  ASSERT_FALSE(formulas.empty() || dollars.empty() || parens.empty() || title.empty() || plain.empty());
  struct Case {
    std::string path;
    bool math;
  } cases[] = {
      {"/item/" + pump_, false}, {"/doc/" + plain, false}, {"/doc/" + dollars, true},
      {"/doc/" + parens, true},  {"/item/" + title, true},
  };
  json paths = json::array();
  for (const Case& k : cases) paths.push_back(k.path);
  json v = run("mathOnDemand", {{"pages", paths}});
  ASSERT_EQ(v["pages"].size(), std::size(cases)) << v.dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& p = v["pages"][i];
    SCOPED_TRACE(cases[i].path);
    // Each default is the opposite of the expected value, so a missing key always fails.
    EXPECT_EQ(p.value("asked", !cases[i].math), cases[i].math) << p.dump();
    EXPECT_EQ(p.value("bundle", !cases[i].math), cases[i].math);
    EXPECT_EQ(p.value("ran", !cases[i].math), cases[i].math);
    if (cases[i].math) {
      EXPECT_GE(p.value("formulas", 0), 1);
      EXPECT_FALSE(p.value("tex", true));
    } else {
      // Pages without math must report zero formulas; the -1 default makes a missing count fail.
      EXPECT_EQ(p.value("formulas", -1), 0);
    }
  }
}

TEST_F(InBrowser, AnItemDraggedOntoTheTrashGoesThere) {
  // Valve is dragged from item 1 onto the trash, and the confirm dialog and the form fields it
  // fills are read back.
  json v = run("dragToTrash", {{"item", "/item/1"}, {"id", valve_}}, pages_);
  EXPECT_EQ(v.value("draggable", ""), "true");
  EXPECT_TRUE(v["trashDraggable"].is_null()) << v.dump();  // the trash is only a target
  EXPECT_EQ(v.value("dialog", ""), "You are about to move Valve to Trash with a relation -");
  // The fields read as the operation, the source id, the destination "3" and the relation "-".
  EXPECT_EQ(v.value("fields", ""), "move " + valve_ + " 3 -");
  EXPECT_EQ(v.value("after", ""), "/item/1");
  EXPECT_EQ(v.value("left", -1), 0);
  EXPECT_EQ(v.value("inTrash", -1), 1);
}

TEST_F(InBrowser, APastedImageIsStoredAndReferenced) {
  // A 1x1 PNG.
  const char* png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  json v = run("pasteImage", {{"png", png}}, pages_);
  std::string text = v.value("text", "");
  // The pasted text must reference the stored file under /file/ with a 50% width. The same file
  // must then be fetched back as an image/png.
  EXPECT_TRUE(text.starts_with("before ![image](/file/")) << text;
  EXPECT_TRUE(text.ends_with(".png width:50%)")) << text;
  EXPECT_EQ(v.value("status", 0), 200);
  EXPECT_EQ(v.value("type", ""), "image/png");
  EXPECT_EQ(v.value("size", 0), 70);
  EXPECT_EQ(v.value("selects", 0), 1);
}

TEST_F(InBrowser, PrintHeadsLayOutPages) {
  // The item's print view must lay out pages with at least one formula, and the guide page must
  // offer a print link with t=print.
  json v = run("printView", {{"path", "/print?id=" + valve_ + "&f=print"}}, pages_);
  EXPECT_GE(v.value("pages", 0), 1);
  EXPECT_GE(v.value("math", 0), 1);
  EXPECT_EQ(v.value("title", ""), "Valve");
  json d = run("documentAndPrint", {{"path", "/guide.md"}}, pages_);
  EXPECT_EQ(d.value("heading", ""), "Guide");
  EXPECT_EQ(d.value("navbar", 0), 1);
  EXPECT_EQ(d.value("printURL", ""), "/guide.md?t=print");
  EXPECT_GE(d.value("pages", 0), 1);
}

// An empty product built through the page operations, then walked tab by tab.
TEST_F(InBrowser, ItemTabsShowWhatWasBuilt) {
  // All values come from a single scenario run. They cover components, types, events with their
  // risk, causes, effects, actions, the check mark, copying, drag and delete, search, and an
  // unknown id.
  json v = run("itemPages");
  EXPECT_EQ(v.value("comps", json::array()), json({"Housing", "Motor"}));
  EXPECT_EQ(v.value("activeTab", ""), "Components");
  EXPECT_EQ(v.value("types", json::array()), json({"Electric motor"}));
  EXPECT_EQ(v.value("checkLink", 0), 1);
  EXPECT_EQ(v.value("eventTabs", json::array()),
            json({"Description", "Components", "Types", "Causes", "Effects", "Actions", "Dashboard"}));
  json events = v.value("events", json::array());
  ASSERT_EQ(events.size(), 1u) << v.dump();
  EXPECT_TRUE(events[0].get<std::string>().starts_with("Overheating")) << events;
  EXPECT_NE(events[0].get<std::string>().find("0.889"), std::string::npos) << events;  // its risk
  EXPECT_NE(events[0].get<std::string>().find("critical"), std::string::npos) << events;
  json causes = v.value("causes", json::array());
  ASSERT_EQ(causes.size(), 1u) << v.dump();
  EXPECT_TRUE(causes[0].get<std::string>().starts_with("Blocked fan")) << causes;
  json effects = v.value("effects", json::array());
  ASSERT_EQ(effects.size(), 1u) << v.dump();
  EXPECT_TRUE(effects[0].get<std::string>().starts_with("Motor stops")) << effects;
  EXPECT_EQ(v.value("actions", json::array()), json({"Add thermal fuse"}));
  EXPECT_EQ(v.value("checkBefore", ""), "check-missing");
  EXPECT_NE(v.value("checkAfter", ""), "check-missing");
  EXPECT_EQ(v.value("copied", json::array()), json::array());
  EXPECT_EQ(v.value("motorActions", json::array()), json({"Check insulation"}));
  EXPECT_EQ(v.value("dragDialog", ""), "You are about to move Housing to Trash with a relation -");
  EXPECT_EQ(v.value("compsAfter", json::array()), json({"Motor"}));
  EXPECT_EQ(v.value("deleteDialog", ""), "You are about to move Motor to Trash with a relation -");
  EXPECT_EQ(v.value("deleteFields", ""), "move 3 -");
  EXPECT_EQ(v.value("instancesAfter", json::array()), json::array());
  EXPECT_EQ(v.value("found", json::array()), json({"Check insulation (a)", "Check insulation (a)"}));
  EXPECT_EQ(v.value("preview", ""), "Pump: Check insulation (a)");
  EXPECT_EQ(v.value("compActions", json::array()), json({"Pump: Check insulation"}));
  EXPECT_EQ(v.value("byPath", ""), "Feed pump");
  // An id-shaped path that names no item lands on not found.
  EXPECT_EQ(v.value("notFound", ""), "Not found: /item/0123456789abcdef");
}

// A product of the site's store for the item views: a pump with a rated leak (its effect and
// action), a class component with an event; a second item with many events for the print form;
// a project of three actions, the second after the first.
struct ItemViewsProduct {
  // The ids of the three root items. They stay empty if the store cannot be opened, and each test
  // checks this first.
  std::string pump, big, project;
  explicit ItemViewsProduct(const Site& site) {
    testing::SiteStore s(site);
    if (!s.ok()) return;
    pump = s.add({{"x1", "Worksheet pump"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}});
    std::string seal = s.add({{"x1", "seal"}, {"y", "m"}, {"tags", "class"}});
    // Per the description above, "∋" adds a component, "[" an event, "→" an effect and "*" an
    // action.
    s.link(pump, "∋", seal);
    std::string leak = s.add({{"x1", "leak"}, {"y", "e"}, {"severity", "3"}, {"prob", "HIGH"}});
    s.link(pump, "[", leak);
    s.link(leak, "→", s.add({{"x1", "wet floor"}, {"y", "e"}}));
    s.link(leak, "*", s.add({{"x1", "inspect"}, {"y", "a"}, {"tags", "done"}}));
    s.link(seal, "[", s.add({{"x1", "crack"}, {"y", "e"}}));
    big = s.add({{"x1", "Long worksheet"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}});
    // With its own row, the 80 events give the big item 81 worksheet rows, enough for at least two
    // printed pages.
    for (int i = 0; i < 80; ++i) {
      std::string e = s.add({{"x1", ("failure " + std::to_string(i)).c_str()}, {"y", "e"}});
      s.link(big, "[", e);
    }
    project = s.add({{"x1", "Project"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}});
    std::string design = s.add({{"x1", "design"}, {"y", "a"}, {"td", "2d"}});
    std::string build = s.add({{"x1", "build"}, {"y", "a"}, {"td", "1d"}});
    s.link(project, "∋", design);
    s.link(project, "∋", build);
    s.link(project, "∋", s.add({{"x1", "test"}, {"y", "a"}, {"td", "1d"}}));
    // Only design precedes build. test has no predecessor, so its bar starts where design's does.
    s.link(design, "≺", build);
  }
};

TEST_F(InBrowser, WorksheetShowsItsRowsWithColourAndDepth) {
  ItemViewsProduct p(*site_);
  ASSERT_FALSE(p.pump.empty());
  json v = run("worksheet", {{"id", p.pump}});
  EXPECT_EQ(v["heads"], json({"Item", "Event", "Action", "Risk"}));
  json rows = v["rows"];
  // There are six rows: the pump, its leak, the leak's action and effect, the class component
  // marked "[type]", and that component's event.
  ASSERT_EQ(rows.size(), 6u) << rows.dump();
  EXPECT_EQ(rows[0], json({"Worksheet pump", "", "", ""}));
  EXPECT_EQ(rows[1][1], "leak");
  // The risk cell is three decimals and a word, such as "0.889 critical".
  EXPECT_TRUE(std::regex_match(rows[1][3].get<std::string>(), std::regex(R"(0\.[0-9]{3} [a-z]+)"))) << rows[1];
  EXPECT_EQ(rows[2][2], "inspect");
  EXPECT_EQ(rows[3][1], "wet floor");
  EXPECT_EQ(rows[4], json({"seal [type]", "", "", ""}));
  EXPECT_EQ(rows[5][1], "crack");
  // The plain view must not use the colour that the color=true view then shows, on all six rows.
  EXPECT_NE(v["background"], "rgb(219, 233, 246)");
  EXPECT_NE(v.value("colourUrl", "").find("color=true"), std::string::npos);
  EXPECT_EQ(v["colourBackground"], "rgb(219, 233, 246)");
  EXPECT_EQ(v["colourRows"], 6);
  EXPECT_NE(v.value("depthUrl", "").find("depth=1"), std::string::npos);
  EXPECT_EQ(v["depthRows"].size(), 5u);
  EXPECT_EQ(v["depthCrossed"], 1);
  EXPECT_EQ(v["depthColour"], "rgb(219, 233, 246)");
}

TEST_F(InBrowser, WorksheetPrintRepeatsItsTableHeads) {
  ItemViewsProduct p(*site_);
  ASSERT_FALSE(p.big.empty());
  json v = run("worksheetPrint", {{"id", p.big}});
  EXPECT_GE(v.value("pages", 0), 2) << v.dump();
  // Every printed page must carry the repeated table head.
  EXPECT_EQ(v["pagesWithHead"], v["pages"]);
  for (const json& h : v["headTexts"]) EXPECT_EQ(h, "Item|Events|Actions|Risk");
  // 81 is the item's own row plus its 80 events.
  EXPECT_EQ(v["rows"], 81);
  EXPECT_NE(v.value("logo", "").find("/static/img/logo.svg"), std::string::npos) << v.value("logo", "");
}

TEST_F(InBrowser, GanttShiftsTheActionAfterItsPredecessor) {
  ItemViewsProduct p(*site_);
  ASSERT_FALSE(p.project.empty());
  json bars = run("gantt", {{"id", p.project}})["bars"];
  ASSERT_TRUE(bars.contains("design") && bars.contains("build") && bars.contains("test")) << bars.dump();
  double design = bars["design"]["x"], width = bars["design"]["w"], build = bars["build"]["x"],
         test = bars["test"]["x"];
  EXPECT_GT(width, 0);
  // build starts where design ends, within one unit, and test starts with design.
  EXPECT_NEAR(build, design + width, 1.0);
  EXPECT_NEAR(test, design, 0.01);
}

TEST_F(InBrowser, ImportPutsTenObjectsUnderTheItem) {
  testing::SiteStore s(*site_);
  ASSERT_TRUE(s.ok());
  std::string item = s.add({{"x1", "Import target"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}});
  std::string csv = "title,code,owner\n";
  // A header line plus ten data rows, so exactly ten objects are expected under the item.
  for (int i = 1; i <= 10; ++i) csv += "object " + std::to_string(i) + ",c" + std::to_string(i) + ",team\n";
  json v = run("importCsv", {{"id", item}, {"link", "∋"}, {"csv", csv}});
  EXPECT_EQ(v["landed"], "/item/" + item);
  qarn::Graph comps = divore2::NavigationView(s.db()).RelatedDown(item, "∋", "", "x1");
  ASSERT_EQ(comps.Len(), 10);
  std::set<std::string> titles;
  for (const qarn::Graph& c : comps.Out()) titles.insert(c.Node("x1").String());
  EXPECT_EQ(titles.count("object 10"), 1u);
  // Ten distinct titles, with "object 10" among them, show that no row was lost or merged.
  EXPECT_EQ(titles.size(), 10u);
}

// The forms filled in as a user would, then each item seen on its page with its link.
TEST_F(InBrowser, FormsAddEditAndAdminister) {
  json v = run("formsInBrowser", {{"root", "1"}});
  EXPECT_EQ(v.value("plantComps", json::array()), json({"Gear box"}));  // "∈" reversed
  EXPECT_EQ(v.value("actions", json::array()), json({"Check oil"}));
  EXPECT_EQ(v.value("events", json::array()), json({"Oil leak"}));
  EXPECT_TRUE(v.value("eventLanded", "").ends_with("/events")) << v.dump();
  EXPECT_EQ(v.value("docText", ""), "Use the right oil.");
  EXPECT_TRUE(v.value("signLanded", "").ends_with("/signatures")) << v.dump();
  EXPECT_TRUE(v.value("tagsSet", false));
  EXPECT_TRUE(v.value("tagsCleared", false));
  EXPECT_EQ(v.value("secondAdmin", ""), "1 0");
  EXPECT_EQ(v.value("lockNotice", ""), "This item is being edited by admin at the moment !.");
  EXPECT_EQ(v.value("lockAfterSave", -1), 0);
  EXPECT_EQ(v.value("delDialog", ""), "Remove erin from this list ?");
  json users = v.value("users", json::array()), after = v.value("usersAfter", json::array());
  EXPECT_NE(std::find(users.begin(), users.end(), "erin"), users.end()) << users;
  EXPECT_EQ(std::find(after.begin(), after.end(), "erin"), after.end()) << after;
  EXPECT_EQ(v.value("deletedUserAt", ""), "/login");

  // What the pages do not show: the saved action's fields, the reference and the signature.
  auto opened = divore2::Open(site_->home() + "/data/qd.db");
  ASSERT_TRUE(opened.ok());
  divore2::Db& db = *opened.value;
  auto one = [&](const std::string& title) {
    return divore2::RecordView(db).Query("select id from current where x1 = ?1", qarn::VarTexts{{title}}).GetAt(0);
  };
  // The fields the form saved for the action are read straight from the store.
  qarn::Graph action = one("Check oil level");
  EXPECT_EQ(action.Node("t0").String(), "2026-01-05T08:00");
  EXPECT_EQ(action.Node("td").String(), "3d");
  EXPECT_EQ(action.Node("prob").String(), "HIGH");
  EXPECT_FALSE(action.Node("severity").String().empty());
  std::string gear = one("Gear box").Node("id").String(), plant = one("Plant").Node("id").String();
  // Exactly one "≺" link must run from the plant to the gear box.
  EXPECT_EQ(divore2::RecordView(db).Query("select id from current where y = '≺' and \"in\" = ?1 and out = ?2",
                     qarn::VarTexts{{plant, gear}}).Len(), 1);
  // The first signature row must carry the text written in its form and exactly one tag.
  qarn::Graph signature = divore2::RecordView(db).Query("select id from current where y = '✓'", {}).GetAt(0);
  EXPECT_EQ(signature.Node("doc").String(), "Checked by admin");
  EXPECT_EQ(signature.Node("tags").Out().size(), 1u);
  EXPECT_TRUE(db.Close().ok());
}

}  // namespace
}  // namespace vantor::zarvoqd1
