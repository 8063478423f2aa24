/*
 * Tests Html through its published method table and through template rendering. context() builds a
 * graph with an R node holding markup-like strings and an html object, and each case renders one
 * template expression against it. Further tests call methods directly. They check checklist
 * colouring, the log line of IsImage, menu markup and escaping, and that PostOutcome's page
 * escapes each value exactly once. They also check that Menu ends on cyclic and shared graphs on a
 * small stack.
 */
#include "vantor/html/html.h"

#include <gtest/gtest.h>

#include "qarn/testing_objects.h"
#include "qarn/testing.h"
#include "qarn/text.h"

namespace vantor::html {
namespace {

using qarn::Kind;

qarn::Graph context() {
  // q holds a script tag, and purl holds an ampersand and double quotes, the characters the
  // escaping cases expect as entities.
  qarn::Graph ctx = qarn::FromString(
      "R\n  q \"<script>alert('x')</script>\"\n  purl \"/a?b=1&c=\\\"2\\\"\"\n");
  ctx.Add("html").Add(qarn::ObjectPtr(std::make_shared<Html>()));
  return ctx;
}

TEST(Html, PublishedKinds) {
  Html h;
  // Counts the table entries, so a method added to or dropped from methods() must also be listed
  // below.
  EXPECT_EQ(h.methods().methods().size(), 11u);
  // ChecklistHighlight takes any kind, since the bound function takes a Value and decides itself
  // whether to escape.
  qarn::testing::ExpectPublished(h, {
      {"Signature", {Kind::Text}, Kind::Text},
      {"IsImage", {Kind::Text}, Kind::Bool},
      {"RepoBase", {Kind::Text, Kind::Text}, Kind::Text},
      {"Menu", {Kind::Node, Kind::Text}, Kind::Markup},
      {"ChecklistHighlight", {qarn::kAnyKind}, Kind::Markup},
      {"ChecklistDone", {Kind::Text}, Kind::Int64},
      {"ChecklistPending", {Kind::Text}, Kind::Int64},
      {"Breadcrumb", {Kind::Text}, Kind::Markup},
      {"Escape", {Kind::Text}, Kind::Markup},
      {"CssString", {Kind::Text}, Kind::Markup},
      {"PostOutcome", {Kind::Node, Kind::Node}, Kind::Markup},
  });
}

// Notable cases: RepoBase with "/repo/" drops the slash that "/repo" keeps, and "a//b" makes a
// breadcrumb with only a as a link. In CssString each quote becomes "\22 " and the input's own
// blank follows, giving two spaces. A value escaped by Escape and shown again through a variable
// stays escaped once.
TEST(Html, ThroughTemplates) {
  struct {
    const char* tmpl;
    std::string want;
  } cases[] = {
      {"$html.Signature(\"\")", "d41d8cd98f00b204e9800998ecf8427e"},
      {"$html.Signature(\"abc\")", "900150983cd24fb0d6963f7d28e17f72"},
      {"$html.RepoBase(\"/repo/a/b\",\"/repo\")", "/a/b"},
      {"$html.RepoBase(\"/repo/a/b\",\"/repo/\")", "a/b"},
      {"$html.RepoBase(\"/other/a\",\"/repo\")", "/other/a"},
      {"$html.RepoBase(\"/repo/a\",\"\")", "/repo/a"},
      {"$html.Breadcrumb(\"/item/42\")",
       "<span class='bc_sep1'>/</span><a href='/item'>item</a><span class='bc_sep'>/</span>42"},
      {"$html.Breadcrumb(\"/item/42/\")",
       "<span class='bc_sep1'>/</span><a href='/item'>item</a><span class='bc_sep'>/</span>"
       "<a href='/item/42'>42</a><span class='bc_sep'>/</span>"},
      {"$html.Breadcrumb(\"a//b\")",
       "<span class='bc_sep1'>/</span><a href='/a'>a</a><span class='bc_sep'>/</span>b"},
      {"$html.Breadcrumb(\"\")", "<span class='bc_sep1'>/</span>"},
      // Neither the link target nor the label can become markup.
      {"$html.Breadcrumb(\"/it's/x\")",
       "<span class='bc_sep1'>/</span><a href='/it&#39;s'>it&#39;s</a><span class='bc_sep'>/</span>x"},
      {"$html.Breadcrumb(\"/<b>/<i>\")",
       "<span class='bc_sep1'>/</span><a href='/&lt;b&gt;'>&lt;b&gt;</a><span class='bc_sep'>/</span>"
       "&lt;i&gt;"},
      {"$html.Breadcrumb(\"/\")", "<span class='bc_sep1'>/</span>"},
      {"$html.ChecklistDone(\"☑ a ☑☐ <li>☑\")", "3"},
      {"$html.ChecklistPending(\"☑ a ☑☐ <li>☐\")", "2"},
      {"$html.ChecklistPending(\"none\")", "0"},
      {"$html.Escape(R.q)", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"$html.Escape(R.purl)", "/a?b=1&amp;c=&#34;2&#34;"},
      {"[$html.Escape(\"\")]", "[]"},
      {"$(e=html.Escape(R.q))$e", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},  // once
      // A CSS string in a style element: neither the string nor the element can end.
      {"$html.CssString(\"Pump \\\"A\\\" </style><script>\")",
       "Pump \\22 A\\22  \\3c \\2f style\\3e \\3c script\\3e "},
      {"$html.CssString(\"Bomba ñ 2\")", "Bomba ñ 2"},
      // Plain text is escaped before it is coloured, markup (a rendered document) is not.
      {"$html.ChecklistHighlight(R.q)", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"$html.ChecklistHighlight(html.Escape(\"<li>☐ a [!]\"))", "&lt;li&gt;☐ a <span style='color: orange'>⚠</span>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // context() is rebuilt for each case, so no case sees another's state.
    EXPECT_EQ(qarn::testing::Render(c.tmpl, context()), c.want);
  }
}

// A refused post's answer as a page prints it: the markup as it stands, with every value of
// the outcome and of the request escaped once in it.
TEST(Html, PostOutcomeIsEscapedOnce) {
  // saved is filled as a refused update with cause conflict. Its message and the current item's x1
  // hold tags that must come out escaped.
  qarn::Graph ctx = context();
  qarn::Graph saved = ctx.Add("saved");
  for (auto [field, value] : {std::pair{"op", "upd"}, {"ok", "false"}, {"cause", "conflict"}, {"field", "obj.x1"},
                              {"message", "Not saved: <i>bob</i> changed this item."}}) {
    saved.Add(field).Add(value);
  }
  qarn::Graph current = saved.Add("current");
  current.Add("uid").Add("u2");
  current.Add("x1").Add("<b>theirs</b>");
  // R is the request: its url holds an ampersand, and obj's x1 closes the value attribute and
  // opens a script.
  qarn::Graph request = ctx.Node("R");
  request.Add("url").Add("/item/5?a=1&b=2");
  qarn::Graph obj = request.Add("obj");
  obj.Add("id").Add("5");
  // The request's _base u1 differs from the current uid u2, and the page is expected to carry u2.
  obj.Add("_base").Add("u1");
  obj.Add("x1").Add("\"><script>x()</script>");
  obj.Add("doc").Add("a & b");
  const std::string page = qarn::testing::Render("$html.PostOutcome(saved,R)", ctx);
  // Each fragment checks one value escaped exactly once in its place: the message, the form
  // action, the field value, the textarea body, the current value and the _base.
  for (const char* want : {
           "data-cause=\"conflict\">Not saved: &lt;i&gt;bob&lt;/i&gt; changed this item.</div>",
           "action=\"/item/5?a=1&amp;b=2\"",
           "name=\"obj.x1\" value=\"&#34;&gt;&lt;script&gt;x()&lt;/script&gt;\"",
           ">a &amp; b</textarea>",
           "Current: &lt;b&gt;theirs&lt;/b&gt;</div>",
           "name=\"obj._base\" value=\"u2\"",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
  }
  // No raw tag from any input may appear, and "&amp;lt;" or "&amp;#34;" would mean a value escaped
  // twice.
  for (const char* raw : {"<script>", "<b>", "<i>", "&amp;lt;", "&amp;#34;"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw << "\n" << page;
  }
}

// Cases cover the three boxes and repeated [!] marks. They also cover the forms left alone: an
// item with a class, a blank before the box, and empty text.
TEST(Html, ChecklistHighlight) {
  Html h;
  struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"<ul><li>☐ open</li><li>☒ no</li><li>☑ yes</li></ul>",
       "<ul><li class='checklist'><span style='color: orange'>☐</span> open</li>"
       "<li class='checklist'><span style='color: red'>☒</span> no</li>"
       "<li class='checklist'><span style='color: green'>☑</span> yes</li></ul>"},
      {"careful [!] here [!]",
       "careful <span style='color: orange'>⚠</span> here <span style='color: orange'>⚠</span>"},
      // Task items of the document renderer carry a class and stay as they are.
      {"<li class='task'>☐ x</li>", "<li class='task'>☐ x</li>"},
      {"<li> ☐ not first</li>", "<li> ☐ not first</li>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(h.ChecklistHighlight(c.in), c.want);
  }
}

TEST(Html, IsImageLogsTheLowerCasedName) {
  Html h;
  struct {
    const char* name;
    bool want;
  } cases[] = {
      {"photo.JPG", true},      {"a.jpeg", true},      {"x.png", true},
      {"x.gif", true},          {"x.svg", true},       {"x.WebP", true},
      {"archive.tar.gz", false}, {"dir.png/file", false}, {"dir.png\\file", false},
      {"noext", false},         {"", false},           {"x.png.txt", false},
      {".png", true},           {"x.", false},         {"x.jpgx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool got = false;
    // Exactly one log line with the lower-cased name is expected for every input, image or not,
    // the empty name included.
    auto lines = qarn::testing::LogLines([&] { got = h.IsImage(c.name); });
    EXPECT_EQ(got, c.want);
    std::string lower = c.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lines, std::vector<std::string>{"html.IsImage " + lower});
  }
}

TEST(Html, Menu) {
  Html h;
  // The menu covers path cleaning at the first two levels: doubled slashes, an empty link and ..
  // past the root. It also covers links written unchanged deeper down.
  qarn::Graph menu = qarn::FromString(
      "Home\n  _link \"//start//page/\"\n"
      "Empty\n  _link \"\"\n"
      "Up\n  _link \"/a/../../b/./c\"\n"
      "Tools\n"
      "  Search\n    _link /search\n"
      "  More\n"
      "    Deep\n      _link \"//kept//as/written/\"\n"
      "    Deeper\n"
      "      Last\n        _link /last\n");
  std::string got = h.Menu(menu, "/p/");
  // "//start//page/" becomes /p/start/page, the empty link /p/., and "/a/../../b/./c" /p/b/c,
  // while Deep and Last keep their links as written after the prefix.
  std::string want =
      "<li class='nav-item'><a class='nav-link' href='/p/start/page'>Home</a></li>\n"
      "<li class='nav-item'><a class='nav-link' href='/p/.'>Empty</a></li>\n"
      "<li class='nav-item'><a class='nav-link' href='/p/b/c'>Up</a></li>\n"
      "<li class='nav-item dropdown'><a href='#' class='dropdown-toggle nav-link' "
      "data-toggle='dropdown' aria-haspopup='true' aria-expanded='false'>\n"
      "Tools</a>\n"
      "<ul class='dropdown-menu multi-level' role='menu' aria-labelledby='dropdownMenu'>\n"
      "<li class='dropdown-item'><a href='/p/search'>Search</a></li>\n"
      "<li class='dropdown-submenu'><a  class='dropdown-item' tabindex='-1' href='#'>More</a>"
      "<ul class='dropdown-menu'>\n"
      "<li class='dropdown-item'><a tabindex='-1' href='/p///kept//as/written/'>Deep</a></li>\n"
      "<li class='dropdown-submenu'><a  class='dropdown-item' tabindex='-1' href='#'>Deeper</a>"
      "<ul class='dropdown-menu'>\n"
      "<li class='dropdown-item'><a tabindex='-1' href='/p//last'>Last</a></li>\n"
      "</ul>\n"
      "</ul>\n"
      "</ul></li>\n";
  EXPECT_EQ(got, want);
  // A default-constructed graph gives no items.
  EXPECT_EQ(h.Menu({}, "/p/"), "");
  qarn::Graph quoted = qarn::FromString(
      "\"It's\"\n  _link \"/a' onclick='x\"\nSub\n  More\n    L\n      _link \"/b'c\"\n");
  std::string q = h.Menu(quoted, "/p/");
  // The quotes in the link and the label become &#39;, so the link cannot gain an onclick
  // attribute.
  EXPECT_NE(q.find("href='/p/a&#39; onclick=&#39;x'>It&#39;s</a>"), std::string::npos) << q;
  qarn::Graph labels = qarn::FromString(
      "\"<script>x</script>\"\n  _link /a\n\"<b>\"\n  \"<i>\"\n    _link /b\n  \"<u>\"\n    \"<s>\"\n"
      "      _link /c\n");
  std::string l = h.Menu(labels, "/");
  // Labels are escaped at every level, from a top link to an entry nested in a submenu.
  EXPECT_EQ(l.find('<' + std::string("script")), std::string::npos) << l;
  for (const char* tag : {"<b>", "<i>", "<u>", "<s>"}) EXPECT_EQ(l.find(tag), std::string::npos) << l;
  EXPECT_NE(l.find(">&lt;script&gt;x&lt;/script&gt;</a>"), std::string::npos) << l;
  EXPECT_NE(q.find("href='/p//b&#39;c'>L</a>"), std::string::npos) << q;
}

TEST(Html, MenuEndsOnCyclesAndSharedEntries) {
  Html h;
  // A drop-down whose submenu holds itself, and a wide shared entry reached twice per level.
  qarn::Graph menu = qarn::Graph::New();
  qarn::Graph top = menu.Add("Top");
  qarn::Graph loop = top.Add("Loop");
  loop.MutableOut().push_back(loop);
  qarn::Graph deep = top.Add("Deep");
  for (int i = 0; i < 5000; ++i) deep = deep.Add("D");
  deep.Add("end").Add("_link").Add("/end");
  qarn::Graph level = top.Add("Level");
  for (int i = 0; i < 40; ++i) {
    qarn::Graph next = qarn::Graph::New("L");
    level.MutableOut().push_back(next);
    level.MutableOut().push_back(next);
    level = next;
  }
  std::string got;
  // The 5000-deep chain must be walked on a small stack, which submenu's own frame stack makes
  // possible, and its end link must still appear.
  ASSERT_TRUE(qarn::testing::RunOnSmallStack([&] { got = h.Menu(menu, ""); }));
  // Each entry is expanded once: the shared levels do not double the output per level.
  EXPECT_LT(got.size(), 600000u);
  EXPECT_NE(got.find(">Loop</a>"), std::string::npos);
  EXPECT_NE(got.find("href='/end'>end</a>"), std::string::npos);
  loop.MutableOut().clear();  // let the cycle go
}

}  // namespace
}  // namespace vantor::html
