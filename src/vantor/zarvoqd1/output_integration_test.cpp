// What the pages print of stored texts, over real HTTP: every field a user can fill holds a
// hostile value, and every page that shows the fields prints them as text (no tag, handler
// or attribute of theirs survives), the drawings and the schedule stay well-formed XML, and
// every answer carries the script policy with a nonce of its own.
#include <gtest/gtest.h>

#include <expat.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vantor/divore2/db.h"
#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1 {
namespace {

using ::tessim::testing::Client;
using testing::Site;

// Values that end an element, an attribute of either quote, a script string, a CSS string,
// a comment or a CDATA section, or that are a script URL. Each names qdPwn: a page that
// printed one as markup would show it as one of kRaw below.
const char* const kTitle = "<script>qdPwn(1)</script><img src=x onerror=qdPwn(2)>";
const char* const kCode = "\" onmouseover=\"qdPwn(3)\" x=\"";
const char* const kVersion = "' onfocus='qdPwn(4)' autofocus x='";
const char* const kScriptString = "';qdPwn(5);//\\';qdPwn(6)//</script><script>qdPwn(7)</script>";
const char* const kXml = "]]><svg onload=qdPwn(8)><!-- -->";
const char* const kCss = "\"; } </style><script>qdPwn(9)</script>";
const char* const kUrl = "javascript:qdPwn(10)";
const char* const kTag = "<img/src=x/onerror=qdPwn(11)>";

// What any of them looks like once it became markup.
const char* const kRaw[] = {
    "<script>qdPwn", "<img src=x onerror", "\" onmouseover=\"qdPwn", "' onfocus='qdPwn",
    "<svg onload", "</style><script>", "href=\"javascript:", "href='javascript:",
    "<img/src=x", "</script><script>",
};

// One item of each kind whose every field a user fills holds one of the values above, linked
// as the pages show them, and an account whose name and mail are hostile too.
struct HostileStore {
  std::string object, event, action, document;
  explicit HostileStore(const Site& site) {
    testing::SiteStore s(site);
    if (!s.ok()) return;
    auto item = [&](const char* y, std::initializer_list<std::pair<const char*, const char*>> more) {
      qarn::Graph g = qarn::testing::Record({{"y", y}, {"x1", kTitle}, {"x0", kCode}, {"version", kVersion},
                                             {"u", kScriptString}});
      for (auto& [name, value] : more) g.Add(name).Add(value);
      g.Add("tags").Add(kTag);
      g.Node("tags").Add("topmenu");
      EXPECT_TRUE(s.db().Add(g).ok()) << g.Text();
      return g.Node("id").String();
    };
    object = item("m", {{"in", "1"}, {"_rel_y", "-"}, {"data", kXml}, {"doc", "# Head\n\nPlain text."}});
    event = item("e", {{"severity", kCss}, {"prob", kXml}, {"detection", kUrl}});
    action = item("a", {{"severity", kCss}, {"prob", kUrl}, {"detection", kXml}, {"t0", kCss},
                        {"t1", kXml}, {"td", kUrl}, {"progress", kTitle}});
    document = item("i", {{"doc", "# Head\n\n.var ritem.x1\n"}});
    s.link(object, "[", event);
    s.link(event, "*", action);
    s.link(object, "*", action);
    s.link(object, "∋", document);
    s.link(object, "⊃", event);
    s.link(action, "⇒", document);
    qarn::Graph user = qarn::FromString("user mallory\npassword mallory-pw\nacl \"\"");
    user.Add("name").Add(kTitle);
    user.Add("email").Add(kCode);
    EXPECT_TRUE(s.db().AddUser(user, "admin").ok());
  }
};

// Every page of an item that prints its fields, its neighbours' or the user's.
std::vector<std::string> pagesOf(const std::string& id) {
  std::vector<std::string> pages;
  for (const char* tab : {"", "/comps", "/comps-tree", "/types", "/events", "/causes", "/effects", "/actions",
                          "/actions-q", "/actions-tree", "/outcomes", "/outcomes-q", "/dashboard",
                          "/dashboard?f=print", "/signatures", "/data", "/revs", "/fa", "/fa?color=true",
                          "/fa_print", "/ft", "/ct", "/gantt", "/gantt-check", "/plan", "/qr", "/datamatrix",
                          "/import", "/copy/*", "/events?f=print", "/actions?f=print"}) {
    pages.push_back("/item/" + id + tab);
  }
  for (const char* view : {"", "/print", "/print/a4l", "/side", "/clean", "/page", "/_", "/head"})
    pages.push_back("/doc/" + id + view);
  for (const char* form : {"action", "event", "object", "document", "index"})
    pages.push_back("/edit/" + id + "/" + form);
  for (const char* form : {"action", "event", "object", "doc", "ref", "signature"})
    pages.push_back("/add/" + id + "/" + form + "?link=%E2%88%8B");
  pages.push_back("/item/data/view/" + id);
  return pages;
}

// The text around the first place where the body holds a raw form, or empty when none does.
std::string rawAt(const std::string& body) {
  for (const char* raw : kRaw) {
    size_t at = body.find(raw);
    if (at == std::string::npos) continue;
    size_t from = at > 80 ? at - 80 : 0;
    return std::string(raw) + " in: " + body.substr(from, 200);
  }
  return {};
}

bool wellFormed(const std::string& xml, std::string* error) {
  XML_Parser p = XML_ParserCreate(nullptr);
  bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  if (!ok) *error = XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  return ok;
}

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.serving()) << site_.log();
    ASSERT_FALSE(store_.document.empty());
    jar_ = testing::logIn(site_);
    ASSERT_NE(jar_.find("userid="), std::string::npos) << site_.log();
  }
  std::optional<::tessim::testing::Reply> get(const std::string& path) {
    return Client(site_.port()).Request("GET", path, jar_);
  }

  Site site_{true, {}, testing::kRiskSettings};
  HostileStore store_{site_};
  std::string jar_;
};

