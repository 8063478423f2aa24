// The compiled-in trees as the build linked them: every file a shipped page, fragment, style
// sheet, script or page object names is there, and the shipped configuration reads.
#include "vantor/zarvoqd1/assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "qarn/graph.h"
#include "qarn/text.h"
#include "vantor/fa/fa.h"

namespace vantor::zarvoqd1 {
namespace {

using vantor::fn::FileTree;

// Our own text files of a tree (not the web libraries), with their paths.
void ownTexts(const FileTree::Entry* e, std::vector<const FileTree::Entry*>& out) {
  // The library folders are pruned whole, by an exact match on a directory's path. Their own files
  // may name paths that are not shipped, so they must never reach the URL check.
  static const std::set<std::string> kLibraries = {"static/bs5", "static/js", "static/mathjax",
                                                   "static/tomselect", "static/fonts"};
  // A directory is only pruned when its path equals a kLibraries entry exactly. "static/js" is
  // pruned, but a sibling such as "static/jsx" would still be walked.
  if (e->dir) {
    if (kLibraries.count(e->path)) return;
    for (const FileTree::Entry* c : e->children) ownTexts(c, out);
    return;
  }
  // Only files ending in one of these extensions are collected. Images, fonts and other binaries
  // are left out: "static/icons/risk/2B.svg" counts, but "favicon.ico" does not.
  static const std::regex kText(R"(\.(css|js|qarn|htm|html|md|txt|svg)$)");
  // pagedjs is not in kLibraries, because its LICENSE.md and other texts are still walked. Only
  // names starting with "paged" are dropped, which covers paged.js, paged.polyfill.js and
  // paged-0.4.3.js.
  if (e->path.starts_with("static/pagedjs/paged")) return;  // the library's own builds
  if (std::regex_search(e->path, kText)) out.push_back(e);
}

// Whether the URL below "/static/" names a file of the tree; a URL that a template goes on
// after a "$" (a chosen folder) must at least name a folder.
void expectInTree(const FileTree& tree, std::string url) {
  // built marks a URL cut short at a "$". For example, "/static/icons/$kind/x.svg" becomes
  // "/static/icons/", and that prefix must then name a directory.
  bool built = false;
  if (size_t dollar = url.find('$'); dollar != std::string::npos) {
    // The URL always starts with "/static/", so rfind from the "$" finds a slash. The kept prefix
    // includes that slash, so it always ends in "/".
    url = url.substr(0, url.rfind('/', dollar) + 1);
    built = true;
  }
  while (!url.empty() && (url.back() == '.' || url.back() == ',')) url.pop_back();
  // Tree paths have no leading slash, as in "static/style.css", so the first character is dropped
  // before lookup.
  const FileTree::Entry* e = tree.Find(url.substr(1));
  ASSERT_NE(e, nullptr) << url;
  // A URL ending in "/" or cut at "$" must name a directory, and any other URL must name a file. A
  // file written with a trailing slash, or a folder written without one, fails here.
  EXPECT_EQ(e->dir, built || url.ends_with("/")) << url;
  if (!e->dir) {
    // An empty file counts as broken, just as a missing one does.
    EXPECT_GT(e->size, 0) << url;
  }
}

// Collects every "/static/" run of URL characters in the text, in order and with duplicates. "$"
// and "%" are in the class, so placeholders and escapes stay inside the match for expectInTree to
// handle.
std::vector<std::string> staticURLs(std::string_view text) {
  static const std::regex kURL(R"(/static/[A-Za-z0-9_./%$-]*)");
  std::vector<std::string> out;
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kURL); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// Both trees must be linked, and StaticTree must hand back the same pointer on every call. One
// file of each kind (configuration, root file, own style, icon, library) must carry data.
TEST(Assets, BothTreesAreLinked) {
  ASSERT_NE(StaticTree(), nullptr);
  ASSERT_NE(PagesTree(), nullptr);
  EXPECT_EQ(StaticTree(), StaticTree());  // indexed once
  for (const char* path : {".conf/config.qarn", ".conf/context.qarn", "favicon.ico", "static/style.css",
                           "static/icons/risk/2B.svg", "static/bs5/bootstrap.min.css"}) {
    SCOPED_TRACE(path);
    const FileTree::Entry* e = StaticTree()->Find(path);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->data.empty());
  }
  // No account is shipped.
  EXPECT_EQ(StaticTree()->Find(".conf/htpasswd"), nullptr);
  // The pages tree must still carry the login page even though no account file ships.
  EXPECT_NE(PagesTree()->Find("login.htm"), nullptr);
}

// Checks each "/static/" URL in the project's own text files, from both trees, against the static
// tree.
TEST(Assets, EveryStaticURLOfTheShippedFilesExists) {
  std::vector<const FileTree::Entry*> files;
  // Find("") is used as the root entry from which ownTexts walks each tree.
  ownTexts(StaticTree()->Find(""), files);
  ownTexts(PagesTree()->Find(""), files);
  // The lower bounds on files here and on URLs below keep the test from passing on an empty or
  // barely linked tree.
  ASSERT_GT(files.size(), 10u);
  size_t urls = 0;
  for (const FileTree::Entry* f : files) {
    SCOPED_TRACE(f->path);
    for (const std::string& url : staticURLs(f->data)) {
      expectInTree(*StaticTree(), url);
      ++urls;
    }
  }
  EXPECT_GT(urls, 50u);
}

// Collects the icon URLs the page-object helper draws for every kind, status and tag. It then adds
// the risk icons and tree marks by hand, and checks each URL.
TEST(Assets, EveryIconThePageObjectsDrawExists) {
  vantor::fa::FA fa;
  std::string drawn;
  // Both the plain icon and the "sm" sized variant are drawn for each kind, so both sets of file
  // names are checked.
  for (const char* kind : {"a", "e", "m", "i", "x"}) {
    drawn += fa.TypeIcon(kind);
    drawn += fa.TypeIcon2(kind, "sm");
  }
  // "na?" and the empty string are passed as well, so whatever StatusIcon draws for them is
  // checked too.
  for (const char* status : {"na", "na?", "done", "missing", "pending", ""}) drawn += fa.StatusIcon(status);
  qarn::Graph tags = qarn::FromString("bad\ndone\ngood\nmissing\nhappened\nsolution\ndiscarded\nother");
  drawn += fa.Tags(tags);
  // The risk classes the risk texts name, and the tree marks of documents.
  for (const char* risk : {"-2", "-1", "0", "1", "2", "2B", "3", "7"}) {
    // The trailing space ends each URL, since a space is outside staticURLs' character class.
    drawn += std::string("/static/icons/risk/") + risk + ".svg ";
  }
  drawn += "/static/icons/bl/tests.svg /static/icons/bl/implements.svg /static/icons/bl/arrow-left.svg "
           "/static/icons/bl/arrow-right.svg /static/icons/empty.svg";
  std::vector<std::string> urls = staticURLs(drawn);
  // The hand-written risk (8) and tree-mark (5) URLs give 13. At least 17 of the 30 must therefore
  // come from the helper's own output.
  EXPECT_GE(urls.size(), 30u);
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    expectInTree(*StaticTree(), url);
  }
}

