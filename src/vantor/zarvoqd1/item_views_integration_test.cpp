// The drawing, plan, label, import and export pages of an item, read as their users' tools
// read them: the SVG downloads and the plan XML by expat, the labels by zbarimg and
// dmtxread.
#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "qarn/testing.h"
#include "vantor/divore2/db.h"
#include "vantor/fa/testing.h"
#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1 {
namespace {

using ::tessim::testing::Client;
using testing::Site;

// What expat reads from a document: its root element with the root's attributes, and the
// texts of the elements of one name.
struct Parsed {
  // Whether the whole document parsed; when false, error holds expat's message.
  bool ok = false;
  std::string error, root;
  std::map<std::string, std::string> rootAttrs;
  std::string collect;  // the element name whose texts are gathered
  std::vector<std::string> texts;
  // depth counts open elements, so the root is the element opened at depth zero; inside counts
  // open elements of the collected name, so a nested one of the same name adds its text to the
  // outer entry instead of making its own.
  int depth = 0, inside = 0;
  // Text of the outermost collected element being read, cleared when that element opens.
  std::string text;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& p = *static_cast<Parsed*>(data);
  // Only the first element opened has its name and attributes kept.
  if (p.depth++ == 0) {
    p.root = name;
    // expat passes attributes as a null-ended array of name, value pairs.
    for (int i = 0; attrs[i]; i += 2) p.rootAttrs[attrs[i]] = attrs[i + 1];
  }
  if (p.collect == name && p.inside++ == 0) p.text.clear();
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  auto& p = *static_cast<Parsed*>(data);
  --p.depth;
  // An entry is made only when the outermost collected element closes, and it holds the text of
  // all its children too.
  if (p.collect == name && --p.inside == 0) p.texts.push_back(p.text);
}

void XMLCALL onText(void* data, const XML_Char* s, int n) {
  auto& p = *static_cast<Parsed*>(data);
  // expat may hand one text over in several pieces, so pieces are appended; text outside collected
  // elements is dropped.
  if (p.inside) p.text.append(s, static_cast<size_t>(n));
}

Parsed parse(const std::string& doc, const std::string& collect) {
  Parsed p;
  p.collect = collect;
  // The namespace separator keeps names as written: the documents use default namespaces.
  XML_Parser x = XML_ParserCreate(nullptr);
  XML_SetUserData(x, &p);
  XML_SetElementHandler(x, onStart, onEnd);
  XML_SetCharacterDataHandler(x, onText);
  // The whole body goes in one call marked final, so a cut-off document reports an error instead
  // of waiting for more input.
  p.ok = XML_Parse(x, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
  if (!p.ok) p.error = XML_ErrorString(XML_GetErrorCode(x));
  XML_ParserFree(x);
  return p;
}

// Each test gets a freshly logged-in site with one pump and a small tree of parts, events and
// actions below it.
class ItemViews : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.serving()) << site_.log();
    ASSERT_TRUE(store_.ok());
    // The pump sits below the root item 1; every other node hangs off it through a relation.
    pump_ = add({{"x1", "Pump P-1"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}});
    std::string motor = add({{"x1", "motor"}, {"y", "m"}});
    // With pump, motor and rotor chained by "∋", the part tree is three levels deep: depth 2 shows
    // motor and leaves rotor out.
    link(pump_, "∋", motor);
    link(motor, "∋", add({{"x1", "rotor"}, {"y", "m"}}));
    std::string leak = add({{"x1", "leak"}, {"y", "e"}});
    // leak is linked to the pump by "[" and wear leads to leak by "→", which the ft download
    // draws.
    link(pump_, "[", leak);
    link(add({{"x1", "wear"}, {"y", "e"}}), "→", leak);
    // The actions carry durations in td; design is set before build by the "≺" link below.
    std::string design = add({{"x1", "design"}, {"y", "a"}, {"td", "2d"}});
    std::string build = add({{"x1", "build"}, {"y", "a"}, {"td", "1d"}});
    link(pump_, "∋", design);
    link(pump_, "∋", build);
    // The ampersand in this title has to be escaped in the XML and SVG downloads, or expat would
    // refuse them.
    link(pump_, "∋", add({{"x1", "test & check"}, {"y", "a"}, {"td", "1d"}}));
    link(design, "∋", add({{"x1", "sketch"}, {"y", "a"}, {"td", "4h"}}));
    link(design, "≺", build);
    // service is linked by "*" rather than "∋": the plan XML leaves it out, while the plan page
    // shows it.
    link(pump_, "*", add({{"x1", "service"}, {"y", "a"}, {"td", "1d"}}));
    jar_ = testing::logIn(site_);
    ASSERT_NE(jar_.find("userid="), std::string::npos) << site_.log();
  }
  std::string add(std::initializer_list<std::pair<const char*, const char*>> fields) { return store_.add(fields); }
  void link(const std::string& in, const std::string& rel, const std::string& out) { store_.link(in, rel, out); }

  ::tessim::testing::Reply get(const std::string& path) {
    auto r = Client(site_.port()).Request("GET", path, jar_);
    EXPECT_TRUE(r) << path;
    // A failed request yields an empty Reply, so the status checks fail rather than reading
    // through an empty optional.
    return r ? *r : ::tessim::testing::Reply{};
  }

  // site_ is declared before store_, so it is built first; store_ takes it in its constructor.
  Site site_{true};
  testing::SiteStore store_{site_};
  std::string pump_, jar_;
};