TEST_F(Output, StoredTextsArePrintedAsText) {
  std::vector<std::string> pages = {"/", "/trash", "/search?q=qdPwn", "/admin/users", "/admin",
                                    "/admin/users/mallory/edit", "/item/" + store_.object + "?q=qdPwn"};
  for (const std::string& id : {store_.object, store_.event, store_.action, store_.document}) {
    for (std::string& p : pagesOf(id)) pages.push_back(std::move(p));
  }
  int shown = 0;
  for (const std::string& path : pages) {
    SCOPED_TRACE(path);
    auto r = get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(rawAt(r->body), "");
    if (r->body.find("qdPwn(") != std::string::npos) ++shown;
  }
  // The values are there, as text: most pages print some of them.
  EXPECT_GT(shown, static_cast<int>(pages.size()) / 2);
  // The document's line prints the title as text, inside its own markup.
  auto doc = get("/doc/" + store_.document);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->body.find("&lt;script&gt;qdPwn(1)&lt;/script&gt;"), std::string::npos) << doc->body;
}

TEST_F(Output, DrawingsAndTheScheduleStayWellFormed) {
  for (const std::string& id : {store_.object, store_.event, store_.action}) {
    for (const char* view : {"/ft.svg", "/ct.svg", "/gantt.svg", "/gantt.xml"}) {
      std::string path = "/item/" + id + view;
      SCOPED_TRACE(path);
      auto r = get(path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      std::string error;
      EXPECT_TRUE(wellFormed(r->body, &error)) << error << "\n" << r->body;
      EXPECT_EQ(rawAt(r->body), "");
    }
  }
}

// The policy of each answer, its directives by name.
std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  for (size_t at = 0; at < policy.size();) {
    size_t end = policy.find(';', at);
    if (end == std::string::npos) end = policy.size();
    std::string d = policy.substr(at, end - at);
    d.erase(0, d.find_first_not_of(' '));
    size_t blank = d.find(' ');
    out[d.substr(0, blank)] = blank == std::string::npos ? "" : d.substr(blank + 1);
    at = end + 1;
  }
  return out;
}

// Every answer of the pages says where its scripts may come from, with a nonce of its own;
// the pages' own scripts are files of the server or carry that nonce, and no element has an
// inline handler, a script URL or a base.
TEST(ScriptPolicy, EveryAnswerCarriesItWithAFreshNonce) {
  Site site(true, {}, testing::kRiskSettings);
  ASSERT_TRUE(site.serving()) << site.log();
  std::string pump, leak;
  {
    testing::SiteStore s(site);
    ASSERT_TRUE(s.ok());
    pump = s.add({{"x1", "Pump"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}, {"doc", "# Use\n\nStart it."}});
    leak = s.add({{"x1", "Leak"}, {"y", "e"}, {"severity", "3"}, {"prob", "HIGH"}});
    s.link(pump, "[", leak);
    s.link(leak, "*", s.add({{"x1", "Inspect"}, {"y", "a"}, {"td", "1d"}}));
  }
  const std::string jar = testing::logIn(site);
  std::vector<std::string> pages = {"/", "/login", "/search?q=x", "/trash", "/admin", "/admin/users",
                                    "/admin/users/add", "/info", "/info/start.md", "/info/md.md?t=print",
                                    "/notfound?purl=/x", "/nosuch", "/item/nosuch", "/item/" + pump + "/ft.svg"};
  for (std::string& p : pagesOf(pump)) pages.push_back(std::move(p));
  for (std::string& p : pagesOf(leak)) pages.push_back(std::move(p));
  auto get = [&](const std::string& path) { return Client(site.port()).Request("GET", path, jar); };
  std::set<std::string> nonces;
  const std::regex scriptTag("<script\\b[^>]*>", std::regex::icase);
  const std::regex handler("<[a-zA-Z][^>]*\\son[a-z]+\\s*=", std::regex::icase);
  for (const std::string& path : pages) {
    SCOPED_TRACE(path);
    for (int round = 0; round < 2; ++round) {
      auto r = get(path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
      auto d = directives(r->header("Content-Security-Policy"));
      EXPECT_EQ(d["object-src"], "'none'");
      EXPECT_EQ(d["base-uri"], "'none'");
      EXPECT_EQ(d["frame-ancestors"], "'self'");
      std::smatch m;
      const std::string scripts = d["script-src"];
      ASSERT_TRUE(std::regex_match(scripts, m, std::regex("'self' 'nonce-([0-9a-f]{32})' 'report-sample'")))
          << scripts;
      const std::string nonce = m[1];
      EXPECT_TRUE(nonces.insert(nonce).second) << "nonce used twice: " << nonce;
      const std::string& b = r->body;
      for (auto it = std::sregex_iterator(b.begin(), b.end(), scriptTag); it != std::sregex_iterator(); ++it) {
        std::string tag = it->str();
        bool own = std::regex_search(tag, std::regex("\\ssrc=\"/static/[^\"]+\""));
        bool nonced = tag.find(" nonce=\"" + nonce + "\"") != std::string::npos;
        EXPECT_TRUE(own || nonced) << tag;
      }
      std::smatch h;
      EXPECT_FALSE(std::regex_search(b, h, handler)) << h.str();
      EXPECT_EQ(b.find("javascript:"), std::string::npos);
      EXPECT_EQ(b.find("<base"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vantor::zarvoqd1