// Each icon folder paints its strokes in one fixed colour. Every listed file must carry that
// colour as a stroke, no currentColor and a 20x20 size.
TEST(Assets, IconsArePaintedInTheirFolderColours) {
  struct Case {
    const char* path;
    const char* colour;
  } cases[] = {
      {.path = "static/icons/bl/book.svg", .colour = "#457595"},   {"static/icons/bll/box.svg", "#82add6"},
      {"static/icons/gr/check-square.svg", "#60ff00"}, {"static/icons/or/square-q.svg", "#ff8000"},
      {"static/icons/red/x.svg", "#ff2000"},     {"static/icons/w/search.svg", "#ffffff"},
      {"static/icons/bl/new-gear.svg", "#457595"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const FileTree::Entry* e = StaticTree()->Find(k.path);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->data.find(std::string("stroke=\"") + k.colour + "\""), std::string_view::npos);
    // currentColor would take the colour from the surrounding text instead of the folder's own
    // colour.
    EXPECT_EQ(e->data.find("currentColor"), std::string_view::npos);
    EXPECT_NE(e->data.find("width=\"20\" height=\"20\""), std::string_view::npos);
  }
}

// Checks the font stylesheet, then that each web library ships beside its licence and main script
// files.
TEST(Assets, FontsAndLicencesLieBesideTheLibraries) {
  const FileTree::Entry* fonts = StaticTree()->Find("static/fonts.css");
  ASSERT_NE(fonts, nullptr);
  std::string css(fonts->data);
  std::regex face(R"(@font-face)");
  // Exactly 32 @font-face rules must be counted, so a rule added or lost fails.
  EXPECT_EQ(std::distance(std::sregex_iterator(css.begin(), css.end(), face), std::sregex_iterator()), 32);
  EXPECT_EQ(css.find("//"), std::string::npos);  // nothing from another server
  for (const char* path : {"static/bs5/LICENSE", "static/js/LICENSE.txt", "static/mathjax/LICENSE",
                           "static/pagedjs/LICENSE.md", "static/tomselect/LICENSE", "static/fonts/LICENSE",
                           "static/icons/LICENSE-feather", "static/mathjax/tex-svg.js",
                           "static/pagedjs/paged.polyfill.js", "static/pagedjs/paged.js",
                           "static/pagedjs/paged-0.4.3.js", "static/tomselect/tom-select.complete.min.js",
                           "static/js/jquery.min.js", "static/bs5/bootstrap.bundle.min.js"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(StaticTree()->Find(path), nullptr);
  }
}

// Reads config.qarn and checks the template names, the allowed prefixes, the absence of
// "protected" and the tag words of each kind. All lists are compared in their shipped order.
TEST(Assets, ShippedConfiguration) {
  qarn::Graph config = qarn::FromBytes(StaticTree()->Find(".conf/config.qarn")->data);
  std::vector<std::string> templates;
  for (const qarn::Graph& t : config.Node("templates").Out()) {
    templates.push_back(t.ThisString());
    // Each template name must have exactly one child, and that child must be a non-empty value.
    ASSERT_EQ(t.Out().size(), 1u) << t.ThisString();
    EXPECT_FALSE(t.Out()[0].ThisString().empty()) << t.ThisString();
  }
  // The vectors compare element by element, so a reordered template list fails as well.
  EXPECT_EQ(templates, (std::vector<std::string>{"log", "document", "data", "dir", "readme", "print"}));
  std::vector<std::string> allowed;
  for (const qarn::Graph& a : config.Node("allowed").Out()) allowed.push_back(a.ThisString());
  EXPECT_EQ(allowed, (std::vector<std::string>{"/login", "/info", "/static", "/favicon.ico"}));
  // No "protected" node may be present.
  EXPECT_TRUE(config.Node("protected").isNull());

  struct Case {
    const char* kind;
    std::vector<std::string> words;
  } cases[] = {
      {.kind = "object", .words = {"class", "reference", "topmenu"}},
      {"event", {"open", "closed", "pending", "happened", "discarded"}},
      {"action", {"done", "not_applicable", "solution", "good", "bad", "noEffect", "class", "change", "test",
                  "verification", "preventive", "containment", "passed", "failed", "rule", "accepted",
                  "rejected", "reference", "milestone", "topmenu"}},
      {"document", {"class", "topmenu", "reference"}},
      {"doc", {"class", "topmenu", "reference"}},
      {"sign", {"reject"}},
      {"element", {}},
  };
  // "element" expects an empty list, so a kind without tags must read back as zero words.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    std::vector<std::string> words;
    for (const qarn::Graph& w : config.Node("tags").Node(k.kind).Out()) words.push_back(w.ThisString());
    EXPECT_EQ(words, k.words);
  }
}