TEST_F(ItemViews, TreeDownloadsAreStandAloneSvg) {
  struct Case {
    std::string path;
    std::vector<std::string> shown, absent;
  } cases[] = {
      {.path = "ct.svg", .shown = {"motor", "rotor", "design"}, .absent = {}},
      {"ct.svg?depth=2", {"motor", "design"}, {"rotor"}},
      {"ft.svg", {"leak", "wear", "rotor"}, {}},
      {"ft.svg?depth=2", {"leak", "motor"}, {"rotor"}},
  };
  // Each download is checked as a file of its own: XML declaration, SVG doctype, and an svg root
  // with its namespace, width and height.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = get("/item/" + pump_ + "/" + k.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");
    EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\"")) << r.body.substr(0, 80);
    EXPECT_NE(r.body.find("<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.0//EN\""), std::string::npos);
    Parsed p = parse(r.body, "text");
    ASSERT_TRUE(p.ok) << p.error << "\n" << r.body;
    EXPECT_EQ(p.root, "svg");
    // The parser is not namespace-aware, so the default namespace arrives as an ordinary attribute
    // named xmlns.
    EXPECT_EQ(p.rootAttrs["xmlns"], "http://www.w3.org/2000/svg");
    EXPECT_FALSE(p.rootAttrs["width"].empty());
    EXPECT_FALSE(p.rootAttrs["height"].empty());
    std::string all;
    // The label texts are joined into one string, so each expected name is looked for across all
    // of them.
    for (const std::string& t : p.texts) all += t + "|";
    for (const std::string& s : k.shown) EXPECT_NE(all.find(s), std::string::npos) << s << " in " << all;
    for (const std::string& s : k.absent) EXPECT_EQ(all.find(s), std::string::npos) << s << " in " << all;
  }
  // The HTML pages keep the chosen depth in their download link and offer depths 2, 3, 4 and 0.
  for (const char* page : {"ct", "ft"}) {
    SCOPED_TRACE(page);
    auto r = get("/item/" + pump_ + "/" + page + "?depth=3");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<svg"), std::string::npos);
    EXPECT_NE(r.body.find("viewBox"), std::string::npos);
    EXPECT_NE(r.body.find("href=\"/item/" + pump_ + "/" + page + ".svg?depth=3\" download=\"ft-" + pump_ + ".svg\""),
              std::string::npos)
        << r.body;
    for (const char* d : {"2", "3", "4", "0"})
      EXPECT_NE(r.body.find("href=\"/item/" + pump_ + "/" + page + "?depth=" + d + "\""), std::string::npos) << d;
  }
  // The type tree has no store call behind it: the page stands, the tree stays empty.
  auto tt = get("/item/" + pump_ + "/tt");
  EXPECT_EQ(tt.status, 200);
  EXPECT_NE(tt.body.find("Type tree"), std::string::npos);
  EXPECT_EQ(tt.body.find("<svg"), std::string::npos);
}

TEST_F(ItemViews, PlanXmlHoldsEveryAction) {
  auto r = get("/item/" + pump_ + "/gantt.xml");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=utf-8");
  Parsed p = parse(r.body, "Name");
  ASSERT_TRUE(p.ok) << p.error << "\n" << r.body;
  EXPECT_EQ(p.root, "Project");
  // A multiset fails on a missing, extra or doubled action name; neither the pump nor service is
  // among them.
  EXPECT_EQ(std::multiset<std::string>(p.texts.begin(), p.texts.end()),
            (std::multiset<std::string>{"build", "design", "sketch", "test & check"}));

  auto svg = get("/item/" + pump_ + "/gantt.svg");
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  Parsed s = parse(svg.body, "text");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.root, "svg");
  EXPECT_EQ(s.rootAttrs["xmlns"], "http://www.w3.org/2000/svg");

  // The download names come from the title: "Pump P-1" becomes pump_p_1; depth=1 stops at design,
  // so sketch, one level lower, is gone.
  struct Case {
    std::string page;
    std::vector<std::string> shown, absent;
  } cases[] = {
      {.page = "gantt",
       .shown = {"/item/" + pump_ + "/gantt?depth=1", "download=\"plan-pump_p_1.xml\"", ">sketch<"},
       .absent = {"gantt.svg"}},
      {"gantt?depth=1", {">design<"}, {">sketch<"}},
      {"gantt-check", {"/item/" + pump_ + "/gantt.svg?depth=", "download=\"plan-pump_p_1.svg\""}, {}},
      {"plan", {">service<", "gantt.xml"}, {">design<"}},
      {"gantt?f=print", {"paged.polyfill.js", ">design<"}, {"ganttLinks"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.page);
    auto page = get("/item/" + pump_ + "/" + k.page);
    EXPECT_EQ(page.status, 200);
    for (const std::string& t : k.shown) EXPECT_NE(page.body.find(t), std::string::npos) << t << "\n" << page.body;
    for (const std::string& t : k.absent) EXPECT_EQ(page.body.find(t), std::string::npos) << t;
  }
}

TEST_F(ItemViews, LabelsDecodeToTheItemId) {
  struct Case {
    const char* page;
    const char* decoder;
    std::string after;
  } cases[] = {{.page = "qr", .decoder = "zbarimg -q --raw", .after = "\n"}, {"datamatrix", "dmtxread -N1", ""}};
  // The decoders work on files, which are written into this temporary directory.
  qarn::testing::TempDir dir{"qd-labels"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.page);
    auto r = get("/item/" + pump_ + "/" + k.page);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Pump P-1"), std::string::npos);
    EXPECT_NE(r.body.find("<code>" + pump_ + "</code>"), std::string::npos);
    // The label is cut from the first "<svg" through "</svg>", six characters long, so only the
    // image is rasterised.
    size_t from = r.body.find("<svg"), to = r.body.find("</svg>");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    fa::testing::Raster raster = fa::testing::rasterise(r.body.substr(from, to + 6 - from));
    ASSERT_EQ(raster.error, "");
    // The decoded label must equal the item id exactly.
    EXPECT_EQ(fa::testing::decode(raster, dir.path(), k.decoder), pump_ + k.after);
  }
}

TEST_F(ItemViews, ImportFormAndExports) {
  // The link value %E2%88%8B is the percent-encoded "∋", which the form must carry back as its
  // link field.
  auto r = get("/item/" + pump_ + "/import?link=%E2%88%8B");
  EXPECT_EQ(r.status, 200);
  for (const std::string& s :
       {std::string("Pump P-1 / import data"), std::string("action=\"/import\""),
        std::string("enctype=\"multipart/form-data\""), std::string("type=\"file\" id=\"importFile\" name=\"file\""),
        "name=\"id\" value=\"" + pump_ + "\"", std::string("name=\"link\" value=\"∋\""),
        std::string("<option value=\"m\">Objects</option>"), std::string("<option value=\"a\">Actions</option>"),
        std::string("<option value=\"e\">Events</option>"), std::string("<option value=\"i\">Documents</option>"),
        std::string("<td>title</td><td>mandatory</td>")}) {
    EXPECT_NE(r.body.find(s), std::string::npos) << s;
  }
  // A link value holding a quote and angle brackets must not come back unescaped in the page.
  auto hostile = get("/item/" + pump_ + "/import?link=%22%3E%3Cscript%3E");
  EXPECT_EQ(hostile.body.find("\"><script>"), std::string::npos);

  // The export works on the older store only: the live store's exports are empty.
  for (const char* e : {"export.g", "export.json"}) {
    SCOPED_TRACE(e);
    auto x = get("/item/" + pump_ + "/" + e);
    EXPECT_EQ(x.status, 200);
    // Each export still answers 200, with an empty body.
    EXPECT_EQ(x.body, "");
  }
}

}  // namespace
}  // namespace vantor::zarvoqd1