TEST(Assets, ShippedContextHoldsEveryFragment) {
  // Reads context.qarn, checks its title and theme, then that each named fragment holds a single
  // long text with no children.
  qarn::Graph context = qarn::FromBytes(StaticTree()->Find(".conf/context.qarn")->data);
  EXPECT_EQ(context.Node("title").String(), "Zarvo QD");
  EXPECT_EQ(context.Node("theme").String(), "light");
  for (const char* name : {"header", "hdr", "header_print2", "header_login", "header_print", "header_print_169",
                           "navbar", "navbar_edit", "navbar_fs", "footer", "footer_edit", "sidebar",
                           "sidebar_short", "sidebar1", "sidebar2", "tabs_item", "fot"}) {
    SCOPED_TRACE(name);
    qarn::Graph fragment = context.Node(name);
    ASSERT_FALSE(fragment.isNull());
    ASSERT_EQ(fragment.Out().size(), 1u);  // one text: a block that no empty line cut short
    std::string text = fragment.Out()[0].ThisString();
    // More than 80 characters, so a fragment cut down to a stub fails.
    EXPECT_GT(text.size(), 80u);
    // The text node must have no children of its own.
    EXPECT_TRUE(fragment.Out()[0].Out().empty());
  }
  // Request values reach the page only through html.Escape.
  std::string all(StaticTree()->Find(".conf/context.qarn")->data);
  // This is a plain substring search of the raw file. Any template that writes one of these
  // request values directly makes it fail.
  for (const char* raw : {"$R.url", "$R.q", "$R.id", "$R.redirect", "$R.message", "$R.purl", "$R.urlbase"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(all.find(raw), std::string::npos);
  }
}

}  // namespace
}  // namespace vantor::zarvoqd1
